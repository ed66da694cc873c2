#include "base/tcp_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

namespace vesk {

namespace {

constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void SetV4(IpEndpoint& e, const void* four) {
  e.addr.fill(0);
  e.addr[10] = e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, four, 4);
}

// The whole of `s` as an unsigned number in `base`.
template <typename T>
bool ParseWhole(std::string_view s, int base, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit
// word of the address in this machine's byte order.
bool ParseRowEnd(std::string_view field, bool v6, IpEndpoint& end) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  std::string_view port_hex = field.substr(colon + 1);
  uint32_t p = 0;
  if (port_hex.size() != 4 || !ParseWhole(port_hex, 16, p)) return false;
  end.port = static_cast<int>(p);
  if (!v6) {
    uint32_t w;
    if (hex.size() != 8 || !ParseWhole(hex, 16, w)) return false;
    SetV4(end, &w);
    return true;
  }
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t w;
    if (!ParseWhole(hex.substr(i * 8, 8), 16, w)) return false;
    std::memcpy(end.addr.data() + i * 4, &w, 4);
  }
  return true;
}

Error NoSocket(const IpEndpoint& local, const IpEndpoint& remote) {
  return Error::WithCause("no TCP socket from " + local.ToString() + " to " + remote.ToString(),
                          Error(kErrNoTcpSocket));
}

// The owner of a socket found by a look-up: none when it has no inode. Whatever its state,
// such a socket is the kernel's alone (its uid reads 0): one whose program closed it while
// the connection still finishes (FIN-WAIT, CLOSING, LAST-ACK), one in TIME_WAIT, one not
// yet accepted.
Result<uid_t> OwnerOf(const std::optional<TcpSocket>& found, const IpEndpoint& local,
                      const IpEndpoint& remote) {
  if (!found) return Fail(NoSocket(local, remote));
  if (found->inode == 0) {
    return Fail("the TCP socket from " + local.ToString() + " to " + remote.ToString() +
                " has no owner: its program closed it");
  }
  return found->uid;
}

// One request to the socket diagnostics; calls `on_socket` with each socket of the answer
// until it gives false. The kernel's own errors carry their errno: ENOENT for an exact
// look-up that found nothing, and for any request where this kernel has no TCP diagnostics.
Status AskDiag(const inet_diag_req_v2& req, bool dump,
               const std::function<bool(const TcpSocket&)>& on_socket) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return Fail(Error::Sys("socket", errno));
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  ask.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return Fail(Error::Sys("sendto", errno));
  }
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Sys("recv", n < 0 ? errno : EPROTO));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        // A dump that failed ends with its error in NLMSG_DONE; a request refused at once is
        // answered NLMSG_ERROR (0 is an acknowledgement).
        int error = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error)) {
          std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        }
        if (error == 0) return Ok();
        return Fail(Error::Sys("sock_diag", error < 0 ? -error : EPROTO));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      TcpSocket s;
      s.v6 = m->idiag_family == AF_INET6;
      s.state = m->idiag_state;
      s.uid = m->idiag_uid;
      s.inode = m->idiag_inode;
      // Attributes follow the message. INET_DIAG_SKV6ONLY cannot be asked for (idiag_ext
      // has 8 bits): the kernel adds it unasked to each IPv6 socket listening or closed.
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrs);
           a = RTA_NEXT(a, attrs)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          s.v6only = *static_cast<const uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      s.local.port = ntohs(m->id.idiag_sport);
      s.remote.port = ntohs(m->id.idiag_dport);
      if (s.v6) {
        std::memcpy(s.local.addr.data(), m->id.idiag_src, 16);
        std::memcpy(s.remote.addr.data(), m->id.idiag_dst, 16);
      } else {
        SetV4(s.local, m->id.idiag_src);
        SetV4(s.remote, m->id.idiag_dst);
      }
      if (!on_socket(s) || !dump) return Ok();
    }
  }
}

// The socket from `local` to `remote` by the diagnostics: nullopt when there is none, an
// error when the diagnostics cannot be asked.
Result<std::optional<TcpSocket>> DiagFind(const IpEndpoint& local, const IpEndpoint& remote) {
  inet_diag_req_v2 req{};
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
  req.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
  req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.IsV4() && remote.IsV4()) {
    // Also finds an IPv6 socket that speaks to an IPv4 address: the kernel keeps those
    // among the IPv4 connections.
    req.sdiag_family = AF_INET;
    std::memcpy(req.id.idiag_src, local.addr.data() + 12, 4);
    std::memcpy(req.id.idiag_dst, remote.addr.data() + 12, 4);
  } else {
    req.sdiag_family = AF_INET6;
    std::memcpy(req.id.idiag_src, local.addr.data(), 16);
    std::memcpy(req.id.idiag_dst, remote.addr.data(), 16);
  }
  std::optional<TcpSocket> found;
  auto asked = AskDiag(req, false, [&](const TcpSocket& s) {
    // With no such connection the kernel's look-up gives a socket listening on `local`.
    if (s.local == local && s.remote == remote) found = s;
    return false;
  });
  if (asked) return found;
  if (asked.error().sys_errno() != ENOENT) return Fail(asked.error());
  // "No such socket" and "no TCP diagnostics in this kernel" are the same error: a dump that
  // walks nothing tells them apart.
  inet_diag_req_v2 probe{};
  probe.sdiag_family = AF_INET;
  probe.sdiag_protocol = IPPROTO_TCP;
  probe.idiag_states = 0;
  if (auto available = AskDiag(probe, true, [](const TcpSocket&) { return true; }); !available) {
    return Fail(available.error());
  }
  return std::optional<TcpSocket>();
}

}  // namespace

