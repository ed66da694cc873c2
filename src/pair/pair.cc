/*
 * Links this device to the platform. CodeFromLink turns a vesk pairing link into an upper-cased
 * code, and HTTPBase turns the gateway's websocket URL into the HTTP base for both exchanges.
 * Enroll and MintCode each make one POST through PostSecret, which refuses plain http to any
 * non-loopback host, limits time and reply size, and wipes the request's headers and body
 * afterwards. Replies go through DecodeReply into ParseEnrollReply or ParseMintReply, which accept
 * only status "success" with a non-empty value. The only state kept between calls is ToUpper's
 * lazily created locale.
 */
#include "pair/pair.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cstdlib>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "httpc/httpc.h"

namespace vesk::pair {
namespace {

constexpr std::chrono::seconds kExchangeLimit{20};
// Reply bytes past this cap are never read: an object longer than 8192 bytes fails to decode,
// while spaces after a complete object are ignored.
constexpr size_t kReplyCap = 8192;

#if defined(__aarch64__)
// Sent as "arch" in the enrolment body; it is fixed at compile time, and any target not matched
// here reports amd64.
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "amd64";
#endif

// Strips every leading and trailing "/", so "/pair/" and "///pair" both become "pair".
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Where a secret may go: https anywhere, plain http only to this machine.
Status CheckSecretDestination(const Url& url, std::string_view what) {
  if (url.scheme == "https") return Ok();
  // The loopback test uses Hostname(), but the error names url.host, which keeps the port, e.g.
  // "platform.test:8080".
  if (url.scheme == "http" && IsLoopbackHost(url.Hostname())) return Ok();
  return Fail("refused to send " + std::string(what) + " over an unencrypted connection to " +
              url.host);
}

// Decodes a reply body into `read`'s members: one JSON object (null reads as an empty one).
// False when the body is not that, or a member has the wrong type.
template <typename ReadFn>
bool DecodeReply(std::string_view body, ReadFn read) {
  auto doc = json::Parse(body);
  if (!doc) return false;
  // A literal null sets no member, so every output keeps its default and the parse functions fall
  // through to their generic failure text.
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  json::Fields f(*doc);
  read(f);
  // Per the tests, member names match in any case, a null member leaves its output unchanged, and
  // a member of the wrong type makes ok() false.
  return f.ok();
}

const ErrorCode kErrUnexpectedReply{"unexpected reply from the platform"};

}  // namespace

std::string ToUpper(std::string_view s) {
  // Created once, on first use. If "C.UTF-8" is unavailable the locale is 0, and non-ASCII runes
  // then pass through unchanged.
  static locale_t utf8 = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b));
      ++i;
      continue;
    }
    size_t len = 1;
    // `len` starts at 1 and receives the byte length of the rune; `i` moves on by that many bytes.
    char32_t c = text::DecodeRune(s, i, &len);
    i += len;
    if (utf8 != static_cast<locale_t>(0))
      c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    text::AppendRune(out, c);  // an invalid byte comes out as U+FFFD
  }
  return out;
}

std::optional<std::string> CodeFromLink(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return std::nullopt;
  auto url = ParseUrl(trimmed);
  if (!url) return std::nullopt;
  if (!text::EqualFold(url->scheme, "vesk")) return std::nullopt;
  std::string_view path = TrimSlashes(url->path);
  if (!text::EqualFold(url->host, "pair") && !text::EqualFold(path, "pair")) return std::nullopt;
  std::string code = QueryGet(ParseQuery(url->raw_query), "code");
  if (code.empty()) code = std::string(path);
  std::string kept;
  // The query value is already decoded, so "a%20b-c" and "ab-cd+12" lose their spaces here and
  // become "ABC" and "ABCD12".
  for (char c : code) {
    if (c != '-' && c != ' ') kept.push_back(c);
  }
  kept = ToUpper(kept);
  // A code made only of dashes or spaces, such as "---", counts as no code.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string HTTPBase(std::string_view gateway_url) {
  std::string_view s = text::TrimSpace(gateway_url);
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  constexpr std::string_view kSuffix = "/ws/vesk";
  if (s.size() >= kSuffix.size() && s.substr(s.size() - kSuffix.size()) == kSuffix) {
    s.remove_suffix(kSuffix.size());
  }
  if (s.rfind("wss://", 0) == 0) return "https://" + std::string(s.substr(6));
  if (s.rfind("ws://", 0) == 0) return "http://" + std::string(s.substr(5));
  return std::string(s);
}

std::string DeviceKind() {
  const char* v = std::getenv("VESK_DEVICE_KIND");
  std::string kind(text::TrimSpace(v ? v : ""));
  return kind.empty() ? "desktop" : kind;
}

