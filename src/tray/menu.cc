/*
 * Describes the tray's menu and runs its behaviour without touching the toolkit. OnReady starts a
 * click loop and, when a status action is given, a status watcher on tasks_. OnClick queues open
 * and quit clicks under mu_ and wakes cv_, and ClickLoop drains that queue. A quit click raises
 * done_, which also ends the watcher, and then quits the library; Stop joins both tasks.
 */
#include "tray/menu.h"

#include <utility>

#include "base/context.h"
#include "base/log.h"

namespace vesk::tray {

void WatchStatus(const std::function<void(const std::string&)>& retitle,
                 const std::function<std::string()>& status, Duration interval, Clock& clock,
                 std::stop_token done) {
  // The title is set right away, and the first tick comes one interval after the start.
  Time next = clock.Now() + interval;
  while (true) {
    retitle(kStatusPrefix + status());
    // Returns as soon as `done` is requested while sleeping.
    if (!clock.SleepUntil(next, done)) return;
    // Like a ticker: a slow status action drops the ticks it missed.
    next += interval;
    // With a 2 s interval, if next is 10 s and status returns at 15 s, next becomes 12, which is
    // at most 15, so it is reset to 17 rather than firing at 12 and 14.
    if (Time now = clock.Now(); next <= now) next = now + interval;
  }
}

Menu TrayMenu() {
  Menu m;
  m.icon_png = TrayIconPNG();
  m.title = kTitle;
  m.tooltip = kTooltip;
  // The order must match kOpenItem 0, kStatusItem 1 and kQuitItem 3, with the separator at 2; the
  // status row is disabled.
  m.items = {
      {false, kOpenTitle, kOpenTooltip, true},
      {false, kStatusStarting, "", false},
      {true, "", "", false},
      {false, kQuitTitle, kQuitTooltip, true},
  };
  return m;
}

Tray::Tray(Library* lib, Actions actions, Clock* clock)
    : lib_(lib), actions_(std::move(actions)), clock_(clock) {}

Tray::~Tray() { Stop(); }

void Tray::OnReady() {
  if (auto s = tasks_.Start([this](std::stop_token st) { ClickLoop(st); }); !s) {
    Logf("[VESK] tray: {}", s.error().message());
  }
  if (actions_.status) {
    auto started = tasks_.Start([this](std::stop_token st) {
      // The watcher stops either on the task's own stop token or when a quit click raises done_.
      Context ctx = Context(st).WithStop(done_.get_token());
      WatchStatus([this](const std::string& t) { lib_->SetItemTitle(kStatusItem, t); },
                  actions_.status, kStatusInterval, *clock_, ctx.stop_token());
    });
    if (!started) Logf("[VESK] tray: {}", started.error().message());
  }
}

void Tray::OnExit() { LogLine(kStoppedLine); }

void Tray::Stop() { tasks_.StopAndJoin(); }

void Tray::OnClick(size_t item) {
  Click c;
  if (item == kOpenItem) {
    c = Click::kOpen;
  } else if (item == kQuitItem) {
    c = Click::kQuit;
  } else {
    // Clicks on the status or separator rows are dropped.
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    clicks_.push_back(c);
  }
  cv_.notify_all();
}

void Tray::ClickLoop(std::stop_token stop) {
  while (true) {
    Click c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Returns false only when stop is requested and the queue is empty; a click already queued
      // is still handled.
      if (!cv_.wait(lock, stop, [&] { return !clicks_.empty(); })) return;
      c = clicks_.front();
      clicks_.pop_front();
    }
    if (c == Click::kQuit) {
      // done_ is raised before the library quits, so Done() is already true when the loop ends and
      // the watcher stops; clicks queued after this are never handled.
      done_.request_stop();
      lib_->Quit();
      return;
    }
    // Without an open_ui action, an open click does nothing.
    if (actions_.open_ui) actions_.open_ui();
  }
}

}  // namespace vesk::tray
