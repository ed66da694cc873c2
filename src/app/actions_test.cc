/*
 * Tests the dashboard actions against a fake platform, a fake clock and a journal in a temporary
 * directory. ActionsTest wires one ActionDeps to live settings, a tunnel link that runs only once
 * Connect starts it, an UpdateState, a VaultKeyHolder and a task group. JobActionsTest points
 * another ActionDeps at the job store and engine of the jobs fixture. Actions that block on the
 * clock run on their own thread while the test advances the fake clock. Results are read back
 * through the ledger, the saved settings and the messages the fake platform received.
 */
#include "app/actions.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "jobs/jobs_testing.h"
#include "testing/fake_platform.h"
#include "testing/temp_dir.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using jobs::testing::Blocks;
using jobs::testing::FakeExecutor;
using jobs::testing::MakeJob;
using jobs::testing::MakeStep;

// A machine whose package manager is found and run as root; `fails` makes it exit 1.
update::Machine DnfMachine(bool fails, int* runs) {
  // Every path exists and the user is root, so the plan can run the package manager directly; each
  // run bumps *runs, so a test can see whether anything was executed.
  update::Machine m;
  m.exists = [](const std::string&) { return true; };
  m.euid = [] { return uid_t{0}; };
  m.run = [fails, runs](const std::string&, const std::vector<std::string>&) {
    ++*runs;
    update::RunResult r;
    r.output = fails ? "Error: no such repo\n" : "Upgraded\n";
    // A failing run still returns output, which the apply reply must carry.
    if (fails) r.error = Error("exit status 1");
    return r;
  };
  return m;
}

update::Machine ManualMachine() {
  update::Machine m;
  // Nothing exists on this machine, so the plan is the manual kind with only a note.
  m.exists = [](const std::string&) { return false; };
  return m;
}

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ledger lives in the temp dir, so tests can read and tamper with the raw file.
    auto j = journal::Journal::Open(dir_.Join("journal.jsonl"));
    ASSERT_TRUE(j) << j.error().message();
    journal_ = std::move(*j);
    config::Config c;
    c.device_id = "vesk-0123456789abcdef";
    c.device_name = "studio";
    c.gateway_url = fp_.GatewayUrl();
    c.listen = "127.0.0.1:8787";
    c.portal_url = "https://portal.example.invalid/";
    c.workspace = dir_.Join("ws");
    ASSERT_TRUE(MkdirAll(dir_.Join("data"), 0700));
    // Settings are saved under dir_/data, which PolicyView and config::LoadFrom read back.
    cfg_ = std::make_unique<config::Shared>(c, dir_.Join("data"));
    // The link is built but not run; only Connect starts its loop.
    link_ = tunnel::New(fp_.GatewayUrl(), c.device_id, c.device_name, "0.2.0-faza1",
                        "2026-10-16T14:39", "");
    d_.cfg = cfg_.get();
    d_.link = link_.get();
    d_.journal = journal_.get();
    d_.journal_ok = [this] { return journal_->Healthy(); };
    d_.workspace_root = c.workspace;
    d_.build = "2026-10-16T14:39";
    d_.public_key = "PUBKEY";
    d_.updates = &updates_;
    d_.vault_keys = &keys_;
    // The manual machine keeps apply from running anything unless a test swaps the machine.
    d_.machine = ManualMachine();
    d_.tasks = &tasks_;
    // All sleeps go through the fake clock, so the update loop and the apply pause move only when
    // a test advances it.
    d_.clock = &clock_;
    d_.fetch_timeout = 5s;
  }
  void TearDown() override {
    // Stops the update tasks before the link is torn down.
    tasks_.StopAndJoin();
    // An open connection holds the link's loop: end it (and any dial that was under way
    // when the loop was asked to stop).
    link_tasks_.RequestStop();
    // Reconnect is called again on every poll, since one call may come before the dial it has to
    // end.
    fp_.WaitFor([&] {
      link_->Reconnect();
      return link_tasks_.Running() == 0;
    });
    link_tasks_.StopAndJoin();
  }

  // Runs the link against the fake platform and waits for its connection.
  void Connect() {
    // Runs the link's loop on its own task, with a context that ends on the task's stop.
    ASSERT_TRUE(link_tasks_.Start([this](std::stop_token st) { link_->Run(Context(st)); }));
    ASSERT_TRUE(fp_.WaitForConnection(1));
    ASSERT_TRUE(fp_.WaitFor([&] { return link_->Connected(); }));
    // The connection's hello comes first.
    ASSERT_TRUE(fp_.WaitFor([&] {
      auto m = fp_.Messages();
      // Waits for the hello to be the last message, so message counts taken afterwards start after
      // it.
      return !m.empty() && m.back().find("\"hello\"") != std::string::npos;
    }));
  }

  // The ledger as "action|detail|decision", oldest first.
  std::vector<std::string> Ledger() {
    std::vector<std::string> out;
    // Tail(0) reads the whole ledger.
    for (const auto& e : journal_->Tail(0))
      out.push_back(e.action + "|" + e.detail + "|" + e.decision);
    return out;
  }
  int Count(const std::string& action) {
    int n = 0;
    // Counts entries by action name only.
    for (const auto& e : journal_->Tail(0)) n += e.action == action;
    return n;
  }
  // Runs the "apply" action past its half-second pause on the fake clock.
  Json ApplyPastThePause() {
    std::optional<Result<Json>> r;
    // apply blocks on the fake clock, so it runs on its own thread.
    std::jthread t([&] { r = UpdateAction(d_, "apply"); });
    // Advances only once the action is waiting, so the half second reaches the pause instead of
    // preceding it.
    clock_.AwaitWaiters(1);
    clock_.Advance(500ms);
    t.join();
    EXPECT_TRUE(*r);
    // A failed Result is reported by the EXPECT and turns into an empty Json.
    return *r ? **r : Json();
  }
  void PublishBuild(const std::string& stamp) {
    // The fake platform answers the published-build path with this body.
    fp_.SetHttp("/vesk/BUILD", {200, "text/plain", stamp});
  }

  testing::TempDir dir_;
  testing::FakePlatform fp_;
  FakeClock clock_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<config::Shared> cfg_;
  std::unique_ptr<tunnel::Client> link_;
  UpdateState updates_;
  VaultKeyHolder keys_;
  TaskGroup tasks_;
  TaskGroup link_tasks_;
  ActionDeps d_;
};

