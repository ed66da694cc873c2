// The tray's behaviour apart from the toolkit: what the ready callback builds, the click
// loop and the status watcher, over a narrow Library interface that the GTK backend
// implements and tests fake.
//
// Thread-safety: Library operations may be called from any thread (the GTK backend hands
// them to the main loop in call order); Tray's callbacks are called as the tray library
// documents (OnReady on a task of its own, OnExit on the loop's thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/task.h"
#include "tray/tray.h"

namespace vesk::tray {

inline constexpr Duration kStatusInterval = std::chrono::seconds(2);

// The tray library's operations the tray relies on.
class Library {
 public:
  using ItemId = int;
  virtual ~Library() = default;
  virtual void SetIcon(std::string_view png) = 0;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void SetTooltip(std::string_view tooltip) = 0;
  // Adds a menu item; `on_click` runs once per click (on the loop's thread).
  virtual ItemId AddItem(std::string_view title, std::string_view tooltip,
                         std::function<void()> on_click) = 0;
  virtual void Disable(ItemId item) = 0;
  virtual void AddSeparator() = 0;
  // May be called from any thread while the loop runs.
  virtual void SetItemTitle(ItemId item, std::string_view title) = 0;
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

  // The ready callback: icon, title, tooltip; the open item, the disabled status item, the
  // separator and the quit item; then the click loop and (with a status action) the status
  // watcher, each on a task of its own.
  void OnReady();
  // The exit callback: logs "[VESK] tray stopped".
  void OnExit();
  // Ends the click loop and the status watcher without raising the done signal (the loop
  // was quit from outside) and joins them.
  void Stop();

  // True once the Quit item was clicked.
  bool Done() const { return done_.stop_requested(); }

 private:
  enum class Click { kOpen, kQuit };
  void Push(Click c);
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
