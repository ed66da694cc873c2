// The tray module: the menu of tray/module_abi.h on GTK 3 and Ayatana AppIndicator 3. It
// links the toolkit and the C and C++ runtimes only; it keeps no state of the agent's.
//
// The loop runs on the thread that calls start. Every operation from other threads is handed
// to the loop as an idle callback; idle callbacks run in the order they were added.
#include <errno.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tray/module_abi.h"

// C linkage and default visibility keep the two entry points unmangled and visible even when the
// library hides its other symbols.
#define VESK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kIndicatorId = "orvel-vesk";
// The icon is looked up by name in the theme path, so this is also the PNG's file stem in
// icon_dir.
constexpr const char* kIconName = "orvel-vesk-tray";
// Ask gives up after this long and returns a default-constructed T.
constexpr auto kProbeWait = std::chrono::seconds(10);

// Touched on the loop only, once start has built it.
struct Tray {
  // rows holds every menu row, separators included, in item order. A row's index therefore equals
  // its vesk_tray_item index, which is the value passed to clicked.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> rows;
  std::string icon_dir;
  std::string icon_path;
  vesk_tray_callbacks callbacks{};
};

Tray g_tray;
// Both flags are atomic because Stop may run on any thread, before, during or after Start.
std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_started{false};

void Post(std::function<void()> fn) {
  // The function is heap-allocated and deleted by the destroy notify when the source is removed.
  // Returning G_SOURCE_REMOVE makes each post run once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the loop and waits for its result (probes only).
template <typename T>
T Ask(std::function<T()> fn) {
  // The promise is shared so that it stays alive for the loop's callback even after Ask has timed
  // out and returned.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  Post([promise, fn] { promise->set_value(fn()); });
  // On timeout the caller gets an empty vector, "", or false, depending on T.
  if (future.wait_for(kProbeWait) != std::future_status::ready) return T{};
  return future.get();
}

void SetError(char* err, size_t size, const std::string& text) {
  if (err == nullptr || size == 0) return;
  // "%s" keeps the text from being read as a format. snprintf truncates to `size` and
  // NUL-terminates.
  std::snprintf(err, size, "%s", text.c_str());
}

std::string TempBase() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // Only absolute values are taken; an empty or relative variable falls through to the next one,
    // and finally to /tmp.
    if (v && *v == '/') return v;
  }
  return "/tmp";
}

