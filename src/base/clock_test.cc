/*
 * Tests FakeClock waits, Context deadlines and stop merging, and TaskGroup. Each test that blocks
 * a thread first calls AwaitWaiters, so the thread is inside WaitUntil before the clock moves or a
 * stop is requested.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/task.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, WaitEndsAtDeadlineOnlyWhenAdvanced) {
  FakeClock clock;
  Time deadline = clock.Now() + 10s;
  std::atomic<bool> finished{false};
  std::jthread t([&] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    bool r = clock.WaitUntil(lock, cv, deadline, {}, [] { return false; });
    EXPECT_FALSE(r);
    finished = true;
  });
  clock.AwaitWaiters(1);
  clock.Advance(9s);
  // Nine of the ten seconds have passed, so the polling waiter must still be blocked.
  EXPECT_FALSE(finished.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(finished.load());
}

TEST(FakeClockTest, PredicateAndStopEndTheWait) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::jthread t([&] {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(clock.WaitUntil(lock, cv, kNoDeadline, {}, [&] { return ready; }));
  });
  clock.AwaitWaiters(1);
  {
    std::lock_guard<std::mutex> lock(mu);
    ready = true;
  }
  // The waiter's own wait_for has a predicate that never holds, so the waiter sees ready at its
  // next one-millisecond poll rather than through this notification.
  cv.notify_all();
  t.join();

  std::stop_source src;
  std::jthread s([&] { EXPECT_FALSE(clock.SleepFor(1h, src.get_token())); });
  clock.AwaitWaiters(1);
  src.request_stop();
  s.join();
}

TEST(ContextTest, DeadlineAndCancelReasons) {
  FakeClock clock;
  std::stop_source src;
  Context ctx(src.get_token(), &clock);
  EXPECT_FALSE(ctx.Err());
  Context timed = ctx.WithTimeout(5s);
  EXPECT_FALSE(timed.Done());
  clock.Advance(5s);
  ASSERT_TRUE(timed.Err());
  EXPECT_TRUE(timed.Err()->Is(kErrDeadlineExceeded));
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  EXPECT_TRUE(ctx.Err()->Is(kErrCanceled));
  EXPECT_TRUE(timed.Err()->Is(kErrCanceled));  // cancellation is reported first

  std::stop_source other;
  // A context whose token is empty takes `other` as its own token, with no merge.
  Context both = Context(std::stop_token{}, &clock).WithStop(other.get_token());
  EXPECT_FALSE(both.Done());
  other.request_stop();
  EXPECT_TRUE(both.Done());

  // Two tokens: either one wakes a wait on the merged token at once.
  std::stop_source a, b;
  // Both tokens are live, so WithStop merges them into a new source. Stopping b ends the sleep,
  // while a stays unrequested.
  Context merged = Context(a.get_token(), &clock).WithStop(b.get_token());
  std::jthread sleeper([&] { EXPECT_FALSE(merged.Sleep(1h)); });
  clock.AwaitWaiters(1);
  b.request_stop();
  sleeper.join();
  EXPECT_TRUE(merged.stop_token().stop_requested());
  EXPECT_FALSE(a.stop_requested());
}

TEST(TaskGroupTest, JoinsAndReaps) {
  std::atomic<int> ran{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Start([&](std::stop_token) { ++ran; }));
    }
    ASSERT_TRUE(g.Start([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ran;
    }));
    while (g.Running() > 1) std::this_thread::sleep_for(1ms);
    // Only the looping task is still running here, so Reap leaves one task of the five.
    g.Reap();
    EXPECT_EQ(g.Size(), 1u);
  }  // the stop request ends the last task
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace vesk
