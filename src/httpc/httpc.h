// A small blocking HTTP client for the platform's endpoints, over libcurl.
//
// One call is one exchange with a time-out that covers all of it (connect, TLS, request,
// reply, body) and a cap on the body bytes kept. TLS is verified against the system roots
// (or `ca_file` when given). The proxy is worked out here rather than by libcurl, the way
// the rest of the platform's clients read the environment: HTTPS_PROXY/https_proxy for
// https, HTTP_PROXY/http_proxy for http (upper case first; HTTP_PROXY is ignored when
// REQUEST_METHOD is set), NO_PROXY/no_proxy for exceptions, and never for a loopback host
// (localhost, 127.0.0.0/8, ::1), not even after a redirect. Only http and https are
// spoken, over TLS 1.2 or later; a header name or value that could break its line
// (control characters other than tab) is refused before anything is sent.
//
// A connection that would carry the request in the clear (http, not through TLS) to a
// loopback address is checked once it is made, before the request goes: the socket that
// accepted it must belong to this process's effective user (base/loopback_peer.h). One of
// another account gets nothing, and Do fails with "the <peer_name> at 127.0.0.1:P belongs
// to another user (uid N)". A proxy the environment names is the user's own choice of peer
// and is not asked for its owner (a host of this machine never goes through one).
//
// libcurl (libcurl.so.4; `before_send` and plain http need 7.80 or later) is loaded on the first
// call, not at the program's start; when it cannot be loaded, every call fails with "cannot load
// the HTTP library libcurl.so.4: " and the loader's reason as its cause, and nothing is sent.
//
// Errors read like "Post \"http://127.0.0.1:1/x\": <cause>". A failure after the reply's
// header arrived is not an error: the response comes back with what was read and
// `body_error` set, so callers decide whether a short body matters.
//
// Thread-safety: Do may be called from any thread; each call has its own handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::httpc {

enum class Redirects {
  kFollow,     // up to 10, http or https (never from https down to http)
  kHttpsOnly,  // up to 10, only to https targets
  kNone,       // the first reply is the answer
};

// The far end of a connection that is made and has carried nothing yet.
struct Connection {
  std::string remote_ip;
  int remote_port = 0;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST (an empty body is sent as Content-Length: 0)
  std::chrono::milliseconds timeout{20000};
  size_t max_body = 8192;  // bytes of the reply body kept; the reading stops there
  Redirects redirects = Redirects::kFollow;
  std::string ca_file;  // PEM roots to trust instead of the system's; empty: system roots
  bool direct = false;  // never through a proxy, whatever the environment says
  // Optional: called once the connection is made, before the request is sent on it. An
  // error ends the exchange with nothing sent, and Do gives that error as it is.
  std::function<Status(const Connection&)> before_send;
  // What the far end is called when a plaintext loopback listener is not ours; Do gives that
  // refusal as it is, like an error of before_send (which runs first).
  std::string peer_name = "server";
};

struct Response {
  long status = 0;
  std::string body;        // at most max_body bytes
  bool truncated = false;  // the body went on past max_body
  std::string body_error;  // set when reading the body failed part way
};

Result<Response> Do(const Request& request);

// The proxy URL the environment asks for when reaching `url`, or "" for a direct
// connection. Exposed for tests and diagnostics.
std::string ProxyFor(const std::string& url);

}  // namespace vesk::httpc
