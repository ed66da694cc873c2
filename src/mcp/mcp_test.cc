/*
 * Tests the MCP server end to end by feeding whole input streams through StringInput into a fresh
 * Server and comparing the exact bytes StringOutput collected. Beside these are unit tests of the
 * line reader, FitText, the tool table, the formatters and the agent-link listener checks. The
 * McpTest fixture owns a temporary workspace, a recording ledger and a scripted executor. Each Run
 * copies the fixture's Deps into a new Server, so a change to deps_ takes effect on the next call.
 * Forwarding tests stand up a local HTTP test server as the agent; listener tests write fake
 * kernel TCP tables into a temporary directory and also check live sockets of this process.
 */
#include "mcp/mcp.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/fs.h"
#include "httpc/test_server.h"
#include "mcp/agent_link.h"
#include "testing/as_user.h"
#include "testing/socket_address.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records what it was asked to run and answers a scripted result.
class FakeExecutor : public runner::Executor {
 public:
  // Run and Admits are const overrides, so the recorded requests and the mutex are mutable, and
  // the lock lets runs from any task append without racing. A set fail_ is returned only after the
  // request is recorded, so tests can count attempted runs even when they fail.
  vesk::Result<runner::Result> Run(const Context&, runner::Request req) const override {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (fail_) return Fail(*fail_);
    return result_;
  }
  // Admits is the pre-check the server makes on a run; a set refuse_ makes it fail, which the exec
  // test uses to show that its refusal is answered ahead of the approval hook's.
  vesk::Status Admits(const runner::Request&) const override {
    if (refuse_) return Fail(*refuse_);
    return Ok();
  }
  mutable std::mutex mu_;
  mutable std::vector<runner::Request> requests_;
  // The scripted result every successful Run returns; tests reset it with {} between scenarios.
  runner::Result result_;
  std::optional<std::string> fail_;
  std::optional<std::string> refuse_;  // Admits' refusal
};

// Keeps every ledger entry in memory, so tests can check that an approved write is logged once and
// that refused or forwarded calls log nothing.
class RecordingAppender : public journal::Appender {
 public:
  journal::Entry Append(std::string_view action, std::string_view detail,
                        std::string_view decision) override {
    journal::Entry e;
    e.action = action;
    e.detail = detail;
    e.decision = decision;
    entries.push_back(e);
    return e;
  }
  std::vector<journal::Entry> entries;
};

// Out of line of the fixture's constructor, where GCC 12 mistakes the destruction of the
// moved-from result for a free of a non-heap object.
[[gnu::noinline]] workspace::Workspace OpenWorkspace(const std::string& root) {
  // Throws rather than returning a Result because the caller is a constructor's initializer list,
  // where a failure can only abort the fixture.
  auto ws = workspace::OpenForTest(root);
  if (!ws) throw std::runtime_error(ws.error().message());
  return std::move(*ws);
}

class McpTest : public ::testing::Test {
 protected:
  McpTest() : ws_(OpenWorkspace(dir_.Join("ws"))) {}

  // Feeds `input` to a fresh server and returns everything it wrote.
  std::string Run(const std::string& input, Status* status = nullptr) {
    // Each Run uses new streams and a new Server built from a copy of deps_, so no state carries
    // over between runs and the returned text is exactly what that one input produced.
    StringInput in(input);
    StringOutput out;
    Server server(deps_, &in, &out);
    Status s = server.Serve(Context());
    if (status) *status = s;
    return out.Text();
  }

  // One tool call's result object.
  Json Call(const std::string& name, Json args) {
    // The request always carries id 1 and fits on one line; the single response line is parsed and
    // its result member returned, or a null Json when the output is not one valid JSON line.
    Json req = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", std::move(args)}}}};
    std::string out = Run(json::Write(req) + "\n");
    auto parsed = json::Parse(TrimNewline(out));
    EXPECT_TRUE(parsed) << out;
    return parsed ? (*parsed)["result"] : Json();
  }
  std::string CallText(const std::string& name, Json args = Json::object(),
                       bool* is_error = nullptr) {
    Json r = Call(name, std::move(args));
    if (is_error) *is_error = r.value("isError", false);
    return r["content"][0].value("text", "");
  }
  // Drops only one trailing newline, which is enough for the single-line responses these tests
  // parse.
  static std::string TrimNewline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // A local server that holds the ledger and approves or refuses everything.
  void Local(bool approve) {
    // Local mode: the server holds the ledger, so the workspace tools act on ws_ directly through
    // exec_ and ledger_; no device is set, so nothing is forwarded.
    deps_.ws = &ws_;
    deps_.record = &ledger_;
    deps_.runner = &exec_;
    deps_.approve = [approve](const Context&, const std::string&, const std::string&,
                              const std::string&) {
      // A refusal carries the reason "nobody is there", which the tool answer shows after
      // "refused: ".
      return std::pair<bool, std::string>(approve, approve ? "" : "nobody is there");
    };
  }

  // dir_ is declared before ws_, so it is built first and ws_ can open a folder inside it.
  testing::TempDir dir_;
  workspace::Workspace ws_;
  RecordingAppender ledger_;
  FakeExecutor exec_;
  Deps deps_;
};

// ---- Protocol ------------------------------------------------------------------------

TEST_F(McpTest, AnswersLinesByTheProtocolTable) {
  // Each case is one line fed to a fresh server. Blank lines and lines without an id get no
  // answer, but a null id still does; member names match whatever their letter case; a wrong-typed
  // "jsonrpc" or "method" counts as invalid JSON (-32700, no id) while a wrong value gets -32600
  // with the id; method and tool names are compared untrimmed; an unknown tool is an isError
  // result, not a JSON-RPC error.
  struct Case {
    std::string line;
    std::string want;  // "" for no answer
  } cases[] = {
      {" \t ", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"a": [1, "<x>"]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"a":[1,"\u003cx\u003e"]},"result":{}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"},
      {"not json", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"},
      {"null",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"not a JSON-RPC 2.0 request"}})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"not a JSON-RPC 2.0 request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":" "})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"not a JSON-RPC 2.0 request"}})"},
      {R"({"JSONRPC":"2.0","Id":"a","METHOD":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","method":"resources/list"})", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"unknown method resources/list"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":" ping"})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"unknown method  ping"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call needs a name"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":" "}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call needs a name"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call needs a name"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call"})", ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"vesk_nope"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"unknown tool vesk_nope","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"vesk_status "}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"unknown tool vesk_status ","type":"text"}],"isError":true}})"},
  };
  // An empty want means the output must be empty; otherwise it must be exactly that line followed
  // by one newline.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.line + "\n"), c.want.empty() ? "" : c.want + "\n") << c.line;
  }
}

TEST_F(McpTest, NestingDeeperThanAThousandIsInvalidJson) {
  // Builds a ping whose id is `depth` nested empty arrays, so the request reaches depth + 1 levels
  // counting its own object.
  auto ping_with_id = [](int depth) {
    return R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}\n";
  };
  // The request object itself is one level.
  EXPECT_EQ(Run(ping_with_id(999)), R"({"jsonrpc":"2.0","id":)" + std::string(999, '[') +
                                        std::string(999, ']') + R"(,"result":{}})" + "\n");
  // At 999 arrays the line holds 1000 levels and the id is echoed whole; one more array gives 1001
  // levels and the line is rejected as invalid JSON, with no id since it could not be parsed.
  EXPECT_EQ(Run(ping_with_id(1000)),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"
            "\n");
  // Brackets inside strings do not count.
  std::string quoted =
      R"({"jsonrpc":"2.0","method":"ping","id":")" + std::string(20000, '[') + "\\\"\"}\n";
  // Twenty thousand "[" inside a string, ended by an escaped quote, must neither count toward the
  // depth nor end the string early.
  EXPECT_THAT(Run(quoted), HasSubstr(R"("result":{})"));
}

