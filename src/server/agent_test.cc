// The local-client endpoint "/api/agent", driven as a local AI client and a user at the
// dashboard would: the client posts, the user decides through "/api/consent".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "runner/runner.h"
#include "server/server.h"
#include "server/server_testing.h"

namespace vesk::server {
namespace {

using testing::Client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::StartsWith;

// The fixture gives the server a real runner that shares the fixture's workspace and journal, so
// runner entries such as "exec.run" land in the same ledger as the "agent.*" entries the tests
// read.
class AgentTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    runner_.ws = ws.get();
    runner_.journal = journal.get();
    runner_.pipe_grace = std::chrono::milliseconds(200);
    capabilities::Policy policy;
    // Only echo and sleep go into the allow-list, so ExecThroughTheRunner can show "true" being
    // refused by the runner after the user has approved it; the ASSERT aborts setup if either
    // program is missing from PATH.
    for (const char* name : {"echo", "sleep"}) {
      auto path = LookPath(name);
      ASSERT_TRUE(path);
      policy.exec.allow.push_back({.program = *path});
    }
    runner_.policy = policy;
    // The endpoint reaches the runner only through this hook; the test ExecThroughTheRunner sets
    // it to null to check the "not available" reply.
    srv.AgentExec = [this](const Context& ctx, const std::vector<std::string>& argv,
                           const std::string& dir, const std::string& write_dir,
                           int64_t timeout_sec) -> Result<Json> {
      runner::Request req{.capability = runner::kCapability,
                          .argv = argv,
                          .dir = dir,
                          .timeout_sec = timeout_sec,
                          .write_dir = write_dir};
      // The server's context is passed on so the runner can stop the program when the client goes
      // away, as ClientThatDisconnectsStopsItsCommand checks.
      auto r = runner_.Run(ctx, req);
      // A runner error becomes a failed Result; on success the runner's JSON is what the client
      // later finds under "result".
      if (!r) return Fail(r.error());
      return r->ToJson();
    };
  }

  // Posts `body`, checks the question the user sees, answers it as the user would and
  // returns the client's reply.
  Json AskAndAnswer(const std::string& body, bool approve, const std::string& kind,
                    const std::string& path, const std::string& detail) {
    // The agent POST blocks until the user decides, so it needs its own connection while Do
    // answers on another.
    Client c(port);
    c.Send("POST", "/api/agent", body, {{"Content-Type", "application/json"}});
    auto pending = AwaitPending(1);
    EXPECT_EQ(pending.size(), 1u) << body;
    // With nothing pending there is no id to answer, so an empty Json is returned and the caller's
    // own checks fail instead of indexing an empty vector.
    if (pending.empty()) return Json();
    EXPECT_EQ(pending[0].kind, kind) << body;
    EXPECT_EQ(pending[0].path, path) << body;
    EXPECT_EQ(pending[0].detail, detail) << body;
    Reply d =
        Do("POST", "/api/consent",
           "{\"id\":\"" + pending[0].id + "\",\"approve\":" + (approve ? "true" : "false") + "}");
    // "known":true shows the id matched the waiting question.
    EXPECT_EQ(d.body, "{\"known\":true,\"status\":\"ok\"}\n");
    // Read only after the consent POST, since the server replies to the client only once the
    // question is decided.
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return r.JsonBody();
  }

  // The ledger without the dashboard's own "consent.decision" entries.
  std::vector<std::string> AgentLedger() {
    std::vector<std::string> out;
    for (auto& line : Ledger()) {
      // rfind with position 0 is a prefix test: "consent.decision|..." is dropped while
      // "agent.list|.|approved" and runner lines such as "exec.run|..." are kept.
      if (line.rfind("consent.decision|", 0) != 0) out.push_back(line);
    }
    return out;
  }

  runner::Runner runner_;
};

