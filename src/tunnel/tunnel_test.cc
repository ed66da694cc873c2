// The tunnel client against the fake platform over loopback, with a fake clock driving
// every timer.
#include "tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/tcp_owner.h"
#include "sysinfo/sysinfo.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/socket_address.h"
#include "testing/temp_dir.h"
#include "testing/their_listener.h"

namespace vesk::tunnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vesk::testing::FakePlatform;

// An Ed25519 key held in memory, signing the way the device key does.
class TestSigner : public Signer {
 public:
  // Each instance makes a fresh Ed25519 key with OpenSSL. public_ keeps the base64 of the raw
  // public key, read back into a 32-byte buffer, so two signers in one test have different
  // fingerprints.
  TestSigner() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    key_.reset(k);
    unsigned char pub[32];
    size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(k, pub, &len);
    public_ = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(pub), len));
  }
  // Decodes public_ back to raw bytes and takes the first 16 hex characters of their SHA-256. The
  // hello test expects this exact string in key_fingerprint.
  std::string Fingerprint() const override {
    auto raw = crypto::Base64Decode(public_);
    return crypto::Sha256Hex(*raw).substr(0, 16);
  }
  std::string Public() const override { return public_; }
  std::string Sign(std::string_view text) const override {
    // An empty text gets an empty string, not a signature, and OpenSSL is never reached.
    if (text.empty()) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 takes no separate digest, so the digest argument is null and EVP_DigestSign signs
    // the whole text in one call into the 64-byte buffer.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(ctx);
    return crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), len));
  }

 private:
  // Deleter so that the unique_ptr releases the key through EVP_PKEY_free.
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_;
};

// Returns true only when both base64 strings decode, the raw bytes form an Ed25519 public key and
// the signature verifies over text. Any step that fails gives false. The challenge test uses it to
// check the client's proof against the public_key from its own hello.
bool VerifyEd25519(const std::string& public_b64, const std::string& text,
                   const std::string& sig_b64) {
  auto pub = crypto::Base64Decode(public_b64);
  auto sig = crypto::Base64Decode(sig_b64);
  if (!pub || !sig) return false;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The && chain stops at a null key, so neither the init nor the verify runs without one.
  bool ok = k && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return ok;
}

// One recorded on_status call. Tests subtract the at values of two events to measure how long a
// backoff or deadline lasted in fake time.
struct StatusEvent {
  bool connected;
  std::string detail;
  Time at;  // fake time of the call
};

// Passed to New as the device id. It must come back in the handshake path and in the x-vesk-device
// header.
constexpr char kDevice[] = "vesk-0123456789abcdef";

class TunnelTest : public ::testing::Test {
 protected:
  // Builds the client and hooks both callbacks so that they record under mu_ and wake cv_. An
  // empty url means the current fake platform's gateway. Tests that replace fp_ must call this
  // afterwards, so that the URL carries the new port.
  void MakeClient(std::string url = "", std::string token = "") {
    if (url.empty()) url = fp_->GatewayUrl();
    // The hello test shows where these strings land: "Desk" as device_name, "0.2.0" as version and
    // the fifth argument as build.
    client_ = New(url, kDevice, "Desk", "0.2.0", "2026-10-16T14:39", std::move(token));
    // Set before Run, so that every timer the client starts waits on the fake clock and fires only
    // when a test calls Advance.
    client_->clock = &clock_;
    client_->on_status = [this](bool connected, const std::string& detail) {
      {
        std::lock_guard l(mu_);
        // The fake time is taken inside the callback, so at is the moment the client reported, not
        // the moment the test looked.
        statuses_.push_back({connected, detail, clock_.Now()});
      }
      cv_.notify_all();
    };
    client_->on_message = [this](Message m) {
      {
        std::lock_guard l(mu_);
        inbound_.push_back(std::move(m));
      }
      cv_.notify_all();
    };
  }

  void Start() {
    // Run blocks on its own thread until the stop token fires. Context hands it both that token
    // and the fake clock.
    runner_ = std::thread([this] { client_->Run(Context(stop_.get_token(), &clock_)); });
  }

  // Order matters. First stop is requested. Reconnect then cuts short any backoff sleep, and
  // destroying the fake platform closes its sockets so that blocked reads return. Only then can
  // the runner be joined, and the client is freed last. Tests that loop call this themselves. In
  // the later call from the fixture, client_ and fp_ are already null and there is nothing to
  // join.
  void TearDown() override {
    stop_.request_stop();
    if (client_) client_->Reconnect();
    fp_.reset();
    if (runner_.joinable()) runner_.join();
    client_.reset();
  }

