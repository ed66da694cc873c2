// The fake platform's server: Boost.Beast over one io_context thread. Every connection
// starts as HTTP; a WebSocket upgrade of the gateway path becomes a gateway session,
// anything else gets the reply set for its path and the connection is closed.
#include "testing/fake_platform/fake_platform.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vesk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Only upgrade targets beginning with this prefix, slash included, become gateway sessions; an
// upgrade of bare "/ws/vesk" goes down the HTTP branch and is recorded and answered as an ordinary
// request.
constexpr std::string_view kGatewayPrefix = "/ws/vesk/";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127; header names are stored
  // lower-cased so lookups like headers["x-vesk-token"] match however the client spelled them.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One scripted outbound action of a gateway session.
struct Out {
  // WriteNext picks the write by kind: parts[0] is the payload for every kind but kFragments,
  // which sends each element as one frame; code is read only for kClose, since a bare close
  // carries its code inside its bytes.
  enum Kind { kText, kBinary, kFragments, kPing, kClose, kBareClose } kind = kText;
  std::vector<std::string> parts;
  uint16_t code = 0;
};

// Lets Impl hold plain and TLS connections in one list; Impl calls these only on the io thread,
// through OnNewest or the destructor.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Push(Out out) = 0;
  virtual void Drop() = 0;
  virtual void Resume() = 0;  // start reading again after a silent spell
};

}  // namespace

struct FakePlatform::Impl {
  // Declared before the io_context: TLS streams die with the io_context's handlers.
  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::thread thread;

  // Guards everything from here down to on_message: test threads set and read these while the io
  // thread records into them, and every record is followed by Notify so WaitFor wakes.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, HttpReply> replies;
  std::vector<HttpExchange> http_requests;
  std::vector<GatewayHandshake> handshakes;
  std::vector<std::string> messages;
  int open = 0;
  int accepted = 0;
  int pongs = 0;
  // Counts down once per gateway upgrade; while above zero the upgrade is answered with
  // refuse_status instead of 101.
  int refuse_count = 0;
  int refuse_status = 0;
  bool hold = false;
  bool silent = false;
  // How many upgrades sit in `held`, kept under the lock for test threads, which may not touch
  // `held`; reset to zero when HoldHandshakes(false) runs them.
  int held_count = 0;
  std::function<std::vector<std::string>(const GatewayHandshake&)> on_connect;
  std::function<std::vector<std::string>(const std::string&)> on_message;

  // Only on the io thread.
  std::vector<std::function<void()>> held;
  // Weak, so being newest keeps nothing alive; once the newest session has ended and no handler
  // holds it, scripted calls do nothing and do not fall back to an older open session.
  std::weak_ptr<Session> newest;
  // Open gateway sessions, held here so that a silent one (no operation pending) stays up.
  std::vector<std::shared_ptr<Session>> sessions;

  void Notify() { cv.notify_all(); }
  void Accept();
  template <class Fn>
  void OnNewest(Fn fn) {
    asio::post(io, [this, fn = std::move(fn)] {
      if (auto s = newest.lock()) fn(*s);
    });
  }
};

namespace {

template <class Stream>
class Conn : public Session, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(FakePlatform::Impl* impl, Stream stream) : impl_(impl), stream_(std::move(stream)) {}

