/*
 * Tests the job message handlers (submit, cancel, resume, undo) and progress forwarding by feeding
 * parsed JSON to Dispatch and checking three things: the order of outbound messages and ledger
 * entries, the reply bodies, and the stored job record. The fixture wires a real workspace,
 * journal, store and runner to a fake executor and clock. Trace sits in front of the journal, so
 * sends and appends land in one locked list in the order they happened. Tests that start jobs call
 * Settle before reading the trace, and WaitBlocked before acting on a job whose "block" step must
 * be inside the executor.
 */
#include "app/job_requests.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/fs.h"
#include "jobs/jobs_testing.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using jobs::testing::Blocks;
using jobs::testing::Does;
using jobs::testing::Exits;

// What the platform and the ledger see, in one order: "send <type>" for every outbound
// message, "journal <action>|<detail>|<decision>" for every entry.
class Trace : public journal::Appender {
 public:
  // The inner appender is not owned; every append is passed on to it, so the real ledger file
  // still receives the entries.
  explicit Trace(journal::Appender* inner) : inner_(inner) {}
  journal::Entry Append(std::string_view action, std::string_view detail,
                        std::string_view decision) override {
    // The line is recorded before forwarding, so the trace shows the entry even when the inner
    // append fails.
    Add("journal " + std::string(action) + "|" + std::string(detail) + "|" + std::string(decision));
    return inner_->Append(action, detail, decision);
  }
  Status Send(const Json& m) {
    // While link_down is set, nothing is recorded or traced, as on a disconnected link. The
    // handlers see the failure, and a failed reply shows up in the ledger as tunnel.reply_fail.
    if (link_down) return Fail("not connected");
    {
      std::lock_guard lock(mu_);
      // The whole message is kept so that Sent can filter it by type, while the trace line carries
      // only the type.
      sent_.push_back(m);
    }
    Add("send " + m.value("type", std::string()));
    return Ok();
  }
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy so a test can inspect it while job tasks keep appending.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Messages of one type, in send order.
  std::vector<Json> Sent(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& m : sent_) {
      if (m.value("type", std::string()) == type) out.push_back(m);
    }
    return out;
  }
  // Tests clear before the step they check, so lines from earlier steps do not count.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    sent_.clear();
  }
  // Atomic because job tasks read it on their own threads while the test sets it.
  std::atomic<bool> link_down{false};

 private:
  journal::Appender* inner_;
  // Guards both vectors; sends and appends come from the dispatch thread and from job tasks.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<Json> sent_;
};