  // Waits up to 20 real seconds for at least n events. It returns false on timeout instead of
  // hanging the test.
  bool WaitStatuses(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, seconds(20), [&] { return statuses_.size() >= n; });
  }
  bool WaitInbound(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, seconds(20), [&] { return inbound_.size() >= n; });
  }
  std::vector<StatusEvent> Statuses() {
    std::lock_guard l(mu_);
    return statuses_;
  }
  // When event i never comes, records a failure and returns an empty StatusEvent, so later
  // expectations fail instead of indexing out of range.
  StatusEvent StatusAt(size_t i) {
    EXPECT_TRUE(WaitStatuses(i + 1)) << "status " << i << " never came";
    std::lock_guard l(mu_);
    return i < statuses_.size() ? statuses_[i] : StatusEvent{};
  }
  std::vector<Message> Inbound() {
    std::lock_guard l(mu_);
    return inbound_;
  }
  // The i-th message the gateway received from the client, in arrival order. After Connect, index
  // 0 is the hello.
  std::string MessageAt(size_t i) {
    EXPECT_TRUE(fp_->WaitForMessages(i + 1)) << "message " << i << " never came";
    auto all = fp_->Messages();
    return i < all.size() ? all[i] : "";
  }
  // Starts the client and waits until it is connected and its hello has arrived.
  void Connect() {
    // Connected means status 0 reports connected and the gateway has received one message, the
    // hello.
    Start();
    ASSERT_TRUE(WaitStatuses(1));
    ASSERT_TRUE(Statuses()[0].connected) << Statuses()[0].detail;
    ASSERT_TRUE(fp_->WaitForMessages(1));
  }
  // Sends a ping message and waits for its pong: everything sent before it has been handled.
  void Sync() {
    // Only a pong arriving after this count can match. A pong left over from an earlier Sync would
    // otherwise end the wait at once.
    size_t before = fp_->Messages().size();
    fp_->Send(R"({"type":"ping"})");
    ASSERT_TRUE(fp_->WaitFor([&] {
      auto m = fp_->Messages();
      for (size_t i = before; i < m.size(); ++i) {
        if (m[i].find("\"pong\"") != std::string::npos) return true;
      }
      return false;
    }));
  }

  // Members are destroyed in reverse order, so the clock outlives the client that waits on it.
  FakeClock clock_;
  // Made fresh for each test. Tests that need TLS or a clean gateway replace it before MakeClient.
  std::unique_ptr<FakePlatform> fp_ = std::make_unique<FakePlatform>();
  std::unique_ptr<Client> client_;
  // A stop_source stays stopped once requested, so loops assign a new one after each TearDown.
  std::stop_source stop_;
  std::thread runner_;
  // Guards statuses_ and inbound_. The client thread writes them through the callbacks and the
  // test thread reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StatusEvent> statuses_;
  std::vector<Message> inbound_;
};

TEST_F(TunnelTest, HelloAndHandshakeBytes) {
  struct Case {
    bool with_key;
    std::string token;
    bool with_manifest;
  };
  // The first case's token holds "+", "/" and "=", which must reach the header unchanged. The
  // second case has no key, no token and no manifest.
  for (const Case& c : {Case{true, "tok+/=", true}, Case{false, "", false}}) {
    SCOPED_TRACE(c.with_key);
    // A fresh gateway per case, so Handshakes() and Messages() hold only this case's connection.
    fp_ = std::make_unique<FakePlatform>();
    statuses_.clear();
    MakeClient(fp_->GatewayUrl(), c.token);
    auto signer = std::make_shared<TestSigner>();
    if (c.with_key) client_->key = signer;
    if (c.with_manifest) {
      // The roots value exercises the escaping that the expected string spells out.
      client_->SetCapabilities(json::Parse(R"([{"name":"fs.read","roots":"<&>"}])").value());
    }
    stop_ = std::stop_source();
    Connect();

    auto hs = fp_->Handshakes();
    ASSERT_EQ(hs.size(), 1u);
    // The target is the gateway's path followed by "/" and the device id.
    EXPECT_EQ(hs[0].target, "/ws/vesk/vesk-0123456789abcdef");
    EXPECT_EQ(hs[0].headers["x-vesk-device"], kDevice);
    EXPECT_EQ(hs[0].headers.count("x-vesk-token"), c.token.empty() ? 0u : 1u);
    if (!c.token.empty()) {
      EXPECT_EQ(hs[0].headers["x-vesk-token"], c.token);
    }
    EXPECT_EQ(hs[0].headers.count("sec-websocket-extensions"), 0u);
    EXPECT_EQ(hs[0].headers.count("sec-websocket-protocol"), 0u);

    // Appended in byte order: build, capabilities, device_id, device_name, key_fingerprint,
    // platform, public_key, type, version.
    std::string expected = R"({"build":"2026-10-16T14:39",)";
    if (c.with_manifest) {
      expected += R"("capabilities":[{"name":"fs.read","roots":"\u003c\u0026\u003e"}],)";
    }
    expected += R"("device_id":"vesk-0123456789abcdef","device_name":"Desk",)";
    if (c.with_key) expected += R"("key_fingerprint":")" + signer->Fingerprint() + R"(",)";
    // Platform is "linux/" followed by the architecture that sysinfo reports for this build.
    expected += R"("platform":"linux/)" + std::string(sysinfo::BuildArch()) + R"(",)";
    if (c.with_key) expected += R"("public_key":")" + signer->Public() + R"(",)";
    expected += R"("type":"hello","version":"0.2.0"})"
                "\n";
    EXPECT_EQ(MessageAt(0), expected);
    EXPECT_TRUE(client_->Connected());
    // Stops and joins this case's client before the next case replaces fp_ and client_.
    TearDown();
  }
}

