/*
 * Exercises Do and ProxyFor end to end against TestServer instances on loopback, which record each
 * request they receive so a test can check what was sent as well as what came back. Tests that
 * read the environment hold an EnvGuard, so proxy variables set by one case never leak into the
 * next case or into the process. Tests that need a listener owned by another account run only as
 * root and are skipped otherwise. Requests are built through the Get and Post helpers, and error
 * messages are compared exactly wherever their wording is part of Do's contract.
 */
#include "httpc/httpc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "base/fs.h"
#include "base/tcp_owner.h"
#include "httpc/test_server.h"
#include "testing/socket_address.h"
#include "testing/their_listener.h"

namespace vesk::httpc {
namespace {

using testing::Body;
using testing::Hang;
using testing::Raw;
using testing::TestServer;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Clears every name in kNames, not just the ones a test sets, so a proxy variable inherited from
  // the caller's environment cannot change a case; each prior value, or its absence, is kept in
  // saved_.
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  // Puts back each variable exactly as it was found: set again if it had a value, unset if it was
  // absent, whatever the test did in between.
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        setenv(n, v->c_str(), 1);
      else
        unsetenv(n);
    }
  }
  // The full set of variables the guard saves and clears; a variable left off this list would
  // carry over between cases.
  static constexpr const char* kNames[] = {"HTTP_PROXY",     "http_proxy", "HTTPS_PROXY",
                                           "https_proxy",    "NO_PROXY",   "no_proxy",
                                           "REQUEST_METHOD", "ALL_PROXY",  "all_proxy"};

 private:
  // Name and prior value pairs; nullopt marks a variable that was unset.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A default Request for url: GET, a 20 s time-out, an 8192-byte body cap, and redirects followed.
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// The same as Get but with method POST and an empty body, which Do sends as Content-Length: 0.
Request Post(std::string url) {
  Request r = Get(std::move(url));
  r.method = "POST";
  return r;
}

// Checks both directions of one exchange: headers arrive under the lower-cased names TestServer
// records, and no Expect header is sent ahead of the body.
TEST(HttpcTest, PostSendsHeadersAndBodyAndReadsReply) {
  TestServer server;
  server.Set("/api/x", Body(201, "application/json", "{\"a\":1}"));
  Request req;
  req.method = "POST";
  req.url = server.BaseUrl() + "/api/x";
  req.headers = {{"Content-Type", "application/json"}, {"X-Vesk-Token", "tok"}};
  req.body = "{\"b\":2}";
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"a\":1}");
  EXPECT_FALSE(r->truncated);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/x");
  EXPECT_EQ(got[0].headers["x-vesk-token"], "tok");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].body, "{\"b\":2}");
  EXPECT_EQ(got[0].headers.count("expect"), 0u);
}

TEST(HttpcTest, EmptyPostSendsZeroLength) {
  TestServer server;
  server.Set("/p", Body(200, "text/plain", "ok"));
  auto r = Do(Post(server.BaseUrl() + "/p"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(server.Requests().at(0).headers["content-length"], "0");
}

// The 100000-byte body is cut at exactly max_body (8192 bytes); going past the cap sets truncated
// but is not a read failure, so body_error stays empty.
TEST(HttpcTest, BodyIsCutAtTheCapWithoutError) {
  TestServer server;
  server.Set("/big", Body(200, "text/plain", std::string(100000, 'x')));
  Request req = Get(server.BaseUrl() + "/big");
  req.max_body = 8192;
  auto r = Do(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 8192u);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->body_error.empty());
}

// The server is destroyed at the end of the inner block, so nothing listens on its port when Do
// connects.
TEST(HttpcTest, ClosedPortFailsWithTheUrl) {
  int port;
  {
    TestServer s;
    port = s.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/vesk/enroll";
  auto r = Do(Post(url));
  ASSERT_FALSE(r);
  // rfind with a start position of 0 can only match at the beginning, so this asserts that the
  // message starts with the method and the quoted URL.
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "\": ", 0), 0u) << r.error().message();
}

