// The HTTP engine of the dashboard server, over Boost.Beast (the only file that includes
// it, to keep compile times down).
//
// One task per connection reads requests with Beast's parser (keep-alive, pipelining,
// "Expect: 100-continue", chunked bodies) and writes the replies itself: a head of
// "HTTP/1.1" lines, then the body, straight from a file with sendfile(2) for downloads.
// A request whose path asks for it is watched while its handler runs: a peer that closes
// its end ends the request's context.
//
// The dashboard belongs to the account that runs the agent. Loopback is open to every
// account of the machine, so each accepted connection is served only when the peer's socket
// is owned by this process's effective uid (base/tcp_owner.h asks the kernel) and the
// accepted socket is still connected; a peer whose program has closed its socket (its
// request may be whole in our buffer) has no owner. Any other is answered 403 "this Orvel Vesk
// belongs to another user" at once, on the accepting thread, and closed: nothing of it is read, no
// route runs, it never takes a connection slot, and the log gets at most one line a minute about
// such refusals.
//
// Two limits keep idle or slow peers from taking every descriptor of the process: at most
// 256 connections at once (a quarter of the open-file limit when that is lower; a
// connection over the cap is closed as soon as it is accepted), and a request head must
// arrive within 10 seconds of the server starting to wait for it (on a kept-alive
// connection, from the end of the previous reply), while a body may pause for at most 10
// seconds between two bytes (a large upload that keeps sending takes as long as it needs).
// Handlers have no time limit.
#include "server/http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/task.h"
#include "base/tcp_owner.h"
#include "base/text.h"
#include "base/url.h"

namespace vesk::server::internal {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string HttpRequest::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool HttpRequest::Has(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFold(h.name, name)) return true;
  }
  return false;
}

void HttpResponse::Set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (text::EqualFold(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

std::string HttpResponse::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

void HttpResponse::Remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return text::EqualFold(h.name, name); });
}

HttpResponse TextError(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto missing = [&] { return Fail("address " + std::string(addr) + ": missing port in address"); };
  std::string host;
  std::string_view rest;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Fail("address " + std::string(addr) + ": missing ']' in address");
    }
    host = std::string(addr.substr(1, close - 1));
    rest = addr.substr(close + 1);
    if (rest.empty() || rest[0] != ':') return missing();
    rest.remove_prefix(1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return missing();
    host = std::string(addr.substr(0, colon));
    if (host.find(':') != std::string::npos) {
      return Fail("address " + std::string(addr) + ": too many colons in address");
    }
    rest = addr.substr(colon + 1);
  }
  return std::make_pair(host, std::string(rest));
}

namespace {

constexpr int64_t kHeaderLimit = 1 << 20;
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kBodyIdleTimeout = std::chrono::seconds(10);
constexpr auto kRefusalLogEvery = std::chrono::minutes(1);
constexpr size_t kMaxConnections = 256;

// The cap on connections at once: 256, or a quarter of the soft open-file limit when that
// is lower.
size_t ConnectionCap() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return std::max<size_t>(1, std::min<rlim_t>(kMaxConnections, lim.rlim_cur / 4));
}

// Runs `read` (one of Beast's reads into a parser) on the socket, made non-blocking
// meanwhile so that a peer that stops half-way cannot hold the read, until it no longer asks
// for more. It fails with timed_out when nothing arrives for `limit`: from the call on for
// a head (`restart` false), from the last byte received for a body (`restart` true).
template <typename Read>
void ReadWithin(tcp::socket& sock, std::chrono::steady_clock::duration limit, bool restart,
                beast::error_code& ec, Read read) {
  auto until = std::chrono::steady_clock::now() + limit;
  sock.non_blocking(true, ec);
  if (!ec) {
    for (;;) {
      read(ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) break;
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        break;
      }
      pollfd p{sock.native_handle(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        break;
      }
      if (n > 0 && restart) until = std::chrono::steady_clock::now() + limit;
    }
  }
  beast::error_code ignored;
  sock.non_blocking(false, ignored);
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Writes all of `data`; false when the peer is gone.
bool WriteAll(tcp::socket& sock, std::string_view data) {
  beast::error_code ec;
  asio::write(sock, asio::buffer(data.data(), data.size()), ec);
  return !ec;
}

bool SendFile(int sock_fd, int file_fd, int64_t offset, int64_t length) {
  off_t off = static_cast<off_t>(offset);
  int64_t left = length;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
    ssize_t n = ::sendfile(sock_fd, file_fd, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{sock_fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    if (n == 0) return false;  // the file shrank under us: the reply is cut
    left -= n;
  }
  return true;
}

// After the last reply, reads (and drops) what the client still sends, for a moment: closing
// with unread data would reset the connection and could destroy the reply in flight (a 413
// answered before the body was read).
void LingerDrain(int fd) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  constexpr size_t kMaxDrain = 8 << 20;
  const auto until = std::chrono::steady_clock::now() + kLinger;
  char buf[16384];
  size_t drained = 0;
  while (drained < kMaxDrain) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return;
    drained += static_cast<size_t>(r);
  }
}

}  // namespace