// Four challenges arrive: no nonce, a numeric nonce, an empty nonce and a proper one. Message 1
// must be a proof whose signature verifies for the last nonce only, so none of the first three
// produced a message ahead of it.
TEST_F(TunnelTest, AnswersChallengesWithAProofThatVerifies) {
  MakeClient();
  client_->key = std::make_shared<TestSigner>();
  Connect();
  // The key comes from the hello, so the proof is checked against what the client announced.
  std::string pub = json::Parse(MessageAt(0)).value()["public_key"].get<std::string>();

  fp_->Send(R"({"type":"challenge"})");
  fp_->Send(R"({"type":"challenge","nonce":7})");
  fp_->Send(R"({"type":"challenge","nonce":""})");
  fp_->Send(R"({"type":"challenge","nonce":"n-0f3a"})");
  std::string proof = MessageAt(1);
  // Of the two keys, "signature" sorts before "type", so the encoded proof starts with it.
  EXPECT_THAT(proof, StartsWith(R"({"signature":")"));
  auto parsed = json::Parse(proof).value();
  EXPECT_EQ(parsed["type"], "proof");
  EXPECT_EQ(proof.back(), '\n');
  EXPECT_TRUE(VerifyEd25519(pub, "n-0f3a", parsed["signature"].get<std::string>()));
  EXPECT_FALSE(VerifyEd25519(pub, "n-0f3b", parsed["signature"].get<std::string>()));
}

// With no key, the hello has no public_key and a challenge gets no answer. Only the hello and
// Sync's pong reach the gateway.
TEST_F(TunnelTest, WithoutAKeyNoProof) {
  MakeClient();
  Connect();
  EXPECT_THAT(MessageAt(0), Not(HasSubstr("public_key")));
  fp_->Send(R"({"type":"challenge","nonce":"n"})");
  Sync();
  auto msgs = fp_->Messages();
  ASSERT_EQ(msgs.size(), 2u);  // hello, pong
  EXPECT_THAT(msgs[1], HasSubstr("pong"));
}

TEST_F(TunnelTest, PingsUpdateRequiredAndHandOff) {
  MakeClient();
  Connect();
  clock_.Advance(seconds(5));
  // The pong's ts is the fake clock in whole seconds. Five seconds after connect it is 15 lower
  // than the heartbeat's ts at 20 seconds in the heartbeat test.
  fp_->Send(R"({"type":"ping","ts":1})");
  EXPECT_EQ(MessageAt(1), R"({"ts":1767225605,"type":"pong"})"
                          "\n");

  // Ping control frames are answered by the WebSocket layer, not by messages.
  fp_->SendPing("p");
  // PongsReceived counts pong control frames, so this shows the WebSocket layer answered the ping
  // frame.
  ASSERT_TRUE(fp_->WaitFor([&] { return fp_->PongsReceived() == 1; }));

  // With no message text, UpdateRequired builds its sentence from min_build. A missing min_build
  // leaves the parentheses empty. An empty message counts as none, and a non-empty message
  // replaces the sentence and ignores min_build.
  fp_->Send(R"({"type":"update_required","min_build":"2026-11-01T00:00"})");
  Sync();
  EXPECT_EQ(client_->UpdateRequired(),
            "This build is no longer supported (minimum 2026-11-01T00:00).");
  fp_->Send(R"({"type":"update_required","message":""})");
  Sync();
  EXPECT_EQ(client_->UpdateRequired(), "This build is no longer supported (minimum ).");
  fp_->Send(R"({"type":"update_required","message":"Please update now","min_build":"x"})");
  Sync();
  EXPECT_EQ(client_->UpdateRequired(), "Please update now");

  // Nine sends. Only five reach on_message, two of them as empty objects, and all of them are
  // objects. A non-string type is delivered, fragments are joined into one message, and a binary
  // frame is decoded like text. "Ping" is delivered rather than answered, because type matching is
  // case-sensitive.
  fp_->Send(R"({"type":"hello_ack"})");
  fp_->Send(R"({"type":5})");
  fp_->Send("{}");
  fp_->Send("null");
  fp_->Send("[1,2]");
  fp_->Send("not json");
  fp_->Send(R"("text")");
  fp_->SendFragments({R"({"type":"fs_)", R"(list","id":"a)", R"(1"})"});
  fp_->SendBinary(R"({"type":"Ping","n":1.5})");
  ASSERT_TRUE(WaitInbound(5));
  Sync();
  auto in = Inbound();
  ASSERT_EQ(in.size(), 5u);
  std::multiset<std::string> got;
  // Compared as a multiset, since the test does not rely on delivery order. json::Write keeps
  // member order, which is why "type" precedes "id" here.
  for (const auto& m : in) got.insert(json::Write(m));
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(R"({"type":5})", "{}", "{}",
                                                   R"({"type":"fs_list","id":"a1"})",
                                                   R"({"type":"Ping","n":1.5})"));
  EXPECT_TRUE(client_->Connected());
  // None of those inputs cost the link: still one accepted connection.
  EXPECT_EQ(fp_->AcceptedConnections(), 1);
}

