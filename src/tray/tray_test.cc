#include "tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "tray/menu.h"

namespace vesk::tray {
namespace {

using ::testing::ElementsAre;

// Records every library call as a line of text; clicks are delivered by the test through
// the tray's click callback, as the loop would.
class FakeLibrary : public Library {
 public:
  void SetItemTitle(size_t item, std::string_view t) override {
    std::lock_guard<std::mutex> lock(mu_);
    titles_.push_back(std::to_string(item) + " " + std::string(t));
    cv_.notify_all();
  }
  void Quit() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("quit");
    cv_.notify_all();
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> Titles() {
    std::lock_guard<std::mutex> lock(mu_);
    return titles_;
  }
  // Waits (at most 10 s of real time) until `pred` holds on (calls, titles).
  bool WaitFor(const std::function<bool(const std::vector<std::string>&,
                                        const std::vector<std::string>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(calls_, titles_); });
  }
  void Notify() { cv_.notify_all(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> titles_;
};

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Tray, MenuRowsInOrder) {
  Menu m = TrayMenu();
  EXPECT_EQ(m.title, "Orvel Vesk");
  EXPECT_EQ(m.tooltip, "Orvel Vesk \xe2\x80\x94 local workspace agent");
  std::vector<std::string> rows;
  for (const MenuItem& it : m.items) {
    rows.push_back(it.separator ? "separator"
                                : it.title + " | " + it.tooltip + (it.enabled ? "" : " (disabled)"));
  }
  EXPECT_THAT(rows, ElementsAre("Open Orvel Vesk | Open the local dashboard",
                                "Status: starting\xe2\x80\xa6 |  (disabled)", "separator",
                                "Quit | Stop the agent"));
  EXPECT_EQ(m.items[kOpenItem].title, kOpenTitle);
  EXPECT_EQ(m.items[kStatusItem].title, kStatusStarting);
  EXPECT_EQ(m.items[kQuitItem].title, kQuitTitle);

  // The embedded icon is a 128 by 128 PNG.
  std::string png(m.icon_png);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x80\0\0\0\x80", 8));
}

TEST(Tray, WithoutAStatusActionTheLineKeepsItsFirstTitle) {
  FakeLibrary lib;
  Tray tray(&lib, {});
  tray.OnReady();
  tray.OnClick(kQuitItem);
  ASSERT_TRUE(lib.WaitFor([](auto& calls, auto&) { return Has(calls, "quit"); }));
  tray.Stop();
  EXPECT_TRUE(lib.Titles().empty());
}

TEST(Tray, OpenCallsTheActionOncePerClickAndQuitEndsTheLoop) {
  FakeLibrary lib;
  std::atomic<int> opened{0};
  Actions actions;
  actions.open_ui = [&] {
    ++opened;
    lib.Notify();
  };
  Tray tray(&lib, actions);
  tray.OnReady();
  for (int i = 0; i < 3; ++i) tray.OnClick(kOpenItem);
  // Rows other than open and quit do nothing (the loop only reports enabled ones anyway).
  tray.OnClick(kStatusItem);
  tray.OnClick(2);
  ASSERT_TRUE(lib.WaitFor([&](auto&, auto&) { return opened == 3; }));
  EXPECT_FALSE(tray.Done());

  tray.OnClick(kQuitItem);
  ASSERT_TRUE(lib.WaitFor([](auto& calls, auto&) { return Has(calls, "quit"); }));
  EXPECT_TRUE(tray.Done());
  // The click loop has ended: later clicks reach nobody.
  tray.Stop();
  tray.OnClick(kOpenItem);
  EXPECT_EQ(opened, 3);
  auto calls = lib.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 1);
}

TEST(Tray, OpenWithoutAnActionDoesNothing) {
  FakeLibrary lib;
  Tray tray(&lib, {});
  tray.OnReady();
  tray.OnClick(kOpenItem);
  tray.OnClick(kQuitItem);
  ASSERT_TRUE(lib.WaitFor([](auto& calls, auto&) { return Has(calls, "quit"); }));
}

TEST(Tray, StatusLineFollowsTheLinkAtOnceAndEveryTwoSeconds) {
  FakeLibrary lib;
  FakeClock clock;
  std::mutex mu;
  std::string state = "offline";
  Actions actions;
  actions.status = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return state;
  };
  Tray tray(&lib, actions, &clock);
  tray.OnReady();
  // The first update comes before any tick.
  ASSERT_TRUE(lib.WaitFor([](auto&, auto& titles) { return titles.size() == 1; }));
  EXPECT_THAT(lib.Titles(), ElementsAre("1 Status: offline"));

  clock.AwaitWaiters(1);
  {
    std::lock_guard<std::mutex> lock(mu);
    state = "connected";
  }
  clock.Advance(std::chrono::milliseconds(1999));
  clock.AwaitWaiters(1);
  EXPECT_EQ(lib.Titles().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(lib.WaitFor([](auto&, auto& titles) { return titles.size() == 2; }));
  EXPECT_EQ(lib.Titles()[1], "1 Status: connected");

  // Quit from the menu raises the done signal, which ends the watcher.
  tray.OnClick(kQuitItem);
  ASSERT_TRUE(lib.WaitFor([](auto& calls, auto&) { return Has(calls, "quit"); }));
  tray.Stop();
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(lib.Titles().size(), 2u);
}

TEST(Tray, StopFromOutsideEndsTheTasksWithoutTheDoneSignal) {
  FakeLibrary lib;
  FakeClock clock;
  Actions actions;
  actions.status = [] { return std::string("offline"); };
  Tray tray(&lib, actions, &clock);
  tray.OnReady();
  clock.AwaitWaiters(1);
  tray.Stop();  // returns only once the watcher and the click loop have ended
  EXPECT_FALSE(tray.Done());
  EXPECT_FALSE(Has(lib.Calls(), "quit"));
}

TEST(Tray, WatchStatusDropsMissedTicks) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto wait_seen = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  };
  std::atomic<int> calls{0};
  std::function<std::string()> status = [&] {
    // A slow action: more than three intervals pass during the second call.
    if (++calls == 2) clock.Advance(std::chrono::seconds(7));
    return std::to_string(calls.load());
  };
  std::stop_source done;
  std::thread t([&] {
    WatchStatus(
        [&](const std::string& s) {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(s);
          cv.notify_all();
        },
        status, kStatusInterval, clock, done.get_token());
  });
  clock.AwaitWaiters(1);
  clock.Advance(std::chrono::seconds(2));
  // One missed tick is delivered at once; the others are dropped, and the next update
  // waits for a whole interval.
  ASSERT_TRUE(wait_seen(3));
  clock.AwaitWaiters(1);
  clock.Advance(std::chrono::seconds(1));
  clock.AwaitWaiters(1);
  EXPECT_EQ(calls, 3);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_seen(4));
  done.request_stop();
  t.join();
  EXPECT_THAT(seen, ElementsAre("Status: 1", "Status: 2", "Status: 3", "Status: 4"));
}

TEST(Tray, ExitLogsTheStoppedLine) {
  std::vector<std::string> lines;
  SetLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  FakeLibrary lib;
  Tray tray(&lib, {});
  tray.OnExit();
  SetLogSinkForTest(nullptr);
  EXPECT_THAT(lines, ElementsAre("[VESK] tray stopped"));
}

}  // namespace
}  // namespace vesk::tray
