// Who owns a TCP socket of this computer, read from the kernel.
//
// Two sources answer, and both see every socket of this network namespace:
//   - the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag): an exact look-up by the
//     socket's two ends, tens of microseconds whatever the number of connections;
//   - the TCP tables /proc/net/tcp and /proc/net/tcp6: a walk of every row, milliseconds with
//     many connections, used where the diagnostics cannot be asked.
// Addresses are held as 16 bytes, an IPv4 address in its ::ffff:a.b.c.d form, so that an IPv4
// peer of a dual-stack listener, a row of tcp and a row of tcp6 all compare alike.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace vesk {

// An IP address and port.
struct IpEndpoint {
  std::array<uint8_t, 16> addr{};  // IPv4 as ::ffff:a.b.c.d
  int port = 0;

  // From a numeric IPv4 or IPv6 address; nullopt for anything else.
  static std::optional<IpEndpoint> Parse(const std::string& ip, int port);
  // From an AF_INET or AF_INET6 socket address; nullopt for another family.
  static std::optional<IpEndpoint> From(const sockaddr* sa, socklen_t len);
  // The local (`peer` false) or remote end of a connected socket.
  static Result<IpEndpoint> OfSocket(int fd, bool peer);

  bool IsV4() const;             // ::ffff:a.b.c.d
  std::string ToString() const;  // "127.0.0.1:80", "[::1]:80"
  bool operator==(const IpEndpoint&) const = default;
};

// TCP states as the kernel numbers them (include/net/tcp_states.h).
inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpTimeWait = 6;
inline constexpr int kTcpListen = 10;

// One TCP socket as the kernel describes it.
struct TcpSocket {
  IpEndpoint local;
  IpEndpoint remote;
  int state = 0;
  uid_t uid = 0;
  // The socket's inode: 0 when no program holds it any more (a connection closed by its
  // program and still finishing, one in TIME_WAIT, one not yet accepted). The kernel then
  // shows uid 0, which is nobody's answer: such a socket has no owner.
  uint64_t inode = 0;
  bool v6 = false;  // an AF_INET6 socket (a row of tcp6)
  // An AF_INET6 socket with IPV6_V6ONLY, which never takes an IPv4 connection. Only the
  // diagnostics tell, and only of listening sockets; the tables leave it false.
  bool v6only = false;
};

// Calls `on_row` with each row of tcp and then tcp6 under `net_dir` until it gives false.
// An error when a table cannot be read or a row is unreadable.
Status ForEachTcpTableRow(const std::string& net_dir,
                          const std::function<bool(const TcpSocket&)>& on_row);

// Asks the socket diagnostics for every TCP socket of `family` (AF_INET or AF_INET6) whose
// state is in `states` (bit 1 << state) and, unless it is 0, whose own port is `local_port`
// (the kernel filters), and calls `on_socket` with each until it gives false.
Status ForEachDiagTcpSocket(int family, uint32_t states, int local_port,
                            const std::function<bool(const TcpSocket&)>& on_socket);

// The identity of a look-up that found no socket with the two ends asked for.
inline const ErrorCode kErrNoTcpSocket{"no such TCP socket"};

// The uid that owns the TCP socket whose own end is `local` and whose other end is `remote`
// (for a peer that connected to us: the peer's address, then ours). A socket that has no
// owner (inode 0: closed by its program though the connection still finishes, in TIME_WAIT,
// not yet accepted) or no such socket (identity kErrNoTcpSocket) is an error, as is a source
// that cannot be read.
//   - ByDiag asks the socket diagnostics;
//   - ByTables reads tcp and tcp6 under `net_dir`;
//   - SocketOwner uses the first, and the second only when the first cannot be asked.
Result<uid_t> SocketOwnerByDiag(const IpEndpoint& local, const IpEndpoint& remote);
Result<uid_t> SocketOwnerByTables(const IpEndpoint& local, const IpEndpoint& remote,
                                  const std::string& net_dir = "/proc/net");
Result<uid_t> SocketOwner(const IpEndpoint& local, const IpEndpoint& remote,
                          const std::string& net_dir = "/proc/net");

// Whether the connected TCP socket `fd` still holds a live connection: Ok in ESTABLISHED
// or CLOSE_WAIT (the peer may have finished sending) with no error pending; an error for a
// connection that was reset or closed (CLOSE and the rest) or has an error pending, which
// it takes. Asked after SocketOwner of its two ends, it makes that answer this socket's: a
// peer that reset its socket leaves ours in CLOSE for good, while a later connection on the
// same two ends (which the look-up would find) is another socket.
Status CheckConnected(int fd);

}  // namespace vesk
