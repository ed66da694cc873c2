#include "runner/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"
#include "testing/as_user.h"
#include "testing/caps.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Entry {
  std::string action, detail, decision;
  bool operator==(const Entry&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.action << " | " << e.detail << " | " << e.decision << "}";
  }
};

class FakeJournal : public journal::Appender {
 public:
  journal::Entry Append(std::string_view action, std::string_view detail,
                        std::string_view decision) override {
    std::lock_guard lock(mu_);
    entries_.push_back({std::string(action), std::string(detail), std::string(decision)});
    journal::Entry e;
    e.action = std::string(action);
    return e;
  }
  std::vector<Entry> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Entry> entries_;
};

std::string Which(const std::string& name) {
  auto p = LookPath(name);
  EXPECT_TRUE(p) << name;
  auto abs = AbsPath(p ? *p : name);
  return abs ? *abs : name;
}

Request Sh(const std::string& script) {
  return {.capability = "exec.sandboxed", .argv = {"sh", "-c", script}};
}

// Waits (really) until a file exists: the program's own signal that it has started.
void AwaitFile(const std::string& path) {
  while (!PathExists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
// The same until `stop` is asked for (a test that ended before the file came); false then.
bool AwaitFile(const std::string& path, std::stop_token stop) {
  while (!PathExists(path)) {
    if (stop.stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The fixture: a workspace with its originals and snapshot folders, an allow-list file in
// a data directory, a recording journal; confined (real bubblewrap) or not.
class RunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto ws = workspace::OpenForTest(tmp_.Join("ws"));
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    root_ = ws_->Root();
    ASSERT_EQ(mkdir((root_ + "/.vesk-snapshots").c_str(), 0700), 0);
    data_ = tmp_.Join("data");
    Allow({"sh", "echo", "sleep", "head", "true", "grep", "cat"});
    runner_.ws = &*ws_;
    runner_.journal = &journal_;
    runner_.policy_dir = data_;
    if (confined()) {
      runner_.sandbox = Fence(confine::Detect());
      ASSERT_TRUE(runner_.sandbox);
      runner_.hide = confine::HiddenFolders(root_, data_);
    }
  }

  bool confined() const { return GetParam(); }

  void Allow(const std::vector<std::string>& programs, const capabilities::ExecRule& extra = {}) {
    capabilities::Policy p;
    for (const auto& name : programs) p.exec.allow.push_back({.program = name});
    if (!extra.program.empty()) p.exec.allow.insert(p.exec.allow.begin(), extra);
    ASSERT_TRUE(capabilities::SavePolicy(data_, &p));
  }

  Entry Confinement(const std::string& write_dir, const std::string& program = "sh") const {
    if (confined()) return {"exec.confined", "bubblewrap write=" + write_dir, "sandbox"};
    return {"exec.unconfined", Which(program), "warn"};
  }

  vesk::Result<runner::Result> Run(Request req, const Context& ctx = Context()) {
    return runner_.Run(ctx, std::move(req));
  }

  // A folder of the workspace with `mode`, given to `uid` when one is named.
  void MakeFolder(const std::string& rel, mode_t mode, int uid = -1) {
    ASSERT_EQ(mkdir((root_ + "/" + rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod((root_ + "/" + rel).c_str(), mode), 0);
    if (uid >= 0) {
      ASSERT_EQ(chown((root_ + "/" + rel).c_str(), uid, uid), 0);
    }
  }

  // A folder of a run judged by the chain rule: what is made, the folder, and the refusal.
  struct ChainCase {
    const char* what;
    std::function<void()> make;
    std::string folder;
    std::string refusal;  // empty: the run goes ahead
  };
  // What helps with a folder of ours on the way that others may write: made sticky, they keep
  // writing and nobody but an entry's owner renames it.
  static std::string Sticky(const std::string& folder) {
    return "run chmod +t " + folder + " (or chmod go-w " + folder +
           " if nobody else needs to write in it)";
  }

  // The cases every folder of a run is judged by: one in a folder every account may write, our
  // own in a sticky one (made here when `make_ours`), and, as root, another account's in a
  // sticky one, for which `advice` is what helps.
  std::vector<ChainCase> ChainCases(const std::string& advice, bool make_ours) {
    const std::string why = ", so what is in it could be swapped while the run starts; ";
    std::vector<ChainCase> cases = {
        {"a folder every account may write, above it",
         [this] {
           MakeFolder("shared", 0777);
           MakeFolder("shared/w", 0700);
         },
         "shared/w",
         root_ + "/shared can be written by other users (mode 0777)" + why +
             Sticky(root_ + "/shared")},
        {"a sticky folder, and our folder in it",
         [this, make_ours] {
           MakeFolder("st", 01777);
           if (make_ours) MakeFolder("st/w", 0700);
         },
         "st/w", ""},
    };
    if (::geteuid() == 0) {
      cases.push_back({"another account's folder in a sticky one",
                       [this] {
                         MakeFolder("st2", 01777);
                         MakeFolder("st2/w", 0755, testing::kNobody);
                       },
                       "st2/w",
                       root_ + "/st2/w is owned by another user " +
                           safe::OwnerText(testing::kNobody) + why + advice});
    }
    return cases;
  }

  testing::TempDir tmp_;
  std::optional<workspace::Workspace> ws_;
  std::string root_, data_;
  FakeJournal journal_;
  Runner runner_;
};

INSTANTIATE_TEST_SUITE_P(Modes, RunnerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Bubblewrap" : "Unconfined"; });

TEST_P(RunnerTest, RefusalsInCheckOrderWithTheirEntries) {
  ASSERT_EQ(symlink("/etc", (root_ + "/out/etc").c_str()), 0);
  tmp_.WriteFile("ws/out/file.txt", "x");
  const std::string inside = root_ + "/out/true";
  ASSERT_EQ(symlink(Which("true").c_str(), (root_ + "/out/true-link").c_str()), 0);
  tmp_.WriteFile("ws/out/true", "#!/bin/sh\n");
  chmod(inside.c_str(), 0755);
  Allow({"sh", inside});
  const std::string out = root_ + "/out";
  struct Case {
    Request req;
    std::string error;
    std::vector<Entry> entries;
  } cases[] = {
      {{.capability = "fs.read", .argv = {"sh"}}, "unsupported capability \"fs.read\"", {}},
      {{.capability = "exec.sandboxed\n", .argv = {"sh"}},
       "unsupported capability \"exec.sandboxed\\n\"",
       {}},
      {{.capability = "exec.sandboxed"}, "argv is empty", {}},
      {{.capability = "exec.sandboxed", .argv = {"sh", std::string("a\0b", 3)}},
       "argv contains NUL",
       {}},
      {{.capability = "exec.sandboxed", .argv = {"no-such-program-x"}},
       "program not found: no-such-program-x",
       {{"exec.refused", "no-such-program-x", "not found"}}},
      {{.capability = "exec.sandboxed", .argv = {"./nosuch/prog"}},
       "program not found: ./nosuch/prog",
       {{"exec.refused", "./nosuch/prog", "not found"}}},
      {{.capability = "exec.sandboxed", .argv = {inside}},
       "refused: executable is inside the workspace",
       {{"exec.refused", inside, "executable inside workspace"}}},
      // A link inside the workspace leads out, but the platform could point it elsewhere:
      // refused by its path too.
      {{.capability = "exec.sandboxed", .argv = {root_ + "/out/true-link"}},
       "refused: executable is inside the workspace",
       {{"exec.refused", root_ + "/out/true-link", "executable inside workspace"}}},
      {{.capability = "exec.sandboxed", .argv = {"echo", "hi"}},
       "refused: " + Which("echo") + " is not in the device allow-list",
       {{"exec.refused", Which("echo"), "not in user policy"}}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .dir = "out/etc"},
       "working dir: path escapes workspace",
       {{"exec.refused", "out/etc", "dir escapes workspace"}}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .dir = "nosuch"},
       "working dir does not exist: nosuch",
       {}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .dir = "out/file.txt"},
       "working dir does not exist: out/file.txt",
       {}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .write_dir = "out/etc/x"},
       "write dir: path escapes workspace",
       {{"exec.refused", "out/etc/x", "write dir escapes workspace"}}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .write_dir = "raw"},
       "refused: raw holds your originals and is never writable; write under " + out + " instead",
       {{"exec.refused", root_ + "/raw", "write dir holds the user's originals"}}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .write_dir = "/inbox/new/"},
       "refused: inbox holds your originals and is never writable; write under " + out + " instead",
       {{"exec.refused", root_ + "/inbox/new", "write dir holds the user's originals"}}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .write_dir = ".vesk-snapshots"},
       "refused: .vesk-snapshots holds job snapshots and is never writable; write under " + out +
           " instead",
       {{"exec.refused", root_ + "/.vesk-snapshots", "write dir holds job snapshots"}}},
      {{.capability = "exec.sandboxed", .argv = {"sh"}, .write_dir = ".vesk-snapshots/j1"},
       "refused: .vesk-snapshots holds job snapshots and is never writable; write under " + out +
           " instead",
       {{"exec.refused", root_ + "/.vesk-snapshots/j1", "write dir holds job snapshots"}}},
  };
  for (Case& c : cases) {
    auto r = Run(c.req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(journal_.Take(), c.entries) << c.error;
  }
  EXPECT_FALSE(PathExists(root_ + "/inbox/new"));  // nothing made for a refused run
}