// ---- Status and updates

TEST_F(ActionsTest, StatusReportsSettingsLinkAndUpdateState) {
  // Nothing has connected and no check has run yet.
  server::Status s = BuildStatus(d_);
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Gateway, fp_.GatewayUrl());
  EXPECT_EQ(s.DeviceID, "vesk-0123456789abcdef");
  EXPECT_EQ(s.DeviceName, "studio");
  EXPECT_EQ(s.Workspace, dir_.Join("ws"));
  EXPECT_EQ(s.Listen, "127.0.0.1:8787");
  EXPECT_TRUE(s.JournalOK);
  EXPECT_EQ(s.Build, "2026-10-16T14:39");
  // Before the first check: nothing published, no update.
  EXPECT_EQ(s.LatestBuild, "");
  EXPECT_FALSE(s.UpdateAvailable);
  // The update page is derived from the gateway's base.
  EXPECT_EQ(s.UpdateURL, fp_.BaseUrl() + "/vesk/");
  EXPECT_EQ(s.UpdateKind, "manual");
  EXPECT_NE(s.UpdatePlan, "");
  EXPECT_FALSE(s.VaultExists);
  EXPECT_FALSE(s.VaultUnlocked);
  EXPECT_FALSE(s.Paused);
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.PortalURL, "https://portal.example.invalid/");

  // After pairing, pausing and a newer stamp, the status follows each change.
  ASSERT_TRUE(cfg_->SetToken("tok"));
  ASSERT_TRUE(cfg_->SetPaused(true));
  updates_.Set("2027-01-01T00:00");
  s = BuildStatus(d_);
  EXPECT_TRUE(s.Paired);
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.LatestBuild, "2027-01-01T00:00");
  EXPECT_TRUE(s.UpdateAvailable);
  // Every key is written, in field order.
  std::string keys;
  // The expected string fixes both the set of keys and their order.
  const Json written = s.ToJson();
  for (const auto& [k, v] : written.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "connected,gateway,device_id,device_name,workspace,listen,last_error,unlinked,"
            "journal_ok,build,latest_build,update_available,update_url,update_required,"
            "update_plan,update_kind,vault_exists,vault_unlocked,paused,paired,portal_url,");
}

TEST_F(ActionsTest, StatusCarriesTheLinksRefusalAndLedgerDamage) {
  // The platform refuses the next dial with 401, which the link records as its unlink reason.
  fp_.RefuseNext(1, 401);
  ASSERT_TRUE(link_tasks_.Start([this](std::stop_token st) { link_->Run(Context(st)); }));
  // Polls the status until the link has taken the refusal.
  ASSERT_TRUE(fp_.WaitFor([&] { return !BuildStatus(d_).Unlinked.empty(); }));
  EXPECT_EQ(BuildStatus(d_).Unlinked, link_->Unlinked());
  EXPECT_FALSE(BuildStatus(d_).Connected);

  journal_->Append("a", "b", "ok");
  std::string text = dir_.ReadFile("journal.jsonl");
  // Changes one character of the entry's detail in the file after it was written, so the ledger no
  // longer verifies.
  text[text.find("\"b\"") + 1] = 'c';
  dir_.WriteFile("journal.jsonl", text);
  EXPECT_FALSE(BuildStatus(d_).JournalOK);
}

