// A fake Tovemark platform for in-process tests: one loopback port (127.0.0.1, port 0)
// that serves both the device gateway (WebSocket upgrades of "/ws/vesk/<device id>") and
// the platform's plain HTTP endpoints, over plain TCP or, when given a certificate, TLS.
//
//   vesk::testing::FakePlatform fp;
//   fp.SetHttp("/api/vesk/enroll", {.body = R"({"token":"t"})"});
//   client.url = fp.GatewayUrl();          // "ws://127.0.0.1:PORT/ws/vesk"
//   fp.WaitFor([&] { return fp.Messages().size() >= 1; });
//   fp.Send(R"({"type":"challenge","nonce":"n"})");
//
// HTTP: every request is recorded (HttpRequests) and answered with the reply set for its
// path (the target without its query), or 404. Each answer closes the connection.
//
// Gateway: every upgrade attempt is recorded with its headers (Handshakes), every data
// message received on any connection is recorded in arrival order (Messages). The
// scripting calls (Send..., Close..., Drop) act on the newest open connection. Fault
// switches: refuse the next handshakes with a status, hold handshakes unanswered, go
// silent (stop reading), close with or without a close frame (or send a bare close frame
// and hang), ping frames, fragments.
//
// Thread-safety: every method may be called from any thread. Callbacks given to
// SetOnConnect/SetOnMessage run on the server's own thread and must not call back into
// the FakePlatform's waiting methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::testing {

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // How long the fake waits (real time) before it answers; other requests go on meanwhile.
  std::chrono::milliseconds delay{0};
};

struct HttpExchange {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One WebSocket upgrade attempt on the gateway path.
struct GatewayHandshake {
  std::string target;                          // "/ws/vesk/<device id>"
  std::map<std::string, std::string> headers;  // names lower-cased
  int status = 101;                            // what the fake answered (101 or the refusal)
  std::string server_name;                     // TLS server name indication, "" when none
};

struct FakePlatformOptions {
  // Both set: serve TLS (https://, wss://) with this PEM certificate chain and key.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class FakePlatform {
 public:
  FakePlatform();
  explicit FakePlatform(FakePlatformOptions options);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  uint16_t Port() const;
  std::string BaseUrl() const;     // "http://127.0.0.1:PORT" (https with TLS)
  std::string GatewayUrl() const;  // "ws://127.0.0.1:PORT/ws/vesk" (wss with TLS)

  // ---- HTTP side
  void SetHttp(const std::string& path, HttpReply reply);
  std::vector<HttpExchange> HttpRequests() const;

  // ---- Gateway observation
  std::vector<GatewayHandshake> Handshakes() const;
  std::vector<std::string> Messages() const;  // data messages received, in arrival order
  int OpenConnections() const;                // upgraded and not yet ended
  int AcceptedConnections() const;            // upgrades answered with 101 so far
  int PongsReceived() const;                  // pong frames received (answers to SendPing)
  int HeldHandshakes() const;                 // upgrade requests waiting under HoldHandshakes
  // Waits (real time) until `pred` holds; re-checked after every server event and every
  // 10 ms. False after `timeout`.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least n messages were received in all; false on time-out.
  bool WaitForMessages(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until AcceptedConnections() >= n and that connection is open.
  bool WaitForConnection(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // ---- Scripted messages (newest open connection; nothing happens without one)
  void Send(std::string text);                         // one text message
  void SendBinary(std::string data);                   // one binary message
  void SendFragments(std::vector<std::string> parts);  // one text message in several frames
  void SendPing(std::string payload = "");             // a ping control frame
  // Messages sent on every new connection right after the upgrade (for example a challenge).
  void SetOnConnect(std::function<std::vector<std::string>(const GatewayHandshake&)> fn);
  // Automatic answers: called with every received message; each returned text is sent.
  void SetOnMessage(std::function<std::vector<std::string>(const std::string&)> fn);

  // ---- Fault switches
  void RefuseNext(int count, int status);  // answer the next `count` upgrades with `status`
  void HoldHandshakes(bool hold);          // leave upgrade requests unanswered until released
  void SetSilent(bool silent);             // stop reading (no pong or close answers) and sending
  void CloseWithFrame(uint16_t code, std::string reason);  // a close frame, then the close
  // A close frame written outside the closing handshake: the fake neither reads the answer
  // (pending reads aside) nor ends the connection, like a gateway that says goodbye and hangs.
  void SendBareClose(uint16_t code, std::string reason);
  void Drop();  // close the TCP connection, no frame

  struct Impl;  // the server's state, private to fake_platform.cc

 private:
  std::unique_ptr<Impl> impl_;
};

// PEM files for TLS tests: a self-signed test CA and a server certificate it signed.
struct TestCertificates {
  std::string ca_file;    // the CA certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server key
};
// Writes ca.pem, server.pem and server-key.pem into `dir`. The server certificate names
// `dns_names` and `ip_addresses` as its subject alternative names.
Result<TestCertificates> MakeTestCertificates(const std::string& dir,
                                              const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses);

}  // namespace vesk::testing