std::optional<IpEndpoint> IpEndpoint::Parse(const std::string& ip, int port) {
  IpEndpoint e;
  e.port = port;
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    SetV4(e, &a4);
    return e;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    std::memcpy(e.addr.data(), &a6, 16);
    return e;
  }
  return std::nullopt;
}

std::optional<IpEndpoint> IpEndpoint::From(const sockaddr* sa, socklen_t len) {
  IpEndpoint e;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    SetV4(e, &in->sin_addr);
    e.port = ntohs(in->sin_port);
    return e;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(e.addr.data(), &in6->sin6_addr, 16);
    e.port = ntohs(in6->sin6_port);
    return e;
  }
  return std::nullopt;
}

Result<IpEndpoint> IpEndpoint::OfSocket(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) {
    return Fail(Error::Sys(peer ? "getpeername" : "getsockname", errno));
  }
  auto e = From(sa, len);
  if (!e) return Fail("not an IP socket");
  return *e;
}

bool IpEndpoint::IsV4() const { return std::memcmp(addr.data(), kV4Prefix, 12) == 0; }

std::string IpEndpoint::ToString() const {
  char buf[INET6_ADDRSTRLEN] = "";
  if (IsV4()) {
    inet_ntop(AF_INET, addr.data() + 12, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, addr.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

Status ForEachTcpTableRow(const std::string& net_dir,
                          const std::function<bool(const TcpSocket&)>& on_row) {
  for (const char* table : {"tcp", "tcp6"}) {
    const std::string file = net_dir + "/" + table;
    const bool v6 = std::strcmp(table, "tcp6") == 0;
    auto content = ReadFile(file);
    if (!content) return Fail(content.error());
    std::string_view rest = *content;
    rest.remove_prefix(std::min(rest.size(), rest.find('\n')));  // the header
    while (!rest.empty()) {
      rest.remove_prefix(1);  // the newline before this row
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(line.size());
      if (line.empty()) continue;
      const auto f = text::Fields(line);
      // sl local rem st queues timer retrnsmt uid timeout inode ...
      if (f.size() < 10) return Fail(file + ": unreadable row " + text::Quote(line));
      TcpSocket row;
      row.v6 = v6;
      uint32_t state = 0;
      if (f[3].size() != 2 || !ParseWhole(f[3], 16, state)) {
        return Fail(file + ": unreadable state " + text::Quote(f[3]));
      }
      row.state = static_cast<int>(state);
      if (!ParseRowEnd(f[1], v6, row.local) || !ParseRowEnd(f[2], v6, row.remote)) {
        return Fail(file + ": unreadable address in " + text::Quote(line));
      }
      if (!ParseWhole(f[7], 10, row.uid)) {
        return Fail(file + ": unreadable uid " + text::Quote(f[7]));
      }
      if (!ParseWhole(f[9], 10, row.inode)) {
        return Fail(file + ": unreadable inode " + text::Quote(f[9]));
      }
      if (!on_row(row)) return Ok();
    }
  }
  return Ok();
}

Status ForEachDiagTcpSocket(int family, uint32_t states, int local_port,
                            const std::function<bool(const TcpSocket&)>& on_socket) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<uint8_t>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  req.id.idiag_sport = htons(static_cast<uint16_t>(local_port));
  return AskDiag(req, true, on_socket);
}

Result<uid_t> SocketOwnerByDiag(const IpEndpoint& local, const IpEndpoint& remote) {
  auto found = DiagFind(local, remote);
  if (!found) return Fail(found.error());
  return OwnerOf(*found, local, remote);
}

Result<uid_t> SocketOwnerByTables(const IpEndpoint& local, const IpEndpoint& remote,
                                  const std::string& net_dir) {
  // Two rows may share these ends: a socket in TIME_WAIT and a newer connection. One with
  // an owner wins.
  std::optional<TcpSocket> found;
  auto scanned = ForEachTcpTableRow(net_dir, [&](const TcpSocket& row) {
    if (row.local != local || row.remote != remote) return true;
    found = row;
    return row.inode == 0;
  });
  if (!scanned) return Fail(scanned.error());
  return OwnerOf(found, local, remote);
}

Result<uid_t> SocketOwner(const IpEndpoint& local, const IpEndpoint& remote,
                          const std::string& net_dir) {
  auto found = DiagFind(local, remote);
  if (!found) return SocketOwnerByTables(local, remote, net_dir);
  return OwnerOf(*found, local, remote);
}

Status CheckConnected(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) {
    return Fail(Error::Sys("getsockopt TCP_INFO", errno));
  }
  constexpr int kCloseWait = 8;
  if (info.tcpi_state != kTcpEstablished && info.tcpi_state != kCloseWait) {
    return Fail("the connection is no longer open (TCP state " + std::to_string(info.tcpi_state) +
                ")");
  }
  int pending = 0;
  len = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
    return Fail(Error::Sys("getsockopt SO_ERROR", errno));
  }
  if (pending != 0) return Fail(Error::Sys("the connection", pending));
  return Ok();
}

}  // namespace vesk
