/*
 * Exercises the dashboard server through real loopback connections: each fixture test fills
 * `srv`'s callbacks, calls Start, sends requests with Do or a Client, and checks status, headers,
 * body and the ledger lines that Ledger() returns as "action|detail|decision". The fake wall clock
 * `clock` and the fake steady clock `steady` decide pairing-code expiry, consent timeouts and the
 * once-a-minute log limit, so tests advance them instead of sleeping. A few plain TESTs check the
 * listen-address rule, the content-type tables and the consent list writer with no server running.
 */
#include "server/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <latch>

#include "app/actions.h"
#include "base/crypto.h"
#include "base/log.h"
#include "config/config.h"
#include "pair/pair.h"
#include "server/files.h"
#include "server/replies.h"
#include "server/server_testing.h"
#include "testing/as_user.h"
#include "testing/fake_platform.h"

namespace vesk::server {
namespace {

using testing::Client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Reply;
using ::testing::UnorderedElementsAre;

// The fields must be filled before Listen and are read-only afterwards, so every TEST_F below sets
// its callbacks before Start and never after it. The exception is PolicyRoute, which changes one
// between requests.
class ServerTest : public testing::ServerFixture {};

// ---- listening

TEST(ServerListen, RefusesEveryHostButTheLoopbackLiterals) {
  // The cases are the wildcard addresses, an empty host, a LAN address, a name, another 127/8
  // address, an upper-case "LOCALHOST" (so the host match is case-sensitive) and a string with no
  // port. Each must get the one message, which repeats the input as given.
  for (const char* addr : {"0.0.0.0:8787", ":8787", "192.168.1.5:8787", "[::]:8787",
                           "example.com:8787", "127.0.0.2:8787", "LOCALHOST:1", "nonsense"}) {
    Server s;
    auto st = s.Listen(addr);
    ASSERT_FALSE(st) << addr;
    EXPECT_EQ(
        st.error().message(),
        std::string("the dashboard listens only on 127.0.0.1, localhost or [::1], not ") + addr);
  }
  // Port 0 asks for a free port, so these binds cannot collide with each other or with a dashboard
  // already running.
  for (const char* addr : {"127.0.0.1:0", "localhost:0", "[::1]:0"}) {
    Server s;
    auto st = s.Listen(addr);
    // The IPv6 case is skipped only when its message mentions the bind. Any other failure on
    // [::1], and any failure of the IPv4 forms, still fails the test.
    if (!st && std::string(addr) == "[::1]:0" &&
        st.error().message().find("bind") != std::string::npos) {
      continue;  // no IPv6 loopback on this machine
    }
    EXPECT_TRUE(st) << addr << ": " << st.error().message();
  }
}

TEST(ServerListen, URLIsTheAddressBoundNeverAName) {
  struct Case {
    const char* addr;
    const char* host;  // as the URL writes it
  };
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1"}, Case{"localhost:0", "127.0.0.1"},
                        Case{"[::1]:0", "[::1]"}}) {
    Server s;
    auto st = s.Listen(c.addr);
    // Unlike the previous test, this skips a failed [::1] listen whatever the error says.
    if (!st && std::string(c.host) == "[::1]") continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(st) << c.addr << ": " << st.error().message();
    // Port() must report the port the kernel chose, not the 0 that was asked for, and the URL is
    // built from that port.
    ASSERT_NE(s.Port(), 0) << c.addr;
    EXPECT_EQ(s.URL(), "http://" + std::string(c.host) + ":" + std::to_string(s.Port()) + "/");
  }
}

TEST(ServerListen, PortMustBeANumberUpTo65535) {
  // The cases are a service name, one past 65535, a negative, an embedded space and a number far
  // past 64 bits. Each must be refused with its own port message, not the host message.
  for (const char* addr : {"127.0.0.1:http", "127.0.0.1:65536", "localhost:-1", "[::1]:8 7",
                           "127.0.0.1:99999999999999999999"}) {
    auto checked = CheckListenAddress(addr);
    ASSERT_FALSE(checked) << addr;
    EXPECT_EQ(checked.error().message(),
              std::string("the dashboard's port must be a number from 0 to 65535, not ") + addr);
    // Listen has to fail with exactly the text of CheckListenAddress, so both go through one rule.
    EXPECT_EQ(Server().Listen(addr).error().message(), checked.error().message());
  }
  struct Case {
    const char* addr;
    const char* host;
    uint16_t port;
  };
  // The parsed host drops the brackets of "[::1]", and a trailing colon with no digits means port
  // 0.
  for (const Case& c :
       {Case{"127.0.0.1:8787", "127.0.0.1", 8787}, Case{"localhost:65535", "localhost", 65535},
        Case{"[::1]:1", "::1", 1}, Case{"127.0.0.1:", "127.0.0.1", 0}}) {
    auto checked = CheckListenAddress(c.addr);
    ASSERT_TRUE(checked) << c.addr << ": " << checked.error().message();
    EXPECT_EQ(checked->host, c.host);
    EXPECT_EQ(checked->port, c.port);
  }
}

TEST(ServerListen, TakenAddressReadsLikeGo) {
  Server a;
  // The first server takes a free port, and the second then asks for that same port by number.
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  Server b;
  std::string addr = "127.0.0.1:" + std::to_string(a.Port());
  auto st = b.Listen(addr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(st.error().sys_errno(), EADDRINUSE);  // the caller's advice depends on it
}

// ---- origin guard

TEST_F(ServerTest, GuardTable) {
  srv.StatusFn = [] { return Status{}; };
  Start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  // Any port on a loopback Host passes, and so does a Host with no port. Origin must match the
  // scheme, a loopback host and the exact listen port. An empty Origin counts as absent, while the
  // literal "null" is refused. Sec-Fetch-Site cross-site or same-site is refused except for
  // GET/HEAD of "/" and the images. A matching Origin does not rescue a cross-site POST.
  const std::vector<Case> cases = {
      {"GET", "/api/status", {}, true},
      {"GET", "/api/status", {{"Host", "localhost:9999"}}, true},
      {"GET", "/api/status", {{"Host", "[::1]:" + p}}, true},
      {"GET", "/api/status", {{"Host", "localhost"}}, true},
      {"GET", "/api/status", {{"Host", "evil.example:" + p}}, false},  // DNS rebinding
      {"GET", "/api/status", {{"Host", "127.0.0.2:" + p}}, false},
      {"GET", "/api/status", {{"Host", "<none>"}}, false},
      {"GET", "/", {{"Host", "evil.example"}}, false},
      {"GET", "/api/status", {{"Origin", "http://localhost:" + p}}, true},
      {"GET", "/api/status", {{"Origin", "http://127.0.0.1:" + p}}, true},
      {"GET", "/api/status", {{"Origin", "http://[::1]:" + p}}, true},
      {"GET", "/api/status", {{"Origin", "http://localhost:1"}}, false},  // another local port
      {"GET", "/api/status", {{"Origin", "http://localhost"}}, false},
      {"GET", "/api/status", {{"Origin", "https://127.0.0.1:" + p}}, false},
      {"GET", "/api/status", {{"Origin", "http://192.168.1.5:" + p}}, false},
      {"GET", "/api/status", {{"Origin", "null"}}, false},
      {"GET", "/api/status", {{"Origin", "http://localhost.evil.example:" + p}}, false},
      {"GET", "/api/status", {{"Origin", ""}}, true},
      {"GET", "/api/status", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"GET", "/api/status", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"GET", "/api/status", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"GET", "/api/status", {{"Sec-Fetch-Site", "none"}}, true},
      {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, true},  // following a link
      {"HEAD", "/brand/vesk-icon.png", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"GET", "/favicon.ico", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"POST", "/", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"GET", "/api/workspace/file?path=a", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST",
       "/api/pause",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://localhost:" + p}},
       false},
  };
  for (const auto& c : cases) {
    // POSTs carry "{}" so that the refusal cannot come from a malformed body.
    Reply r = Do(c.method, c.path, c.method == "POST" ? "{}" : "", c.headers);
    std::string what = c.method + " " + c.path + " " + json::Write(Json(c.headers));
    // An allowed case only has to avoid 403. A route's own error, such as 503 or 405, still passes
    // here.
    if (c.allowed) {
      EXPECT_NE(r.status, 403) << what;
    } else {
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, "forbidden origin\n") << what;
    }
  }
}