  // Plain TCP reads the request at once; TLS first finishes the server handshake, and on failure
  // no handler keeps a reference, so the Conn is destroyed.
  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ReadRequest();
    } else {
      stream_->async_handshake(asio::ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (!ec) self->ReadRequest();
                               });
    }
  }

  // Actions go out one at a time; while writing_ is true a chain is running and Written will reach
  // this action, so Push only appends.
  void Push(Out out) override {
    queue_.push_back(std::move(out));
    if (!writing_) WriteNext();
  }

  // Closing the socket makes a pending read fail, and that read's handler calls End; with no read
  // pending End runs here so the open count still drops.
  void Drop() override {
    beast::error_code ec;
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws_).socket().close(ec);
      if (!reading_) End();  // a pending read ends the session itself
    } else if (stream_) {
      beast::get_lowest_layer(*stream_).socket().close(ec);
    }
  }

  // Restarts the read loop OnMessage left stopped while silent, unless a read is already pending,
  // the session has ended or the closing handshake has begun.
  void Resume() override {
    if (ws_ && !reading_ && !ended_ && !closing_) Read();
  }

 private:
  void ReadRequest() {
    parser_.emplace();
    // A fresh parser per request, with a 64 MiB body limit (64 << 20 = 67108864 bytes); a read
    // error ends the connection without any reply.
    parser_->body_limit(64 << 20);
    http::async_read(*stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    // req_ is kept because Reply needs its HTTP version and Upgrade answers it in async_accept.
    req_ = parser_->release();
    std::map<std::string, std::string> headers;
    for (const auto& f : req_)
      headers[Lower(std::string_view(f.name_string().data(), f.name_string().size()))] =
          std::string(f.value());
    std::string target(req_.target());
    if (websocket::is_upgrade(req_) && target.rfind(kGatewayPrefix, 0) == 0) {
      GatewayHandshake hs{target, std::move(headers), 101, ServerName()};
      bool hold;
      {
        std::lock_guard l(impl_->mu);
        // Chosen under the lock so concurrent upgrades each consume one count: after RefuseNext(2,
        // 401) the first two upgrades get 401 and the third 101.
        if (impl_->refuse_count > 0) {
          --impl_->refuse_count;
          hs.status = impl_->refuse_status;
        }
        // Holding applies only to upgrades that would be accepted; a refused one is answered even
        // while handshakes are held.
        hold = impl_->hold && hs.status == 101;
      }
      if (hs.status != 101) {
        // A refusal is recorded with its status but never counted in accepted or open, and the
        // reply closes the connection.
        Record(hs);
        Reply(hs.status, "text/plain", "refused\n");
        return;
      }
      if (hold) {
        {
          std::lock_guard l(impl_->mu);
          ++impl_->held_count;
        }
        impl_->Notify();
        // The closure owns the Conn, so the connection stays up unanswered; its handshake is
        // recorded only when HoldHandshakes(false) runs it, and the destructor discards it unrun.
        impl_->held.push_back([self = this->shared_from_this(), hs] { self->Upgrade(hs); });
        return;
      }
      Upgrade(std::move(hs));
      return;
    }
    HttpExchange ex{std::string(req_.method_string()), target, std::move(headers), req_.body()};
    // Replies are keyed by the path without its query: "/api/vesk/enroll?x=1" looks up
    // "/api/vesk/enroll", while the recorded target keeps the query.
    std::string path = target.substr(0, target.find('?'));
    HttpReply reply{404, "text/plain", "404 page not found\n"};
    {
      std::lock_guard l(impl_->mu);
      impl_->http_requests.push_back(std::move(ex));
      // The reply is copied under the lock, so a later SetHttp cannot change an answer already
      // chosen.
      if (auto it = impl_->replies.find(path); it != impl_->replies.end()) reply = it->second;
    }
    impl_->Notify();
    if (reply.delay.count() > 0) {
      // The timer is captured by its own handler so it lives until it fires; the io thread is not
      // blocked, so other connections are served during the delay.
      auto timer = std::make_shared<asio::steady_timer>(impl_->io, reply.delay);
      timer->async_wait([self = this->shared_from_this(), timer, reply](beast::error_code) {
        self->Reply(reply.status, reply.content_type, reply.body);
      });
      return;
    }
    Reply(reply.status, reply.content_type, reply.body);
  }

  std::string ServerName() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return "";
    } else {
      const char* name = SSL_get_servername(stream_->native_handle(), TLSEXT_NAMETYPE_host_name);
      return name ? name : "";
    }
  }

  void Record(const GatewayHandshake& hs) {
    {
      std::lock_guard l(impl_->mu);
      impl_->handshakes.push_back(hs);
    }
    impl_->Notify();
  }

  // The response is kept alive by the handler's capture until written; keep_alive(false) marks it
  // as the connection's last, and shutting down the send side afterwards gives the client
  // end-of-stream.
  void Reply(int status, const std::string& type, const std::string& body) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), req_.version());
    res->set(http::field::content_type, type);
    res->keep_alive(false);
    res->body() = body;
    res->prepare_payload();
    http::async_write(
        *stream_, *res, [self = this->shared_from_this(), res](beast::error_code, size_t) {
          beast::error_code ec;
          beast::get_lowest_layer(*self->stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
        });
  }

  void Upgrade(GatewayHandshake hs) {
    // The HTTP stream moves into the WebSocket stream and stream_ is emptied, so from here Drop
    // and writes go through ws_.
    ws_.emplace(std::move(*stream_));
    stream_.reset();
    // No handshake or idle timeout and no keep-alive pings, so a quiet client is never closed by
    // the fake itself.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->read_message_max(64 << 20);
    // Only pongs are counted; the callback captures the Impl pointer, not the Conn, so it creates
    // no reference cycle.
    ws_->control_callback([impl = impl_](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard l(impl->mu);
        ++impl->pongs;
      }
      impl->Notify();
    });
    ws_->async_accept(
        req_, [self = this->shared_from_this(), hs = std::move(hs)](beast::error_code ec) mutable {
          if (ec) return;
          self->OnUpgraded(std::move(hs));
        });
  }

  void OnUpgraded(GatewayHandshake hs) {
    // Only after a successful accept does the session become newest and listed, with accepted and
    // open counted together.
    impl_->newest = this->shared_from_this();
    impl_->sessions.push_back(this->shared_from_this());
    std::function<std::vector<std::string>(const GatewayHandshake&)> on_connect;
    {
      std::lock_guard l(impl_->mu);
      impl_->handshakes.push_back(hs);
      ++impl_->accepted;
      ++impl_->open;
      // Callbacks are copied under the lock and called outside it, since a callback that calls a
      // setter would otherwise deadlock on the non-recursive mutex.
      on_connect = impl_->on_connect;
    }
    if (on_connect) {
      // These are queued before the first read starts, so they precede any answer from on_message.
      for (auto& text : on_connect(hs)) Push(Out{Out::kText, {std::move(text)}, 0});
    }
    impl_->Notify();
    Read();
  }

  void Read() {
    // reading_ is set before the read and cleared first in its handler, so Drop, Resume and
    // Written know whether a pending read will end the session; any read error ends it.
    reading_ = true;
    ws_->async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->reading_ = false;
      if (ec) {
        self->End();
        return;
      }
      self->OnMessage();
    });
  }

  void OnMessage() {
    std::string text = beast::buffers_to_string(rbuf_.data());
    // The buffer is emptied so the next read starts a new message; binary messages are recorded as
    // their raw bytes.
    rbuf_.consume(rbuf_.size());
    std::function<std::vector<std::string>(const std::string&)> on_message;
    bool silent;
    {
      std::lock_guard l(impl_->mu);
      impl_->messages.push_back(text);
      on_message = impl_->on_message;
      silent = impl_->silent;
    }
    impl_->Notify();
    // Silent means no answers and no new read; control frames are handled inside reads, so pings
    // and close frames also go unanswered until Resume.
    if (silent) return;
    if (on_message) {
      for (auto& reply : on_message(text)) Push(Out{Out::kText, {std::move(reply)}, 0});
    }
    // Once the closing handshake has begun the close operation reads the answer itself. A
    // read started now could find that answer already buffered; Beast's read then waits
    // for the close operation's write lock while holding the read lock the close operation
    // waits for, and the session hangs with the client never seeing the end.
    if (!closing_) Read();
  }

  void End() {
    // End can be reached from a failed read, Drop and Written; ended_ keeps the open count from
    // dropping twice.
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    auto& all = impl_->sessions;
    // Removing Impl's reference lets the Conn die once the running handler returns.
    all.erase(std::remove(all.begin(), all.end(), this->shared_from_this()), all.end());
    {
      std::lock_guard l(impl_->mu);
      --impl_->open;
    }
    impl_->Notify();
  }

  void WriteNext() {
    // Clearing writing_ here lets the next Push start a new chain.
    if (queue_.empty() || ended_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& out = queue_.front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, size_t = 0) {
      self->Written(ec);
    };
    switch (out.kind) {
      case Out::kText:
      case Out::kBinary:
        // The binary flag is per stream, so it is set again for every message.
        ws_->binary(out.kind == Out::kBinary);
        ws_->async_write(asio::buffer(out.parts[0]), done);
        break;
      case Out::kFragments:
        ws_->text(true);
        // Fragmented messages are always text; writing_ stays true between fragments, so no other
        // queued action can slip between them.
        WriteFragment(0);
        break;
      case Out::kPing:
        ws_->async_ping(websocket::ping_data(out.parts[0].substr(0, 125)),
                        [done](beast::error_code ec) { done(ec); });
        break;
      case Out::kClose:
        // Set before async_close so OnMessage will not start another read once the close is under
        // way.
        closing_ = true;
        ws_->async_close(
            websocket::close_reason(static_cast<websocket::close_code>(out.code), out.parts[0]),
            [done](beast::error_code ec) { done(ec); });
        break;
      case Out::kBareClose:
        // Raw bytes under Beast's framing: Beast's close state is untouched, so it neither waits
        // for the answer nor ends the connection, and reads go on.
        asio::async_write(ws_->next_layer(), asio::buffer(out.parts[0]), done);
        break;
    }
  }

  void WriteFragment(size_t i) {
    Out& out = queue_.front();
    // With three parts, i = 0 and 1 send non-final frames and i = 2 sends the final one.
    bool fin = i + 1 >= out.parts.size();
    ws_->async_write_some(fin, asio::buffer(out.parts[i]),
                          [self = this->shared_from_this(), i, fin](beast::error_code ec, size_t) {
                            if (ec || fin) return self->Written(ec);
                            self->WriteFragment(i + 1);
                          });
  }

  // The front action is done: go on with the next one, or give up on a failed stream. A
  // finished closing handshake ends the session unless a pending read still will.
  void Written(beast::error_code ec) {
    // Checked before the pop; after a finished close or any error the remaining actions are
    // discarded.
    bool closed = !queue_.empty() && queue_.front().kind == Out::kClose;
    if (!queue_.empty()) queue_.pop_front();
    if (ec || closed) {
      queue_.clear();
      writing_ = false;
      if (closed && !reading_) End();
      return;
    }
    WriteNext();
  }

  FakePlatform::Impl* impl_;
  std::optional<Stream> stream_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer buf_;
  beast::flat_buffer rbuf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool reading_ = false;
  bool closing_ = false;  // the closing handshake has begun: no new reads
  bool ended_ = false;
};

}  // namespace