// Owns everything Dispatch needs and points deps_ at it.
class JobRequestsTest : public ::testing::Test {
 protected:
  // Order matters: the Trace wraps the opened journal, the store exists before the runner that
  // takes it, and the runner's progress callback goes through deps_.send. As a result,
  // job.progress lines land in the same trace as the replies. The fake executor maps "true" to
  // exit 0, "false" to exit 1 with stderr text, and "block" to a call that blocks.
  void SetUp() override {
    auto w = workspace::OpenForTest(dir_.Join("ws"));
    ASSERT_TRUE(w) << w.error().message();
    ws_ = std::make_unique<workspace::Workspace>(*w);
    auto j = journal::Journal::Open(dir_.Join("journal.jsonl"));
    ASSERT_TRUE(j) << j.error().message();
    journal_ = std::move(*j);
    trace_ = std::make_unique<Trace>(journal_.get());
    auto s = jobs::Store::Open(dir_.Join("jobs"), &clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::make_unique<jobs::Store>(*s);
    engine_ = std::make_unique<jobs::JobRunner>(ws_.get(), &exec_, *store_, &clock_);
    // Captures this, so the current trace_ is looked up at each send.
    deps_.send = [this](const Json& m) { return trace_->Send(m); };
    // Progress events from the runner become job.progress and job.done messages on the same Send
    // as the replies.
    engine_->SetOnProgress(ForwardJobProgress(deps_.send));
    deps_.journal = trace_.get();
    deps_.ws = ws_.get();
    deps_.tasks = &tasks_;
    deps_.clock = &clock_;
    deps_.store = store_.get();
    deps_.engine = engine_.get();
    exec_.Set("true", Exits(0));
    exec_.Set("false", Exits(1, "it failed\nmore"));
    exec_.Set("block", Blocks());
  }
  // Settling here keeps job tasks from outliving the members they point to.
  void TearDown() override { Settle(); }

  // Waits for every worker started so far (job tasks ignore stop requests).
  void Settle() { tasks_.StopAndJoin(); }
  // Polls every millisecond until n executor calls are parked in a Blocks step. There is no
  // timeout, so a step that never reaches the executor hangs the test.
  void WaitBlocked(int n) {
    while (exec_.Blocked() < n) std::this_thread::sleep_for(1ms);
  }
  // Dispatch runs on the test thread: the reply has been sent when it returns, but job work
  // continues on tasks_.
  void Run(const std::string& json_text) {
    auto m = json::Parse(json_text);
    ASSERT_TRUE(m) << json_text;
    Dispatch(deps_, *m);
  }
  // The first reply with this id, or a null Json when none was sent.
  Json Reply(const std::string& id) {
    for (const auto& m : trace_->Sent("reply")) {
      if (m["id"] == id) return m;
    }
    return Json();
  }
  // A submit message for a job whose steps run the given programs.
  static std::string Submit(const std::string& id, std::vector<std::string> programs,
                            const std::string& extra = "") {
    // Steps are numbered from 1. For example, {"true","write"} gives step s1 running true with
    // output out/s1.txt, and s2 running write with output out/s2.txt. Every step asks for
    // exec.sandboxed, which the grant lists, and writes under the granted out directory.
    std::string steps;
    for (size_t i = 0; i < programs.size(); ++i) {
      if (i) steps += ",";
      steps += R"({"id":"s)" + std::to_string(i + 1) + R"(","capability":"exec.sandboxed",)" +
               R"("argv":[")" + programs[i] + R"("],"output":"out/s)" + std::to_string(i + 1) +
               R"(.txt"})";
    }
    // The message id is "sub-" plus the job id, which is what Reply looks for. extra is spliced
    // into the job object right after created_at_unix, so it must begin with a comma.
    return R"({"type":"job.submit","id":"sub-)" + id + R"(","job":{"id":")" + id +
           R"(","plan":{"steps":[)" + steps +
           R"(]},"grant":{"capabilities":["exec.sandboxed"],"output_dir":"out"},)" +
           R"("created_at_unix":1700000000)" + extra + "}}";
  }

  // Members are destroyed in reverse order: deps_ and tasks_ go first, before the runner, executor
  // and store their tasks use, and dir_ goes last.
  testing::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<workspace::Workspace> ws_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<Trace> trace_;
  std::unique_ptr<jobs::Store> store_;
  jobs::testing::FakeExecutor exec_;
  std::unique_ptr<jobs::JobRunner> engine_;
  TaskGroup tasks_;
  DispatchDeps deps_;
};

// Rejected inputs: a non-object, an array, an empty object, an empty or numeric id, a fractional
// or string steps_done, and a created_at_unix too large for an integer.
TEST(DecodeJobTest, NeedsAnObjectWithAnId) {
  for (const char* bad : {R"(null)", R"([{"id":"a"}])", R"({})", R"({"id":""})", R"({"id":7})",
                          R"({"id":"a","steps_done":1.5})", R"({"id":"a","steps_done":"1"})",
                          R"({"id":"a","created_at_unix":1e300})"}) {
    auto v = json::Parse(bad);
    ASSERT_TRUE(v) << bad;
    EXPECT_EQ(DecodeJob(&*v), std::nullopt) << bad;
  }
  EXPECT_EQ(DecodeJob(nullptr), std::nullopt);
  // Names match without regard to case; a whole number sent as 2.0 is a whole number.
  auto v = json::Parse(R"({"ID":"j","Plan":{"STEPS":[]},"steps_done":2.0,"x":1})");
  ASSERT_TRUE(v);
  auto job = DecodeJob(&*v);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, "j");
  EXPECT_EQ(job->steps_done, 2);
  ASSERT_TRUE(job->plan.steps);
  EXPECT_TRUE(job->plan.steps->empty());
}

