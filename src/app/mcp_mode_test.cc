/*
 * Tests RunningDevice against a local test server. Only a 200 reply from this user's loopback
 * listener counts as an agent, and each case checks how many requests reached the server. Every
 * rejected case is then passed to WriteThrough, which sends one write tool call through a server
 * built by McpDeps. The test checks that the write is answered locally rather than forwarded.
 */
#include "app/mcp_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpc/test_server.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::app {
namespace {

using httpc::testing::TestServer;

// What a forwarded write does with the device the probe found.
std::string WriteThrough(const std::string& device, const std::string& listen) {
  // Default inputs: no runner, no writer, not paused, and no policy getter.
  McpModeInputs in;
  mcp::Deps deps = McpDeps(in, device);
  testing::TempDir dir;
  auto ws = workspace::OpenForTest(dir.Join("ws"));
  deps.ws = &*ws;
  deps.listen = listen;
  // A single JSON-RPC line; Serve returns once this input is used up.
  mcp::StringInput input(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"vesk_fs_write",)"
      R"("arguments":{"path":"x.txt","content":"secret"}}})"
      "\n");
  mcp::StringOutput output;
  mcp::Server server(std::move(deps), &input, &output);
  EXPECT_TRUE(server.Serve(Context()));
  return output.Text();
}

TEST(RunningDeviceTest, OnlyA200FromOurOwnLoopbackListenerIsAnAgent) {
  // elsewhere is only ever named as a redirect target, so its empty request list shows the
  // redirect was not followed.
  TestServer agent, elsewhere;
  const std::string port = std::to_string(agent.port());
  const std::string listen = "127.0.0.1:" + port;

  agent.Set("/api/status", httpc::testing::Body(200, "application/json", "{}"));
  EXPECT_EQ(RunningDevice(listen), "http://" + listen);
  EXPECT_EQ(RunningDevice("localhost:" + port), "http://localhost:" + port);
  ASSERT_EQ(agent.Requests().size(), 2u);
  EXPECT_EQ(agent.Requests()[0].target, "/api/status");
  // The probe sends no Origin header.
  EXPECT_EQ(agent.Requests()[0].headers.count("origin"), 0u);

  struct Case {
    std::string what;
    std::string listen;
    httpc::testing::Reply status;
    // 0 for addresses refused before any request is made, 1 for those probed once.
    size_t probes;  // requests the agent's address receives
  } cases[] = {
      {"a 404 page", listen, httpc::testing::Body(404, "text/plain", "no"), 1},
      {"a redirect", listen,
       httpc::testing::Raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.BaseUrl() +
                           "/api/status\r\nContent-Length: 0\r\n\r\n"),
       1},
      {"no answer within 1.5 seconds", listen, httpc::testing::Hang(), 1},
      {"the wildcard address", "0.0.0.0:" + port, httpc::testing::Body(200, "", "{}"), 0},
      {"another loopback address", "127.0.0.2:" + port, httpc::testing::Body(200, "", "{}"), 0},
      {"an address with spaces", " " + listen, httpc::testing::Body(200, "", "{}"), 0},
      {"an empty address", "", httpc::testing::Body(200, "", "{}"), 0},
  };
  for (const auto& c : cases) {
    agent.Set("/api/status", c.status);
    size_t before = agent.Requests().size();
    const std::string found = RunningDevice(c.listen);
    EXPECT_EQ(found, "") << c.what;
    EXPECT_EQ(agent.Requests().size() - before, c.probes) << c.what;
    // Without an agent, nothing is forwarded: the write is answered here.
    EXPECT_THAT(WriteThrough(found, c.listen),
                ::testing::HasSubstr("no Orvel Vesk device is answering at "))
        << c.what;
  }
  // The redirect was not followed.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

}  // namespace
}  // namespace vesk::app
