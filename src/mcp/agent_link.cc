#include "mcp/agent_link.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "base/url.h"

namespace vesk::mcp {

namespace {

using Addr = std::array<uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d

bool ParseAddr(const std::string& ip, Addr& out) {
  in_addr a4;
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return true;
  }
  return false;
}

bool ParseHex32(std::string_view s, uint32_t& out) {
  if (s.size() != 8) return false;
  out = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6). The kernel prints each 32-bit
// word of the address in this machine's byte order.
bool ParseRowAddr(std::string_view field, bool v6, Addr& addr, int& port) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = field.substr(0, colon);
  uint32_t p = 0;
  std::string_view port_hex = field.substr(colon + 1);
  if (port_hex.size() != 4 || !ParseHex32(std::string(4, '0') + std::string(port_hex), p)) {
    return false;
  }
  port = static_cast<int>(p);
  addr.fill(0);
  if (!v6) {
    uint32_t w;
    if (!ParseHex32(hex, w)) return false;
    addr[10] = addr[11] = 0xff;
    std::memcpy(addr.data() + 12, &w, 4);
    return true;
  }
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t w;
    if (!ParseHex32(hex.substr(i * 8, 8), w)) return false;
    std::memcpy(addr.data() + i * 4, &w, 4);
  }
  return true;
}

bool IsV4Mapped(const Addr& a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}

}  // namespace

bool IsOwnAgentAddress(std::string_view listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  if (!IsDashboardHost(host)) return false;
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n > 0 && n <= 65535;
}

namespace {

struct ListenRow {
  Addr addr;
  int port = 0;
  bool v6 = false;  // from tcp6
  unsigned long uid = 0;
};

// Calls `on_row` with each LISTEN row of tcp and tcp6 under `net_dir` whose port is `port`,
// until it gives false.
Status ForEachListenRow(const std::string& net_dir, int port,
                        const std::function<bool(const ListenRow&)>& on_row) {
  for (const char* table : {"tcp", "tcp6"}) {
    std::string file = net_dir + "/" + table;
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
      // sl local rem st queues timer retrnsmt uid ...
      if (f.size() < 8) return Fail(file + ": unreadable row " + text::Quote(line));
      if (f[3] != "0A") continue;  // not listening
      ListenRow row;
      row.v6 = v6;
      if (!ParseRowAddr(f[1], v6, row.addr, row.port)) {
        return Fail(file + ": unreadable address " + text::Quote(f[1]));
      }
      if (row.port != port) continue;
      auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), row.uid);
      if (ec != std::errc() || end != f[7].data() + f[7].size()) {
        return Fail(file + ": unreadable uid " + text::Quote(f[7]));
      }
      if (!on_row(row)) return Ok();
    }
  }
  return Ok();
}

}  // namespace

Result<bool> ListenerIsOwnedBy(const std::string& ip, int port, uid_t uid,
                               const std::string& net_dir) {
  Addr server;
  if (!ParseAddr(ip, server)) return Fail("not a numeric address: " + text::Quote(ip));
  const Addr any4 = [] {
    Addr a{};
    a[10] = a[11] = 0xff;
    return a;
  }();
  const Addr any6{};
  const bool v4 = IsV4Mapped(server);
  int rows = 0;
  bool all_ours = true;
  auto scanned = ForEachListenRow(net_dir, port, [&](const ListenRow& row) {
    // A v4 server is reached through 127.0.0.1-style rows, 0.0.0.0, or a dual-stack
    // [::] listener; a v6 server through its own address or [::].
    bool wildcard = row.addr == any6 || (!row.v6 && row.addr == any4);
    if (!(row.addr == server || wildcard)) return true;
    if (!v4 && !row.v6) return true;  // a tcp (IPv4) row never serves an IPv6 address
    ++rows;
    all_ours = row.uid == uid;
    return all_ours;
  });
  if (!scanned) return Fail(scanned.error());
  if (!all_ours) return false;
  if (rows == 0) return Fail("no listening socket for " + ip + " port " + std::to_string(port));
  return true;
}

Result<bool> AnyListenerOnPortByTables(int port, const std::string& net_dir) {
  bool found = false;
  auto scanned = ForEachListenRow(net_dir, port, [&](const ListenRow&) {
    found = true;
    return false;
  });
  if (!scanned) return Fail(scanned.error());
  return found;
}

Result<bool> AnyListenerOnPortByDiag(int port) {
  constexpr uint32_t kListen = 1u << 10;  // TCP_LISTEN among the diagnostics' state bits
  for (int family : {AF_INET, AF_INET6}) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return Fail(Error::Sys("socket", errno));
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = static_cast<uint8_t>(family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = kListen;
    ask.req.id.idiag_sport = htons(static_cast<uint16_t>(port));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
      return Fail(Error::Sys("sendto", errno));
    }
    alignas(nlmsghdr) char buf[16384];
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(Error::Sys("recv", n < 0 ? errno : EPROTO));
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          return Fail(Error::Sys("sock_diag", e->error < 0 ? -e->error : EPROTO));
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state == 10 && ntohs(m->id.idiag_sport) == port) return true;
      }
    }
  }
  return false;
}

Result<bool> AnyListenerOnPort(int port, const std::string& net_dir) {
  if (auto seen = AnyListenerOnPortByDiag(port)) return *seen;
  return AnyListenerOnPortByTables(port, net_dir);
}

Result<httpc::Request> AgentRequest(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  const std::string where = u->host;  // host:port as configured
  if (!IsOwnAgentAddress(where)) {
    return Fail("the agent must listen on 127.0.0.1, localhost or [::1], not " + where);
  }
  httpc::Request req;
  req.url = url;
  req.redirects = httpc::Redirects::kNone;
  req.direct = true;
  req.before_send = [where](const httpc::Connection& c) -> Status {
    auto owned = ListenerIsOwnedBy(c.remote_ip, c.remote_port, geteuid());
    if (!owned)
      return Fail("could not check who listens at " + where + ": " + owned.error().message());
    if (!*owned) return Fail("the listener at " + where + " does not belong to this user");
    return Ok();
  };
  return req;
}

}  // namespace vesk::mcp