// The ledger records acceptance before the reply, and the reply goes out before any progress; the
// job.finished entry comes after job.done.
TEST_F(JobRequestsTest, SubmitJournalsRepliesThenRunsAndForwardsProgress) {
  exec_.Set("write", Does([this] { (void)ws_->Write("out/s2.txt", "made"); }));
  Run(Submit("j1", {"true", "write"}));
  Settle();
  EXPECT_EQ(trace_->Lines(),
            (std::vector<std::string>{"journal job.submit|j1|accepted", "send reply",
                                      "send job.progress",  // running
                                      "send job.progress",  // running s1
                                      "send job.progress",  // done s1
                                      "send job.progress",  // running s2
                                      "send job.progress",  // done s2
                                      "send job.progress", "send job.done",
                                      "journal job.finished|j1|done"}));
  // Only "write" produces a file: it writes the 4 bytes "made" to out/s2.txt, so the artifacts
  // list holds just s2 with bytes 4.
  EXPECT_EQ(json::Write(Reply("sub-j1")),
            R"({"data":{"job_id":"j1","state":"queued"},"id":"sub-j1","ok":true,"type":"reply"})");
  auto progress = trace_->Sent("job.progress");
  // Six events: 1 for the job starting, plus running and done for each of the 2 steps (4), plus
  // the final done.
  ASSERT_EQ(progress.size(), 6u);
  // Step s1 starting: step_index 0, steps_done 0 of 2, and the note names the step.
  EXPECT_EQ(json::Write(progress[1]),
            R"({"progress":{"job_id":"j1","state":"running","step_index":0,"step_id":"s1",)"
            R"("steps_done":0,"steps_total":2,"note":"running s1"},"type":"job.progress"})");
  EXPECT_EQ(progress[5]["progress"]["state"], "done");
  auto done = trace_->Sent("job.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json::Write(done[0]),
            R"({"artifacts":[{"path":"out/s2.txt","bytes":4,"step_id":"s2"}],"job_id":"j1",)"
            R"("note":"","state":"done","type":"job.done"})");
  // The record ends done and keeps the created_at_unix sent in the message.
  auto stored = store_->Load("j1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "done");
  EXPECT_EQ(stored->created_at_unix, 1700000000);
}

// A malformed job object fails decoding. An id with a slash, or one of 129 characters, decodes but
// is refused by the store. Each case produces only a reply and no ledger entry.
TEST_F(JobRequestsTest, SubmitRefusalsSaveAndJournalNothing) {
  struct Case {
    std::string msg;
    std::string error;
  };
  const std::string long_id(129, 'a');
  std::vector<Case> cases = {
      {R"({"type":"job.submit","id":"r"})", "job.submit needs a well-formed job object with an id"},
      {R"({"type":"job.submit","id":"r","job":[]})",
       "job.submit needs a well-formed job object with an id"},
      {R"({"type":"job.submit","id":"r","job":{"id":3}})",
       "job.submit needs a well-formed job object with an id"},
      {R"({"type":"job.submit","id":"r","job":{"id":""}})",
       "job.submit needs a well-formed job object with an id"},
      {R"({"type":"job.submit","id":"r","job":{"id":"a/b"}})",
       "could not persist the job: invalid job id"},
      {R"({"type":"job.submit","id":"r","job":{"id":")" + long_id + R"("}})",
       "could not persist the job: invalid job id"},
  };
  for (const auto& c : cases) {
    trace_->Clear();
    Run(c.msg);
    EXPECT_EQ(trace_->Lines(), std::vector<std::string>{"send reply"}) << c.msg;
    EXPECT_EQ(Reply("r")["error"], c.error) << c.msg;
  }
  // Without a store the submit is refused before anything is journaled. The real store then still
  // holds no record, which also shows that none of the cases above wrote one.
  deps_.store = nullptr;
  trace_->Clear();
  Run(Submit("j2", {"true"}));
  EXPECT_EQ(Reply("sub-j2")["error"], "the jobs store is unavailable on this device");
  EXPECT_EQ(trace_->Lines(), std::vector<std::string>{"send reply"});
  auto all = store_->All();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// The submitted job carries a forged account of a finished run. Its artifacts, undone flag and
// undo time are dropped. The stored done state and steps_done 1 come from actually running the
// single "true" step.
TEST_F(JobRequestsTest, SubmitKeepsOnlyWhatThePlatformDecides) {
  // A record that claims a finished run with an artifact: the user's own file.
  ASSERT_TRUE(ws_->Write("out/mine.txt", "the user's"));
  Run(Submit("j3", {"true"},
             R"(,"state":"done","steps_done":1,"error":"x","undone":true,"undo_at_unix":5,)"
             R"("step_results":[{"id":"s1","state":"done"}],)"
             R"("artifacts":[{"path":"out/mine.txt","bytes":10,"step_id":"s1"}])"));
  Settle();
  auto stored = store_->Load("j3");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "done");
  EXPECT_EQ(stored->steps_done, 1);
  EXPECT_TRUE(stored->artifacts.empty());
  EXPECT_FALSE(stored->undone);
  EXPECT_EQ(stored->undo_at_unix, 0);
  EXPECT_EQ(stored->created_at_unix, 1700000000);
  // The run started from its first step, with nothing of the forged account.
  EXPECT_EQ(trace_->Sent("job.progress")[0]["progress"]["steps_done"], 0);

  // Undo leaves the user's file alone because it was never recorded as an artifact. Empty removed
  // and restored lists are written as null, and the ledger entry precedes the job.undone message.
  Run(R"({"type":"job.undo","id":"u","job_id":"j3"})");
  Settle();
  EXPECT_EQ(dir_.ReadFile("ws/out/mine.txt"), "the user's");
  auto undone = trace_->Sent("job.undone");
  ASSERT_EQ(undone.size(), 1u);
  EXPECT_EQ(json::Write(undone[0]),
            R"({"job_id":"j3","ok":true,"removed":null,"restored":null,"type":"job.undone"})");
  auto lines = trace_->Lines();
  EXPECT_EQ(lines.back(), "send job.undone");
  EXPECT_EQ(lines[lines.size() - 2], "journal job.undo|j3|removed=0 restored=0");
}

// A second submit for a running id is refused without touching the record. Cancel c1 reports true.
// After Settle the job has ended, so c2 reports false, and c3 without job_id is refused.
TEST_F(JobRequestsTest, SubmitOfARunningJobIsRefusedAndCancelStopsIt) {
  Run(Submit("j4", {"block", "true"}));
  // Waiting for the block step makes sure the record reads running before the second submit.
  WaitBlocked(1);
  auto before = store_->Load("j4");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, "running");
  trace_->Clear();

  Run(Submit("j4", {"true"}));
  EXPECT_EQ(Reply("sub-j4")["error"], "job j4 is already running");
  EXPECT_EQ(trace_->Lines(), std::vector<std::string>{"send reply"});
  auto after = store_->Load("j4");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Encode(), before->Encode());  // the running job's record is untouched

  trace_->Clear();
  Run(R"({"type":"job.cancel","id":"c1","job_id":"j4"})");
  Settle();
  Run(R"({"type":"job.cancel","id":"c2","job_id":"j4"})");
  Run(R"({"type":"job.cancel","id":"c3"})");
  EXPECT_EQ(json::Write(Reply("c1")["data"]), R"({"cancelled":true,"job_id":"j4"})");
  EXPECT_EQ(json::Write(Reply("c2")["data"]), R"({"cancelled":false,"job_id":"j4"})");
  EXPECT_EQ(Reply("c3")["error"], "job.cancel needs job_id");
  auto lines = trace_->Lines();
  // The index of the first matching line, or lines.size() when absent, so a missing line sorts
  // last.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // The cancelled job reports its own end on its task, concurrently with the reply.
  EXPECT_LT(at("journal job.cancel|j4|cancelling"), at("send reply"));
  // The second cancel runs after Settle has joined the job task, so its not-running entry follows
  // the job's finished entry.
  EXPECT_LT(at("send job.done"), at("journal job.finished|j4: context canceled|cancelled"));
  EXPECT_LT(at("journal job.finished|j4: context canceled|cancelled"),
            at("journal job.cancel|j4|not-running"));
  // A cancelled job's job.done has no artifacts member.
  EXPECT_EQ(json::Write(trace_->Sent("job.done").at(0)),
            R"({"job_id":"j4","note":"cancelled","state":"cancelled","type":"job.done"})");

  // Once it has ended, the id may be submitted again.
  trace_->Clear();
  // Once the job has ended, the same id is accepted again and runs to done.
  Run(Submit("j4", {"true"}));
  Settle();
  EXPECT_EQ(trace_->Lines().back(), "journal job.finished|j4|done");
}

