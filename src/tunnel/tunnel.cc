/*
 * Implements the tunnel client declared in tunnel.h: the wire form of messages, the reconnect
 * loop, one Session per connection, and the tasks that run beside it. Run calls Session. Session
 * dials, stores the connection in conn_ under mu_ and sends "hello". It then starts Heartbeat and
 * Sweep and reads until the connection fails. Each decoded message goes to Handle, which answers
 * protocol messages itself and passes the rest to Dispatch and on_message. Other threads end a
 * session by closing the connection so that Read fails. Reconnect also wakes Run's Wait through
 * wake_mu_, wake_cv_ and wake_. Writes from every thread are serialized by write_mu_.
 */
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/loopback_peer.h"
#include "base/text.h"
#include "base/url.h"
#include "sysinfo/sysinfo.h"
#include "tunnel/wsconn.h"

namespace vesk::tunnel {
namespace {

using std::chrono::seconds;

// Session caps the whole dial at now plus this, or at ctx's deadline if that comes sooner.
constexpr Duration kHandshakeLimit = seconds(10);
constexpr Duration kMaxBackoff = seconds(30);
// 2 MiB, used whenever max_message is zero or negative.
constexpr int64_t kDefaultMaxMessage = 2097152;

// The system and processor this program was built for, as the platform names them.
std::string Platform() { return std::string("linux/") + sysinfo::BuildArch(); }

// The member's text, or "" when it is missing or not a JSON text.
std::string TextOf(const Message& m, const char* name) {
  // Callers treat "" as absent; for example, an empty nonce means no proof is sent.
  auto it = m.find(name);
  if (it == m.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<Message> DecodeMessage(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(parsed.error());
  // A null message becomes an empty object, which Handle finds without a "type" and hands to
  // Dispatch.
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object())
    return Fail(std::string("not a JSON object but ") + json::TypeName(*parsed));
  return std::move(*parsed);
}

std::string EncodeMessage(const Message& message) {
  // The input is const and SortKeys reorders in place, so a copy is sorted; a non-object value is
  // written unsorted.
  Json copy = message;
  if (copy.is_object()) json::SortKeys(copy);
  std::string text = json::Write(copy);
  text += '\n';
  return text;
}

// auth is set only for a 401 or 403 refusal, and Text prefers it over error.
struct Client::Outcome {
  std::optional<Error> error;
  std::optional<AuthError> auth;
  std::string Text() const {
    if (auth) return auth->Text();
    return error ? error->message() : "";
  }
};

std::string AuthError::Text() const {
  return fmt::format("the platform no longer accepts this device (http {}) \u2014 link it again",
                     status);
}

Client::Client(std::string url, std::string device_id, std::string device_name, std::string version,
               std::string build, std::string token)
    : url_(std::move(url)),
      device_id_(std::move(device_id)),
      device_name_(std::move(device_name)),
      version_(std::move(version)),
      build_(std::move(build)),
      transport_(std::make_unique<wire::Transport>()),
      token_(std::move(token)) {}

Client::~Client() {
  // Handler tasks are joined before the connection is taken and closed, and the close happens
  // outside mu_.
  message_tasks_.StopAndJoin();
  std::shared_ptr<wire::Connection> conn;
  {
    std::lock_guard l(mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

std::unique_ptr<Client> New(std::string url, std::string device_id, std::string device_name,
                            std::string version, std::string build, std::string token) {
  return std::make_unique<Client>(std::move(url), std::move(device_id), std::move(device_name),
                                  std::move(version), std::move(build), std::move(token));
}

void Client::SetCapabilities(std::optional<Json> manifest) {
  std::lock_guard l(mu_);
  capabilities_ = std::move(manifest);
}

// ---- Run loop

void Client::Run(const Context& ctx) {
  // Holds the delay for the next ordinary retry; it changes only after a non-auth session.
  Duration backoff = seconds(1);
  bool paused_shown = false;
  for (;;) {
    if (ctx.Done()) return;
    if (Paused()) {
      // "paused" is reported once per paused stretch, which is then polled every second;
      // SetPaused's Reconnect cuts the current second short.
      if (!paused_shown) SetState(false, "paused");
      if (!Wait(ctx, seconds(1))) return;
      paused_shown = true;
      continue;
    }
    Time start = clock->Now();
    Outcome out = Session(ctx);
    // Once ctx has ended, the failed session is not reported.
    if (ctx.Done()) return;
    SetState(false, out.Text());
    if (out.auth) {
      {
        std::lock_guard l(mu_);
        unlinked_ = out.auth->Text();
      }
      // An auth refusal waits auth_retry_every (300 s by default) and leaves backoff unchanged.
      if (!Wait(ctx, Or(auth_retry_every, seconds(300)))) return;
      paused_shown = false;
      continue;
    }
    {
      std::lock_guard l(mu_);
      unlinked_.clear();
    }
    Duration elapsed = clock->Now() - start;
    // Trace: delays 1, 2, 4, 8 and 16 s, then 32 is capped to 30. A session lasting 30 s or more
    // resets the delay to 1 s, so the next one is 2 s.
    Duration delay = elapsed >= Or(reset_backoff_after, seconds(30)) ? seconds(1) : backoff;
    if (!Wait(ctx, delay)) return;
    backoff = std::min<Duration>(delay * 2, kMaxBackoff);
    paused_shown = false;
  }
}

bool Client::Wait(const Context& ctx, Duration d) {
  Time deadline = clock->Now() + d;
  if (auto ctx_deadline = ctx.deadline()) deadline = std::min(deadline, *ctx_deadline);
  std::unique_lock l(wake_mu_);
  // wake_ is consumed after each wait. One Reconnect shortens one wait, and a Reconnect that comes
  // before the wait starts ends it at once.
  clock->WaitUntil(l, wake_cv_, deadline, ctx.stop_token(), [&] { return wake_; });
  wake_ = false;
  l.unlock();
  return !ctx.Done();
}

Client::Outcome Client::Session(const Context& ctx) {
  std::string token;
  {
    std::lock_guard l(mu_);
    // The token is copied under mu_ because SetToken may replace it while a dial is in progress.
    token = token_;
  }
  wire::DialRequest req;
  req.url = url_ + "/" + device_id_;
  req.ca_file = ca_file;
  req.max_message = static_cast<uint64_t>(max_message > 0 ? max_message : kDefaultMaxMessage);
  if (!token.empty()) req.headers.emplace_back("X-Vesk-Token", token);
  req.headers.emplace_back("X-Vesk-Device", device_id_);

  // The token is a bearer secret: never send it in the clear off this machine.
  if (!token.empty()) {
    auto u = ParseUrl(req.url);
    if (u && u->scheme == "ws" && !IsLoopbackHost(u->Hostname())) {
      return {Error(fmt::format(
                  "dial {}: refused to send the device token over an unencrypted connection to {}",
                  url_, u->Hostname())),
              std::nullopt};
    }
  }

  Time deadline = clock->Now() + kHandshakeLimit;
  if (auto ctx_deadline = ctx.deadline()) deadline = std::min(deadline, *ctx_deadline);
  int http_status = 0;
  auto dialed = transport_->Dial(req, *clock, deadline, ctx.stop_token(), http_status);
  if (!dialed) {
    // A 401 or 403 becomes an AuthError, and any other HTTP status becomes a plain error. A status
    // of 0 means the failure came before an HTTP response.
    if (http_status == 401 || http_status == 403) {
      return {std::nullopt, AuthError{http_status, url_}};
    }
    if (http_status != 0) return {Error(fmt::format("dial {}: http {}", url_, http_status)), {}};
    if (dialed.error().Is(kErrOtherUsersListener)) {
      Logf("warning: tunnel: {}; nothing was sent", dialed.error().message());
    }
    return {Error(fmt::format("dial {}: {}", url_, dialed.error().message())), {}};
  }
  std::shared_ptr<wire::Connection> conn = std::move(*dialed);

  {
    std::unique_lock l(mu_);
    // Reconnect only closes conn_, which is not yet set during the dial, so a pause that arrives
    // meanwhile is honoured here by closing the fresh connection.
    if (paused_) {
      l.unlock();
      conn->Close();
      return {Error("paused"), {}};
    }
    conn_ = conn;
    connected_ = true;
    last_err_.clear();
    // Starting last_inbound_ now makes Sweep measure silence from the moment the connection
    // opened.
    last_inbound_ = clock->Now();
  }
  SetState(true, "");
  (void)Send(Hello());

  Error read_error;
  {
    // The group lives in this scope, so Heartbeat and Sweep are stopped and joined before Session
    // returns. Each task holds its own reference to conn.
    TaskGroup tasks;  // heartbeat and silence check; stopped (the end signal) and joined below
    for (auto fn : {&Client::Heartbeat, &Client::Sweep}) {
      auto started = tasks.Start([this, fn, conn](std::stop_token end) { (this->*fn)(conn, end); });
      if (!started)
        Logf("warning: tunnel: cannot start a connection task: {}", started.error().message());
    }
    for (;;) {
      // Read fails when the peer ends the link, or when Heartbeat, Sweep or Reconnect closes the
      // connection; that failure is the only way out of this loop.
      auto data = conn->Read();
      if (!data) {
        read_error = data.error();
        break;
      }
      {
        std::lock_guard l(mu_);
        // Every data message counts as activity, even one that then fails to decode.
        last_inbound_ = clock->Now();
      }
      // Decoded once, before anything copies it: a message that is not a JSON object
      // (or nests deeper than any handler may recurse) ends here.
      if (auto message = DecodeMessage(*data)) {
        Handle(std::move(*message));
      } else {
        std::string why = message.error().message();
        // The reason is cut to 200 bytes and repaired to valid UTF-8, since the cut may split a
        // character.
        if (why.size() > 200) why = text::ToValidUtf8(why.substr(0, 200)) + "...";
        Logf("warning: tunnel: dropped an inbound message of {} bytes: {}", data->size(),
             text::Shown(why));
      }
    }
    {
      std::lock_guard l(mu_);
      // conn_ is cleared only if it still holds this connection.
      if (conn_ == conn) conn_.reset();
      connected_ = false;
    }
    conn->Close();
  }
  // Run shows the read error's text as the state detail.
  return {read_error, {}};
}

void Client::Handle(Message m) {
  auto type_it = m.find("type");
  // A message without a string "type" goes to on_message unchanged.
  if (type_it == m.end() || !type_it->is_string()) return Dispatch(std::move(m));
  const std::string& type = type_it->get_ref<const std::string&>();
  if (type == "challenge") {
    std::string nonce = TextOf(m, "nonce");
    // With no nonce, no key, or an empty signature, the challenge goes unanswered.
    if (nonce.empty() || !key) return;
    std::string signature = key->Sign(nonce);
    if (signature.empty()) return;
    (void)Send(Message{{"type", "proof"}, {"signature", signature}});
  } else if (type == "ping") {
    (void)Send(Message{{"type", "pong"}, {"ts", UnixSeconds(clock->Now())}});
  } else if (type == "hello_ack") {
  } else if (type == "update_required") {
    std::string text = TextOf(m, "message");
    if (text.empty()) {
      // Example: {"min_build":"42"} with no "message" gives "This build is no longer supported
      // (minimum 42).".
      text = "This build is no longer supported (minimum " + TextOf(m, "min_build") + ").";
    }
    std::lock_guard l(mu_);
    update_required_ = std::move(text);
  } else {
    Dispatch(std::move(m));
  }
}

void Client::Dispatch(Message m) {
  if (!on_message) return;
  message_tasks_.Reap();
  // A handler's exception is logged and does not escape its task.
  auto started = message_tasks_.Start([this, m = std::move(m)](std::stop_token) mutable {
    try {
      on_message(std::move(m));
    } catch (const std::exception& e) {
      Logf("warning: tunnel: message handler failed: {}", text::Shown(e.what()));
    }
  });
  if (!started) {
    Logf("warning: tunnel: dropped an inbound message: cannot start its task: {}",
         started.error().message());
  }
}

Message Client::Hello() const {
  std::string pub, fingerprint;
  if (key) {  // set before Run and never changed: read without the lock
    pub = key->Public();
    fingerprint = key->Fingerprint();
  }
  std::optional<Json> caps;
  {
    std::lock_guard l(mu_);
    caps = capabilities_;
  }
  Message hello{{"type", "hello"},     {"device_id", device_id_}, {"device_name", device_name_},
                {"version", version_}, {"build", build_},         {"platform", Platform()}};
  // The key members are included only when Public() returns text.
  if (!pub.empty()) {
    hello["public_key"] = pub;
    hello["key_fingerprint"] = fingerprint;
  }
  if (caps) hello["capabilities"] = std::move(*caps);
  return hello;
}

void Client::Heartbeat(std::shared_ptr<wire::Connection> conn, std::stop_token end) {
  Duration every = Or(heartbeat_every, seconds(20));
  // SleepFor returns false once the session's end is requested. A failed send closes the
  // connection, which makes Session's Read fail.
  while (clock->SleepFor(every, end)) {
    auto sent = Send(Message{{"type", "heartbeat"}, {"ts", UnixSeconds(clock->Now())}});
    if (!sent) {
      conn->Close();
      return;
    }
  }
}

void Client::Sweep(std::shared_ptr<wire::Connection> conn, std::stop_token end) {
  Duration every = Or(sweep_every, seconds(10));
  Duration dead = Or(dead_after, seconds(90));
  while (clock->SleepFor(every, end)) {
    Time last;
    {
      std::lock_guard l(mu_);
      last = last_inbound_;
    }
    // Example: the last message arrives at t=0, dead is 90 s and checks run every 10 s, so the
    // connection is closed at the check at t=100.
    if (clock->Now() - last > dead) {
      conn->Close();
      return;
    }
  }
}

// ---- Sending and state

Status Client::Send(const Message& message) {
  {
    std::lock_guard l(mu_);
    // Encoding is skipped when there is no connection; SendText checks again, because the
    // connection may go away in between.
    if (!conn_) return Fail("not connected");
  }
  return SendText(EncodeMessage(message));
}

Status Client::SendText(std::string_view text) {
  std::shared_ptr<wire::Connection> conn;
  {
    std::lock_guard l(mu_);
    conn = conn_;
  }
  if (!conn) return Fail("not connected");
  // conn is a local copy, so Reconnect clearing conn_ cannot release it mid-write. write_mu_ keeps
  // writes from Heartbeat, Handle and handler tasks from interleaving.
  std::lock_guard w(write_mu_);
  return conn->Write(text, *clock, Or(write_timeout, seconds(30)));
}

void Client::SetState(bool connected, const std::string& detail) {
  std::function<void(bool, const std::string&)> cb;
  {
    std::lock_guard l(mu_);
    connected_ = connected;
    // An empty detail keeps the previous error text. The callback runs after the lock is released.
    if (!detail.empty()) last_err_ = detail;
    cb = on_status;
  }
  if (cb) cb(connected, detail);
}

bool Client::Connected() const {
  std::lock_guard l(mu_);
  return connected_;
}

std::string Client::LastError() const {
  std::lock_guard l(mu_);
  return last_err_;
}

std::string Client::Unlinked() const {
  std::lock_guard l(mu_);
  return unlinked_;
}

std::string Client::UpdateRequired() const {
  std::lock_guard l(mu_);
  return update_required_;
}

bool Client::Paused() const {
  std::lock_guard l(mu_);
  return paused_;
}

void Client::SetPaused(bool paused) {
  {
    std::lock_guard l(mu_);
    paused_ = paused;
  }
  // Closing the current connection ends Session, so Run checks the paused flag again.
  Reconnect();
}

void Client::SetToken(std::string token) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
  // The auth wait in Run is not woken here: the new token is used at the next dial after that wait
  // or after a Reconnect.
  unlinked_.clear();
}

Status Client::Announce(Json manifest) {
  bool connected;
  {
    std::lock_guard l(mu_);
    capabilities_ = std::move(manifest);
    connected = connected_;
  }
  // Without a connection the manifest is only stored and goes out in the next session's "hello".
  if (!connected) return Ok();
  return Send(Hello());
}

void Client::Reconnect() {
  std::shared_ptr<wire::Connection> conn;
  {
    std::lock_guard l(mu_);
    conn = conn_;
  }
  if (conn) conn->Close();
  {
    std::lock_guard l(wake_mu_);
    // Setting the flag under wake_mu_ means a Wait that is about to test it cannot miss the
    // notify.
    wake_ = true;
  }
  wake_cv_.notify_all();
}

}  // namespace vesk::tunnel
