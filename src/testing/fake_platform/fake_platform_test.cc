// The fake platform's HTTP side, its gateway refusals and its closing handshake, driven over
// raw sockets (the rest of the WebSocket side is exercised by the tunnel client's tests).
#include "testing/fake_platform/fake_platform.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace vesk::testing {
namespace {

// A loopback connection to `port` whose reads give up after 10 seconds; -1 on failure.
int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server ends the connection; a read that fails instead (the read limit
// passed) is marked at the end.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  if (n < 0) out += "[read failed: " + std::string(strerror(errno)) + "]";
  return out;
}

// Sends `request` and reads until the server closes the connection.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Dial(port);
  if (fd < 0) return "connect failed";
  (void)!write(fd, request.data(), request.size());
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

const std::string kUpgrade =
    "GET /ws/vesk/dev-1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\nX-Vesk-Token: tok\r\n\r\n";

// An upgraded gateway connection, or -1.
int OpenGateway(uint16_t port) {
  int fd = Dial(port);
  if (fd < 0) return -1;
  (void)!write(fd, kUpgrade.data(), kUpgrade.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One short client frame (masked, with an all-zero key).
std::string ClientFrame(unsigned char opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(0x80 | payload.size());
  f += std::string(4, '\0');
  return f + payload;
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
  EXPECT_THAT(Exchange(fp.Port(), kUpgrade), ::testing::StartsWith("HTTP/1.1 401 Unauthorized"));
  auto hs = fp.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/ws/vesk/dev-1");
  EXPECT_EQ(hs[0].status, 401);
  EXPECT_EQ(hs[0].headers["x-vesk-token"], "tok");
  EXPECT_EQ(fp.AcceptedConnections(), 0);
}

// The client's answer to CloseWithFrame can arrive in the same read as a last message. The
// session must finish the closing handshake (close frame, then the end of the connection)
// rather than hang. The server's one thread is held in a message callback of another
// connection while the close is queued and that data arrives, which fixes the order.
TEST(FakePlatformTest, FinishesTheClosingHandshakeWhenTheAnswerComesWithAMessage) {
  FakePlatform fp;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  fp.SetOnMessage([&, released](const std::string& text) -> std::vector<std::string> {
    if (text == "hold") {
      entered.set_value();
      released.wait();
    }
    return {};
  });
  int holder = OpenGateway(fp.Port());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(fp.WaitForConnection(1));
  int closed = OpenGateway(fp.Port());  // the newest connection: the one CloseWithFrame closes
  ASSERT_GE(closed, 0);
  ASSERT_TRUE(fp.WaitForConnection(2));

  std::string hold = ClientFrame(0x1, "hold");
  (void)!write(holder, hold.data(), hold.size());
  entered.get_future().wait();
  fp.CloseWithFrame(4000, "bye");
  std::string last = ClientFrame(0x1, "last") + ClientFrame(0x8, std::string("\x0f\xa0", 2));
  (void)!write(closed, last.data(), last.size());
  release.set_value();

  EXPECT_EQ(ReadToEnd(closed), std::string("\x88\x05\x0f\xa0"
                                           "bye",
                                           7));
  close(closed);
  EXPECT_TRUE(fp.WaitFor([&] { return fp.OpenConnections() == 1; }));
  EXPECT_THAT(fp.Messages(), ::testing::ElementsAre("hold", "last"));
  close(holder);
}

}  // namespace
}  // namespace vesk::testing