TEST_F(McpTest, IdsAreEchoedAsTheirOwnJsonText) {
  struct Case {
    std::string id;    // as the client wrote it
    std::string echo;  // as it must come back
  } cases[] = {
      {"1.50", "1.50"},
      {"1e3", "1e3"},
      {"-0", "-0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"18446744073709551616", "18446744073709551616"},
      {"null", "null"},
      {R"("a \"b\" \u0041\/ \n")", R"("a \"b\" \u0041\/ \n")"},
      {"\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9\"", "\"\\u2028\\u2029 \xc3\xa9\""},
      {"\"a\xff"
       "b\xc3\"",
       R"("a\ufffdb\ufffd")"},
      {"{ \"k\" : [ 1 , 2.0 , { } ] ,\t\"s\":\"x y\" }", R"({"k":[1,2.0,{}],"s":"x y"})"},
      {"[ ]", "[]"},
      {"[\"]\" , \"}\"]", R"(["]","}"])"},
  };
  for (const auto& c : cases) {
    // Each id is tried as the last member with no spaces and as the first member padded with white
    // space, so the echo depends on neither position nor spacing.
    for (const std::string& line :
         {R"({"jsonrpc":"2.0","method":"ping","id":)" + c.id + "}",
          R"({"id" :  )" + c.id + R"(  , "method":"ping","jsonrpc":"2.0"})"}) {
      EXPECT_EQ(Run(line + "\n"), R"({"jsonrpc":"2.0","id":)" + c.echo +
                                      R"(,"result":{}})"
                                      "\n")
          << line;
    }
    // Error responses echo it the same way.
    EXPECT_EQ(Run(R"({"jsonrpc":"1.0","method":"ping","id":)" + c.id + "}\n"),
              R"({"jsonrpc":"2.0","id":)" + c.echo +
                  R"(,"error":{"code":-32600,"message":"not a JSON-RPC 2.0 request"}})"
                  "\n");
  }
  // The member is found whatever its letter case or escapes; the last one counts.
  EXPECT_EQ(Run(R"({"jsonrpc":"2.0","ID":1,"method":"ping","\u0069d":2.5})"
                "\n"),
            R"({"jsonrpc":"2.0","id":2.5,"result":{}})"
            "\n");
  // A key or string that merely holds "id" is not the member.
  EXPECT_EQ(Run(R"({"jsonrpc":"2.0","method":"ping","params":{"id":3},"x":"\"id\":4"})"
                "\n"),
            "");
}

// A byte-order mark at the start of the line, even after leading spaces that the trim removes,
// makes the line invalid JSON; inside a string value it is kept and echoed as its raw three bytes.
TEST_F(McpTest, AByteOrderMarkIsInvalidJson) {
  const std::string invalid =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid JSON"}})"
      "\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(Run("\xEF\xBB\xBF" + ping + "\n"), invalid);
  EXPECT_EQ(Run("  \xEF\xBB\xBF" + ping + "\n"), invalid);
  // Elsewhere it is an ordinary character.
  EXPECT_EQ(Run("{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBB\xBF\",\"method\":\"ping\"}\n"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"\xEF\xBB\xBF\",\"result\":{}}\n");
}

// The golden file holds the exact tools/list response line, so any change to a tool's name,
// description, schema or member order must be made in testdata/tools_list.jsonl too.
TEST_F(McpTest, ToolsListMatchesTheGoldenAnswer) {
  std::ifstream f(std::string(VESK_SOURCE_DIR) + "/src/mcp/testdata/tools_list.jsonl",
                  std::ios::binary);
  ASSERT_TRUE(f);
  std::string golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                "\n"),
            golden);
}

TEST(FitTextTest, CutsBetweenWrittenCharacters) {
  const std::string a13(13, 'a');
  struct Case {
    std::string text;
    size_t envelope;
    size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      // Fits exactly: unchanged.
      {std::string(40, 'a'), 0, 40, std::string(40, 'a')},
      {"a<b", 0, 8, "a<b"},
      // One byte over: the longest prefix that fits with its note (14 + 2 digits + 23).
      {std::string(40, 'a'), 0, 39, std::string(14, 'a') + "\n[truncated at 14 bytes]"},
      {std::string(40, 'a'), 1, 40, std::string(14, 'a') + "\n[truncated at 14 bytes]"},
      // A two-byte character, an escape and an invalid byte straddling the cut stay whole.
      {a13 + "\xc3\xa9" + std::string(30, 'a'), 0, 39, a13 + "\n[truncated at 13 bytes]"},
      {a13 + "<" + std::string(30, 'a'), 0, 39, a13 + "\n[truncated at 13 bytes]"},
      {a13 + "\xff" + std::string(30, 'a'), 0, 39, a13 + "\n[truncated at 13 bytes]"},
      {a13 + "\n" + std::string(30, 'a'), 0, 39, a13 + "\n[truncated at 13 bytes]"},
      {a13 + "\n" + std::string(30, 'a'), 0, 40, a13 + "\n\n[truncated at 14 bytes]"},
      // The note alone needs 24 bytes.
      {std::string(40, 'a'), 0, 24, "\n[truncated at 0 bytes]"},
      {std::string(40, 'a'), 0, 23, std::nullopt},
      {"", 41, 40, std::nullopt},
  };
  // A fourteenth character "\n" writes two bytes: at limit 39 the cut falls before it (13 + 2 + 2
  // + 23 = 40 is over), at limit 40 it is kept whole. At limit 23 not even "\n[truncated at 0
  // bytes]" (24) fits, giving nullopt, as does an envelope larger than the limit.
  for (const auto& c : cases) {
    EXPECT_EQ(FitText(c.text, c.envelope, c.limit), c.want) << c.text << " " << c.limit;
  }
}

// A local read with max_bytes far above the file size returns the whole file, so the response
// line's size is set by the file's content alone.
TEST_F(McpTest, ToolTextsAreCutToAnEightMebibyteLine) {
  Local(true);
  auto read_line = [&](const std::string& content, const std::string& id = "1") {
    dir_.WriteFile("ws/out/big.txt", content);
    return Run(R"({"jsonrpc":"2.0","id":)" + id +
               R"(,"method":"tools/call","params":{"name":"vesk_fs_read",)"
               R"("arguments":{"path":"out/big.txt","max_bytes":30000000}}})"
               "\n");
  };
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":")";
  const std::string tail = R"(","type":"text"}],"isError":false}})"
                           "\n";
  // room is the written text the line can hold once the fixed head and tail of a result with id 1
  // are counted.
  const size_t room = kMaxResultLine - head.size() - tail.size();
  // Exactly at the limit: unchanged, byte for byte.
  std::string exact(room - 6, 'x');
  exact += "<";
  std::string line = read_line(exact);
  EXPECT_EQ(line.size(), kMaxResultLine);
  EXPECT_TRUE(line == head + std::string(room - 6, 'x') + "\\u003c" + tail);
  // One byte over: the longest prefix that fits with its note ("\n[truncated at " is
  // written in 16 bytes, the count in 7, " bytes]" in 7).
  line = read_line(std::string(room - 5, 'x') + "<");
  EXPECT_EQ(line.size(), kMaxResultLine);
  EXPECT_TRUE(line == head + std::string(room - 30, 'x') + "\\n[truncated at " +
                          std::to_string(room - 30) + " bytes]" + tail);
  // A multi-byte character and an escape straddling the cut are left out whole.
  for (const std::string straddler : {"\xe2\x82\xac", "<", "\xff"}) {
    line = read_line(std::string(room - 32, 'x') + straddler + std::string(100, 'y'));
    EXPECT_EQ(line.size(), kMaxResultLine - 2);
    EXPECT_TRUE(line == head + std::string(room - 32, 'x') + "\\n[truncated at " +
                            std::to_string(room - 32) + " bytes]" + tail);
  }

  // An id too large to leave room for any text.
  std::string huge_id = "\"" + std::string(kMaxResultLine, 'i') + "\"";
  // An id of more than kMaxResultLine bytes overflows the line by itself, leaving no room even for
  // the note, so the call answers -32603; a ping with the same id is answered in full, since only
  // tools/call lines are limited.
  line = read_line("small", huge_id);
  EXPECT_TRUE(line == R"({"jsonrpc":"2.0","id":)" + huge_id +
                          R"(,"error":{"code":-32603,"message":"result too large"}})"
                          "\n");
  // Other responses are never cut.
  EXPECT_TRUE(Run(R"({"jsonrpc":"2.0","method":"ping","id":)" + huge_id + "}\n") ==
              R"({"jsonrpc":"2.0","id":)" + huge_id +
                  R"(,"result":{}})"
                  "\n");
}