TEST_F(ServerTest, RefusedOriginRunsNoRoute) {
  // The counting Pause callback shows that the guard runs before routing: a refused origin leaves
  // the count at 0 and writes no ledger entry.
  std::atomic<int> calls{0};
  srv.Pause = [&](const std::string&) -> Result<Json> {
    ++calls;
    return Json{{"ok", true}};
  };
  Start();
  Reply r = Do("POST", "/api/pause", "{}", {{"Origin", "http://192.168.1.5:8787"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(Ledger().empty());
}

// ---- the account that runs the agent

TEST_F(ServerTest, AnotherAccountIsRefusedBeforeItsRequestIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make a socket of another user";
  std::mutex mu;
  std::vector<std::string> lines;
  // Lines are collected under a mutex because the server logs from its own connection tasks.
  SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(line);
  });
  std::atomic<int> calls{0};
  srv.StatusFn = [&] {
    ++calls;
    return Status{};
  };
  srv.Pause = [&](const std::string&) -> Result<Json> {
    ++calls;
    return Json{{"ok", true}};
  };
  Start();
  // Each call opens a connection as the unprivileged account and sends one request. It then
  // expects the fixed 403 text as plain text, "Connection: close", and a socket the server has
  // closed.
  auto refused = [&](const std::string& method, const std::string& target) {
    auto theirs = vesk::testing::AsUser(vesk::testing::kNobody,
                                        [&] { return std::make_unique<Client>(port); });
    Reply r = theirs->Do(method, target, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "this Orvel Vesk belongs to another user\n") << target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(theirs->Closed());
  };
  // Three refusals by different methods and routes reach no callback, and only the first of them
  // is logged, because of the one-line-a-minute limit.
  refused("GET", "/api/status");
  refused("POST", "/api/pause");
  refused("GET", "/");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(Ledger().empty());
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(lines.size(), 1u);
    // The line names the peer address, its uid, and the only uid served, which is 0 because this
    // test runs as root.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("dashboard: refused a connection from "
                                                  "127\\.0\\.0\\.1:[0-9]+ of uid 65534: it "
                                                  "answers only uid 0"));
  }
  // The minute is the steady clock's: the wall clock moving on a minute does not end it...
  clock.Advance(std::chrono::seconds(61));
  // This fourth refusal comes 61 wall-clock seconds later but is not logged, since the steady
  // clock has not moved.
  refused("GET", "/api/status");
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(lines.size(), 1u);
  }
  // ...nor does the wall clock set back a day hold the next line back: a minute on, the next
  // refusal is logged with the count of those in between.
  clock.Set(clock.Now() - std::chrono::hours(24));
  // With the steady clock 61 seconds on, the fifth refusal is logged. It counts the second, third
  // and fourth refusals, which were held back: 3 in all.
  steady.Advance(std::chrono::seconds(61));
  refused("GET", "/api/status");
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr(" (3 more refused since the last such line)"));
  }
  // The sink is removed before the test's own request so that nothing more is written to `lines`.
  SetLogSinkForTest(nullptr);
  // Our own connections are served.
  EXPECT_EQ(Do("GET", "/api/status").status, 200);
  // The count is 1: only this last request reached StatusFn, so none of the refused ones ran a
  // route.
  EXPECT_EQ(calls.load(), 1);
}

// ---- the route table without callbacks

TEST_F(ServerTest, RoutesWithoutCallbacks) {
  // With no callbacks set, each route answers in its own fixed way instead of failing the
  // connection.
  Start();
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // The relay routes answer 503 in plain text, activity and doctor answer 200 with
  // "available":false, and policy and pair/code answer 200 with a JSON error. Undo, cancel and
  // reconnect refuse GET with 405, while reconnect answers POST even without a callback. A
  // trailing slash on "/api/status/" is not found, a JSON array is not an agent request, and a
  // write needs a string path.
  const std::vector<Case> cases = {
      {"GET", "/api/status", "", 503, "status unavailable\n"},
      {"POST", "/api/pause", "{}", 503, "pause unavailable\n"},
      {"POST", "/api/update", "{}", 503, "update unavailable\n"},
      {"POST", "/api/vault", "{}", 503, "private mode unavailable\n"},
      {"POST", "/api/pair", "{}", 503, "pairing unavailable\n"},
      {"GET", "/api/activity", "", 200, "{\"available\":false,\"jobs\":[]}\n"},
      {"GET", "/api/doctor", "", 200, "{\"available\":false}\n"},
      {"GET", "/api/undo", "", 405, "method not allowed\n"},
      {"POST", "/api/undo", "{}", 503, "undo unavailable\n"},
      {"GET", "/api/cancel", "", 405, "method not allowed\n"},
      {"POST", "/api/cancel", "{\"id\":\"x\"}", 503, "cancel unavailable\n"},
      {"POST", "/api/share", "{}", 503, "sharing unavailable\n"},
      {"GET", "/api/tunnel/reconnect", "", 405, "method not allowed\n"},
      {"POST", "/api/tunnel/reconnect", "", 200, "{\"status\":\"reconnecting\"}\n"},
      {"GET", "/api/policy", "", 200, "{\"error\":\"permissions are not wired in this build\"}\n"},
      {"DELETE", "/api/policy", "", 200,
       "{\"error\":\"permissions are not wired in this build\"}\n"},
      {"GET", "/api/pair/code", "", 200, "{\"error\":\"this build cannot mint a pairing code\"}\n"},
      {"GET", "/api/pair/qr", "", 404, "no pairing code has been requested yet\n"},
      {"GET", "/api/agent", "", 405, "POST only\n"},
      {"POST", "/api/agent", "[]", 400, "bad request\n"},
      {"GET", "/api/status/", "", 404, "404 page not found\n"},
      {"GET", "/nope", "", 404, "404 page not found\n"},
      {"POST", "/api/consent", "x", 400, "bad request\n"},
      {"POST", "/api/consent/ask", "", 400, "bad request\n"},
      {"POST", "/api/workspace/write", "{\"content\":\"x\"}", 400, "bad request\n"},
      {"POST", "/api/workspace/write", "{\"path\":5}", 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    // Every error reply here is plain text with nosniff, and every 200 here is JSON.
    if (c.status != 200) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.target;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.target;
    }
  }
}