struct Engine::State {
  Routes routes;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::string address;  // as Address() gives it
  std::stop_source shutdown;

  std::mutex mu;
  std::condition_variable cv;
  struct Conn {
    int fd = -1;
    bool idle = true;
  };
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;
  bool shutting_down = false;
  TaskGroup tasks;  // declared last: joined first on destruction

  // Refusals of other accounts' connections, for the log; used by Serve's thread only.
  uid_t uid = ::geteuid();
  std::optional<SteadyTime> last_refusal_log;
  int64_t refusals_unlogged = 0;

  // Whether the peer of a connection just accepted at `self` is ours. Any other is answered,
  // closed and noted in the log here.
  bool Admit(tcp::socket& sock, const IpEndpoint& self);
  // Logs a refusal, or counts it for the next line when one was logged in the last minute.
  void NoteRefusal(const std::string& who, const Result<uid_t>& owner);
  void RunConnection(tcp::socket& sock, uint64_t id);
  bool SetIdle(uint64_t id, bool idle);
  void WriteResponse(tcp::socket& sock, const HttpRequest& req, HttpResponse& resp, bool keep_alive,
                     bool& ok);
};

bool Engine::State::SetIdle(uint64_t id, bool idle) {
  std::lock_guard<std::mutex> g(mu);
  conns[id].idle = idle;
  return !shutting_down;
}

// Watches a connection while its handler runs: a peer that closes its end (or an error
// on the socket) requests stop on the request's context.
class DisconnectWatch {
 public:
  DisconnectWatch(int sock_fd, std::stop_source stop) {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return;
    thread_ = std::jthread([sock_fd, stop, wake = wake_]() mutable {
      pollfd fds[2] = {{sock_fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          stop.request_stop();
          return;
        }
      }
    });
  }
  ~DisconnectWatch() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

 private:
  int wake_ = -1;
  std::jthread thread_;
};

namespace {

// Whether a reply's status forbids a body (and its length).
bool NoBody(const HttpResponse& resp) {
  return resp.status == 304 || resp.status == 204 || resp.status < 200;
}

// The head of a reply, followed by its body when that is in memory and is sent.
std::string ReplyText(const HttpRequest& req, const HttpResponse& resp, bool keep_alive) {
  const bool no_body = NoBody(resp);
  const int64_t length =
      resp.file.valid() ? resp.file_length : static_cast<int64_t>(resp.body.size());
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(resp.status))) +
                     "\r\n";
  for (const auto& h : resp.headers) {
    if (no_body && (text::EqualFold(h.name, "Content-Length"))) continue;
    head += h.name + ": " + h.value + "\r\n";
  }
  head += "Date: " + HttpDate() + "\r\n";
  if (!no_body) head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!no_body && req.method != "HEAD" && !resp.file.valid()) head += resp.body;
  return head;
}

}  // namespace

void Engine::State::WriteResponse(tcp::socket& sock, const HttpRequest& req, HttpResponse& resp,
                                  bool keep_alive, bool& ok) {
  ok = WriteAll(sock, ReplyText(req, resp, keep_alive));
  if (ok && !NoBody(resp) && req.method != "HEAD" && resp.file.valid()) {
    ok = SendFile(sock.native_handle(), resp.file.get(), resp.file_offset, resp.file_length);
  }
}