TEST_F(TunnelTest, MessageLimitKeepsTheLimitAndDropsTheLinkBeyondIt) {
  MakeClient();
  Connect();
  // Builds an object of exactly size bytes. The head is 21 characters and the closing quote and
  // brace add 2, so 2097152 gives 2097129 x's.
  auto message_of = [](size_t size) {
    std::string head = R"({"type":"big","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // A message of exactly the limit is delivered and the link stays up.
  fp_->Send(message_of(2097152));
  ASSERT_TRUE(WaitInbound(1));
  EXPECT_EQ(json::Write(Inbound()[0]).size(), 2097152u);
  EXPECT_TRUE(client_->Connected());

  // One byte more: the link drops with the read-limit error in both the status and LastError, and
  // nothing more is delivered.
  fp_->Send(message_of(2097153));
  StatusEvent s = StatusAt(1);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.detail, "websocket: read limit exceeded");
  EXPECT_EQ(client_->LastError(), s.detail);
  EXPECT_FALSE(client_->Connected());
  EXPECT_EQ(Inbound().size(), 1u);
}

TEST_F(TunnelTest, ReconnectsAfterTheGatewayGoesAway) {
  MakeClient();
  Connect();
  // A TCP close without a close frame is reported as "unexpected EOF".
  fp_->Drop();  // no close frame
  StatusEvent s = StatusAt(1);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.detail, "unexpected EOF");
  // Waits until the client is sleeping on the clock before advancing. Advancing earlier would move
  // time before the backoff timer exists, and its deadline would then lie a full second past the
  // advance.
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(1));
  EXPECT_TRUE(StatusAt(2).connected);
  EXPECT_EQ(StatusAt(2).at, s.at + seconds(1));
  EXPECT_TRUE(fp_->WaitForConnection(2));
  // A successful connection clears LastError.
  EXPECT_EQ(client_->LastError(), "");

  // A close frame's code and reason are formatted as "websocket: close <code>: <reason>".
  fp_->CloseWithFrame(4000, "bye");
  s = StatusAt(3);
  EXPECT_EQ(s.detail, "websocket: close 4000: bye");
  EXPECT_EQ(client_->LastError(), "websocket: close 4000: bye");
}

// A gateway that sends a close frame and then neither answers nor ends the TCP connection:
// the frame alone ends the connection, at once, not at the silence check.
TEST_F(TunnelTest, ACloseFrameEndsTheConnectionEvenIfTheGatewayThenHangs) {
  MakeClient();
  Connect();
  // The clock never moves in this test, so a status time equal to the connect time proves no timer
  // was involved.
  Time connected = StatusAt(0).at;
  fp_->SetSilent(true);
  Sync();  // the gateway reads the pong, then nothing more
  fp_->SendBareClose(4001, "moving on");
  StatusEvent s = StatusAt(1);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.detail, "websocket: close 4001: moving on");
  EXPECT_EQ(s.at, connected);  // no timer had to fire
  EXPECT_EQ(client_->LastError(), "websocket: close 4001: moving on");
  // Once the close is handled, Send fails at once with "not connected".
  EXPECT_EQ(client_->Send(Message{{"type", "x"}}).error().message(), "not connected");
}

TEST_F(TunnelTest, BackoffDoublesAndAWakeUpCutsItShort) {
  // Every dial gets HTTP 503, an ordinary failure that the detail reports as "dial <url>: http
  // 503".
  fp_->RefuseNext(1000, 503);
  MakeClient();
  Start();
  const std::string failure = "dial " + fp_->GatewayUrl() + ": http 503";
  // Waits of 1, 2, 4 (cut short after 1 s by Reconnect), then 8, 16, 30, 30.
  std::vector<int> waits = {1, 2, -1, 8, 16, 30, 30};
  for (size_t i = 0; i < waits.size(); ++i) {
    StatusEvent before = StatusAt(i);
    EXPECT_EQ(before.detail, failure);
    clock_.AwaitWaiters(1);
    if (waits[i] < 0) {
      clock_.Advance(seconds(1));
      client_->Reconnect();
      EXPECT_EQ(StatusAt(i + 1).at, before.at + seconds(1));
      continue;
    }
    // Two steps: at one millisecond short of the wait the dial must not yet happen. The status
    // time then shows it fired exactly at the deadline.
    clock_.Advance(seconds(waits[i]) - milliseconds(1));
    clock_.Advance(milliseconds(1));
    EXPECT_EQ(StatusAt(i + 1).at, before.at + seconds(waits[i])) << "wait " << i;
  }
  // Repeated 503s never mark the device unlinked.
  EXPECT_EQ(client_->Unlinked(), "");
}

TEST_F(TunnelTest, BackoffStartsAgainAfterALongConnection) {
  fp_->RefuseNext(3, 500);
  MakeClient();
  Start();
  for (size_t i = 0; i < 3; ++i) {  // waits of 1, 2 and 4 s
    StatusAt(i);
    clock_.AwaitWaiters(1);
    // The waits 1 << i give 1, 2 and 4 s for the three refused dials.
    clock_.Advance(seconds(1 << i));
  }
  ASSERT_TRUE(StatusAt(3).connected);
  ASSERT_TRUE(fp_->WaitForMessages(1));
  // A live connection keeps two clock waiters: the heartbeat and the silence check.
  clock_.AwaitWaiters(2);  // heartbeat and silence check
  clock_.Advance(seconds(30));
  ASSERT_TRUE(fp_->WaitForMessages(2));  // the heartbeat at 20 s
  fp_->RefuseNext(1, 500);
  // After 30 s connected, a drop starts the backoff again at 1 s and then 2 s, instead of
  // continuing at 8 s.
  fp_->Drop();
  StatusEvent ended = StatusAt(4);
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(1));
  StatusEvent refused = StatusAt(5);
  EXPECT_EQ(refused.at, ended.at + seconds(1));
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(2));
  EXPECT_TRUE(StatusAt(6).connected);
  EXPECT_EQ(StatusAt(6).at, refused.at + seconds(2));
}

