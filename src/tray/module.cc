/*
 * Loads the tray module with dlopen and drives it through its C function table. LoadModule
 * resolves the entry function, checks the ABI number and picks up the optional probes. RunModule
 * turns TrayMenu into C structs, routes the callbacks to a Tray, marks the table active under g_mu
 * and blocks in start. Quit may run on any thread before or during RunModule. The shared g_quit
 * and g_active make a quit that comes before start still end the loop.
 */
#include "tray/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "tray/menu.h"

namespace vesk::tray {

namespace {

// The module whose loop runs (or is about to), and whether Quit came first.
std::mutex g_mu;
// Set by the first Quit and never cleared; g_active is set by RunModule.
bool g_quit = false;
const vesk_tray_module* g_active = nullptr;

class ModuleLibrary : public Library {
 public:
  explicit ModuleLibrary(const vesk_tray_module* table) : table_(table) {}
  // The title is copied into a temporary string so the C call gets a NUL-terminated text.
  void SetItemTitle(size_t item, std::string_view title) override {
    table_->set_item_title(item, std::string(title).c_str());
  }
  // Shares the process-wide once-only quit.
  void Quit() override { tray::Quit(); }

 private:
  const vesk_tray_module* table_;
};

// Recovers the Tray from callbacks.data, which RunModule sets.
Tray* AsTray(void* data) { return static_cast<Tray*>(data); }

}  // namespace

Result<std::string> ModulePath() {
  auto exe = ExecutablePath();
  if (!exe) return Fail(exe.error());
  // For an executable at /a/b/agent, this gives kModuleFile joined to /a/b.
  return text::JoinPath(text::DirName(*exe), kModuleFile);
}

Result<Module> LoadModule(const std::string& path) {
  auto cannot = [&path](const std::string& why) {
    return Fail("cannot load the tray module " + path + ": " + why);
  };
  // RTLD_LOCAL: the toolkit's symbols stay out of the program's namespace. Never closed:
  // the toolkit keeps threads and process-wide state that outlive any loop.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    std::string why = e ? e : "unknown error";
    // The loader's text usually repeats the path.
    if (why.starts_with(path + ": ")) why.erase(0, path.size() + 2);
    return cannot(why);
  }
  auto entry = reinterpret_cast<vesk_tray_entry_fn>(::dlsym(handle, VESK_TRAY_ENTRY));
  // dlsym gives null when the symbol is absent.
  if (entry == nullptr) return cannot("it exports no " VESK_TRAY_ENTRY);
  Module m;
  m.path = path;
  m.table = entry();
  // A null table or a different abi number is refused before any other function in it is called.
  if (m.table == nullptr || m.table->abi != VESK_TRAY_ABI) {
    return cannot("it was built for another version of this program");
  }
  // Probes are optional; without the symbol, probe stays null.
  if (auto probe = reinterpret_cast<vesk_tray_probe_fn>(::dlsym(handle, VESK_TRAY_PROBE_ENTRY))) {
    m.probe = probe();
  }
  return m;
}

vesk::Status RunModule(const Module& module, const Actions& actions, Clock* clock) {
  const vesk_tray_module* table = module.table;
  ModuleLibrary lib(table);
  Tray tray(&lib, actions, clock);

  Menu menu = TrayMenu();
  std::vector<vesk_tray_item> items;
  for (const MenuItem& it : menu.items) {
    // Separators pass a null title. The pointers refer to `menu`, which lives until this function
    // returns, past start.
    items.push_back({it.separator ? nullptr : it.title.c_str(), it.tooltip.c_str(), it.enabled});
  }
  vesk_tray_menu cmenu{reinterpret_cast<const unsigned char*>(menu.icon_png.data()),
                       menu.icon_png.size(),
                       menu.title.c_str(),
                       menu.tooltip.c_str(),
                       items.data(),
                       items.size()};
  // Value-initialised, so every callback not set below is null.
  vesk_tray_callbacks callbacks{};
  callbacks.data = &tray;
  callbacks.ready = [](void* data) { AsTray(data)->OnReady(); };
  callbacks.clicked = [](void* data, size_t item) { AsTray(data)->OnClick(item); };
  callbacks.exited = [](void* data) { AsTray(data)->OnExit(); };
  callbacks.log = [](void*, const char* line) { LogLine(line); };

  bool quit_first;
  {
    // Setting g_active and reading g_quit under one lock closes the gap: a Quit before this point
    // sets g_quit and is answered by the stop below, and a later Quit sees the table and calls
    // stop itself.
    std::lock_guard<std::mutex> lock(g_mu);
    g_active = table;
    quit_first = g_quit;
  }
  if (quit_first) table->stop();
  // Starts as an empty string, so the message is empty if the module writes nothing.
  char err[512] = "";
  int rc = table->start(&cmenu, &callbacks, err, sizeof err);
  // Joins the click loop and the watcher whether start succeeded or failed.
  tray.Stop();
  if (rc != 0) return Fail(std::string(err));
  return Ok();
}

vesk::Status Run(const Actions& actions) {
  auto path = ModulePath();
  if (!path) return Fail("cannot find the tray module: " + path.error().message());
  auto module = LoadModule(*path);
  if (!module) return Fail(module.error());
  return RunModule(*module, actions, &RealClock());
}

void Quit() {
  const vesk_tray_module* active;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A repeated call returns without calling stop again.
    if (g_quit) return;
    g_quit = true;
    active = g_active;
  }
  if (active != nullptr) active->stop();
}

}  // namespace vesk::tray