bool Engine::State::Admit(tcp::socket& sock, const IpEndpoint& self) {
  const int fd = sock.native_handle();
  auto peer = IpEndpoint::OfSocket(fd, true);
  auto owner = peer.and_then([&](const IpEndpoint& p) { return SocketOwner(p, self); });
  // The owner found is that of whichever socket holds these two ends now: this connection
  // is served only when it is still that socket's, never one its peer reset.
  if (owner && *owner == uid) {
    auto open = CheckConnected(fd);
    if (open) return true;
    owner = Fail(open.error());
  }

  NoteRefusal(peer ? peer->ToString() : "an unknown address", owner);
  // The reply fits an empty send buffer: it never waits for the peer.
  const std::string reply = ReplyText({}, TextError(403, kRefusedText), false);
  (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  sock.close(ignored);
  return false;
}

void Engine::State::NoteRefusal(const std::string& who, const Result<uid_t>& owner) {
  const SteadyTime now = routes.steady_now ? routes.steady_now() : std::chrono::steady_clock::now();
  if (last_refusal_log && now - *last_refusal_log < kRefusalLogEvery) {
    ++refusals_unlogged;
    return;
  }
  std::string line =
      owner
          ? fmt::format("dashboard: refused a connection from {} of uid {}: it answers only uid {}",
                        who, *owner, uid)
          : fmt::format("dashboard: refused a connection from {}: its owner is unknown ({})", who,
                        owner.error().message());
  if (refusals_unlogged > 0) {
    line += fmt::format(" ({} more refused since the last such line)", refusals_unlogged);
  }
  LogLine(line);
  last_refusal_log = now;
  refusals_unlogged = 0;
}

void Engine::State::RunConnection(tcp::socket& sock, uint64_t id) {
  beast::flat_buffer buf;
  for (;;) {
    if (!SetIdle(id, true)) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    ReadWithin(sock, kHeadTimeout, false, ec,
               [&](beast::error_code& e) { http::read_header(sock, buf, parser, e); });
    if (ec) {
      // A head that did not come in time is closed without a reply, as one cut short is.
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::shut_down &&
          ec != asio::error::bad_descriptor && ec != asio::error::timed_out && buf.size() > 0) {
        HttpRequest none;
        HttpResponse bad = TextError(400, "400 Bad Request");
        bool ok = false;
        WriteResponse(sock, none, bad, false, ok);
      }
      break;
    }
    SetIdle(id, false);

    HttpRequest req;
    const auto& h = parser.get();
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (const auto& f : h)
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    bool keep_alive = h.keep_alive();

    std::string_view target = req.target;
    std::string raw_path;
    if (!target.empty() && target[0] == '/') {
      size_t q = target.find('?');
      raw_path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    } else if (auto u = ParseUrl(target); u && u->has_authority) {
      raw_path = u->raw_path.empty() ? "/" : u->raw_path;
      req.raw_query = u->raw_query;
    }
    auto decoded = Unescape(raw_path, false);
    if (raw_path.empty() || !decoded) {
      HttpResponse bad = TextError(400, "400 Bad Request");
      bool ok = false;
      WriteResponse(sock, req, bad, false, ok);
      break;
    }
    req.path = *decoded;

    const int64_t cap = routes.body_cap(req.path);
    if (auto len = parser.content_length(); len && *len > static_cast<uint64_t>(cap)) {
      HttpResponse big = TextError(413, "request body too large");
      bool ok = false;
      WriteResponse(sock, req, big, false, ok);
      break;
    }
    if (!parser.is_done()) {
      if (text::EqualFold(req.Get("Expect"), "100-continue") &&
          !WriteAll(sock, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      parser.body_limit(static_cast<uint64_t>(cap));
      ReadWithin(sock, kBodyIdleTimeout, true, ec,
                 [&](beast::error_code& e) { http::read(sock, buf, parser, e); });
      if (ec == http::error::body_limit) {
        HttpResponse big = TextError(413, "request body too large");
        bool ok = false;
        WriteResponse(sock, req, big, false, ok);
        break;
      }
      if (ec) break;
    }
    req.body = std::move(parser.get().body());

    std::stop_source req_stop;
    req.ctx = Context(req_stop.get_token()).WithStop(shutdown.get_token());
    HttpResponse resp;
    {
      std::optional<DisconnectWatch> watch;
      if (routes.watch_disconnect(req.path)) watch.emplace(sock.native_handle(), req_stop);
      resp = routes.handle(req);
    }
    {
      std::lock_guard<std::mutex> g(mu);
      if (shutting_down) keep_alive = false;
    }
    if (req_stop.stop_requested()) keep_alive = false;
    bool ok = false;
    WriteResponse(sock, req, resp, keep_alive, ok);
    if (!ok || !keep_alive) break;
  }
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  LingerDrain(sock.native_handle());
  {
    std::lock_guard<std::mutex> g(mu);
    conns.erase(id);
  }
  sock.close(ignored);
  cv.notify_all();
}

Engine::Engine(Routes routes) : state_(std::make_shared<State>()) {
  state_->routes = std::move(routes);
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->shutting_down = true;
  }
  state_->shutdown.request_stop();
  {
    std::lock_guard<std::mutex> g(state_->mu);
    for (auto& [id, c] : state_->conns) ::shutdown(c.fd, SHUT_RDWR);
  }
  state_->tasks.StopAndJoin();
}

vesk::Status Engine::Listen(const std::string& addr, const std::string& host, uint16_t port) {
  beast::error_code ec;
  auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return Fail("listen tcp " + addr + ": " + ec.message());
  tcp::endpoint ep(ip, port);
  tcp::acceptor acc(state_->ioc);
  auto fail = [&](std::string_view op, const beast::error_code& e) {
    return Fail(Error::Sys("listen tcp " + addr + ": " + std::string(op), e.value()));
  };
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ip.is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  auto bound = acc.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  state_->port = bound.port();
  state_->address =
      IpEndpoint::From(bound.data(), static_cast<socklen_t>(bound.size()))->ToString();
  state_->acceptor.emplace(std::move(acc));
  return Ok();
}

uint16_t Engine::Port() const { return state_->port; }

std::string Engine::Address() const { return state_->address; }

std::stop_token Engine::ShutdownToken() const { return state_->shutdown.get_token(); }

vesk::Status Engine::Serve() {
  State& st = *state_;
  if (!st.acceptor) return Fail("the dashboard server is not listening");
  const size_t cap = ConnectionCap();
  // The own end of every connection: the listener is on one address, never a wildcard.
  auto self = IpEndpoint::OfSocket(st.acceptor->native_handle(), false);
  if (!self) return Fail(self.error().Wrap("the dashboard's own address"));
  {
    std::lock_guard<std::mutex> g(st.mu);
    if (st.shutting_down) return Ok();  // shut down before serving began
  }
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(st.ioc);
    beast::error_code ec;
    st.acceptor->accept(*sock, ec);
    {
      std::lock_guard<std::mutex> g(st.mu);
      if (st.shutting_down) {
        sock->close(ec);
        return Ok();
      }
    }
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec.value() == ENFILE || ec.value() == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // like Go's accept back-off
        continue;
      }
      return Fail("accept tcp " + st.acceptor->local_endpoint(ec).address().to_string() + ": " +
                  ErrnoText(ec.value()));
    }
    if (!st.Admit(*sock, *self)) continue;  // before the cap: another account holds no slot
    uint64_t id;
    {
      std::lock_guard<std::mutex> g(st.mu);
      if (st.conns.size() >= cap) {
        sock->close(ec);
        continue;
      }
      id = st.next_id++;
      st.conns[id] = State::Conn{sock->native_handle(), true};
    }
    ::fcntl(sock->native_handle(), F_SETFD, FD_CLOEXEC);
    sock->set_option(tcp::no_delay(true), ec);
    auto started = st.tasks.Start(
        [state = state_.get(), sock, id](std::stop_token) { state->RunConnection(*sock, id); });
    if (!started) {
      std::lock_guard<std::mutex> g(st.mu);
      st.conns.erase(id);
      sock->close(ec);
    }
    st.tasks.Reap();
  }
}

bool Engine::Shutdown(std::chrono::milliseconds deadline) {
  State& st = *state_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard<std::mutex> g(st.mu);
    st.shutting_down = true;
    if (st.acceptor) ::shutdown(st.acceptor->native_handle(), SHUT_RDWR);
    for (auto& [id, c] : st.conns) {
      if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  st.shutdown.request_stop();
  std::unique_lock<std::mutex> lock(st.mu);
  bool done = st.cv.wait_until(lock, until, [&] {
    for (auto& [id, c] : st.conns) {
      if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
    }
    return st.conns.empty();
  });
  if (!done) {
    for (auto& [id, c] : st.conns) ::shutdown(c.fd, SHUT_RDWR);
  }
  return done;
}

}  // namespace vesk::server::internal