TEST_F(TunnelTest, RefusalMarksUnlinkedAndWaitsFiveMinutes) {
  // 403 is a refusal. The detail tells the user to link again, and the next dial waits 300 s
  // instead of the usual backoff.
  fp_->RefuseNext(1, 403);
  MakeClient(fp_->GatewayUrl(), "old");
  Start();
  StatusEvent refused = StatusAt(0);
  const std::string text =
      "the platform no longer accepts this device (http 403) \u2014 link it again";
  EXPECT_EQ(refused.detail, text);
  EXPECT_EQ(client_->LastError(), text);
  clock_.AwaitWaiters(1);
  // Read only once the client is waiting again, so the refusal has been fully handled.
  EXPECT_EQ(client_->Unlinked(), text);

  // A new token clears Unlinked at once but does not cut the 300 s wait. The dial happens at
  // refused + 300 and sends "new".
  client_->SetToken("new");
  EXPECT_EQ(client_->Unlinked(), "");
  // Split as 299 + 1, so a dial before 300 s would show up as an earlier status time.
  clock_.Advance(seconds(299));
  clock_.Advance(seconds(1));
  StatusEvent connected = StatusAt(1);
  EXPECT_TRUE(connected.connected);
  EXPECT_EQ(connected.at, refused.at + seconds(300));
  // The client may see the upgrade before the server has recorded it.
  fp_->WaitFor([&] { return fp_->Handshakes().size() >= 2; });
  ASSERT_GE(fp_->Handshakes().size(), 2u);
  EXPECT_EQ(fp_->Handshakes().back().headers["x-vesk-token"], "new");

  // A refusal leaves the back-off alone; a later ordinary failure clears the unlinked text.
  fp_->RefuseNext(1, 401);
  fp_->Drop();
  StatusEvent dropped = StatusAt(2);
  clock_.AwaitWaiters(1);
  // The drop takes the usual 1 s backoff, then the dial is refused with 401, which marks the
  // device unlinked again.
  clock_.Advance(seconds(1));
  EXPECT_THAT(StatusAt(3).detail, HasSubstr("(http 401)"));
  clock_.AwaitWaiters(1);
  EXPECT_THAT(client_->Unlinked(), HasSubstr("(http 401)"));
  fp_->RefuseNext(1, 500);
  clock_.AwaitWaiters(1);
  // The wait after the 401 refusal is also 300 s. The 500 that follows is an ordinary failure and
  // clears Unlinked.
  clock_.Advance(seconds(300));
  EXPECT_THAT(StatusAt(4).detail, HasSubstr("http 500"));
  (void)dropped;
  clock_.AwaitWaiters(1);
  EXPECT_EQ(client_->Unlinked(), "");
}

TEST_F(TunnelTest, HeartbeatsAndTheSilenceCheck) {
  MakeClient();
  Connect();
  Time start = StatusAt(0).at;
  clock_.AwaitWaiters(2);
  clock_.Advance(seconds(20));
  // The heartbeat is a message carrying the fake time, sent 20 s after connect.
  EXPECT_EQ(MessageAt(1), R"({"ts":1767225620,"type":"heartbeat"})"
                          "\n");

  // Ping frames (control frames) do not count as inbound traffic.
  for (int t = 30; t <= 90; t += 10) {
    clock_.Advance(seconds(10));
    fp_->SendPing();
    ASSERT_TRUE(fp_->WaitFor([&] { return fp_->PongsReceived() == (t - 20) / 10; }));
  }
  EXPECT_EQ(fp_->OpenConnections(), 1);
  EXPECT_TRUE(client_->Connected());
  // With no inbound data since connect, the silence check closes the socket somewhere between 90
  // and 100 s. The read then fails as a closed connection.
  clock_.Advance(seconds(10));
  StatusEvent closed = StatusAt(1);
  EXPECT_FALSE(closed.connected);
  EXPECT_EQ(closed.detail, "use of closed network connection");
  EXPECT_GT(closed.at, start + seconds(90));
  EXPECT_LE(closed.at, start + seconds(100));
}

TEST_F(TunnelTest, DataMessagesKeepTheLinkAlive) {
  MakeClient();
  Connect();
  clock_.AwaitWaiters(2);
  // 300 s in 10 s steps, each with a data message. A single status means every inbound message
  // reset the silence check.
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(seconds(10));
    fp_->Send(R"({"type":"hello_ack"})");
    Sync();
  }
  EXPECT_TRUE(client_->Connected());
  EXPECT_EQ(Statuses().size(), 1u);
}

