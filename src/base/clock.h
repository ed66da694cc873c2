// An injectable clock. Every blocking wait that has a time-out (consent, heartbeats,
// back-off, job budgets) waits through a Clock, so tests advance a FakeClock instead of
// sleeping.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/timefmt.h"

namespace vesk {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;

  // Waits on `cv` (with `lock` held, as condition_variable_any::wait) until `pred` holds,
  // the clock reaches `deadline`, or `stop` is requested. Returns pred().
  // Pass kNoDeadline to wait without a deadline.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         Time deadline, std::stop_token stop,
                         const std::function<bool()>& pred) = 0;

  // Sleeps until the clock reaches `deadline` or `stop` is requested. Returns false when
  // stopped early.
  bool SleepUntil(Time deadline, std::stop_token stop);
  bool SleepFor(Duration d, std::stop_token stop) { return SleepUntil(Now() + d, stop); }
};

inline constexpr Time kNoDeadline = Time::max();

// The system clock. One shared instance.
Clock& RealClock();

// A clock that moves only when told. Waiters are woken on every Advance/Set.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  Time Now() override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Time deadline,
                 std::stop_token stop, const std::function<bool()>& pred) override;

  void Advance(Duration d);
  void Set(Time t);
  // The number of threads blocked in WaitUntil/SleepUntil right now; tests wait for it
  // to reach a count before advancing.
  int Waiters() const { return waiters_.load(); }
  // Blocks (really) until at least n waiters are blocked.
  void AwaitWaiters(int n);

 private:
  std::mutex mu_;
  Time now_;
  std::atomic<int> waiters_{0};
  std::atomic<uint64_t> generation_{0};
};

// A time of the steady clock, for intervals that must not move when the wall clock is set.
using SteadyTime = std::chrono::steady_clock::time_point;

// A steady clock that moves only when told, for code that reads its time through a
// std::function<SteadyTime()>.
class FakeSteadyClock {
 public:
  SteadyTime Now() const { return SteadyTime(Duration(ns_.load())); }
  void Advance(Duration d) { ns_ += d.count(); }

 private:
  std::atomic<Duration::rep> ns_{0};
};

}  // namespace vesk
