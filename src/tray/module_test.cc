// The tray module from the build tree: loading it, and the tray on its real GTK loop against
// an Xvfb display this test starts itself (skipped when Xvfb is not installed or does not
// come up).
#include "tray/module.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "testing/temp_dir.h"
#include "tray/menu.h"
#include "tray/tray.h"

extern char** environ;

// The toolkit keeps process-wide caches for the life of the process; leak reports about them
// say nothing about this code.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace vesk::tray {
namespace {

// An Xvfb server on a free display number, stopped on destruction.
class Xvfb {
 public:
  Xvfb() {
    auto prog = LookPath("Xvfb");
    if (!prog) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);  // dup2 clears O_CLOEXEC on fd 3
    // Not the test's own output: should the test die before stopping it, a server holding
    // ctest's output pipe would keep ctest waiting for ever.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {*prog, "-displayfd", "3", "-nolisten",
                                     "tcp", "-screen",    "0", "640x480x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, prog->c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(TrayModule, LoadFailuresNameTheFile) {
  testing::TempDir dir;
  std::string missing = dir.path() + "/vesk-tray.so";
  auto m = LoadModule(missing);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(),
              ::testing::StartsWith("cannot load the tray module " + missing + ": "));

  std::string junk = dir.path() + "/junk.so";
  ASSERT_TRUE(WriteFileAtomic(junk, "not a shared object"));
  m = LoadModule(junk);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(),
              ::testing::StartsWith("cannot load the tray module " + junk + ": "));

  // A shared object that is not a tray module: the C library itself.
  m = LoadModule("libc.so.6");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "cannot load the tray module libc.so.6: it exports no vesk_tray_entry");
}

struct Row {
  bool separator;
  std::string title, tooltip;
  bool enabled;
};

TEST(TrayModule, MenuStatusClicksAndQuitOnARealLoop) {
  auto module = LoadModule(VESK_TRAY_MODULE_PATH);
  ASSERT_TRUE(module) << module.error().message();
  ASSERT_NE(module->probe, nullptr);
  const vesk_tray_probe* probe = module->probe;

  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // No session bus: the indicator falls back to a plain status icon instead of registering
  // with a desktop (and nothing autolaunches a bus).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesk-test-bus", 1);

  std::mutex mu;
  std::condition_variable cv;
  int opened = 0;
  int status_calls = 0;
  Actions actions;
  actions.open_ui = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++opened;
    cv.notify_all();
  };
  actions.status = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++status_calls;
    cv.notify_all();
    return std::string("connected");
  };
  auto wait = [&](const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  };

  std::vector<std::string> log;
  std::mutex log_mu;
  SetLogSinkForTest([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(log_mu);
    log.emplace_back(l);
  });

  std::vector<Row> rows;
  std::string title, icon;
  int opened_seen = 0;
  bool popped = false;
  auto collect_row = [](void* data, int separator, const char* t, const char* tip, int enabled) {
    static_cast<std::vector<Row>*>(data)->push_back({separator != 0, t, tip, enabled != 0});
  };
  // Drives the loop from outside while it runs on this (the main) thread.
  std::thread driver([&] {
    // The first status update comes once the menu exists; its retitle follows at once.
    if (!wait([&] { return status_calls > 0; })) return Quit();
    for (int i = 0; i < 1000; ++i) {
      rows.clear();
      probe->rows(collect_row, &rows);
      if (rows.size() == 4 && rows[1].title != kStatusStarting) break;
    }
    probe->title([](void* data, const char* t) { *static_cast<std::string*>(data) = t; },
                 &title);
    // A picture of the menu on the test display, for people (not compared).
    if (probe->pop_up()) {
      std::string shot = std::string(VESK_BINARY_DIR) + "/tray-menu.png";
      std::string cmd = "/usr/bin/import -display " + xvfb.display() + " -window root " + shot +
                        " >/dev/null 2>&1";
      popped = std::system(cmd.c_str()) == 0;
    }
    if (auto png = ReadFile(probe->icon_path())) icon = *png;
    probe->activate(kOpenItem);
    probe->activate(kOpenItem);
    probe->activate(kStatusItem);  // disabled: no click reaches the tray
    wait([&] { return opened >= 2; });
    opened_seen = opened;
    probe->activate(kQuitItem);
  });
  vesk::Status ran = RunModule(*module, actions, &RealClock());
  driver.join();
  SetLogSinkForTest(nullptr);

  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].title, "Open Orvel Vesk");
  EXPECT_EQ(rows[0].tooltip, "Open the local dashboard");
  EXPECT_TRUE(rows[0].enabled);
  EXPECT_EQ(rows[1].title, "Status: connected");
  EXPECT_FALSE(rows[1].enabled);
  EXPECT_TRUE(rows[2].separator);
  EXPECT_EQ(rows[3].title, "Quit");
  EXPECT_EQ(rows[3].tooltip, "Stop the agent");
  EXPECT_EQ(title, "Orvel Vesk");
  EXPECT_EQ(icon, std::string(TrayIconPNG()));
  EXPECT_EQ(opened_seen, 2);
  EXPECT_THAT(log, ::testing::Contains("[VESK] tray stopped"));
  if (!popped) std::printf("note: no picture of the menu was taken\n");
}

}  // namespace
}  // namespace vesk::tray
