// The job engine's logic, driven through a scripted stand-in for the command runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace vesk::jobs {
namespace {

using testing::Blocks;
using ::testing::ElementsAre;
using testing::EventLog;
using testing::Exits;
using testing::FakeExecutor;
using testing::MakeJob;
using testing::MakeStep;
using testing::Refuses;
using vesk::testing::TempDir;

// One event as a compact line: state index step_id done/total [note].
std::string Line(const Progress& p) {
  // An event without a step keeps index 0 and an empty step id, which gives the double space in
  // lines such as "done 0  2/2".
  std::string s = p.state + " " + std::to_string(p.step_index) + " " + p.step_id + " " +
                  std::to_string(p.steps_done) + "/" + std::to_string(p.steps_total);
  if (!p.note.empty()) s += " [" + p.note + "]";
  return s;
}

std::vector<std::string> Lines(const std::vector<Progress>& events) {
  std::vector<std::string> out;
  for (const auto& p : events) out.push_back(Line(p));
  return out;
}

// The fixture provides engine_, its executor exec_, the test clock clock_, the job store store_,
// the event log log_ and the workspace ws_ used below.
class EngineTest : public testing::EngineFixture {
 protected:
  // Runs Submit on a task of its own, as the callers do.
  std::jthread SubmitAsync(Job& job, Status& out) {
    // std::jthread joins when destroyed, so each enclosing block ends only after Submit has
    // returned and stored its status.
    return std::jthread([this, &job, &out] { out = engine_.Submit(Context(), job); });
  }
  // Returns once n executor calls are blocked and the clock has n waiters, so a following Advance
  // or Cancel lands while those steps are in flight.
  void AwaitBlocked(int n = 1) {
    while (exec_.Blocked() < n) std::this_thread::yield();
    clock_.AwaitWaiters(n);
  }
};

// Run emits one start event with no step, then "running id" before each step and "done id" after
// it, the latter already counting the step, and finally a "done" event.
TEST_F(EngineTest, TwoStepsInOrderEachEventAfterItsSave) {
  Job job = MakeJob("j1", {MakeStep("a", {"prog-a", "x"}), MakeStep("b", {"prog-b"})});
  (*job.plan.steps)[1].timeout_sec = 9;
  (*job.plan.steps)[1].dir = "raw";
  ASSERT_TRUE(engine_.Submit(Context(), job));

  EXPECT_EQ(job.state, "done");
  EXPECT_EQ(job.steps_done, 2);
  EXPECT_THAT(
      Lines(log_.Events()),
      ElementsAre("running 0  0/2", "running 0 a 0/2 [running a]", "running 0 a 1/2 [done a]",
                  "running 1 b 1/2 [running b]", "running 1 b 2/2 [done b]", "done 0  2/2"));
  // Every event that follows a change of the record comes after its save.
  for (const auto& seen : log_.events) {
    // Each logged event holds the record the store had when the event was emitted, so a mismatch
    // means an event went out before its Save.
    EXPECT_EQ(seen.stored_steps_done, seen.p.steps_done) << Line(seen.p);
    EXPECT_EQ(seen.stored_state, seen.p.state) << Line(seen.p);
  }
  auto stored = store_.Load("j1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Encode(), job.Encode());
  ASSERT_EQ(stored->step_results.size(), 2u);
  EXPECT_EQ(stored->step_results[1].state, "done");

  auto reqs = exec_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].capability, "exec.sandboxed");
  EXPECT_THAT(reqs[0].argv, ElementsAre("prog-a", "x"));
  // write_dir carries the grant's output_dir into the runner request, while timeout_sec and dir
  // come from the step itself.
  EXPECT_EQ(reqs[0].write_dir, "out");
  EXPECT_EQ(reqs[1].timeout_sec, 9);
  EXPECT_EQ(reqs[1].dir, "raw");
}

