/*
 * Implements the real clock and a fake clock for tests behind one Clock interface. SystemClock
 * waits on the condition variable with the stop token, turning a wall-clock deadline into a
 * steady-clock one. SleepUntil waits on a private condition variable that nothing notifies, so
 * only the deadline or a stop ends the sleep. FakeClock time moves only through Advance or Set.
 * Its waiters poll in one-millisecond slices and are counted in waiters_, so AwaitWaiters can hold
 * a test until the threads block.
 */
#include "base/clock.h"

#include <thread>

namespace vesk {

namespace {

class SystemClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Time deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override {
    if (deadline == kNoDeadline) {
      return cv.wait(lock, stop, pred);
    }
    // Wait on the steady clock so a change of the wall clock does not stretch the wait.
    auto remaining = deadline - Now();
    // The remaining time is measured once. A deadline 10 s ahead stays 10 s of steady time even if
    // the wall clock jumps during the wait.
    auto steady_deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
    return cv.wait_until(lock, stop, steady_deadline, pred);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

bool Clock::SleepUntil(Time deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  WaitUntil(lock, cv, deadline, stop, [] { return false; });
  // The predicate never holds, so WaitUntil's result carries no news; only the token tells an
  // early stop from a reached deadline.
  return !stop.stop_requested();
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          Time deadline, std::stop_token stop,
                          const std::function<bool()>& pred) {
  ++waiters_;
  // Poll in short real-time slices: a notification from Advance can never be lost, and
  // the waiter needs no registration with the clock.
  bool result = false;
  while (true) {
    if (pred()) {
      result = true;
      break;
    }
    // Once a stop or the deadline is reached, the predicate gets one last look, so a condition
    // that came true in the same slice still counts.
    if (stop.stop_requested() || Now() >= deadline) {
      result = pred();
      break;
    }
    cv.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
  }
  --waiters_;
  return result;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<Time::duration>(d);
  ++generation_;
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  ++generation_;
}

void FakeClock::AwaitWaiters(int n) {
  while (waiters_.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace vesk
