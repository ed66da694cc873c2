/*
 * Implements the tray library on GTK 3 and AppIndicator by turning each call, from any thread,
 * into an idle callback on the GTK main loop. Every callback shares one State that holds the
 * indicator, the menu and the item widgets. Create must run on the main thread after gtk_init.
 * RunGtk then starts Tray::OnReady on a task and blocks in gtk_main until Quit posts
 * gtk_main_quit. The test helpers block the caller on a promise that the loop fills. Without
 * VESK_HAVE_TRAY, RunGtk fails and Quit only records the request.
 */
#include "tray/gtk_tray.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/task.h"
#include "tray/tray.h"

#ifdef VESK_HAVE_TRAY
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#endif

namespace vesk::tray {

namespace {

// Set by the first Quit and never cleared, so later calls return early and gtk_main_quit is posted
// at most once.
std::atomic<bool> g_quit_requested{false};

}  // namespace

#ifdef VESK_HAVE_TRAY

namespace {

constexpr const char* kIndicatorId = "orvel-vesk";
constexpr const char* kIconName = "orvel-vesk-tray";
constexpr auto kTestWait = std::chrono::seconds(10);

// Runs `fn` on the GTK main loop as an idle callback.
void Post(std::function<void()> fn) {
  // Moved to the heap because the idle source outlives this call; GLib calls the destroy notifier
  // after the callback has run, and that frees it.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes each posted function run exactly once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the loop and waits for its result (tests only).
template <typename T>
T Ask(std::function<T()> fn) {
  // Shared so that the posted lambda keeps the promise alive even after the caller has given up
  // waiting.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  Post([promise, fn] { promise->set_value(fn()); });
  // On a timeout (the loop is busy or has ended) the caller gets a value-initialised T, such as an
  // empty vector, an empty string or false.
  if (future.wait_for(kTestWait) != std::future_status::ready) return T{};
  return future.get();
}

std::string TempBase() {
  // Only absolute values are taken; a TMPDIR of "tmp" is skipped, and with neither variable usable
  // the base is /tmp.
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v == '/') return v;
  }
  return "/tmp";
}

}  // namespace

// Touched only on the main loop, except `icon_dir` (set by Create) and `next_id`.
struct GtkLibrary::State {
  // Shared with every posted lambda, so State outlives the GtkLibrary for as long as callbacks are
  // still queued.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Filled only when AddItem's posted callback runs; a later Disable or SetItemTitle for that id
  // finds it because idle callbacks run in order.
  std::map<ItemId, GtkWidget*> items;
  // Kept so that SetIcon can reapply the current description along with the icon.
  std::string tooltip;
  std::string title;
  std::string icon_dir;
  // Atomic because AddItem hands out ids on the caller's thread before the widget exists; the
  // first id is 1.
  std::atomic<ItemId> next_id{1};
};

GtkLibrary::GtkLibrary() : state_(std::make_shared<State>()) {}

// Only a library that got past mkdtemp removes anything; the PNG is unlinked first because rmdir
// succeeds only on an empty folder.
GtkLibrary::~GtkLibrary() {
  if (!state_->icon_dir.empty()) {
    (void)::unlink(IconPath().c_str());
    (void)::rmdir(state_->icon_dir.c_str());
  }
}

std::string GtkLibrary::IconPath() const { return state_->icon_dir + "/" + kIconName + ".png"; }

vesk::Status GtkLibrary::Create() {
  // mkdtemp rewrites the trailing XXXXXX in place and creates the folder with mode 0700.
  std::string tmpl = TempBase() + "/vesk-tray-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::Os("mkdtemp", tmpl, errno));
  state_->icon_dir = tmpl;
  // Starts with an empty icon name; SetIcon names kIconName once the PNG exists.
  state_->indicator =
      app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Points the theme lookup at the private folder, so kIconName resolves to the file at IconPath.
  app_indicator_set_icon_theme_path(state_->indicator, state_->icon_dir.c_str());
  state_->menu = gtk_menu_new();
  app_indicator_set_menu(state_->indicator, GTK_MENU(state_->menu));
  app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Ok();
}

void GtkLibrary::SetIcon(std::string_view png) {
  // Written here (the folder is private to this process), shown from the loop.
  if (!WriteFileAtomic(IconPath(), png)) return;
  // The tooltip is read on the loop, so a SetTooltip posted earlier is already applied here.
  Post([s = state_] { app_indicator_set_icon_full(s->indicator, kIconName, s->tooltip.c_str()); });
}

void GtkLibrary::SetTitle(std::string_view title) {
  Post([s = state_, t = std::string(title)] {
    s->title = t;
    app_indicator_set_title(s->indicator, t.c_str());
  });
}

// The indicator protocol has no tooltip of its own: the text becomes the icon's
// description, which status areas show and read out.
void GtkLibrary::SetTooltip(std::string_view tooltip) {
  Post([s = state_, t = std::string(tooltip)] {
    s->tooltip = t;
    app_indicator_set_icon_full(s->indicator, kIconName, t.c_str());
  });
}