// Starts the job directly on the runner, outside Dispatch; the handler still refuses because the
// runner reports the id as running.
TEST_F(JobRequestsTest, SubmitOfAJobStartedElsewhereIsRefused) {
  // A run the engine started without the gateway (as the dashboard does).
  auto msg = json::Parse(Submit("j9", {"block"}));
  ASSERT_TRUE(msg);
  auto job = DecodeJob(&(*msg)["job"]);
  ASSERT_TRUE(job);
  // Sets state to queued before the job goes straight to the runner.
  job->state = "queued";
  std::jthread local([&] { (void)engine_->Submit(Context(), *job); });
  WaitBlocked(1);
  trace_->Clear();
  Run(Submit("j9", {"true"}));
  EXPECT_EQ(Reply("sub-j9")["error"], "job j9 is already running");
  EXPECT_EQ(trace_->Lines(), std::vector<std::string>{"send reply"});
  // Cancelling lets the block step return, so local's destructor can join its thread.
  EXPECT_TRUE(engine_->Cancel("j9"));
}

// j5 is cancelled inside s2 after s1 has finished. Resuming with "block" now exiting 0 runs from
// steps_done 1 to done. The ledger action is job.resumed, with the outcome in the detail.
TEST_F(JobRequestsTest, ResumeRunsTheRestOrJournalsTheRefusal) {
  Run(Submit("j5", {"true", "block", "true"}));
  WaitBlocked(1);
  Run(R"({"type":"job.cancel","id":"c","job_id":"j5"})");
  Settle();
  trace_->Clear();
  // Without this, the resumed s2 would block again and Settle would never return.
  exec_.Set("block", Exits(0));
  Run(R"({"type":"job.resume","id":"r1","job_id":"j5"})");
  Settle();
  auto lines = trace_->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "journal job.resume|j5|requested");
  EXPECT_EQ(lines[1], "send reply");
  EXPECT_EQ(lines.back(), "journal job.resumed|j5: done|done");
  EXPECT_EQ(json::Write(Reply("r1")["data"]), R"({"job_id":"j5","resuming":true})");
  auto progress = trace_->Sent("job.progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["progress"]["note"], "resuming");
  EXPECT_EQ(progress[0]["progress"]["steps_done"], 1);
  EXPECT_EQ(trace_->Sent("job.done").at(0)["state"], "done");

  // A finished job cannot be resumed: only the ledger hears of it.
  trace_->Clear();
  // The reply still goes out, but the reason the finished job (3 of 3 steps) cannot resume reaches
  // only the ledger; no progress or job.done is sent.
  Run(R"({"type":"job.resume","id":"r2","job_id":"j5"})");
  Settle();
  EXPECT_EQ(trace_->Lines(),
            (std::vector<std::string>{
                "journal job.resume|j5|requested", "send reply",
                "journal job.resumed|j5: job j5 is done with 3/3 steps done and cannot be "
                "resumed|job j5 is done with 3/3 steps done and cannot be resumed"}));
  trace_->Clear();
  // A numeric job_id counts as missing, and a null store is refused; neither refusal is journaled.
  Run(R"({"type":"job.resume","id":"r3","job_id":7})");
  deps_.store = nullptr;
  Run(R"({"type":"job.resume","id":"r4","job_id":"j5"})");
  EXPECT_EQ(Reply("r3")["error"], "job.resume needs job_id");
  EXPECT_EQ(Reply("r4")["error"], "the jobs store is unavailable on this device");
  EXPECT_EQ(trace_->Lines(), (std::vector<std::string>{"send reply", "send reply"}));
}