// The client's protocolVersion is echoed when the server speaks it; an unknown version, no params
// or params that are not an object all give 2024-11-05.
TEST_F(McpTest, InitializeNegotiatesTheVersionAndReportsTheServer) {
  deps_.version = "0.2.0-faza1";
  auto result = [&](const std::string& params) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize")" +
                       (params.empty() ? "" : ",\"params\":" + params) + "}\n";
    return (*json::Parse(TrimNewline(Run(line))))["result"];
  };
  Json r = result(R"({"protocolVersion":"2025-03-26","capabilities":{}})");
  EXPECT_EQ(r["protocolVersion"], "2025-03-26");
  EXPECT_EQ(r["serverInfo"]["name"], "orvel-vesk");
  EXPECT_EQ(r["serverInfo"]["version"], "0.2.0-faza1");
  EXPECT_EQ(r["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(r["instructions"].get<std::string>().size(), 473u);
  EXPECT_EQ(result(R"({"protocolVersion":"2099-01-01"})")["protocolVersion"], "2024-11-05");
  EXPECT_EQ(result("")["protocolVersion"], "2024-11-05");
  EXPECT_EQ(result("[1]")["protocolVersion"], "2024-11-05");
  // Members come out in byte order of their names.
  std::string raw = Run(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                        "\n");
  // Members are written in byte order of their names, so capabilities comes first in result and
  // protocolVersion sits just before serverInfo.
  EXPECT_THAT(raw, StartsWith(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":)"));
  EXPECT_THAT(raw, HasSubstr(R"(,"protocolVersion":"2024-11-05","serverInfo":{"name":)"));
}

// A string, array, number or null under "arguments" counts as no arguments, so vesk_fs_stat
// reports its missing path instead of a protocol error.
TEST_F(McpTest, ToolCallArgumentsThatAreNotAnObjectCountAsNone) {
  Local(true);
  for (const char* args : {R"("hello")", "[1]", "7", "null"}) {
    std::string line = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
                       R"({"name":"vesk_fs_stat","arguments":)" + args + "}}\n";
    EXPECT_THAT(Run(line), HasSubstr(R"("text":"path is required")")) << args;
  }
}

// A tools/call without an id is still carried out, approval included, but no response line is
// written.
TEST_F(McpTest, ANotificationRunsTheToolAndWritesNothing) {
  Local(true);
  std::string line = R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"vesk_fs_write",)"
                     R"("arguments":{"path":"out/n.txt","content":"hi"}}})";
  EXPECT_EQ(Run(line + "\n"), "");
  EXPECT_EQ(dir_.ReadFile("ws/out/n.txt"), "hi");
}

// The pause gate sits in front of every tool name, unknown ones included, and answers with an
// isError result; protocol methods such as tools/list and initialize still answer while paused.
TEST_F(McpTest, PausedAnswersEveryToolButNotTheProtocol) {
  Local(true);
  deps_.paused = [] { return true; };
  for (const char* name : {"vesk_status", "vesk_fs_list", "vesk_video_plan", "vesk_image_plan",
                           "vesk_transcribe_plan", "vesk_photoshop_plan", "nope"}) {
    bool is_error = false;
    EXPECT_EQ(CallText(name, Json::object(), &is_error), kPausedText) << name;
    EXPECT_TRUE(is_error);
  }
  EXPECT_EQ(std::string(kPausedText).size(), 127u);
  EXPECT_THAT(Run(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                  "\n"),
              HasSubstr("vesk_fs_stat"));
  EXPECT_THAT(Run(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                  "\n"),
              HasSubstr("serverInfo"));
}

// A "\r" is dropped only right before "\n" or at the very end of input; one in mid-line ("b\rc")
// stays, and a blank line comes back as an empty string.
TEST(LineReaderTest, SplitsLinesAndDropsCarriageReturns) {
  StringInput in("a\r\n\nb\rc\nlast\r");
  LineReader r(&in);
  std::vector<std::string> got;
  while (true) {
    auto l = r.Next();
    ASSERT_TRUE(l);
    if (!*l) break;
    got.push_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b\rc", "last"}));
}

// longest is kMaxLine - 1 bytes before its newline and is answered; too_long is one byte more, so
// reading it ends Serve with "line too long" and the ping after it is never answered.
TEST(LineReaderTest, TheLongestLineIsOneByteUnderTheLimit) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping")";
  std::string longest = ping + std::string(kMaxLine - 1 - ping.size() - 1, ' ') + "}";
  ASSERT_EQ(longest.size(), kMaxLine - 1);
  std::string too_long = longest + " ";
  StringInput in(longest + "\n" + too_long + "\n" + ping + "}\n");
  StringOutput out;
  Server server(Deps{}, &in, &out);
  Status s = server.Serve(Context());
  EXPECT_TRUE(out.Text() == "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("line too long"));
}

// Close makes every write fail, so the first response ends Serve with that write error as its own
// message.
TEST(ServeTest, AClosedOutputEndsServingWithTheWriteError) {
  StringInput in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  StringOutput out;
  out.Close();
  Server server(Deps{}, &in, &out);
  Status s = server.Serve(Context());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write: file already closed");
}

// The stop is requested before serving, so Serve returns "context canceled" and the pending ping
// is never answered.
TEST(ServeTest, ACancelledContextIsNoticedAfterTheNextLine) {
  StringInput in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  StringOutput out;
  Server server(Deps{}, &in, &out);
  std::stop_source stop;
  stop.request_stop();
  Status s = server.Serve(Context(stop.get_token()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_EQ(out.Text(), "");
}

// ---- Tool table ----------------------------------------------------------------------

TEST(ToolsTest, ThirteenToolsInOrderWithTheirSchemas) {
  // Tools() is compared by position, so this order is the order tools/list reports.
  Json tools = Tools();
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "vesk_status", "vesk_fs_list", "vesk_fs_read", "vesk_fs_write", "vesk_exec",
                "vesk_fs_search", "vesk_sysinfo", "vesk_capabilities", "vesk_video_plan",
                "vesk_image_plan", "vesk_transcribe_plan", "vesk_photoshop_plan", "vesk_fs_stat"}));
  // Indexes 0, 6 and 7 are vesk_status, vesk_sysinfo and vesk_capabilities, which take no
  // arguments: an empty properties object and no required member.
  for (int i : {0, 6, 7}) {
    EXPECT_EQ(json::Write(tools[i]["inputSchema"]), R"({"properties":{},"type":"object"})");
  }
  // vesk_fs_list's path is optional, so its schema has no required list.
  EXPECT_EQ(json::Write(tools[1]["inputSchema"]),
            R"({"properties":{"path":{"description":"Folder to list; '.' means the sandbox root.",)"
            R"("type":"string"}},"type":"object"})");
  EXPECT_EQ(json::Write(tools[2]),
            R"({"name":"vesk_fs_read","description":"Read a text file inside the sandbox folder. )"
            R"(Requires the user's consent in the Orvel Vesk window.","inputSchema":{"properties":)"
            R"({"max_bytes":{"description":"Optional cap; defaults to 1 MiB.","type":"number"},)"
            R"("path":{"type":"string"}},"required":["path"],"type":"object"}})");
  EXPECT_EQ(tools[3]["inputSchema"]["required"], Json::array({"path", "content"}));
  EXPECT_EQ(tools[8]["inputSchema"]["required"], Json::array({"source", "transcript", "output"}));
  EXPECT_EQ(json::Write(tools[4]["inputSchema"]["properties"]["argv"]),
            R"({"description":"Program and arguments, e.g. [ls, -la].","items":{"type":"string"},)"
            R"("type":"array"})");
  // The em dash in the description is written as raw UTF-8 bytes, not as an escape.
  EXPECT_THAT(tools[7]["description"].get<std::string>(), HasSubstr("right now \xe2\x80\x94 the"));
  // Two calls must write the same text, as each call builds the table afresh.
  EXPECT_EQ(json::Write(Tools()), json::Write(tools));
}

// ---- Workspace tools, locally --------------------------------------------------------

