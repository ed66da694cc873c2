// The tray's behaviour apart from the toolkit: the menu it shows, the click loop and the
// status watcher, over a narrow Library interface that the tray module implements (through
// module.cc) and tests fake.
//
// Thread-safety: Library operations may be called from any thread; Tray's callbacks are
// called as the tray library documents (OnReady on a task of its own, OnClick and OnExit on
// the loop's thread).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "tray/tray.h"

namespace vesk::tray {

inline constexpr Duration kStatusInterval = std::chrono::seconds(2);

// One menu row; a row with `separator` set has no title.
struct MenuItem {
  bool separator = false;
  std::string title;
  std::string tooltip;
  bool enabled = true;
};

// Everything the tray shows.
struct Menu {
  std::string_view icon_png;
  std::string title;
  std::string tooltip;
  std::vector<MenuItem> items;
};

// Row indexes of the menu that TrayMenu builds.
inline constexpr size_t kOpenItem = 0, kStatusItem = 1, kQuitItem = 3;

// The icon, title and tooltip; "Open Orvel Vesk", the disabled "Status: starting…", a
// separator and "Quit", top to bottom.
Menu TrayMenu();

// What the tray does with the library once it is shown.
class Library {
 public:
  virtual ~Library() = default;
  // Retitles the row at `item`. May be called from any thread while the loop runs.
  virtual void SetItemTitle(size_t item, std::string_view title) = 0;
  // Ends the loop; repeated calls do nothing.
  virtual void Quit() = 0;
};

// The status watcher: sets the title to "Status: " + status() at once and then on every
// tick of `interval` until `done` is requested. Returns when it is.
void WatchStatus(const std::function<void(const std::string&)>& retitle,
                 const std::function<std::string()>& status, Duration interval, Clock& clock,
                 std::stop_token done);

class Tray {
 public:
  Tray(Library* lib, Actions actions, Clock* clock = &RealClock());
  // Stops and joins the click loop and the status watcher.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The ready callback (the menu of TrayMenu is shown): starts the click loop and (with a
  // status action) the status watcher, each on a task of its own.
  void OnReady();
  // A click on the row at `item`: the open and quit rows reach the click loop.
  void OnClick(size_t item);
  // The exit callback: logs "[VESK] tray stopped".
  void OnExit();
  // Ends the click loop and the status watcher without raising the done signal (the loop
  // was quit from outside) and joins them.
  void Stop();

  // True once the Quit item was clicked.
  bool Done() const { return done_.stop_requested(); }

 private:
  enum class Click { kOpen, kQuit };
  void ClickLoop(std::stop_token stop);

  Library* lib_;
  Actions actions_;
  Clock* clock_;
  std::stop_source done_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Click> clicks_;
  TaskGroup tasks_;  // last: joined first on destruction
};

}  // namespace vesk::tray