Library::ItemId GtkLibrary::AddItem(std::string_view title, std::string_view tooltip,
                                    std::function<void()> on_click) {
  // The id is valid at once: any call that uses it is posted after the one that creates the
  // widget, so it runs later.
  ItemId id = state_->next_id++;
  Post([s = state_, id, t = std::string(title), tip = std::string(tooltip),
        click = std::move(on_click)]() mutable {
    GtkWidget* item = gtk_menu_item_new_with_label(t.c_str());
    if (!tip.empty()) gtk_widget_set_tooltip_text(item, tip.c_str());
    // The click handler is moved to the heap and owned by the signal connection; the closure's
    // destroy notifier deletes it when the connection goes away. The unary + turns the captureless
    // lambda into the function pointer that G_CALLBACK needs.
    if (click) {
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
          }),
          new std::function<void()>(std::move(click)),
          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), item);
    gtk_widget_show(item);
    s->items[id] = item;
  });
  return id;
}

void GtkLibrary::Disable(ItemId item) {
  Post([s = state_, item] {
    // An unknown id is ignored.
    if (auto it = s->items.find(item); it != s->items.end()) {
      gtk_widget_set_sensitive(it->second, FALSE);
    }
  });
}

void GtkLibrary::AddSeparator() {
  Post([s = state_] {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), sep);
    gtk_widget_show(sep);
  });
}

void GtkLibrary::SetItemTitle(ItemId item, std::string_view title) {
  Post([s = state_, item, t = std::string(title)] {
    if (auto it = s->items.find(item); it != s->items.end()) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), t.c_str());
    }
  });
}

// Routed through the process-wide Quit, so quits from the library and from elsewhere share the
// same once-only flag.
void GtkLibrary::Quit() { tray::Quit(); }

std::vector<MenuRow> GtkLibrary::Rows() {
  return Ask<std::vector<MenuRow>>([s = state_] {
    std::vector<MenuRow> rows;
    // Children come back in menu order; the list is freed afterwards, but the widgets are not.
    GList* children = gtk_container_get_children(GTK_CONTAINER(s->menu));
    for (GList* l = children; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      MenuRow row;
      row.separator = GTK_IS_SEPARATOR_MENU_ITEM(w);
      // A separator has no label, so its title stays empty.
      if (!row.separator) row.title = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      // The tooltip text is a fresh copy that must be released with g_free.
      if (gchar* tip = gtk_widget_get_tooltip_text(w)) {
        row.tooltip = tip;
        g_free(tip);
      }
      row.enabled = gtk_widget_get_sensitive(w);
      rows.push_back(row);
    }
    g_list_free(children);
    return rows;
  });
}

std::string GtkLibrary::Title() {
  return Ask<std::string>([s = state_] {
    const gchar* t = app_indicator_get_title(s->indicator);
    return std::string(t ? t : "");
  });
}

// Only posts the click and does not wait; an index past the last row is ignored because g_list_nth
// returns null.
void GtkLibrary::Activate(size_t index) {
  Post([s = state_, index] {
    GList* children = gtk_container_get_children(GTK_CONTAINER(s->menu));
    if (GList* l = g_list_nth(children, static_cast<guint>(index))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    }
    g_list_free(children);
  });
}

bool GtkLibrary::PopUp() {
  Post([s = state_] {
    // A 1x1 rectangle at (16, 16) on the root window anchors the menu's top-left corner.
    GdkRectangle at{16, 16, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(s->menu), gdk_get_default_root_window(), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  });
  // Polls up to 1000 times, each a round trip through the loop, which gives the loop time to map
  // the menu before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (Ask<bool>([s = state_] { return gtk_widget_get_mapped(s->menu) != FALSE; })) return true;
  }
  return false;
}

vesk::Status RunGtk(const Actions& actions, Clock* clock,
                    const std::function<void(GtkLibrary&)>& started) {
  // On failure, names the first display variable that is set, checking DISPLAY before
  // WAYLAND_DISPLAY; for example, DISPLAY=":0" gives "cannot open display: :0".
  if (!gtk_init_check(nullptr, nullptr)) {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* display = std::getenv(var);
      if (display != nullptr && *display != '\0') {
        return Fail(std::string("cannot open display: ") + display);
      }
    }
    return Fail("cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  GtkLibrary lib;
  if (auto s = lib.Create(); !s) return s;
  Tray tray(&lib, actions, clock);
  {
    TaskGroup ready;
    if (auto s = ready.Start([&tray](std::stop_token) { tray.OnReady(); }); !s) return s;
    // Called before gtk_main, so a test can hold the library while OnReady runs on its task.
    if (started) started(lib);
    // Blocks until a posted gtk_main_quit runs.
    gtk_main();
    tray.OnExit();
  }
  // Ends and joins the click loop and the status watcher once the loop is gone.
  tray.Stop();
  return Ok();
}

void Quit() {
  // exchange returns the previous value, so only the first caller posts the quit.
  if (g_quit_requested.exchange(true)) return;
  Post([] { gtk_main_quit(); });
}

#else  // !VESK_HAVE_TRAY

vesk::Status RunGtk(const Actions&, Clock*, const std::function<void(GtkLibrary&)>&) {
  return Fail("the tray is not part of this build");
}

void Quit() { g_quit_requested = true; }

#endif

// Runs with the real clock and no started hook.
vesk::Status Run(const Actions& actions) { return RunGtk(actions, &RealClock(), nullptr); }

}  // namespace vesk::tray
