// Test-only: a loopback TCP listener of another account that takes every connection as that
// account and counts what reaches it. Needs root to be another account's (as_user.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testing/as_user.h"

namespace vesk::testing {

// The constructor binds and listens as `uid`, then starts a jthread that switches to the same uid
// and runs Loop. The test thread reads only the port and the atomic counters.
class TheirListener {
 public:
  // Listens on 127.0.0.1 or ::1 (`ip`), port 0, as `uid`.
  TheirListener(const std::string& ip, uid_t uid) : ip_(ip) {
    const bool v6 = ip.find(':') != std::string::npos;
    sockaddr_storage ss{};
    // `ss` starts zeroed, so the port is 0 and the kernel picks one. getsockname then overwrites
    // `ss` and `len` with the bound address, and port_ is read from it.
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    }
    auto* at = reinterpret_cast<sockaddr*>(&ss);
    fd_ = AsUser(uid, [&] {
      UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      // If bind or listen fails, the fd is reset. fd_ is then invalid and port_ stays 0.
      if (::bind(fd.get(), at, len) != 0 || ::listen(fd.get(), 16) != 0) fd.Reset();
      return fd;
    });
    if (fd_.valid() && ::getsockname(fd_.get(), at, &len) == 0) {
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    // The thread starts only after fd_ and port_ are set, because it captures `this` and polls
    // fd_.
    thread_ = std::jthread([this, uid](std::stop_token st) {
      AsUser(uid, [&] {
        Loop(st);
        return 0;
      });
    });
  }
  ~TheirListener() {
    // Loop checks the stop token at least every 20 ms poll timeout, so the join returns quickly.
    thread_.request_stop();
    thread_.join();
  }
  TheirListener(const TheirListener&) = delete;
  TheirListener& operator=(const TheirListener&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:P" or "[::1]:P".
  std::string HostPort() const {
    return (ip_.find(':') == std::string::npos ? ip_ : "[" + ip_ + "]") + ":" +
           std::to_string(port_);
  }
  int connections() const { return connections_; }
  size_t bytes() const { return bytes_; }

 private:
  void Loop(std::stop_token st) {
    std::vector<UniqueFd> taken;
    while (!st.stop_requested()) {
      // The pollfd list is rebuilt every round because `taken` changes. Index 0 is always the
      // listener and the rest follow `taken`.
      std::vector<pollfd> p{{fd_.get(), POLLIN, 0}};
      for (const auto& c : taken) p.push_back({c.get(), POLLIN, 0});
      // A timeout or an error such as EINTR only loops back to check the stop token.
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.valid()) {
          taken.push_back(std::move(c));
          ++connections_;
        }
      }
      std::vector<int> ended;
      for (size_t i = 1; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0) bytes_ += static_cast<size_t>(n);
        // A read of 0 (peer closed) or an error ends that connection. Removal waits until after
        // the scan so the indexes of `p` stay aligned.
        if (n <= 0) ended.push_back(p[i].fd);
      }
      // Erasing a UniqueFd closes the connection's socket.
      std::erase_if(taken, [&](const UniqueFd& c) {
        return std::find(ended.begin(), ended.end(), c.get()) != ended.end();
      });
    }
  }

  std::string ip_;
  UniqueFd fd_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<size_t> bytes_{0};
  // Declared last, so the thread is built after fd_ and the counters it uses.
  std::jthread thread_;
};

}  // namespace vesk::testing
