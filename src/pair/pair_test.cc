/*
 * Checks the pairing helpers directly, and checks both exchanges against a fake platform, a raw
 * test server for redirects, and a TLS fake with generated certificates. Exchange tests check the
 * result or error text and, where it matters, the requests the server recorded, which shows that
 * refusals send nothing.
 */
#include "pair/pair.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "httpc/test_server.h"
#include "testing/fake_platform.h"
#include "testing/temp_dir.h"

namespace vesk::pair {
namespace {

using vesk::testing::FakePlatform;
using vesk::testing::HttpReply;

// Builds a canned HTTP reply for FakePlatform::SetHttp.
HttpReply Reply(int status, std::string content_type, std::string body) {
  HttpReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

TEST(PairTest, CodeFromLink) {
  // Rows cover scheme and host in any case, the three link shapes, and percent-decoding. They also
  // cover the removal of "-", "+" and spaces, and nullopt for other schemes, for a missing code,
  // and for a code of only dashes.
  struct Case {
    std::string link;
    std::optional<std::string> want;
  } cases[] = {
      {"VESK://PAIR?code=ab-cd+12", "ABCD12"},
      {"vesk://pair/xy-z", "XYZ"},
      {"vesk://pair/xy-z/", "XYZ"},
      {"vesk:///pair?code=AB-12", "AB12"},
      {"  vesk://pair?code=a%20b-c  ", "ABC"},
      {"vesk://Pair?code=&x=1", std::nullopt},
      {"vesk://pair", std::nullopt},
      {"vesk:///pair", "PAIR"},
      {"vesk://pair?code=---", std::nullopt},
      {"vesk:pair?code=AB-12", std::nullopt},
      {"https://host/vesk/pair?code=AB-1", std::nullopt},
      {"vesk://other?code=AB", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"vesk://pair?code=\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},
      {"not a link at all", std::nullopt},
      {"vesk://pair?code=a%FFb",
       "A\xef\xbf\xbd"
       "B"},
  };
  // The "é" row is upper-cased through the UTF-8 locale. In the "%FF" row, the decoded invalid
  // byte comes back as U+FFFD.
  for (const Case& c : cases) {
    EXPECT_EQ(CodeFromLink(c.link), c.want) << c.link;
  }
}

TEST(PairTest, HTTPBase) {
  struct Case {
    // Rows show that the suffix is removed only at the very end, that "WSS" is not rewritten, and
    // that only one trailing slash is dropped.
    std::string gateway, want;
  } cases[] = {
      {"wss://platform.example/ws/vesk", "https://platform.example"},
      {"wss://platform.example/ws/vesk/", "https://platform.example"},
      {"  ws://127.0.0.1:9/ws/vesk \n", "http://127.0.0.1:9"},
      {"wss://platform.example/ws/vesk/x", "https://platform.example/ws/vesk/x"},
      {"WSS://platform.example/ws/vesk", "WSS://platform.example"},
      {"https://already/", "https://already"},
      {"wss://h/ws/vesk//", "https://h/ws/vesk/"},
  };
  for (const Case& c : cases) EXPECT_EQ(HTTPBase(c.gateway), c.want) << c.gateway;
}

// Sets a variable, or unsets it for nullptr, and restores the earlier value or absence when
// destroyed. `name_` is kept as a pointer, so the name must outlive the object; callers pass
// literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An unset variable and a blank value both fall back to "desktop"; surrounding spaces are trimmed.
TEST(PairTest, DeviceKindAndEnrollBody) {
  {
    ScopedEnv env("VESK_DEVICE_KIND", nullptr);
    EXPECT_EQ(DeviceKind(), "desktop");
  }
  {
    ScopedEnv env("VESK_DEVICE_KIND", "   ");
    EXPECT_EQ(DeviceKind(), "desktop");
  }
  ScopedEnv env("VESK_DEVICE_KIND", "  laptop ");
  EXPECT_EQ(DeviceKind(), "laptop");
  EXPECT_EQ(EnrollBody("ab-1", "dev-1", "My <PC>", ""),
            R"({"arch":"amd64","code":"ab-1","device_id":"dev-1","device_kind":"laptop",)"
            R"("device_name":"My \u003cPC\u003e","os":"linux"})");
  // A non-empty key adds "public_key" as the last member.
  EXPECT_EQ(EnrollBody("C", "d", "n", "PUB="),
            R"({"arch":"amd64","code":"C","device_id":"d","device_kind":"laptop",)"
            R"("device_name":"n","os":"linux","public_key":"PUB="})");
}

// Enrolment sends its JSON body with no token header, and unknown reply members such as "extra"
// are ignored.
TEST(PairTest, EnrollSendsTheObjectAndReturnsTheToken) {
  ScopedEnv env("VESK_DEVICE_KIND", nullptr);
  FakePlatform fp;
  fp.SetHttp(
      "/api/vesk/enroll",
      Reply(200, "application/json", R"({"status":"success","device_token":"tok-1","extra":[1]})"));
  auto token = Enroll(fp.GatewayUrl(), "AB-12", "dev-1", "Studio", "PUBKEY=");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "tok-1");
  // Only one request is made, so the exchange neither retried nor followed anything.
  auto reqs = fp.HttpRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/vesk/enroll");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, EnrollBody("AB-12", "dev-1", "Studio", "PUBKEY="));
  // Recorded header names are looked up in lower case; the token header must be absent.
  EXPECT_EQ(reqs[0].headers.count("x-vesk-token"), 0u);
}

// Every reply shape, for both exchanges.
TEST(PairTest, ReplyShapes) {
  // 9000 spaces after a complete object run past the 8192-byte cap.
  std::string pad(9000, ' ');
  struct Case {
    // Shown by SCOPED_TRACE so a failure names its row.
    std::string name;
    // The same status goes to both routes; the code does not check it, so the 400 row still
    // surfaces the platform's error text.
    int status;
    // The 502 HTML row fails as an undecodable body, the same way the empty body does.
    std::string content_type, body;
    std::string enroll_want;  // token, or "error: <text>"
    // The fractional and text lifetimes fail only the mint column, since ParseEnrollReply never
    // reads expires_in. The "json null" row reaches each exchange's generic failure.
    std::string mint_want;    // "code/expires", or "error: <text>"
  } cases[] = {
      {"success", 200, "application/json",
       R"({"status":"success","device_token":"T","code":"AB-12","expires_in":600})", "T",
       "AB-12/600"},
      {"keys in another case", 200, "application/json",
       R"({"STATUS":"success","Device_Token":"T","Code":"C","Expires_In":5})", "T", "C/5"},
      {"error text on a 4xx", 400, "application/json",
       R"({"status":"error","error":"code expired"})", "error: code expired",
       "error: code expired"},
      {"no error text", 200, "application/json", R"({"status":"pending"})", "error: pairing failed",
       "error: could not mint a pairing code"},
      {"status in another case", 200, "application/json",
       R"({"status":"Success","device_token":"T","code":"C"})", "error: pairing failed",
       "error: could not mint a pairing code"},
      {"success without the value", 200, "application/json",
       R"({"status":"success","device_token":"","code":""})", "error: pairing failed",
       "error: could not mint a pairing code"},
      {"html error page", 502, "text/html", "<html><body>Bad gateway</body></html>",
       "error: unexpected reply from the platform", "error: unexpected reply from the platform"},
      {"wrong types", 200, "application/json", R"({"status":true,"device_token":1,"code":2})",
       "error: unexpected reply from the platform", "error: unexpected reply from the platform"},
      {"fractional lifetime", 200, "application/json",
       R"({"status":"success","device_token":"T","code":"C","expires_in":1.5})", "T",
       "error: unexpected reply from the platform"},
      {"lifetime as text", 200, "application/json",
       R"({"status":"success","device_token":"T","code":"C","expires_in":"600"})", "T",
       "error: unexpected reply from the platform"},
      {"null members", 200, "application/json",
       R"({"status":"success","device_token":"T","code":"C","expires_in":null,"error":null})", "T",
       "C/0"},
      {"an array", 200, "application/json", "[]", "error: unexpected reply from the platform",
       "error: unexpected reply from the platform"},
      {"json null", 200, "application/json", "null", "error: pairing failed",
       "error: could not mint a pairing code"},
      {"empty body", 200, "application/json", "", "error: unexpected reply from the platform",
       "error: unexpected reply from the platform"},
      {"object cut at 8192 bytes", 200, "application/json",
       R"({"status":"success","device_token":"T","code":"C","x":")" + std::string(9000, 'x') +
           R"("})",
       "error: unexpected reply from the platform", "error: unexpected reply from the platform"},
      {"spaces past 8192 bytes are never read", 200, "application/json",
       R"({"status":"success","device_token":"T","code":"C","expires_in":60})" + pad, "T", "C/60"},
  };
  // A fresh fake per row keeps routes and recorded requests apart, and both routes get the row's
  // reply so both exchanges see the same body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fp;
    fp.SetHttp("/api/vesk/enroll", Reply(c.status, c.content_type, c.body));
    fp.SetHttp("/api/vesk/pair-code", Reply(c.status, c.content_type, c.body));
    auto token = Enroll(fp.GatewayUrl(), "C", "d", "n", "");
    // Folds a result into one string so that the success and failure expectations share one
    // column.
    std::string got = token ? *token : "error: " + token.error().message();
    EXPECT_EQ(got, c.enroll_want);
    auto minted = MintCode(fp.GatewayUrl(), "tok");
    got = minted ? minted->code + "/" + std::to_string(minted->expires_in)
                 : "error: " + minted.error().message();
    EXPECT_EQ(got, c.mint_want);
  }
}

