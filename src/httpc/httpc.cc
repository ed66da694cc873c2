// libcurl does most of the work; what is ours is the proxy choice (libcurl ignores
// upper-case HTTP_PROXY and would proxy localhost), the body cap that ends the reading
// early without failing, and Go-style error texts.
//
// libcurl is loaded with dlopen on the first exchange, not linked: with its TLS, IDN, LDAP,
// SSH, Kerberos and compression libraries it is most of what the dynamic loader would map
// at every start, and most starts (an MCP client's launch among them) never make a request.
#include "httpc/httpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/clock.h"
#include "base/loopback_peer.h"
#include "base/text.h"
#include "base/url.h"

namespace vesk::httpc {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The few libcurl entry points used here, resolved once from the loaded library.
struct Curl {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads libcurl and initialises it, once per process (the first caller does it; the others
// wait). Never unloaded: libcurl keeps process-wide state. Gives the reason it cannot be
// used when it cannot.
Result<const Curl*> LoadCurl() {
  static const Result<const Curl*> loaded = []() -> Result<const Curl*> {
    auto cannot = [](const std::string& why) {
      return Fail(std::string("cannot load the HTTP library ") + kCurlLibrary + ": " + why);
    };
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = ::dlerror();
      std::string why = e ? e : "unknown error";
      // The loader's text usually repeats the name.
      const std::string prefix = std::string(kCurlLibrary) + ": ";
      if (why.starts_with(prefix)) why.erase(0, prefix.size());
      return cannot(why);
    }
    static Curl api;
    std::string missing;
    auto bind = [&](auto& fn, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (sym == nullptr && missing.empty()) missing = name;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_perform, "curl_easy_perform");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    CURLcode (*global_init)(long) = nullptr;
    bind(global_init, "curl_global_init");
    if (!missing.empty()) return cannot("it has no " + missing);
    if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return cannot("its start-up failed (" + std::to_string(static_cast<int>(rc)) + ")");
    }
    return &api;
  }();
  return loaded;
}

std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Parses an IPv4 or IPv6 literal into 16 bytes (IPv4 as ::ffff:a.b.c.d); false otherwise.
bool ParseIp(const std::string& s, unsigned char out[16], bool* v4) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

bool CidrContains(const std::string& cidr, const std::string& host) {
  size_t slash = cidr.find('/');
  unsigned char net[16], ip[16];
  bool net_v4 = false, ip_v4 = false;
  if (!ParseIp(cidr.substr(0, slash), net, &net_v4) || !ParseIp(host, ip, &ip_v4)) return false;
  char* end = nullptr;
  long bits = std::strtol(cidr.c_str() + slash + 1, &end, 10);
  if (end == cidr.c_str() + slash + 1 || *end != '\0' || bits < 0) return false;
  if (net_v4) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

std::string StripBrackets(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// Whether NO_PROXY exempts host:port (the rules of the Go standard library's reading).
bool NoProxyMatches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  unsigned char ip_buf[16];
  bool v4 = false;
  bool host_is_ip = ParseIp(host, ip_buf, &v4);
  for (const std::string& raw : text::Split(no_proxy, ",")) {
    std::string entry = text::AsciiLower(text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_is_ip && CidrContains(entry, host)) return true;
      continue;
    }
    std::string entry_host = entry, entry_port;
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && entry.find(']') != std::string::npos) {
      if (colon < entry.find(']')) colon = std::string::npos;
    } else if (colon != std::string::npos && entry.find(':') != colon) {
      colon = std::string::npos;  // a bare IPv6 address
    }
    if (colon != std::string::npos) {
      entry_host = entry.substr(0, colon);
      entry_port = entry.substr(colon + 1);
    }
    entry_host = StripBrackets(entry_host);
    if (entry_host.empty()) continue;
    if (!entry_port.empty() && entry_port != port) continue;
    unsigned char e_ip[16];
    bool e_v4 = false;
    if (ParseIp(entry_host, e_ip, &e_v4)) {
      if (host_is_ip && std::memcmp(e_ip, ip_buf, 16) == 0) return true;
      continue;
    }
    if (entry_host.rfind("*.", 0) == 0) entry_host = entry_host.substr(1);
    if (entry_host.front() == '.') {
      if (host.size() > entry_host.size() &&
          host.compare(host.size() - entry_host.size(), entry_host.size(), entry_host) == 0) {
        return true;
      }
      continue;
    }
    if (host == entry_host) return true;
    std::string dotted = "." + entry_host;
    if (host.size() > dotted.size() &&
        host.compare(host.size() - dotted.size(), dotted.size(), dotted) == 0) {
      return true;
    }
  }
  return false;
}

