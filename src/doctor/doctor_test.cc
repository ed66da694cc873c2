#include "doctor/doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::doctor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FakeView : public journal::View {
 public:
  // Set by each test: {-1, std::nullopt} is an intact chain, a non-negative index the first broken
  // entry, an error a log that could not be read.
  journal::VerifyResult result;
  std::vector<journal::Entry> Tail(int) override { return {}; }
  journal::VerifyResult Verify() override { return result; }
};

class FakeExecutor : public runner::Executor {
 public:
  // Defaults to a zero-valued result, which ExecCheck reads as exit 0 and reports ok.
  vesk::Result<runner::Result> answer = runner::Result{};
  // Mutable because Run is const; it keeps the last request so tests can inspect capability, argv,
  // dir and timeout.
  mutable runner::Request seen;
  vesk::Result<runner::Result> Run(const Context&, runner::Request req) const override {
    seen = req;
    return answer;
  }
};

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  // directory_iterator yields entries in no set order, so the list is sorted before tests compare
  // it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a tools/list reply with n tools named t0 to t(n-1), without a trailing newline; callers
// add the line breaks.
std::string ToolsLine(int n) {
  Json tools = Json::array();
  for (int i = 0; i < n; ++i) tools.push_back({{"name", "t" + std::to_string(i)}});
  return json::Write(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", tools}}}});
}

capabilities::Policy PolicyOf(std::vector<std::string> programs) {
  capabilities::Policy p;
  // One allow rule per program, every other field of the rule left at its default.
  for (auto& prog : programs) p.exec.allow.push_back({.program = prog});
  return p;
}

// Points PATH at a folder of stand-in programs for the length of a test.
class ScopedPath {
 public:
  // Saves PATH (an empty string when it is unset) and writes each name under bin/ as a script that
  // exits 0, with mode 0755. PATH then points only at that folder, so detection finds exactly
  // these names.
  ScopedPath(const testing::TempDir& dir, std::vector<std::string> names) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    for (const auto& n : names) {
      std::string p = dir.WriteFile("bin/" + n, "#!/bin/sh\nexit 0\n");
      ::chmod(p.c_str(), 0755);
    }
    ::mkdir(dir.Join("bin").c_str(), 0700);
    ::setenv("PATH", dir.Join("bin").c_str(), 1);
  }
  // Restores the saved PATH when the test ends, even after a failed expectation.
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class DoctorTest : public ::testing::Test {
 protected:
  // Each test gets its own workspace at "ws" under a fresh temporary folder; the ASSERT aborts
  // SetUp before ws_ is used when it cannot be opened.
  void SetUp() override {
    auto ws = workspace::OpenForTest(tmp_.Join("ws"));
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
  }
  testing::TempDir tmp_;
  std::optional<workspace::Workspace> ws_;
};

TEST_F(DoctorTest, WorkspaceProbeWritesReadsAndCleansUp) {
  // A clean probe leaves no probe folder behind, because the folder it created is empty again when
  // removed.
  Check c = CheckWorkspace(&*ws_);
  EXPECT_EQ(c.status, kOk);
  EXPECT_EQ(c.detail, "readable and writable at " + ws_->Root());
  EXPECT_FALSE(PathExists(ws_->Root() + "/.vesk-doctor"));

  // A folder that held something before keeps it (and stays), with nothing else in it.
  tmp_.WriteFile("ws/.vesk-doctor/keep.txt", "mine");
  // keep.txt makes the folder non-empty, so RemoveProbe's directory removal fails and the folder
  // stays, holding only the user's file.
  EXPECT_EQ(CheckWorkspace(&*ws_).status, kOk);
  EXPECT_EQ(tmp_.ReadFile("ws/.vesk-doctor/keep.txt"), "mine");
  EXPECT_EQ(Names(ws_->Root() + "/.vesk-doctor"), std::vector<std::string>{"keep.txt"});

  // Without a workspace and without a fault, the detail is the general sentence.
  EXPECT_EQ(CheckWorkspace(nullptr).detail, "the sandbox folder could not be opened");
}

TEST(DoctorProbe, FileNamesAreUniquePerRun) {
  // The pid, then a decimal count, then exactly eight lowercase hex digits.
  const std::regex shape("probe-" + std::to_string(::getpid()) + "-[0-9]+-[0-9a-f]{8}\\.txt");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string name = ProbeFileName();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    // insert returns false on a repeat, so any duplicate among the 100 names fails here.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

TEST_F(DoctorTest, ProbesAtTheSameTimeDoNotDisturbEachOther) {
  // 16 threads each probe up to 20 times and stop at their first fail, keeping that result for the
  // expectation below.
  constexpr int kRuns = 16;
  std::vector<Check> results(kRuns);
  {
    // jthreads join when this block ends, so every probe has finished before the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRuns; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 20 && results[i].status != kFail; ++round) {
          results[i] = CheckWorkspace(&*ws_);
        }
      });
    }
  }
  for (const auto& r : results) EXPECT_EQ(r.status, kOk) << r.detail;
  // The last removal finds the folder empty, so neither a probe nor the folder remains.
  EXPECT_FALSE(PathExists(ws_->Root() + "/.vesk-doctor"));
}