TEST(PairTest, MintCodeSendsTheTrimmedTokenWithoutBody) {
  FakePlatform fp;
  fp.SetHttp(
      "/api/vesk/pair-code",
      Reply(200, "application/json", R"({"status":"success","code":"XY-9","expires_in":300})"));
  // A trailing "/" on the gateway and whitespace around the token are both removed before sending.
  auto minted = MintCode(fp.GatewayUrl() + "/", "  tok-7 \n");
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_EQ(minted->code, "XY-9");
  EXPECT_EQ(minted->expires_in, 300);
  auto reqs = fp.HttpRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/vesk/pair-code");
  EXPECT_EQ(reqs[0].headers["x-vesk-token"], "tok-7");
  // Minting sends no body; the token travels only in X-Vesk-Token.
  EXPECT_EQ(reqs[0].body, "");
}

TEST(PairTest, NothingIsSentWithoutTokenOrOverPlainHttpElsewhere) {
  FakePlatform fp;
  // A token of only whitespace is rejected before any URL is built.
  auto unpaired = MintCode(fp.GatewayUrl(), " \t ");
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().message(), "this device has not been paired yet");

  auto plain = MintCode("ws://platform.test:8080/ws/vesk", "tok");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "could not reach the platform: refused to send the device token over an unencrypted "
            "connection to platform.test:8080");
  auto plain_enroll = Enroll("ws://platform.test/ws/vesk", "AB", "d", "n", "");
  ASSERT_FALSE(plain_enroll);
  EXPECT_EQ(plain_enroll.error().message(),
            "could not reach the platform: refused to send the pairing code over an unencrypted "
            "connection to platform.test");
  // All three refusals happened before any connection, so the fake recorded nothing.
  EXPECT_TRUE(fp.HttpRequests().empty());

  // The HTTP client rejects a CR/LF in a header value while building the request, so the wrapped
  // client error comes back and no request arrives.
  auto smuggled = MintCode(fp.GatewayUrl(), "tok\r\nX-Other: 1");
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().message(),
            "could not reach the platform: Post \"" + HTTPBase(fp.GatewayUrl()) +
                "/api/vesk/pair-code\": net/http: invalid header field value for \"X-Vesk-Token\"");
  EXPECT_TRUE(fp.HttpRequests().empty());

  // The control byte makes the URL unparsable, and the two exchanges wrap that with the different
  // bad_url texts they pass to PostSecret.
  auto bad = MintCode("ws://plat\x01form/ws/vesk", "tok");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("could not build the request: parse ", 0), 0u)
      << bad.error().message();
  auto bad_enroll = Enroll("ws://plat\x01form/ws/vesk", "AB", "d", "n", "");
  ASSERT_FALSE(bad_enroll);
  EXPECT_EQ(bad_enroll.error().message().rfind("could not reach the platform: parse ", 0), 0u)
      << bad_enroll.error().message();
}

