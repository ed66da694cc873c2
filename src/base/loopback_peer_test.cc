#include "base/loopback_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testing/as_user.h"

namespace vesk {
namespace {

// A loopback listener made as `owner` on `ip` (port 0), and our connection to it.
struct Listener {
  UniqueFd listener, client;
  int port = 0;

  Listener(const std::string& ip, uid_t owner) {
    const bool v6 = ip.find(':') != std::string::npos;
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    sockaddr* at = v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4);
    socklen_t len = v6 ? sizeof a6 : sizeof a4;
    if (v6) {
      a6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr);
    } else {
      a4.sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &a4.sin_addr);
    }
    listener = testing::AsUser(owner, [&] {
      UniqueFd fd(::socket(at->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_EQ(::bind(fd.get(), at, len), 0) << ip;
      EXPECT_EQ(::listen(fd.get(), 4), 0) << ip;
      return fd;
    });
    EXPECT_EQ(::getsockname(listener.get(), at, &len), 0);
    port = ntohs(v6 ? a6.sin6_port : a4.sin_port);
    client.Reset(::socket(at->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.get(), at, len), 0) << ip;
  }

  // Takes the connection as `owner`: its socket then belongs to that account.
  UniqueFd Accept(uid_t owner) {
    return testing::AsUser(
        owner, [&] { return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); });
  }
};

std::vector<uid_t> Owners() {
  std::vector<uid_t> owners = {geteuid()};
  if (geteuid() == 0) owners.push_back(testing::kNobody);  // only root can make theirs
  return owners;
}

TEST(LoopbackPeerTest, OnlyOurOwnListenerIsCleared) {
  if (geteuid() != 0) std::cerr << "not root: the listener of another user is not tried\n";
  for (const char* ip : {"127.0.0.1", "::1"}) {
    for (uid_t owner : Owners()) {
      const std::string what = std::string(ip) + ", uid " + std::to_string(owner);
      Listener l(ip, owner);
      UniqueFd accepted = l.Accept(owner);
      ASSERT_TRUE(accepted.valid()) << what;
      const std::string at = IpEndpoint::Parse(ip, l.port)->ToString();

      auto self = IpEndpoint::OfSocket(l.client.get(), false);
      auto peer = IpEndpoint::OfSocket(l.client.get(), true);
      ASSERT_TRUE(self && peer) << what;
      auto seen = LookAtLoopbackPeer(l.client.get(), *peer, "gateway");
      FakeClock clock;
      auto checked = CheckLoopbackPeer(*self, *peer, "gateway", clock, clock.Now());
      if (owner == geteuid()) {
        ASSERT_TRUE(seen) << what << ": " << seen.error().message();
        EXPECT_TRUE(*seen) << what;
        EXPECT_TRUE(checked) << what << ": " << checked.error().message();
        continue;
      }
      const std::string refused =
          "the gateway at " + at + " belongs to another user (uid " + std::to_string(owner) + ")";
      ASSERT_FALSE(seen) << what;
      EXPECT_EQ(seen.error().message(), refused);
      EXPECT_TRUE(seen.error().Is(kErrOtherUsersListener));
      ASSERT_FALSE(checked) << what;
      EXPECT_EQ(checked.error().message(), refused);
    }
  }
}

TEST(LoopbackPeerTest, AConnectionNotYetAcceptedByAnotherUserIsNeverCleared) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  for (const char* ip : {"127.0.0.1", "::1"}) {
    Listener l(ip, testing::kNobody);
    // Refused, or not known yet: never a go.
    auto seen = LookAtLoopbackPeer(l.client.get(), *IpEndpoint::Parse(ip, l.port), "gateway");
    EXPECT_TRUE(!seen || !*seen) << ip;
  }
}

TEST(LoopbackPeerTest, NoOwnerByTheDeadlineIsNotAGo) {
  Listener l("127.0.0.1", geteuid());
  // A connection the listener has not accepted: its far end shows no owner.
  const auto self = *IpEndpoint::OfSocket(l.client.get(), false);
  const auto peer = *IpEndpoint::Parse("127.0.0.1", l.port);
  std::string why;
  auto seen = LookAtLoopbackPeer(self, peer, "gateway", &why);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_FALSE(*seen);
  FakeClock clock;
  auto checked = CheckLoopbackPeer(self, peer, "gateway", clock, clock.Now());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "could not tell who owns the gateway at " + peer.ToString() + ": " + why);
}

// A listener that goes away before accepting resets the connection: the look says so, with
// the listener's address, instead of waiting for an owner that can never show.
TEST(LoopbackPeerTest, AListenerThatClosesBeforeAcceptingEndsTheWait) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    Listener l(ip, geteuid());
    const auto self = *IpEndpoint::OfSocket(l.client.get(), false);
    const auto peer = *IpEndpoint::Parse(ip, l.port);
    l.listener.Reset();
    const std::string closed =
        "the gateway at " + peer.ToString() + " closed the connection before accepting it";
    auto seen = LookAtLoopbackPeer(l.client.get(), peer, "gateway");
    ASSERT_FALSE(seen) << ip;
    EXPECT_EQ(seen.error().message(), closed);
    FakeClock clock;
    auto checked = CheckLoopbackPeer(self, peer, "gateway", clock, clock.Now());
    ASSERT_FALSE(checked) << ip;
    EXPECT_EQ(checked.error().message(), closed);
  }
}

// The system clock's pace, set back a day from its fourth reading on; it waits as the system
// clock does, on the steady clock, for the time left when the wait begins.
class ClockSetBackADay : public Clock {
 public:
  Time Now() override {
    Time t = std::chrono::system_clock::now();
    return ++reads_ > 3 ? t - std::chrono::hours(24) : t;
  }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Time deadline,
                 std::stop_token stop, const std::function<bool()>& pred) override {
    const auto left =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - Now());
    return cv.wait_until(lock, stop, std::chrono::steady_clock::now() + left, pred);
  }

 private:
  int reads_ = 0;
};

TEST(LoopbackPeerTest, AWallClockSetBackDoesNotStretchTheWait) {
  Listener l("127.0.0.1", geteuid());
  const auto self = *IpEndpoint::OfSocket(l.client.get(), false);  // never accepted
  const auto peer = *IpEndpoint::Parse("127.0.0.1", l.port);
  ClockSetBackADay clock;
  // Read at the start, after the first look and as the first wait begins; from then on the
  // deadline is a day away on the wall clock, but 200 ms on the steady one.
  const Time deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
  auto checked = CheckLoopbackPeer(self, peer, "gateway", clock, deadline);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find("could not tell who owns the gateway"),
            std::string::npos)
      << checked.error().message();
}

TEST(LoopbackPeerTest, LoopbackAddresses) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.200.3.4", true}, {"::1", true},      {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},   {"0.0.0.0", false}, {"::", false},
      {"::2", false},       {"fe80::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackAddress(*IpEndpoint::Parse(c.ip, 80)), c.loopback) << c.ip;
  }
}

TEST(LoopbackPeerTest, AFarEndElsewhereIsNotLookedUp) {
  // No such connection exists; a non-loopback far end is cleared without asking.
  auto seen = LookAtLoopbackPeer(*IpEndpoint::Parse("10.0.0.2", 40000),
                                 *IpEndpoint::Parse("10.0.0.1", 80), "gateway");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
}

}  // namespace
}  // namespace vesk
