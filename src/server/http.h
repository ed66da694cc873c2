// The server's private plumbing: the request and reply records that the routes work on,
// and the HTTP engine (Boost.Beast, kept in http.cc) that reads requests and writes
// replies on one task per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace vesk::server::internal {

struct Header {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;     // as received
  std::string path;       // decoded path of the target
  std::string raw_query;  // after "?", as received
  std::vector<Header> headers;
  std::string body;
  // Ends when the client disconnects (watched for "/api/agent") or the server shuts down.
  Context ctx;

  // The first value of a header (names compared without regard to case), or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is `file_length` bytes of `file` from `file_offset` (body unused).
  UniqueFd file;
  int64_t file_offset = 0;
  int64_t file_length = 0;

  void Set(std::string name, std::string value);
  std::string Get(std::string_view name) const;
  void Remove(std::string_view name);
};

// What the engine asks of the routes.
struct Routes {
  // The body cap for a path (bytes).
  std::function<int64_t(const std::string& path)> body_cap;
  // Whether a request on this path must be cancelled when its client disconnects.
  std::function<bool(const std::string& path)> watch_disconnect;
  std::function<HttpResponse(HttpRequest&)> handle;
  // The steady clock of the once-a-minute limit on log lines about refused connections
  // (std::chrono::steady_clock when empty).
  std::function<SteadyTime()> steady_now;
};

// The text of the 403 that a connection from another account gets.
inline constexpr std::string_view kRefusedText = "this Orvel Vesk belongs to another user";

// "host:port" split as Go's net.SplitHostPort does (brackets removed from the host).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

class Engine {
 public:
  explicit Engine(Routes routes);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Binds and listens on host (already checked as loopback) and port; `addr` names them in
  // errors.
  vesk::Status Listen(const std::string& addr, const std::string& host, uint16_t port);
  uint16_t Port() const;
  // The bound address, a literal IP and the real port: "127.0.0.1:8787", "[::1]:8787".
  std::string Address() const;
  vesk::Status Serve();
  bool Shutdown(std::chrono::milliseconds deadline);
  // Cuts every connection and joins their tasks (Serve must have returned or never run).
  void Close();
  // Registers a stop callback for work the routes start on their own (background questions):
  // Shutdown requests stop on this token.
  std::stop_token ShutdownToken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A plain-text error reply: the message and one newline, with nosniff.
HttpResponse TextError(int status, std::string_view message);

}  // namespace vesk::server::internal