TEST_F(ActionsTest, UpdateCheckJournalsOutdatedEveryPeriodAndClearsWhenUnreachable) {
  PublishBuild("2026-11-01T09:00\n");
  std::vector<std::string> logs;
  std::mutex log_mu;
  // Log lines are captured under a mutex, since the update task logs from another thread.
  SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    logs.emplace_back(line);
  });
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(log_mu);
    return logs.size();
  };
  ASSERT_TRUE(tasks_.Start([this](std::stop_token st) { UpdateCheckLoop(d_, st); }));
  // The line is logged just after the entry is written: both are waited for.
  ASSERT_TRUE(fp_.WaitFor([&] { return Count("agent.outdated") == 1 && logged() > 0; }));
  EXPECT_EQ(Ledger().back(),
            "agent.outdated|local=2026-10-16T14:39 published=2026-11-01T09:00|warn");
  EXPECT_EQ(updates_.Latest(), "2026-11-01T09:00");
  EXPECT_TRUE(BuildStatus(d_).UpdateAvailable);
  {
    std::lock_guard<std::mutex> lock(log_mu);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0],
              "this build (2026-10-16T14:39) is older than the published one "
              "(2026-11-01T09:00) \xe2\x80\x94 update: " +
                  fp_.BaseUrl() + "/vesk/");
  }
  // Nothing more until the period has passed; then the same entry again.
  clock_.AwaitWaiters(1);
  // One second short of the period: no second check yet; the last second releases it.
  clock_.Advance(6h - 1s);
  clock_.Advance(1s);
  ASSERT_TRUE(fp_.WaitFor([&] { return Count("agent.outdated") == 2; }));

  // An unreachable platform clears the stamp and journals nothing.
  fp_.SetHttp("/vesk/BUILD", {404, "text/plain", "no"});
  // Waits for the loop to be asleep again before moving the clock.
  clock_.AwaitWaiters(1);
  clock_.Advance(6h);
  // The failed fetch stores an empty stamp.
  ASSERT_TRUE(fp_.WaitFor([&] { return updates_.Latest().empty(); }));
  tasks_.StopAndJoin();
  // The sink is reset before the captured vector goes out of scope.
  SetLogSinkForTest(nullptr);
  // The unreachable check added no entry.
  EXPECT_EQ(Count("agent.outdated"), 2);
  EXPECT_FALSE(BuildStatus(d_).UpdateAvailable);
}

TEST_F(ActionsTest, DevBuildIsNeverOutdated) {
  PublishBuild("2099-01-01T00:00");
  // A dev build against a far-future stamp: the stamp is stored, but no warning is journalled or
  // shown.
  d_.build = "dev";
  CheckForUpdate(d_);
  EXPECT_EQ(updates_.Latest(), "2099-01-01T00:00");
  EXPECT_EQ(Count("agent.outdated"), 0);
  EXPECT_FALSE(BuildStatus(d_).UpdateAvailable);
}

TEST_F(ActionsTest, UpdateStatusAndUnknownActions) {
  updates_.Set("2026-11-01T09:00");
  // An empty action and "status" give the same reply.
  for (std::string action : {"", "status"}) {
    auto r = UpdateAction(d_, action);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["current"], "2026-10-16T14:39");
    EXPECT_EQ((*r)["latest"], "2026-11-01T09:00");
    EXPECT_EQ((*r)["kind"], "manual");
    EXPECT_EQ((*r)["plan"], update::PlanFor(ManualMachine()).note);
  }
  auto r = UpdateAction(d_, "restart");
  ASSERT_FALSE(r);
  // The error quotes the action.
  EXPECT_EQ(r.error().message(), "unknown update action \"restart\"");
  // Reading or refusing writes no apply entry.
  EXPECT_EQ(Count("agent.update.apply"), 0);
}

TEST_F(ActionsTest, ApplyThatFailsReportsOutputAndStartsNoRecheck) {
  int runs = 0;
  d_.machine = DnfMachine(/*fails=*/true, &runs);
  std::optional<Result<Json>> r;
  std::jthread t([&] { r = UpdateAction(d_, "apply"); });
  clock_.AwaitWaiters(1);  // the pause before applying
  // The action is waiting on the clock and has not run the package manager yet, though its journal
  // entry is already written.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Ledger().back(), "agent.update.apply|requested from the local UI|local");
  clock_.Advance(500ms);
  t.join();
  ASSERT_TRUE(*r);
  EXPECT_EQ((**r)["ok"], false);
  // The error gains the "update failed: " prefix and the output loses the trailing newline the
  // fake printed.
  EXPECT_EQ((**r)["error"], "update failed: exit status 1");
  EXPECT_EQ((**r)["output"], "Error: no such repo");
  EXPECT_EQ(runs, 1);
  // No re-check task was started.
  EXPECT_EQ(tasks_.Size(), 0u);
}

TEST_F(ActionsTest, ApplyThatSucceedsRechecksThePublishedBuild) {
  PublishBuild("2026-12-24T18:00");
  int runs = 0;
  d_.machine = DnfMachine(false, &runs);
  Json r = ApplyPastThePause();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["message"], "Updated. Close the app and open it again to run the new version.");
  EXPECT_EQ(r["output"], "Upgraded");
  EXPECT_EQ(runs, 1);
  // The re-check runs on the task group after the reply, so it is waited for.
  ASSERT_TRUE(fp_.WaitFor([&] { return updates_.Latest() == "2026-12-24T18:00"; }));
}

