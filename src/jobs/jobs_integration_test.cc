// Jobs end to end: real `sh` and `sleep` steps under bubblewrap through the real runner.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "capabilities/capabilities.h"
#include "confine/confine.h"
#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "runner/runner.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

namespace vesk::jobs {
namespace {

using ::testing::ElementsAre;
using testing::EventLog;
using ::testing::IsEmpty;
using testing::MakeJob;
using testing::MakeStep;
using vesk::testing::TempDir;

// Process ids whose command line contains `marker`.
std::vector<int> ProcessesWith(const std::string& marker) {
  // Entries of /proc whose names are not numbers parse to 0 under atoi and are skipped, as is the
  // test process itself, so only other live processes are read.
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    // A process that ends while it is read fails the read (ESRCH): it holds no marker then.
    auto cmd = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    // A /proc cmdline holds the arguments separated by NUL bytes, so a marker that contains a NUL
    // can match only across an argument boundary.
    if (cmd && cmd->find(marker) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Polls pred every 20 ms until it holds or the limit passes, then checks once more, so a predicate
// that becomes true during the last sleep still counts as met.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class JobsIntegrationTest : public ::testing::Test {
 protected:
  // A missing sandbox skips the whole test. Then the workspace is opened under the temp dir, the
  // runner is tied to it with a policy that names only sh and sleep, the store is opened beside
  // it, and the engine is built over all three, with progress events recorded in log_.
  void SetUp() override {
    auto sandbox = confine::Detect();
    if (!sandbox) GTEST_SKIP() << "bubblewrap is not installed";
    auto ws = workspace::OpenForTest(dir_.Join("ws"));
    ASSERT_TRUE(ws);
    ws_.emplace(std::move(*ws));
    runner_.ws = &*ws_;
    capabilities::Policy policy;
    policy.exec.allow = {{"sh"}, {"sleep"}};
    runner_.policy = policy;
    runner_.sandbox = runner::Fence(sandbox);
    store_ = *Store::Open(dir_.Join("jobs"));
    engine_.emplace(&*ws_, &runner_, store_);
    engine_->SetOnProgress(log_.Callback(&*store_));
  }

  // Put and Get go through the temp dir's "ws" folder, which is the folder OpenForTest opened, so
  // they touch the same files that Abs names under the workspace root.
  std::string Abs(const std::string& rel) { return ws_->Root() + "/" + rel; }
  void Put(const std::string& rel, const std::string& data) { dir_.WriteFile("ws/" + rel, data); }
  std::string Get(const std::string& rel) { return dir_.ReadFile("ws/" + rel); }

  // Declared first, so it is built before and destroyed after the workspace, store and engine that
  // hold paths inside it.
  TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  runner::Runner runner_;
  std::optional<Store> store_;
  std::optional<JobRunner> engine_;
  EventLog log_;
};

// s1 copies "input" to out/a.txt, and s2 writes a.txt twice into b.txt, giving "inputinput". That
// is 10 bytes, which is the size recorded for the second artifact.
TEST_F(JobsIntegrationTest, TwoStepsWriteIntoTheGrantedOutputFolder) {
  Put("raw/in.txt", "input");
  Job job = MakeJob(
      "two", {MakeStep("s1", {"sh", "-c", "cat raw/in.txt > out/a.txt"}, "out/a.txt"),
              MakeStep("s2", {"sh", "-c", "cat out/a.txt out/a.txt > out/b.txt"}, "out/b.txt")});
  job.grant.sources = {"raw/in.txt"};
  auto st = engine_->Submit(Context(), job);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(job.state, "done");
  EXPECT_EQ(Get("out/b.txt"), "inputinput");
  ASSERT_EQ(job.artifacts.size(), 2u);
  EXPECT_EQ(job.artifacts[1].bytes, 10);
  EXPECT_EQ(log_.Events().back().state, "done");

  // Only the output folder is writable.
  Job outside = MakeJob("outside", {MakeStep("s1", {"sh", "-c", "echo x > downloads/x"})});
  st = engine_->Submit(Context(), outside);
  ASSERT_FALSE(st);
  EXPECT_THAT(outside.error, ::testing::StartsWith("step s1 exited "));
  EXPECT_FALSE(PathExists(Abs("downloads/x")));
}

TEST_F(JobsIntegrationTest, CancelledSleepLeavesNoProcess) {
  // With pid 4242 the marker is "30.04242": a sleep of just over 30 seconds whose text is unique
  // to this test process, so sleeps left by other runs are never counted.
  const std::string marker = "30.0" + std::to_string(::getpid());
  Job job = MakeJob("sl", {MakeStep("s1", {"sh", "-c", "sleep " + marker + "; true"})});
  Status st;
  {
    // The jthread joins when the block ends, so st is read only after Submit has returned; Cancel
    // runs while Submit is still blocked in the step.
    std::jthread task([&] { st = engine_->Submit(Context(), job); });
    // The sleep itself (a grandchild of the sandbox), not just a command line naming it.
    ASSERT_TRUE(
        WaitFor([&] { return !ProcessesWith(std::string("sleep\0", 6) + marker).empty(); }));
    EXPECT_TRUE(engine_->Cancel("sl"));
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(job.state, "cancelled");
  EXPECT_EQ(job.step_results[0].error, "cancelled");
  // Both sh and sleep name the marker, so an empty result means that cancelling ended the whole
  // process tree within 2 seconds.
  EXPECT_TRUE(WaitFor([&] { return ProcessesWith(marker).empty(); }, std::chrono::seconds(2)));
}

TEST_F(JobsIntegrationTest, BudgetAndStepTimeOut) {
  // A one-second job budget against a 30-second sleep fails the job with a budget error rather
  // than a step error.
  Job budget = MakeJob("bu", {MakeStep("s1", {"sleep", "30"})});
  budget.grant.max_runtime_sec = 1;
  auto st = engine_->Submit(Context(), budget);
  ASSERT_FALSE(st);
  EXPECT_EQ(budget.state, "failed");
  EXPECT_EQ(budget.error, "runtime budget exceeded");

  Job own = MakeJob("to", {MakeStep("s1", {"sh", "-c", "echo slow >&2; sleep 30"})});
  (*own.plan.steps)[0].timeout_sec = 1;
  st = engine_->Submit(Context(), own);
  ASSERT_FALSE(st);
  EXPECT_EQ(own.error, "step s1 exited -1: slow");
  EXPECT_EQ(own.step_results[0].exit_code, -1);
}

TEST_F(JobsIntegrationTest, UndoRemovesOutputsAndRestoresByteForByte) {
  // One MiB (1 << 20 bytes) of random data as the prior content, so restoring it is checked byte
  // for byte on a file far larger than the job's 4096-byte rewrite.
  std::string before = *crypto::RandomBytes(1 << 20);
  Put("out/existing.bin", before);
  Put("raw/src.txt", "source");
  Job job =
      MakeJob("un", {MakeStep("s1", {"sh", "-c", "head -c 4096 /dev/urandom > out/existing.bin"},
                              "out/existing.bin"),
                     MakeStep("s2", {"sh", "-c", "cp raw/src.txt out/new.txt"}, "out/new.txt")});
  job.grant.sources = {"raw/src.txt"};
  auto st = engine_->Submit(Context(), job);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(Get("out/existing.bin"), before);

  UndoResult r;
  // new.txt did not exist before the job, so it is removed. existing.bin was overwritten and
  // raw/src.txt is a granted source, so both are restored from the snapshot.
  ASSERT_TRUE(engine_->Undo("un", r));
  EXPECT_THAT(r.removed, ElementsAre("out/new.txt"));
  EXPECT_THAT(r.restored, ElementsAre("out/existing.bin", "raw/src.txt"));
  EXPECT_FALSE(PathExists(Abs("out/new.txt")));
  EXPECT_TRUE(Get("out/existing.bin") == before);
  EXPECT_EQ(Get("raw/src.txt"), "source");

  // A second Undo of the same job succeeds but does nothing: it neither removes out/new.txt,
  // written after the first undo, nor restores anything.
  Put("out/new.txt", "later");
  UndoResult again;
  ASSERT_TRUE(engine_->Undo("un", again));
  EXPECT_THAT(again.removed, IsEmpty());
  EXPECT_THAT(again.restored, IsEmpty());
  EXPECT_EQ(Get("out/new.txt"), "later");
}

}  // namespace
}  // namespace vesk::jobs