TEST(DoctorShared, CallersDuringARunShareIt) {
  SharedRun shared;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // slow counts its run, then blocks until `release`, holding the first run open while the other
  // callers arrive.
  auto slow = [&] {
    int n = ++runs;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    Report r;
    r.version = "run " + std::to_string(n);
    return r;
  };
  constexpr int kCallers = 8;
  std::vector<std::string> got(kCallers);
  {
    std::vector<std::jthread> callers;
    // The spin below waits until this first caller is inside slow, so it owns the flight before
    // any late caller starts.
    callers.emplace_back([&] { got[0] = shared.Run(slow).version; });
    while (runs.load() == 0) std::this_thread::yield();
    // These seven callers find the flight in progress and wait on it rather than calling slow.
    for (int i = 1; i < kCallers; ++i) {
      callers.emplace_back([&, i] { got[i] = shared.Run(slow).version; });
    }
    // Give the late callers time to queue behind the run in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    // Wakes slow; leaving the block then joins every caller.
    cv.notify_all();
  }
  // One run served all eight callers, and each got the first run's report.
  EXPECT_EQ(runs.load(), 1);
  for (const auto& v : got) EXPECT_EQ(v, "run 1");
  // The next caller after the run ended starts a fresh one.
  EXPECT_EQ(shared.Run(slow).version, "run 2");
}

