// Beast WebSocket client connections on one I/O thread. The only file of the tunnel that
// includes Beast.
#include "tunnel/wsconn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/loopback_peer.h"
#include "base/url.h"

namespace vesk::tunnel::wire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Messages read ahead of the consumer before reading pauses.
constexpr size_t kMaxQueued = 16;

// Lowers only the first byte, so a library message reads as the tail of a longer error:
// "Connection refused" becomes "connection refused". An empty string passes through, and the
// unsigned char cast keeps tolower defined for bytes above 0x7f.
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The text of an error that ended reading or writing.
std::string IoErrorText(const beast::error_code& ec) {
  // Both codes arise when Close shut the socket under a pending operation, so they share one
  // closed-connection text.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  // An orderly end of stream and a TLS stream cut off without close_notify both read as an
  // unexpected EOF.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
  return LowerFirst(ec.message());
}

// The parts of a ws or wss URL the dial needs, split once: host and port for resolving and TLS
// checks, host_header and path for the HTTP request.
struct Target {
  bool tls = false;
  std::string host;  // host name or address, no brackets
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string path;         // path and query as written
};

Result<Target> ParseTarget(const std::string& raw) {
  auto u = ParseUrl(raw);
  if (!u) return Fail(u.error());
  Target t;
  if (u->scheme == "ws") {
    t.tls = false;
  } else if (u->scheme == "wss") {
    t.tls = true;
  } else {
    return Fail("malformed ws or wss URL");
  }
  if (!u->has_authority || u->Hostname().empty()) return Fail("malformed ws or wss URL");
  t.host = u->Hostname();
  t.port = u->Port().empty() ? (t.tls ? "443" : "80") : u->Port();
  t.host_header = u->host;
  t.path = u->raw_path.empty() ? "/" : u->raw_path;
  if (!u->raw_query.empty() || u->force_query) t.path += "?" + u->raw_query;
  return t;
}

