// The WebSocket transport under the tunnel client: Boost.Beast over Asio, kept behind
// this small interface so that only wsconn.cc compiles Beast.
//
// A Transport owns one I/O thread; every operation on a stream runs there, one read is
// always pending on an open connection (so ping and close frames are answered), and the
// callers on other threads post work and wait for it through the injected Clock (the
// handshake limit and the write deadline are Clock deadlines, so tests move them with a
// FakeClock).
//
// Thread-safety: Transport::Dial and Connection::Write may be called from any thread
// (writes one at a time: the caller serialises them); Connection::Read from one thread;
// Connection::Close from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vesk::tunnel::wire {

struct DialRequest {
  std::string url;  // ws:// or wss://, used as written
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ca_file;       // PEM roots for wss instead of the system's; empty: system roots
  uint64_t max_message = 0;  // inbound message limit in bytes
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The next inbound data message (text or binary, fragments joined), or the error that
  // ended reading. Blocks until one is there.
  virtual Result<std::string> Read() = 0;
  // Writes one whole text message. When it has not completed by `timeout` on `clock`, the
  // network connection is closed and the write fails with an i/o time-out.
  virtual Status Write(std::string_view text, Clock& clock, Duration timeout) = 0;
  // Closes the network connection at once, without a close frame. Idempotent.
  virtual void Close() = 0;
};

class Transport {
 public:
  Transport();   // starts the I/O thread
  ~Transport();  // stops and joins it; every Connection must be gone by then
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Resolves, connects, does TLS for wss (certificate chain and host name verified, SNI
  // for names) and the HTTP upgrade, all bounded by `deadline` on `clock` and by `stop`.
  // When the upgrade was answered with a status other than 101, `http_status` receives it.
  Result<std::shared_ptr<Connection>> Dial(const DialRequest& req, Clock& clock, Time deadline,
                                           std::stop_token stop, int& http_status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::tunnel::wire