TEST_F(ActionsTest, ApplyOnAPlanThatCannotInstallFailsWithItsNote) {
  PublishBuild("2026-12-24T18:00");
  // No repository file; a repository with no package manager; a user without pkexec.
  update::Machine no_dnf;
  // Only the repository file exists, so there is no package manager to run.
  no_dnf.exists = [](const std::string& p) { return p == "/etc/yum.repos.d/orvel-vesk.repo"; };
  update::Machine no_pkexec;
  // Everything but pkexec exists and the user is not root, so the install has no way to run as
  // root.
  no_pkexec.exists = [](const std::string& p) { return p != "/usr/bin/pkexec"; };
  no_pkexec.euid = [] { return uid_t{1000}; };
  int runs = 0;
  no_pkexec.run = [&runs](const std::string&, const std::vector<std::string>&) {
    ++runs;
    return update::RunResult{};
  };
  for (const update::Machine& m : {ManualMachine(), no_dnf, no_pkexec}) {
    d_.machine = m;
    const std::string note = update::PlanFor(m).note;
    // Each plan answers with its note as both error and output and starts no task.
    EXPECT_EQ(ApplyPastThePause(), (Json{{"error", note}, {"ok", false}, {"output", note}}));
    EXPECT_EQ(tasks_.Size(), 0u) << note;
  }
  // Nothing ran and no re-check changed the stamp, yet each of the three requests was journalled.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(updates_.Latest(), "");
  EXPECT_EQ(Count("agent.update.apply"), 3);
}

// ---- Jobs

TEST(JobViewTest, RowsFollowTheRecord) {
  // Two named steps and two artifacts, finished: undoable but not cancelable.
  jobs::Job named = MakeJob("j1", {MakeStep("extract", {"a"}), MakeStep("transcribe", {"b"})});
  named.state = "done";
  named.steps_done = 2;
  named.updated_at_unix = 1700000000;
  named.artifacts = {{"out/a.txt", 3, "extract"}, {"out/b.srt", 4, "transcribe"}};
  named.error = "";
  server::JobView v = JobViewOf(named);
  EXPECT_EQ(v.Title, "extract + transcribe");
  EXPECT_EQ(v.Progress, "2/2");
  // The Unix seconds are shown in UTC with a trailing Z.
  EXPECT_EQ(v.UpdatedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(v.Artifacts, (std::vector<std::string>{"out/a.txt", "out/b.srt"}));
  EXPECT_TRUE(v.Undoable);
  EXPECT_FALSE(v.Cancelable);
  EXPECT_FALSE(v.Undone);
  // An empty error leaves "note" out of the JSON.
  EXPECT_EQ(json::Write(v.ToJson()).find("note"), std::string::npos);

  // An undone job can no longer be undone.
  named.undone = true;
  v = JobViewOf(named);
  EXPECT_FALSE(v.Undoable);
  EXPECT_TRUE(v.Undone);

  // Steps without ids are titled by their capability, here the sandboxed one.
  jobs::Job anonymous = MakeJob("j2", {MakeStep("", {"a"}), MakeStep("", {"b"})});
  anonymous.state = "running";
  anonymous.steps_done = 1;
  anonymous.error = "disk full";
  v = JobViewOf(anonymous);
  EXPECT_EQ(v.Title, "exec.sandboxed + exec.sandboxed");
  EXPECT_EQ(v.Progress, "1/2");
  EXPECT_FALSE(v.Undoable);
  EXPECT_TRUE(v.Cancelable);
  // Zero Unix seconds format as the epoch.
  EXPECT_EQ(v.UpdatedAt, "1970-01-01T00:00:00Z");
  EXPECT_EQ(v.Note, "disk full");
  // No artifacts still gives an empty array.
  EXPECT_EQ(v.ToJson()["artifacts"], Json::array());

  // A job with no plan takes its id as title.
  jobs::Job empty;
  empty.id = "j3";
  empty.state = "queued";
  v = JobViewOf(empty);
  EXPECT_EQ(v.Title, "j3");
  EXPECT_EQ(v.Progress, "0/0");
}

class JobActionsTest : public jobs::testing::EngineFixture {
 protected:
  // Adds a journal to the fixture's store and engine and points d_ at all three.
  JobActionsTest() {
    auto j = journal::Journal::Open(dir_.Join("journal.jsonl"));
    journal_ = std::move(*j);
    d_.journal = journal_.get();
    d_.store = &store_;
    d_.engine = &engine_;
  }
  std::vector<std::string> Ledger() {
    std::vector<std::string> out;
    for (const auto& e : journal_->Tail(0))
      out.push_back(e.action + "|" + e.detail + "|" + e.decision);
    return out;
  }
  void SaveRecord(const std::string& id, std::string_view state) {
    // A one-step record saved directly, with no run behind it.
    jobs::Job j = MakeJob(id, {MakeStep("s", {"prog"})});
    j.state = std::string(state);
    ASSERT_TRUE(store_.Save(j));
  }
  std::unique_ptr<journal::Journal> journal_;
  ActionDeps d_;
};

TEST_F(JobActionsTest, ListIsNewestFirstAndAbsentWithoutAStore) {
  SaveRecord("older", "done");
  // Ten seconds apart, so the two rows get different stamps.
  clock_.Advance(10s);
  SaveRecord("newer", "failed");
  auto rows = ListJobViews(d_);
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 2u);
  EXPECT_EQ((**rows)[0].ID, "newer");
  EXPECT_EQ((**rows)[1].ID, "older");

  // Without a store the list is an empty optional, not an error.
  d_.store = nullptr;
  rows = ListJobViews(d_);
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->has_value());
}