TEST_F(TunnelTest, PauseStopsTheLinkAndResumeDialsAtOnce) {
  MakeClient();
  // Paused before Run: one "paused" status, then 5 s of clock waits pass with no dial and no new
  // status.
  client_->SetPaused(true);
  Start();
  EXPECT_EQ(StatusAt(0).detail, "paused");
  for (int i = 0; i < 5; ++i) {
    clock_.AwaitWaiters(1);
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(Statuses().size(), 1u);
  EXPECT_EQ(fp_->Handshakes().size(), 0u);
  EXPECT_TRUE(client_->Paused());

  // Unpausing dials at once. The connect time is exactly the 5 s already advanced, with no backoff
  // added.
  client_->SetPaused(false);
  EXPECT_TRUE(StatusAt(1).connected);
  EXPECT_EQ(StatusAt(1).at, StatusAt(0).at + seconds(5));

  // Pausing while connected first reports the read failure on the closed socket, then "paused".
  // LastError keeps "paused".
  client_->SetPaused(true);  // closes the open connection
  EXPECT_EQ(StatusAt(2).detail, "use of closed network connection");
  EXPECT_EQ(StatusAt(3).detail, "paused");
  EXPECT_EQ(client_->LastError(), "paused");
  EXPECT_TRUE(fp_->WaitFor([&] { return fp_->OpenConnections() == 0; }));
}

TEST_F(TunnelTest, PauseDuringADialDropsTheNewConnection) {
  // The gateway holds the upgrade open, so the pause lands while the dial is still in progress.
  fp_->HoldHandshakes(true);
  MakeClient();
  Start();
  ASSERT_TRUE(fp_->WaitFor([&] { return fp_->HeldHandshakes() == 1; }));
  client_->SetPaused(true);
  fp_->HoldHandshakes(false);
  EXPECT_EQ(StatusAt(0).detail, "paused");
  EXPECT_FALSE(StatusAt(0).connected);
  // Both statuses say "paused" at the same fake time. The connection that completed late is
  // dropped, not used.
  EXPECT_EQ(StatusAt(1).detail, "paused");
  EXPECT_EQ(StatusAt(1).at, StatusAt(0).at);
  EXPECT_TRUE(
      fp_->WaitFor([&] { return fp_->AcceptedConnections() == 1 && fp_->OpenConnections() == 0; }));
  clock_.AwaitWaiters(1);
  // Another 3 s with nothing new: while paused, no retry follows.
  clock_.Advance(seconds(3));
  clock_.AwaitWaiters(1);
  EXPECT_EQ(Statuses().size(), 2u);
}

TEST_F(TunnelTest, HandshakeMustFinishWithinTenSeconds) {
  fp_->HoldHandshakes(true);
  MakeClient();
  Start();
  ASSERT_TRUE(fp_->WaitFor([&] { return fp_->HeldHandshakes() == 1; }));
  // The only waiter is the handshake deadline.
  clock_.AwaitWaiters(1);
  Time start = clock_.Now();
  // Split as 9 + 1. The failure must be timed at exactly start + 10 s.
  clock_.Advance(seconds(9));
  clock_.Advance(seconds(1));
  StatusEvent s = StatusAt(0);
  EXPECT_EQ(s.detail, "dial " + fp_->GatewayUrl() + ": i/o timeout");
  EXPECT_EQ(s.at, start + seconds(10));
}

TEST_F(TunnelTest, AWriteThatCannotFinishClosesTheConnection) {
  MakeClient();
  // At 30 s per round, an hour of fake time is not reached within the loop below.
  client_->heartbeat_every = std::chrono::hours(1);  // only the test's writes block
  client_->dead_after = std::chrono::hours(1);
  Connect();
  clock_.AwaitWaiters(2);
  fp_->SetSilent(true);
  Sync();  // the gateway reads the pong, then stops reading
  // Writes take turns, so once this one is through the pong's write has returned too and
  // cannot be the clock waiter that the loop below times out.
  ASSERT_TRUE(client_->Send(Message{{"type", "mark"}}));
  std::atomic<bool> failed{false};
  std::string error;
  std::thread writer([&] {
    // Each send carries a pad of 1 << 20 bytes, so the socket buffers fill after a few of them and
    // a write blocks.
    Message big{{"type", "bulk"}, {"pad", std::string(1 << 20, 'x')}};
    for (int i = 0; i < 200; ++i) {
      auto st = client_->Send(big);
      if (!st) {
        error = st.error().message();
        break;
      }
    }
    failed = true;
  });
  // Once the socket buffers are full a write blocks; its deadline is a clock wait. A write
  // caught while still copying may finish; the next one then blocks.
  for (int i = 0; i < 100 && !failed; ++i) {
    // Heartbeat, silence check and the blocked write (a writer that failed otherwise ends
    // the wait instead of hanging it).
    bool waiting = fp_->WaitFor([&] { return failed || clock_.Waiters() >= 3; });
    // Each round moves time 30 s, then gives the writer up to 50 ms of real time to report its
    // failure.
    EXPECT_TRUE(waiting);
    if (failed || !waiting) break;
    clock_.Advance(seconds(30));
    fp_->WaitFor([&] { return failed.load(); }, milliseconds(50));
  }
  writer.join();
  // The failure names the TCP endpoints and ends in "i/o timeout".
  EXPECT_THAT(error, ::testing::MatchesRegex("write tcp .*->.*: i/o timeout"));
  StatusEvent s = StatusAt(1);
  EXPECT_FALSE(s.connected);
  // A failed write also ends the link: a status reports it and Send then refuses.
  EXPECT_EQ(client_->Send(Message{{"type", "x"}}).error().message(), "not connected");
}

TEST_F(TunnelTest, TokenNeverTravelsInTheClearToAnotherHost) {
  // 0.0.0.0 reaches this machine but is not a loopback name.
  std::string url = "ws://0.0.0.0:" + std::to_string(fp_->Port()) + "/ws/vesk";
  MakeClient(url, "secret");
  Start();
  StatusEvent s = StatusAt(0);
  EXPECT_EQ(s.detail, "dial " + url +
                          ": refused to send the device token over an unencrypted connection to "
                          "0.0.0.0");
  EXPECT_EQ(fp_->Handshakes().size(), 0u);
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(1));
  EXPECT_EQ(StatusAt(1).at, s.at + seconds(1));
  TearDown();

  // Without a token the same gateway is dialled.
  fp_ = std::make_unique<FakePlatform>();
  statuses_.clear();
  stop_ = std::stop_source();
  // Without a token nothing is at risk, so the same URL is dialled and connects.
  MakeClient("ws://0.0.0.0:" + std::to_string(fp_->Port()) + "/ws/vesk", "");
  Start();
  EXPECT_TRUE(StatusAt(0).connected);
}