// The indicator shows icons by theme name, so the PNG goes into a private folder of its own.
bool WriteIcon(const vesk_tray_menu& menu, std::string* err) {
  std::string tmpl = TempBase() + "/vesk-tray-XXXXXX";
  // mkdtemp creates the folder with mode 0700, private to this user.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *err = "mkdtemp " + tmpl + ": " + strerror(errno);
    return false;
  }
  g_tray.icon_dir = tmpl;
  g_tray.icon_path = tmpl + "/" + kIconName + ".png";
  // O_EXCL makes the open fail rather than reuse an existing file at that path.
  int fd = ::open(g_tray.icon_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = "open " + g_tray.icon_path + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  // Loops because write may write fewer bytes than asked. EINTR is retried, and a result of 0 is
  // treated as a failure.
  while (done < menu.icon_size) {
    ssize_t n = ::write(fd, menu.icon_png + done, menu.icon_size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = "write " + g_tray.icon_path + ": " + strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

void RemoveIcon() {
  // Called after a failed WriteIcon too. It removes whatever part exists, and empty fields are
  // skipped. rmdir only succeeds once the file is gone.
  if (!g_tray.icon_path.empty()) (void)::unlink(g_tray.icon_path.c_str());
  if (!g_tray.icon_dir.empty()) (void)::rmdir(g_tray.icon_dir.c_str());
}

void OnActivate(GtkMenuItem*, gpointer index) {
  if (g_tray.callbacks.clicked) {
    // The index is the item's position, stored in the signal's pointer-sized user data by Build.
    g_tray.callbacks.clicked(g_tray.callbacks.data, GPOINTER_TO_SIZE(index));
  }
}

// Builds the indicator and its menu on the calling (loop) thread.
void Build(const vesk_tray_menu& menu) {
  const char* tooltip = menu.tooltip ? menu.tooltip : "";
  g_tray.indicator = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator is created with an empty icon name, then pointed at the private folder and given
  // the icon by name.
  app_indicator_set_icon_theme_path(g_tray.indicator, g_tray.icon_dir.c_str());
  // The indicator protocol has no tooltip of its own: the text becomes the icon's
  // description, which status areas show and read out.
  app_indicator_set_icon_full(g_tray.indicator, kIconName, tooltip);
  app_indicator_set_title(g_tray.indicator, menu.title ? menu.title : "");
  g_tray.menu = gtk_menu_new();
  for (size_t i = 0; i < menu.item_count; ++i) {
    const vesk_tray_item& it = menu.items[i];
    GtkWidget* w;
    // A null title makes a separator. It still takes a row, so the indexes stay aligned with the
    // items.
    if (it.title == nullptr) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(it.title);
      if (it.tooltip != nullptr && *it.tooltip != '\0') gtk_widget_set_tooltip_text(w, it.tooltip);
      // Only enabled items are connected; disabled ones are greyed out and can never call clicked.
      if (it.enabled) {
        g_signal_connect(w, "activate", G_CALLBACK(OnActivate), GSIZE_TO_POINTER(i));
      } else {
        gtk_widget_set_sensitive(w, FALSE);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(g_tray.menu), w);
    gtk_widget_show(w);
    g_tray.rows.push_back(w);
  }
  app_indicator_set_menu(g_tray.indicator, GTK_MENU(g_tray.menu));
  app_indicator_set_status(g_tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

int Start(const vesk_tray_menu* menu, const vesk_tray_callbacks* callbacks, char* err,
          size_t err_size) {
  // The exchange makes every later Start fail, even after the first one has returned.
  if (g_started.exchange(true)) {
    SetError(err, err_size, "the tray was already started in this process");
    return 1;
  }
  // callbacks and menu must be non-null; both are dereferenced without a check.
  g_tray.callbacks = *callbacks;
  if (!gtk_init_check(nullptr, nullptr)) {
    // When GTK cannot initialise, the error names the first display variable that is set, or says
    // that neither is set.
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      const char* display = std::getenv(var);
      if (display != nullptr && *display != '\0') {
        SetError(err, err_size, std::string("cannot open display: ") + display);
        return 1;
      }
    }
    SetError(err, err_size, "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return 1;
  }
  std::string why;
  if (!WriteIcon(*menu, &why)) {
    RemoveIcon();
    SetError(err, err_size, why);
    return 1;
  }
  Build(*menu);
  // A stop that came before the loop existed ends it at once.
  if (g_stop_requested) Post([] { gtk_main_quit(); });
  std::thread ready;
  if (g_tray.callbacks.ready) {
    // ready runs on its own thread because anything it calls that waits on the loop, such as
    // probes through Ask, would otherwise block, since the loop has not started yet.
    ready = std::thread([] { g_tray.callbacks.ready(g_tray.callbacks.data); });
  }
  gtk_main();
  // exited runs after the loop ends. The ready thread is joined before the icon is removed,
  // because it may still be using the module.
  if (g_tray.callbacks.exited) g_tray.callbacks.exited(g_tray.callbacks.data);
  if (ready.joinable()) ready.join();
  RemoveIcon();
  return 0;
}

void Stop() {
  // Only the first Stop acts. Before Start it just sets the flag, which Start checks before
  // entering the loop.
  if (g_stop_requested.exchange(true)) return;
  if (g_started) Post([] { gtk_main_quit(); });
}

void SetItemTitle(size_t item, const char* title) {
  // The title is copied, so the caller's buffer may be freed before the idle callback runs. An
  // index past the end, or a separator, is ignored.
  Post([item, t = std::string(title ? title : "")] {
    if (item < g_tray.rows.size() && GTK_IS_MENU_ITEM(g_tray.rows[item])) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(g_tray.rows[item]), t.c_str());
    }
  });
}

// ---- probes ----

struct Row {
  bool separator;
  std::string title, tooltip;
  bool enabled;
};

size_t ProbeRows(void (*row)(void*, int, const char*, const char*, int), void* data) {
  // The snapshot is taken on the loop, and `row` is called afterwards on the caller's thread. A
  // timeout yields 0 rows.
  auto rows = Ask<std::vector<Row>>([] {
    std::vector<Row> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(g_tray.menu));
    for (GList* l = children; l != nullptr; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      Row r{GTK_IS_SEPARATOR_MENU_ITEM(w) != FALSE, "", "", gtk_widget_get_sensitive(w) != FALSE};
      // The label belongs to the widget and is copied. The tooltip is a new string, so it is freed
      // with g_free.
      if (!r.separator) r.title = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
      if (gchar* tip = gtk_widget_get_tooltip_text(w)) {
        r.tooltip = tip;
        g_free(tip);
      }
      out.push_back(r);
    }
    g_list_free(children);
    return out;
  });
  for (const Row& r : rows) row(data, r.separator, r.title.c_str(), r.tooltip.c_str(), r.enabled);
  return rows.size();
}

void ProbeTitle(void (*out)(void*, const char*), void* data) {
  std::string t = Ask<std::string>([] {
    const gchar* s = app_indicator_get_title(g_tray.indicator);
    return std::string(s ? s : "");
  });
  out(data, t.c_str());
}

void ProbeActivate(size_t index) {
  Post([index] {
    if (index < g_tray.rows.size() && GTK_IS_MENU_ITEM(g_tray.rows[index])) {
      // Activation goes through the normal "activate" signal, so only enabled items reach clicked.
      gtk_menu_item_activate(GTK_MENU_ITEM(g_tray.rows[index]));
    }
  });
}

int ProbePopUp() {
  Post([] {
    GdkRectangle at{16, 16, 1, 1};
    // The menu pops up at (16,16) on the root window, with no triggering event.
    gtk_menu_popup_at_rect(GTK_MENU(g_tray.menu), gdk_get_default_root_window(), &at,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  });
  // Each Ask is a round trip through the loop. The probe returns 1 as soon as the menu is mapped,
  // or 0 after 1000 tries or timeouts.
  for (int i = 0; i < 1000; ++i) {
    if (Ask<bool>([] { return gtk_widget_get_mapped(g_tray.menu) != FALSE; })) return 1;
  }
  return 0;
}

// Read without the loop. The pointer stays valid while icon_path is unchanged.
const char* ProbeIconPath() { return g_tray.icon_path.c_str(); }

// Aggregate initialisers are positional, so these entries follow the field order of the two table
// types.
const vesk_tray_module kModule = {VESK_TRAY_ABI, Start, Stop, SetItemTitle};
const vesk_tray_probe kProbe = {ProbeRows, ProbeTitle, ProbeActivate, ProbePopUp, ProbeIconPath};

}  // namespace

VESK_EXPORT const vesk_tray_module* vesk_tray_entry() { return &kModule; }
VESK_EXPORT const vesk_tray_probe* vesk_tray_probe_entry() { return &kProbe; }