TEST_F(JobActionsTest, RecordsThatNoRunWillFinishAreListedAsInterrupted) {
  SaveRecord("left-queued", "queued");
  SaveRecord("left-running", "running");
  SaveRecord("live", "queued");
  // The live job's step blocks, keeping it running while the list is read.
  exec_.Set("sleep", Blocks());
  jobs::Job live = MakeJob("live", {MakeStep("s", {"sleep"})});
  Status result;
  {
    std::jthread run([&] { result = engine_.Submit(Context(), live); });
    while (exec_.Blocked() < 1) std::this_thread::yield();
    auto rows = ListJobViews(d_);
    ASSERT_TRUE(rows && *rows);
    std::map<std::string, server::JobView> by_id;
    for (const auto& v : **rows) by_id[v.ID] = v;
    for (const char* id : {"left-queued", "left-running"}) {
      // Saved as queued or running with no run behind them: shown as interrupted, undoable and not
      // stoppable.
      EXPECT_EQ(by_id[id].State, "interrupted") << id;
      EXPECT_TRUE(by_id[id].Undoable) << id;
      EXPECT_FALSE(by_id[id].Cancelable) << id;
    }
    EXPECT_EQ(by_id["live"].State, "running");
    EXPECT_TRUE(by_id["live"].Cancelable);
    EXPECT_FALSE(by_id["live"].Undoable);
    // Cancelling lets the run end, so the jthread can join.
    EXPECT_TRUE(engine_.Cancel("live"));
  }
  // What is stored is not changed by listing it.
  EXPECT_EQ(store_.Load("left-queued")->state, "queued");
  EXPECT_EQ(store_.Load("left-running")->state, "running");
}

