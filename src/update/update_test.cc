/*
 * Tests the update helpers: comparing the running build stamp with the published one, deriving the
 * download page from the gateway URL, fetching the published stamp over HTTP, choosing an install
 * plan from what the machine has, applying that plan, running a command with combined output, and
 * the wait after applying. Fetch runs against a fake platform's HTTP server or a test server that
 * never answers. PlanFor and Apply run against a FakeMachine, whose lambdas answer the file
 * checks, the effective uid and each command run. CheckAfterApply runs against a FakeClock that
 * moves only when the test advances it.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/text.h"
#include "httpc/test_server.h"
#include "testing/fake_platform.h"

namespace vesk::update {
namespace {

using vesk::testing::FakePlatform;
using vesk::testing::HttpReply;

// Builds a plain-text reply with the given status and body, the form every Fetch case below is
// served in.
HttpReply Text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

// The cases show that only a later published stamp counts as outdated and that white space around
// either value is ignored. A current value of dev, empty or only white space never asks for an
// update, and neither does an empty or blank published value.
TEST(UpdateTest, Outdated) {
  struct Case {
    std::string current, published;
    bool want;
  } cases[] = {
      {"2026-10-16T14:39", "2026-11-01T09:00\n", true},
      {"2026-11-01T09:00", "2026-10-16T14:39", false},
      {"2026-10-16T14:39", "2026-10-16T14:39", false},
      {" 2026-10-16T14:39 ", "2026-10-16T14:40", true},
      {"dev", "2099-01-01T00:00", false},
      {"", "2099-01-01T00:00", false},
      {" dev\n", "2099-01-01T00:00", false},
      {"2026-10-16T14:39", "", false},
      {"2026-10-16T14:39", "  \n", false},
  };
  for (const Case& c : cases) {
    // The streamed pair names the failing case in the test output.
    EXPECT_EQ(Outdated(c.current, c.published), c.want) << c.current << " vs " << c.published;
  }
}

// Each case maps wss to https and ws to http, keeps host and port, drops any path and ends in
// /vesk/, whether or not the input path had a trailing slash.
TEST(UpdateTest, Page) {
  EXPECT_EQ(Page("wss://platform.example/ws/vesk/"), "https://platform.example/vesk/");
  EXPECT_EQ(Page("wss://platform.example/"), "https://platform.example/vesk/");
  EXPECT_EQ(Page("ws://127.0.0.1:8080/ws/vesk"), "http://127.0.0.1:8080/vesk/");
}

// Each case serves one reply at /vesk/BUILD. Only a 200 reply whose trimmed content reads as a
// stamp gives a value; other statuses, an empty body, HTML and a space in place of the T all give
// the empty string.
TEST(UpdateTest, FetchReadsTheStampOrNothing) {
  // The reply is 2 + 16 + 1 + 300 = 319 bytes. Only the first 256 are read, so the expected value
  // is those 256 bytes trimmed: the stamp, one space and 237 x's.
  std::string stamp_then_text = "  2026-11-01T09:00 " + std::string(300, 'x');
  struct Case {
    std::string name;
    HttpReply reply;
    std::string want;
  } cases[] = {
      {"stamp and line end", Text(200, "2026-11-01T09:00\n"), "2026-11-01T09:00"},
      {"surrounded by white space", Text(200, "\r\n  2026-11-01T09:00  \n\n"), "2026-11-01T09:00"},
      {"404", Text(404, "2026-11-01T09:00"), ""},
      {"500", Text(500, "2026-11-01T09:00"), ""},
      {"empty", Text(200, ""), ""},
      {"an html page", Text(200, "<!doctype html><html><body>maintenance</body></html>"), ""},
      {"cut to 256 bytes", Text(200, stamp_then_text),
       std::string(text::TrimSpace(stamp_then_text.substr(0, 256)))},
      {"300 bytes of other text", Text(200, std::string(300, 'x')), ""},
      {"not quite a stamp", Text(200, "2026-11-01 09:00"), ""},
  };
  for (const Case& c : cases) {
    FakePlatform fp;
    fp.SetHttp("/vesk/BUILD", c.reply);
    // The gateway URL is given with a trailing slash; the request target is still /vesk/BUILD, as
    // the asserts below check.
    EXPECT_EQ(Fetch(fp.GatewayUrl() + "/", std::chrono::seconds(10)), c.want) << c.name;
    auto reqs = fp.HttpRequests();
    // Exactly one request per case, so a failing reply is not retried.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/vesk/BUILD");
  }
}

TEST(UpdateTest, FetchFailuresAreEmpty) {
  std::string gateway;
  {
    // The fake platform is destroyed at the end of this block. Its gateway URL then points at
    // nothing listening, so Fetch fails to connect and must give the empty string.
    FakePlatform fp;
    gateway = fp.GatewayUrl();
  }
  EXPECT_EQ(Fetch(gateway, std::chrono::seconds(10)), "");

  httpc::testing::TestServer slow;
  // Hang keeps the request open without answering; with a 200 ms limit Fetch gives up and returns
  // the empty string.
  slow.Set("/vesk/BUILD", httpc::testing::Hang());
  std::string slow_gateway = "ws://127.0.0.1:" + std::to_string(slow.port()) + "/ws/vesk";
  EXPECT_EQ(Fetch(slow_gateway, std::chrono::milliseconds(200)), "");
}

// Holds the paths that exist, the uid and a log of runs, and returns the same preset RunResult for
// every run. The lambdas from Get capture this, so the FakeMachine must outlive the Machine it
// returns.
struct FakeMachine {
  std::set<std::string> files;
  uid_t uid = 1000;
  std::vector<std::pair<std::string, std::vector<std::string>>> runs;
  RunResult next;

  Machine Get() {
    Machine m;
    m.exists = [this](const std::string& p) { return files.count(p) > 0; };
    m.euid = [this] { return uid; };
    m.run = [this](const std::string& program, const std::vector<std::string>& args) {
      runs.emplace_back(program, args);
      return next;
    };
    return m;
  }
};

// The cases fix the order of choice. Without the repository file the plan is manual, and without
// dnf5 or dnf it is manual too. Root runs dnf5 when present, else dnf, directly. A user with
// pkexec runs pkexec with dnf5 as its first argument. A user without pkexec gets a sudo command to
// type.
TEST(UpdateTest, PlanForEveryMachineShape) {
  const std::string repo = "/etc/yum.repos.d/orvel-vesk.repo";
  const std::string dnf5 = "/usr/bin/dnf5", dnf = "/usr/bin/dnf", pkexec = "/usr/bin/pkexec";
  using Args = std::vector<std::string>;
  struct Case {
    std::string name;
    std::set<std::string> files;
    uid_t uid;
    Plan want;
  } cases[] = {
      {"no repository file",
       {dnf5, dnf, pkexec},
       0,
       {"manual",
        "",
        {},
        "This copy was not installed from the repository, so it cannot update itself. Download the "
        "new version from the page."}},
      {"no package manager",
       {repo, pkexec},
       0,
       {"manual",
        "",
        {},
        "No package manager was found to install the update. Download the new version from the "
        "page."}},
      {"root with dnf5 and dnf",
       {repo, dnf5, dnf},
       0,
       {"dnf-repo", dnf5, Args{"upgrade", "-y", "orvel-vesk"},
        "Installs the published build and keeps the previous one available."}},
      {"root with dnf only",
       {repo, dnf},
       0,
       {"dnf-repo", dnf, Args{"upgrade", "-y", "orvel-vesk"},
        "Installs the published build and keeps the previous one available."}},
      {"user with pkexec, dnf5 and dnf",
       {repo, dnf5, dnf, pkexec},
       1000,
       {"dnf-repo", pkexec, Args{dnf5, "upgrade", "-y", "orvel-vesk"},
        "Installs the published build. The system will ask for your password \xe2\x80\x94 in its "
        "own dialog, not in this window."}},
      {"user with dnf only",
       {repo, dnf},
       1000,
       {"manual", "sudo", Args{dnf, "upgrade", "-y", "orvel-vesk"},
        "Run this in a terminal to update: sudo /usr/bin/dnf upgrade -y orvel-vesk"}},
  };
  for (const Case& c : cases) {
    FakeMachine fm;
    fm.files = c.files;
    fm.uid = c.uid;
    Plan got = PlanFor(fm.Get());
    EXPECT_EQ(got.kind, c.want.kind) << c.name;
    EXPECT_EQ(got.program, c.want.program) << c.name;
    EXPECT_EQ(got.args, c.want.args) << c.name;
    EXPECT_EQ(got.note, c.want.note) << c.name;
  }
  // With nothing to look with, nothing exists.
  EXPECT_EQ(PlanFor(Machine{}).kind, "manual");
}

TEST(UpdateTest, ApplyRunsOnlyPlansThatInstallByThemselves) {
  FakeMachine manual;
  manual.files = {"/etc/yum.repos.d/orvel-vesk.repo", "/usr/bin/dnf"};
  // The uid defaults to 1000 and there is no pkexec, so this is the manual sudo case: its note
  // comes back as output, and nothing is run.
  Applied a = Apply(manual.Get());
  EXPECT_EQ(a.output, "Run this in a terminal to update: sudo /usr/bin/dnf upgrade -y orvel-vesk");
  EXPECT_FALSE(a.error);
  EXPECT_TRUE(manual.runs.empty());
  EXPECT_EQ(a.plan.kind, "manual");
  EXPECT_EQ(a.plan.program, "sudo");  // a command for the user, never run here
  EXPECT_FALSE(CanInstall(a.plan));

  FakeMachine root;
  root.files = {"/etc/yum.repos.d/orvel-vesk.repo", "/usr/bin/dnf5"};
  root.uid = 0;
  // Surrounding newlines and spaces show that Apply trims the command's output.
  root.next.output = "\n Upgraded orvel-vesk \n";
  Applied ok = Apply(root.Get());
  EXPECT_EQ(ok.output, "Upgraded orvel-vesk");
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(CanInstall(ok.plan));
  EXPECT_EQ(ok.plan.program, "/usr/bin/dnf5");
  ASSERT_EQ(root.runs.size(), 1u);
  EXPECT_EQ(root.runs[0].first, "/usr/bin/dnf5");
  EXPECT_EQ(root.runs[0].second, (std::vector<std::string>{"upgrade", "-y", "orvel-vesk"}));

  // The same root machine is reused: the failed run keeps its trimmed output, and its error is
  // wrapped with an "update failed: " prefix.
  root.next.output = "Error: no match\n";
  root.next.error = Error("exit status 1");
  Applied failed = Apply(root.Get());
  EXPECT_EQ(failed.output, "Error: no match");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "update failed: exit status 1");
}

// Both streams land in one string in the order they were written. The cat returns at once, which
// shows the child gets no input; otherwise the test would block. A nonzero exit, a signal and a
// missing program each come back as an error with a fixed message form.
TEST(UpdateTest, RunCombinedCapturesBothStreamsWithoutInput) {
  RunResult r = RunCombined("/bin/sh", {"-c", "echo out; echo err >&2; cat; exit 3"});
  EXPECT_EQ(r.output, "out\nerr\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 3");

  RunResult ok = RunCombined("/bin/sh", {"-c", "printf done"});
  EXPECT_EQ(ok.output, "done");
  EXPECT_FALSE(ok.error);

  // The shell sends SIGKILL to itself.
  RunResult killed = RunCombined("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed.error);
  EXPECT_EQ(killed.error->message(), "signal: killed");

  RunResult missing = RunCombined("/nonexistent/pkexec", {});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "fork/exec /nonexistent/pkexec: no such file or directory");
}

TEST(UpdateTest, CheckAfterApplyWaitsHalfASecondOnTheClock) {
  FakeClock clock;
  Time start = clock.Now();
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(CheckAfterApply(clock));
    done = true;
  });
  // Waits until the waiter thread is blocked on the clock, so the advances below cannot happen
  // before the wait begins.
  clock.AwaitWaiters(1);
  // At 499 ms the wait is still pending, so done stays false.
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(done);
  // The last millisecond reaches 500 ms and releases the waiter; join ensures done is read after
  // the thread set it.
  clock.Advance(std::chrono::milliseconds(1));
  waiter.join();
  EXPECT_TRUE(done);
  // The clock moves only by Advance, so exactly 500 ms passed in total.
  EXPECT_EQ(clock.Now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vesk::update
