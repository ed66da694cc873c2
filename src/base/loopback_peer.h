// Plaintext to a loopback listener goes only to one of our own.
//
// Every account of this computer can listen on a loopback port. A client that speaks in the
// clear (http://, ws://) to such a port hands whatever it sends (a device token, a pairing
// code) to whichever account listens there. So, once the connection is made and before its
// first byte, the socket that accepted it must belong to this process's effective uid. That
// socket is found by the connection's own two ends, the other way round (its own end is our
// far end), in the kernel's tables (base/tcp_owner.h).
//
// A connection the listener has not accepted yet shows no owner: the check looks again, a
// few milliseconds apart, until an owner shows or the caller's deadline passes, and nothing
// is sent in the meantime. A listener that never accepts so gets nothing either. One that
// goes away first (closing its socket resets the connections it has not accepted) takes our
// end of the connection with it: that ends the wait at once.
//
// A far end that is not a loopback address passes untouched, and callers do not ask for
// TLS connections: those authenticate their peer by its certificate.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/tcp_owner.h"

namespace vesk {

// The identity of a refusal: the listener belongs to another account.
inline const ErrorCode kErrOtherUsersListener{"the listener belongs to another user"};

// Whether `address` is a loopback address: 127.0.0.0/8 (also written ::ffff:127.x) or ::1.
bool IsLoopbackAddress(const IpEndpoint& address);

// One look at the connection from our end `self` to `peer`. True when it may carry
// plaintext: `peer` is not a loopback address, or the socket that accepted the connection
// belongs to our effective uid. False when that socket shows no owner yet (not accepted,
// or not found); `why`, when given, then tells what was seen. An error when another account
// holds it: "the <what> at <peer> belongs to another user (uid N)", identity
// kErrOtherUsersListener; and when our own end is gone too: "the <what> at <peer> closed the
// connection before accepting it". `what` names the far end ("gateway", "server").
Result<bool> LookAtLoopbackPeer(const IpEndpoint& self, const IpEndpoint& peer,
                                std::string_view what, std::string* why = nullptr);

// The same for the TCP socket `fd` connected to `peer`, as dialled (a socket whose far end
// reset the connection no longer tells its address); an error also when its own end cannot
// be read.
Result<bool> LookAtLoopbackPeer(int fd, const IpEndpoint& peer, std::string_view what,
                                std::string* why = nullptr);

// The wait before look number `attempt` + 1 (from 0): 1 ms, doubling, at most 50 ms.
Duration LoopbackPeerRetryDelay(int attempt);

// Looks until the answer is known: Ok, or one of the errors above. When `deadline` on `clock`
// passes (or `stop` is requested) first: "could not tell who owns the <what> at <peer>: "
// and what was seen last.
Status CheckLoopbackPeer(const IpEndpoint& self, const IpEndpoint& peer, std::string_view what,
                         Clock& clock, Time deadline, std::stop_token stop = {});

}  // namespace vesk