TEST_F(McpTest, WithoutAgentOrLedgerTheWorkspaceToolsSayNobodyAnswers) {
  // A workspace alone, with neither a device to forward to nor the ledger, is not enough for the
  // six workspace tools: each answers the no-agent text as an error, naming the address only once
  // deps_.listen is set.
  deps_.ws = &ws_;
  const std::string nobody =
      "no Orvel Vesk device is answering at the configured address, so nothing was read, written "
      "or run. Start Orvel Vesk, or start this client with --listen set to the address of the "
      "device that is already running.";
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"vesk_fs_list", Json::object()},
           {"vesk_fs_search", {{"query", "x"}}},
           {"vesk_fs_stat", {{"path", "x"}}},
           {"vesk_fs_read", {{"path", "x"}}},
           {"vesk_fs_write", {{"path", "x"}, {"content", ""}}},
           {"vesk_exec", {{"argv", {"ls"}}}}}) {
    bool is_error = false;
    EXPECT_EQ(CallText(name, args, &is_error), nobody) << name;
    EXPECT_TRUE(is_error);
  }
  deps_.listen = "127.0.0.1:9";
  EXPECT_THAT(CallText("vesk_fs_list"),
              StartsWith("no Orvel Vesk device is answering at 127.0.0.1:9, so"));
  // Report tools need neither agent nor ledger: vesk_status names the workspace root and is not an
  // error, and vesk_capabilities without a capabilities function says the build cannot report
  // them.
  bool is_error = true;
  EXPECT_EQ(CallText("vesk_status", Json::object(), &is_error),
            "Orvel Vesk is running on this machine.\nworkspace: " + ws_.Root());
  EXPECT_FALSE(is_error);
  EXPECT_THAT(CallText("vesk_sysinfo"), HasSubstr("System: linux/"));
  EXPECT_EQ(CallText("vesk_capabilities"), "This build cannot report its capabilities.");
}

TEST_F(McpTest, WithTheLedgerButARefusingHookOnlyMetadataWorks) {
  // With the ledger held but every approval refused, list, search and stat still answer because
  // they read only metadata; read, write and exec are refused with the hook's reason, nothing
  // reaches the executor and nothing is logged.
  Local(false);
  dir_.WriteFile("ws/out/a.txt", "hello");
  EXPECT_THAT(CallText("vesk_fs_list", {{"path", "out"}}), HasSubstr("  file  a.txt  5 bytes"));
  // The query is trimmed before searching, as the echoed "a.txt" shows.
  EXPECT_THAT(CallText("vesk_fs_search", {{"query", " a.txt "}}),
              StartsWith("1 match(es) for a.txt:\n  out/a.txt (5 bytes, "));
  EXPECT_THAT(CallText("vesk_fs_stat", {{"path", "out/a.txt"}}), HasSubstr("\"bytes\": 5"));
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"vesk_fs_read", {{"path", "out/a.txt"}}},
           {"vesk_fs_write", {{"path", "out/b.txt"}, {"content", "x"}}},
           {"vesk_exec", {{"argv", {"ls"}}}}}) {
    bool is_error = false;
    EXPECT_EQ(CallText(name, args, &is_error), "refused: nobody is there") << name;
    EXPECT_TRUE(is_error);
  }
  EXPECT_TRUE(exec_.requests_.empty());
  EXPECT_TRUE(ledger_.entries.empty());
  // A write that no answer lets through is refused for what it is, before the hook is asked.
  bool is_error = false;
  // A write into .vesk-snapshots is refused by the workspace itself, so its message appears
  // instead of the hook's "nobody is there".
  EXPECT_EQ(CallText("vesk_fs_write", {{"path", ".vesk-snapshots/j1/b.txt"}, {"content", "x"}},
                     &is_error),
            "refused: " + ws_.Root() +
                "/.vesk-snapshots holds job snapshots and is never writable; write under " +
                ws_.Root() + "/out instead");
  EXPECT_TRUE(is_error);
  // Without any approve function, reads are refused with the no-consent-surface text.
  deps_.approve = nullptr;
  EXPECT_EQ(CallText("vesk_fs_read", {{"path", "out/a.txt"}}),
            "refused: no consent surface is available on this machine: start Orvel Vesk so its "
            "window can ask you");
}

TEST_F(McpTest, LocalReadsWritesAndStats) {
  Local(true);
  dir_.WriteFile("ws/out/long.txt", "0123456789abcdef");
  // A max_bytes of 10 cuts the 16-byte file after ten bytes with a note; without max_bytes the
  // default cap holds the whole file.
  EXPECT_EQ(CallText("vesk_fs_read", {{"path", "out/long.txt"}, {"max_bytes", 10}}),
            "0123456789\n[truncated at 10 bytes]");
  EXPECT_EQ(CallText("vesk_fs_read", {{"path", "out/long.txt"}}), "0123456789abcdef");
  bool is_error = false;
  EXPECT_EQ(CallText("vesk_fs_read", {{"path", "out"}}, &is_error),
            "cannot read out: is a directory");
  EXPECT_TRUE(is_error);

  // Empty content is a valid write and is logged once as mcp.write, with the path as detail and
  // "approved" as the decision.
  EXPECT_EQ(CallText("vesk_fs_write", {{"path", "out/empty.txt"}, {"content", ""}}),
            "wrote 0 bytes to out/empty.txt");
  EXPECT_EQ(dir_.ReadFile("ws/out/empty.txt"), "");
  ASSERT_EQ(ledger_.entries.size(), 1u);
  EXPECT_EQ(ledger_.entries[0].action, "mcp.write");
  EXPECT_EQ(ledger_.entries[0].detail, "out/empty.txt");
  EXPECT_EQ(ledger_.entries[0].decision, "approved");
  // A non-string content and a path that is blank after trimming are both rejected with their own
  // texts.
  EXPECT_EQ(CallText("vesk_fs_write", {{"path", "out/n.txt"}, {"content", 5}}),
            "content is required and must be a string");
  EXPECT_EQ(CallText("vesk_fs_write", {{"path", " "}, {"content", "x"}}), "path is required");

  // A missing path is not an error for stat: the answer is JSON with exists false and members in
  // byte order.
  EXPECT_EQ(CallText("vesk_fs_stat", {{"path", "out/missing"}}, &is_error),
            "{\n  \"exists\": false,\n  \"path\": \"out/missing\"\n}");
  EXPECT_FALSE(is_error);
  // For an existing folder, stat gives bytes, dir, exists, modified (ending in Z) and path, in
  // that order.
  std::string stat = CallText("vesk_fs_stat", {{"path", "out"}});
  EXPECT_THAT(stat, StartsWith("{\n  \"bytes\": "));
  EXPECT_THAT(stat, HasSubstr("\"dir\": true,\n  \"exists\": true,\n  \"modified\": \""));
  EXPECT_THAT(stat, HasSubstr("Z\",\n  \"path\": \"out\"\n}"));
  EXPECT_EQ(CallText("vesk_fs_search", {{"query", "zzz"}}),
            "No file in the sandbox folder matches zzz.");
  EXPECT_EQ(CallText("vesk_fs_search", {{"query", "  "}}), "query is required");

  // Without a workspace, these tools, vesk_status and vesk_photoshop_plan included, answer the
  // same unavailable text.
  deps_.ws = nullptr;
  for (const char* name : {"vesk_fs_list", "vesk_fs_read", "vesk_status", "vesk_photoshop_plan"}) {
    EXPECT_EQ(CallText(name, {{"path", "x"}}), "the workspace is not available") << name;
  }
}

TEST_F(McpTest, LocalExecRunsThroughTheRunner) {
  Local(true);
  // A non-zero exit code marks the tool result as an error.
  exec_.result_.exit_code = 3;
  exec_.result_.duration_ms = 12;
  // argv entries that are not non-empty strings are dropped; with none left, the call asks for
  // argv.
  EXPECT_EQ(CallText("vesk_exec", {{"argv", Json::array({"", 4, nullptr})}}),
            "argv is required, e.g. [echo, hello]");
  bool is_error = false;
  // Here "" is dropped but " -l" is kept untrimmed; dir is trimmed to "out", write_dir passes
  // through, and a timeout_sec of 0.5 becomes 60 in the request.
  EXPECT_EQ(CallText("vesk_exec",
                     {{"argv", Json::array({"ls", "", " -l"})},
                      {"timeout_sec", 0.5},
                      {"dir", " out "},
                      {"write_dir", "tmp"}},
                     &is_error),
            "exit 3 in 12ms");
  EXPECT_TRUE(is_error);
  ASSERT_EQ(exec_.requests_.size(), 1u);
  const runner::Request& r = exec_.requests_[0];
  EXPECT_EQ(r.capability, "exec.sandboxed");
  EXPECT_EQ(r.argv, (std::vector<std::string>{"ls", " -l"}));
  EXPECT_EQ(r.timeout_sec, 60);
  EXPECT_EQ(r.dir, "out");
  EXPECT_EQ(r.write_dir, "tmp");

  // Exit 0 is not an error even when timed out and truncated; trailing newlines of stdout are
  // trimmed, and an empty stderr section is left out.
  exec_.result_ = {};
  exec_.result_.stdout_text = "two\n\n";
  exec_.result_.timed_out = true;
  exec_.result_.truncated = true;
  EXPECT_EQ(CallText("vesk_exec", {{"argv", {"ls"}}, {"timeout_sec", 5}}, &is_error),
            "exit 0 in 0ms (timed out) (output truncated)\n--- stdout ---\ntwo");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(exec_.requests_.back().timeout_sec, 5);
  // An executor failure is passed through as the tool's text.
  exec_.fail_ = "refused: /bin/ls is not in the device allow-list";
  EXPECT_EQ(CallText("vesk_exec", {{"argv", {"ls"}}}),
            "refused: /bin/ls is not in the device allow-list");
  // A run no answer can let through: refused before the question, and never started.
  Local(false);
  // With both the hook and Admits refusing, the Admits text is answered and the request count
  // stays the same, so the run was never started.
  exec_.refuse_ = "refused: the allow-list /d/policy.json is not used: bad";
  const size_t runs = exec_.requests_.size();
  EXPECT_EQ(CallText("vesk_exec", {{"argv", {"ls"}}}),
            "refused: the allow-list /d/policy.json is not used: bad");
  EXPECT_EQ(exec_.requests_.size(), runs);
  // Without a runner, exec answers that command execution is not available.
  deps_.runner = nullptr;
  EXPECT_EQ(CallText("vesk_exec", {{"argv", {"ls"}}}), "command execution is not available");
}

