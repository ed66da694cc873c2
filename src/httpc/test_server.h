// Test-only: a minimal blocking HTTP/1.1 server on 127.0.0.1 (port 0) that answers
// scripted replies by path and records what it received. One connection at a time;
// every reply closes its connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::httpc::testing {

// A scripted answer. When raw is non-empty it is written as is, in place of the reply built from
// status, content_type and body; hang keeps the connection open and never answers.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string raw;    // when set, written as the whole response instead
  bool hang = false;  // read the request and never answer
};

inline Reply Body(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}
// Lets a test send malformed or partial replies, for example a Content-Length larger than the body
// that follows.
inline Reply Raw(std::string raw) {
  Reply r;
  r.raw = std::move(raw);
  return r;
}
inline Reply Hang() {
  Reply r;
  r.hang = true;
  return r;
}

// What one request looked like. target is the request-target exactly as sent, so it is an absolute
// URL when the request came through a proxy.
struct Received {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  // Stops and joins the thread before closing any descriptor it uses, then closes the connections
  // that Hang replies kept open.
  ~TestServer() {
    thread_.request_stop();
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> l(mu_);
    replies_[path] = std::move(reply);
  }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }

 private:
  // Polls the listener every 20 ms so that a stop request is seen promptly; connections are served
  // one after another on this thread.
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c, st);
    }
  }

  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // Reads until the blank line that ends the head, checking for stop every 20 ms; a connection
  // that closes first is dropped without being recorded.
  void Serve(int c, std::stop_token st) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (st.stop_requested()) break;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
      ::close(c);
      return;
    }
    Received r;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The method runs up to the first space, and the target lies between the first and the last
    // space.
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines are split at their first colon and leading spaces are dropped from the value;
    // for a repeated name, the last value wins.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers[Lower(line.substr(0, colon))] = v;
      }
      pos = e + 2;
    }
    // Keeps reading until Content-Length body bytes have arrived; without that header, no more
    // body is waited for.
    size_t want = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end())
      want = std::stoul(it->second);
    r.body = in.substr(head_end + 4);
    while (r.body.size() < want && !st.stop_requested()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    std::string path = r.target;
    if (size_t scheme = path.find("://"); scheme != std::string::npos) {
      size_t slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    if (size_t q = path.find('?'); q != std::string::npos) path.resize(q);
    // An unknown path gets 404, and every parsed request is recorded whether or not it matched.
    Reply reply = Body(404, "text/plain", "404 page not found\n");
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back(r);
      if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    }
    // A hanging connection stays in held_ until the destructor runs, so the client sees neither a
    // reply nor a close.
    if (reply.hang) {
      held_.push_back(c);
      return;
    }
    std::string out = reply.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(reply.status) +
            " X\r\nContent-Type: " + reply.content_type +
            "\r\nContent-Length: " + std::to_string(reply.body.size()) +
            "\r\nConnection: close\r\n\r\n" + reply.body;
    }
    // Sends in a loop because send may write only part of the buffer; MSG_NOSIGNAL keeps a peer
    // that has gone away from raising SIGPIPE, and the write-side shutdown marks the end of the
    // reply.
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<Received> received_;
  // Connections of Hang replies; only the serving thread adds to it, and the destructor closes
  // them after joining that thread.
  std::vector<int> held_;
  std::jthread thread_;
};

}  // namespace vesk::httpc::testing