// Submit refuses "done" and "bad id" before Begin and Validate, so nothing is saved or emitted for
// them. The other cases fail in Validate, where FailAtStart saves the job as failed and emits one
// event built without the plan, hence the total of 0 in "failed 0  0/0".
TEST_F(EngineTest, RefusalsAtTheStart) {
  auto with = [](std::function<void(Job&)> edit) {
    Job j = MakeJob("r1", {MakeStep("s1", {"p"}), MakeStep("s2", {"p"}, "out/x")});
    edit(j);
    return j;
  };
  struct Case {
    std::string name;
    Job job;
    std::string error;
    bool recorded;  // saved as failed with one event
  } cases[] = {
      {"done", with([](Job& j) { j.state = "done"; }), "job r1 is already done", false},
      {"bad id", with([](Job& j) { j.id = "r/1"; }), "invalid job id", false},
      {"expired", with([&](Job& j) { j.grant.expires_at_unix = UnixSeconds(clock_.Now()) - 1; }),
       "grant expired", true},
      {"no steps", with([](Job& j) { j.plan.steps.reset(); }), "the plan has no steps", true},
      {"no id", with([](Job& j) { (*j.plan.steps)[1].id = " "; }), "step 1 has no id", true},
      {"capability",
       with([](Job& j) { j.grant.capabilities = std::vector<std::string>{"exec.other"}; }),
       "step s1: capability not granted", true},
      {"argv", with([](Job& j) { (*j.plan.steps)[0].argv.clear(); }),
       "step s1: exec.sandboxed needs argv", true},
      {"output", with([](Job& j) { (*j.plan.steps)[1].output = "raw/x"; }),
       "step s2 output: output not granted", true},
      {"dir", with([](Job& j) { (*j.plan.steps)[1].dir = "link-out"; }),
       "step s2 dir: path escapes workspace", true},
  };
  // A workspace entry linking to /etc makes the "dir" case's Resolve report an escape.
  ASSERT_EQ(::symlink("/etc", (ws_.Root() + "/link-out").c_str()), 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.events.clear();
    auto st = engine_.Submit(Context(), c.job);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(exec_.Requests().empty());
    auto stored = store_.Load(c.job.id);
    if (!c.recorded) {
      EXPECT_TRUE(log_.events.empty());
      EXPECT_FALSE(stored);
      continue;
    }
    EXPECT_THAT(Lines(log_.Events()), ElementsAre("failed 0  0/0 [" + c.error + "]"));
    EXPECT_TRUE(log_.Events()[0].artifacts.empty());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, "failed");
    EXPECT_EQ(stored->error, c.error);
  }
  // Submit left cases[5].job as "failed", which Submit would refuse as terminal. The copy is set
  // back to "queued" to reach Validate, and its error keeps kErrCapabilityNotGranted as its cause.
  Job cap = cases[5].job;
  cap.state = "queued";
  EXPECT_TRUE(engine_.Submit(Context(), cap).error().Is(kErrCapabilityNotGranted));
  // Nothing was snapshotted for any refused job.
  EXPECT_FALSE(PathExists(ws_.Root() + "/.vesk-snapshots"));
}