// s1 creates a new file, which undo removes; s2 overwrites an existing file, which undo restores
// to "before".
TEST_F(JobRequestsTest, UndoReportsItsOutcome) {
  exec_.Set("write", Does([this] { (void)ws_->Write("out/s1.txt", "new"); }));
  ASSERT_TRUE(ws_->Write("out/s2.txt", "before"));
  exec_.Set("overwrite", Does([this] { (void)ws_->Write("out/s2.txt", "after"); }));
  Run(Submit("j6", {"write", "overwrite"}));
  Settle();
  EXPECT_EQ(dir_.ReadFile("ws/out/s2.txt"), "after");
  trace_->Clear();
  Run(R"({"type":"job.undo","id":"u1","job_id":"j6"})");
  Settle();
  EXPECT_FALSE(PathExists(ws_->Root() + "/out/s1.txt"));
  EXPECT_EQ(dir_.ReadFile("ws/out/s2.txt"), "before");
  EXPECT_EQ(json::Write(Reply("u1")["data"]), R"({"job_id":"j6","undoing":true})");
  auto lines = trace_->Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "journal job.undo|j6|requested");
  EXPECT_EQ(lines[1], "send reply");
  // Second from last, because the job.undone message is the final line.
  EXPECT_EQ(lines[lines.size() - 2], "journal job.undo|j6|removed=1 restored=1");
  EXPECT_EQ(json::Write(trace_->Sent("job.undone").at(0)),
            R"({"job_id":"j6","ok":true,"removed":["out/s1.txt"],"restored":["out/s2.txt"],)"
            R"("type":"job.undone"})");

  // While the job runs, the undo is refused by the engine and the platform is told.
  Run(Submit("j7", {"block"}));
  WaitBlocked(1);
  trace_->Clear();
  Run(R"({"type":"job.undo","id":"u2","job_id":"j7"})");
  while (trace_->Sent("job.undone").empty()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(json::Write(trace_->Sent("job.undone").at(0)),
            R"({"error":"job is still running; cancel it before undoing","job_id":"j7",)"
            R"("ok":false,"type":"job.undone"})");
  EXPECT_EQ(trace_->Lines()[2],
            "journal job.undo|j7: job is still running; cancel it before undoing|refused");
  // Cancelled so that Settle can join the blocked task.
  engine_->Cancel("j7");
  Settle();

  // Without a store the undo is accepted and fails in its task.
  jobs::JobRunner no_store(ws_.get(), &exec_, std::nullopt, &clock_);
  deps_.engine = &no_store;
  deps_.store = nullptr;
  trace_->Clear();
  Run(R"({"type":"job.undo","id":"u3","job_id":"j6"})");
  Run(R"({"type":"job.undo","id":"u4","job_id":""})");
  Settle();
  EXPECT_EQ(Reply("u3")["ok"], true);
  EXPECT_EQ(Reply("u4")["error"], "job.undo needs job_id");
  EXPECT_EQ(trace_->Sent("job.undone").at(0)["error"], "no job store");
}