// Hang makes the server read the request and never reply, so only the 300 ms time-out can end the
// exchange.
TEST(HttpcTest, TimeOutCoversTheWholeExchange) {
  TestServer server;
  server.Set("/slow", Hang());
  Request req = Get(server.BaseUrl() + "/slow");
  req.timeout = std::chrono::milliseconds(300);
  auto r = Do(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// The raw reply promises 50 body bytes but sends only 10 and then closes; since the header had
// already arrived, Do succeeds with those 10 bytes and sets body_error.
TEST(HttpcTest, ShortBodyAfterHeaderIsReportedBesideWhatWasRead) {
  TestServer server;
  server.Set("/short", Raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n2026-11-01"));
  auto r = Do(Get(server.BaseUrl() + "/short"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "2026-11-01");
  EXPECT_FALSE(r->body_error.empty());
}

// /from answers 302 with a 3-byte body and points to /to on the same server, which exercises all
// three Redirects modes.
TEST(HttpcTest, RedirectRules) {
  TestServer server;
  server.Set("/from", Raw("HTTP/1.1 302 Found\r\nLocation: /to\r\nContent-Length: 3\r\n\r\nold"));
  server.Set("/to", Body(200, "text/plain", "new"));
  auto followed = Do(Get(server.BaseUrl() + "/from"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->body, "new");

  // With kNone the 302 itself, and its own body, is the answer.
  auto kept = Do([&] {
    Request r = Get(server.BaseUrl() + "/from");
    r.redirects = Redirects::kNone;
    return r;
  }());
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->body, "old");

  // An https-only request never follows a redirect to plain http.
  size_t before = server.Requests().size();
  // Only the 302 is fetched, so the server records exactly one more request; the plain-http target
  // of the redirect is never asked for.
  auto refused = Do([&] {
    Request r = Get(server.BaseUrl() + "/from");
    r.redirects = Redirects::kHttpsOnly;
    return r;
  }());
  EXPECT_FALSE(refused);
  EXPECT_EQ(server.Requests().size(), before + 1);
}

// Each case sets only its listed variables and compares ProxyFor's answer; an empty want means a
// direct connection.
TEST(HttpcTest, ProxyChoiceFollowsTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up:1"}}, "http://platform.test/x", "http://up:1"},
      {{{"http_proxy", "http://low:1"}}, "http://platform.test/x", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://platform.test/x",
       "http://up:1"},
      {{{"HTTP_PROXY", "up:3128"}}, "http://platform.test/x", "http://up:3128"},
      {{{"HTTP_PROXY", "http://up:1"}}, "https://platform.test/x", ""},
      {{{"HTTPS_PROXY", "http://sec:1"}}, "https://platform.test/x", "http://sec:1"},
      {{{"https_proxy", "http://sec:1"}}, "https://platform.test/x", "http://sec:1"},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.0.0.1:8080/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://127.4.5.6/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://localhost:9/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://[::1]:9/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "platform.test"}},
       "http://platform.test/x",
       ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "test"}}, "http://platform.test/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"no_proxy", ".platform.test"}},
       "http://platform.test/x",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "*"}}, "http://platform.test/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/x", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "platform.test:81"}},
       "http://platform.test/x",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"REQUEST_METHOD", "GET"}}, "http://platform.test/x", ""},
      // SOCKS5 proxies resolve the platform's name themselves.
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://platform.test/x", "socks5h://s:1080"},
      {{{"HTTPS_PROXY", "socks5h://s:1080"}}, "https://platform.test/x", "socks5h://s:1080"},
  };
  // A new guard in each iteration starts every case from a cleared environment; the failure
  // message names the URL and the first variable set.
  for (const Case& c : cases) {
    EnvGuard guard;
    for (auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(ProxyFor(c.url), c.want) << c.url << " with " << c.env.front().first;
  }
}