TEST_F(EngineTest, StepFailuresAndTheirTexts) {
  // As the cases show, the error text is the first stderr line without its leading spaces, or "(no
  // output)" for empty stderr, and at most 200 of the 300 characters. A refusal by the executor is
  // prefixed "step s2: " and recorded with exit code 0.
  exec_.Set("two-lines", Exits(2, "  first line\nsecond line\n"));
  exec_.Set("silent", Exits(1));
  exec_.Set("refused", Refuses("refused: /bin/x is not in the device allow-list"));
  exec_.Set("timeout", Exits(-1, std::string(300, 'e')));
  struct Case {
    std::string program;
    std::string error;
    int64_t exit_code;
    std::string step_error;
  } cases[] = {
      {"two-lines", "step s2 exited 2: first line", 2, "first line"},
      {"silent", "step s2 exited 1: (no output)", 1, "(no output)"},
      {"refused", "step s2: refused: /bin/x is not in the device allow-list", 0,
       "step s2: refused: /bin/x is not in the device allow-list"},
      {"timeout", "step s2 exited -1: " + std::string(200, 'e'), -1, std::string(200, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    log_.events.clear();
    Job job = MakeJob("f-" + c.program, {MakeStep("s1", {"ok"}), MakeStep("s2", {c.program}),
                                         MakeStep("s3", {"ok"})});
    auto st = engine_.Submit(Context(), job);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(job.state, "failed");
    EXPECT_EQ(job.error, c.error);
    // Only s1 finished: s2 gets a failed result and s3 none, so step_results holds two entries.
    EXPECT_EQ(job.steps_done, 1);
    ASSERT_EQ(job.step_results.size(), 2u);
    EXPECT_EQ(job.step_results[1].state, "failed");
    EXPECT_EQ(job.step_results[1].exit_code, c.exit_code);
    EXPECT_EQ(job.step_results[1].error, c.step_error);
    EXPECT_EQ(Lines(log_.Events()).back(), "failed 1 s2 1/3 [" + c.error + "]");
    EXPECT_EQ(store_.Load(job.id)->Encode(), job.Encode());
  }
}

// Without an executor each step's outcome stays the "no executor configured" failure, so the job
// fails at its first step. Resume and Undo fail at once without a store, yet Undo still puts the
// id in its result.
TEST_F(EngineTest, NoExecutorAndNoStore) {
  JobRunner bare(nullptr, nullptr, std::nullopt, &clock_);
  EventLog log;
  bare.SetOnProgress(log.Callback(nullptr));
  Job job = MakeJob("n1", {MakeStep("s1", {"p"})});
  auto st = bare.Submit(Context(), job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no executor configured");
  EXPECT_THAT(Lines(log.Events()), ElementsAre("running 0  0/1", "running 0 s1 0/1 [running s1]",
                                               "failed 0 s1 0/1 [no executor configured]"));
  EXPECT_EQ(bare.Resume(Context(), "n1").error().message(), "no job store");
  UndoResult r;
  EXPECT_EQ(bare.Undo("n1", r).error().message(), "no job store");
  EXPECT_EQ(r.job_id, "n1");

  // Without a store the job still runs and reports.
  JobRunner memory(nullptr, &exec_, std::nullopt, &clock_);
  // Without a store Save does nothing, yet the job still runs to done in memory and nothing
  // reaches store_.
  Job ok = MakeJob("n2", {MakeStep("s1", {"p"})});
  EXPECT_TRUE(memory.Submit(Context(), ok));
  EXPECT_EQ(ok.state, "done");
  EXPECT_FALSE(store_.Load("n2"));
}

// The one-second budget counts from Begin on the test clock: at 999 ms the step is still blocked,
// and at 1000 ms the deadline ends the context. FinishInterrupted then records "failed" with the
// note "runtime budget exceeded", while Submit returns the context's own deadline error and s2 is
// never requested.
TEST_F(EngineTest, RuntimeBudgetEndsTheRunningStep) {
  exec_.Set("sleep", Blocks());
  Job job = MakeJob("b1", {MakeStep("s1", {"sleep"}), MakeStep("s2", {"ok"})});
  job.grant.max_runtime_sec = 1;
  Status st;
  {
    auto task = SubmitAsync(job, st);
    AwaitBlocked();
    clock_.Advance(std::chrono::milliseconds(999));
    EXPECT_EQ(exec_.Blocked(), 1);
    clock_.Advance(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(job.state, "failed");
  EXPECT_EQ(job.error, "runtime budget exceeded");
  ASSERT_EQ(job.step_results.size(), 1u);
  EXPECT_EQ(job.step_results[0].state, "failed");
  EXPECT_EQ(job.step_results[0].error, "runtime budget exceeded");
  EXPECT_EQ(Lines(log_.Events()).back(), "failed 0 s1 0/2 [runtime budget exceeded]");
  EXPECT_EQ(exec_.Requests().size(), 1u);
}

TEST_F(EngineTest, CancelWhileRunningAndBetweenSteps) {
  EXPECT_FALSE(engine_.Cancel("nobody"));

  exec_.Set("sleep", Blocks());
  Job job = MakeJob("c1", {MakeStep("s1", {"sleep"}), MakeStep("s2", {"ok"})});
  Status st;
  {
    auto task = SubmitAsync(job, st);
    AwaitBlocked();
    // A second submission of the same id is refused and leaves the first alone.
    Job again = MakeJob("c1", {MakeStep("s1", {"ok"})});
    // While c1 is registered, Submit's Begin refuses the id. Resume reads the stored "running"
    // record and leaves it running because IsRunning holds, and a running job is not resumable.
    // Undo's Begin, with undo set, returns the still-running text instead.
    EXPECT_EQ(engine_.Submit(Context(), again).error().message(), "job c1 is already running");
    EXPECT_EQ(engine_.Resume(Context(), "c1").error().message(),
              "job c1 is running with 0/2 steps done and cannot be resumed");
    UndoResult r;
    EXPECT_EQ(engine_.Undo("c1", r).error().message(),
              "job is still running; cancel it before undoing");
    EXPECT_TRUE(engine_.Cancel("c1"));
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(job.state, "cancelled");
  EXPECT_EQ(job.step_results[0].state, "cancelled");
  EXPECT_EQ(job.step_results[0].error, "cancelled");
  EXPECT_EQ(Lines(log_.Events()).back(), "cancelled 0 s1 0/2 [cancelled]");
  EXPECT_FALSE(engine_.Cancel("c1"));  // no longer running

  // Between steps: the next step never starts.
  log_.events.clear();
  // Cancelling from the callback after "done s1" stops the job's context. Run checks it at the top
  // of the next iteration, so s2 is recorded as cancelled without reaching exec_ and steps_done
  // stays 1.
  engine_.SetOnProgress([&](const Progress& p) {
    log_.Callback (&store_)(p);
    if (p.note == "done s1") {
      EXPECT_TRUE(engine_.Cancel(p.job_id));
    }
  });
  Job two = MakeJob("c2", {MakeStep("s1", {"ok"}), MakeStep("s2", {"never"})});
  st = engine_.Submit(Context(), two);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(two.steps_done, 1);
  ASSERT_EQ(two.step_results.size(), 2u);
  EXPECT_EQ(two.step_results[1].state, "cancelled");
  EXPECT_EQ(two.step_results[1].error, "cancelled");
  EXPECT_EQ(Lines(log_.Events()).back(), "cancelled 1 s2 1/2 [cancelled]");
  for (const auto& r : exec_.Requests()) EXPECT_NE(r.argv[0], "never");

  // The caller's own cancellation ends the job the same way.
  std::stop_source caller;
  // The caller's token is already stopped, and Begin chains the job context to it, so Run sees the
  // context done before s1 and ends the job as cancelled.
  caller.request_stop();
  Job three = MakeJob("c3", {MakeStep("s1", {"ok"})});
  EXPECT_EQ(engine_.Submit(Context(caller.get_token(), &clock_), three).error().message(),
            "context canceled");
  EXPECT_EQ(three.state, "cancelled");
}

// The first run is cancelled after s1, which leaves steps_done at 1. Resume emits "resuming"
// before Run's own start event, both without a step, then continues from s2.
TEST_F(EngineTest, ResumeFromTheFirstUnfinishedStep) {
  engine_.SetOnProgress([&](const Progress& p) {
    log_.Callback (&store_)(p);
    if (p.note == "done s1") engine_.Cancel(p.job_id);
  });
  Job job = MakeJob("r1", {MakeStep("s1", {"ok"}), MakeStep("s2", {"ok"}), MakeStep("s3", {"ok"})});
  ASSERT_FALSE(engine_.Submit(Context(), job));
  ASSERT_EQ(job.state, "cancelled");

  engine_.SetOnProgress(log_.Callback(&store_));
  log_.events.clear();
  Job out;
  ASSERT_TRUE(engine_.Resume(Context(), "r1", &out));
  EXPECT_EQ(out.state, "done");
  EXPECT_EQ(out.steps_done, 3);
  EXPECT_THAT(
      Lines(log_.Events()),
      ElementsAre("running 0  1/3 [resuming]", "running 0  1/3", "running 1 s2 1/3 [running s2]",
                  "running 1 s2 2/3 [done s2]", "running 2 s3 2/3 [running s3]",
                  "running 2 s3 3/3 [done s3]", "done 0  3/3"));
  EXPECT_EQ(out.step_results[1].state, "done");
  EXPECT_EQ(store_.Load("r1")->state, "done");
  // A done job is not resumable, and the refusal names its state and the steps done.
  EXPECT_EQ(engine_.Resume(Context(), "r1").error().message(),
            "job r1 is done with 3/3 steps done and cannot be resumed");
  EXPECT_EQ(engine_.Resume(Context(), "r/1").error().message(), "invalid job id");
  // The store's load error for an unknown id is passed on, so it still reports not-exist.
  EXPECT_TRUE(engine_.Resume(Context(), "gone").error().IsNotExist());
}

TEST_F(EngineTest, ResumeAnInterruptedJobAfterRecovery) {
  // A job that was running when the agent stopped: recovered, then resumed.
  Job job = MakeJob("i1", {MakeStep("s1", {"ok"}), MakeStep("s2", {"ok"})});
  job.state = "running";
  job.steps_done = 1;
  job.SetStepResult(0, {"s1", "done", 0, ""});
  job.snapshot.emplace();  // its snapshot held nothing
  ASSERT_TRUE(store_.Save(job));
  // Recover updates the one in-flight record and gives it the error checked next. Resume then
  // clears that error and runs from steps_done 1.
  ASSERT_EQ(*store_.Recover(), 1);
  EXPECT_EQ(store_.Load("i1")->error, "agent restarted while the job was in flight");

  ASSERT_TRUE(engine_.Resume(Context(), "i1"));
  auto done = store_.Load("i1");
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->error, "");
  ASSERT_EQ(exec_.Requests().size(), 1u);  // only the second step ran again
}

// Undo holds the id until it returns, and the "undone" event is emitted inside it. Submit and
// Resume are refused by Begin as already running, a nested Undo gets the still-running text, and
// Cancel returns false because an undo entry cannot be cancelled.
TEST_F(EngineTest, UndoHoldsTheIdForItsDuration) {
  exec_.Set("fails", Exits(1));
  Job job = MakeJob("u1", {MakeStep("s1", {"fails"})});
  ASSERT_FALSE(engine_.Submit(Context(), job));

  std::vector<std::string> seen;
  engine_.SetOnProgress([&](const Progress& p) {
    if (p.note != "undone") return;
    // Still inside the undo: every other operation on the id is refused.
    Job again = MakeJob("u1", {MakeStep("s1", {"ok"})});
    seen.push_back(engine_.Submit(Context(), again).error().message());
    seen.push_back(engine_.Resume(Context(), "u1").error().message());
    UndoResult r;
    seen.push_back(engine_.Undo("u1", r).error().message());
    seen.push_back(engine_.Cancel("u1") ? "cancelled" : "not cancelled");
  });
  UndoResult r;
  ASSERT_TRUE(engine_.Undo("u1", r));
  EXPECT_THAT(seen, ElementsAre("job u1 is already running", "job u1 is already running",
                                "job is still running; cancel it before undoing", "not cancelled"));
  auto stored = store_.Load("u1");
  EXPECT_TRUE(stored->undone);
  // The undo time comes from the engine's clock. The state stays "failed", since Undo rewrites
  // only "queued" and "running".
  EXPECT_EQ(stored->undo_at_unix, UnixSeconds(clock_.Now()));
  EXPECT_EQ(stored->state, "failed");

  // A "queued" or "running" record that nothing runs (its outcome could not be saved) is
  // undone as an interrupted job.
  for (const char* state : {"queued", "running"}) {
    Job left = MakeJob(std::string("u2") + state, {MakeStep("s1", {"ok"})});
    left.state = state;
    left.snapshot.emplace();
    ASSERT_TRUE(store_.Save(left));
    // Undo holds the id, so nothing in this engine runs these records, and each is marked undone
    // with its state set to interrupted.
    ASSERT_TRUE(engine_.Undo(left.id, r)) << state;
    EXPECT_TRUE(store_.Load(left.id)->undone) << state;
    EXPECT_EQ(store_.Load(left.id)->state, "interrupted") << state;
  }
  EXPECT_EQ(engine_.Undo("u/2", r).error().message(), "invalid job id");
  // Undo resets the result with the id before any check, so even a refused id is echoed back.
  EXPECT_EQ(r.job_id, "u/2");
  EXPECT_TRUE(engine_.Undo("missing", r).error().IsNotExist());
}

// Each job holds its own id in the registry, so the four Submits block side by side and each is
// cancelled on its own.
TEST_F(EngineTest, ConcurrentJobsRunSideBySide) {
  exec_.Set("sleep", Blocks());
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.push_back(MakeJob("p" + std::to_string(i), {MakeStep("s", {"sleep"})}));
  std::vector<Status> results(jobs.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < jobs.size(); ++i) tasks.push_back(SubmitAsync(jobs[i], results[i]));
    AwaitBlocked(4);
    for (auto& j : jobs) EXPECT_TRUE(engine_.Cancel(j.id));
  }
  for (auto& j : jobs) EXPECT_EQ(j.state, "cancelled");
}

}  // namespace
}  // namespace vesk::jobs
