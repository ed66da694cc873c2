// A raw-socket HTTP/1.1 client on 127.0.0.1 for the server's tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace vesk::server::testing {

struct Reply {
  // Stays 0 when no complete reply was read, which is how callers tell a dropped connection from a
  // real reply.
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Names match case-insensitively. An absent header and an empty value both give "", so HasHeader
  // is the way to tell them apart.
  std::string Header(const std::string& name) const {
    auto it = headers.find(text::AsciiLower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const {
    return headers.count(text::AsciiLower(name)) > 0;
  }
  // A body that fails to parse becomes a JSON string holding the raw text. An equality check then
  // fails with the body in view instead of aborting the test.
  Json JsonBody() const {
    auto j = json::Parse(body);
    return j ? *j : Json("<not json: " + body + ">");
  }
};

// One keep-alive connection.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If connect fails, the socket is closed and fd_ becomes -1. Later sends on -1 then fail, so
    // Do returns a Reply with status 0.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  // Copying is deleted because the object owns fd_, and two copies would close the same
  // descriptor.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool SendRaw(std::string_view data) {
    while (!data.empty()) {
      // send may accept only part of the data, hence the loop. MSG_NOSIGNAL makes a write to a
      // closed peer return an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends one request; "Host" is 127.0.0.1:<port> unless given.
  bool Send(const std::string& method, const std::string& target, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (auto& [k, v] : headers) {
      if (text::EqualFold(k, "Host")) has_host = true;
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (auto& [k, v] : headers) {
      if (text::EqualFold(k, "Host") && v == "<none>") continue;
      req += k + ": " + v + "\r\n";
    }
    // Content-Length is written for any body and for every POST or PUT, so an empty POST still
    // carries "Content-Length: 0".
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    // Read needs this to know that a reply to HEAD has no body.
    last_method_ = method;
    return SendRaw(req);
  }

  // Reads one reply (status 0 when the connection ended first).
  Reply Read() {
    Reply r;
    size_t end;
    // buf_ may already hold bytes from an earlier recv. Anything past this reply stays there for
    // the next Read on the same connection.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    auto lines = text::Split(head, "\r\n");
    // The status line must reach at least "HTTP/1.1 200", since the code is taken from characters
    // 9 to 11.
    if (lines.empty() || lines[0].size() < 12) return r;
    r.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t c = lines[i].find(':');
      if (c == std::string::npos) continue;
      // A repeated header name keeps its last value.
      r.headers[text::AsciiLower(lines[i].substr(0, c))] =
          std::string(text::TrimSpace(lines[i].substr(c + 1)));
    }
    // An interim 100 reply is dropped, along with its headers, and the real reply after it is
    // read.
    if (r.status == 100) return Read();
    size_t len = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end())
      len = std::stoul(it->second);
    // With no Content-Length the body is taken as empty. HEAD and 304 replies may carry a length
    // but have no body.
    if (last_method_ == "HEAD" || r.status == 304) len = 0;
    while (buf_.size() < len) {
      // If the connection ends mid-body, the head already parsed is discarded and a status-0 Reply
      // is returned.
      if (!Fill()) return Reply{};
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!Send(method, target, body, std::move(headers))) return {};
    return Read();
  }

  // True when the server closed the connection (reads to the end).
  bool Closed() {
    // Blocks in recv until the peer closes or an error occurs, so returning at all means the read
    // side has ended.
    while (Fill()) {
    }
    return true;
  }

 private:
  bool Fill() {
    // Appends what one recv yields, up to 64 KiB. Returns false on orderly close (0) or on error.
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  // Bytes received but not yet consumed by Read.
  std::string buf_;
  std::string last_method_;
};

}  // namespace vesk::server::testing
