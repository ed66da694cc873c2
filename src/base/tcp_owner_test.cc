#include "base/tcp_owner.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "base/fs.h"
#include "testing/as_user.h"
#include "testing/socket_address.h"
#include "testing/temp_dir.h"

namespace vesk {
namespace {

// A listener on `listen_ip` (port 0; an IPv6 one accepts IPv4 too unless `v6only`), a client
// made as `client_uid` connected to it through `connect_ip`, and the accepted end.
struct Loopback {
  UniqueFd listener, client, accepted;

  Loopback(const std::string& listen_ip, bool v6only, const std::string& connect_ip,
           uid_t client_uid) {
    socklen_t len = 0;
    auto at = testing::SocketAddress(listen_ip, 0, len);
    listener.Reset(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int flag = v6only ? 1 : 0;
    if (at.ss_family == AF_INET6) {
      ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    }
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), len), 0) << listen_ip;
    EXPECT_EQ(::listen(listener.get(), 4), 0);
    auto port = IpEndpoint::OfSocket(listener.get(), false);
    EXPECT_TRUE(port);
    auto to = testing::SocketAddress(connect_ip, port ? port->port : 0, len);
    client = testing::AsUser(client_uid, [&] {
      return UniqueFd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    });
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), len), 0) << connect_ip;
    accepted.Reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(TcpOwnerTest, BothSourcesNameTheOwnerOfAPeersSocket) {
  struct Case {
    const char* what;
    const char* listen;
    bool v6only;
    const char* connect;
  } cases[] = {
      {"IPv4", "127.0.0.1", false, "127.0.0.1"},
      {"IPv6", "::1", true, "::1"},
      {"an IPv4 peer of a dual-stack listener", "::", false, "127.0.0.1"},
  };
  std::vector<uid_t> owners = {geteuid()};
  if (geteuid() == 0) owners.push_back(testing::kNobody);  // only root can make theirs
  for (const auto& c : cases) {
    for (uid_t owner : owners) {
      const std::string what = std::string(c.what) + ", uid " + std::to_string(owner);
      Loopback link(c.listen, c.v6only, c.connect, owner);
      ASSERT_TRUE(link.accepted.valid()) << what;
      auto peer = IpEndpoint::OfSocket(link.accepted.get(), true);
      auto self = IpEndpoint::OfSocket(link.accepted.get(), false);
      ASSERT_TRUE(peer && self) << what;
      EXPECT_EQ(peer->IsV4(), std::string(c.connect) == "127.0.0.1") << what;

      auto diag = SocketOwnerByDiag(*peer, *self);
      ASSERT_TRUE(diag) << what << ": " << diag.error().message();
      EXPECT_EQ(*diag, owner) << what;
      auto tables = SocketOwnerByTables(*peer, *self);  // the fallback, forced
      ASSERT_TRUE(tables) << what << ": " << tables.error().message();
      EXPECT_EQ(*tables, *diag) << what;
      auto either = SocketOwner(*peer, *self);
      ASSERT_TRUE(either) << what;
      EXPECT_EQ(*either, owner) << what;
      // The accepted end, the other way round, is ours.
      EXPECT_EQ(*SocketOwnerByDiag(*self, *peer), geteuid()) << what;
    }
  }
}