TEST_F(JobActionsTest, CancelRefusalsAndAcceptedStop) {
  SaveRecord("finished", "done");
  SaveRecord("orphan", "running");
  struct Case {
    // Each refusal with its exact message, covering every check CancelJobLocal makes before the
    // stop.
    std::string id, error;
  } cases[] = {
      {"missing", "no job missing on this device"},
      {"../etc", "no job ../etc on this device"},
      {"finished", "that job already finished (done)"},
      {"orphan", "that job is not running right now (running)"},
  };
  for (const auto& c : cases) {
    auto r = CancelJobLocal(d_, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Refusals write nothing to the ledger.
  EXPECT_TRUE(Ledger().empty());

  exec_.Set("sleep", Blocks());
  jobs::Job job = MakeJob("live", {MakeStep("wait", {"sleep"}, "out/x")});
  std::jthread runner([&] { (void)engine_.Submit(Context(), job); });
  while (exec_.Blocked() == 0) std::this_thread::sleep_for(1ms);
  // The step is blocked, so the engine accepts the stop.
  auto r = CancelJobLocal(d_, "live");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Write(*r), R"({"id":"live","status":"cancelling"})");
  // Joining waits for the run to save its cancelled outcome.
  runner.join();
  EXPECT_EQ(Ledger(), std::vector<std::string>{"job.cancel.local|live|user"});
  EXPECT_EQ(store_.Load("live")->state, "cancelled");

  // Without a store the stop is unavailable, even for a live id.
  d_.store = nullptr;
  EXPECT_EQ(CancelJobLocal(d_, "live").error().message(),
            "stop is unavailable: this device has no job store");
}

TEST_F(JobActionsTest, UndoJournalsOnlyWhatItUndid) {
  // The step writes its declared output, giving the undo something to remove.
  exec_.Set("make", jobs::testing::Does([&] { ASSERT_TRUE(ws_.Write("out/x.txt", "new")); }));
  jobs::Job job = MakeJob("made", {MakeStep("make", {"make"}, "out/x.txt")});
  ASSERT_TRUE(engine_.Submit(Context(), job));
  auto r = UndoJobLocal(d_, "made");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["id"], "made");
  EXPECT_EQ((*r)["status"], "ok");
  EXPECT_TRUE((*r)["removed"].is_array());
  EXPECT_TRUE((*r)["restored"].is_array());
  EXPECT_EQ(Ledger(), std::vector<std::string>{"job.undo.local|made|user"});

  // A failed undo adds no entry.
  auto bad = UndoJobLocal(d_, "no such id!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Ledger().size(), 1u);
  d_.engine = nullptr;
  EXPECT_EQ(UndoJobLocal(d_, "made").error().message(),
            "undo is unavailable: this device has no job store");
}

TEST(AgentExecTest, RunsTheSandboxedCapabilityOrAnswersUnavailable) {
  // A default ActionDeps has no runner.
  ActionDeps d;
  auto r = RunAgentExec(d, Context(), {"ls"}, "", "", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command execution is unavailable on this device");

  FakeExecutor exec;
  exec.Set("refused", jobs::testing::Refuses("\"refused\" is not in your allow-list"));
  d.runner = &exec;
  r = RunAgentExec(d, Context(), {"echo", "hi"}, "docs", "docs/out", 7);
  ASSERT_TRUE(r) << r.error().message();
  std::string keys;
  for (const auto& [k, v] : r->items()) keys += k + ",";
  // The reply's keys, in the order the runner's JSON is written.
  EXPECT_EQ(keys, "argv,dir,duration_ms,exit_code,program,stderr,stdout,timed_out,truncated,");
  // Every argument reached the executor, under the sandboxed capability.
  auto req = exec.Requests().back();
  EXPECT_EQ(req.capability, "exec.sandboxed");
  EXPECT_EQ(req.argv, (std::vector<std::string>{"echo", "hi"}));
  EXPECT_EQ(req.dir, "docs");
  EXPECT_EQ(req.write_dir, "docs/out");
  EXPECT_EQ(req.timeout_sec, 7);
  // An executor refusal comes back unchanged as the error.
  r = RunAgentExec(d, Context(), {"refused"}, "", "", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"refused\" is not in your allow-list");
}

// ---- Share, allow-list, reconnect

TEST(MimeForTest, ExtensionsAreLookedUpWithoutCase) {
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"report.PDF", "application/pdf"},
      {"dir.v2/notes", "application/octet-stream"},
      {"a/b/photo.JpG", "image/jpeg"},
      {"page.html", "text/html; charset=utf-8"},
      {"x.no-such-extension-here", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Upper- and mixed-case extensions, a dot in a directory name that is no extension, an unknown
  // extension and an empty path.
  for (const auto& c : cases) EXPECT_EQ(MimeFor(c.path), c.type) << c.path;
}

TEST_F(ActionsTest, ShareSendsOneMessageOrFailsWhileDown) {
  // The link exists but is not connected yet.
  auto r = ShareToPlatform(d_, "notes", "n", "x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not connected");

  Connect();
  const size_t before = fp_.Messages().size();
  // The share id comes from this clock value in nanoseconds.
  clock_.Set(Time(std::chrono::nanoseconds(1767225600123456789)));
  r = ShareToPlatform(d_, "docs/report.PDF", "shared from Orvel Vesk", "%PDF<&>", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "share-1767225600123456789");
  ASSERT_TRUE(fp_.WaitForMessages(before + 1));
  // The one message the share sent, parsed back field by field.
  auto m = json::Parse(fp_.Messages()[before]);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["type"], "to_platform");
  EXPECT_EQ((*m)["id"], *r);
  EXPECT_EQ((*m)["path"], "docs/report.PDF");
  EXPECT_EQ((*m)["filename"], "report.PDF");
  EXPECT_EQ((*m)["note"], "shared from Orvel Vesk");
  EXPECT_EQ((*m)["mimetype"], "application/pdf");
  EXPECT_EQ((*m)["data_base64"], crypto::Base64Encode("%PDF<&>"));
  EXPECT_EQ((*m)["truncated"], true);
}

TEST(ToPlatformTextTest, SameBytesAsTheGenericEncoder) {
  // Sizes around the encoder's chunks (whole groups of three bytes) and the padding.
  constexpr size_t kChunk = 3 * 16384;
  // Zero, one and two bytes for the padding; one short of, exactly and one over a chunk; two
  // chunks plus two bytes.
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, kChunk - 1, kChunk, kChunk + 1,
                      2 * kChunk + 2}) {
    std::string data(size, '\0');
    // A varied byte pattern that includes zero and high bytes.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
    // Quotes, angle brackets, ampersands, a newline, a non-ASCII character and an invalid byte, so
    // both encoders must escape identically.
    const std::string path = "out/x \"<&>\u00e9.c";
    const std::string note = "a\nb \"<script>\" & \xff";
    Json m = Json::object();
    m["type"] = "to_platform";
    m["id"] = "share-1";
    m["path"] = path;
    m["filename"] = text::BaseName(path);
    m["note"] = note;
    m["mimetype"] = MimeFor(path);
    m["data_base64"] = crypto::Base64Encode(data);
    // truncated alternates with the size's parity.
    m["truncated"] = size % 2 == 1;
    EXPECT_EQ(ToPlatformText("share-1", path, note, data, size % 2 == 1), tunnel::EncodeMessage(m))
        << size;
  }
}