// One dial and, once it has succeeded, the open connection. All stream operations run on
// the transport's I/O thread; the fields under mu_ are shared with the calling threads.
template <class Next>
class WsConn : public Connection, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  // The variant is chosen by the stream type alone: any Next other than a plain TCP socket is
  // treated as the SSL stream.
  static constexpr bool kTls = !std::is_same_v<Next, tcp::socket>;

  // tls_ must be initialised before ws_, because MakeStream dereferences it for TLS streams; the
  // member order below guarantees this.
  WsConn(asio::io_context& io, std::optional<asio::ssl::context> tls)
      : io_(io), resolver_(io), retry_(io), tls_(std::move(tls)), ws_(MakeStream(io, tls_)) {}

  // ---- Dial (called on the I/O thread)
  void StartDial(Target target, DialRequest req) {
    target_ = std::move(target);
    req_ = std::move(req);
    // Each completion handler holds shared_from_this, so the connection stays alive on the I/O
    // thread after a waiting caller has given up. closed_ is checked first because Close may have
    // run while the lookup was pending.
    resolver_.async_resolve(
        target_.host, target_.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type rs) {
          if (self->closed_) return self->FinishDial(Fail("context canceled"));
          if (ec)
            return self->FinishDial(
                Fail("lookup " + self->target_.host + ": " + LowerFirst(ec.message())));
          self->endpoints_.assign(rs.begin(), rs.end());
          // "no addresses" becomes the dial error only when the resolver returned an empty list.
          self->ConnectNext(0, "no addresses");
        });
  }

  // Waits for the dial through the clock; cancels it at the deadline or on stop. A
  // cancelled dial is not waited for (a name lookup cannot be interrupted): it winds down
  // on the I/O thread, which holds it until then.
  Status AwaitDial(Clock& clock, Time deadline, std::stop_token stop, int& http_status) {
    std::unique_lock l(mu_);
    // WaitUntil returns false when the deadline passes or a stop is requested before dial_done_ is
    // set.
    bool done = clock.WaitUntil(l, cv_, deadline, stop, [&] { return dial_done_; });
    if (!done) {
      l.unlock();
      // Close only posts to the I/O thread and returns at once. The pending dial step then sees
      // closed_ and finishes by itself, after this caller has already returned.
      Close();
      return Fail(stop.stop_requested() ? "context canceled" : "i/o timeout");
    }
    // http_status_ is set only when the server declined the upgrade; otherwise it stays 0.
    http_status = http_status_;
    return dial_result_;
  }

  // ---- Connection
  Result<std::string> Read() override {
    std::unique_lock l(mu_);
    // A failed read queues its error rather than leaving the queue empty, so a blocked reader
    // wakes when the connection ends.
    cv_.wait(l, [&] { return !inbox_.empty(); });
    Result<std::string> r = std::move(inbox_.front());
    inbox_.pop_front();
    // Reading paused when the queue reached kMaxQueued. Taking one item (16 becomes 15) frees a
    // slot, so one new read is posted. Only a message resumes reading; an error means reading has
    // ended.
    if (r && read_paused_) {
      read_paused_ = false;
      asio::post(io_, [self = this->shared_from_this()] { self->ReadNext(); });
    }
    return r;
  }

  Status Write(std::string_view text, Clock& clock, Duration timeout) override {
    // Shared by pointer between the posted write and this waiting thread, so a completion that
    // arrives after the time-out still writes to live memory.
    struct State {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      beast::error_code ec;
    };
    auto st = std::make_shared<State>();
    auto finish = [st](beast::error_code ec) {
      {
        std::lock_guard l(st->mu);
        st->done = true;
        st->ec = ec;
      }
      st->cv.notify_all();
    };
    // text is captured as a view, not copied. It stays valid because this call does not return
    // until the write has completed, even after a time-out.
    asio::post(io_, [self = this->shared_from_this(), text, finish] {
      if (self->closed_) return finish(asio::error::operation_aborted);
      self->ws_.async_write(asio::buffer(text.data(), text.size()),
                            [finish](beast::error_code ec, size_t) { finish(ec); });
    });
    std::unique_lock l(st->mu);
    // The stop token is empty, so only the time-out ends this wait.
    if (!clock.WaitUntil(l, st->cv, clock.Now() + timeout, {}, [&] { return st->done; })) {
      l.unlock();
      // Closing the socket makes the pending async_write complete with an error. Waiting for that
      // completion afterwards means the caller's buffer is never read after this call returns.
      Close();
      l.lock();
      st->cv.wait(l, [&] { return st->done; });
      return Fail("write tcp " + endpoints_text_ + ": i/o timeout");
    }
    if (st->ec) return Fail("write tcp " + endpoints_text_ + ": " + IoErrorText(st->ec));
    return Ok();
  }

  // All work is posted, so the resolver, the timer and the socket are touched only on the I/O
  // thread. Shutting down before closing makes pending reads and writes complete with errors. A
  // second call finds the socket already closed and only cancels again.
  void Close() override {
    asio::post(io_, [self = this->shared_from_this()] {
      self->closed_ = true;
      self->resolver_.cancel();
      self->retry_.cancel();
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_);
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    });
  }

 private:
  // The SSL stream needs the context when it is built. A plain stream is built from io alone and
  // never touches tls, which is nullopt for ws.
  static websocket::stream<Next> MakeStream(asio::io_context& io,
                                            std::optional<asio::ssl::context>& tls) {
    if constexpr (kTls) {
      return websocket::stream<Next>(io, *tls);
    } else {
      return websocket::stream<Next>(io);
    }
  }

  // Tries the resolved endpoints in order, carrying the last failure text. If two addresses both
  // refuse, the dial fails with the second one's "dial tcp ...: connect: connection refused".
  // Closing first releases the previous attempt's socket.
  void ConnectNext(size_t i, std::string last_error) {
    if (closed_) return FinishDial(Fail("context canceled"));
    if (i >= endpoints_.size()) return FinishDial(Fail(std::move(last_error)));
    tcp::endpoint ep = endpoints_[i].endpoint();
    auto& sock = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    sock.close(ec);
    // The socket is made by hand so that SOCK_CLOEXEC keeps its descriptor from being inherited
    // across exec by spawned programs.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return ConnectNext(
          i + 1,
          "dial tcp " + EndpointText(ep) + ": socket: " +
              LowerFirst(beast::error_code(errno, asio::error::get_system_category()).message()));
    }
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return ConnectNext(i + 1, "dial tcp " + EndpointText(ep) + ": " + LowerFirst(ec.message()));
    }
    sock.async_connect(ep, [self = this->shared_from_this(), i, ep](beast::error_code ec) {
      if (self->closed_) return self->FinishDial(Fail("context canceled"));
      if (ec) {
        return self->ConnectNext(
            i + 1, "dial tcp " + EndpointText(ep) + ": connect: " + LowerFirst(ec.message()));
      }
      // dialed_ keeps the address actually connected to, for the loopback owner check in
      // CheckListener.
      auto far = IpEndpoint::From(ep.data(), static_cast<socklen_t>(ep.size()));
      if (!far)
        return self->FinishDial(Fail("dial tcp " + EndpointText(ep) + ": not an IP address"));
      self->dialed_ = *far;
      self->OnConnected();
    });
  }

  void OnConnected() {
    auto& sock = beast::get_lowest_layer(ws_);
    beast::error_code ec;
    // Disables Nagle. Failures here, and of the endpoint lookups, are ignored; they affect only
    // latency and error text.
    sock.set_option(tcp::no_delay(true), ec);
    endpoints_text_ =
        EndpointText(sock.local_endpoint(ec)) + "->" + EndpointText(sock.remote_endpoint(ec));
    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      beast::error_code addr_ec;
      asio::ip::make_address(target_.host, addr_ec);
      bool is_ip = !addr_ec;
      if (!is_ip) SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str())
                     : X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
      // The expected name must be in place before the handshake starts, so failing to set it ends
      // the dial.
      if (ok != 1) return FinishDial(Fail("tls: cannot set the expected host name"));
      ws_.next_layer().set_verify_mode(asio::ssl::verify_peer);
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (self->closed_)
                                           return self->FinishDial(Fail("context canceled"));
                                         if (ec)
                                           return self->FinishDial(Fail(self->TlsErrorText(ec)));
                                         self->Upgrade();
                                       });
    } else {
      // Plain ws skips TLS and checks who owns the loopback listener before sending the upgrade.
      CheckListener(0);
    }
  }

  // In the clear, the upgrade (and the token in it) goes only to a loopback listener of our
  // own (base/loopback_peer.h). A listener that has not accepted the connection yet shows no
  // owner: look again shortly, until the dial's deadline closes this connection.
  void CheckListener(int attempt) {
    auto seen =
        LookAtLoopbackPeer(beast::get_lowest_layer(ws_).native_handle(), dialed_, "gateway");
    // LookAtLoopbackPeer gives an error (end the dial), true (go ahead and upgrade), or false (no
    // owner seen yet, so retry after a delay that depends on the attempt number).
    if (!seen) return FinishDial(Fail(seen.error()));
    if (*seen) return Upgrade();
    retry_.expires_after(LoopbackPeerRetryDelay(attempt));
    retry_.async_wait([self = this->shared_from_this(), attempt](beast::error_code) {
      // A cancelled timer also lands here with closed_ set, so the wait's error code itself is not
      // needed.
      if (self->closed_) return self->FinishDial(Fail("context canceled"));
      self->CheckListener(attempt + 1);
    });
  }

  std::string TlsErrorText(const beast::error_code& ec) {
    if constexpr (kTls) {
      // When certificate verification failed, OpenSSL's verify result names the reason, which is
      // more specific than the handshake error.
      long v = SSL_get_verify_result(ws_.next_layer().native_handle());
      if (v != X509_V_OK) {
        return std::string("tls: failed to verify certificate: ") +
               X509_verify_cert_error_string(v);
      }
    }
    return "tls: " + LowerFirst(ec.message());
  }

  void Upgrade() {
    // The handshake and idle time-outs and keep-alive pings are off. Deadlines come only from the
    // caller's Clock.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // Removes Beast's default User-Agent, then sets each configured header. Because set replaces a
    // field, a name listed twice keeps its later value.
    ws_.set_option(
        websocket::stream_base::decorator([headers = req_.headers](websocket::request_type& r) {
          r.erase(http::field::user_agent);
          for (const auto& [name, value] : headers) r.set(name, value);
        }));
    ws_.async_handshake(res_, target_.host_header, target_.path,
                        [self = this->shared_from_this()](beast::error_code ec) {
                          if (self->closed_) return self->FinishDial(Fail("context canceled"));
                          if (ec) {
                            // upgrade_declined means the server sent an HTTP response that was not
                            // an accepted upgrade. Its status is kept for the caller under mu_.
                            if (ec == websocket::error::upgrade_declined) {
                              std::lock_guard l(self->mu_);
                              self->http_status_ = static_cast<int>(self->res_.result_int());
                              // A 101 that still failed the handshake is reported as 0, so the
                              // caller never takes it for a refusal status.
                              if (self->http_status_ == 101) self->http_status_ = 0;
                            }
                            return self->FinishDial(Fail(self->HandshakeErrorText(ec)));
                          }
                          self->OnOpen();
                        });
  }

  std::string HandshakeErrorText(const beast::error_code& ec) {
    if (ec == websocket::error::upgrade_declined) return "websocket: bad handshake";
    return IoErrorText(ec);
  }

  void OnOpen() {
    ws_.read_message_max(req_.max_message);
    // Each Write goes out as a single frame, and outgoing messages are text frames.
    ws_.auto_fragment(false);
    ws_.text(true);
    // A close frame ends reading the moment it arrives. Beast answers it and completes the
    // read only once the gateway has ended the TCP connection, which a gateway that hangs
    // after saying goodbye never does: the link would sit dead until the silence check.
    // The callback runs inside a read on the I/O thread, which holds a reference to this.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Only the first ending counts: read_ended_ keeps a later read error from queuing a second
      // item after the close text.
      if (kind != websocket::frame_type::close || read_ended_) return;
      read_ended_ = true;
      Push(Fail(CloseText()));
    });
    FinishDial(Ok());
    ReadNext();
  }

  // On failure the half-built stream's socket is closed. Under mu_ only the first result is kept,
  // so a late cancel cannot overwrite a completed dial, and the reverse holds too.
  void FinishDial(Status result) {
    if (!result) {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).close(ec);
    }
    {
      std::lock_guard l(mu_);
      if (dial_done_) return;
      dial_done_ = true;
      dial_result_ = std::move(result);
    }
    cv_.notify_all();
  }

  void ReadNext() {
    // A read resumed after Close would start on a closed socket, so the closed-connection error is
    // queued directly instead.
    if (closed_ && !beast::get_lowest_layer(ws_).is_open()) {
      Push(Fail("use of closed network connection"));
      return;
    }
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        if (!self->read_ended_) {
          self->read_ended_ = true;
          self->Push(Fail(self->ReadErrorText(ec)));
        }
        return;
      }
      // The message is copied out and the buffer emptied, so the next read starts from nothing.
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      // Reading continues only while Push reports room; otherwise Read restarts it.
      if (self->Push(std::move(data))) self->ReadNext();
    });
  }

  std::string ReadErrorText(const beast::error_code& ec) {
    // closed means a close handshake ended the read, so the peer's close code is reported.
    if (ec == websocket::error::closed) return CloseText();
    return IoErrorText(ec);
  }

  // The received close frame's code and reason.
  std::string CloseText() {
    // A close frame with code 1000 and reason "bye" gives "websocket: close 1000: bye"; an empty
    // reason adds nothing after the code.
    const auto& r = ws_.reason();
    std::string text = "websocket: close " + std::to_string(r.code);
    if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
    return text;
  }

  // Queues a read result; false when reading must pause (queue full or reading ended).
  bool Push(Result<std::string> r) {
    bool more;
    {
      std::lock_guard l(mu_);
      bool ok = r.has_value();
      inbox_.push_back(std::move(r));
      // With 15 items queued, a message makes 16, which equals kMaxQueued: more is false and
      // read_paused_ is set. An error never sets read_paused_, so Read does not restart reading
      // after it.
      more = ok && inbox_.size() < kMaxQueued;
      if (ok && !more) read_paused_ = true;
    }
    cv_.notify_all();
    return more;
  }

  asio::io_context& io_;
  tcp::resolver resolver_;
  asio::steady_timer retry_;               // the next look at the listener's owner
  std::optional<asio::ssl::context> tls_;  // before ws_: the stream refers to it
  websocket::stream<Next> ws_;
  websocket::response_type res_;
  beast::flat_buffer rbuf_;
  Target target_;
  DialRequest req_;
  std::vector<tcp::resolver::results_type::value_type> endpoints_;
  std::string endpoints_text_;  // written before the dial completes, read after
  IpEndpoint dialed_;           // I/O thread only: the far end of the connection made
  bool closed_ = false;         // I/O thread only
  bool read_ended_ = false;     // I/O thread only: the read error has been queued

  // Guards the fields below, shared with the calling threads. cv_ wakes both AwaitDial and Read.
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool dial_done_ = false;
  Status dial_result_;
  int http_status_ = 0;
  std::deque<Result<std::string>> inbox_;
  bool read_paused_ = false;
};

