// The fake platform's HTTP side and its gateway refusals, driven over raw sockets (the
// WebSocket side is exercised by the tunnel client's tests).
#include "testing/fake_platform/fake_platform.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vesk::testing {
namespace {

// Sends `request` and reads until the server closes the connection.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fd);
  return out;
}

TEST(FakePlatformTest, AnswersHttpPathsAndRecordsRequests) {
  FakePlatform fp;
  EXPECT_EQ(fp.BaseUrl(), "http://127.0.0.1:" + std::to_string(fp.Port()));
  EXPECT_EQ(fp.GatewayUrl(), "ws://127.0.0.1:" + std::to_string(fp.Port()) + "/ws/vesk");
  fp.SetHttp("/api/vesk/enroll", {.status = 201, .body = R"({"token":"t"})"});

  std::string res = Exchange(fp.Port(),
                             "POST /api/vesk/enroll?x=1 HTTP/1.1\r\nHost: a\r\nX-Vesk-Device: d\r\n"
                             "Content-Length: 4\r\n\r\nbody");
  EXPECT_THAT(res, ::testing::StartsWith("HTTP/1.1 201 Created\r\n"));
  EXPECT_THAT(res, ::testing::HasSubstr("Content-Type: application/json"));
  EXPECT_THAT(res, ::testing::EndsWith("\r\n\r\n{\"token\":\"t\"}"));

  EXPECT_THAT(Exchange(fp.Port(), "GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));

  auto reqs = fp.HttpRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/vesk/enroll?x=1");
  EXPECT_EQ(reqs[0].headers["x-vesk-device"], "d");
  EXPECT_EQ(reqs[0].body, "body");
  EXPECT_EQ(reqs[1].target, "/nothing");
}

TEST(FakePlatformTest, RefusesTheNextUpgradesWithTheGivenStatus) {
  FakePlatform fp;
  fp.RefuseNext(1, 401);
  const std::string upgrade =
      "GET /ws/vesk/dev-1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\nX-Vesk-Token: tok\r\n\r\n";
  EXPECT_THAT(Exchange(fp.Port(), upgrade), ::testing::StartsWith("HTTP/1.1 401 Unauthorized"));
  auto hs = fp.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws/vesk/dev-1");
  EXPECT_EQ(hs[0].status, 401);
  EXPECT_EQ(hs[0].headers["x-vesk-token"], "tok");
  EXPECT_EQ(fp.AcceptedConnections(), 0);
}

}  // namespace
}  // namespace vesk::testing