TEST_F(TunnelTest, AGatewayOfAnotherUserGetsNothingAndIsTriedAgain) {
  // Only root can listen as another account. The listener belongs to kNobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  for (const char* ip : {"127.0.0.1", "::1"}) {
    vesk::testing::TheirListener theirs(ip, vesk::testing::kNobody);
    const std::string url = "ws://" + theirs.HostPort() + "/ws/vesk";
    MakeClient(url, "secret");
    Start();
    // The owner check fails the dial before any byte is sent. It is an ordinary failure with the 1
    // s backoff, and the device is not marked unlinked. Both IPv4 and IPv6 loopback are tried.
    const std::string refused = "dial " + url + ": the gateway at " + theirs.HostPort() +
                                " belongs to another user (uid 65534)";
    StatusEvent first = StatusAt(0);
    EXPECT_EQ(first.detail, refused);
    clock_.AwaitWaiters(1);
    clock_.Advance(seconds(1));  // the usual backoff
    StatusEvent second = StatusAt(1);
    EXPECT_EQ(second.detail, refused);
    EXPECT_EQ(second.at, first.at + seconds(1));
    EXPECT_EQ(client_->Unlinked(), "");
    EXPECT_EQ(theirs.bytes(), 0u) << ip;
    TearDown();
    fp_ = std::make_unique<FakePlatform>();
    statuses_.clear();
    stop_ = std::stop_source();
  }
}

// A listener of another account that never accepts shows no owner: the upgrade waits for
// one until the handshake's deadline, sends nothing, and the usual backoff follows; a stop
// ends the wait at once.
TEST_F(TunnelTest, AGatewayOfAnotherUserThatNeverAcceptsGetsNothingAndHoldsNothingUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  socklen_t len = 0;
  // Port 0 lets the kernel choose. OfSocket reads back the port actually bound.
  sockaddr_storage at = vesk::testing::SocketAddress("127.0.0.1", 0, len);
  UniqueFd theirs = vesk::testing::AsUser(vesk::testing::kNobody, [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        ::listen(fd.get(), 8) != 0) {
      // On failure the fd is cleared, so the ASSERT below stops the test.
      fd.Reset();
    }
    return fd;
  });
  ASSERT_TRUE(theirs.valid());
  auto port = IpEndpoint::OfSocket(theirs.get(), false);
  ASSERT_TRUE(port);
  const std::string url = "ws://" + port->ToString() + "/ws/vesk";
  MakeClient(url, "secret");
  Start();
  const Time started = clock_.Now();
  // The first dial's connection waits in their queue; the dial waits for its owner to show.
  pollfd queued{theirs.get(), POLLIN, 0};
  // POLLIN on a listening socket means a connection is queued: the client's dial has reached their
  // backlog.
  ASSERT_EQ(::poll(&queued, 1, -1), 1);
  clock_.AwaitWaiters(1);
  // The owner never shows, so the dial ends at the 10 s handshake deadline with an i/o timeout.
  clock_.Advance(seconds(10));
  StatusEvent first = StatusAt(0);
  EXPECT_FALSE(first.connected);
  EXPECT_EQ(first.detail, "dial " + url + ": i/o timeout");
  EXPECT_EQ(first.at, started + seconds(10));
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(1));  // the usual backoff, then the next dial waits the same way
  clock_.AwaitWaiters(1);

  // They take the first connection now (as theirs: one taken by us would be ours to use):
  // it ended with nothing on it.
  UniqueFd taken = vesk::testing::AsUser(vesk::testing::kNobody, [&] {
    // Accepted as kNobody, so the connection stays on their side.
    return UniqueFd(::accept4(theirs.get(), nullptr, nullptr, SOCK_CLOEXEC));
  });
  ASSERT_TRUE(taken.valid());
  char buf[64];
  // 0 means the client closed it without sending anything. Any bytes that arrived are printed.
  const ssize_t n = ::recv(taken.get(), buf, sizeof buf, 0);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // TearDown stops the client while its second dial waits: Run returns.
}