// Malformed or unusable requests are answered at once: 405 for GET, 400 when the body is not an
// object or a field has the wrong type, and 200 with ok:false for unknown ops (matching is case
// sensitive, so "LIST" fails) or an empty argv.
TEST_F(AgentTest, RefusedBeforeAnythingIsAsked) {
  Start();
  struct Case {
    std::string method, body;
    int status;
    std::string reply;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "", 405, "POST only\n"},
           {"POST", "[]", 400, "bad request\n"},
           {"POST", "", 400, "bad request\n"},
           {"POST", "{\"op\":1}", 400, "bad request\n"},
           {"POST", "{\"op\":\"exec\",\"argv\":\"ls\"}", 400, "bad request\n"},
           {"POST", "{\"op\":\"read\",\"max_bytes\":1.5}", 400, "bad request\n"},
           {"POST", "{\"op\":\"delete\",\"path\":\"a\"}", 200,
            "{\"error\":\"unknown op delete\",\"ok\":false}\n"},
           {"POST", "{\"op\":\"LIST\"}", 200, "{\"error\":\"unknown op LIST\",\"ok\":false}\n"},
           {"POST", "{\"op\":\"exec\",\"argv\":[]}", 200,
            "{\"error\":\"argv is required\",\"ok\":false}\n"},
       }) {
    Reply r = Do(c.method, "/api/agent", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  // None of those requests left a question or a history entry, and none reached the ledger.
  EXPECT_EQ(Do("GET", "/api/consent").body, "{\"history\":[],\"pending\":[]}\n");
  EXPECT_TRUE(Ledger().empty());
}

// A write that the workspace refuses whatever the user answers: nobody is asked, and the
// ledger says it was refused.
TEST_F(AgentTest, WriteIntoTheSnapshotFolderIsRefusedBeforeAnyoneIsAsked) {
  Start();
  // The snapshot folder exists, so the refusal comes from the workspace rule and not from a
  // missing parent.
  ASSERT_TRUE(MkdirAll(dir.Join("ws/.vesk-snapshots/j1")));
  Reply r =
      Do("POST", "/api/agent", R"({"op":"write","path":".vesk-snapshots/j1/a","content":"x"})");
  EXPECT_EQ(r.JsonBody(),
            Json({{"error", "refused: " + ws->Root() +
                                "/.vesk-snapshots holds job snapshots and is never writable; write "
                                "under " +
                                ws->Root() + "/out instead"},
                  {"ok", false}}));
  EXPECT_EQ(Do("GET", "/api/consent").body, "{\"history\":[],\"pending\":[]}\n");
  // The refusal is logged without any consent step before it.
  EXPECT_THAT(Ledger(), ElementsAre("agent.write|.vesk-snapshots/j1/a|refused"));
  EXPECT_FALSE(PathExists(dir.Join("ws/.vesk-snapshots/j1/a")));
}

TEST_F(AgentTest, WithoutGateOrWorkspace) {
  // Gate is cleared before Start so the server starts without it.
  srv.Gate = nullptr;
  Start();
  EXPECT_EQ(Do("POST", "/api/agent", "{\"op\":\"list\"}").body,
            "{\"error\":\"this device cannot serve a local client right now\",\"ok\":false}\n");
}

TEST_F(AgentTest, ApprovedWorkspaceOperations) {
  // 2,000,000 bytes is more than the default read size of 1048576 bytes checked below.
  dir.WriteFile("ws/inbox/big.txt", std::string(2000000, 'b'));
  dir.WriteFile("ws/x", "12345");
  Start();
  const std::string root = ws->Root();

  Json list = AskAndAnswer("{\"op\":\"list\"}", true, "list", ".",
                           "a local AI client wants to list the workspace");
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["root"], root);
  ASSERT_TRUE(list["entries"].is_array());
  // The root listing begins with ".ai-ready", a name this test never writes.
  EXPECT_EQ(list["entries"][0]["name"], ".ai-ready");

  Json empty = AskAndAnswer("{\"op\":\"list\",\"path\":\"raw\"}", true, "list", "raw",
                            "a local AI client wants to list the workspace");
  // An existing but empty folder gives an empty "entries" array, not an error.
  EXPECT_EQ(json::Write(empty), "{\"entries\":[],\"ok\":true,\"root\":" + json::Write(root) + "}");

  Json read = AskAndAnswer("{\"op\":\"read\",\"path\":\"inbox/big.txt\"}", true, "read",
                           "inbox/big.txt", "a local AI client wants to read a file");
  // Without max_bytes the read stops at 1048576 bytes and sets "truncated".
  EXPECT_EQ(read["text"].get<std::string>().size(), 1048576u);
  EXPECT_EQ(read["truncated"], true);
  Json ten = AskAndAnswer("{\"op\":\"read\",\"path\":\"inbox/big.txt\",\"max_bytes\":10}", true,
                          "read", "inbox/big.txt", "a local AI client wants to read a file");
  // max_bytes 10 returns exactly ten bytes and still flags the rest as truncated.
  EXPECT_EQ(json::Write(ten), "{\"ok\":true,\"text\":\"bbbbbbbbbb\",\"truncated\":true}");
  Json folder = AskAndAnswer("{\"op\":\"read\",\"path\":\"inbox\"}", true, "read", "inbox",
                             "a local AI client wants to read a file");
  // Reading a folder is approved and only then fails.
  EXPECT_EQ(json::Write(folder), "{\"error\":\"is a directory\",\"ok\":false}");

  Json missing = AskAndAnswer("{\"op\":\"stat\",\"path\":\"none.txt\"}", true, "stat", "none.txt",
                              "a local AI client wants to look at a path");
  // A missing path is not an error: ok stays true and "exists" is false.
  EXPECT_EQ(json::Write(missing), "{\"exists\":false,\"ok\":true,\"path\":\"none.txt\"}");
  // "../x" reports the 5-byte file written at ws/x, so the leading ".." does not leave the
  // workspace, while the reply keeps the client's spelling of the path.
  Json folded = AskAndAnswer("{\"op\":\"stat\",\"path\":\"../x\"}", true, "stat", "../x",
                             "a local AI client wants to look at a path");
  EXPECT_EQ(folded["exists"], true);
  EXPECT_EQ(folded["path"], "../x");
  EXPECT_EQ(folded["size"], 5);
  EXPECT_EQ(folded["dir"], false);
  // "modified" ends in 'Z', a UTC timestamp.
  EXPECT_EQ(folded["modified"].get<std::string>().back(), 'Z');

  Json write = AskAndAnswer("{\"op\":\"write\",\"path\":\"out/a.txt\",\"content\":\"h\u00e9llo\"}",
                            true, "write", "out/a.txt", "a local AI client wants to write a file");
  // The é takes two bytes in UTF-8, so "héllo" counts as 6 bytes, not 5.
  EXPECT_EQ(json::Write(write), "{\"bytes\":6,\"ok\":true,\"path\":\"out/a.txt\"}");
  EXPECT_EQ(dir.ReadFile("ws/out/a.txt"), "h\u00e9llo");

  // A search with no query is still put to the user, with an empty path, and fails only after
  // approval; the ledger shows it as "agent.search||approved".
  Json search = AskAndAnswer("{\"op\":\"search\"}", true, "search", "",
                             "a local AI client wants to search the workspace");
  EXPECT_EQ(json::Write(search), "{\"error\":\"query is required\",\"ok\":false}");
  Json found = AskAndAnswer("{\"op\":\"search\",\"query\":\"big\"}", true, "search", "big",
                            "a local AI client wants to search the workspace");
  ASSERT_EQ(found["matches"].size(), 1u);
  EXPECT_EQ(found["matches"][0]["path"], "inbox/big.txt");

  // Every approved question is logged once, including the ones whose operation then failed.
  EXPECT_THAT(AgentLedger(),
              ElementsAre("agent.list|.|approved", "agent.list|raw|approved",
                          "agent.read|inbox/big.txt|approved", "agent.read|inbox/big.txt|approved",
                          "agent.read|inbox|approved", "agent.stat|none.txt|approved",
                          "agent.stat|../x|approved", "agent.write|out/a.txt|approved",
                          "agent.search||approved", "agent.search|big|approved"));
}

