#include "mcp/agent_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "base/tcp_owner.h"
#include "base/text.h"
#include "base/url.h"

namespace vesk::mcp {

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

// Calls `on_row` with each LISTEN row of tcp and tcp6 under `net_dir` whose port is `port`,
// until it gives false.
Status ForEachListenRow(const std::string& net_dir, int port,
                        const std::function<bool(const TcpSocket&)>& on_row) {
  return ForEachTcpTableRow(net_dir, [&](const TcpSocket& row) {
    if (row.state != kTcpListen || row.local.port != port) return true;
    return on_row(row);
  });
}

// Whether every listening socket that `for_each_listener` gives (each listening on `port`,
// any address) and that can take a connection to `ip` carries `uid` (see ListenerIsOwnedBy).
Result<bool> ListenersOwnedBy(
    const std::string& ip, int port, uid_t uid,
    const std::function<Status(const std::function<bool(const TcpSocket&)>&)>& for_each_listener) {
  auto server = IpEndpoint::Parse(ip, port);
  if (!server) return Fail("not a numeric address: " + text::Quote(ip));
  const IpEndpoint any4 = *IpEndpoint::Parse("0.0.0.0", port);
  const IpEndpoint any6 = *IpEndpoint::Parse("::", port);
  const bool v4 = server->IsV4();
  int rows = 0;
  bool all_ours = true;
  auto scanned = for_each_listener([&](const TcpSocket& row) {
    // A v4 server is reached through 127.0.0.1-style rows, 0.0.0.0, or a dual-stack
    // [::] listener; a v6 server through its own address or [::].
    bool wildcard = row.local == any6 || (!row.v6 && row.local == any4);
    if (!(row.local == *server || wildcard)) return true;
    if (!v4 && !row.v6) return true;  // a tcp (IPv4) row never serves an IPv6 address
    // An IPv6-only socket never takes an IPv4 connection. The tables do not show the flag
    // (v6only stays false there): read from them, every [::] listener counts as one that
    // may take 127.0.0.1, so another account's IPv6-only one refuses the link, never lets
    // a stranger's through.
    if (v4 && row.v6only) return true;
    ++rows;
    all_ours = row.uid == uid;
    return all_ours;
  });
  if (!scanned) return Fail(scanned.error());
  if (!all_ours) return false;
  if (rows == 0) return Fail("no listening socket for " + ip + " port " + std::to_string(port));
  return true;
}

// Calls `on_socket` with each socket listening on `port` (any address, IPv4 then IPv6) by
// the diagnostics, until it gives false.
Status DiagListeners(int port, const std::function<bool(const TcpSocket&)>& on_socket) {
  bool more = true;
  for (int family : {AF_INET, AF_INET6}) {
    auto asked = ForEachDiagTcpSocket(family, 1u << kTcpListen, port, [&](const TcpSocket& s) {
      if (s.state != kTcpListen || s.local.port != port) return true;
      return more = on_socket(s);
    });
    if (!asked || !more) return asked;
  }
  return Ok();
}

}  // namespace

Result<bool> ListenerIsOwnedByDiag(const std::string& ip, int port, uid_t uid) {
  return ListenersOwnedBy(ip, port, uid, [&](const auto& on) { return DiagListeners(port, on); });
}

Result<bool> ListenerIsOwnedByTables(const std::string& ip, int port, uid_t uid,
                                     const std::string& net_dir) {
  return ListenersOwnedBy(ip, port, uid,
                          [&](const auto& on) { return ForEachListenRow(net_dir, port, on); });
}

Result<bool> ListenerIsOwnedBy(const std::string& ip, int port, uid_t uid,
                               const std::string& net_dir) {
  bool unanswered = false;
  auto owned = ListenersOwnedBy(ip, port, uid, [&](const auto& on) {
    auto asked = DiagListeners(port, on);
    unanswered = !asked;
    return asked;
  });
  if (!unanswered) return owned;
  return ListenerIsOwnedByTables(ip, port, uid, net_dir);
}

Result<bool> AnyListenerOnPortByTables(int port, const std::string& net_dir) {
  bool found = false;
  auto scanned = ForEachListenRow(net_dir, port, [&](const TcpSocket&) {
    found = true;
    return false;
  });
  if (!scanned) return Fail(scanned.error());
  return found;
}

Result<bool> AnyListenerOnPortByDiag(int port) {
  bool found = false;
  auto asked = DiagListeners(port, [&](const TcpSocket&) {
    found = true;
    return false;
  });
  if (!asked) return Fail(asked.error());
  return found;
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