TEST_F(TunnelTest, NothingCanAddToTheHandshakeRequest) {
  struct Case {
    std::string device, token, error;
  };
  // Each case tries to smuggle a header or a protocol through the token or device id. Each must
  // fail the dial with its own error suffix.
  for (const Case& c :
       {Case{kDevice, "t\r\nX-Evil: 1", "invalid header field value for X-Vesk-Token"},
        Case{"dev\nX-Evil: 1", "", "net/url: invalid control character in URL"},
        Case{"dev HTTP/1.0", "", "invalid request target"}}) {
    // Run is called on the test thread. on_status stops it after the first report, so detail is
    // set when Run returns.
    client_ = New(fp_->GatewayUrl(), c.device, "Desk", "0.2.0", "dev", c.token);
    client_->clock = &clock_;
    std::string detail;
    client_->on_status = [&](bool, const std::string& d) {
      detail = d;
      stop_.request_stop();
    };
    client_->Run(Context(stop_.get_token(), &clock_));
    EXPECT_THAT(detail, StartsWith("dial " + fp_->GatewayUrl() + ": "));
    EXPECT_THAT(detail, ::testing::EndsWith(c.error));
    stop_ = std::stop_source();
  }
  // Across all three cases, no request reached the gateway.
  EXPECT_EQ(fp_->Handshakes().size(), 0u);
}

TEST_F(TunnelTest, SecureGatewayIsVerified) {
  vesk::testing::TempDir dir;
  struct Case {
    std::vector<std::string> dns, ips;
    std::string host;
    bool trust;
    std::string error;  // empty: connects
  };
  // Connects only when a SAN matches the host and the CA is trusted. An IP host needs an IP SAN,
  // and without ca_file even a matching certificate fails.
  const std::vector<Case> cases = {
      {{"localhost"}, {"127.0.0.1"}, "127.0.0.1", true, ""},
      {{"localhost"}, {}, "localhost", true, ""},
      {{"other.example"}, {}, "127.0.0.1", true, "tls: failed to verify certificate: "},
      {{"other.example"}, {}, "localhost", true, "tls: failed to verify certificate: "},
      {{"localhost"}, {"127.0.0.1"}, "127.0.0.1", false, "tls: failed to verify certificate: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + (c.dns.empty() ? "" : c.dns[0]));
    // Each case writes its certificates into its own subdirectory.
    std::string sub = dir.Join(std::to_string(n++));
    std::filesystem::create_directories(sub);
    auto certs = vesk::testing::MakeTestCertificates(sub, c.dns, c.ips);
    ASSERT_TRUE(certs) << certs.error().message();
    fp_ = std::make_unique<FakePlatform>(
        vesk::testing::FakePlatformOptions{certs->cert_file, certs->key_file});
    statuses_.clear();
    stop_ = std::stop_source();
    std::string url = "wss://" + c.host + ":" + std::to_string(fp_->Port()) + "/ws/vesk";
    MakeClient(url, "tok");
    if (c.trust) client_->ca_file = certs->ca_file;
    Start();
    StatusEvent s = StatusAt(0);
    if (c.error.empty()) {
      EXPECT_TRUE(s.connected) << s.detail;
      // The client may see the upgrade before the server has recorded it.
      fp_->WaitFor([&] { return fp_->Handshakes().size() >= 1; });
      ASSERT_EQ(fp_->Handshakes().size(), 1u);
      EXPECT_EQ(fp_->Handshakes()[0].headers["x-vesk-token"], "tok");
      // SNI is sent for the name "localhost" but not for the IP literal.
      EXPECT_EQ(fp_->Handshakes()[0].server_name, c.host == "localhost" ? "localhost" : "");
      EXPECT_THAT(MessageAt(0), HasSubstr(R"("type":"hello")"));
    } else {
      EXPECT_FALSE(s.connected);
      EXPECT_THAT(s.detail, StartsWith("dial " + url + ": " + c.error));
      EXPECT_EQ(fp_->Handshakes().size(), 0u);
    }
    TearDown();
  }
}

TEST_F(TunnelTest, AnnounceStoresWhileOfflineAndSendsWhileConnected) {
  MakeClient();
  // Send needs a live link, but Announce succeeds offline and keeps the list for the next hello.
  EXPECT_EQ(client_->Send(Message{{"type", "x"}}).error().message(), "not connected");
  ASSERT_TRUE(client_->Announce(Json::array({"a"})));
  Start();
  ASSERT_TRUE(StatusAt(0).connected);
  EXPECT_THAT(MessageAt(0), HasSubstr(R"("capabilities":["a"])"));
  // While connected, Announce sends a whole new hello with the new list.
  ASSERT_TRUE(client_->Announce(Json::array({"b"})));
  EXPECT_THAT(MessageAt(1), HasSubstr(R"("capabilities":["b"])"));
  EXPECT_THAT(MessageAt(1), HasSubstr(R"("type":"hello")"));

  ASSERT_TRUE(client_->Send(Message{
      {"type", "reply"}, {"id", "7"}, {"ok", true}, {"data", Json{{"z", 1}, {"a", "<b>"}}}}));
  // Only the top level is sorted: data's members keep z before a. Escaping reaches nested strings.
  EXPECT_EQ(MessageAt(2),
            R"({"data":{"z":1,"a":"\u003cb\u003e"},"id":"7","ok":true,"type":"reply"})"
            "\n");
}

}  // namespace
}  // namespace vesk::tunnel