// A file five bytes over kAgentReadCap shows that a max_bytes far above the cap is held down to
// it.
TEST_F(AgentTest, ReadIsCappedAtSixtyFourMebibytes) {
  dir.WriteFile("ws/huge.txt", std::string(kAgentReadCap + 5, 'h'));
  Start();
  Json r = AskAndAnswer("{\"op\":\"read\",\"path\":\"huge.txt\",\"max_bytes\":1000000000}", true,
                        "read", "huge.txt", "a local AI client wants to read a file");
  EXPECT_EQ(r["text"].get<std::string>().size(), static_cast<size_t>(kAgentReadCap));
  EXPECT_EQ(r["truncated"], true);
}

TEST_F(AgentTest, ExecThroughTheRunner) {
  Start();
  // The question's path is argv[0] and its detail joins argv with spaces; the angle brackets come
  // back unchanged in stdout.
  Json ran = AskAndAnswer("{\"op\":\"exec\",\"argv\":[\"echo\",\"hi <there>\"]}", true, "exec",
                          "echo", "a local AI client wants to run echo hi <there>");
  EXPECT_EQ(ran["ok"], true);
  EXPECT_EQ(ran["result"]["stdout"], "hi <there>\n");
  EXPECT_EQ(ran["result"]["exit_code"], 0);

  // The user approves, yet the runner refuses because "true" is not in the fixture's allow-list.
  Json refused = AskAndAnswer("{\"op\":\"exec\",\"argv\":[\"true\"]}", true, "exec", "true",
                              "a local AI client wants to run true");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "refused: " + *LookPath("true") + " is not in the device allow-list");

  // A denial stops the request before the runner, so no runner entry follows it in the ledger.
  Json denied = AskAndAnswer("{\"op\":\"exec\",\"argv\":[\"sleep\",\"5\"]}", false, "exec", "sleep",
                             "a local AI client wants to run sleep 5");
  EXPECT_EQ(json::Write(denied),
            "{\"denied\":true,\"error\":\"the user did not approve exec on this machine\","
            "\"ok\":false}");

  auto ledger = AgentLedger();
  // ASSERT_GE guards the indexing below; the exact count of 6 is checked after.
  ASSERT_GE(ledger.size(), 6u);
  EXPECT_EQ(ledger[0], "agent.exec|echo|approved");
  EXPECT_THAT(ledger[1], StartsWith("exec.unconfined|"));
  EXPECT_THAT(ledger[2], StartsWith("exec.run|"));
  EXPECT_EQ(ledger[3], "agent.exec|true|approved");
  EXPECT_THAT(ledger[4], StartsWith("exec.refused|"));
  EXPECT_EQ(ledger[5], "agent.exec|sleep|denied");  // and no runner entry after it
  EXPECT_EQ(ledger.size(), 6u);

  // With the hook cleared the user is still asked, and only the approved request fails.
  srv.AgentExec = nullptr;
  Json none = AskAndAnswer("{\"op\":\"exec\",\"argv\":[\"echo\"]}", true, "exec", "echo",
                           "a local AI client wants to run echo");
  EXPECT_EQ(json::Write(none),
            "{\"error\":\"command execution is not available on this device\",\"ok\":false}");
}

