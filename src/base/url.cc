/*
 * Parses URL text into a Url record and rebuilds it, percent-encodes and decodes components, reads
 * and writes query strings, and classifies loopback hosts. ParseUrl works from the outside in: it
 * rejects control bytes, then strips and decodes the fragment, takes the scheme and splits off the
 * raw query. It then chooses an opaque form, an authority after "//", and finally the path,
 * decoding each with Unescape. EscapeWith is the one encoder behind the three escape functions.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace vesk {

namespace {

// Returns -1 for a non-hex byte so callers can reject the escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes are read as unsigned, so c >> 4 and c & 15 both index the 16-entry table; 0xE9 becomes
// "%E9". A space becomes "+" only with space_plus, otherwise "%20" unless kept lists it.
std::string EscapeWith(std::string_view s, std::string_view kept, bool space_plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == ' ' && space_plus) {
      out += '+';
    } else if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Besides letters and digits, the only bytes query and path escaping leave as they are.
constexpr std::string_view kUnreserved = "-_.~";

}  // namespace

std::string PercentEscape(std::string_view s, std::string_view kept) {
  return EscapeWith(s, kept, false);
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more bytes: in "ab%4" at i=2, i+2 equals the size, so the error quotes the
      // up to three bytes left, "%4".
      if (i + 2 >= s.size()) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail("invalid URL escape " + text::Quote(bad));
      }
      int a = HexVal(s[i + 1]), b = HexVal(s[i + 2]);
      if (a < 0 || b < 0) {
        return Fail("invalid URL escape " + text::Quote(std::string(s.substr(i, 3))));
      }
      // "%2F" gives 2*16+15 = 47, a '/'; i then skips both digits.
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return EscapeWith(s, kUnreserved, true); }
std::string PathEscape(std::string_view s) { return EscapeWith(s, kUnreserved, false); }

Result<Url> ParseUrl(std::string_view raw) {
  // The whole input, fragment included, is checked before any splitting.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) {
      return Fail("parse " + text::Quote(raw) + ": net/url: invalid control character in URL");
    }
  }
  Url u;
  std::string_view rest = raw;
  // The first '#' ends the URL; everything after it, even another '#', is the fragment.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), false);
    if (!frag) return Fail("parse " + text::Quote(raw) + ": " + frag.error().message());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("parse " + text::Quote(raw) + ": missing protocol scheme");
      u.scheme = text::AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Split after the fragment is gone, so a '?' inside the fragment is not a query; a bare trailing
  // '?' sets force_query so String() keeps it.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading '/', the rest is opaque ("vesk:pair" gives "pair"); without a
  // scheme the text falls through and becomes the path.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
  }
  // "//" starts an authority, except that a scheme-less "///x" stays a path. The authority ends at
  // the first '/', and userinfo is split at the last '@'.
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    std::string_view after;
    if (slash != std::string_view::npos) {
      after = auth.substr(slash);
      auth = auth.substr(0, slash);
    }
    u.has_authority = true;
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      u.has_userinfo = true;
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    // The host is percent-decoded while userinfo stays raw.
    auto host = Unescape(auth, false);
    if (!host) return Fail("parse " + text::Quote(raw) + ": " + host.error().message());
    u.host = *host;
    rest = after;
  }
  auto path = Unescape(rest, false);
  if (!path) return Fail("parse " + text::Quote(raw) + ": " + path.error().message());
  u.path = *path;
  // The path as written lets String() reproduce the original escapes.
  u.raw_path = std::string(rest);
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // A bracketed host yields the text inside the brackets, or all after '[' when no ']' follows;
  // otherwise everything from the last colon is dropped.
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  // A colon before the closing bracket is part of the IPv6 address, so "[::1]" has no port while
  // "[::1]:8787" gives "8787".
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (close != std::string_view::npos && colon < close) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || has_userinfo) {
      out += "//";
      if (has_userinfo) out += userinfo + "@";
      out += host;
    }
    std::string p = raw_path.empty() ? path : raw_path;
    // Puts a '/' between a host and a path that does not start with one.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

QueryValues ParseQuery(std::string_view raw, Error* first_error) {
  QueryValues out;
  bool have_error = false;
  // Empty pieces ("a=1&&b=2") are skipped; a piece with ';' is dropped and only the first failure
  // is stored, while later pieces are still parsed.
  for (const std::string& part : text::Split(raw, "&")) {
    if (part.empty()) continue;
    if (part.find(';') != std::string::npos) {
      if (!have_error && first_error) *first_error = Error("invalid semicolon separator in query");
      have_error = true;
      continue;
    }
    std::string_view kv = part;
    std::string_view k = kv, v;
    // A piece with no '=' is all key, with an empty value.
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) {
      k = kv.substr(0, eq);
      v = kv.substr(eq + 1);
    }
    auto key = Unescape(k, true);
    auto val = Unescape(v, true);
    if (!key || !val) {
      // The key's failure is reported when both fail.
      if (!have_error && first_error) *first_error = key ? val.error() : key.error();
      have_error = true;
      continue;
    }
    // Repeated keys append their values in order of appearance.
    out[*key].push_back(*val);
  }
  return out;
}

std::string QueryGet(const QueryValues& q, const std::string& key) {
  auto it = q.find(key);
  // A key with an empty value list also gives "".
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  // std::map visits keys in ascending byte order, so output is sorted by key while one key's
  // values keep their order.
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

bool IsDashboardHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool IsLoopbackHost(std::string_view hostname) {
  std::string h(hostname);
  // One pair of brackets is stripped. After that, only "localhost" in any case, an IPv4 address
  // whose first octet is 127 (the top byte after ntohl), or IPv6 ::1 count.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (text::AsciiLower(h) == "localhost") return true;
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

}  // namespace vesk