struct Exchange {
  const Request* request = nullptr;
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  Time deadline;                 // the end of the whole exchange
  bool via_proxy = false;        // a proxy is set for hosts off this machine
  std::optional<Error> refused;  // what before_send or the listener check said
  Response response;
  bool stopped_at_cap = false;
  bool header_done = false;  // a final (non-1xx) header block arrived
  long block_status = 0;
  bool block_has_location = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->header_done = false;
    ex->block_has_location = false;
    size_t sp = line.find(' ');
    ex->block_status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (text::AsciiLower(line.substr(0, 9)) == "location:") {
    ex->block_has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    bool redirect_followed = ex->request->redirects != Redirects::kNone &&
                             ex->block_status >= 300 && ex->block_status < 400 &&
                             ex->block_has_location;
    if (ex->block_status >= 200 && !redirect_followed) ex->header_done = true;
  }
  return size * n;
}

// An address as libcurl writes it, without an IPv6 zone ("fe80::1%2").
std::optional<IpEndpoint> CurlEndpoint(const char* ip, int port) {
  std::string text = ip ? ip : "";
  text = text.substr(0, text.find('%'));
  return IpEndpoint::Parse(text, port);
}

// Plaintext to a loopback address only to a listener of our own (see the header).
Status CheckPlaintextPeer(const Exchange& ex, const char* remote_ip, const char* local_ip,
                          int remote_port, int local_port) {
  // The scheme of the connection this request goes on (after any redirect); when libcurl
  // cannot tell, it is taken for plain http.
  char* scheme = nullptr;
  if (ex.curl->easy_getinfo(ex.handle, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
      text::EqualFold(scheme, "https")) {
    return Ok();
  }
  // Through a proxy, the connection is the proxy's, a peer the user named; only a host of
  // this machine, which never goes through one, is connected to directly.
  if (ex.via_proxy) {
    char* effective = nullptr;
    if (ex.curl->easy_getinfo(ex.handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr) {
      auto url = ParseUrl(effective);
      if (url && !IsLoopbackHost(text::AsciiLower(url->Hostname()))) return Ok();
    }
  }
  auto peer = CurlEndpoint(remote_ip, remote_port);
  auto self = CurlEndpoint(local_ip, local_port);
  if (peer && !IsLoopbackAddress(*peer)) return Ok();
  if (!peer || !self) {
    return Fail("could not tell who owns the " + ex.request->peer_name + " at " +
                (remote_ip ? remote_ip : "") + ":" + std::to_string(remote_port) +
                ": the connection's addresses are unknown");
  }
  return CheckLoopbackPeer(*self, *peer, ex.request->peer_name, RealClock(), ex.deadline);
}

int OnConnected(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto* ex = static_cast<Exchange*>(user);
  Status s = Ok();
  if (ex->request->before_send) {
    s = ex->request->before_send(Connection{remote_ip ? remote_ip : "", remote_port});
  }
  if (s) s = CheckPlaintextPeer(*ex, remote_ip, local_ip, remote_port, local_port);
  if (s) return CURL_PREREQFUNC_OK;
  ex->refused = s.error();
  return CURL_PREREQFUNC_ABORT;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->header_done = true;
  std::string& body = ex->response.body;
  size_t room = ex->request->max_body - body.size();
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  body.append(data, room);
  ex->response.truncated = true;
  ex->stopped_at_cap = true;
  return 0;  // ends the transfer; not an error for our caller
}

// Header names are tokens; values may hold no control character but a tab. Anything else
// could end the header line early and smuggle in another one.
bool ValidHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool ValidHeaderValue(const std::string& value) {
  for (unsigned char c : value) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string OpName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = text::AsciiLower(method);
  op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

std::string ProxyFor(const std::string& url) {
  auto parsed = ParseUrl(url);
  if (!parsed) return "";
  std::string host = text::AsciiLower(parsed->Hostname());
  if (host.empty() || IsLoopbackHost(host)) return "";
  std::string proxy;
  std::string port = parsed->Port();
  if (parsed->scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
    if (port.empty()) port = "443";
  } else if (parsed->scheme == "http") {
    const char* cgi = std::getenv("REQUEST_METHOD");
    proxy =
        (cgi != nullptr && *cgi != '\0') ? Env("", "http_proxy") : Env("HTTP_PROXY", "http_proxy");
    if (port.empty()) port = "80";
  } else {
    return "";
  }
  if (proxy.empty()) return "";
  if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), host, port)) return "";
  auto p = ParseUrl(proxy);
  if (!p || p->scheme.empty() ||
      (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" &&
       p->scheme != "socks5h")) {
    return "http://" + proxy;
  }
  // A SOCKS5 proxy is given the host name to resolve, as the platform's other clients do;
  // libcurl's "socks5" would resolve it here and hand over only the address.
  if (p->scheme == "socks5") proxy = "socks5h" + proxy.substr(proxy.find(':'));
  return proxy;
}