TEST_F(ActionsTest, AllowListViewAndChanges) {
  auto view = PolicyView(d_);
  ASSERT_TRUE(view) << view.error().message();
  // The policy file lives in the data directory.
  EXPECT_EQ((*view)["path"], dir_.Join("data") + "/policy.json");
  // One row per known program.
  EXPECT_EQ((*view)["programs"].size(), capabilities::KnownPrograms().size());

  // Offline: the file is saved and the manifest stored for the next hello.
  auto set = SetProgramAllowed(d_, "pandoc", true);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ((*set)["ok"], true);
  EXPECT_TRUE(capabilities::LoadPolicy(dir_.Join("data"))->Allows("pandoc"));
  EXPECT_EQ(Ledger().back(), "policy.announce|pandoc|local");

  // A program outside the known list is refused before saving, and nothing is journalled.
  auto bad = SetProgramAllowed(d_, "rm", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"rm\" is not a program Orvel Vesk can run");
  EXPECT_EQ(Ledger().size(), 1u);

  // Online: a fresh hello carries the change.
  Connect();
  const size_t before = fp_.Messages().size();
  ASSERT_TRUE(SetProgramAllowed(d_, "pandoc", false));
  ASSERT_TRUE(fp_.WaitForMessages(before + 1));
  // The change goes out as a new hello.
  EXPECT_NE(fp_.Messages()[before].find("\"hello\""), std::string::npos);
  EXPECT_EQ(Ledger().back(), "policy.announce|pandoc|local");

  // A malformed policy file makes both the view and a change fail.
  dir_.WriteFile("data/policy.json", "{not json");
  EXPECT_FALSE(PolicyView(d_));
  EXPECT_FALSE(SetProgramAllowed(d_, "pandoc", true));
}

TEST_F(ActionsTest, ReconnectJournalsThenDropsTheConnection) {
  ReconnectTunnel(d_);  // no connection open: still journalled
  EXPECT_EQ(Ledger(), std::vector<std::string>{"tunnel.reconnect|manual|local"});
  Connect();
  ReconnectTunnel(d_);
  // The manual reconnect drops the open connection, and the link dials again.
  ASSERT_TRUE(fp_.WaitForConnection(2));
  EXPECT_EQ(Count("tunnel.reconnect"), 2);
}

// ---- Pairing, pause, private mode

TEST_F(ActionsTest, PairingThatThePlatformRefusesChangesNothing) {
  fp_.SetHttp("/api/vesk/enroll", {400, "application/json", R"({"error":"code expired"})"});
  // The code is sent with its surrounding spaces, exactly as typed.
  auto st = PairFromDashboard(d_, " AB-12 ");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("code expired"), std::string::npos) << st.error().message();
  // A refused enrolment saves no token and journals nothing.
  EXPECT_EQ(cfg_->token(), "");
  EXPECT_EQ(Count("device.paired"), 0);
  // The code went out exactly as typed.
  auto sent = json::Parse(fp_.HttpRequests().back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["code"], " AB-12 ");
}

TEST_F(ActionsTest, PairingSavesTheTokenAndRedialsWithIt) {
  Connect();
  fp_.SetHttp("/api/vesk/enroll",
              {200, "application/json", R"({"status":"success","device_token":"dev-token-1"})"});
  auto paired = PairFromDashboard(d_, "AB12");
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_EQ(cfg_->token(), "dev-token-1");
  // The token is on disk as well as in memory.
  auto saved = config::LoadFrom(dir_.Join("data"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->token, "dev-token-1");
  EXPECT_EQ(Ledger(), std::vector<std::string>{"device.paired|paired from the local UI|ok"});
  ASSERT_TRUE(fp_.WaitForConnection(2));
  // The redial presents the new token in its handshake header.
  EXPECT_EQ(fp_.Handshakes().back().headers["x-vesk-token"], "dev-token-1");
  EXPECT_TRUE(BuildStatus(d_).Paired);
}

TEST_F(ActionsTest, PairingWhoseSaveFailsKeepsTheTokenInMemoryOnly) {
  // A file where the data directory should be makes every save fail.
  dir_.WriteFile("blocked", "x");
  config::Shared broken(cfg_->Get(), dir_.Join("blocked"));
  d_.cfg = &broken;
  fp_.SetHttp("/api/vesk/enroll",
              {200, "application/json", R"({"status":"success","device_token":"t2"})"});
  EXPECT_FALSE(PairFromDashboard(d_, "AB12"));
  // The token is held in memory although the save failed, and no pairing is journalled.
  EXPECT_EQ(broken.token(), "t2");
  EXPECT_EQ(Count("device.paired"), 0);
}

TEST_F(ActionsTest, MintedPairingCodeCarriesThePlatformBase) {
  fp_.SetHttp("/api/vesk/pair-code",
              {200, "application/json", R"({"status":"success","code":"QX-77","expires_in":300})"});
  // Minting needs a saved token first.
  EXPECT_EQ(MintPairingCode(d_).error().message(), "this device has not been paired yet");
  ASSERT_TRUE(cfg_->SetToken("dev-token-1"));
  auto minted = MintPairingCode(d_);
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->code, "QX-77");
  EXPECT_EQ(minted->base, fp_.BaseUrl());
  EXPECT_EQ(minted->expires_in, 300);
  fp_.SetHttp("/api/vesk/pair-code", {500, "application/json", R"({"error":"busy"})"});
  // A platform error fails the mint.
  EXPECT_FALSE(MintPairingCode(d_));
}

