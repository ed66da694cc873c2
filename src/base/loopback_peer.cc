#include "base/loopback_peer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace vesk {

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
    if (why) *why = owner.error().message();
    return false;
  }
  if (*owner == ::geteuid()) return true;
  return Fail(Error::WithCause(std::string("the ") + std::string(what) + " at " + peer.ToString() +
                                   " belongs to another user (uid " + std::to_string(*owner) + ")",
                               Error(kErrOtherUsersListener)));
}

Result<bool> LookAtLoopbackPeer(int fd, std::string_view what, std::string* why) {
  auto self = IpEndpoint::OfSocket(fd, false);
  if (!self) return Fail(self.error());
  auto peer = IpEndpoint::OfSocket(fd, true);
  if (!peer) return Fail(peer.error());
  return LookAtLoopbackPeer(*self, *peer, what, why);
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
  return Fail(std::string("could not tell who owns the ") + std::string(what) + " at " +
              peer.ToString() + ": " + why);
}

}  // namespace vesk