TEST(FormatTest, ListingsSearchesAndRuns) {
  // An empty listing shows "(empty)" under the root; with an empty root no header line is written.
  EXPECT_EQ(FormatEntries("/w", {}), "/w:\n  (empty)");
  auto entry = [](std::string name, bool dir, int64_t size) {
    workspace::Entry e;
    e.name = std::move(name);
    e.dir = dir;
    e.size = size;
    return e;
  };
  workspace::Entry b = entry("b", true, 4096), big_c = entry("C.txt", false, 3),
                   a = entry("a.txt", false, 1);
  // The output order is C.txt, a.txt, b whatever the input order, with "C" before "a".
  EXPECT_EQ(FormatEntries("", {b, a, big_c}),
            "  file  C.txt  3 bytes\n  file  a.txt  1 bytes\n  dir  b  4096 bytes");
  workspace::Match m;
  m.path = "out/x.pdf";
  m.size = 9;
  m.modified = FromUnix(0);
  EXPECT_EQ(FormatMatches("x", {m}),
            "1 match(es) for x:\n  out/x.pdf (9 bytes, 1970-01-01T00:00:00Z)");
  // A name cannot add a line of its own or move the cursor.
  EXPECT_EQ(FormatEntries("/w", {entry("a\n  file  forged\x1b[2J", false, 1)}),
            "/w:\n  file  a\\n  file  forged\\x1b[2J  1 bytes");
  // Control characters in names and paths are written as escapes (\n, \x1b), so a name cannot add
  // its own line or move a terminal cursor.
  m.path = "out/a\n  forged";
  EXPECT_EQ(FormatMatches("x", {m}),
            "1 match(es) for x:\n  out/a\\n  forged (9 bytes, 1970-01-01T00:00:00Z)");
  EXPECT_EQ(FormatDelegatedRun(nullptr).text, "the command ran, but the device returned no result");
  // A delegated duration of 7.9 ms shows as 7, a non-boolean timed_out is ignored, an empty stdout
  // section is left out and stderr loses its trailing newline.
  Json run = {{"exit_code", 0},
              {"duration_ms", 7.9},
              {"stdout", ""},
              {"stderr", "oops\n"},
              {"timed_out", "yes"}};
  ToolResult r = FormatDelegatedRun(&run);
  EXPECT_EQ(r.text, "exit 0 in 7ms\n--- stderr ---\noops");
  EXPECT_FALSE(r.is_error);
}

TEST_F(McpTest, CapabilitiesAreSortedById) {
  // Capabilities are listed by id in byte order; an empty title is left out and engines are added
  // in parentheses.
  deps_.capabilities = [] {
    return std::vector<Capability>{{"video.plan", "Plan video", "ffmpeg,ffprobe"},
                                   {"fs.list", "", ""},
                                   {"exec.sandboxed", "Run", ""}};
  };
  EXPECT_EQ(CallText("vesk_capabilities"),
            "This machine can currently serve:\n- exec.sandboxed: Run\n- fs.list\n"
            "- video.plan: Plan video (engines: ffmpeg,ffprobe)\n");
  // An empty list gives the nothing-enabled text.
  deps_.capabilities = [] { return std::vector<Capability>{}; };
  EXPECT_THAT(CallText("vesk_capabilities"),
              StartsWith("Nothing is enabled on this machine right now."));
}

// ---- Forwarding ----------------------------------------------------------------------

TEST_F(McpTest, ForwardsToTheRunningAgentAndRendersItsReply) {
  // The test server plays the agent: its reply is set per path and the requests it received are
  // read back.
  httpc::testing::TestServer agent;
  deps_.ws = &ws_;
  // Extra trailing slashes on the device URL still lead to a POST on /api/agent.
  deps_.device = agent.BaseUrl() + "//";
  agent.Set("/api/agent",
            httpc::testing::Body(200, "application/json",
                                 R"({"entries":[{"name":"b","path":"b","dir":true,"size":0,)"
                                 R"("modified":"2026-01-02T03:04:05Z"},{"name":"A","path":"A",)"
                                 R"("dir":false,"size":2,"modified":"2026-01-02T03:04:05Z"}],)"
                                 R"("ok":true,"root":"/home/u/OrvelVesk"})"));
  EXPECT_EQ(CallText("vesk_fs_list"), "/home/u/OrvelVesk:\n  file  A  2 bytes\n  dir  b  0 bytes");
  auto got = agent.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/agent");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  // The body is compact JSON with members in byte order; list without a path sends ".".
  EXPECT_EQ(got[0].body, R"({"op":"list","path":"."})");

  // The status is never looked at.
  agent.Set("/api/agent", httpc::testing::Body(500, "application/json",
                                               R"({"ok":true,"text":"abc","truncated":true})"));
  // The 500 status is ignored: the reply's ok and text decide, and truncated true adds the agent's
  // truncation note. The forwarded read carries the default max_bytes of 1048576 and the trimmed
  // path.
  EXPECT_EQ(CallText("vesk_fs_read", {{"path", " a.txt "}}), "abc\n[truncated by Orvel Vesk]");
  EXPECT_EQ(agent.Requests().back().body, R"({"max_bytes":1048576,"op":"read","path":"a.txt"})");

  // Each reply is served for one call: denied gives "refused: " plus the error, other errors get
  // the agent-refused prefix, ok without an exec result is an error, exit 2 is an error, and a
  // reply that is not JSON or has a non-boolean ok is unreadable.
  struct Case {
    std::string reply;
    std::string tool;
    Json args;
    std::string want;
    bool is_error;
  } cases[] = {
      {R"({"denied":true,"error":"the user did not approve read on this machine","ok":false})",
       "vesk_fs_read",
       {{"path", "a"}},
       "refused: the user did not approve read on this machine",
       true},
      {R"({"error":"is a directory","ok":false})",
       "vesk_fs_read",
       {{"path", "a"}},
       "Orvel Vesk refused: is a directory",
       true},
      {R"({"error":"refused: the allow-list /d/policy.json is not used: bad","ok":false})",
       "vesk_exec",
       {{"argv", {"ls"}}},
       "Orvel Vesk refused: the allow-list /d/policy.json is not used: bad",
       true},
      {R"({"bytes":6,"ok":true,"path":"x/é.txt"})",
       "vesk_fs_write",
       {{"path", "x/é.txt"}, {"content", "abcdé"}},
       "wrote 6 bytes to x/é.txt",
       false},
      {R"({"exists":false,"ok":true,"path":"nope"})",
       "vesk_fs_stat",
       {{"path", "nope"}},
       "{\n  \"exists\": false,\n  \"path\": \"nope\"\n}",
       false},
      {R"({"matches":[],"ok":true,"root":"/r"})",
       "vesk_fs_search",
       {{"query", " q "}},
       "No file in the sandbox folder matches q.",
       false},
      {R"({"ok":true})",
       "vesk_exec",
       {{"argv", {"ls"}}},
       "the command ran, but the device returned no result",
       true},
      {R"({"ok":true,"result":{"exit_code":2,"duration_ms":5,"stdout":"x\n"}})",
       "vesk_exec",
       {{"argv", {"ls"}}},
       "exit 2 in 5ms\n--- stdout ---\nx",
       true},
      {"<html>nope</html>", "vesk_fs_list", Json::object(),
       "Orvel Vesk answered with something unreadable: ", true},
      {R"({"ok":"yes"})", "vesk_fs_list", Json::object(),
       "Orvel Vesk answered with something unreadable: ", true},
  };
  for (const auto& c : cases) {
    agent.Set("/api/agent", httpc::testing::Body(200, "application/json", c.reply));
    // is_error starts at the opposite of the expected value, so the check fails if CallText never
    // sets it.
    bool is_error = !c.is_error;
    EXPECT_THAT(CallText(c.tool, c.args, &is_error), StartsWith(c.want)) << c.reply;
    EXPECT_EQ(is_error, c.is_error) << c.reply;
  }
  // These forwarded calls left the local ledger and executor untouched.
  EXPECT_TRUE(ledger_.entries.empty());
  EXPECT_TRUE(exec_.requests_.empty());

  // The bodies of the other operations.
  agent.Set("/api/agent", httpc::testing::Body(200, "application/json", R"({"ok":true})"));
  // timeout_sec 7.8 is forwarded as 7 and dir is trimmed; write_dir is sent as "" when not given.
  CallText("vesk_exec", {{"argv", {"ls", "-l"}}, {"timeout_sec", 7.8}, {"dir", " d "}});
  EXPECT_EQ(agent.Requests().back().body,
            R"({"argv":["ls","-l"],"dir":"d","op":"exec","timeout_sec":7,"write_dir":""})");
  // limit 3.5 is forwarded as 3.
  CallText("vesk_fs_search", {{"query", "*.pdf"}, {"limit", 3.5}});
  EXPECT_EQ(agent.Requests().back().body, R"({"limit":3,"op":"search","query":"*.pdf"})");
  // Content keeps its spaces; the writer escapes < and > in the body.
  CallText("vesk_fs_write", {{"path", "p"}, {"content", " <x> "}});
  EXPECT_EQ(agent.Requests().back().body,
            R"({"content":" \u003cx\u003e ","op":"write","path":"p"})");
}