TEST_F(AgentTest, NobodyAnswersInTime) {
  Start();
  Client c(port);
  c.Send("POST", "/api/agent", "{\"op\":\"write\",\"path\":\"a\",\"content\":\"x\"}");
  AwaitPending(1);
  // Waiting until the server is blocked on the fake clock keeps the advance from happening before
  // the wait begins.
  clock.AwaitWaiters(1);
  // 300 seconds on the fake clock is enough to pass the consent deadline.
  clock.Advance(std::chrono::seconds(300));
  EXPECT_EQ(c.Read().body,
            "{\"denied\":true,\"error\":\"nobody answered the consent request in time, so nothing "
            "was done\",\"ok\":false}\n");
  // A timeout is logged as "timeout", and no file was written.
  EXPECT_THAT(Ledger(), ElementsAre("agent.write|a|timeout"));
  EXPECT_FALSE(PathExists(dir.Join("ws/a")));
}

// A client that leaves while its question is open ends the wait as a timeout, and the question
// moves from pending to history.
TEST_F(AgentTest, ClientThatDisconnectsWhileAskedEndsTheWaitAsTimeout) {
  Start();
  {
    Client c(port);
    c.Send("POST", "/api/agent", "{\"op\":\"read\",\"path\":\"inbox/a.txt\"}");
    ASSERT_EQ(AwaitPending(1).size(), 1u);
  }  // the client goes away
  // Polls for up to 2000 × 5 ms, about 10 s, for the timeout to reach the ledger.
  for (int i = 0; i < 2000 && Ledger().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(Ledger(), ElementsAre("agent.read|inbox/a.txt|timeout"));
  Json listed = Do("GET", "/api/consent").JsonBody();
  EXPECT_EQ(listed["pending"], Json::array());
  EXPECT_EQ(listed["history"][0]["decision"], "timeout");
}

// An approved command is stopped once its client disconnects.
TEST_F(AgentTest, ClientThatDisconnectsStopsItsCommand) {
  Start();
  auto t0 = std::chrono::steady_clock::now();
  {
    Client c(port);
    c.Send("POST", "/api/agent", "{\"op\":\"exec\",\"argv\":[\"sleep\",\"30\"]}");
    auto pending = AwaitPending(1);
    ASSERT_EQ(pending.size(), 1u);
    Do("POST", "/api/consent", "{\"id\":\"" + pending[0].id + "\",\"approve\":true}");
    // Wait until the program has started.
    for (int i = 0; i < 2000 && AgentLedger().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_THAT(AgentLedger(),
                ElementsAre("agent.exec|sleep|approved", StartsWith("exec.unconfined|")));
  }
  // Up to 4000 × 5 ms, about 20 s, for the runner's closing entry.
  for (int i = 0; i < 4000 && AgentLedger().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto ledger = AgentLedger();
  ASSERT_EQ(ledger.size(), 3u);
  // Only the "exec." prefix is checked; the exact outcome name is not fixed here.
  EXPECT_THAT(ledger[2], StartsWith("exec."));
  // Finishing well under 20 s, against a 30 s sleep, shows the program was stopped rather than
  // left to run.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vesk::server