TEST_F(ServerTest, PageImagesAndCleanPaths) {
  Start();
  // The page refuses framing in two ways, X-Frame-Options and frame-ancestors, and carries no
  // Cache-Control. The images below are cached for a day.
  Reply page = Do("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.Header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_FALSE(page.HasHeader("Cache-Control"));
  EXPECT_THAT(page.body, HasSubstr("<title>Orvel Vesk</title>"));

  // Reads the PNG header chunk: a big-endian width at byte 16, the height at 20, the bit depth at
  // 24 and the color type at 25.
  auto png_size = [](const std::string& png) {
    // Each byte is cast to uint8_t before shifting, so a byte of 0x80 or more is not sign-extended
    // into the upper bits.
    auto be32 = [&](size_t at) {
      return (static_cast<uint8_t>(png[at]) << 24) | (static_cast<uint8_t>(png[at + 1]) << 16) |
             (static_cast<uint8_t>(png[at + 2]) << 8) | static_cast<uint8_t>(png[at + 3]);
    };
    return std::make_tuple(be32(16), be32(20), static_cast<int>(png[24]),
                           static_cast<int>(png[25]));
  };
  struct Img {
    const char* path;
    unsigned w, h;
  };
  for (Img img : {Img{"/brand/vesk-white.png", 986, 253}, Img{"/brand/vesk-black.png", 1032, 242},
                  Img{"/brand/vesk-icon.png", 256, 256}, Img{"/favicon.ico", 256, 256}}) {
    Reply r = Do("GET", img.path);
    ASSERT_EQ(r.status, 200) << img.path;
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=86400");
    // 33 bytes is the 8-byte signature plus the header chunk's 4-byte length, 4-byte type, 13 data
    // bytes and 4-byte CRC. A body longer than that holds the whole header and more.
    ASSERT_GT(r.body.size(), 33u);
    EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(png_size(r.body), std::make_tuple(img.w, img.h, 8, 6)) << img.path;  // 8-bit RGBA
  }
  // The favicon route serves the same PNG bytes as the icon route.
  EXPECT_EQ(Do("GET", "/favicon.ico").body, Do("GET", "/brand/vesk-icon.png").body);

  // A path holding ".." is cleaned and answered with 301, and the query string is kept in the
  // Location.
  Reply moved = Do("GET", "/api/../api/status?x=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/api/status?x=1");
}

TEST_F(ServerTest, KeepAliveHeadAndBodyCaps) {
  srv.Pause = [](const std::string&) -> Result<Json> { return Json{{"ok", true}}; };
  Start();
  // One Client reuses one connection, so three answers in a row show keep-alive.
  Client c(port);
  for (int i = 0; i < 3; ++i) {
    Reply r = c.Do("GET", "/api/doctor");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"available\":false}\n");
  }
  Reply head = c.Do("HEAD", "/api/doctor");
  EXPECT_EQ(head.status, 200);
  // HEAD gives the GET body's length without the body: {"available":false} plus its newline is 20
  // bytes.
  EXPECT_EQ(head.Header("Content-Length"), "20");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.Do("GET", "/api/doctor").status, 200);  // the HEAD sent no body

  // Over the cap of an ordinary route: refused before the body is read.
  std::string big((1 << 20) + 1, ' ');
  // This body of 1,048,577 bytes is one byte over the 1 MiB cap, so it gets 413 whatever it holds.
  Reply r = Do("POST", "/api/pause", big);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body too large\n");
  // An upload may be larger.
  std::string content(2 << 20, 'a');
  // 2 MiB of content is twice the ordinary cap but far under the upload route's 128 MiB cap, so
  // the write succeeds.
  r = Do("POST", "/api/workspace/write", "{\"path\":\"big.txt\",\"content\":\"" + content + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"path\":\"big.txt\",\"status\":\"ok\"}\n");
  // A chunked body over the cap.
  Client chunked(port);
  // A chunked body has no Content-Length, so the cap must be enforced while chunks are read. Three
  // chunks of 512 KiB make 1.5 MiB, over the 1 MiB limit.
  std::string req =
      "POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk(512 * 1024, ' ');
  char size_line[32];
  // The chunk size line is hexadecimal: 524288 is written "80000".
  snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 3; ++i) req += size_line + chunk + "\r\n";
  req += "0\r\n\r\n";
  chunked.SendRaw(req);
  EXPECT_EQ(chunked.Read().status, 413);
}

// ---- relay routes with callbacks

TEST_F(ServerTest, PauseUpdateVaultRepliesAndEntries) {
  std::vector<std::string> calls;
  std::mutex mu;
  // The Pause callback answers a normal reply, a failure holding markup characters, or an "ok"
  // that is not a boolean, depending on the action.
  srv.Pause = [&](const std::string& a) -> Result<Json> {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back("pause:" + a);
    if (a == "boom") return Fail("pause failed <&>");
    if (a == "half") return Json{{"ok", "yes"}};
    return Json{{"paused", true}, {"ok", true}};
  };
  srv.Update = [&](const std::string& a) -> Result<Json> {
    calls.push_back("update:" + a);
    if (a == "apply") return Fail("update failed: dnf exited 1");
    if (a == "nookkey") return Json{{"message", "x"}};
    return Json{{"ok", false}, {"error", "no"}};
  };
  srv.Vault = [&](const std::string& a, const std::string& pass) -> Result<Json> {
    calls.push_back("vault:" + a + ":" + pass);
    if (pass == "bad") return Fail("wrong passphrase");
    return Json{{"ok", true}};
  };
  Start();
  // An empty object runs the action "status", as `calls` shows. The reply's keys come out sorted,
  // so "ok" comes before "paused".
  EXPECT_EQ(Do("POST", "/api/pause", "{}").body, "{\"ok\":true,\"paused\":true}\n");
  EXPECT_EQ(Do("POST", "/api/pause", "{\"action\":\"boom\"}").body,
            "{\"error\":\"pause failed \\u003c\\u0026\\u003e\",\"ok\":false}\n");
  // A reply whose "ok" is not true is passed through unchanged but journalled as failed
  // ("agent.half").
  EXPECT_EQ(Do("POST", "/api/pause", "{\"action\":\"half\"}").body, "{\"ok\":\"yes\"}\n");
  // An empty body and a non-string action are both refused with 400, before the callback runs.
  EXPECT_EQ(Do("POST", "/api/pause", "").status, 400);
  EXPECT_EQ(Do("POST", "/api/pause", "{\"action\":1}").status, 400);
  // For update, a callback error is journalled as failed, a reply with no "ok" key as ok, and
  // "ok":false as failed.
  EXPECT_EQ(Do("POST", "/api/update", "{\"action\":\"apply\"}").body,
            "{\"error\":\"update failed: dnf exited 1\",\"ok\":false}\n");
  EXPECT_EQ(Do("POST", "/api/update", "{\"action\":\"nookkey\"}").body, "{\"message\":\"x\"}\n");
  EXPECT_EQ(Do("POST", "/api/update", "{}").body, "{\"error\":\"no\",\"ok\":false}\n");
  // The vault action defaults to "unlock". A vault failure carries only "error", with no "ok" key.
  EXPECT_EQ(Do("POST", "/api/vault", "{\"passphrase\":\"pw\"}").body, "{\"ok\":true}\n");
  EXPECT_EQ(Do("POST", "/api/vault", "{\"action\":\"lock\",\"passphrase\":\"bad\"}").body,
            "{\"error\":\"wrong passphrase\"}\n");
  EXPECT_THAT(calls,
              ElementsAre("pause:status", "pause:boom", "pause:half", "update:apply",
                          "update:nookkey", "update:status", "vault:unlock:pw", "vault:lock:bad"));
  // The failed pause "boom" and the failed vault lock leave no entry, while the failed update
  // apply does. Vault entries say "local window" instead of "local UI".
  EXPECT_THAT(Ledger(), ElementsAre("agent.status|from the local UI \u2014 ok|local-ui",
                                    "agent.half|from the local UI \u2014 failed|local-ui",
                                    "agent.update.apply|from the local UI \u2014 failed|local-ui",
                                    "agent.update.nookkey|from the local UI \u2014 ok|local-ui",
                                    "agent.update.status|from the local UI \u2014 failed|local-ui",
                                    "private.unlock|from the local window \u2014 ok|local-ui"));
}