// Binds `fd` to 127.0.0.1:`port` and listens when `listen`: false when another program
// took that port meanwhile (a port a closed socket has just freed is free for every program
// on the machine), and a failure of the test for any other reason.
bool BindFreedPort(int fd, int port, bool listen) {
  socklen_t len = 0;
  auto at = testing::SocketAddress("127.0.0.1", port, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0) {
    EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
    return false;
  }
  if (listen) {
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  return true;
}

// Attempts at a test that needs a port just freed before another program takes it.
constexpr int kFreedPortAttempts = 100;

TEST(TcpOwnerTest, APeerThatHasGoneHasNoOwner) {
  for (int attempt = 0; attempt < kFreedPortAttempts; ++attempt) {
    Loopback link("127.0.0.1", false, "127.0.0.1", geteuid());
    auto peer = IpEndpoint::OfSocket(link.accepted.get(), true);
    auto self = IpEndpoint::OfSocket(link.accepted.get(), false);
    ASSERT_TRUE(peer && self);
    linger cut{1, 0};  // close with a reset: the peer's socket is gone at once
    ::setsockopt(link.client.get(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    link.client.Reset();
    const std::string want = "no TCP socket from " + peer->ToString() + " to " + self->ToString();
    auto expect_none = [&](const std::string& what) {
      for (const auto& got : {SocketOwnerByDiag(*peer, *self), SocketOwnerByTables(*peer, *self),
                              SocketOwner(*peer, *self)}) {
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().message(), want) << what;
      }
    };
    expect_none("gone");
    // The kernel's exact look-up falls back to a socket listening on the address asked for:
    // one of ours on the gone peer's address and port is not the peer.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!BindFreedPort(listener.get(), peer->port, true)) continue;
    expect_none("its port listened on");
    return;
  }
  FAIL() << "the freed port was taken by another program in every attempt";
}

// Waits (without a time limit of its own: the test's) until `fd` sees `events`.
void AwaitEvents(int fd, short events) {
  pollfd p{fd, events, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
}

// A peer of another account that sends a request and then ends its side in one way or
// another, as the kernel tells it through both sources.
TEST(TcpOwnerTest, APeerClosedByItsProgramHasNoOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a socket of another user";
  const uid_t them = testing::kNobody;
  const std::string no_owner = "has no owner: its program closed it";
  const std::string no_socket = "no TCP socket from ";
  struct Case {
    const char* what;
    std::function<void(UniqueFd&)> end;  // done to the peer's socket after it sent
    short seen;                          // what our accepted end waits for then
    std::optional<uid_t> owner;          // nullopt: none
    const std::string& why;              // the error's words when there is none
    bool connected;                      // our accepted end, by CheckConnected
  } cases[] = {
      {"established", [](UniqueFd&) {}, 0, them, no_owner, true},
      {"shutdown(SHUT_WR)", [](UniqueFd& c) { ::shutdown(c.get(), SHUT_WR); }, POLLRDHUP, them,
       no_owner, true},
      {"sent, then close()", [](UniqueFd& c) { c.Reset(); }, POLLRDHUP, std::nullopt, no_owner,
       true},
      {"reset (SO_LINGER 0)",
       [](UniqueFd& c) {
         linger cut{1, 0};
         ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
         c.Reset();
       },
       POLLHUP, std::nullopt, no_socket, false},
  };
  for (const auto& c : cases) {
    for (const char* ip : {"127.0.0.1", "::1"}) {
      const std::string what = std::string(c.what) + " over " + ip;
      Loopback link(ip, true, ip, them);
      ASSERT_TRUE(link.accepted.valid()) << what;
      auto peer = IpEndpoint::OfSocket(link.accepted.get(), true);
      auto self = IpEndpoint::OfSocket(link.accepted.get(), false);
      ASSERT_TRUE(peer && self) << what;
      ASSERT_EQ(::send(link.client.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
      c.end(link.client);
      if (c.seen) AwaitEvents(link.accepted.get(), c.seen);

      for (const auto& [source, got] : {std::pair{"diag", SocketOwnerByDiag(*peer, *self)},
                                        std::pair{"tables", SocketOwnerByTables(*peer, *self)},
                                        std::pair{"either", SocketOwner(*peer, *self)}}) {
        if (c.owner) {
          ASSERT_TRUE(got) << what << ", " << source << ": " << got.error().message();
          EXPECT_EQ(*got, *c.owner) << what << ", " << source;
        } else {
          ASSERT_FALSE(got) << what << ", " << source << ": uid " << *got;
          EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.why)) << what << ", " << source;
        }
      }
      auto open = CheckConnected(link.accepted.get());
      EXPECT_EQ(bool(open), c.connected) << what << (open ? "" : ": " + open.error().message());
    }
  }
}

// A peer of another account sends a request and resets its connection; then a connection
// of ours comes from the same address and port. The look-up of those two ends finds ours;
// the reset connection, still waiting to be accepted, is told apart by its own state.
TEST(TcpOwnerTest, AConnectionResetByItsPeerFailsTheStateCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a socket of another user";
  for (int attempt = 0; attempt < kFreedPortAttempts; ++attempt) {
    socklen_t len = 0;
    auto at = testing::SocketAddress("127.0.0.1", 0, len);
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    auto self = IpEndpoint::OfSocket(listener.get(), false);
    ASSERT_TRUE(self);
    auto to = testing::SocketAddress("127.0.0.1", self->port, len);

    UniqueFd theirs = testing::AsUser(testing::kNobody, [&] {
      return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    });
    ASSERT_EQ(::connect(theirs.get(), reinterpret_cast<sockaddr*>(&to), len), 0);
    auto peer = IpEndpoint::OfSocket(theirs.get(), false);
    ASSERT_TRUE(peer);
    ASSERT_EQ(::send(theirs.get(), "x", 1, MSG_NOSIGNAL), 1);
    linger cut{1, 0};
    ::setsockopt(theirs.get(), SOL_SOCKET, SO_LINGER, &cut, sizeof cut);
    theirs.Reset();

    UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!BindFreedPort(ours.get(), peer->port, false)) continue;
    ASSERT_EQ(::connect(ours.get(), reinterpret_cast<sockaddr*>(&to), len), 0);

    // The two ends now name our connection, by both sources.
    EXPECT_EQ(*SocketOwnerByDiag(*peer, *self), geteuid());
    EXPECT_EQ(*SocketOwnerByTables(*peer, *self), geteuid());
    // Accepted in the order they came, both from the same address and port: theirs, reset,
    // is refused by its state; ours passes.
    auto accept_from = [&](std::optional<IpEndpoint>& from) {
      sockaddr_storage ss{};
      socklen_t ss_len = sizeof ss;
      UniqueFd fd(
          ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&ss), &ss_len, SOCK_CLOEXEC));
      if (fd.valid()) from = IpEndpoint::From(reinterpret_cast<sockaddr*>(&ss), ss_len);
      return fd;
    };
    std::optional<IpEndpoint> reset_from, served_from;
    UniqueFd reset = accept_from(reset_from);
    UniqueFd served = accept_from(served_from);
    ASSERT_TRUE(reset.valid() && served.valid());
    EXPECT_EQ(reset_from, std::optional(*peer));
    EXPECT_EQ(served_from, std::optional(*peer));
    auto refused = CheckConnected(reset.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the connection is no longer open (TCP state 7)");
    EXPECT_TRUE(CheckConnected(served.get()));
    return;
  }
  FAIL() << "the freed port was taken by another program in every attempt";
}

TEST(TcpOwnerTest, TablesSkipSocketsWithoutAnOwnerAndMatchMappedRows) {
  testing::TempDir dir;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n";
  auto row = [](const char* local, const char* remote, const char* state, int uid,
                int inode = 12345) {
    return std::string("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
           std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
  };
  // 127.0.0.1:40000 -> 127.0.0.1:8787 on a little-endian machine's tables.
  const char* v4_peer = "0100007F:9C40";
  const char* v4_us = "0100007F:2253";
  const char* v6_peer = "0000000000000000FFFF00000100007F:9C40";
  const char* v6_us = "0000000000000000FFFF00000100007F:2253";
  const auto peer = *IpEndpoint::Parse("127.0.0.1", 40000);
  const auto us = *IpEndpoint::Parse("127.0.0.1", 8787);
  if (htonl(1) == 1) GTEST_SKIP() << "the rows above are written for a little-endian machine";
  struct Case {
    const char* what;
    std::string tcp, tcp6;
    std::optional<uid_t> want;
  } cases[] = {
      {"an established row", row(v4_peer, v4_us, "01", 1000), "", 1000},
      {"our own end does not count", row(v4_us, v4_peer, "01", 1000), "", std::nullopt},
      {"TIME_WAIT belongs to nobody", row(v4_peer, v4_us, "06", 0, 0), "", std::nullopt},
      {"a peer that stopped sending keeps its owner", row(v4_peer, v4_us, "05", 1000), "", 1000},
      {"a peer closed by its program has none", row(v4_peer, v4_us, "05", 0, 0), "", std::nullopt},
      {"a newer connection after TIME_WAIT",
       row(v4_peer, v4_us, "06", 0, 0) + row(v4_peer, v4_us, "01", 1000), "", 1000},
      {"an IPv6 socket speaking IPv4", "", row(v6_peer, v6_us, "01", 1000), 1000},
  };
  for (const auto& c : cases) {
    dir.WriteFile("net/tcp", head + c.tcp);
    dir.WriteFile("net/tcp6", head + c.tcp6);
    auto got = SocketOwnerByTables(peer, us, dir.Join("net"));
    if (c.want) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

}  // namespace
}  // namespace vesk