// The token never follows a redirect; the pairing code follows one only to https.
TEST(PairTest, SecretsDoNotFollowRedirectsElsewhere) {
  // Both routes answer 307 to /elsewhere over loopback http. MintCode follows no redirect, so the
  // empty 307 body fails to decode. Enroll follows only to https, so the client refuses the http
  // target.
  httpc::testing::TestServer server;
  std::string moved =
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  server.Set("/api/vesk/pair-code", httpc::testing::Raw(moved));
  server.Set("/api/vesk/enroll", httpc::testing::Raw(moved));
  server.Set("/elsewhere",
             httpc::testing::Body(200, "application/json",
                                  R"({"status":"success","code":"C","device_token":"T"})"));
  std::string gateway = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/vesk";

  auto minted = MintCode(gateway, "tok");
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().message(), "unexpected reply from the platform");
  auto token = Enroll(gateway, "AB", "d", "n", "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message().rfind("could not reach the platform: Post ", 0), 0u)
      << token.error().message();
  auto reqs = server.Requests();
  // The server saw only the two original requests; /elsewhere was never fetched.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/vesk/pair-code");
  EXPECT_EQ(reqs[1].target, "/api/vesk/enroll");
}

// The fake is destroyed at the end of its scope, so its port no longer accepts connections. Both
// errors start with the wrapped client text that names the POST URL.
TEST(PairTest, ClosedPortIsUnreachable) {
  std::string gateway;
  {
    FakePlatform fp;
    gateway = fp.GatewayUrl();
  }
  std::string base = HTTPBase(gateway);
  auto token = Enroll(gateway, "AB", "d", "n", "");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message().rfind(
                "could not reach the platform: Post \"" + base + "/api/vesk/enroll\": ", 0),
            0u)
      << token.error().message();
  auto minted = MintCode(gateway, "tok");
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().message().rfind(
                "could not reach the platform: Post \"" + base + "/api/vesk/pair-code\": ", 0),
            0u)
      << minted.error().message();
}