TEST_F(ServerTest, PairActivityDoctorUndoCancel) {
  // Only " AB-1" with its leading space is accepted, so the route passes the code on untrimmed.
  srv.Pair = [](const std::string& code) -> vesk::Status {
    if (code != " AB-1") return Fail("that code was not accepted");
    return Ok();
  };
  int jobs_mode = 0;
  // `jobs_mode` switches the callback between a one-row list, an error and an absent list.
  srv.Jobs = [&]() -> Result<std::optional<std::vector<JobView>>> {
    if (jobs_mode == 1) return Fail("cannot list jobs");
    if (jobs_mode == 2) return std::optional<std::vector<JobView>>();
    JobView v{.ID = "j1",
              .Title = "cut",
              .State = "done",
              .Progress = "1/1",
              .Artifacts = {},
              .Undoable = true,
              .UpdatedAt = "1970-01-01T00:00:00Z",
              .Note = ""};
    return std::optional<std::vector<JobView>>(std::vector<JobView>{v});
  };
  srv.Doctor = []() -> Result<Json> { return Json{{"checks", Json::array()}, {"a", 1}}; };
  srv.Undo = [](const std::string& id) -> Result<Json> {
    if (id == "running") return Fail("job is still running; cancel it before undoing");
    return Json{{"status", "ok"}, {"id", id}, {"removed", nullptr}, {"restored", Json::array()}};
  };
  srv.Cancel = [](const std::string& id) -> Result<Json> {
    return Fail("no job " + id + " on this device");
  };
  Start();
  EXPECT_EQ(Do("POST", "/api/pair", "{\"code\":\" AB-1\"}").body, "{\"status\":\"paired\"}\n");
  EXPECT_EQ(Do("POST", "/api/pair", "{}").body, "{\"error\":\"that code was not accepted\"}\n");
  // Job rows keep field order, write empty artifacts as [] and leave out the empty note.
  EXPECT_EQ(Do("GET", "/api/activity").body,
            "{\"available\":true,\"jobs\":[{\"id\":\"j1\",\"title\":\"cut\",\"state\":\"done\","
            "\"progress\":\"1/1\",\"artifacts\":[],\"undoable\":true,\"cancelable\":false,"
            "\"undone\":false,\"updated_at\":\"1970-01-01T00:00:00Z\"}]}\n");
  jobs_mode = 1;
  // A listing error still says "available":true and writes "jobs" as [], not null.
  EXPECT_EQ(Do("GET", "/api/activity").body,
            "{\"available\":true,\"error\":\"cannot list jobs\",\"jobs\":[]}\n");
  jobs_mode = 2;
  // An absent list (nullopt) is written as "jobs":null.
  EXPECT_EQ(Do("GET", "/api/activity").body, "{\"available\":true,\"jobs\":null}\n");
  EXPECT_EQ(Do("GET", "/api/doctor").body,
            "{\"available\":true,\"report\":{\"a\":1,\"checks\":[]}}\n");
  // Undo without an id is refused with 400 before the callback runs.
  EXPECT_EQ(Do("POST", "/api/undo", "{}").status, 400);
  // The callback's reply passes through with sorted keys, and its null and empty array are kept.
  EXPECT_EQ(Do("POST", "/api/undo", "{\"id\":\"j1\"}").body,
            "{\"id\":\"j1\",\"removed\":null,\"restored\":[],\"status\":\"ok\"}\n");
  // A callback failure becomes an error reply that keeps the id and "status":"error".
  EXPECT_EQ(Do("POST", "/api/undo", "{\"id\":\"running\"}").body,
            "{\"error\":\"job is still running; cancel it before undoing\",\"id\":\"running\","
            "\"status\":\"error\"}\n");
  EXPECT_EQ(Do("POST", "/api/cancel", "{\"id\":\"zz\"}").body,
            "{\"error\":\"no job zz on this device\",\"id\":\"zz\",\"status\":\"error\"}\n");
  // These routes write no ledger entries themselves, not even for the successful pairing.
  EXPECT_TRUE(Ledger().empty());
}

TEST_F(ServerTest, ShareReadsEightMebibytesAndJournals) {
  // 10,000,000 bytes is over 8 MiB (8,388,608), so only the first 8,388,608 bytes are sent,
  // flagged as truncated.
  std::string big(10000000, 'x');
  dir.WriteFile("ws/out/big.bin", big);
  // A file of exactly 8 MiB sits on the boundary and must not count as truncated.
  dir.WriteFile("ws/out/exact.bin", std::string(8388608, 'y'));
  struct Sent {
    std::string path, note;
    size_t size;
    bool truncated;
  };
  std::vector<Sent> sent;
  srv.Share = [&](const std::string& path, const std::string& note, const std::string& data,
                  bool truncated) -> Result<std::string> {
    sent.push_back({path, note, data.size(), truncated});
    return std::string("share-1");
  };
  Start();
  EXPECT_EQ(Do("POST", "/api/share", "{\"path\":\"out/big.bin\",\"note\":\"n\"}").body,
            "{\"id\":\"share-1\",\"status\":\"sent\",\"truncated\":true}\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size, 8388608u);
  EXPECT_TRUE(sent[0].truncated);
  EXPECT_EQ(sent[0].note, "n");
  // A file of exactly 8 MiB goes out whole, and the reply says nothing of truncation.
  EXPECT_EQ(Do("POST", "/api/share", "{\"path\":\"out/exact.bin\"}").body,
            "{\"id\":\"share-1\",\"status\":\"sent\"}\n");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].size, 8388608u);
  EXPECT_FALSE(sent[1].truncated);
  // A missing file is reported with the system's error text and never reaches Share; the count
  // stays 2.
  Reply missing = Do("POST", "/api/share", "{\"path\":\"out/none.bin\"}");
  EXPECT_THAT(missing.JsonBody()["error"].get<std::string>(),
              HasSubstr("no such file or directory"));
  // A share without a path is refused with 400.
  EXPECT_EQ(Do("POST", "/api/share", "{\"note\":\"n\"}").status, 400);
  EXPECT_EQ(sent.size(), 2u);
  // Each successful share is journalled with its path as given.
  EXPECT_THAT(Ledger(), ElementsAre("platform.share|out/big.bin|local-ui",
                                    "platform.share|out/exact.bin|local-ui"));
}

