// A test fixture that serves a Server over a temporary workspace, ledger and consent gate.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "consent/consent.h"
#include "journal/journal.h"
#include "server/server.h"
#include "server/test_client.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

namespace vesk::server::testing {

// A served Server over a fresh workspace, ledger and gate (gate on a FakeClock).
class ServerFixture : public ::testing::Test {
 protected:
  // Any failed ASSERT here returns from SetUp early and leaves port at 0, so TearDown skips the
  // shutdown. The server gets raw pointers only; the fixture's members own the workspace, journal,
  // gate and clocks.
  void SetUp() override {
    auto w = workspace::OpenForTest(dir.Join("ws"));
    ASSERT_TRUE(w) << w.error().message();
    ws = std::make_unique<workspace::Workspace>(std::move(*w));
    auto j = journal::Journal::Open(dir.Join("journal.jsonl"));
    ASSERT_TRUE(j) << j.error().message();
    journal = std::move(*j);
    // The gate reads time from the fixture's FakeClock, so a test moves the gate's time itself
    // instead of waiting on real time.
    gate = std::make_unique<consent::Gate>(std::chrono::seconds(300), &clock);
    srv.WS = ws.get();
    srv.Journal = journal.get();
    srv.Gate = gate.get();
    srv.clock = &clock;
    srv.steady_now = [this] { return steady.Now(); };
  }

  // Binds 127.0.0.1:0 and serves on a task.
  void Start() {
    // Port 0 lets the system pick a free port, and Port() is read after Listen so that Do can
    // connect to it. The serving lambda ignores its stop_token and stores Serve's status in
    // served.
    auto st = srv.Listen("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
    port = srv.Port();
    (void)tasks.Start([this](std::stop_token) { served = srv.Serve(); });
  }

  void TearDown() override {
    // Shutdown comes before StopAndJoin because the serving task does not watch its stop token:
    // the join waits until Serve itself returns.
    if (port) {
      srv.Shutdown(std::chrono::seconds(3));
      tasks.StopAndJoin();
    }
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A new connection for each call, closed when c leaves scope, so successive calls share no
    // keep-alive state.
    Client c(port);
    return c.Do(method, target, body, std::move(headers));
  }

  // The ledger as "action|detail|decision" lines.
  std::vector<std::string> Ledger() {
    std::vector<std::string> out;
    for (const auto& e : journal->Tail(0))
      out.push_back(e.action + "|" + e.detail + "|" + e.decision);
    return out;
  }

  // Waits (really) until the gate lists n open requests.
  std::vector<consent::Request> AwaitPending(size_t n) {
    // Polls every 5 ms for at most 2000 rounds, about ten seconds of real time. If fewer than n
    // requests appear, the last list is returned anyway and the caller's checks decide.
    for (int i = 0; i < 2000; ++i) {
      auto p = gate->Pending();
      if (p.size() >= n) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return gate->Pending();
  }

  vesk::testing::TempDir dir;
  FakeClock clock;
  FakeSteadyClock steady;
  std::unique_ptr<workspace::Workspace> ws;
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<consent::Gate> gate;
  // Members are destroyed in reverse order: tasks first, then srv, then the gate, journal and
  // workspace it points at, and the temp dir last. So those pointers stay valid for as long as the
  // server exists.
  Server srv;
  uint16_t port = 0;
  vesk::Status served;
  TaskGroup tasks;
};

}  // namespace vesk::server::testing