TEST_P(RunnerTest, EscapeKeepsTheWorkspaceErrorIdentity) {
  ASSERT_EQ(symlink("/etc", (root_ + "/out/etc").c_str()), 0);
  auto r = Run({.capability = "exec.sandboxed", .argv = {"sh"}, .dir = "out/etc"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(workspace::kErrEscapes));
}

TEST_P(RunnerTest, AllowListIsReadAfreshForEveryRun) {
  ASSERT_EQ(unlink(capabilities::PolicyPath(data_).c_str()), 0);
  const std::string tru = Which("true");
  auto r = Run({.capability = "exec.sandboxed", .argv = {"true"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused: " + tru + " is not in the device allow-list");
  EXPECT_THAT(journal_.Take(), ElementsAre(Entry{"exec.refused", tru, "not in user policy"}));

  tmp_.WriteFile("data/policy.json", "{\"exec\": ");
  r = Run({.capability = "exec.sandboxed", .argv = {"true"}});
  ASSERT_FALSE(r);
  auto entries = journal_.Take();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].action, "exec.policy_error");
  EXPECT_EQ(entries[0].detail, capabilities::LoadPolicy(data_).error().message());
  EXPECT_EQ(entries[0].decision, "deny-all");
  EXPECT_EQ(entries[1], (Entry{"exec.refused", tru, "allow-list not used"}));
  // Asked before the user is: the same refusal and entries, and nothing run.
  const Request req{.capability = "exec.sandboxed", .argv = {"true"}};
  auto admitted = runner_.Admits(req);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().message(), r.error().message());
  EXPECT_EQ(journal_.Take(), entries);

  Allow({"true"});
  EXPECT_TRUE(runner_.Admits(req));
  EXPECT_THAT(journal_.Take(), ElementsAre());
  r = Run({.capability = "exec.sandboxed", .argv = {"true"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_THAT(journal_.Take(), ElementsAre(Confinement(root_, "true"),
                                           Entry{"exec.run", "true exit=0", "approved"}));

  Allow({"sh"});
  EXPECT_FALSE(Run({.capability = "exec.sandboxed", .argv = {"true"}}));

  // Without a policy folder the allow-list given at start holds.
  Runner fixed = runner_;
  fixed.policy_dir.clear();
  EXPECT_FALSE(fixed.Run(Context(), {.capability = "exec.sandboxed", .argv = {"true"}}));
  fixed.policy = capabilities::Policy{.exec = {.allow = {{.program = tru}}}};
  EXPECT_TRUE(fixed.Run(Context(), {.capability = "exec.sandboxed", .argv = {"true"}}));
}

TEST_P(RunnerTest, CapturesOutputsCappedPerStream) {
  auto r = Run(Sh("head -c 2097152 /dev/zero; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->stdout_text.size(), 1048576u);
  EXPECT_EQ(r->stdout_text.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->program, Which("sh"));
  EXPECT_EQ(r->dir, "");
  EXPECT_THAT(
      journal_.Take(),
      ElementsAre(Confinement(root_),
                  Entry{"exec.run", "sh -c head -c 2097152 /dev/zero; echo err >&2; exit 3 exit=3",
                        "approved"}));

  // The rule's cap, on standard error alone; more than 4 MiB becomes 4 MiB.
  Allow({}, {.program = "sh", .max_output_bytes = 10});
  r = Run(Sh("echo 0123456789abc >&2; echo out"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stderr_text, "0123456789");
  EXPECT_EQ(r->stdout_text, "out\n");
  EXPECT_TRUE(r->truncated);
  Allow({}, {.program = "sh", .max_output_bytes = 64 << 20});
  r = Run(Sh("head -c 5000000 /dev/zero"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text.size(), 4194304u);
  Allow({"sh"});
  r = Run(Sh("printf 'exactly'"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "exactly");
  EXPECT_FALSE(r->truncated);

  r = Run(Sh("kill -9 $$"));
  ASSERT_TRUE(r);
  // bwrap reports its program's death by a signal as the status 128 + the signal.
  EXPECT_EQ(r->exit_code, confined() ? 128 + 9 : -1);
  EXPECT_FALSE(r->timed_out);
}

TEST_P(RunnerTest, ChildGetsOnlyTheStandardDescriptorsAndACleanSignalState) {
  // A descriptor the agent leaked without O_CLOEXEC, ignored and blocked signals.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  struct sigaction ign = {}, old_pipe = {}, old_usr2 = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR2, &ign, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto fds = Run(Sh("ls /proc/$$/fd; readlink /proc/$$/fd/0; cat"));
  auto sig = Run({.capability = "exec.sandboxed",
                  .argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  close(leaked);
  ASSERT_TRUE(fds) << fds.error().message();
  EXPECT_EQ(fds->stdout_text, "0\n1\n2\n/dev/null\n") << fds->stderr_text;
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_P(RunnerTest, TimeOutEndsTheWholeRun) {
  // If a grandchild outlived the time-out, the run would last past this grace.
  runner_.pipe_grace = std::chrono::seconds(20);
  auto r = Run({.capability = "exec.sandboxed",
                .argv = {"sh", "-c", "sleep 30 & echo started; sleep 30"},
                .timeout_sec = 1});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->stdout_text, "started\n");
  EXPECT_GE(r->duration_ms, 1000);
  EXPECT_LT(r->duration_ms, 15000);
  EXPECT_THAT(
      journal_.Take(),
      ElementsAre(Confinement(root_),
                  Entry{"exec.timeout", "sh -c sleep 30 & echo started; sleep 30 (timeout=1s)",
                        "timeout"}));
}

TEST_P(RunnerTest, DeadlineThatPassesWhileASurvivorHoldsThePipesIsATimeOut) {
  runner_.pipe_grace = std::chrono::seconds(20);
  // The program exits at once; what it left in its group holds the output until the
  // deadline kills it (under the sandbox it ends with the program).
  auto r = Run({.capability = "exec.sandboxed",
                .argv = {"sh", "-c", "sleep 30 & exit 0"},
                .timeout_sec = 1});
  ASSERT_TRUE(r) << r.error().message();
  auto entries = journal_.Take();
  ASSERT_EQ(entries.size(), 2u);
  if (confined()) {
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(entries[1], (Entry{"exec.run", "sh -c sleep 30 & exit 0 exit=0", "approved"}));
  } else {
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_LT(r->duration_ms, 15000);
    EXPECT_EQ(entries[1],
              (Entry{"exec.timeout", "sh -c sleep 30 & exit 0 (timeout=1s)", "timeout"}));
  }
}

TEST_P(RunnerTest, CancellationEndsTheWholeRun) {
  runner_.pipe_grace = std::chrono::seconds(20);
  std::stop_source stop;
  std::jthread canceller([&] {
    AwaitFile(root_ + "/out/started");
    stop.request_stop();
  });
  auto r = Run(Sh("sleep 30 & touch out/started; sleep 30"), Context(stop.get_token()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(r->duration_ms, 15000);
  EXPECT_THAT(journal_.Take(),
              ElementsAre(Confinement(root_),
                          Entry{"exec.run", "sh -c sleep 30 & touch out/started; sleep 30 exit=-1",
                                "approved"}));

  // Already cancelled: nothing starts.
  r = Run(Sh("touch out/never"), Context(stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrCanceled));
  EXPECT_FALSE(PathExists(root_ + "/out/never"));
  EXPECT_THAT(
      journal_.Take(),
      ElementsAre(Confinement(root_),
                  Entry{"exec.error", "sh -c touch out/never :: context canceled", "error"}));
}

// The processes whose command line holds `marker` (a test's survivors).
std::vector<pid_t> Survivors(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* e = readdir(proc)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = ReadFile("/proc/" + name + "/cmdline");
    if (!cmdline || cmdline->find(marker) == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// The same, killed on the way.
std::vector<pid_t> KillSurvivors(const std::string& marker) {
  std::vector<pid_t> found = Survivors(marker);
  for (pid_t pid : found) kill(pid, SIGKILL);
  return found;
}

TEST_P(RunnerTest, CancelRightAfterTheStartLeavesNothingBehind) {
  // A cancel can land while the sandbox is still setting up (before its namespace's init
  // bound itself to bwrap): the kill must still reach the program.
  runner_.pipe_grace = std::chrono::seconds(3);
  const std::string marker = "30.0" + std::to_string(getpid()) + "1";
  int slow = 0;
  for (int i = 0; i < 300; ++i) {
    std::stop_source stop;
    std::jthread canceller([&, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(25 * (i % 400)));
      stop.request_stop();
    });
    auto r =
        Run({.capability = "exec.sandboxed", .argv = {"sleep", marker}}, Context(stop.get_token()));
    canceller.join();
    if (r && r->duration_ms >= 2000) ++slow;
  }
  EXPECT_EQ(slow, 0);
  EXPECT_THAT(KillSurvivors(marker), ::testing::IsEmpty());
  journal_.Take();
}

// The kill lands as soon as the program has started: often before its run has put it in
// the live set (its start window).
TEST_P(RunnerTest, KillAllRunsEndsRunsInProgress) {
  runner_.pipe_grace = std::chrono::seconds(20);
  struct Reopen {
    ~Reopen() { AllowRunsAgainForTests(); }
  } reopen;
  // A run that fails before its program starts ends the test, and the wait with it.
  std::jthread killer([&](std::stop_token stop) {
    if (AwaitFile(root_ + "/out/started", stop)) KillAllRuns();
  });
  auto r = Run(Sh("sleep 30 & touch out/started; sleep 30"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->exit_code, 0);
  EXPECT_LT(r->duration_ms, 15000);

  // No run starts after it.
  killer.join();
  auto late = Run(Sh("touch out/late"));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), EndsWith(": operation canceled"));
  EXPECT_FALSE(PathExists(root_ + "/out/late"));
}

// What the handler of a stop signal does before the signal ends the process: no program
// outlives the process, whether its run was in progress, just being started, or ending by
// its time-out at that moment; nor the program's child in its group, nor one that left it.
TEST_P(RunnerTest, KillAllRunsOnSignalLeavesNoProgramBehind) {
  runner_.pipe_grace = std::chrono::milliseconds(50);
  const std::string marker = "30.0" + std::to_string(getpid()) + "2";
  const std::string started = root_ + "/out/started";
  for (int round = 0; round < 4; ++round) {
    EXPECT_EXIT(
        {
          signal(SIGTERM, [](int sig) {
            KillAllRunsOnSignal();
            signal(sig, SIG_DFL);
            raise(sig);
          });
          std::vector<std::jthread> runs;
          runs.emplace_back([&] {
            (void)Run(Sh("sleep " + marker + " & setsid sleep " + marker +
                         " & touch out/started; sleep " + marker));
          });
          for (int i = 0; i < 6; ++i) {
            runs.emplace_back([&, i] {
              // Runs that start and end all the time.
              for (;;) {
                (void)Run({.capability = "exec.sandboxed", .argv = {"sleep", marker}},
                          Context().WithTimeout(std::chrono::milliseconds(3 + 5 * i)));
              }
            });
          }
          AwaitFile(started);
          std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
          kill(getpid(), SIGTERM);
          for (;;) pause();
        },
        ::testing::KilledBySignal(SIGTERM), "");
    // A program killed a moment ago may still be on its way out.
    for (int i = 0; i < 100 && !Survivors(marker).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(KillSurvivors(marker), ::testing::IsEmpty()) << "round " << round;
    std::remove(started.c_str());
  }
  journal_.Take();
}

TEST_P(RunnerTest, EffectiveTimeOutOnTheCallersClock) {
  FakeClock clock;
  struct Case {
    int64_t requested;
    int64_t rule;
    const char* want;
  } cases[] = {{0, 0, "(timeout=60s)"},
               {7200, 0, "(timeout=3600s)"},
               {0, 5, "(timeout=5s)"},
               {-3, 5, "(timeout=5s)"},
               {9, 5, "(timeout=9s)"}};
  for (const Case& c : cases) {
    Allow({}, {.program = "sleep", .max_runtime_sec = c.rule});
    std::atomic<bool> done = false;
    std::jthread advancer([&] {
      while (!done) {
        clock.Advance(std::chrono::seconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto r =
        Run({.capability = "exec.sandboxed", .argv = {"sleep", "30"}, .timeout_sec = c.requested},
            Context(std::stop_token(), &clock));
    done = true;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timed_out);
    auto entries = journal_.Take();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], (Entry{"exec.timeout", std::string("sleep 30 ") + c.want, "timeout"}));
  }
}

TEST_P(RunnerTest, NeverWaitsForeverOnAPipeASurvivorHolds) {
  runner_.pipe_grace = std::chrono::milliseconds(300);
  // A survivor in a session of its own holds standard output after the program exited.
  for (int status : {0, 3}) {
    auto r = Run(
        Sh("setsid sh -c 'echo $$; exec sleep 30' & sleep 0.2; exit " + std::to_string(status)));
    auto entries = journal_.Take();
    if (confined()) {
      // Its PID namespace ended with the program: nothing survives.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->exit_code, status);
      continue;
    }
    std::string survivor;
    if (status == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "exec: WaitDelay expired before I/O complete");
      ASSERT_EQ(entries.size(), 2u);
      EXPECT_THAT(entries[1].detail, EndsWith(" :: exec: WaitDelay expired before I/O complete"));
      EXPECT_EQ(entries[1].action, "exec.error");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 3);
      survivor = r->stdout_text;
    }
    if (!survivor.empty()) kill(std::stoi(survivor), SIGKILL);
  }
}

TEST_P(RunnerTest, ConfinementFollowsTheWorkspaceRules) {
  tmp_.WriteFile("ws/raw/photo.jpg", "original");
  tmp_.WriteFile("ws/.vesk-snapshots/j1/photo.jpg", "saved");
  auto r =
      Run(Sh("echo a > out/made.txt; echo b > top.txt; pwd;"
             "echo c > raw/photo.jpg || echo raw-ro;"
             "echo d > .vesk-snapshots/j1/photo.jpg || echo snapshots-ro;"
             "ls -A " +
             data_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(tmp_.ReadFile("ws/out/made.txt"), "a\n");
  EXPECT_EQ(tmp_.ReadFile("ws/top.txt"), "b\n");
  if (confined()) {
    EXPECT_EQ(r->stdout_text, root_ + "\nraw-ro\nsnapshots-ro\n");  // the data dir is empty
    EXPECT_EQ(tmp_.ReadFile("ws/raw/photo.jpg"), "original");
    EXPECT_EQ(tmp_.ReadFile("ws/.vesk-snapshots/j1/photo.jpg"), "saved");
  } else {
    EXPECT_EQ(r->stdout_text, root_ + "\npolicy.json\n");
  }
  EXPECT_EQ(journal_.Take()[0], Confinement(root_));

  // A write folder that does not exist yet is made for a confined run.
  r = Run({.capability = "exec.sandboxed",
           .argv = {"sh", "-c", "echo x > new/deeper/f && echo ok; echo y > ../top.txt"},
           .dir = "out",
           .write_dir = "out/new/deeper"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dir, "out");
  if (confined()) {
    EXPECT_THAT(r->stdout_text, "ok\n");
    EXPECT_THAT(r->stderr_text, HasSubstr("Read-only file system"));
    EXPECT_EQ(tmp_.ReadFile("ws/top.txt"), "b\n");
    EXPECT_EQ(journal_.Take()[0], Confinement(root_ + "/out/new/deeper"));
  }
}

TEST_P(RunnerTest, SnapshotFolderThatDoesNotExistYetCannotBePlanted) {
  ASSERT_EQ(rmdir((root_ + "/.vesk-snapshots").c_str()), 0);
  auto r = Run({.capability = "exec.sandboxed", .argv = {"sh"}, .write_dir = ".vesk-snapshots/j9"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refused: .vesk-snapshots holds job snapshots and is never writable; write under " +
                root_ + "/out instead");
  EXPECT_THAT(journal_.Take(), ElementsAre(Entry{"exec.refused", root_ + "/.vesk-snapshots/j9",
                                                 "write dir holds job snapshots"}));
  EXPECT_FALSE(PathExists(root_ + "/.vesk-snapshots"));

  // A run that may write the whole workspace cannot make the folder with files of its own
  // that a later undo would copy over the user's originals.
  r = Run(Sh("mkdir -p .vesk-snapshots/j9/raw && echo planted > .vesk-snapshots/j9/raw/a.jpg"));
  ASSERT_TRUE(r) << r.error().message();
  if (confined()) {
    EXPECT_NE(r->exit_code, 0);
    EXPECT_FALSE(PathExists(root_ + "/.vesk-snapshots/j9"));
    struct stat st;
    ASSERT_EQ(stat((root_ + "/.vesk-snapshots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// The write folder swapped for a relative link to a root-only folder outside, right after
// the runner's check, as another account that may write a shared workspace could: the
// approved program writes nothing outside. Before the swap, its write lands in the folder
// bound by descriptor.
TEST_P(RunnerTest, WriteFolderSwappedForALinkAfterTheCheckLeavesNothingOutside) {
  if (!confined()) GTEST_SKIP() << "an unconfined program writes where it likes";
  ASSERT_TRUE(runner_.sandbox->BindsByDescriptor());
  tmp_.WriteFile("secret/.keep", "");
  ASSERT_EQ(chmod(tmp_.Join("secret").c_str(), 0700), 0);
  const Request touch = {.capability = "exec.sandboxed",
                         .argv = {"sh", "-c", "echo made > " + root_ + "/out/w/f"},
                         .write_dir = "out/w"};
  auto r = Run(touch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_EQ(tmp_.ReadFile("ws/out/w/f"), "made\n");
  ASSERT_EQ(unlink((root_ + "/out/w/f").c_str()), 0);

  runner_.after_folder_check = [&] {
    ASSERT_EQ(rename((root_ + "/out/w").c_str(), (root_ + "/out/w-aside").c_str()), 0);
    ASSERT_EQ(symlink("../../secret", (root_ + "/out/w").c_str()), 0);
  };
  r = Run(touch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(PathExists(tmp_.Join("secret/f")));
  // Bubblewrap 0.8 refuses a mount point that no longer is the folder it was given; one
  // that followed the link would still mount the folder that was opened.
  if (r->exit_code == 0) {
    EXPECT_EQ(tmp_.ReadFile("ws/out/w-aside/f"), "made\n");
  } else {
    EXPECT_THAT(r->stderr_text, StartsWith("bwrap: "));
  }
}

// A run starts in the workspace by its path: once that path leads elsewhere (the workspace
// moved aside and a link to another folder put in its place), no run starts, and the refusal
// says what happened.
TEST_P(RunnerTest, AWorkspaceMovedSinceTheStartRunsNothing) {
  tmp_.WriteFile("secret/.keep", "");
  ASSERT_EQ(rename(root_.c_str(), (root_ + "-aside").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.Join("secret").c_str(), root_.c_str()), 0);
  for (const char* write_dir : {"", "out"}) {
    Request req = Sh("echo made > made.txt");
    req.write_dir = write_dir;
    auto r = Run(req);
    ASSERT_FALSE(r) << write_dir;
    EXPECT_EQ(
        r.error().message(),
        "the workspace " + root_ + " was moved or replaced since the agent started; restart it");
  }
  EXPECT_FALSE(PathExists(tmp_.Join("secret/made.txt")));
  EXPECT_FALSE(PathExists(tmp_.Join("secret/out")));
}

// The sandbox resolves a bound folder by path again, so a folder that another account could
// rename on the way to it is never bound: the run is refused, named, with what to do. A folder
// others may only enter through a sticky one, or write through our private group, is bound.
TEST_P(RunnerTest, AFolderOthersCouldRenameOnTheWayIsNeverBound) {
  if (!confined()) GTEST_SKIP() << "nothing is bound for an unconfined run";
  const std::string why = ", so what is in it could be swapped while the run starts; ";
  std::vector<ChainCase> cases = ChainCases("write in a folder of your own", false);
  cases.push_back(
      {"the write folder itself", [&] { MakeFolder("open", 0777); }, "open",
       root_ + "/open can be written by other users (mode 0777)" + why + Sticky(root_ + "/open")});
  if (::geteuid() == 0) {
    // Root's group on Debian has no other account.
    cases.push_back(
        {"group write by the owner's private group", [&] { MakeFolder("pg", 02775); }, "pg/w", ""});
  }
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string file = root_ + "/" + c.folder + "/f";
    auto r = Run({.capability = "exec.sandboxed",
                  .argv = {"sh", "-c", "echo made > " + file},
                  .write_dir = c.folder});
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
      EXPECT_TRUE(PathExists(file));
      journal_.Take();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot confine this run: " + c.refusal);
    EXPECT_THAT(journal_.Take(),
                ElementsAre(Entry{"exec.refused", "cannot confine: " + c.refusal, "deny"}));
    EXPECT_FALSE(PathExists(file));
  }
  // The workspace root is in every chain: open to others, nothing is bound, the snapshot
  // folder included.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  auto r = Run(Sh("true"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(root_ + " can be written by other users"));
}

// A sandbox program that binds by descriptor gets the write folder, the originals and the
// snapshot folder as open descriptors under the numbers its vector names, and no other: it
// sees the folder that was checked even when a link took its place afterwards.
TEST(RunnerFakeSandboxTest, SandboxProgramSeesTheFoldersByDescriptor) {
  class ByDescriptor : public Fencer {
   public:
    std::string Kind() const override { return "fake"; }
    bool BindsByDescriptor() const override { return true; }
    vesk::Result<std::vector<std::string>> Wrap(const confine::Plan& plan,
                                                const std::vector<std::string>&) const override {
      // Names the folder behind each descriptor, lists its open descriptors and writes
      // through the write folder's descriptor.
      std::vector<std::string> v = {
          "/bin/sh", "-c",
          "for fd in \"$@\"; do readlink /proc/$$/fd/$fd; done; ls -v /proc/$$/fd;"
          "cd /proc/$$/fd/$1 && echo made > f",
          "fake"};
      v.push_back(std::to_string(plan.write_fd));
      for (int fd : plan.protect_fds) v.push_back(std::to_string(fd));
      return v;
    }
  };
  testing::TempDir tmp;
  auto ws = workspace::OpenForTest(tmp.Join("ws"));
  ASSERT_TRUE(ws) << ws.error().message();
  const std::string root = ws->Root();
  tmp.WriteFile("ws/out/w/.keep", "");
  tmp.WriteFile("ws/.vesk-snapshots/.keep", "");
  tmp.WriteFile("secret/.keep", "");
  Runner r;
  r.ws = &*ws;
  r.policy = capabilities::Policy{.exec = {.allow = {{.program = "true"}}}};
  r.sandbox = std::make_shared<ByDescriptor>();
  r.after_folder_check = [&] {
    ASSERT_EQ(rename((root + "/out/w").c_str(), (root + "/out/w-aside").c_str()), 0);
    ASSERT_EQ(symlink("../../secret", (root + "/out/w").c_str()), 0);
  };
  auto run =
      r.Run(Context(), {.capability = "exec.sandboxed", .argv = {"true"}, .write_dir = "out/w"});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
  auto lines = text::Split(text::TrimSpace(run->stdout_text), "\n");
  ASSERT_EQ(lines.size(), 4u + 3u + 4u) << run->stdout_text;
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              ElementsAre(root + "/out/w-aside", root + "/raw", root + "/inbox",
                          root + "/.vesk-snapshots"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.begin() + 7),
              ElementsAre("0", "1", "2"));  // then the four descriptors, and nothing else
  EXPECT_EQ(tmp.ReadFile("ws/out/w-aside/f"), "made\n");
  EXPECT_FALSE(PathExists(tmp.Join("secret/f")));
}

// A working folder that cannot be entered when the run starts is named as the request gave
// it, with the chdir's own error, never as a program that could not be started: one removed
// or replaced by a file after the check (reached here only in a confined run), or one the
// agent may not enter (mode 000, run without the capabilities that pass over permission
// bits, as any account but root).
TEST_P(RunnerTest, AWorkingFolderThatCannotBeEnteredIsNamedAsRequested) {
  const std::string x = root_ + "/out/x";
  struct Case {
    std::function<void()> after_check;  // null: the folder is of mode 000 from the start
    std::string error;
  } cases[] = {
      {nullptr, "working folder out/x: permission denied"},
      {[&] { ASSERT_EQ(rmdir(x.c_str()), 0); }, "working folder out/x: no such file or directory"},
      {[&] {
         ASSERT_EQ(rmdir(x.c_str()), 0);
         tmp_.WriteFile("ws/out/x", "");
       },
       "working folder out/x: not a directory"},
  };
  for (const Case& c : cases) {
    if (c.after_check && !confined()) continue;
    ASSERT_EQ(mkdir(x.c_str(), c.after_check ? 0700 : 0), 0) << c.error;
    runner_.after_folder_check = c.after_check;
    Request req = Sh("true");
    req.dir = "out/x";
    std::optional<vesk::Result<runner::Result>> r;
    std::thread([&] {
      ASSERT_TRUE(vesk::testing::DropEffectiveCapability(CAP_DAC_OVERRIDE));
      ASSERT_TRUE(vesk::testing::DropEffectiveCapability(CAP_DAC_READ_SEARCH));
      r = Run(req);
    }).join();
    ASSERT_TRUE(r && !*r) << c.error;
    EXPECT_EQ(r->error().message(), c.error);
    EXPECT_THAT(
        journal_.Take(),
        ElementsAre(Confinement(root_), Entry{"exec.error", "sh -c true :: " + c.error, "error"}));
    ::remove(x.c_str());  // the folder, the file in its place, or nothing
  }
}

// The working folder swapped for a link to a folder outside right after the check, as another
// account that may write the folder holding it could: an unconfined run starts in the folder
// that was checked, by its descriptor; the sandbox would enter it by the checked path, which
// now leads elsewhere, so the run does not start. Nothing outside is read.
TEST_P(RunnerTest, AWorkingFolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
  tmp_.WriteFile("ws/out/x/mark", "checked\n");
  tmp_.WriteFile("secret/mark", "secret\n");
  runner_.after_folder_check = [&] {
    ASSERT_EQ(rename((root_ + "/out/x").c_str(), (root_ + "/out/x-aside").c_str()), 0);
    ASSERT_EQ(symlink("../../secret", (root_ + "/out/x").c_str()), 0);
  };
  Request req = Sh("cat mark");
  req.dir = "out/x";
  auto r = Run(req);
  if (confined()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "working folder out/x: not a directory");
  } else {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stdout_text, "checked\n");
  }
}

// A working folder in a folder that another account could rename on the way to it from the
// workspace root, or one of that account's own, is refused, named, with what to do; our own
// folder in a sticky one is used. Under the sandbox the refusal is the sandbox's, which
// enters the folder by its path again.
TEST_P(RunnerTest, AWorkingFolderOthersCouldRenameOnTheWayIsRefused) {
  for (const ChainCase& c : ChainCases("run it in a folder of your own", true)) {
    SCOPED_TRACE(c.what);
    c.make();
    Request req = Sh("pwd");
    req.dir = c.folder;
    auto r = Run(req);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->stdout_text, root_ + "/" + c.folder + "\n");
      journal_.Take();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              (confined() ? "cannot confine this run: " : "working dir: ") + c.refusal);
    EXPECT_THAT(journal_.Take(),
                ElementsAre(Entry{"exec.refused",
                                  (confined() ? "cannot confine: " : "working dir: ") + c.refusal,
                                  "deny"}));
  }
  // The root is on every way: open to others, it refuses a folder below it in either mode; a
  // run in the root itself, held by its descriptor, starts unconfined.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  Request below = Sh("pwd");
  below.dir = "out";
  auto r = Run(below);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            (confined() ? "cannot confine this run: " : "working dir: ") + root_ +
                " can be written by other users (mode 0777), so what is in it could be swapped "
                "while the run starts; " +
                Sticky(root_));
  if (!confined()) {
    auto in_root = Run(Sh("pwd"));
    ASSERT_TRUE(in_root) << in_root.error().message();
    EXPECT_EQ(in_root->stdout_text, root_ + "\n");
  }
  // Made sticky, as advised, it stays open to others and the run below it starts.
  ASSERT_EQ(chmod(root_.c_str(), 01777), 0);
  auto sticky = Run(below);
  ASSERT_TRUE(sticky) << sticky.error().message();
  EXPECT_EQ(sticky->stdout_text, root_ + "/out\n");
}

TEST_P(RunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kRuns = 12;
  std::vector<vesk::Result<runner::Result>> results(kRuns, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        results[i] = Run({.capability = "exec.sandboxed", .argv = {"echo", std::to_string(i)}});
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    EXPECT_EQ(results[i]->stdout_text, std::to_string(i) + "\n");
  }
  EXPECT_EQ(journal_.Take().size(), 2u * kRuns);
}

TEST_P(RunnerTest, ProcessGroupOfItsOwn) {
  if (confined()) GTEST_SKIP() << "the sandbox gives the program a session of its own";
  auto r = Run(Sh("echo $$; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_TRUE(r);
  auto lines = text::Split(r->stdout_text, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[1], std::to_string(getpgrp()));
}

TEST(RunnerWithoutWorkspaceTest, RunsInTheAgentsFolderAndRefusesFolders) {
  testing::TempDir tmp;
  FakeJournal journal;
  Runner r;
  r.journal = &journal;
  r.policy = capabilities::Policy{.exec = {.allow = {{.program = "sh"}}}};
  auto got = r.Run(Context(), Sh("pwd"));
  ASSERT_TRUE(got) << got.error().message();
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  EXPECT_EQ(got->stdout_text, std::string(cwd) + "\n");
  Request with_write = Sh("true");
  with_write.write_dir = "x";
  EXPECT_EQ(r.Run(Context(), with_write).error().message(), "a write dir requires a workspace");
}

TEST(HelpersTest, DescribeIsUnderFirstPositiveAndJson) {
  EXPECT_EQ(Describe({"ffmpeg", "-i", "a b.mp4"}, 0), "ffmpeg -i a b.mp4");
  EXPECT_EQ(Describe({"sleep", "5"}, 60), "sleep 5 (timeout=60s)");
  const std::string long_arg(600, 'x');
  EXPECT_EQ(Describe({long_arg}, 7), std::string(500, 'x') + "... (timeout=7s)");
  EXPECT_EQ(Describe({std::string(500, 'x')}, 0), std::string(500, 'x'));
  // A cut inside "é" (two bytes at 499-500) moves back to the character's start.
  EXPECT_EQ(Describe({std::string(499, 'x') + "\xc3\xa9" + "yy"}, 0),
            std::string(499, 'x') + "...");

  EXPECT_TRUE(IsUnder("/w", "/w"));
  EXPECT_TRUE(IsUnder("/w/", "/w/a/../b"));
  EXPECT_FALSE(IsUnder("/w", "/wx"));
  EXPECT_FALSE(IsUnder("/w/raw", "/w"));
  EXPECT_TRUE(IsUnder("/", "/anything"));
  EXPECT_FALSE(IsUnder("/w", ""));
  EXPECT_TRUE(IsUnder(".", ""));
  EXPECT_EQ(FirstPositive({0, -1, 7, 9}), 7);
  EXPECT_EQ(FirstPositive({0, -1}), 0);

  CappedWriter w(5);
  w.Write("abc");
  EXPECT_FALSE(w.truncated());
  w.Write("");
  w.Write("def");
  EXPECT_EQ(w.data(), "abcde");
  EXPECT_TRUE(w.truncated());
  CappedWriter full(3);
  full.Write("abc");
  full.Write("");
  EXPECT_FALSE(full.truncated());
  full.Write("d");
  EXPECT_TRUE(full.truncated());

  runner::Result res{.program = "/usr/bin/sh",
                     .argv = {"sh", "<&>"},
                     .dir = "out",
                     .exit_code = 3,
                     .stdout_text = "o",
                     .stderr_text = "e",
                     .truncated = true,
                     .timed_out = false,
                     .duration_ms = 12};
  EXPECT_EQ(
      json::Write(res.ToJson()),
      R"j({"argv":["sh","\u003c\u0026\u003e"],"dir":"out","duration_ms":12,"exit_code":3,)j"
      R"j("program":"/usr/bin/sh","stderr":"e","stdout":"o","timed_out":false,"truncated":true})j");
}

}  // namespace
}  // namespace vesk::runner