TEST_F(McpTest, AnAgentThatIsGoneCannotBeReached) {
  deps_.ws = &ws_;
  {
    // The server is destroyed at the end of this block, so its address no longer answers and the
    // POST fails to connect.
    httpc::testing::TestServer gone;
    deps_.device = gone.BaseUrl();
  }
  bool is_error = false;
  EXPECT_THAT(CallText("vesk_fs_list", Json::object(), &is_error),
              StartsWith("could not reach Orvel Vesk: Post \"" + deps_.device + "/api/agent\": "));
  EXPECT_TRUE(is_error);
  // A URL whose port is not a number fails while the request is built, before any connection.
  deps_.device = "http://127.0.0.1:notaport";
  EXPECT_THAT(CallText("vesk_fs_list"), StartsWith("could not build the request to Orvel Vesk: "));
}

TEST_F(McpTest, AForwardedReplyIsItsFirstJsonValue) {
  httpc::testing::TestServer agent;
  deps_.ws = &ws_;
  deps_.device = agent.BaseUrl();
  // Whatever follows the first JSON value (another object, an array after a newline or plain
  // words) is ignored.
  for (const char* rest : {R"( {"ok":false,"error":"second"})", "\n[1,2]", "trailing words"}) {
    agent.Set("/api/agent",
              httpc::testing::Body(200, "application/json",
                                   std::string(R"({"ok":true,"text":"first"})") + rest));
    bool is_error = true;
    EXPECT_EQ(CallText("vesk_fs_read", {{"path", "a"}}, &is_error), "first") << rest;
    EXPECT_FALSE(is_error);
  }
}

