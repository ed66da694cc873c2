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

}  // namespace

Result<bool> ListenerIsOwnedBy(const std::string& ip, int port, uid_t uid,
                               const std::string& net_dir) {
  auto server = IpEndpoint::Parse(ip, port);
  if (!server) return Fail("not a numeric address: " + text::Quote(ip));
  const IpEndpoint any4 = *IpEndpoint::Parse("0.0.0.0", port);
  const IpEndpoint any6 = *IpEndpoint::Parse("::", port);
  const bool v4 = server->IsV4();
  int rows = 0;
  bool all_ours = true;
  auto scanned = ForEachListenRow(net_dir, port, [&](const TcpSocket& row) {
    // A v4 server is reached through 127.0.0.1-style rows, 0.0.0.0, or a dual-stack
    // [::] listener; a v6 server through its own address or [::].
    bool wildcard = row.local == any6 || (!row.v6 && row.local == any4);
    if (!(row.local == *server || wildcard)) return true;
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
  auto scanned = ForEachListenRow(net_dir, port, [&](const TcpSocket&) {
    found = true;
    return false;
  });
  if (!scanned) return Fail(scanned.error());
  return found;
}

Result<bool> AnyListenerOnPortByDiag(int port) {
  for (int family : {AF_INET, AF_INET6}) {
    bool found = false;
    auto asked = ForEachDiagTcpSocket(family, 1u << kTcpListen, port, [&](const TcpSocket& s) {
      found = s.state == kTcpListen && s.local.port == port;
      return !found;
    });
    if (!asked) return Fail(asked.error());
    if (found) return true;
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
