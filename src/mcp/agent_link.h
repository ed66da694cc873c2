// The link from an MCP-mode process to this user's own running agent.
//
// Everything forwarded to the agent (file contents, writes, commands) and everything it
// answers (the user's decisions) is trusted only when the agent is this user's process on
// this computer. So:
//   - the address must be "127.0.0.1", "localhost" or "[::1]" with a port (the dashboard's
//     own set); nothing else is probed or posted to;
//   - requests go direct (a loopback host is never proxied) and redirects are not followed;
//   - once the connection is made and before anything is sent, every listening socket that
//     can take a connection to the server's address and port (one on that address, or on
//     the wildcard address with that port, but not an IPv6-only one for an IPv4 address)
//     must be owned by this process's effective user; otherwise the exchange ends with
//     nothing sent. The kernel's socket diagnostics tell, or where they cannot be asked its
//     TCP tables (/proc/net/tcp and /proc/net/tcp6). The row of the connection itself is
//     not used: a connection not yet accepted has no owner.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "httpc/httpc.h"

namespace vesk::mcp {

// True when `listen` is "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>".
bool IsOwnAgentAddress(std::string_view listen);

// Whether every socket listening on `ip` (a numeric IPv4 or IPv6 address) and `port`, or
// on the wildcard address with that port, that can take a connection to `ip` carries
// `uid`. An IPv4 address also matches its ::ffff: form in tcp6; an IPv6-only socket never
// serves an IPv4 address. Gives true when all do, false when one does not, and an error
// when the source cannot be read or no socket matches.
//   - ByDiag asks the kernel's socket diagnostics, which tell IPv6-only sockets apart;
//   - ByTables reads the LISTEN rows of tcp and tcp6 under `net_dir`, which do not: there
//     every [::] row counts for an IPv4 address too (another account's IPv6-only listener
//     then gives false);
//   - ListenerIsOwnedBy uses the first, and the second when the first cannot be asked.
Result<bool> ListenerIsOwnedByDiag(const std::string& ip, int port, uid_t uid);
Result<bool> ListenerIsOwnedByTables(const std::string& ip, int port, uid_t uid,
                                     const std::string& net_dir = "/proc/net");
Result<bool> ListenerIsOwnedBy(const std::string& ip, int port, uid_t uid,
                               const std::string& net_dir = "/proc/net");

// Whether any TCP socket of this network namespace listens on `port`, on any address. None
// means no connection to that port on this computer can be accepted, so there is no agent
// to probe.
//   - ByDiag asks the kernel's socket diagnostics (netlink), which walk only the listening
//     sockets: tens of microseconds, where reading the tables walks every connection slot
//     (milliseconds, more with many connections in TIME_WAIT);
//   - ByTables reads the LISTEN rows of tcp and tcp6 under `net_dir`;
//   - AnyListenerOnPort uses the first, and the second when the first cannot answer.
// An error when neither can be read.
Result<bool> AnyListenerOnPortByDiag(int port);
Result<bool> AnyListenerOnPortByTables(int port, const std::string& net_dir = "/proc/net");
Result<bool> AnyListenerOnPort(int port, const std::string& net_dir = "/proc/net");

// A request to the agent at `url` (whose host must pass IsOwnAgentAddress): no proxy, no
// redirects, and the listener check against this process's effective user before the
// request is sent. A failed check makes httpc::Do give "the listener at <host:port> does
// not belong to this user" or "could not check who listens at <host:port>: <error>".
Result<httpc::Request> AgentRequest(const std::string& url);

}  // namespace vesk::mcp
