#include "base/loopback_peer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vesk {
namespace {

// "the gateway at 127.0.0.1:P"
std::string FarEnd(std::string_view what, const IpEndpoint& peer) {
  return "the " + std::string(what) + " at " + peer.ToString();
}

}  // namespace

bool IsLoopbackAddress(const IpEndpoint& address) {
  if (address.IsV4()) return address.addr[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return address.addr == kV6Loopback;
}

Result<bool> LookAtLoopbackPeer(const IpEndpoint& self, const IpEndpoint& peer,
                                std::string_view what, std::string* why) {
  if (!IsLoopbackAddress(peer)) return true;
  // The listener's side of this connection: its own end is our far end.
  auto owner = SocketOwner(peer, self);
  if (!owner) {
    // Our own end gone as well: the listener closed the connection, and no socket of
    // anyone's will ever take it.
    if (auto ours = SocketOwner(self, peer); !ours && ours.error().Is(kErrNoTcpSocket)) {
      return Fail(FarEnd(what, peer) + " closed the connection before accepting it");
    }
    if (why) *why = owner.error().message();
    return false;
  }
  if (*owner == ::geteuid()) return true;
  return Fail(Error::WithCause(
      FarEnd(what, peer) + " belongs to another user (uid " + std::to_string(*owner) + ")",
      Error(kErrOtherUsersListener)));
}

Result<bool> LookAtLoopbackPeer(int fd, const IpEndpoint& peer, std::string_view what,
                                std::string* why) {
  auto self = IpEndpoint::OfSocket(fd, false);
  if (!self) return Fail(self.error());
  return LookAtLoopbackPeer(*self, peer, what, why);
}

Duration LoopbackPeerRetryDelay(int attempt) {
  return std::chrono::milliseconds(std::min(1 << std::clamp(attempt, 0, 6), 50));
}

Status CheckLoopbackPeer(const IpEndpoint& self, const IpEndpoint& peer, std::string_view what,
                         Clock& clock, Time deadline, std::stop_token stop) {
  std::string why;
  // The time left is also kept on the steady clock: a wall clock set back while a listener
  // does not accept must not stretch the wait.
  const auto steady_end = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::max(deadline - clock.Now(), Duration::zero()));
  for (int attempt = 0;; ++attempt) {
    auto seen = LookAtLoopbackPeer(self, peer, what, &why);
    if (!seen) return Fail(seen.error());
    if (*seen) return Ok();
    const Time now = clock.Now();
    if (now >= deadline || std::chrono::steady_clock::now() >= steady_end) break;
    if (!clock.SleepUntil(std::min(now + LoopbackPeerRetryDelay(attempt), deadline), stop)) break;
  }
  return Fail("could not tell who owns " + FarEnd(what, peer) + ": " + why);
}

}  // namespace vesk