// Status polls, pauses, pairing against a slow platform and private-mode calls, all at
// once through the routes and the shell's real actions (this binary also runs under
// ThreadSanitizer).
TEST_F(ServerTest, ActionsRunAtOnce) {
  using namespace std::chrono_literals;
  vesk::testing::FakePlatform fp;
  // The 150 ms delays keep pairing calls in flight while the other callers run, so the actions
  // overlap.
  fp.SetHttp("/api/vesk/enroll",
             {.body = R"({"status":"success","device_token":"tok-1"})", .delay = 150ms});
  fp.SetHttp("/api/vesk/pair-code",
             {.body = R"({"status":"success","code":"AB-12","expires_in":1})", .delay = 150ms});
  config::Config c;
  c.device_id = "vesk-0123456789abcdef";
  c.device_name = "studio";
  c.gateway_url = fp.GatewayUrl();
  c.listen = "127.0.0.1:8787";
  config::Shared cfg(c, dir.Join("data"));
  auto link = tunnel::New(fp.GatewayUrl(), c.device_id, c.device_name, "0.2.0-faza1",
                          "2026-10-16T14:39", "");
  app::UpdateState updates;
  app::VaultKeyHolder keys;
  app::ActionDeps d;
  d.cfg = &cfg;
  d.link = link.get();
  d.journal = journal.get();
  d.journal_ok = [this] { return journal->Healthy(); };
  d.build = "2026-10-16T14:39";
  d.updates = &updates;
  d.vault_keys = &keys;
  // The shell's actions fill srv's callbacks from these dependencies, so the routes below run real
  // shell code.
  app::InstallActions(d, srv);
  srv.DeviceName = c.device_name;
  TaskGroup link_task;
  // The link runs on its own task so that status and pairing meet a live gateway link.
  ASSERT_TRUE(link_task.Start([&](std::stop_token st) { link->Run(Context(st)); }));
  Start();

  // Any reply other than 200, from any caller thread, is counted as a failure.
  std::atomic<int> not_ok{0};
  auto call = [&](const std::string& method, const std::string& target,
                  const std::string& body = "") {
    Reply r = Do(method, target, body);
    if (r.status != 200) ++not_ok;
    return r;
  };
  constexpr int kPairs = 4;
  {
    // The jthreads join when this block ends, so the checks after it see every request finished.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] {
        for (int k = 0; k < 40; ++k) call("GET", "/api/status");
      });
    }
    // The pauses alternate, starting with pause at k=0. The last one, k=19, is odd and resumes, so
    // the final status shows "paused" false.
    callers.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        call("POST", "/api/pause", k % 2 ? R"({"action":"resume"})" : R"({"action":"pause"})");
      }
    });
    // The platform mints codes that expire after 1 second, and each loop advances the clock 2
    // seconds, so the next /api/pair/code mints again.
    callers.emplace_back([&] {
      for (int k = 0; k < kPairs; ++k) {
        call("POST", "/api/pair", R"({"code":"AB-12"})");
        call("GET", "/api/pair/code");
        // The QR request is sent without `call`, because it may answer 404 before any code has
        // been minted.
        Do("GET", "/api/pair/qr");  // 404 until a code was minted
        clock.Advance(2s);          // the code expires: the next call mints again
      }
    });
    callers.emplace_back([&] {
      // After the create, the last state change in the three rounds is an unlock, so the vault
      // ends unlocked.
      call("POST", "/api/vault", R"({"action":"create","passphrase":"long enough"})");
      for (int k = 0; k < 3; ++k) {
        call("POST", "/api/vault", R"({"action":"lock"})");
        call("POST", "/api/vault", R"({"action":"unlock","passphrase":"long enough"})");
        call("POST", "/api/vault", R"({"action":"status"})");
      }
    });
  }
  EXPECT_EQ(not_ok.load(), 0);
  EXPECT_TRUE(journal->Healthy());
  Json status = Do("GET", "/api/status").JsonBody();
  EXPECT_EQ(status["paused"], false);  // the last action resumed
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["vault_unlocked"], true);
  int paired = 0;
  // rfind with position 0 only matches at the start, so this counts the lines that begin with
  // "device.paired|".
  for (const auto& line : Ledger()) paired += line.rfind("device.paired|", 0) == 0;
  EXPECT_EQ(paired, kPairs);
  // The token from the fake enroll reply ends up in the shared config.
  EXPECT_EQ(cfg.Get().token, "tok-1");

  // An open connection holds the link's loop: end it, and any dial under way.
  link_task.RequestStop();
  // Reconnect is called again on each poll until the link task has ended, so a dial started after
  // an earlier call is ended too.
  fp.WaitFor([&] {
    link->Reconnect();
    return link_task.Running() == 0;
  });
  link_task.StopAndJoin();
}

TEST_F(ServerTest, ReconnectAnswersBeforeTheLinkIsDropped) {
  // The latch blocks the Reconnect callback. A reply that arrives while it is still blocked shows
  // that the route answers without waiting for it.
  std::latch release(1);
  std::atomic<bool> done{false};
  srv.Reconnect = [&] {
    release.wait();
    done = true;
  };
  Start();
  Reply r = Do("POST", "/api/tunnel/reconnect");
  EXPECT_EQ(r.body, "{\"status\":\"reconnecting\"}\n");
  EXPECT_FALSE(done.load());
  release.count_down();
  while (!done.load()) std::this_thread::yield();  // the task still uses the latch
}

// ---- workspace

TEST_F(ServerTest, ListingAndUpload) {
  dir.WriteFile("ws/inbox/b.txt", "bee");
  Start();
  Json list = Do("GET", "/api/workspace/list?path=inbox").JsonBody();
  ASSERT_EQ(list["entries"].size(), 1u);
  // Entry paths are relative to the workspace root, and "bee" is 3 bytes.
  EXPECT_EQ(list["entries"][0]["path"], "inbox/b.txt");
  EXPECT_EQ(list["entries"][0]["size"], 3);
  EXPECT_THAT(Do("GET", "/api/workspace/list?path=nope").JsonBody()["error"].get<std::string>(),
              HasSubstr("no such file or directory"));
  Json root = Do("GET", "/api/workspace/list").JsonBody();
  EXPECT_EQ(root["entries"][0]["name"], ".ai-ready");

  // The write lands at ws/b.txt after "a/../" is resolved, while the reply and the ledger keep the
  // path as it was sent.
  Reply w = Do("POST", "/api/workspace/write", "{\"path\":\"a/../b.txt\",\"content\":\"h\u00e9\"}");
  EXPECT_EQ(w.body, "{\"path\":\"a/../b.txt\",\"status\":\"ok\"}\n");
  EXPECT_EQ(dir.ReadFile("ws/b.txt"), "h\u00e9");
  // Writing below a regular file fails with an error reply and adds no ledger entry.
  Reply fail = Do("POST", "/api/workspace/write", "{\"path\":\"inbox/b.txt/x\",\"content\":\"h\"}");
  EXPECT_TRUE(fail.JsonBody().contains("error"));
  EXPECT_THAT(Ledger(), ElementsAre("workspace.write|a/../b.txt|local-ui"));
}

