// The system tray: in tray mode the agent shows an icon in the desktop's status area with
// a small menu: "Open Orvel Vesk", a disabled status line that follows the gateway link
// ("Status: starting…", then "Status: " + the status action's text every 2 seconds, the
// first time at once), a separator and "Quit". The tray loop runs on the process's main
// thread and keeps a normal run alive: it ends through the Quit item or through Quit()
// (the entry point's stop-signal path), and then Run returns so that the entry point can
// shut the agent down. The component knows nothing of the rest of the program: the entry
// point gives it two actions.
//
// Threads: the tray loop on the main thread (the only thread that touches the toolkit; the
// exit line "[VESK] tray stopped" is logged there), the task that runs the ready callback,
// the click loop task and the status watcher task. The status action is called on the
// watcher task and must be safe there. The done signal is raised only by the Quit item;
// after Quit() the click loop and the watcher are stopped and joined before Run returns.
//
// The toolkit is GTK 3 with Ayatana AppIndicator 3, reached only through the tray module
// (kModuleFile beside the running executable), which Run loads with dlopen: the program itself
// links no desktop library, so no other mode maps one. Run fails (it does not end the process
// itself) when the module cannot be loaded or no display can be opened; headless runs never
// call it (the `no-tray` switch).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::tray {

struct Actions {
  // What "Open Orvel Vesk" does; none: the item does nothing.
  std::function<void()> open_ui;
  // The link state for the status line ("connected" or "offline"); none: the line keeps
  // "Status: starting…".
  std::function<std::string()> status;
};

inline constexpr const char* kTitle = "Orvel Vesk";
inline constexpr const char* kTooltip = "Orvel Vesk \xe2\x80\x94 local workspace agent";
inline constexpr const char* kOpenTitle = "Open Orvel Vesk";
inline constexpr const char* kOpenTooltip = "Open the local dashboard";
inline constexpr const char* kStatusStarting = "Status: starting\xe2\x80\xa6";
inline constexpr const char* kStatusPrefix = "Status: ";
inline constexpr const char* kQuitTitle = "Quit";
inline constexpr const char* kQuitTooltip = "Stop the agent";
inline constexpr const char* kStoppedLine = "[VESK] tray stopped";
// The tray module's file name; it lies beside the executable (also in the build tree).
inline constexpr const char* kModuleFile = "vesk-tray.so";

// Shows the tray and blocks until its loop has ended (the exit line logged). Must be called
// on the process's main thread. Fails, before showing anything, when the tray module cannot
// be loaded (the message names its file) or no display can be opened.
vesk::Status Run(const Actions& actions);

// Ends the tray loop. Safe from any thread, before or during Run, any number of times
// (only the first call acts).
void Quit();

// The embedded icon: a 128 by 128 pixel PNG.
std::string_view TrayIconPNG();

}  // namespace vesk::tray