// The proxy is itself a TestServer: a request for an outside host reaches it with an absolute-form
// target and is answered by path.
TEST(HttpcTest, RequestsGoThroughTheProxyButLoopbackGoesDirect) {
  EnvGuard guard;
  TestServer proxy;
  proxy.Set("/vesk/BUILD", Body(200, "text/plain", "via proxy"));
  setenv("HTTP_PROXY", proxy.BaseUrl().c_str(), 1);
  auto r = Do(Get("http://platform.test/vesk/BUILD"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.Requests().at(0).target, "http://platform.test/vesk/BUILD");

  // HTTP_PROXY is now pointed at a port where nothing serves, so this request succeeds only if a
  // loopback URL bypasses the proxy.
  TestServer direct;
  direct.Set("/vesk/BUILD", Body(200, "text/plain", "direct"));
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // would fail if used
  auto d = Do(Get(direct.BaseUrl() + "/vesk/BUILD"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->body, "direct");
}

// The proxy answers for the outside host with a 302 to the local server. The redirect must connect
// to the local server directly, which then sees a path-only target, while the proxy sees just the
// one request.
TEST(HttpcTest, RedirectToThisMachineNeverGoesThroughTheProxy) {
  EnvGuard guard;
  TestServer local;
  local.Set("/here", Body(200, "text/plain", "direct"));
  TestServer proxy;
  proxy.Set("/away", Raw("HTTP/1.1 302 Found\r\nLocation: " + local.BaseUrl() +
                         "/here\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  setenv("HTTP_PROXY", proxy.BaseUrl().c_str(), 1);
  auto r = Do(Get("http://platform.test/away"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://platform.test/away");
  ASSERT_EQ(local.Requests().size(), 1u);
  EXPECT_EQ(local.Requests()[0].target, "/here");
}

// An https request through a proxy opens a CONNECT tunnel to host:443; the caller's headers, such
// as the token, must travel only inside that tunnel and never in the CONNECT request.
TEST(HttpcTest, HeadersStayOutOfTheProxyTunnelRequest) {
  EnvGuard guard;
  TestServer proxy;  // answers the CONNECT with 404, so the exchange fails there
  setenv("HTTPS_PROXY", proxy.BaseUrl().c_str(), 1);
  Request req = Post("https://platform.test/api/vesk/pair-code");
  req.headers = {{"X-Vesk-Token", "secret-token"}};
  req.redirects = Redirects::kNone;
  EXPECT_FALSE(Do(req));
  auto got = proxy.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "platform.test:443");
  EXPECT_EQ(got[0].headers.count("x-vesk-token"), 0u);
}

// For each loopback family, and for the unspecified address standing for this machine, a listener
// owned by another account must receive no bytes. The error must name peer_name and the listener's
// real address, not the host written in the URL.
TEST(HttpcTest, APlainLoopbackServerOfAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    const char* ip;    // where they listen
    const char* host;  // the URL's host ("" for `ip` itself); the unspecified address is
                       // this machine's loopback
  };
  for (const Case& c : {Case{"127.0.0.1", ""}, Case{"::1", ""}, Case{"127.0.0.1", "0.0.0.0"},
                        Case{"::1", "[::]"}}) {
    const std::string what = std::string(c.ip) + (*c.host ? std::string(" as ") + c.host : "");
    vesk::testing::TheirListener theirs(c.ip, vesk::testing::kNobody);
    // With c.host set, the URL uses that host with the listener's port; otherwise it uses the
    // listener's own host:port.
    const std::string at =
        *c.host ? std::string(c.host) + ":" + std::to_string(theirs.port()) : theirs.HostPort();
    Request req = Post("http://" + at + "/api/vesk/enroll");
    req.body = R"({"code":"AB12CD"})";
    req.timeout = std::chrono::seconds(2);
    req.peer_name = "gateway";
    auto resp = Do(req);
    ASSERT_FALSE(resp) << what;
    EXPECT_EQ(resp.error().message(),
              "the gateway at " + theirs.HostPort() + " belongs to another user (uid 65534)")
        << what;
    // Zero bytes shows that not even the request line reached the other account's socket.
    EXPECT_EQ(theirs.bytes(), 0u) << what;
  }
}

// A plain loopback server of our own that goes away before accepting the connection resets
// it: named as such at once, with its address, rather than waited for until the deadline.
TEST(HttpcTest, APlainLoopbackServerThatClosesBeforeAcceptingIsNamed) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    socklen_t len = 0;
    // SocketAddress fills len for the address family; getsockname afterwards replaces port 0 with
    // the port the kernel chose.
    sockaddr_storage at = vesk::testing::SocketAddress(ip, 0, len);
    UniqueFd listener(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), len), 0) << ip;
    ASSERT_EQ(::listen(listener.get(), 4), 0) << ip;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0) << ip;
    // The expected message quotes the address in this host:port form.
    const std::string host_port =
        IpEndpoint::From(reinterpret_cast<sockaddr*>(&at), len)->ToString();
    Request req = Post("http://" + host_port + "/api/vesk/enroll");
    req.timeout = std::chrono::seconds(5);
    req.peer_name = "gateway";
    req.before_send = [&](const Connection&) {
      listener.Reset();  // the connection made waits in its backlog
      return Ok();
    };
    // The exact message shows the reset is reported as a close before accepting, not as a
    // time-out.
    auto resp = Do(req);
    ASSERT_FALSE(resp) << ip;
    EXPECT_EQ(resp.error().message(),
              "the gateway at " + host_port + " closed the connection before accepting it");
  }
}