// Allows only TLS 1.2 and later, trusting the system roots or ca_file. Asio's loading calls throw
// on failure, and the catch turns that into a Fail.
Result<asio::ssl::context> MakeTlsContext(const std::string& ca_file) {
  try {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    if (ca_file.empty()) {
      ctx.set_default_verify_paths();
    } else {
      ctx.load_verify_file(ca_file);
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return Fail(std::string("tls: cannot load the trusted roots: ") + LowerFirst(e.what()));
  }
}

}  // namespace

struct Transport::Impl {
  asio::io_context io;
  // Keeps run() from returning while no work is pending, so the thread stays up for later dials.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

Transport::Transport() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

Transport::~Transport() {
  // Dropping the guard and stopping the context makes run() return even with handlers still
  // pending; join then waits for the thread to end.
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
}

Result<std::shared_ptr<Connection>> Transport::Dial(const DialRequest& req, Clock& clock,
                                                    Time deadline, std::stop_token stop,
                                                    int& http_status) {
  // Reset first, so any failure before an upgrade response reports no status.
  http_status = 0;
  auto target = ParseTarget(req.url);
  if (!target) return Fail(target.error());
  // Nothing from settings or the platform may add lines or words to the request.
  for (const auto& [name, value] : req.headers) {
    // CR, LF or NUL would end or split a header line. The three-byte view keeps the NUL, which a
    // plain C string literal would drop.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail("invalid header field value for " + name);
    }
  }
  for (char c : target->path) {
    // A space or control byte would break the request line: "/a b" fails here.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail("invalid request target");
  }
  if (target->tls) {
    auto ctx = MakeTlsContext(req.ca_file);
    if (!ctx) return Fail(ctx.error());
    auto conn =
        std::make_shared<WsConn<asio::ssl::stream<tcp::socket>>>(impl_->io, std::move(*ctx));
    // The target and request are copied into the posted work, because the dial runs later on the
    // I/O thread while this thread waits.
    asio::post(impl_->io, [conn, t = *target, req] { conn->StartDial(t, req); });
    // On failure this thread drops its reference, while handlers still pending on the I/O thread
    // keep the connection alive until they finish.
    if (auto st = conn->AwaitDial(clock, deadline, stop, http_status); !st) return Fail(st.error());
    return std::shared_ptr<Connection>(conn);
  }
  auto conn = std::make_shared<WsConn<tcp::socket>>(impl_->io, std::nullopt);
  asio::post(impl_->io, [conn, t = *target, req] { conn->StartDial(t, req); });
  if (auto st = conn->AwaitDial(clock, deadline, stop, http_status); !st) return Fail(st.error());
  return std::shared_ptr<Connection>(conn);
}

}  // namespace vesk::tunnel::wire
