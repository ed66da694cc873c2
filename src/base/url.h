// A small URL parser with the generic-URL reading the program relies on (Go's net/url):
// a scheme; an authority only after "//" (an empty host is kept); opaque forms such as
// "vesk:pair?code=1" recognised as such; query parsing with percent-decoding and "+" as a
// space; form encoding with sorted keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

struct Url {
  std::string scheme;    // lower-cased
  std::string opaque;    // "pair" in "vesk:pair" (no authority and no leading "/")
  std::string userinfo;  // raw "user:password" (without "@"), empty when absent
  bool has_userinfo = false;
  std::string host;            // "host:port" as written (brackets kept for IPv6)
  bool has_authority = false;  // the text had "//"
  std::string path;            // decoded path
  std::string raw_path;        // path as written
  std::string raw_query;       // after "?", without the "#" part
  bool force_query = false;
  std::string fragment;  // decoded

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
  // Reassembled text (Go's URL.String).
  std::string String() const;
};

using QueryValues = std::map<std::string, std::vector<std::string>>;

Result<Url> ParseUrl(std::string_view raw);
// Parses "a=1&b=x+y"; malformed escapes are skipped the way Go's ParseQuery does (the
// first error is returned alongside what was parsed).
QueryValues ParseQuery(std::string_view raw_query, Error* first_error = nullptr);
// The first value of `key`, or "".
std::string QueryGet(const QueryValues& q, const std::string& key);

// Percent-decoding; `plus_is_space` for query components.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);
// Query component escaping (space as "+").
std::string QueryEscape(std::string_view s);
// Path segment escaping (space as "%20").
std::string PathEscape(std::string_view s);
// Percent-encodes (upper-case hex) every byte but ASCII letters, digits and those in `kept`.
std::string PercentEscape(std::string_view s, std::string_view kept);
// "a=1&b=2" with keys sorted (Go's Values.Encode).
std::string EncodeQuery(const QueryValues& values);

// Exactly "127.0.0.1", "localhost" or "[::1]" (the bracketed form of a host:port): the
// names the dashboard answers to, and the only ones an MCP client forwards to.
bool IsDashboardHost(std::string_view host);

// True for the literal loopback hosts: "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view hostname);

}  // namespace vesk