TEST_F(McpTest, ForwardingNeitherFollowsRedirectsNorLeavesLoopback) {
  httpc::testing::TestServer agent, elsewhere;
  deps_.ws = &ws_;
  deps_.device = agent.BaseUrl();
  // The 307 is not followed: its empty body reads as unreadable, the agent sees one request and
  // the redirect target none.
  agent.Set("/api/agent",
            httpc::testing::Raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                                elsewhere.BaseUrl() + "/api/agent\r\nContent-Length: 0\r\n\r\n"));
  bool is_error = false;
  EXPECT_THAT(CallText("vesk_fs_write", {{"path", "p"}, {"content", "secret"}}, &is_error),
              StartsWith("Orvel Vesk answered with something unreadable: "));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(agent.Requests().size(), 1u);
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Only the dashboard's own loopback names are posted to.
  const std::string port = std::to_string(elsewhere.port());
  for (const std::string& device : {"http://0.0.0.0:" + port, "http://127.0.0.2:" + port,
                                    "http://[::ffff:127.0.0.1]:" + port}) {
    deps_.device = device;
    EXPECT_THAT(CallText("vesk_fs_write", {{"path", "p"}, {"content", "secret"}}),
                StartsWith("could not build the request to Orvel Vesk: the agent must listen on "
                           "127.0.0.1, localhost or [::1], not "))
        << device;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// One row of a kernel TCP table for a listening (or other) socket, in the kernel's form.
std::string TcpRow(const std::string& ip, int port, unsigned uid, const char* state = "0A") {
  // Builds a row as the tables hold it: the address as 8 or 32 hex digits, each 4-byte word
  // printed as the uint32 read from its memory, the port as 4 hex digits, a zero remote address,
  // the state (the cases use "0A" for listening, "01" and "06" for other rows) and the uid in its
  // column; the other fields are fixed filler.
  unsigned char bytes[16] = {0};
  bool v4 = inet_pton(AF_INET, ip.c_str(), bytes) == 1;
  if (!v4) inet_pton(AF_INET6, ip.c_str(), bytes);
  std::string hex;
  for (int w = 0; w < (v4 ? 1 : 4); ++w) {
    uint32_t word;
    std::memcpy(&word, bytes + 4 * w, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", word);
    hex += buf;
  }
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  return "   0: " + hex + ":" + port_hex + " " + std::string(v4 ? 8 : 32, '0') + ":0000 " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
         "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListenerTest, EveryListenerOnThePortMustBeOurs) {
  testing::TempDir dir;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n";
  // Each case writes both tables afresh and asks about port 8787 for uid 1000; want nullopt means
  // an error is expected.
  struct Case {
    std::string what, ip, tcp, tcp6;
    std::optional<bool> want;  // nullopt: cannot tell
  } cases[] = {
      {"our own listener", "127.0.0.1", TcpRow("127.0.0.1", 8787, 1000), "", true},
      {"another user's listener", "127.0.0.1", TcpRow("127.0.0.1", 8787, 65534), "", false},
      {"another user on the wildcard", "127.0.0.1",
       TcpRow("127.0.0.1", 8787, 1000) + TcpRow("0.0.0.0", 8787, 65534), "", false},
      {"another user dual-stack", "127.0.0.1", TcpRow("127.0.0.1", 8787, 1000),
       TcpRow("::", 8787, 65534), false},
      {"ours in tcp6 as ::ffff:", "127.0.0.1", "", TcpRow("::ffff:127.0.0.1", 8787, 1000), true},
      {"a shared port with two owners", "127.0.0.1",
       TcpRow("127.0.0.1", 8787, 1000) + TcpRow("127.0.0.1", 8787, 0), "", false},
      {"connections and other ports do not count", "127.0.0.1",
       TcpRow("127.0.0.1", 8787, 0, "01") + TcpRow("127.0.0.1", 8788, 0) +
           TcpRow("127.0.0.2", 8787, 0) + TcpRow("127.0.0.1", 8787, 1000),
       "", true},
      {"IPv6 ignores the IPv4 table", "::1", TcpRow("0.0.0.0", 8787, 65534),
       TcpRow("::1", 8787, 1000), true},
      {"IPv6 wildcard of another user", "::1", "",
       TcpRow("::1", 8787, 1000) + TcpRow("::", 8787, 65534), false},
      {"nobody listens", "127.0.0.1", TcpRow("127.0.0.1", 9, 1000), "", std::nullopt},
      {"an unreadable row", "127.0.0.1", "   0: nonsense\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    dir.WriteFile("net/tcp", head + c.tcp);
    dir.WriteFile("net/tcp6", head + c.tcp6);
    auto got = ListenerIsOwnedByTables(c.ip, 8787, 1000, dir.Join("net"));
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
  // Port 9 has no listener, so the error names the address and port.
  dir.WriteFile("net/tcp", head + TcpRow("127.0.0.1", 8787, 1000));
  auto none = ListenerIsOwnedByTables("127.0.0.1", 9, 1000, dir.Join("net"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no listening socket for 127.0.0.1 port 9");
  // Without tcp6 the tables cannot be read, so the answer is an error even though tcp holds our
  // row.
  std::remove(dir.Join("net/tcp6").c_str());
  EXPECT_FALSE(ListenerIsOwnedByTables("127.0.0.1", 8787, 1000, dir.Join("net")));

  // The kernel, by both sources: this process's listener is ours and nobody else's.
  httpc::testing::TestServer live;
  // A live listener of this process, checked by the diagnostics, the tables and the combined
  // check: ours for geteuid(), not for geteuid() + 1.
  for (const auto& [source, mine, theirs] :
       {std::tuple{"diag", ListenerIsOwnedByDiag("127.0.0.1", live.port(), geteuid()),
                   ListenerIsOwnedByDiag("127.0.0.1", live.port(), geteuid() + 1)},
        std::tuple{"tables", ListenerIsOwnedByTables("127.0.0.1", live.port(), geteuid()),
                   ListenerIsOwnedByTables("127.0.0.1", live.port(), geteuid() + 1)},
        std::tuple{"either", ListenerIsOwnedBy("127.0.0.1", live.port(), geteuid()),
                   ListenerIsOwnedBy("127.0.0.1", live.port(), geteuid() + 1)}}) {
    ASSERT_TRUE(mine) << source << ": " << mine.error().message();
    EXPECT_TRUE(*mine) << source;
    ASSERT_TRUE(theirs) << source << ": " << theirs.error().message();
    EXPECT_FALSE(*theirs) << source;
  }
}

// A socket listening on `ip` and `port` (0: any free one), made as `uid`; an IPv6 one with
// IPV6_V6ONLY set to `v6only`. Invalid when it cannot be made.
UniqueFd ListenAs(uid_t uid, const std::string& ip, int port, bool v6only) {
  // AsUser runs the lambda as `uid`, so the socket belongs to that account. IPV6_V6ONLY is set
  // only on IPv6 sockets, before bind; a failed bind or listen gives back an invalid fd.
  return vesk::testing::AsUser(uid, [&] {
    socklen_t len = 0;
    sockaddr_storage ss = vesk::testing::SocketAddress(ip, port, len);
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int flag = v6only ? 1 : 0;
    if (ss.ss_family == AF_INET6) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd.get(), 4) != 0) {
      fd.Reset();
    }
    return fd;
  });
}

// The port a socket is bound to, read back in host order; used to learn the port the kernel chose
// for port 0.
int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Another account's [::] listener on the agent's port: an IPv6-only one never takes an
// IPv4 connection, so our IPv4 agent is still found; a dual-stack one would.
TEST(ListenerTest, AnotherAccountsIpv6OnlyListenerDoesNotHideOurIpv4Agent) {
  // Making a socket as another account needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a socket of another user";
  const uid_t us = geteuid();
  const uid_t them = vesk::testing::kNobody;
  struct Case {
    const char* what;
    bool ours_v4;       // our listener on 127.0.0.1 (made first)
    bool their_v6only;  // their [::] listener, IPv6-only or dual-stack
    const char* ask;
    std::optional<bool> diag, tables;  // nullopt: no listener serves `ask`
  } cases[] = {
      {"IPv6-only [::] beside our 127.0.0.1", true, true, "127.0.0.1", true, false},
      {"IPv6-only [::], asked for ::1", true, true, "::1", false, false},
      {"dual-stack [::]", false, false, "127.0.0.1", false, false},
      {"IPv6-only [::] alone", false, true, "127.0.0.1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    UniqueFd ours, theirs, kept_free;
    int port = 0;
    // A port free on 127.0.0.1 may be another program's on an IPv6 address, which [::] then
    // cannot have: such a port is given back and another one tried. Without a listener of ours,
    // 127.0.0.1 on their port is kept bound (not listening) for the test's length, so that no
    // listener of another test running beside this one can take it.
    for (int attempt = 0; attempt < 100 && !theirs.valid(); ++attempt) {
      // port stays 0 without a listener of ours, so ListenAs picks a free port for theirs.
      if (c.ours_v4) {
        ours = ListenAs(us, "127.0.0.1", 0, false);
        ASSERT_TRUE(ours.valid()) << c.what;
        port = PortOf(ours.get());
      }
      theirs = ListenAs(them, "::", port, c.their_v6only);
      if (!c.ours_v4 && theirs.valid() && c.their_v6only) {
        socklen_t len = 0;
        sockaddr_storage ss = vesk::testing::SocketAddress("127.0.0.1", PortOf(theirs.get()), len);
        kept_free.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(kept_free.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) theirs.Reset();
      }
    }
    ASSERT_TRUE(theirs.valid()) << c.what;
    port = PortOf(theirs.get());
    // The combined check expects the diagnostics' answer, since they can be asked here.
    for (const auto& [source, got, want] :
         {std::tuple{"diag", ListenerIsOwnedByDiag(c.ask, port, us), c.diag},
          std::tuple{"tables", ListenerIsOwnedByTables(c.ask, port, us), c.tables},
          std::tuple{"either", ListenerIsOwnedBy(c.ask, port, us), c.diag}}) {
      if (want) {
        ASSERT_TRUE(got) << c.what << ", " << source << ": " << got.error().message();
        EXPECT_EQ(*got, *want) << c.what << ", " << source;
      } else {
        EXPECT_FALSE(got) << c.what << ", " << source;
      }
    }
  }
}

// Only rows in the listening state count; their owner and address do not matter.
TEST(ListenerTest, AnyListenerOnPortCountsOnlyListeningSockets) {
  testing::TempDir dir;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n";
  struct Case {
    std::string what, tcp, tcp6;
    std::optional<bool> want;  // nullopt: cannot tell
  } cases[] = {
      {"a listener on another loopback address", TcpRow("127.0.0.2", 8787, 0), "", true},
      {"a listener in tcp6 only", "", TcpRow("::", 8787, 65534), true},
      {"a connection from or to the port", TcpRow("127.0.0.1", 8787, 1000, "01"),
       TcpRow("::1", 8787, 1000, "06"), false},
      {"a listener on another port", TcpRow("127.0.0.1", 8788, 1000), "", false},
      {"empty tables", "", "", false},
      {"an unreadable row", "   0: nonsense\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    dir.WriteFile("net/tcp", head + c.tcp);
    dir.WriteFile("net/tcp6", head + c.tcp6);
    auto got = AnyListenerOnPortByTables(8787, dir.Join("net"));
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
  // Without tcp6 the tables give an error.
  std::remove(dir.Join("net/tcp6").c_str());
  EXPECT_FALSE(AnyListenerOnPortByTables(8787, dir.Join("net")));
  // The tables cannot be read: the kernel's diagnostics still answer.
  httpc::testing::TestServer live;
  // The diagnostics answer first, so the unreadable tables are not needed for a live listener.
  auto fallback = AnyListenerOnPort(live.port(), dir.Join("net"));
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_TRUE(*fallback);

  // The kernel: a listener counts; a socket bound to a port without listening does not, and
  // neither does the port of a connection. The diagnostics and the tables agree.
  UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  // Binding to port 0 lets the kernel choose a free port, read back by getsockname; this socket
  // never listens.
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(live.port()));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &from_len), 0);
  const struct {
    const char* what;
    int port;
    bool want;
  } kernel[] = {
      {"a listener", live.port(), true},
      {"a bound socket", ntohs(at.sin_port), false},
      {"a connection's own port", ntohs(from.sin_port), false},
  };
  // Each port is asked of both sources and of the combined check, which must all agree.
  for (const auto& k : kernel) {
    auto diag = AnyListenerOnPortByDiag(k.port);
    ASSERT_TRUE(diag) << k.what << ": " << diag.error().message();
    EXPECT_EQ(*diag, k.want) << k.what;
    auto tables = AnyListenerOnPortByTables(k.port);
    ASSERT_TRUE(tables) << k.what << ": " << tables.error().message();
    EXPECT_EQ(*tables, k.want) << k.what;
    EXPECT_EQ(*AnyListenerOnPort(k.port), k.want) << k.what;
  }
}

TEST(ListenerTest, OnlyTheDashboardsLoopbackNamesAreOwnAgentAddresses) {
  // Accepted: the three dashboard names with a port from 1 to 65535.
  for (const char* ok : {"127.0.0.1:8787", "localhost:1", "[::1]:65535"}) {
    EXPECT_TRUE(IsOwnAgentAddress(ok)) << ok;
  }
  // Rejected: no port, an empty, zero, out-of-range or non-digit port, a leading space, other
  // addresses, uppercase LOCALHOST, an unbracketed ::1 and the IPv4-mapped form.
  for (const char* no :
       {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x",
        " 127.0.0.1:80", "127.0.0.2:80", "0.0.0.0:80", "LOCALHOST:80", "::1:80",
        "[::ffff:127.0.0.1]:80", "example.com:80", "192.0.2.1:8787"}) {
    EXPECT_FALSE(IsOwnAgentAddress(no)) << no;
  }
}

// ---- Plan tools ----------------------------------------------------------------------

constexpr const char* kUmTranscript =
    R"({"transcription":[{"offsets":{"from":0,"to":1000},"text":"hello"},)"
    R"({"offsets":{"from":1000,"to":2000},"text":"um"},)"
    R"({"offsets":{"from":2000,"to":3000},"text":"world"}]})";

TEST_F(McpTest, VideoPlanUsesOnlyTheFillersGiven) {
  deps_.ws = &ws_;
  // Without silence_probe, the video plan tool says it is unavailable.
  EXPECT_THAT(CallText("vesk_video_plan"),
              StartsWith("video planning is unavailable in this build"));
  std::vector<std::vector<std::string>> probes;
  deps_.silence_probe =
      [&probes](const std::vector<std::string>& argv) -> vesk::Result<std::string> {
    probes.push_back(argv);
    return std::string();
  };
  // kUmTranscript holds three one-second cues, the middle one "um".
  dir_.WriteFile("ws/raw/t.json", kUmTranscript);
  Json args = {{"source", "raw/in.mp4"},
               {"transcript", "raw/t.json"},
               {"output", "out/cut.mp4"},
               {"transition", 5}};
  bool is_error = true;
  // Without fillers no cue is dropped, and without detect_silences the probe is never called.
  std::string plain = CallText("vesk_video_plan", args, &is_error);
  EXPECT_FALSE(is_error) << plain;
  EXPECT_THAT(plain, StartsWith("{\n  \"argv\": [\n    \"ffmpeg\""));
  EXPECT_THAT(plain, HasSubstr("\"cues_total\": 3,\n  \"dropped_fillers\": 0,"));
  EXPECT_THAT(plain, HasSubstr("\"plan\": {\n    \"source\": \"raw/in.mp4\""));
  EXPECT_THAT(plain, Not(HasSubstr("xfade")));
  EXPECT_TRUE(probes.empty());

  // Only the non-empty string "um" counts as a filler, dropping one cue; silence_noise_db -40
  // reaches the probe's arguments as noise=-40dB.
  args["fillers"] = {"um", 3, ""};
  args["detect_silences"] = true;
  args["silence_noise_db"] = -40;
  std::string dropped = CallText("vesk_video_plan", args);
  EXPECT_THAT(dropped, HasSubstr("\"dropped_fillers\": 1,"));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_THAT(json::Write(Json(probes[0])), HasSubstr("noise=-40dB"));

  // An absolute source path is refused.
  EXPECT_THAT(CallText("vesk_video_plan", {{"source", "/etc/x"}}),
              StartsWith("video plan refused: "));
}

TEST_F(McpTest, APlanHoldingANumberJsonCannotCarryIsNotRendered) {
  // Two silences of 1.7e308 seconds each: their total overflows to infinity.
  deps_.ws = &ws_;
  // The probe reports two silences of 1.7e308 seconds each; their sum overflows to +Inf, which the
  // JSON writer refuses.
  deps_.silence_probe = [](const std::vector<std::string>&) -> vesk::Result<std::string> {
    return std::string(
        "[silencedetect @ 0x1] silence_start: -1.7e308\n"
        "[silencedetect @ 0x1] silence_end: -1 | silence_duration: 1.7e308\n"
        "[silencedetect @ 0x1] silence_start: 10\n"
        "[silencedetect @ 0x1] silence_end: 1.7e308 | silence_duration: 1.7e308\n");
  };
  dir_.WriteFile("ws/raw/t.json", kUmTranscript);
  bool is_error = false;
  EXPECT_EQ(CallText("vesk_video_plan",
                     {{"source", "raw/in.mp4"},
                      {"transcript", "raw/t.json"},
                      {"output", "out/cut.mp4"},
                      {"detect_silences", true}},
                     &is_error),
            "could not render the plan: json: unsupported value: +Inf");
  EXPECT_TRUE(is_error);
  // The renderer itself.
  ToolResult r = JsonBlock({{"a", -std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(r.text, "could not render the plan: json: unsupported value: -Inf");
  EXPECT_TRUE(r.is_error);
  r = JsonBlock({{"a", std::nan("")}});
  EXPECT_EQ(r.text, "could not render the plan: json: unsupported value: NaN");
  r = JsonBlock({{"a", 1.5}});
  EXPECT_EQ(r.text, "{\n  \"a\": 1.5\n}");
  EXPECT_FALSE(r.is_error);
}

TEST_F(McpTest, ImageAndTranscribePlansNeedAnAllowedEngine) {
  // Without engines both plan tools refuse before the "/abs" source path is checked.
  deps_.ws = &ws_;
  // No engine: refused before the paths are looked at.
  EXPECT_EQ(
      CallText("vesk_image_plan", {{"source", "/abs"}}),
      "no image engine is installed AND allowed by the user's policy, so no plan can be built");
  EXPECT_EQ(CallText("vesk_transcribe_plan", {{"source", "/abs"}}),
            "no transcription engine is installed AND allowed by the user's policy, so no plan can "
            "be built");
  deps_.image_engines = [] { return std::vector<std::string>{"convert"}; };
  dir_.WriteFile("ws/raw/in.jpg", "jpeg");
  // quality 85.9 is truncated to 85 in the engine's arguments.
  std::string plan = CallText(
      "vesk_image_plan",
      {{"source", "raw/in.jpg"}, {"output", "out/o.jpg"}, {"grayscale", true}, {"quality", 85.9}});
  EXPECT_THAT(plan, StartsWith("{\n  \"argv\": [\n    \"convert\""));
  EXPECT_THAT(plan, HasSubstr("\"-quality\",\n    \"85\""));
  EXPECT_THAT(plan, HasSubstr("\"engine\": \"convert\",\n  \"ops\": ["));
  // An output equal to the source is refused.
  EXPECT_THAT(CallText("vesk_image_plan", {{"source", "raw/in.jpg"}, {"output", "raw/in.jpg"}}),
              StartsWith("image plan refused: "));

  deps_.transcribe_engines = [] { return std::vector<std::string>{"whisper"}; };
  dir_.WriteFile("ws/raw/talk.mp4", "mp4");
  // An mp4 source is refused as not a WAV until ffmpeg_allowed returns true; then the plan gains
  // an extract step writing out/audio.wav.
  EXPECT_THAT(CallText("vesk_transcribe_plan", {{"source", "raw/talk.mp4"}, {"output_dir", "out"}}),
              StartsWith("transcription plan refused: the source is not a WAV"));
  deps_.ffmpeg_allowed = [] { return true; };
  std::string steps =
      CallText("vesk_transcribe_plan", {{"source", "raw/talk.mp4"}, {"output_dir", "out"}});
  EXPECT_THAT(
      steps,
      StartsWith("{\n  \"audio\": \"out/audio.wav\",\n  \"engine\": \"whisper\",\n  \"steps\": ["));
  EXPECT_THAT(steps, HasSubstr("\"id\": \"extract\""));
}

TEST_F(McpTest, PhotoshopPlanGivesAbsolutePaths) {
  deps_.ws = &ws_;
  // The plan gives absolute paths under the workspace root for output and save_as; without an
  // output the script is refused.
  std::string plan = CallText("vesk_photoshop_plan",
                              {{"source", "raw/in.jpg"}, {"output", "out/r.jsx"}, {"rotate", 90}});
  EXPECT_THAT(plan, StartsWith("{\n  \"output\": \"" + ws_.Root() +
                               "/out/r.jsx\",\n  \"save_as\": \"" + ws_.Root() + "/out/"));
  EXPECT_THAT(CallText("vesk_photoshop_plan", {{"source", "raw/in.jpg"}}),
              StartsWith("Photoshop script refused: "));
}

}  // namespace
}  // namespace vesk::mcp
