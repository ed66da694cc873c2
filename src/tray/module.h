// Loading the tray module (tray/module_abi.h) and running the tray on it. Internal: the entry
// point uses tray.h; the real-loop test loads the module from the build tree through this.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "tray/module_abi.h"
#include "tray/tray.h"

namespace vesk::tray {

struct Module {
  std::string path;
  const vesk_tray_module* table = nullptr;
  const vesk_tray_probe* probe = nullptr;  // none when the module has no probes
};

// kModuleFile in the folder of the running executable.
Result<std::string> ModulePath();

// Loads the module at `path` once per process and never unloads it (later calls with the
// same path return the same module). Fails with a message that names the file.
Result<Module> LoadModule(const std::string& path);

// Shows the tray of TrayMenu on the loaded module and blocks until its loop has ended. Main
// thread only, once per process.
vesk::Status RunModule(const Module& module, const Actions& actions, Clock* clock);

}  // namespace vesk::tray