TEST(PairTest, HttpsIsVerifiedAgainstTheTrustedRoots) {
  vesk::testing::TempDir dir;
  auto certs = vesk::testing::MakeTestCertificates(dir.path(), {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(certs) << certs.error().message();
  vesk::testing::FakePlatformOptions opts;
  opts.tls_cert_file = certs->cert_file;
  opts.tls_key_file = certs->key_file;
  FakePlatform fp(opts);
  fp.SetHttp("/api/vesk/enroll",
             Reply(200, "application/json", R"({"status":"success","device_token":"T"})"));
  ASSERT_EQ(fp.GatewayUrl().rfind("wss://", 0), 0u);

  // Passing the test CA through Transport lets verification succeed.
  auto trusted = Enroll(fp.GatewayUrl(), "AB", "d", "n", "", Transport{certs->ca_file});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(*trusted, "T");

  // Without the test CA the system roots do not know the certificate.
  auto untrusted = Enroll(fp.GatewayUrl(), "AB", "d", "n", "");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message().rfind("could not reach the platform: Post ", 0), 0u);
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
  // Only the trusted enrolment reached the server; the failed handshake recorded nothing.
  EXPECT_EQ(fp.HttpRequests().size(), 1u);

  // A certificate from the trusted CA but for another host name is refused as well.
  vesk::testing::TempDir other_dir;
  // This certificate names only platform.example, while the fake is reached at a loopback address,
  // so the name check fails even though its CA is passed.
  auto other = vesk::testing::MakeTestCertificates(other_dir.path(), {"platform.example"}, {});
  ASSERT_TRUE(other) << other.error().message();
  opts.tls_cert_file = other->cert_file;
  opts.tls_key_file = other->key_file;
  FakePlatform wrong_host(opts);
  wrong_host.SetHttp("/api/vesk/pair-code",
                     Reply(200, "application/json", R"({"status":"success","code":"C"})"));
  auto minted = MintCode(wrong_host.GatewayUrl(), "tok", Transport{other->ca_file});
  ASSERT_FALSE(minted);
  EXPECT_EQ(minted.error().message().rfind("could not reach the platform: Post ", 0), 0u)
      << minted.error().message();
  // The mismatch is caught during the handshake, so no request is recorded.
  EXPECT_TRUE(wrong_host.HttpRequests().empty());
}

}  // namespace
}  // namespace vesk::pair