void FakePlatform::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    // An error from setting no_delay is left in ec unchecked.
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
          this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls));
      c->Start();
    } else {
      auto c =
          std::make_shared<Conn<beast::tcp_stream>>(this, beast::tcp_stream(std::move(socket)));
      c->Start();
    }
    // Re-armed after every accept; an accept error, such as the destructor closing the acceptor,
    // stops the loop.
    Accept();
  });
}

namespace {

// A copy of one recorded field, taken under the lock.
template <class T>
T Snapshot(const FakePlatform::Impl& m, T FakePlatform::Impl::*field) {
  // The copy is taken under the lock, so the caller gets a consistent value while the io thread
  // keeps appending.
  std::lock_guard l(m.mu);
  return m.*field;
}

}  // namespace

FakePlatform::FakePlatform() : FakePlatform(FakePlatformOptions{}) {}

FakePlatform::FakePlatform(FakePlatformOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // TLS is served only when both files are given; with one missing the server stays plain.
  if (!options.tls_cert_file.empty() && !options.tls_key_file.empty()) {
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain_file(options.tls_cert_file);
    m.tls->use_private_key_file(options.tls_key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free loopback port, read back before the io thread starts.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  m.port = m.acceptor.local_endpoint().port();
  // The first accept is queued before run, so run has work and does not return at once.
  m.Accept();
  m.thread = std::thread([&m] { m.io.run(); });
}

FakePlatform::~FakePlatform() {
  Impl& m = *impl_;
  // Teardown runs on the io thread because sessions and held belong to it; sessions are moved out
  // first since Drop can reach End, which erases from m.sessions.
  asio::post(m.io, [&m] {
    beast::error_code ec;
    m.acceptor.close(ec);
    auto sessions = std::move(m.sessions);
    m.sessions.clear();
    for (auto& s : sessions) s->Drop();
    m.held.clear();
    // stop makes run return, so join completes; handlers still pending never run.
    m.io.stop();
  });
  m.thread.join();
}

uint16_t FakePlatform::Port() const { return impl_->port; }

std::string FakePlatform::BaseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakePlatform::GatewayUrl() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port) +
         "/ws/vesk";
}