TEST_F(ActionsTest, PauseAndResume) {
  EXPECT_EQ(json::Write(PauseAction(d_, "status")), R"({"ok":true,"paused":false})");
  // Pausing twice gives the same reply and state each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json::Write(PauseAction(d_, "pause")), R"({"ok":true,"paused":true})");
    EXPECT_TRUE(config::LoadFrom(dir_.Join("data"))->paused);
    EXPECT_TRUE(link_->Paused());
  }
  EXPECT_EQ(json::Write(PauseAction(d_, "resume")), R"({"ok":true,"paused":false})");
  EXPECT_FALSE(config::LoadFrom(dir_.Join("data"))->paused);
  EXPECT_FALSE(link_->Paused());
  // Action names are case-sensitive.
  EXPECT_EQ(json::Write(PauseAction(d_, "Pause")),
            R"({"error":"unknown action: Pause","ok":false})");
  // Pause and resume write no journal entries.
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(ActionsTest, PauseWhoseSaveFailsStillPausesTheLink) {
  // The data directory is a file: every save fails.
  dir_.WriteFile("blocked", "x");
  config::Shared broken(cfg_->Get(), dir_.Join("blocked"));
  d_.cfg = &broken;
  Json r = PauseAction(d_, "pause");
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>(), "");
  // Memory, link and status all show paused despite the failed save.
  EXPECT_TRUE(broken.paused());
  EXPECT_TRUE(link_->Paused());
  EXPECT_TRUE(BuildStatus(d_).Paused);
}

TEST_F(ActionsTest, PrivateModeKeyLifecycle) {
  auto action = [&](const std::string& a, const std::string& pass) {
    return json::Write(VaultAction(d_, a, pass));
  };
  EXPECT_EQ(action("status", ""), R"({"exists":false,"ok":true,"unlocked":false})");
  // Too short a passphrase refuses creation.
  EXPECT_EQ(action("create", "short"),
            R"({"error":"passphrase must be at least 8 characters","ok":false})");
  EXPECT_EQ(action("create", "correct horse"), R"({"exists":true,"ok":true,"unlocked":true})");
  EXPECT_TRUE(BuildStatus(d_).VaultUnlocked);
  EXPECT_EQ(action("lock", ""), R"({"exists":true,"ok":true,"unlocked":false})");
  // A second lock is harmless and is journalled again.
  EXPECT_EQ(action("lock", ""), R"({"exists":true,"ok":true,"unlocked":false})");
  Json wrong = VaultAction(d_, "unlock", "not the passphrase");
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_EQ(wrong["error"], vault::kErrWrongPassphrase.text);
  EXPECT_EQ(action("unlock", "correct horse"), R"({"exists":true,"ok":true,"unlocked":true})");
  EXPECT_TRUE(BuildStatus(d_).VaultExists);
  EXPECT_TRUE(BuildStatus(d_).VaultUnlocked);
  EXPECT_EQ(action("open", ""), R"({"error":"unknown action: open","ok":false})");
  EXPECT_EQ(
      Ledger(),
      (std::vector<std::string>{
          "private.create|refused: passphrase must be at least 8 characters|failed",
          "private.create|vault key created on this device|ok",
          "private.lock|key dropped from memory|ok",
          "private.lock|key dropped from memory|ok",
          "private.unlock|refused: " + std::string(vault::kErrWrongPassphrase.text) + "|failed",
          "private.unlock|unlocked on this device|ok",
      }));
  // The raw ledger holds neither passphrase.
  std::string ledger = dir_.ReadFile("journal.jsonl");
  EXPECT_EQ(ledger.find("horse"), std::string::npos);
  EXPECT_EQ(ledger.find("not the passphrase"), std::string::npos);
}

TEST_F(ActionsTest, InstalledRecordAnswersThroughTheActions) {
  server::Server srv;
  InstallActions(d_, srv);
  ASSERT_TRUE(srv.StatusFn && srv.Reconnect && srv.Share && srv.Vault && srv.Pair && srv.PairQR &&
              srv.Pause && srv.Update && srv.PolicyGet && srv.PolicySet && srv.Jobs && srv.Undo &&
              srv.Cancel && srv.AgentExec);
  // Doctor is not among the installed actions.
  EXPECT_FALSE(srv.Doctor);
  EXPECT_EQ(srv.StatusFn().DeviceName, "studio");
  EXPECT_EQ(json::Write(*srv.Pause("status")), R"({"ok":true,"paused":false})");
  // ActionsTest gives no job store, so the list is an empty optional.
  EXPECT_FALSE(*srv.Jobs());
  EXPECT_EQ(srv.AgentExec(Context(), {"ls"}, "", "", 0).error().message(),
            "command execution is unavailable on this device");
}

}  // namespace
}  // namespace vesk::app