// With every send failing, failed replies are journaled as tunnel.reply_fail, while lost progress
// and job.done messages leave no trace. The job still runs to done, and the undo still marks the
// record undone.
TEST_F(JobRequestsTest, WithTheLinkDownJobsAndTheLedgerCarryOn) {
  trace_->link_down = true;
  Run(Submit("j8", {"true"}));
  Settle();
  Run(R"({"type":"job.undo","id":"u","job_id":"j8"})");
  Settle();
  EXPECT_EQ(trace_->Lines(), (std::vector<std::string>{
                                 "journal job.submit|j8|accepted",
                                 "journal tunnel.reply_fail|not connected|error",
                                 "journal job.finished|j8|done",
                                 "journal job.undo|j8|requested",
                                 "journal tunnel.reply_fail|not connected|error",
                                 "journal job.undo|j8|removed=0 restored=0",
                             }));
  auto stored = store_->Load("j8");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, "done");
  EXPECT_TRUE(stored->undone);
}

// A non-terminal state sends only job.progress, with no step_id or note members when they are
// empty. "interrupted" sends job.progress and then job.done, so the count goes from 1 to 3. A
// failing or null send is ignored.
TEST(ForwardJobProgressTest, DoneOnlyForTerminalStates) {
  std::vector<Json> sent;
  bool down = false;
  auto forward = ForwardJobProgress([&](const Json& m) -> Status {
    if (down) return Fail("not connected");
    sent.push_back(m);
    return Ok();
  });
  jobs::Progress p;
  p.job_id = "j";
  p.state = "running";
  forward(p);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::Write(sent[0]),
            R"({"progress":{"job_id":"j","state":"running","step_index":0,"steps_done":0,)"
            R"("steps_total":0},"type":"job.progress"})");
  p.state = "interrupted";
  forward(p);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::Write(sent[2]),
            R"({"job_id":"j","note":"","state":"interrupted","type":"job.done"})");
  down = true;
  forward(p);  // lost, quietly
  EXPECT_EQ(sent.size(), 3u);
  ForwardJobProgress(nullptr)(p);  // no link at all
}

}  // namespace
}  // namespace vesk::app