void FakePlatform::SetHttp(const std::string& path, HttpReply reply) {
  std::lock_guard l(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

std::vector<HttpExchange> FakePlatform::HttpRequests() const {
  return Snapshot(*impl_, &Impl::http_requests);
}

std::vector<GatewayHandshake> FakePlatform::Handshakes() const {
  return Snapshot(*impl_, &Impl::handshakes);
}

std::vector<std::string> FakePlatform::Messages() const {
  return Snapshot(*impl_, &Impl::messages);
}

int FakePlatform::OpenConnections() const { return Snapshot(*impl_, &Impl::open); }

int FakePlatform::AcceptedConnections() const { return Snapshot(*impl_, &Impl::accepted); }

int FakePlatform::PongsReceived() const { return Snapshot(*impl_, &Impl::pongs); }

int FakePlatform::HeldHandshakes() const { return Snapshot(*impl_, &Impl::held_count); }

bool FakePlatform::WaitFor(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout) const {
  // The deadline is only checked between predicate checks, and the 10 ms wait bounds a
  // notification missed between pred and wait; pred runs without the lock, so it may take the lock
  // itself.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock l(impl_->mu);
    impl_->cv.wait_for(l, std::chrono::milliseconds(10));
  }
  return true;
}

bool FakePlatform::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        std::lock_guard l(impl_->mu);
        return impl_->messages.size() >= n;
      },
      timeout);
}

