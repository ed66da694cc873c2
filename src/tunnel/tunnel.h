// The gateway tunnel client: the device's one WebSocket link to the platform.
//
// Client::Run keeps the link: it dials URL + "/" + device id (headers "X-Vesk-Device" and,
// for a non-empty token, "X-Vesk-Token"; connect, TLS and upgrade within 10 seconds),
// sends "hello", answers "challenge" with a signed "proof" and "ping" with "pong", sends a
// "heartbeat" every 20 s, closes a connection that has been silent (no data message) for
// more than 90 s (checked every 10 s), and reconnects with a back-off of 1, 2, 4 ... 30 s
// (back to 1 s after a connection of 30 s or more; 300 s after a 401/403 refusal, which
// marks the device unlinked). Every other inbound message goes to on_message on a task
// of its own. Send writes one message (sorted top-level keys, compact JSON and "\n").
//
// wss:// verifies the certificate chain (system roots, or ca_file) and the host name. A
// device token is only ever sent over wss:// or to a loopback host; a plain ws:// gateway
// elsewhere fails as a dial failure without connecting.
//
// All waits (back-off, pause polling, handshake limit, heartbeat, silence check, write
// deadline) go through `clock`.
//
// Thread-safety: set the public members before Run and do not change them afterwards;
// every method may then be called from any thread. on_status is called on Run's thread;
// on_message on a new thread per message. No callback is called with a lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"

namespace vesk::tunnel {

namespace wire {
class Connection;
class Transport;
}  // namespace wire

// One protocol message: a JSON object keyed by "type". Inbound numbers keep the form
// nlohmann gives them (integer or floating); test with is_number().
using Message = Json;

// What the client needs of the device key (devkey::Key; see KeySigner).
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string Fingerprint() const = 0;  // "key_fingerprint" of "hello"
  virtual std::string Public() const = 0;       // "public_key"; empty: no key to announce
  virtual std::string Sign(std::string_view text) const = 0;  // empty: cannot sign
};

// Adapts any key type with Fingerprint(), Public() and Sign(text), such as devkey::Key,
// which must outlive the adapter.
template <class Key>
class KeySigner final : public Signer {
 public:
  explicit KeySigner(const Key& key) : key_(key) {}
  std::string Fingerprint() const override { return key_.Fingerprint(); }
  std::string Public() const override { return key_.Public(); }
  std::string Sign(std::string_view text) const override { return key_.Sign(std::string(text)); }

 private:
  const Key& key_;
};

// A handshake refused with HTTP 401 or 403.
struct AuthError {
  int status = 0;
  std::string url;  // the configured gateway URL; carried, never shown
  // "the platform no longer accepts this device (http 401) — link it again"
  std::string Text() const;
};

class Client {
 public:
  Client(std::string url, std::string device_id, std::string device_name, std::string version,
         std::string build, std::string token);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Set before Run.
  std::shared_ptr<const Signer> key;
  // (connected, detail): true and "" when a connection starts; false and the error text
  // after every failed dial or ended connection; false and "paused".
  std::function<void(bool connected, const std::string& detail)> on_status;
  // Every inbound message the client does not handle itself, on a task of its own.
  std::function<void(Message message)> on_message;
  Clock* clock = &RealClock();
  std::string ca_file;  // PEM roots trusted for wss instead of the system's (tests)
  // Timings; zero or negative means the default.
  Duration heartbeat_every{0};      // 20 s
  Duration dead_after{0};           // 90 s
  Duration sweep_every{0};          // 10 s
  Duration reset_backoff_after{0};  // 30 s
  Duration write_timeout{0};        // 30 s
  Duration auth_retry_every{0};     // 300 s
  int64_t max_message = 0;          // 2,097,152 bytes

  // The capability manifest sent in "hello" (none: no "capabilities" member).
  void SetCapabilities(std::optional<Json> manifest);

  // The connection loop; returns once `ctx` has ended (an open connection holds it until
  // that connection ends).
  void Run(const Context& ctx);

  // Writes one message; "not connected" without a connection, else the write's result.
  Status Send(const Message& message);
  // Writes one message already encoded as Send encodes it (EncodeMessage's form), for a
  // caller that builds a large message's text in place instead of holding it twice.
  Status SendText(std::string_view text);

  bool Connected() const;
  std::string LastError() const;
  std::string Unlinked() const;
  std::string UpdateRequired() const;
  bool Paused() const;

  // Sets the paused flag, then Reconnect().
  void SetPaused(bool paused);
  // Replaces the token and clears the unlinked text; the next dial uses it.
  void SetToken(std::string token);
  // Replaces the manifest; while connected sends a fresh "hello" and returns its result.
  Status Announce(Json manifest);
  // Closes the open connection's network connection (no close frame) and wakes the loop.
  void Reconnect();

  const std::string& url() const { return url_; }
  const std::string& device_id() const { return device_id_; }

 private:
  struct Outcome;
  Outcome Session(const Context& ctx);
  void Handle(Message message);
  void Dispatch(Message message);
  Message Hello() const;
  void SetState(bool connected, const std::string& detail);
  // Waits for `d`, a wake-up or the end of `ctx`; false when `ctx` has ended.
  bool Wait(const Context& ctx, Duration d);
  void Heartbeat(std::shared_ptr<wire::Connection> conn, std::stop_token end);
  void Sweep(std::shared_ptr<wire::Connection> conn, std::stop_token end);

  Duration Or(Duration v, Duration def) const { return v > Duration::zero() ? v : def; }

  const std::string url_;
  const std::string device_id_;
  const std::string device_name_;
  const std::string version_;
  const std::string build_;

  std::unique_ptr<wire::Transport> transport_;  // outlives every connection below

  mutable std::mutex mu_;
  std::string token_;
  std::optional<Json> capabilities_;
  std::shared_ptr<wire::Connection> conn_;
  bool connected_ = false;
  std::string last_err_;
  bool paused_ = false;
  std::string update_required_;
  std::string unlinked_;
  Time last_inbound_{};

  std::mutex write_mu_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool wake_ = false;

  TaskGroup message_tasks_;  // last: joined first on destruction
};

// One inbound WebSocket data message as a Message: a JSON object, or null (the empty
// message). Anything else (other JSON values, invalid JSON, nesting deeper than
// json::kMaxDepth) is not a message; the error says why.
Result<Message> DecodeMessage(std::string_view data);
// The wire form of an outbound message: compact JSON with the top-level keys in ascending
// byte order (nested objects as built), "<", ">" and "&" escaped, then "\n".
std::string EncodeMessage(const Message& message);

// A client with the six identity fields set and everything else empty.
std::unique_ptr<Client> New(std::string url, std::string device_id, std::string device_name,
                            std::string version, std::string build, std::string token);

}  // namespace vesk::tunnel
