// Socket addresses for tests that make real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace vesk::testing {

// The AF_INET or AF_INET6 address of `ip` (numeric; IPv6 when it holds a ':') and `port`,
// with its length in `len`.
inline sockaddr_storage SocketAddress(const std::string& ip, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  }
  return ss;
}

}  // namespace vesk::testing