TEST_F(DoctorTest, WorkspaceProbeFailures) {
  // A file in the way of the probe folder: the write fails and nothing is removed.
  tmp_.WriteFile("ws/.vesk-doctor", "in the way");
  // A plain file named like the probe folder makes the write fail; the check reports fail and the
  // file stays untouched.
  Check c = CheckWorkspace(&*ws_);
  EXPECT_EQ(c.status, kFail);
  EXPECT_THAT(c.detail, StartsWith("the sandbox folder is not writable: "));
  EXPECT_EQ(tmp_.ReadFile("ws/.vesk-doctor"), "in the way");

  // A link leading outside: refused, and nothing is written or removed outside.
  testing::TempDir outside;
  outside.WriteFile("theirs.txt", "theirs");
  ASSERT_EQ(::unlink((ws_->Root() + "/.vesk-doctor").c_str()), 0);
  // The probe folder is now a link to another folder; the write is refused as escaping, and
  // nothing lands in the other folder.
  ASSERT_EQ(::symlink(outside.path().c_str(), (ws_->Root() + "/.vesk-doctor").c_str()), 0);
  c = CheckWorkspace(&*ws_);
  EXPECT_EQ(c.status, kFail);
  EXPECT_EQ(c.detail, "the sandbox folder is not writable: path escapes workspace");
  EXPECT_EQ(Names(outside.path()), std::vector<std::string>{"theirs.txt"});

  // The workspace moved aside and a link to another folder put in its place: the line says
  // so rather than call the other folder readable and writable, and nothing is written there.
  ASSERT_EQ(::unlink((ws_->Root() + "/.vesk-doctor").c_str()), 0);
  // The root path now leads to another folder while the workspace still holds the original;
  // CheckRoot reports this before any write.
  ASSERT_EQ(::rename(ws_->Root().c_str(), (ws_->Root() + "-aside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), ws_->Root().c_str()), 0);
  c = CheckWorkspace(&*ws_);
  EXPECT_EQ(c.status, kFail);
  EXPECT_EQ(c.detail, "the workspace " + ws_->Root() +
                          " was moved or replaced since the agent started; restart it");
  EXPECT_EQ(Names(outside.path()), std::vector<std::string>{"theirs.txt"});
}

TEST(DoctorChecks, Journal) {
  FakeView view;
  EXPECT_EQ(CheckJournal(nullptr).detail, "the journal could not be opened");
  // Index -1 with no error is an intact chain.
  view.result = {-1, std::nullopt};
  Check ok = CheckJournal(&view);
  EXPECT_EQ(ok.status, kOk);
  EXPECT_EQ(ok.detail, "hash chain verifies");
  // A read error gives fail with its message, even though the index is -1.
  view.result = {-1, Error("open /x/journal.jsonl: permission denied")};
  EXPECT_EQ(CheckJournal(&view).detail,
            "the log could not be read: open /x/journal.jsonl: permission denied");
  EXPECT_EQ(CheckJournal(&view).status, kFail);
}

TEST(DoctorChecks, JournalWithAnEditedThirdEntry) {
  testing::TempDir tmp;
  std::string path = tmp.Join("journal.jsonl");
  {
    // The journal lives in its own block so it is closed before the file is edited.
    auto j = journal::Journal::Open(path);
    ASSERT_TRUE(j) << j.error().message();
    for (int i = 0; i < 4; ++i) (*j)->Append("test.entry", "n" + std::to_string(i), "ok");
  }
  std::string text = tmp.ReadFile("journal.jsonl");
  size_t at = text.find("\"n2\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 4, "\"X2\"");
  tmp.WriteFile("journal.jsonl", text);
  // A read-only view of the edited file is enough for Verify.
  journal::Reader reader(path);
  Check c = CheckJournal(&reader);
  EXPECT_EQ(c.status, kFail);
  EXPECT_EQ(c.detail,
            "the log was edited: first broken link at line 3; run --journal-archive to set the old "
            "chain aside UNCHANGED and start a clean one");
}

TEST(DoctorChecks, PolicyAndSandbox) {
  // The reason, when given, appears in parentheses before the deny-all note.
  EXPECT_EQ(CheckPolicy(std::nullopt).detail, "could not be read; treating the device as deny-all");
  EXPECT_EQ(CheckPolicy(std::nullopt, "/d", "read /d/policy.json: is a directory").detail,
            "could not be read (read /d/policy.json: is a directory); treating the device as "
            "deny-all");
  // An empty allow-list with no folder skips the link lookup and shows the safe-default sentence.
  Check empty = CheckPolicy(capabilities::Policy{});
  EXPECT_EQ(empty.status, kWarn);
  EXPECT_EQ(empty.detail,
            "no program is allowed yet, so nothing can run (this is the safe default)");
  // Programs as stored, sorted in byte order: the blank-led one first.
  Check listed = CheckPolicy(PolicyOf({"pandoc", "/usr/bin/magick", " ffmpeg"}));
  EXPECT_EQ(listed.status, kOk);
  EXPECT_EQ(listed.detail, "allowed programs:  ffmpeg, /usr/bin/magick, pandoc");

  EXPECT_EQ(CheckSandbox("").status, kWarn);
  EXPECT_EQ(CheckSandbox("").detail,
            "no OS confinement found (install bubblewrap on Linux); commands would run with the "
            "grant unchecked by the kernel");
  EXPECT_EQ(CheckSandbox("bubblewrap").detail, "kernel confinement active: bubblewrap");
  EXPECT_EQ(CheckSandbox("bubblewrap").status, kOk);
  // A bubblewrap without --bind-fd confines, but binds folders by path.
  EXPECT_EQ(CheckSandbox("bubblewrap", true).status, kWarn);
  EXPECT_EQ(CheckSandbox("bubblewrap", true).detail,
            "kernel confinement active: bubblewrap, but it is older than 0.8 (no --bind-fd), so "
            "folders are bound by path and one swapped for a link just before a run could be "
            "followed; update bubblewrap");
}

TEST(DoctorChecks, EnginesFollowWhatIsInstalledAndAllowed) {
  testing::TempDir tmp;
  ScopedPath path(tmp, {"pandoc", "pdftotext", "ffmpeg", "ffprobe", "convert"});
  // convert is installed but not allowed; pdftotext and pandoc are both usable.
  auto checks = CheckEngines(PolicyOf({"pdftotext", "pandoc", "ffprobe", "magick"}));
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].name, "engines.documents");
  EXPECT_EQ(checks[0].status, kOk);
  EXPECT_EQ(checks[0].detail, "document conversion ready via pandoc, pdftotext");
  EXPECT_EQ(checks[1].name, "engines.video");
  EXPECT_EQ(checks[1].detail, "video editing ready via ffprobe");
  EXPECT_EQ(checks[2].name, "engines.audio");
  EXPECT_EQ(checks[2].status, kWarn);
  EXPECT_EQ(checks[2].detail, "transcription is off: no engine installed and allowed");
  EXPECT_EQ(checks[3].name, "engines.images");
  EXPECT_EQ(checks[3].detail, "image editing is off: no engine installed and allowed");
}

TEST(DoctorChecks, ExecOutcomes) {
  // A null runner fails before any request is made.
  EXPECT_EQ(ExecCheck(Context(), nullptr).detail, "the runner is not available");
  EXPECT_EQ(ExecCheck(Context(), nullptr).status, kFail);

  FakeExecutor fake;
  // Exit 0 and 7 ms appear as they are in the ok sentence.
  fake.answer = runner::Result{.exit_code = 0, .duration_ms = 7};
  Check ok = ExecCheck(Context(), &fake);
  EXPECT_EQ(ok.status, kOk);
  EXPECT_EQ(ok.detail, "ran echo under the policy, exit 0 in 7ms");
  EXPECT_EQ(fake.seen.capability, "exec.sandboxed");
  EXPECT_THAT(fake.seen.argv, ElementsAre("echo", "vesk-doctor"));
  // The probe runs with no working or writable folder set.
  EXPECT_EQ(fake.seen.dir, "");
  EXPECT_EQ(fake.seen.write_dir, "");
  EXPECT_EQ(fake.seen.timeout_sec, 20);

  struct Case {
    vesk::Result<runner::Result> answer;
    const char* status;
    const char* detail;
  };
  // A refusal gives warn, a timeout fail, and a non-zero exit warn with stderr trimmed to "bad
  // thing".
  const Case cases[] = {
      {Fail("refused: /usr/bin/echo is not in the device allow-list"), kWarn,
       "no program could be run (refused: /usr/bin/echo is not in the device allow-list)"},
      {runner::Result{.exit_code = -1, .timed_out = true}, kFail,
       "the probe program did not finish in time"},
      {runner::Result{.exit_code = 3, .stderr_text = "\n  bad thing \n"}, kWarn,
       "the probe program exited 3: bad thing"},
  };
  for (const auto& tc : cases) {
    fake.answer = tc.answer;
    Check c = ExecCheck(Context(), &fake);
    EXPECT_EQ(c.status, tc.status);
    EXPECT_EQ(c.detail, tc.detail);
  }
}

TEST(DoctorChecks, McpVerdicts) {
  // The initialize reply has a result but no tools, so it adds nothing to the count.
  std::string init = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"serverInfo\":{}}}\n";
  struct Case {
    vesk::Status served;
    std::string output;
    const char* status;
    std::string detail;
  };
  // Covers the count from the last list, blank lines, an empty list, a line that is not JSON, a
  // JSON array and a serving error that wins over good output.
  const Case cases[] = {
      {Ok(), init + ToolsLine(13) + "\n", kOk, "13 tools, handshake ok"},
      // Blank lines are skipped; a later tools list replaces an earlier count.
      {Ok(), "\n" + ToolsLine(2) + "\n  \n" + ToolsLine(5) + "\n\n", kOk, "5 tools, handshake ok"},
      {Ok(), init, kFail, "the MCP surface answered but advertised no tools"},
      {Ok(), ToolsLine(0) + "\n", kFail, "the MCP surface answered but advertised no tools"},
      {Ok(), init + "not json\n" + ToolsLine(13), kFail,
       "the MCP surface answered with something that is not JSON"},
      {Ok(), "[1,2]\n", kFail, "the MCP surface answered with something that is not JSON"},
      {Fail("write: file already closed"), ToolsLine(13), kFail,
       "the MCP surface did not answer: write: file already closed"},
  };
  for (const auto& tc : cases) {
    Check c = McpVerdict(tc.served, tc.output);
    EXPECT_EQ(c.name, "mcp");
    EXPECT_EQ(c.status, tc.status) << tc.detail;
    EXPECT_EQ(c.detail, tc.detail);
  }
}

TEST_F(DoctorTest, McpHandshakeWithTheInProcessServer) {
  // The in-process server answers both requests and advertises 13 tools.
  Check c = McpCheck(Context(), &*ws_);
  EXPECT_EQ(c.status, kOk);
  EXPECT_EQ(c.detail, "13 tools, handshake ok");
  // A cancelled context ends serving with its error.
  std::stop_source stop;
  // The stop is requested before serving starts, so Serve returns the cancellation error.
  stop.request_stop();
  Check cancelled = McpCheck(Context(stop.get_token()), &*ws_);
  EXPECT_EQ(cancelled.status, kFail);
  EXPECT_EQ(cancelled.detail, "the MCP surface did not answer: context canceled");
}

TEST(DoctorChecks, Gateway) {
  struct Case {
    std::string url;
    bool paired;
    std::string link_error;
    bool live;
    const char* status;
    std::string detail;
  };
  const std::string url = "wss://gw.example/ws/vesk";
  // The rows show the order of precedence: a missing address beats the pairing and link error, and
  // being unpaired beats a link error.
  const Case cases[] = {
      {"", true, "refused", true, kWarn,
       "no gateway configured; the device works locally but cannot be reached from a chat"},
      {url, false, "refused", true, kWarn,
       "gateway " + url + " is configured but this device is not paired yet"},
      {url, true, "the platform refused this device: revoked", true, kFail,
       "the platform refused this device: revoked"},
      {url, true, "", true, kOk, "paired with " + url},
      {url, true, "", false, kOk,
       "paired with " + url + "; the live link is checked while the app runs"},
  };
  for (const auto& tc : cases) {
    Options o;
    o.gateway_url = tc.url;
    o.paired = tc.paired;
    o.link_error = tc.link_error;
    o.live = tc.live;
    Check c = CheckGateway(o);
    EXPECT_EQ(c.name, "gateway");
    EXPECT_EQ(c.status, tc.status);
    EXPECT_EQ(c.detail, tc.detail);
  }
}

// A fresh device: no rules, bubblewrap found, no gateway; the real runner refuses "echo".
TEST_F(DoctorTest, FreshDeviceReport) {
  // A real journal and a real runner, so the refusal of the probe is written to the ledger.
  auto j = journal::Journal::Open(tmp_.Join("journal.jsonl"));
  ASSERT_TRUE(j) << j.error().message();
  runner::Runner run;
  run.ws = &*ws_;
  run.journal = j->get();
  // An empty allow-list, so the runner refuses "echo" and the exec check becomes a warning.
  run.policy = capabilities::Policy{};

  Options o;
  o.workspace = &*ws_;
  o.journal = j->get();
  o.policy = capabilities::Policy{};
  // The policy folder holds no file, so no dangling link is found and the general sentence is
  // used.
  o.policy_dir = tmp_.Join("data");
  o.runner = &run;
  o.sandbox_kind = "bubblewrap";
  o.version = "0.2.0-faza1";
  Report r = doctor::Run(Context(), o);

  EXPECT_EQ(r.version, "0.2.0-faza1");
  EXPECT_EQ(r.os, "linux");
  std::vector<std::string> names, statuses;
  for (const auto& c : r.checks) {
    names.push_back(c.name);
    statuses.push_back(c.status);
  }
  EXPECT_THAT(names, ElementsAre("workspace", "journal", "policy", "sandbox", "engines.documents",
                                 "engines.video", "engines.audio", "engines.images", "exec", "mcp",
                                 "gateway"));
  // Warnings come from the empty policy, the four engines that are off, the refused exec and the
  // missing gateway.
  EXPECT_THAT(statuses, ElementsAre("ok", "ok", "warn", "ok", "warn", "warn", "warn", "warn",
                                    "warn", "ok", "warn"));
  EXPECT_THAT(r.checks[8].detail, StartsWith("no program could be run (refused: "));
  EXPECT_FALSE(r.Failed());
  std::string text = r.Text();
  // The 4 ok checks are workspace, journal, sandbox and mcp.
  EXPECT_THAT(text, StartsWith("Orvel Vesk self-check \xe2\x80\x94 0.2.0-faza1 on linux/" + Arch() +
                               "\nchecks: 4 ok, 7 warn, 0 fail\n"));
  EXPECT_THAT(text,
              HasSubstr("[ ok ] sandbox              kernel confinement active: bubblewrap\n"));
  EXPECT_THAT(text, HasSubstr("[warn] engines.documents    document conversion is off"));
  EXPECT_THAT(text, ::testing::EndsWith(
                        "\n\nwarn means a capability is switched off, not that the device is "
                        "broken.\n"));
  // The runner journalled its refusal of the probe program.
  bool refused = false;
  // The runner journals its refusal as an "exec.refused" entry.
  for (const auto& e : (*j)->Tail(0)) refused |= e.action == "exec.refused";
  EXPECT_TRUE(refused);

  // Without an allow-list the engine checks are left out: 7 checks.
  o.policy.reset();
  // Dropping the policy drops the four engine checks, so 11 checks become 7.
  EXPECT_EQ(doctor::Run(Context(), o).checks.size(), 7u);
}

// A standard folder that leads out of the workspace is a warning of the workspace's, right after
// its probe.
TEST_F(DoctorTest, AStandardFolderLeadingOutIsAWarning) {
  // The workspace root holds "raw", a link to a folder outside it.
  const std::string root = tmp_.Join("linked"), outside = tmp_.Join("photos");
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/raw").c_str()), 0);
  auto ws = workspace::OpenForTest(root);
  ASSERT_TRUE(ws) << ws.error().message();
  Options o;
  o.workspace = &*ws;
  // Only the workspace is given; every other input is absent.
  Report r = doctor::Run(Context(), o);
  ASSERT_GE(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[0].status, kOk);
  EXPECT_EQ(r.checks[1].name, "workspace");
  EXPECT_EQ(r.checks[1].status, kWarn);
  EXPECT_EQ(r.checks[1].detail, root + "/raw is a link to " + outside +
                                    ", outside the workspace; files there cannot be reached");
  EXPECT_EQ(r.checks[2].name, "journal");
}

// Every check fails or is absent, yet every check still runs.
TEST(DoctorReport, NothingAvailableStillRunsEveryCheck) {
  // The 7 checks are workspace, journal, policy, sandbox, exec, mcp and gateway, so index 4 is
  // exec.
  Report r = doctor::Run(Context(), Options{});
  ASSERT_EQ(r.checks.size(), 7u);
  EXPECT_EQ(r.checks[0].status, kFail);
  EXPECT_EQ(r.checks[1].status, kFail);
  EXPECT_EQ(r.checks[4].detail, "the runner is not available");
  EXPECT_TRUE(r.Failed());
}

// An unsafe data directory leads the report as a failure of its own; the workspace that
// could not be opened says why.
TEST(DoctorReport, FolderFaultsAreFailures) {
  Options opts;
  // A one-line fault yields one "data" check, so 8 checks in all.
  opts.data_dir_fault =
      "the data directory /d belongs to another user (uid 65534); move it aside: mv /d /d.old";
  opts.workspace_fault = "the workspace /w can be written by other users (mode 0777)";
  Report r = doctor::Run(Context(), opts);
  ASSERT_EQ(r.checks.size(), 8u);
  EXPECT_EQ(r.checks[0].name, "data");
  EXPECT_EQ(r.checks[0].status, kFail);
  EXPECT_EQ(r.checks[0].detail, opts.data_dir_fault);
  EXPECT_EQ(r.checks[1].name, "workspace");
  EXPECT_EQ(r.checks[1].detail, opts.workspace_fault);
  // Nothing in the refused data directory was read, and the lines that would say so say why.
  EXPECT_EQ(r.checks[2].detail,
            "the journal could not be opened: the data directory is refused, as the data lines "
            "say");
  // The refused-directory reason reaches both the journal sentence and the policy sentence.
  EXPECT_EQ(r.checks[3].detail,
            "could not be read (the data directory is refused, as the data lines say); treating "
            "the device as deny-all");
  // A control character that reached a detail moves no cursor; the lines between problems
  // stay lines.
  opts.workspace_fault = "/w\x1b[2J leads nowhere\nand \x7f";
  // ESC and DEL are shown escaped while the newline stays a line break.
  r = doctor::Run(Context(), opts);
  EXPECT_EQ(r.checks[1].detail, "/w\\x1b[2J leads nowhere\nand \\x7f");
}

TEST(DoctorReport, TextForms) {
  // Version, os, arch and checks in member order.
  Report r{"v1", "linux", "amd64", {{"workspace", kOk, "fine"}, {"journal", kFail, "broken"}}};
  // Names are padded to 20 columns, followed by one separating blank.
  EXPECT_EQ(r.Text(),
            "Orvel Vesk self-check \xe2\x80\x94 v1 on linux/amd64\n"
            "checks: 1 ok, 0 warn, 1 fail\n"
            "[ ok ] workspace            fine\n"
            "[fail] journal              broken\n"
            "fail means something that should work does not; the lines above say what.\n");
  // Both footers; unknown statuses count and tag as ok; long names are not cut.
  Report both{
      "v1",
      "linux",
      "amd64",
      {{"a-name-longer-than-twenty", kWarn, "w"}, {"x", kFail, "f"}, {"odd", "maybe", "?"}}};
  // A name longer than 20 gets only the separating blank, and the status "maybe" is tagged and
  // counted as ok.
  EXPECT_EQ(both.Text(),
            "Orvel Vesk self-check \xe2\x80\x94 v1 on linux/amd64\n"
            "checks: 1 ok, 1 warn, 1 fail\n"
            "[warn] a-name-longer-than-twenty w\n"
            "[fail] x                    f\n"
            "[ ok ] odd                  ?\n"
            "\nwarn means a capability is switched off, not that the device is broken.\n"
            "fail means something that should work does not; the lines above say what.\n");
}

TEST(DoctorReport, JsonForms) {
  Report r{"v<1>", "linux", "amd64", {{"gateway", kWarn, "a & b"}}};
  EXPECT_EQ(json::WriteIndented(r.ToJson()),
            "{\n"
            "  \"version\": \"v\\u003c1\\u003e\",\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"amd64\",\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"gateway\",\n"
            "      \"status\": \"warn\",\n"
            "      \"detail\": \"a \\u0026 b\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // View reorders only the top-level keys; the check object keeps name, status, detail.
  EXPECT_EQ(json::Write(r.View()),
            "{\"arch\":\"amd64\",\"checks\":[{\"name\":\"gateway\",\"status\":\"warn\",\"detail\":"
            "\"a \\u0026 b\"}],\"os\":\"linux\",\"version\":\"v\\u003c1\\u003e\"}");
  // An empty detail is still written.
  EXPECT_EQ(json::Write(Check{"x", kOk, ""}.ToJson()),
            "{\"name\":\"x\",\"status\":\"ok\",\"detail\":\"\"}");
}

}  // namespace
}  // namespace vesk::doctor