TEST_F(ServerTest, DownloadTypesAndHeaders) {
  // Files with an extension are typed by the extension. Files without one are typed by their
  // content: markup as HTML, binary bytes as octet-stream, words as plain text.
  dir.WriteFile("ws/out/p.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  dir.WriteFile("ws/out/page.html", "<script>alert(1)</script>");
  dir.WriteFile("ws/out/pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  dir.WriteFile("ws/out/doc.pdf", "%PDF-1.4");
  dir.WriteFile("ws/out/noext", "<html><body>hi</body></html>");
  dir.WriteFile("ws/out/blob", std::string("\x00\x01\x02", 3));
  dir.WriteFile("ws/out/notes", "plain words");
  // This copy inside the workspace lets the traversal check below show which file is read.
  dir.WriteFile("ws/etc/passwd", "workspace copy");
  Start();
  struct Case {
    std::string path, type;
    bool sandboxed;
  };
  for (const Case& c : std::vector<Case>{
           {"out/p.png", "image/png", false},
           {"out/page.html", "text/html; charset=utf-8", true},
           {"out/pic.svg", "image/svg+xml", true},
           {"out/doc.pdf", "application/pdf", false},
           {"out/noext", "text/html; charset=utf-8", true},  // sniffed as markup
           {"out/blob", "application/octet-stream", false},
           {"out/notes", "text/plain; charset=utf-8", false},
       }) {
    Reply r = Do("GET", "/api/workspace/file?path=" + c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.path;
    // The HTML, the SVG and the sniffed markup are served with "Content-Security-Policy: sandbox",
    // which keeps their scripts from running with the dashboard's origin.
    EXPECT_EQ(r.Header("Content-Security-Policy"), c.sandboxed ? "sandbox" : "") << c.path;
    EXPECT_EQ(r.Header("Content-Disposition"),
              "inline; filename*=UTF-8''" + c.path.substr(c.path.rfind('/') + 1))
        << c.path;
    EXPECT_EQ(r.body, dir.ReadFile("ws/" + c.path));
  }
  // "../../etc/passwd" is resolved inside the workspace, to ws/etc/passwd, and never to the system
  // file.
  EXPECT_EQ(Do("GET", "/api/workspace/file?path=../../etc/passwd").body, "workspace copy");
  // HEAD gives the length ("%PDF-1.4" is 8 bytes), Accept-Ranges and Last-Modified without a body.
  Reply head = Do("HEAD", "/api/workspace/file?path=out/doc.pdf");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "8");
  EXPECT_EQ(head.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(head.Header("Last-Modified").empty());
}

// The saved name is the file's own: its last path element, percent-encoded byte by byte
// except the characters RFC 8187 lets through, on every reply that carries the file.
TEST_F(ServerTest, DownloadNamesTheFile) {
  dir.WriteFile("ws/out/report.bin", std::string("\x00\x01", 2));
  // The name holds non-ASCII letters, quotes, a semicolon, spaces and a percent sign, all of which
  // must be encoded in the saved name.
  dir.WriteFile("ws/out/r\u00e9sum\u00e9 \"v2\"; 100%.txt", "x");
  dir.WriteFile("ws/b.txt", "b");
  dir.WriteFile("ws/odd!#$&+-.^_`|~=,'()*.md", "o");
  Start();
  struct Case {
    std::string query, disposition;
  };
  // Each byte of é becomes %C3%A9, and space, quote, semicolon and percent become %20, %22, %3B
  // and %25. The characters !#$&+-.^_`|~ pass unchanged, and = , ' ( ) * are encoded. Paths with
  // ".." or doubled slashes name the cleaned file.
  for (const Case& c : std::vector<Case>{
           {"out/report.bin", "report.bin"},
           {"out/r%C3%A9sum%C3%A9%20%22v2%22%3B%20100%25.txt",
            "r%C3%A9sum%C3%A9%20%22v2%22%3B%20100%25.txt"},
           {"a/../b.txt", "b.txt"},
           {"/out//report.bin", "report.bin"},
           {"odd%21%23%24%26%2B-.%5E_%60%7C~%3D%2C%27%28%29%2A.md",
            "odd!#$&+-.^_`|~%3D%2C%27%28%29%2A.md"},
       }) {
    for (const char* method : {"GET", "HEAD"}) {
      Reply r = Do(method, "/api/workspace/file?path=" + c.query);
      ASSERT_EQ(r.status, 200) << c.query;
      EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename*=UTF-8''" + c.disposition)
          << method << " " << c.query;
    }
  }
  // A 206 partial reply carries the same saved name.
  Reply part = Do("GET", "/api/workspace/file?path=out/report.bin", "", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Disposition"), "inline; filename*=UTF-8''report.bin");
}

TEST(TypeByExtension, BuiltInTypesThenTheSystemDatabase) {
  // Built-in types match extensions in any case. A dot in a directory name is not an extension,
  // and an unknown extension gives "".
  EXPECT_EQ(TypeByExtension("out/a.PNG"), "image/png");
  EXPECT_EQ(TypeByExtension("a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.xml"), "text/xml; charset=utf-8");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "");
  EXPECT_EQ(TypeByExtension("a.unknownextension"), "");
  // The system database is checked only where its globs2 file exists on this machine.
  if (PathExists("/usr/share/mime/globs2")) {
    EXPECT_EQ(TypeByExtension("a.mp4"), "video/mp4");
    EXPECT_EQ(TypeByExtension("a.txt"), "text/plain; charset=utf-8");
    EXPECT_EQ(TypeByExtension("a.c"), "text/x-csrc; charset=utf-8");
  }
}

TEST(TypeByExtension, FixtureDatabases) {
  const std::string dir = std::string(VESK_SOURCE_DIR) + "/src/server/testdata/";
  // The first globs2 path is missing, so the second is read. The mime.types beside it stays unread
  // ("a.tar" gives "").
  const internal::MimeDatabase globs{{dir + "missing-globs2", dir + "globs2"},
                                     {dir + "mime.types"}};
  // No globs2 can be read here, so the readable mime.types (the second path) is used.
  const internal::MimeDatabase types{{dir + "missing-globs2"},
                                     {dir + "missing.types", dir + "mime.types"}};
  // With no files at all, only the built-in table answers.
  const internal::MimeDatabase none{{}, {}};
  struct Case {
    const internal::MimeDatabase& db;
    std::string name, want;
  };
  const std::vector<Case> cases = {
      // The exact glob wins over one folded from another case.
      {globs, "main.c", "text/x-csrc; charset=utf-8"},
      {globs, "Main.C", "text/x-c++src; charset=utf-8"},
      {globs, "x.dup", "application/x-heavy"},  // the heavier line comes first
      {globs, "x.DUP", "application/x-heavy"},  // folded
      {globs, "a.png", "image/png"},            // built-in types stay
      {globs, "a.shout", "image/x-shouty"},     // folded from upper case only
      {globs, "a.SHOUT", "image/x-shouty"},
      {globs, "a.flg", "application/x-flagged"},  // case-sensitive: exact only
      {globs, "a.FLG", ""},
      {globs, "notes.md", "text/markdown; charset=utf-8"},
      {globs, "a.txt", "text/plain; charset=utf-8"},
      {globs, "Makefile", ""},  // not "*.ext"
      {globs, "a.cx", ""},      // wildcards are skipped
      {globs, "a.bad", ""},     // not "type/subtype"
      {globs, "a.tar", ""},     // mime.types unread beside globs2
      // mime.types, when no globs2 can be read: each entry overrides, built-ins included.
      {types, "a.pdf", "application/pdf+over"},
      {types, "a.TGZ", "application/x-tar"},
      {types, "run.sh", "text/x-script; charset=utf-8"},
      {types, "run.sh2", ""},
      {types, "main.c", ""},
      {types, "a.json", "application/json"},
      {none, "a.PNG", "image/png"},
      {none, "a.txt", ""},
      {none, "noext", ""},
  };
  // Tables are keyed by the database's address, so each TypeTable is built once and reused for its
  // cases.
  std::map<const internal::MimeDatabase*, std::unique_ptr<internal::TypeTable>> tables;
  for (const auto& c : cases) {
    auto& table = tables[&c.db];
    if (!table) table = std::make_unique<internal::TypeTable>(c.db);
    EXPECT_EQ(internal::TypeByExtension(c.name, *table), c.want) << c.name;
  }
}

TEST_F(ServerTest, DownloadConditionalRangesAndRefusals) {
  dir.WriteFile("ws/out/t.txt", "0123456789");
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // Tue, 14 Nov 2023 22:13:20 GMT
  // Sets both access and modification times to a fixed second, so Last-Modified and the
  // conditional checks have a known date.
  ASSERT_EQ(utimensat(AT_FDCWD, dir.Join("ws/out/t.txt").c_str(), times, 0), 0);
  // A symlink inside the workspace points outside it, to /etc.
  ASSERT_EQ(symlink("/etc", dir.Join("ws/escape").c_str()), 0);
  Start();
  const std::string f = "/api/workspace/file?path=out/t.txt";
  Reply full = Do("GET", f);
  EXPECT_EQ(full.Header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  Reply same = Do("GET", f, "", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  // A date equal to the modification time gives 304 with no body and no Content-Type. One second
  // earlier gives 200.
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_FALSE(same.HasHeader("Content-Type"));
  EXPECT_EQ(Do("GET", f, "", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status, 200);
  // A date before the modification time fails If-Unmodified-Since with 412.
  EXPECT_EQ(Do("GET", f, "", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status,
            412);

  // Ranges are inclusive: bytes 2 to 4 of "0123456789" are "234". A suffix range of -3 gives the
  // last three bytes, and "7-" runs to the end.
  Reply part = Do("GET", f, "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(Do("GET", f, "", {{"Range", "bytes=-3"}}).body, "789");
  EXPECT_EQ(Do("GET", f, "", {{"Range", "bytes=7-"}}).body, "789");
  // Two ranges produce one multipart/byteranges reply with a Content-Range line for each part.
  Reply multi = Do("GET", f, "", {{"Range", "bytes=0-0,9-9"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_THAT(multi.Header("Content-Type"), HasSubstr("multipart/byteranges; boundary="));
  EXPECT_THAT(multi.body, HasSubstr("Content-Range: bytes 9-9/10\r\n"));
  // If-Range names a date older than the file, so the range is ignored and the whole file is sent
  // with 200.
  Reply stale_range =
      Do("GET", f, "", {{"Range", "bytes=2-4"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale_range.status, 200);
  EXPECT_EQ(stale_range.body, "0123456789");

  Reply beyond = Do("GET", f, "", {{"Range", "bytes=20-30"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */10");
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(Do("GET", f, "", {{"Range", "items=1-2"}}).status, 416);

  // Following the symlink leaves the workspace, so the download is refused with 403.
  Reply escape = Do("GET", "/api/workspace/file?path=escape/passwd");
  EXPECT_EQ(escape.status, 403);
  EXPECT_EQ(escape.body, "path escapes workspace\n");
  Reply missing = Do("GET", "/api/workspace/file?path=out/none.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // A directory is redirected to the relative "file/?path=out", and that target is not found.
  Reply folder = Do("GET", "/api/workspace/file?path=out");
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.Header("Location"), "file/?path=out");
  EXPECT_EQ(Do("GET", "/api/workspace/file/?path=out").status, 404);

  // A file with mode 0 can be opened by root, so the unreadable-file check runs only for other
  // users.
  if (geteuid() != 0) {
    dir.WriteFile("ws/out/secret", "s");
    chmod(dir.Join("ws/out/secret").c_str(), 0);
    EXPECT_EQ(Do("GET", "/api/workspace/file?path=out/secret").body, "403 Forbidden\n");
  }
}

// ---- consent

TEST_F(ServerTest, ConsentListDecideAndBackgroundQuestion) {
  Start();
  EXPECT_EQ(Do("GET", "/api/consent").body, "{\"history\":[],\"pending\":[]}\n");
  // The ask route answers "asked" at once; the question waits in the gate on a task of its own,
  // and its kind defaults to "upload".
  EXPECT_EQ(Do("POST", "/api/consent/ask", "{\"path\":\"inbox/a.pdf\"}").body,
            "{\"status\":\"asked\"}\n");
  auto pending = AwaitPending(1);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].kind, "upload");
  EXPECT_EQ(pending[0].path, "inbox/a.pdf");
  Json listed = Do("GET", "/api/consent").JsonBody();
  EXPECT_EQ(listed["pending"][0]["id"], pending[0].id);

  // The first decision is known. The same id again and an empty body are both unknown, since the
  // question is already closed.
  EXPECT_EQ(Do("POST", "/api/consent", "{\"id\":\"" + pending[0].id + "\",\"approve\":false}").body,
            "{\"known\":true,\"status\":\"ok\"}\n");
  EXPECT_EQ(Do("POST", "/api/consent", "{\"id\":\"" + pending[0].id + "\",\"approve\":true}").body,
            "{\"known\":false,\"status\":\"ok\"}\n");
  EXPECT_EQ(Do("POST", "/api/consent", "{}").body, "{\"known\":false,\"status\":\"ok\"}\n");
  // The background task journals once its question closes, which may be before or after the
  // decision's own entry: the decision releases the asker before it is journalled.
  for (int i = 0; i < 1000 && Ledger().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(Ledger(), UnorderedElementsAre("consent.decision|" + pending[0].id + "|denied",
                                             "consent.upload|inbox/a.pdf|denied"));
  // The closed question moves to history with its decision.
  Json after = Do("GET", "/api/consent").JsonBody();
  EXPECT_EQ(after["pending"], Json::array());
  EXPECT_EQ(after["history"][0]["decision"], "denied");

  // Left unanswered, the question times out after the gate's 300 seconds.
  Do("POST", "/api/consent/ask", "{\"kind\":\"read\",\"path\":\"x\"}");
  AwaitPending(1);
  // Waiting until the gate waits on the fake clock keeps the 300-second advance from landing
  // before the wait starts, which would leave the question open.
  clock.AwaitWaiters(1);
  clock.Advance(std::chrono::seconds(300));
  for (int i = 0; i < 1000 && Ledger().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Ledger().back(), "consent.read|x|timeout");
}

TEST(ConsentListJson, SameAsTheRequestRecords) {
  // The strings include quotes, an ampersand and a byte that is not valid UTF-8, so the writer
  // must escape exactly as consent::ToJson does.
  std::vector<consent::Request> history = {
      {"a1", "read", "in/<a>.pdf", "a \"client\" & co", "2026-01-01T00:00:00Z", "approved"},
      {"a2", "exec", "", "", "2026-01-01T00:00:01Z", "timeout"}};
  std::vector<consent::Request> pending = {
      {"a3", "upload", "p\xff", "", "2026-01-01T00:00:02Z", ""}};
  Json want = Json::object();
  want["history"] = consent::ToJson(history);
  want["pending"] = consent::ToJson(pending);
  EXPECT_EQ(internal::ConsentListJson(history, pending), json::Write(want) + "\n");
  EXPECT_EQ(internal::ConsentListJson({}, {}), "{\"history\":[],\"pending\":[]}\n");
}

// Without a gate, both GET and POST of /api/consent answer 503.
TEST_F(ServerTest, ConsentWithoutGate) {
  srv.Gate = nullptr;
  Start();
  for (const char* m : {"GET", "POST"}) {
    Reply r = Do(m, "/api/consent", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "consent is not wired in this build\n");
  }
}

// ---- ledger view

TEST_F(ServerTest, LedgerViewCountsAndTamper) {
  Start();
  // i % 3 == 0 marks entries 0, 3, … 57 as approved: 20 of the 60.
  for (int i = 0; i < 60; ++i)
    journal->Append("a" + std::to_string(i), "", i % 3 == 0 ? "approved" : "");
  // An empty, zero, negative or non-numeric n falls back to 50. The last 50 of 60 start at "a10",
  // and -1 means the chain checked clean.
  for (const char* q : {"", "?n=0", "?n=-3", "?n=abc"}) {
    Json j = Do("GET", std::string("/api/journal") + q).JsonBody();
    EXPECT_EQ(j["shown"], 50) << q;
    EXPECT_EQ(j["entries"][0]["action"], "a10") << q;
    EXPECT_EQ(j["verify_first_bad"], -1);
  }
  Json all = Do("GET", "/api/journal?n=100000").JsonBody();
  EXPECT_EQ(all["shown"], 60);
  EXPECT_EQ(all["human_decisions"], 20);
  EXPECT_FALSE(all.contains("verify_error"));

  // Among the two entries shown, a59 (59 % 3 is 2) has an empty decision and the "system" basis.
  // "w" has "local-ui" and the "window" basis but is not counted, so human_decisions is 0.
  journal->Append("w", "d", "local-ui");
  Json last = Do("GET", "/api/journal?n=2").JsonBody();
  EXPECT_EQ(last["human_decisions"], 0);
  std::string row = json::Write(last["entries"][1]);
  EXPECT_THAT(row, ::testing::StartsWith("{\"action\":\"w\",\"basis\":\"window\",\"decision\":"
                                         "\"local-ui\",\"detail\":\"d\",\"hash\":"));
  EXPECT_EQ(last["entries"][0]["basis"], "system");
  EXPECT_EQ(last["entries"][0]["decision"], "");

  // Edit the third line in place.
  std::string ledger = dir.ReadFile("journal.jsonl");
  // Changing "a2" to "a9" keeps the line's length while breaking its hash. The entry is index 2
  // counting from 0.
  size_t at = ledger.find("\"a2\"");
  ledger[at + 2] = '9';
  {
    // Opening with in|out overwrites the bytes in place instead of truncating the file.
    std::ofstream out(dir.Join("journal.jsonl"), std::ios::in | std::ios::out | std::ios::binary);
    out.write(ledger.data(), static_cast<std::streamsize>(ledger.size()));
  }
  // The view shows one entry but still reports index 2, because the check covers the whole file;
  // VerifyLedger gives the same index.
  Json tampered = Do("GET", "/api/journal?n=1").JsonBody();
  EXPECT_EQ(tampered["verify_first_bad"], 2);
  EXPECT_EQ(tampered["shown"], 1);
  EXPECT_EQ(srv.VerifyLedger().index, 2);
}

TEST_F(ServerTest, LedgerViewOfAnUnreadableLedger) {
  Start();
  // With the ledger file gone, the view is empty and carries the open error, and verify_first_bad
  // stays -1.
  ASSERT_EQ(unlink(dir.Join("journal.jsonl").c_str()), 0);
  EXPECT_EQ(Do("GET", "/api/journal").body,
            "{\"entries\":[],\"human_decisions\":0,\"shown\":0,\"verify_error\":\"open " +
                dir.Join("journal.jsonl") +
                ": no such file or directory\",\"verify_first_bad\":-1}\n");
}

// ---- pairing code and QR image against the fake platform

TEST_F(ServerTest, PairingCodeCacheAndQrImage) {
  vesk::testing::FakePlatform fp;
  fp.SetHttp("/api/vesk/pair-code",
             {.body = R"({"status":"success","code":"AB-12","expires_in":120})"});
  std::atomic<int> mints{0};
  srv.DeviceName = "My PC";
  srv.PairQR = [&]() -> Result<PairCode> {
    ++mints;
    auto m = pair::MintCode(fp.GatewayUrl(), "device-token");
    if (!m) return Fail(m.error());
    return PairCode{m->code, pair::HTTPBase(fp.GatewayUrl()), m->expires_in};
  };
  Start();
  // No code has been minted yet, so there is no QR image.
  EXPECT_EQ(Do("GET", "/api/pair/qr").status, 404);
  Json first = Do("GET", "/api/pair/code").JsonBody();
  EXPECT_EQ(first["code"], "AB-12");
  EXPECT_EQ(first["expires_in"], 120);
  // The payload is built from the platform base, the code and the device name, with the space
  // written as "+".
  EXPECT_EQ(first["payload"], fp.BaseUrl() + "/vesk/pair?code=AB-12&name=My+PC");
  ASSERT_EQ(fp.HttpRequests().size(), 1u);
  EXPECT_EQ(fp.HttpRequests()[0].headers["x-vesk-token"], "device-token");

  // 30 seconds on, the cached code is served with 120 − 30 = 90 seconds left and nothing is minted
  // again.
  clock.Advance(std::chrono::seconds(30));
  Json second = Do("GET", "/api/pair/code").JsonBody();
  EXPECT_EQ(second["code"], "AB-12");
  EXPECT_EQ(second["expires_in"], 90);
  EXPECT_EQ(mints.load(), 1);

  Reply qr = Do("GET", "/api/pair/qr?t=1");
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.Header("Content-Type"), "image/png");
  // The QR image must not be cached, because the code behind it changes.
  EXPECT_EQ(qr.Header("Cache-Control"), "no-store");
  EXPECT_EQ(qr.body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Expired, and the platform now refuses: the error is shown, the old code stays cached
  // and its image is still served.
  clock.Advance(std::chrono::seconds(91));
  fp.SetHttp("/api/vesk/pair-code", {.status = 503, .body = R"({"error":"down"})"});
  Json refused = Do("GET", "/api/pair/code").JsonBody();
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_FALSE(refused.contains("code"));
  EXPECT_EQ(Do("GET", "/api/pair/qr").body, qr.body);

  // The next minting replaces it; an expiry of 0 means 600 seconds.
  fp.SetHttp("/api/vesk/pair-code",
             {.body = R"({"status":"success","code":"CD-34","expires_in":0})"});
  // An expiry of 0 counts as 600 seconds. Half a second later 599.5 seconds remain, reported as
  // 599.
  Json fresh = Do("GET", "/api/pair/code").JsonBody();
  EXPECT_EQ(fresh["code"], "CD-34");
  EXPECT_EQ(fresh["expires_in"], 600);
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(Do("GET", "/api/pair/code").JsonBody()["expires_in"], 599);
  // The new code gives a different image.
  EXPECT_NE(Do("GET", "/api/pair/qr").body, qr.body);
}

// ---- allow-list

TEST_F(ServerTest, PolicyRoute) {
  srv.PolicyGet = []() -> Result<Json> {
    return Json{{"programs", Json::array()}, {"path", "/p"}};
  };
  Start();
  EXPECT_EQ(Do("GET", "/api/policy").body, "{\"path\":\"/p\",\"programs\":[]}\n");
  // Without PolicySet, POST answers the read-only error.
  EXPECT_EQ(Do("POST", "/api/policy", "{}").body,
            "{\"error\":\"permissions are read-only in this build\"}\n");
  srv.PolicySet = [](const std::string& program, bool allow) -> Result<Json> {
    if (program == "nope") return Fail("\"nope\" is not a program Orvel Vesk can run");
    return Json{{"programs", Json::array()}, {"ok", true}};
  };
  // An unparsable body is answered 200 with a JSON error starting "bad request: ", not with 400 as
  // on other routes.
  Reply bad = Do("POST", "/api/policy", "x");
  EXPECT_EQ(bad.status, 200);
  EXPECT_THAT(bad.JsonBody()["error"].get<std::string>(), ::testing::StartsWith("bad request: "));
  // With callbacks set, DELETE gets 405 text. Without them it got the "not wired" JSON earlier.
  EXPECT_EQ(Do("DELETE", "/api/policy").body, "method not allowed\n");
  EXPECT_EQ(Do("POST", "/api/policy", "{\"program\":\"ffmpeg\",\"allow\":true}").body,
            "{\"ok\":true,\"programs\":[]}\n");
  EXPECT_EQ(Do("POST", "/api/policy", "{\"program\":\"nope\"}").body,
            "{\"error\":\"\\\"nope\\\" is not a program Orvel Vesk can run\"}\n");
  EXPECT_EQ(Do("POST", "/api/policy", "{\"program\":\"ffmpeg\",\"allow\":false}").status, 200);
  // Allow and deny are journalled, and the rejected "nope" leaves no entry.
  EXPECT_THAT(Ledger(), ElementsAre("policy.allow|ffmpeg|local", "policy.deny|ffmpeg|local"));
}

// ---- shutdown

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndEndsWaits) {
  Start();
  Client idle(port);
  EXPECT_EQ(idle.Do("GET", "/api/doctor").status, 200);
  // `asking` sends an agent list that waits in the consent gate, while the ask route leaves a
  // second question waiting on a background task.
  Client asking(port);
  EXPECT_EQ(Do("POST", "/api/consent/ask", "{\"path\":\"later\"}").status, 200);
  AwaitPending(1);
  asking.Send("POST", "/api/agent", "{\"op\":\"list\"}");
  // Two pending questions show that both waits are in the gate before shutdown.
  AwaitPending(2);
  auto t0 = std::chrono::steady_clock::now();
  // Ending the consent waits as "timeout" lets both requests finish well before the 3-second
  // deadline, so Shutdown returns true.
  EXPECT_TRUE(srv.Shutdown(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  tasks.StopAndJoin();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_TRUE(idle.Closed());
  // The waiting agent request still gets its reply, saying nobody answered in time.
  Reply r = asking.Read();
  EXPECT_EQ(r.JsonBody()["error"],
            "nobody answered the consent request in time, so nothing was done");
  // Both waits are journalled as timeouts; the list had no path and is recorded as ".".
  EXPECT_THAT(Ledger(), ::testing::UnorderedElementsAre("consent.upload|later|timeout",
                                                        "agent.list|.|timeout"));
  // After shutdown nothing listens, so a new connection fails.
  Client late(port);
  EXPECT_EQ(late.fd(), -1);
  port = 0;
}

}  // namespace
}  // namespace vesk::server