// A proxy is a peer the user named: plain http to a host off this machine goes to it
// whoever listens there; a host of this machine, which is reached directly, is still checked.
TEST(HttpcTest, AProxyTheUserNamedIsNotAskedForItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  EnvGuard guard;
  // This proxy belongs to another account and never replies. The first request must therefore end
  // without the ownership message, yet must still have sent bytes to the proxy.
  vesk::testing::TheirListener proxy("127.0.0.1", vesk::testing::kNobody);
  setenv("HTTP_PROXY", ("http://" + proxy.HostPort()).c_str(), 1);
  Request away = Get("http://platform.test/vesk/BUILD");
  away.timeout = std::chrono::milliseconds(500);  // the stand-in proxy never answers
  auto r = Do(away);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("belongs to another user"), std::string::npos)
      << r.error().message();
  EXPECT_GT(proxy.bytes(), 0u);

  // A loopback target of another account is still checked while HTTP_PROXY is set, because
  // loopback hosts never go through the proxy.
  vesk::testing::TheirListener theirs("127.0.0.1", vesk::testing::kNobody);
  Request here = Get("http://" + theirs.HostPort() + "/vesk/BUILD");
  here.timeout = std::chrono::seconds(2);
  auto d = Do(here);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("belongs to another user (uid 65534)"), std::string::npos)
      << d.error().message();
  EXPECT_EQ(theirs.bytes(), 0u);
}

// The scheme and host checks fail before any connection is made, and both messages keep the Method
// "url": cause form.
TEST(HttpcTest, OnlyHttpAndHttps) {
  auto r = Do(Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
  auto no_host = Do(Get("http:///x"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "Get \"http:///x\": http: no Host in request URL");
}

// A header that could end its line early is refused before anything is sent.
TEST(HttpcTest, HeadersCannotSmuggleLines) {
  TestServer server;
  server.Set("/p", Body(200, "text/plain", "ok"));
  // Each case could break a header line: CR LF, a bare LF or a NUL in the value, or a space, a
  // colon or nothing at all in the name.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"X-Vesk-Token", "tok\r\nX-Evil: 1",
       "net/http: invalid header field value for \"X-Vesk-Token\""},
      {"X-Vesk-Token", "tok\nmore", "net/http: invalid header field value for \"X-Vesk-Token\""},
      {"X-Vesk-Token", std::string("to\0k", 4),
       "net/http: invalid header field value for \"X-Vesk-Token\""},
      {"X-Bad Name", "v", "net/http: invalid header field name \"X-Bad Name\""},
      {"X-Bad:Name", "v", "net/http: invalid header field name \"X-Bad:Name\""},
      {"", "v", "net/http: invalid header field name \"\""},
  };
  std::string url = server.BaseUrl() + "/p";
  for (const Case& c : cases) {
    Request req = Post(url);
    req.headers = {{c.name, c.value}};
    auto r = Do(req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), "Post \"" + url + "\": " + c.want);
  }
  // None of the refused requests reached the server.
  EXPECT_TRUE(server.Requests().empty());
  // A tab inside a value is allowed, so the same request carrying one succeeds.
  Request tab = Post(url);
  tab.headers = {{"X-Vesk-Token", "a\tb"}};
  ASSERT_TRUE(Do(tab));
}

}  // namespace
}  // namespace vesk::httpc
