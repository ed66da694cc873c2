/*
 * Drives Dispatch end to end against a real test workspace, journal and consent gate, with a fake
 * clock, a fake executor and a send function that records every outgoing message. Each test feeds
 * JSON text through Run, then checks three records: the messages sent, the journal's
 * "action|detail|decision" lines and the gate's history. DecideNext answers the handlers'
 * questions from a second thread that polls the gate, and deadlines move only when a test advances
 * the fake clock. The last tests check how receipt values are rendered as text, including stack
 * use at the JSON nesting limit.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/fs.h"
#include "testing/stack.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

// Records each request and returns a fixed result: program "/bin/" plus the first argument, exit
// code 3 and output "out". This lets tests check exactly what the dispatcher passed on. An empty
// argv fails.
class FakeExecutor : public runner::Executor {
 public:
  vesk::Result<runner::Result> Run(const Context&, runner::Request req) const override {
    calls.push_back(req);
    if (req.argv.empty()) return Fail("refused: empty argv");
    runner::Result r;
    r.program = "/bin/" + req.argv[0];
    r.argv = req.argv;
    r.dir = req.dir;
    r.exit_code = 3;
    r.stdout_text = "out";
    return r;
  }
  // Mutable because Run is const, yet each call must still be recorded.
  mutable std::vector<runner::Request> calls;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = workspace::OpenForTest(dir_.Join("ws"));
    ASSERT_TRUE(w) << w.error().message();
    ws_ = std::make_unique<workspace::Workspace>(*w);
    auto j = journal::Journal::Open(dir_.Join("journal.jsonl"));
    ASSERT_TRUE(j) << j.error().message();
    journal_ = std::move(*j);
    // The gate's 300 s limit runs on the fake clock, so the shorter message deadlines decide when
    // questions close.
    gate_ = std::make_unique<consent::Gate>(300s, &clock_);
    deps_.send = [this](const Json& m) -> Status {
      // The lock guards sent_ because platform consent requests send from task threads; link_down_
      // makes every send fail.
      std::lock_guard<std::mutex> lock(mu_);
      if (link_down_) return Fail("not connected");
      sent_.push_back(m);
      return Ok();
    };
    deps_.journal = journal_.get();
    deps_.ws = ws_.get();
    deps_.gate = gate_.get();
    deps_.runner = &exec_;
    deps_.tasks = &tasks_;
    deps_.clock = &clock_;
  }
  // Stops and joins dispatched tasks before the members they use are destroyed.
  void TearDown() override { tasks_.StopAndJoin(); }

  std::vector<Json> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // Actions and decisions of the journal, as "action|detail|decision".
  std::vector<std::string> Ledger() {
    std::vector<std::string> out;
    for (const auto& e : journal_->Tail(0))
      out.push_back(e.action + "|" + e.detail + "|" + e.decision);
    return out;
  }
  // Answers the next consent question from another thread.
  std::jthread DecideNext(bool approve) {
    // Polls every millisecond until a question is pending, then answers the first one and exits.
    // The jthread joins when the returned object leaves its block.
    return std::jthread([this, approve] {
      while (true) {
        auto p = gate_->Pending();
        if (!p.empty()) {
          gate_->Decide(p.front().id, approve);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Messages are parsed from text, so handlers see the same JSON types the link would deliver;
  // Dispatch runs on the calling thread.
  void Run(const std::string& json_text) {
    auto m = json::Parse(json_text);
    ASSERT_TRUE(m) << json_text;
    Dispatch(deps_, *m);
  }

  testing::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<workspace::Workspace> ws_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<consent::Gate> gate_;
  FakeExecutor exec_;
  TaskGroup tasks_;
  DispatchDeps deps_;
  std::mutex mu_;
  std::vector<Json> sent_;
  bool link_down_ = false;
};

TEST_F(DispatchTest, ListStatSearchReplyFirstThenJournal) {
  dir_.WriteFile("ws/out/a.txt", "hello");
  Run(R"({"type":"fs_list","id":"1","path":"out"})");
  Run(R"({"type":"fs_stat","id":"2","path":"out/a.txt"})");
  Run(R"({"type":"fs_stat","id":"3","path":"missing"})");
  Run(R"({"type":"fs_search","id":"4","query":"a.txt"})");
  Run(R"({"type":"fs_search","id":"5"})");
  // Six replies are expected, including the missing stat, the query-less search and the unknown
  // folder; only list and search appear in the journal.
  Run(R"({"type":"fs_list","id":"6","path":"nope"})");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(
      json::Write(sent[0]).rfind(R"({"data":{"entries":[{"name":"a.txt","path":"out/a.txt")", 0),
      0u);
  EXPECT_EQ(sent[0]["data"]["path"], "out");
  EXPECT_EQ(sent[1]["data"]["name"], "a.txt");
  EXPECT_EQ(sent[1]["data"]["size"], 5);
  EXPECT_EQ(sent[1]["data"]["dir"], false);
  EXPECT_EQ(sent[2]["ok"], false);
  EXPECT_EQ(sent[2]["error"].get<std::string>(),
            "stat " + ws_->Root() + "/missing: no such file or directory");
  EXPECT_EQ(sent[3]["data"]["count"], 1);
  EXPECT_EQ(sent[4]["error"], "query is required");
  EXPECT_EQ(sent[5]["ok"], false);
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 4u);  // stat writes nothing
  EXPECT_EQ(ledger[0], "workspace.list|out|server");
  EXPECT_EQ(ledger[1], "workspace.search|a.txt|1 matches");
  EXPECT_EQ(ledger[2], "workspace.search||query is required");
  EXPECT_EQ(ledger[3].rfind("workspace.list|nope|open ", 0), 0u);
}

TEST_F(DispatchTest, ReadAndWriteAskConsent) {
  dir_.WriteFile("ws/notes.txt", "0123456789");
  {
    auto decider = DecideNext(true);
    // A limit of 4 truncates the ten-byte file to "0123".
    Run(R"({"type":"fs_read","id":"r1","path":"notes.txt","limit":4,"detail":"why"})");
  }
  {
    auto decider = DecideNext(true);
    // A limit of 0.5 is positive but truncates to 0, so the read returns empty content marked as
    // truncated.
    Run(R"({"type":"fs_read","id":"r2","path":"notes.txt","limit":0.5})");
  }
  {
    auto decider = DecideNext(false);
    Run(R"({"type":"fs_write","id":"w1","path":"x.txt","content":"abc"})");
  }
  {
    auto decider = DecideNext(true);
    // The approved write creates the missing parent folders deep/new.
    Run(R"({"type":"fs_write","id":"w2","path":"deep/new/x.txt","content":"abc"})");
  }
  {
    auto decider = DecideNext(true);
    // Reading a directory is asked like any read and fails only after approval.
    Run(R"({"type":"fs_read","id":"r3","path":"deep"})");
  }
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(json::Write(sent[0]["data"]),
            R"({"content":"0123","path":"notes.txt","size":4,"truncated":true})");
  EXPECT_EQ(json::Write(sent[1]["data"]),
            R"({"content":"","path":"notes.txt","size":0,"truncated":true})");
  EXPECT_EQ(sent[2]["error"], "refused: the user did not approve writing x.txt");
  EXPECT_EQ(json::Write(sent[3]["data"]), R"({"bytes":3,"path":"deep/new/x.txt"})");
  EXPECT_EQ(dir_.ReadFile("ws/deep/new/x.txt"), "abc");
  EXPECT_EQ(sent[4]["error"], "is a directory");
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 5u);
  EXPECT_EQ(ledger[0], "workspace.read|notes.txt|approved");
  EXPECT_EQ(ledger[2], "consent.write|x.txt|denied");
  EXPECT_EQ(ledger[3], "workspace.write|deep/new/x.txt|approved");
  EXPECT_EQ(ledger[4], "workspace.read|deep|is a directory");
  auto history = gate_->History();
  // Every read and write here reached the gate, including the one that later failed, so there are
  // five questions.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0].kind, "read");
  EXPECT_EQ(history[0].detail, "why");
}

// A write that the workspace refuses whatever the answer is refused before anyone is asked,
// and journalled as a write that failed.
TEST_F(DispatchTest, WriteIntoTheSnapshotFolderIsRefusedWithoutAQuestion) {
  ASSERT_TRUE(MkdirAll(ws_->Root() + "/.vesk-snapshots/j1"));
  Run(R"({"type":"fs_write","id":"w1","path":".vesk-snapshots/j1/x.txt","content":"planted"})");
  const std::string refusal = "refused: " + ws_->Root() +
                              "/.vesk-snapshots holds job snapshots and is never writable; write "
                              "under " +
                              ws_->Root() + "/out instead";
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"], refusal);
  // The refusal came before any question reached the gate.
  EXPECT_TRUE(gate_->History().empty());
  EXPECT_EQ(Ledger(),
            std::vector<std::string>{"workspace.write|.vesk-snapshots/j1/x.txt|" + refusal});
  EXPECT_FALSE(PathExists(ws_->Root() + "/.vesk-snapshots/j1/x.txt"));
}

TEST_F(DispatchTest, ConsentTimeoutUsesMessageDeadline) {
  dir_.WriteFile("ws/notes.txt", "x");
  // Run blocks in the gate on its own thread; AwaitWaiters(1) waits until the deadline is
  // registered before time moves.
  std::jthread t([&] { Run(R"({"type":"fs_read","id":"r","path":"notes.txt"})"); });
  clock_.AwaitWaiters(1);
  // At 59 s the default 60 s deadline has not passed, so no reply has been sent.
  clock_.Advance(59s);
  EXPECT_TRUE(Sent().empty());
  // The sixtieth second closes the question, and the read replies with the time-out text.
  clock_.Advance(1s);
  t.join();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"],
            "the user did not answer in time, so reading notes.txt did not run; the question was "
            "closed in their Orvel Vesk window");
  EXPECT_EQ(Ledger().back(), "consent.read|notes.txt|timeout");
  // A fraction of a millisecond is above 0 and truncates to an immediate time-out.
  Run(R"({"type":"fs_read","id":"r","path":"notes.txt","timeout_ms":0.5})");
  EXPECT_EQ(Ledger().back(), "consent.read|notes.txt|timeout");
}

TEST_F(DispatchTest, ReplyOnlyWithStringIdAndFailedSendIsJournalled) {
  // A missing id, a numeric id and an empty id all give no reply, yet each list is still
  // journalled.
  Run(R"({"type":"fs_list","path":""})");
  Run(R"({"type":"fs_list","id":7,"path":""})");
  Run(R"({"type":"fs_list","id":"","path":""})");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Ledger().size(), 3u);
  // With the link down the reply fails, and that failure is journalled before the list's own
  // entry.
  link_down_ = true;
  Run(R"({"type":"fs_list","id":"x","path":""})");
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 5u);
  EXPECT_EQ(ledger[3], "tunnel.reply_fail|not connected|error");
  EXPECT_EQ(ledger[4], "workspace.list||server");
}

TEST_F(DispatchTest, UnknownTypesProduceNothing) {
  // A different case, a missing type, a non-string type, an empty type and an unknown type: none
  // of them sends or journals anything.
  for (const char* m : {R"({"type":"FS_LIST","id":"1"})", R"({"id":"1"})", R"({"type":7,"id":"1"})",
                        R"({"type":"","id":"1"})", R"({"type":"nope","id":"1"})"}) {
    Run(m);
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(DispatchTest, FileOffers) {
  // Only this offer is stored. The empty path is dropped silently, and the later offers are
  // rejected and journalled.
  Run(R"({"type":"file_offer","path":"inbox/doc.txt","content":"data"})");
  Run(R"({"type":"file_offer","path":"","content":"data"})");
  Run(R"({"type":"file_offer","path":".vesk-snapshots/j1/x","content":"evil"})");
  // The link is created before its target exists; MkdirAll then creates the snapshot folder so
  // that the link resolves.
  ASSERT_EQ(symlink((ws_->Root() + "/.vesk-snapshots").c_str(), (ws_->Root() + "/snap").c_str()), 0)
      << "symlink";
  ASSERT_TRUE(MkdirAll(ws_->Root() + "/.vesk-snapshots"));
  Run(R"({"type":"file_offer","path":"snap/x","content":"evil"})");
  // A link leading out of the workspace is rejected in the same way as a link into the snapshot
  // folder.
  ASSERT_EQ(symlink("/etc", (ws_->Root() + "/etc").c_str()), 0);
  Run(R"({"type":"file_offer","path":"etc/evil","content":"evil"})");
  EXPECT_EQ(dir_.ReadFile("ws/inbox/doc.txt"), "data");
  EXPECT_FALSE(PathExists(ws_->Root() + "/.vesk-snapshots/j1/x"));
  EXPECT_FALSE(PathExists(ws_->Root() + "/.vesk-snapshots/x"));
  auto sent = Sent();
  // Only the stored offer sends file_stored; offers never reply to an id.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::Write(sent[0]), R"({"path":"inbox/doc.txt","type":"file_stored"})");
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[0], "workspace.download|inbox/doc.txt|server");
  EXPECT_EQ(ledger[1], "workspace.reject|.vesk-snapshots/j1/x|path escapes workspace");
  EXPECT_EQ(ledger[2], "workspace.reject|snap/x|path escapes workspace");
  EXPECT_EQ(ledger[3], "workspace.reject|etc/evil|path escapes workspace");
}

TEST_F(DispatchTest, SysInfoToolCallAndReceipts) {
  Run(R"({"type":"sys_info","id":"s"})");
  // A trailing space in the capability is enough to refuse the call before the executor runs.
  Run(R"({"type":"tool_call","id":"t1","capability":"exec.sandboxed ","args":{"argv":["echo"]}})");
  Run(R"({"type":"tool_call","id":"t2","capability":"exec.sandboxed",
          "args":{"argv":["echo","",3,"x"],"dir":"out","timeout_sec":2.9}})");
  // Non-object args give an empty argv, which the fake executor refuses.
  Run(R"({"type":"tool_call","id":"t3","capability":"exec.sandboxed","args":"nope"})");
  // Keys come out sorted, and 1e6 and 0.00001 take their scientific forms in the rendered receipt.
  Run(R"({"type":"reply","ok":true,"data":{"b":1,"a":"x","c":[1e6,0.00001,2.5]}})");
  Run(R"({"type":"reply"})");
  Run(R"({"type":"reply","ok":false,"error":"bad"})");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0]["data"]["report"].is_object());
  EXPECT_TRUE(sent[0]["data"]["lines"].is_array());
  EXPECT_EQ(sent[1]["error"], "unknown capability: exec.sandboxed ");
  EXPECT_EQ(sent[2]["data"]["exit_code"], 3);
  // Only t2 and t3 reach the executor; t1 stops at the capability check.
  ASSERT_EQ(exec_.calls.size(), 2u);
  EXPECT_EQ(exec_.calls[0].argv, (std::vector<std::string>{"echo", "", "x"}));
  EXPECT_EQ(exec_.calls[0].timeout_sec, 2);
  EXPECT_EQ(exec_.calls[0].dir, "out");
  EXPECT_EQ(exec_.calls[0].write_dir, "");
  EXPECT_EQ(sent[3]["error"], "refused: empty argv");
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 5u);
  EXPECT_EQ(ledger[0], "system.info||linux");
  EXPECT_EQ(ledger[1], "tool.refused|exec.sandboxed |unknown");
  EXPECT_EQ(ledger[2], "platform.receipt|map[a:x b:1 c:[1e+06 1e-05 2.5]]|ok");
  EXPECT_EQ(ledger[3], "platform.receipt|<nil>|refused");
  EXPECT_EQ(ledger[4], "platform.receipt|bad|refused");
}

TEST_F(DispatchTest, PlatformConsentRequestRunsOnItsOwnTask) {
  // Run returns as soon as the task starts, so the decider and then the tasks are joined before
  // the sent message is checked.
  auto decider = DecideNext(true);
  Run(R"({"type":"consent_request","id":"c","path":"inbox/up.bin"})");
  decider.join();
  tasks_.StopAndJoin();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::Write(sent[0]),
            R"({"approved":true,"path":"inbox/up.bin","type":"consent_result"})");
  EXPECT_EQ(Ledger().back(), "consent.server_request|inbox/up.bin|approved");
  EXPECT_EQ(gate_->History().back().kind, "upload");
}

TEST(RenderValueTest, GoForms) {
  // 100000 has exponent 5 and stays fixed, while 1e6 reaches 6 and switches; 0.0001 (exponent -4)
  // is fixed, while 1e-5 is scientific.
  EXPECT_EQ(FormatFloatG(3), "3");
  EXPECT_EQ(FormatFloatG(100000), "100000");
  EXPECT_EQ(FormatFloatG(1e6), "1e+06");
  EXPECT_EQ(FormatFloatG(1234567), "1.234567e+06");
  EXPECT_EQ(FormatFloatG(0.0001), "0.0001");
  EXPECT_EQ(FormatFloatG(1e-5), "1e-05");
  EXPECT_EQ(FormatFloatG(1e300), "1e+300");
  // Keys are sorted at every level, and null renders as <nil>.
  Json nested = {{"k", {{"z", nullptr}, {"a", true}}}};
  EXPECT_EQ(RenderValue(&nested), "map[k:map[a:true z:<nil>]]");
}

// A receipt's data at the nesting limit renders within half the least stack any thread of
// the agent gets (json_test.cc measures the copies and writes).
TEST(RenderValueTest, ValueAtTheNestingLimitFitsHalfAThreadStack) {
  const int levels = json::kMaxDepth;
  std::string text;
  // Even levels open an object with key "a" and odd levels open an array, alternating down to
  // kMaxDepth.
  for (int i = 0; i < levels; ++i) text += i % 2 ? "[" : R"({"a":)";
  text += "1";
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
  std::string want;
  // Objects render as "map[a:" and arrays as "[", and each level closes with one ']'.
  for (int i = 0; i < levels; ++i) want += i % 2 ? "[" : "map[a:";
  want += "1" + std::string(levels, ']');
  // Both parsing and rendering run on the 4 MiB stack, so either overflowing it fails the test.
  testing::RunWithStack(4 << 20, [&] {
    auto v = json::Parse(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(RenderValue(&*v), want);
  });
}

}  // namespace
}  // namespace vesk::app