bool FakePlatform::WaitForConnection(int n, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        std::lock_guard l(impl_->mu);
        // accepted counts every upgrade so far, while open > 0 needs only some connection open,
        // not necessarily the nth.
        return impl_->accepted >= n && impl_->open > 0;
      },
      timeout);
}

void FakePlatform::Send(std::string text) {
  impl_->OnNewest([out = Out{Out::kText, {std::move(text)}, 0}](Session& s) { s.Push(out); });
}

void FakePlatform::SendBinary(std::string data) {
  impl_->OnNewest([out = Out{Out::kBinary, {std::move(data)}, 0}](Session& s) { s.Push(out); });
}

void FakePlatform::SendFragments(std::vector<std::string> parts) {
  // An empty list becomes one empty string, so one empty final frame is sent.
  if (parts.empty()) parts.emplace_back();
  impl_->OnNewest([out = Out{Out::kFragments, std::move(parts), 0}](Session& s) { s.Push(out); });
}

void FakePlatform::SendPing(std::string payload) {
  impl_->OnNewest([out = Out{Out::kPing, {std::move(payload)}, 0}](Session& s) { s.Push(out); });
}

void FakePlatform::CloseWithFrame(uint16_t code, std::string reason) {
  impl_->OnNewest([out = Out{Out::kClose, {std::move(reason)}, code}](Session& s) { s.Push(out); });
}

void FakePlatform::SendBareClose(uint16_t code, std::string reason) {
  std::string frame;
  frame += static_cast<char>(0x88);  // FIN, close
  // Reason cut at 123 bytes, so the close payload stays at most 125 bytes and its length fits the
  // one length byte; code 4000 with "bye" gives 0x88, 5, 0x0f, 0xa0, "bye".
  frame += static_cast<char>(2 + std::min<size_t>(reason.size(), 123));
  frame += static_cast<char>(code >> 8);
  frame += static_cast<char>(code & 0xff);
  frame += reason.substr(0, 123);
  impl_->OnNewest(
      [out = Out{Out::kBareClose, {std::move(frame)}, code}](Session& s) { s.Push(out); });
}

void FakePlatform::Drop() {
  impl_->OnNewest([](Session& s) { s.Drop(); });
}

void FakePlatform::SetOnConnect(
    std::function<std::vector<std::string>(const GatewayHandshake&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->on_connect = std::move(fn);
}

void FakePlatform::SetOnMessage(std::function<std::vector<std::string>(const std::string&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->on_message = std::move(fn);
}

// Overwrites any count left from an earlier call rather than adding to it.
void FakePlatform::RefuseNext(int count, int status) {
  std::lock_guard l(impl_->mu);
  impl_->refuse_count = count;
  impl_->refuse_status = status;
}

void FakePlatform::HoldHandshakes(bool hold) {
  {
    std::lock_guard l(impl_->mu);
    impl_->hold = hold;
  }
  // Setting hold only affects later upgrades; releasing runs the stored upgrades on the io thread
  // in the order they arrived.
  if (hold) return;
  Impl* m = impl_.get();
  asio::post(m->io, [m] {
    auto held = std::move(m->held);
    m->held.clear();
    {
      std::lock_guard l(m->mu);
      m->held_count = 0;
    }
    for (auto& fn : held) fn();
  });
}

void FakePlatform::SetSilent(bool silent) {
  {
    std::lock_guard l(impl_->mu);
    impl_->silent = silent;
  }
  // Turning silence on takes effect when the pending read completes; turning it off resumes only
  // the newest session, so older silent ones stay without a read.
  if (!silent) impl_->OnNewest([](Session& s) { s.Resume(); });
}

}  // namespace vesk::testing