std::string EnrollBody(std::string_view code, std::string_view device_id,
                       std::string_view device_name, std::string_view public_key) {
  Json body = Json::object();
  body["arch"] = kArch;
  body["code"] = std::string(code);
  body["device_id"] = std::string(device_id);
  body["device_kind"] = DeviceKind();
  body["device_name"] = std::string(device_name);
  body["os"] = "linux";
  // An empty key leaves the member out altogether, rather than sending an empty string.
  if (!public_key.empty()) body["public_key"] = std::string(public_key);
  return json::Write(body);
}

namespace {

const char* kUnreachable = "could not reach the platform";

// One POST exchange with the platform, the secret it carries (`what`) going only over https
// or to this machine. A URL that does not parse fails with `bad_url` before anything else.
Result<httpc::Response> PostSecret(const std::string& target, std::string_view what,
                                   std::string_view bad_url, httpc::Request req) {
  auto url = ParseUrl(target);
  // The parse error is wrapped with the caller's text. MintCode passes "could not build the
  // request", and Enroll passes the unreachable text.
  if (!url) return Fail(url.error().Wrap(bad_url));
  if (auto ok = CheckSecretDestination(*url, what); !ok) return Fail(ok.error().Wrap(kUnreachable));
  req.method = "POST";
  req.url = target;
  req.peer_name = "gateway";
  req.timeout = kExchangeLimit;
  req.max_body = kReplyCap;
  auto resp = httpc::Do(req);
  // The wipe runs whether or not the exchange succeeded, clearing the token header or the
  // code-bearing body from this request copy.
  for (auto& header : req.headers) crypto::Wipe(header.second);
  crypto::Wipe(req.body);
  if (!resp) return Fail(resp.error().Wrap(kUnreachable));
  return resp;
}

}  // namespace

Result<MintedCode> MintCode(std::string_view gateway_url, std::string_view device_token,
                            const Transport& transport) {
  std::string token(text::TrimSpace(device_token));
  if (token.empty()) return Fail("this device has not been paired yet");
  httpc::Request req;
  req.headers = {{"X-Vesk-Token", token}};
  // Only the local copy is wiped here; the copy in the header is wiped inside PostSecret after the
  // exchange.
  crypto::Wipe(token);
  // The token never follows a redirect, so a 307 comes back as the reply itself and its empty body
  // fails to decode.
  req.redirects = httpc::Redirects::kNone;
  req.ca_file = transport.ca_file;
  auto resp = PostSecret(HTTPBase(gateway_url) + "/api/vesk/pair-code", "the device token",
                         "could not build the request", std::move(req));
  if (!resp) return Fail(resp.error());
  // The HTTP status is not consulted: a 4xx carrying a JSON "error" still yields that text.
  return ParseMintReply(resp->body);
}

Result<std::string> Enroll(std::string_view gateway_url, std::string_view code,
                           std::string_view device_id, std::string_view device_name,
                           std::string_view public_key, const Transport& transport) {
  httpc::Request req;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = EnrollBody(code, device_id, device_name, public_key);
  req.redirects = httpc::Redirects::kHttpsOnly;
  req.ca_file = transport.ca_file;
  auto resp = PostSecret(HTTPBase(gateway_url) + "/api/vesk/enroll", "the pairing code",
                         kUnreachable, std::move(req));
  if (!resp) return Fail(resp.error());
  return ParseEnrollReply(resp->body);
}

Result<MintedCode> ParseMintReply(std::string_view body) {
  std::string status, code, error;
  int64_t expires_in = 0;
  bool decoded = DecodeReply(body, [&](json::Fields& f) {
    f.String("status", status);
    f.String("code", code);
    f.Int("expires_in", expires_in);
    f.String("error", error);
  });
  // expires_in must be a JSON integer. A value of 1.5 or "600" fails the decode, while a missing
  // or null value leaves 0.
  if (!decoded) return Fail(kErrUnexpectedReply);
  // Status is compared exactly, so "Success" falls through to the generic failure.
  if (status == "success" && !code.empty()) return MintedCode{code, expires_in};
  return Fail(error.empty() ? "could not mint a pairing code" : text::Shown(error));
}

Result<std::string> ParseEnrollReply(std::string_view body) {
  std::string status, token, error;
  bool decoded = DecodeReply(body, [&](json::Fields& f) {
    f.String("status", status);
    f.String("device_token", token);
    f.String("error", error);
  });
  if (!decoded) return Fail(kErrUnexpectedReply);
  if (status == "success" && !token.empty()) return token;
  return Fail(error.empty() ? "pairing failed" : text::Shown(error));
}

}  // namespace vesk::pair