Result<Response> Do(const Request& request) {
  std::string op = OpName(request.method);
  auto fail = [&](const std::string& cause) {
    return Fail(op + " " + text::Quote(request.url) + ": " + cause);
  };
  auto api = LoadCurl();
  if (!api) return fail(api.error().message());
  const Curl& c = **api;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(c.easy_init(), c.easy_cleanup);
  if (!curl) return fail("cannot start an http client");
  CURL* h = curl.get();
  Exchange ex;
  ex.request = &request;
  ex.curl = &c;
  ex.handle = h;
  ex.deadline = RealClock().Now() + request.timeout;
  char errbuf[CURL_ERROR_SIZE] = {0};

  auto parsed = ParseUrl(request.url);
  if (!parsed) return fail(parsed.error().message());
  bool https = parsed->scheme == "https";
  if (!https && parsed->scheme != "http") {
    return fail("unsupported protocol scheme " + text::Quote(parsed->scheme));
  }
  if (parsed->Hostname().empty()) return fail("http: no Host in request URL");
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderName(name))
      return fail("net/http: invalid header field name " + text::Quote(name));
    if (!ValidHeaderValue(value)) {
      return fail("net/http: invalid header field value for " + text::Quote(name));
    }
  }

  std::string proxy = request.direct ? "" : ProxyFor(request.url);
  ex.via_proxy = !proxy.empty();
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = c.slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise add "Expect: 100-continue" for larger bodies.
  headers = c.slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, c.slist_free_all);

  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" turns the environment's proxy off
  // The proxy stays set across redirects: a redirect to this machine still goes direct. This
  // also keeps libcurl from reading NO_PROXY itself (ProxyFor has applied it already).
  c.easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.ca_file.empty()) {
    // Only these roots: the built-in certificate folder would add the system's beside them.
    c.easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    c.easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Our headers (the device token among them) never go to a proxy in its CONNECT request.
  c.easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  c.easy_setopt(h, CURLOPT_USERAGENT, "orvel-vesk");
  c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  switch (request.redirects) {
    case Redirects::kNone:
      c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      break;
    case Redirects::kHttpsOnly:
      c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
      c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
      break;
    case Redirects::kFollow:
      c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
      c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
      break;
  }
  if (request.method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET" && !request.method.empty()) {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Any request may come to plain http (the first or a redirect), except one that starts on
  // https: redirects never lead from there down to http.
  if (request.before_send || !https) {
    // A libcurl older than 7.80 has no such hook: the check could not run, so nothing goes.
    if (c.easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected) != CURLE_OK ||
        c.easy_setopt(h, CURLOPT_PREREQDATA, &ex) != CURLE_OK) {
      return fail("this libcurl cannot check a connection before sending (7.80 or later needed)");
    }
  }

  CURLcode rc = c.easy_perform(h);
  if (ex.refused) return Fail(*ex.refused);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = status;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped_at_cap)) {
    return std::move(ex.response);
  }
  std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : c.easy_strerror(rc);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '.')) cause.pop_back();
  // libcurl's sentences begin with a capital; keep acronyms such as "URL" and "SSL".
  if (cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      std::islower(static_cast<unsigned char>(cause[1]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  // libcurl's text may quote what the peer sent (a certificate's name): shown escaped.
  cause = text::Shown(cause);
  if (ex.header_done && status > 0) {
    ex.response.body_error = cause;
    return std::move(ex.response);
  }
  return fail(cause);
}

}  // namespace vesk::httpc
