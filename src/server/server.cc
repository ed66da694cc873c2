// The route table, the origin guard and the handlers of the dashboard server. The HTTP
// plumbing is in http.cc, file downloads in files.cc, the ledger reads in ledger.cc.
#include "server/server.h"

#include <algorithm>
#include <climits>
#include <map>
#include <unordered_map>

#include "base/task.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "pairqr/pairqr.h"
#include "server/assets.h"
#include "server/files.h"
#include "server/http.h"
#include "server/ledger.h"
#include "server/replies.h"

namespace vesk::server {
using internal::HttpRequest;
using internal::HttpResponse;
using internal::TextError;

namespace {

// Request body caps chosen per path by the body_cap lambda in the constructor: 1 << 20 is 1 MiB
// for most routes, and the large cap of 128 MiB is only for "/api/workspace/write" and
// "/api/agent".
constexpr int64_t kSmallBodyCap = 1 << 20;
constexpr int64_t kLargeBodyCap = 128 << 20;
// The most bytes ShareRoute reads from the workspace for one share; a longer file is sent cut
// short and the reply then carries "truncated": true.
constexpr int64_t kShareLimit = 8388608;
// The read size an agent "read" gets when its max_bytes is zero or negative; the result is then
// also held to kAgentReadCap.
constexpr int64_t kAgentReadDefault = 1048576;
// The image size passed to pairqr::PNG when PairQrRoute draws the pairing payload.
constexpr int kQrSize = 384;
// Prefixes of the journal detail: the UI one for pause and update, the window one for vault, each
// followed by "ok" or "failed".
constexpr const char* kEmDashUi = "from the local UI \u2014 ";
constexpr const char* kEmDashWindow = "from the local window \u2014 ";

// These paths must match the image entries of the route table, because Guard lets cross-site and
// same-site GET or HEAD requests through only for "/" and the paths accepted here.
bool IsImageRoute(std::string_view path) {
  return path == "/brand/vesk-white.png" || path == "/brand/vesk-black.png" ||
         path == "/brand/vesk-icon.png" || path == "/favicon.ico";
}

// A map-built reply: keys in lexical order.
Json Obj(std::map<std::string, Json> members) { return json::SortedObject(members); }

// A callback's record as the route writes it: a map, keys in lexical order.
Json Record(Json j) {
  // Sorting the record's keys makes callback replies come out in the same lexical key order as the
  // replies built with Obj.
  json::SortKeys(j);
  return j;
}

// Every JSON reply ends with a newline and leaves the status at the HttpResponse default; errors
// from callbacks travel in the body, not in the status.
HttpResponse WriteJson(const Json& value) {
  HttpResponse r;
  r.Set("Content-Type", "application/json");
  r.body = json::Write(value);
  r.body += '\n';
  return r;
}

// Whether a reply record's "ok" member is the boolean `value`.
bool OkIs(const Json& rec, bool value) {
  // Anything but an object with a boolean "ok" gives false for both values, so a string "true"
  // counts as neither ok nor not ok: PauseRoute then logs "failed", while UpdateRoute logs "ok".
  if (!rec.is_object()) return false;
  auto it = rec.find("ok");
  return it != rec.end() && it->is_boolean() && it->get<bool>() == value;
}

// Used whenever the body or one of its members does not decode, before any callback runs.
HttpResponse BadRequest() { return TextError(400, "bad request"); }

// The request body as one JSON object (null reads as an empty one).
Result<Json> BodyObject(const HttpRequest& req) {
  // A JSON null body is read as an empty object so that all members keep their defaults; an array,
  // string or number fails with a message naming its JSON type.
  auto j = json::Parse(req.body);
  if (!j) return Fail(j.error());
  if (j->is_null()) return Json::object();
  if (!j->is_object())
    return Fail("json: cannot unmarshal " + std::string(json::TypeName(*j)) +
                " into a request record");
  return std::move(*j);
}

// Decodes the named text members of a body; false when it does not decode.
bool DecodeStrings(const HttpRequest& req,
                   std::initializer_list<std::pair<const char*, std::string*>> fields) {
  // A body that is not an object and a member of the wrong type both give false, and every caller
  // answers those with 400.
  auto body = BodyObject(req);
  if (!body) return false;
  json::Fields f(*body);
  for (auto& [name, out] : fields) f.String(name, *out);
  return f.ok();
}

// The host of a "host[:port]" text: a bracketed IPv6 host is cut at the ":" after its
// "]"; otherwise the text is cut at its last ":" unless that is the first character.
std::pair<std::string_view, std::string_view> CutPort(std::string_view hp) {
  // Examples: "[::1]:8080" gives "[::1]" and "8080"; "[::1]" keeps the whole text with no port;
  // "localhost:80" gives "localhost" and "80"; ":80" has its colon at index 0 and stays whole as
  // the host.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close != std::string_view::npos && close + 1 < hp.size() && hp[close + 1] == ':') {
      return {hp.substr(0, close + 1), hp.substr(close + 2)};
    }
    return {hp, {}};
  }
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && colon > 0)
    return {hp.substr(0, colon), hp.substr(colon + 1)};
  return {hp, {}};
}

int Atoi(const std::string& s) {
  // strconv.Atoi: optional sign, decimal digits, in range; anything else is 0 here.
  if (s.empty()) return 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // Stopping once v passes INT_MAX + 1 keeps the long long from overflowing on long digit runs
    // and still lets "-2147483648" through.
    if (v > INT_MAX + 1LL) return 0;
  }
  if (s[0] == '-') v = -v;
  // After the sign, only INT_MIN may use the extra unit: "+2147483648" reaches here as 2147483648
  // and gives 0.
  if (v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

}  // namespace

// Written straight into one buffer: the page polls the list every 3 seconds and local
// clients may poll it much faster.
std::string internal::ConsentListJson(const std::vector<consent::Request>& history,
                                      const std::vector<consent::Request>& pending) {
  // The reserve is an estimate: 32 bytes for the outer object, 96 per request for keys and
  // punctuation plus its text lengths; e.g. one request with 40 bytes of text gives 168, then 189
  // with the added eighth for escapes.
  std::string out;
  size_t size = 32;
  for (const auto* list : {&history, &pending}) {
    for (const auto& r : *list) {
      size += 96 + r.id.size() + r.kind.size() + r.path.size() + r.detail.size() +
              r.created.size() + r.decision.size();
    }
  }
  out.reserve(size + size / 8);
  // Appends the key text with its leading punctuation, then the value as a quoted, escaped JSON
  // string.
  auto member = [&out](const char* name, const std::string& value) {
    out += name;
    json::AppendString(out, value);
  };
  // id, kind and created are always written; path, detail and decision only when non-empty, so
  // their absence means empty. An empty vector becomes "[]".
  auto list = [&](const std::vector<consent::Request>& requests) {
    out += '[';
    for (size_t i = 0; i < requests.size(); ++i) {
      const consent::Request& r = requests[i];
      if (i) out += ',';
      member("{\"id\":", r.id);
      member(",\"kind\":", r.kind);
      if (!r.path.empty()) member(",\"path\":", r.path);
      if (!r.detail.empty()) member(",\"detail\":", r.detail);
      member(",\"created\":", r.created);
      if (!r.decision.empty()) member(",\"decision\":", r.decision);
      out += '}';
    }
    out += ']';
  };
  // With no requests at all the body is {"history":[],"pending":[]} and a newline.
  out += "{\"history\":";
  list(history);
  out += ",\"pending\":";
  list(pending);
  out += "}\n";
  return out;
}

// Every field is written, empty or false ones included, so the page always finds each key.
Json Status::ToJson() const {
  Json j = Json::object();
  j["connected"] = Connected;
  j["gateway"] = Gateway;
  j["device_id"] = DeviceID;
  j["device_name"] = DeviceName;
  j["workspace"] = Workspace;
  j["listen"] = Listen;
  j["last_error"] = LastError;
  j["unlinked"] = Unlinked;
  j["journal_ok"] = JournalOK;
  j["build"] = Build;
  j["latest_build"] = LatestBuild;
  j["update_available"] = UpdateAvailable;
  j["update_url"] = UpdateURL;
  j["update_required"] = UpdateRequired;
  j["update_plan"] = UpdatePlan;
  j["update_kind"] = UpdateKind;
  j["vault_exists"] = VaultExists;
  j["vault_unlocked"] = VaultUnlocked;
  j["paused"] = Paused;
  j["paired"] = Paired;
  j["portal_url"] = PortalURL;
  return j;
}

// "artifacts" is always an array, empty when there are none; "note" appears only when set.
Json JobView::ToJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["title"] = Title;
  j["state"] = State;
  j["progress"] = Progress;
  j["artifacts"] = Json::array();
  for (const auto& a : Artifacts) j["artifacts"].push_back(a);
  j["undoable"] = Undoable;
  j["cancelable"] = Cancelable;
  j["undone"] = Undone;
  j["updated_at"] = UpdatedAt;
  if (!Note.empty()) j["note"] = Note;
  return j;
}

// A body that is not an object is refused outright; member type errors come back as the Fields
// error, and absent members keep the struct's defaults.
Result<AgentRequest> AgentRequest::FromJson(const Json& body) {
  if (!body.is_object()) return Fail("the request is not a JSON object");
  AgentRequest r;
  json::Fields f(body);
  f.String("op", r.op);
  f.String("path", r.path);
  f.String("content", r.content);
  f.Int("max_bytes", r.max_bytes);
  f.StringList("argv", r.argv);
  f.String("dir", r.dir);
  f.String("write_dir", r.write_dir);
  f.Int("timeout_sec", r.timeout_sec);
  f.String("query", r.query);
  f.Int("limit", r.limit);
  if (!f.ok()) return Fail(f.error());
  return r;
}

// Only "op" is always written; empty texts, an empty argv and zero numbers are left out, so a zero
// limit or timeout is indistinguishable from an absent one.
Json AgentRequest::ToJson() const {
  Json j = Json::object();
  j["op"] = op;
  if (!path.empty()) j["path"] = path;
  if (!content.empty()) j["content"] = content;
  if (max_bytes != 0) j["max_bytes"] = max_bytes;
  if (!argv.empty()) j["argv"] = argv;
  if (!dir.empty()) j["dir"] = dir;
  if (!write_dir.empty()) j["write_dir"] = write_dir;
  if (timeout_sec != 0) j["timeout_sec"] = timeout_sec;
  if (!query.empty()) j["query"] = query;
  if (limit != 0) j["limit"] = limit;
  return j;
}

// Holds the per-server state: the HTTP engine that calls Handle for each request, the ledger cache
// behind VerifyLedger, the pairing code and the two background task groups.
struct Server::Impl {
  explicit Impl(Server* srv);
  // The engine is closed before the task groups are joined; the ask tasks were started with the
  // engine's shutdown token, so their waits are tied to it.
  ~Impl() {
    engine.Close();
    asks.StopAndJoin();
    reconnects.StopAndJoin();
  }

  HttpResponse Handle(HttpRequest& req);
  std::optional<HttpResponse> Guard(const HttpRequest& req) const;
  // Logging is a no-op when the server has no journal, so routes log without checking for one.
  void Log(std::string_view action, std::string_view detail, std::string_view decision) {
    if (s->Journal) s->Journal->Append(action, detail, decision);
  }

  HttpResponse Page(const HttpRequest& req);
  HttpResponse Image(const std::string& png);
  HttpResponse StatusRoute();
  HttpResponse PauseRoute(const HttpRequest& req);
  HttpResponse UpdateRoute(const HttpRequest& req);
  HttpResponse VaultRoute(const HttpRequest& req);
  HttpResponse PairRoute(const HttpRequest& req);
  HttpResponse ActivityRoute();
  HttpResponse DoctorRoute();
  HttpResponse JobRoute(const HttpRequest& req, const ReplyFn& fn, const char* unavailable);
  HttpResponse ShareRoute(const HttpRequest& req);
  HttpResponse ReconnectRoute(const HttpRequest& req);
  HttpResponse ListRoute(const HttpRequest& req);
  HttpResponse FileRoute(const HttpRequest& req);
  HttpResponse WriteRoute(const HttpRequest& req);
  HttpResponse ConsentRoute(const HttpRequest& req);
  HttpResponse AskRoute(const HttpRequest& req);
  HttpResponse JournalRoute(const HttpRequest& req);
  HttpResponse PairCodeRoute();
  HttpResponse PairQrRoute();
  HttpResponse PolicyRoute(const HttpRequest& req);
  HttpResponse AgentRoute(const HttpRequest& req);

  Server* s;
  internal::Engine engine;
  internal::ChainCache chain;

  std::mutex pair_mu;  // held for the whole of "/api/pair/code"
  // An empty pair_code means no code has been minted yet; pair_code, pair_base and pair_until are
  // read and written only under pair_mu.
  std::string pair_code;
  std::string pair_base;
  Time pair_until{};

  TaskGroup reconnects;  // "/api/tunnel/reconnect" callbacks
  TaskGroup asks;        // "/api/consent/ask" questions; joined at shutdown
};

// Wires the engine to this object: per-path body caps, disconnect watching only for "/api/agent",
// every request routed through Handle, and the server's steady_now when set, otherwise the steady
// clock.
Server::Impl::Impl(Server* srv)
    : s(srv),
      engine(internal::Routes{
          .body_cap =
              [](const std::string& path) {
                return (path == "/api/workspace/write" || path == "/api/agent") ? kLargeBodyCap
                                                                                : kSmallBodyCap;
              },
          .watch_disconnect = [](const std::string& path) { return path == "/api/agent"; },
          .handle = [this](HttpRequest& req) { return Handle(req); },
          .steady_now =
              [this] { return s->steady_now ? s->steady_now() : std::chrono::steady_clock::now(); },
      }) {}

// The checks run in order Host, Origin, Sec-Fetch-Site, and any one failing gives 403; a request
// with no Origin and no Sec-Fetch-Site is judged by its Host alone.
std::optional<HttpResponse> Server::Impl::Guard(const HttpRequest& req) const {
  auto forbidden = [] { return TextError(403, "forbidden origin"); };
  // The Host must name a loopback host, so that a page reached through DNS rebinding
  // cannot read anything.
  if (!IsDashboardHost(CutPort(req.Get("Host")).first)) return forbidden();
  // An Origin, when present, must be the dashboard's own.
  std::string origin = req.Get("Origin");
  if (!origin.empty()) {
    std::string_view o = origin;
    if (o.substr(0, 7) != "http://") return forbidden();
    o.remove_prefix(7);
    if (o.find_first_of("/?#@") != std::string_view::npos) return forbidden();
    auto [host, port] = CutPort(o);
    if (!IsDashboardHost(host)) return forbidden();
    if (port.empty()) port = "80";
    if (port != std::to_string(engine.Port())) return forbidden();
  }
  // A page's image or form that reaches a route sends no usable Origin, but the browser
  // says where it comes from. Following a link to the dashboard stays possible.
  std::string site = req.Get("Sec-Fetch-Site");
  // "same-origin", "none" or a missing header pass; the two cross-page values pass only for a GET
  // or HEAD of the page itself or an image.
  if (site == "cross-site" || site == "same-site") {
    bool navigable = (req.method == "GET" || req.method == "HEAD") &&
                     (req.path == "/" || IsImageRoute(req.path));
    if (!navigable) return forbidden();
  }
  return std::nullopt;
}

// Guard runs before every route, the page and images included; then an exact path match in the
// table wins, whatever the method, and each route checks its own method.
HttpResponse Server::Impl::Handle(HttpRequest& req) {
  if (auto refused = Guard(req)) return std::move(*refused);
  using Route = HttpResponse (*)(Impl&, HttpRequest&);
  // A static table built once; the capture-free lambdas convert to plain function pointers that
  // take the Impl explicitly.
  static const std::unordered_map<std::string, Route> kRoutes = {
      {"/brand/vesk-white.png",
       [](Impl& i, HttpRequest&) { return i.Image(internal::WordmarkWhitePng()); }},
      {"/brand/vesk-black.png",
       [](Impl& i, HttpRequest&) { return i.Image(internal::WordmarkBlackPng()); }},
      {"/brand/vesk-icon.png", [](Impl& i, HttpRequest&) { return i.Image(internal::IconPng()); }},
      {"/favicon.ico", [](Impl& i, HttpRequest&) { return i.Image(internal::IconPng()); }},
      {"/api/status", [](Impl& i, HttpRequest&) { return i.StatusRoute(); }},
      {"/api/pause", [](Impl& i, HttpRequest& r) { return i.PauseRoute(r); }},
      {"/api/update", [](Impl& i, HttpRequest& r) { return i.UpdateRoute(r); }},
      {"/api/workspace/list", [](Impl& i, HttpRequest& r) { return i.ListRoute(r); }},
      {"/api/workspace/file", [](Impl& i, HttpRequest& r) { return i.FileRoute(r); }},
      {"/api/workspace/write", [](Impl& i, HttpRequest& r) { return i.WriteRoute(r); }},
      {"/api/agent", [](Impl& i, HttpRequest& r) { return i.AgentRoute(r); }},
      {"/api/consent", [](Impl& i, HttpRequest& r) { return i.ConsentRoute(r); }},
      {"/api/consent/ask", [](Impl& i, HttpRequest& r) { return i.AskRoute(r); }},
      {"/api/journal", [](Impl& i, HttpRequest& r) { return i.JournalRoute(r); }},
      {"/api/activity", [](Impl& i, HttpRequest&) { return i.ActivityRoute(); }},
      {"/api/doctor", [](Impl& i, HttpRequest&) { return i.DoctorRoute(); }},
      {"/api/undo",
       [](Impl& i, HttpRequest& r) { return i.JobRoute(r, i.s->Undo, "undo unavailable"); }},
      {"/api/cancel",
       [](Impl& i, HttpRequest& r) { return i.JobRoute(r, i.s->Cancel, "cancel unavailable"); }},
      {"/api/share", [](Impl& i, HttpRequest& r) { return i.ShareRoute(r); }},
      {"/api/vault", [](Impl& i, HttpRequest& r) { return i.VaultRoute(r); }},
      {"/api/pair", [](Impl& i, HttpRequest& r) { return i.PairRoute(r); }},
      {"/api/pair/code", [](Impl& i, HttpRequest&) { return i.PairCodeRoute(); }},
      {"/api/pair/qr", [](Impl& i, HttpRequest&) { return i.PairQrRoute(); }},
      {"/api/tunnel/reconnect", [](Impl& i, HttpRequest& r) { return i.ReconnectRoute(r); }},
      {"/api/policy", [](Impl& i, HttpRequest& r) { return i.PolicyRoute(r); }},
  };
  if (auto it = kRoutes.find(req.path); it != kRoutes.end()) return it->second(*this, req);
  // A path that is not in its clean form is sent to the clean one first.
  std::string clean = text::CleanPath(req.path);
  // A trailing slash of the request is put back after cleaning, unless the cleaned path is "/", so
  // a path already in clean form with a slash does not redirect to itself.
  if (req.path.size() > 1 && req.path.back() == '/' && clean != "/") clean += '/';
  // The redirect keeps the raw query string; a path already clean falls through to Page, which
  // answers 404 for anything but "/".
  if (clean != req.path) {
    HttpResponse r;
    r.status = 301;
    std::string location = clean;
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    r.Set("Location", location);
    return r;
  }
  return Page(req);
}

// ---- page and images

HttpResponse Server::Impl::Page(const HttpRequest& req) {
  // "/" is the only page path.
  if (req.path != "/") return TextError(404, "404 page not found");
  HttpResponse r;
  r.Set("Content-Type", "text/html; charset=utf-8");
  // No other site may frame the dashboard and steer clicks onto Approve or the allow-list.
  r.Set("X-Frame-Options", "DENY");
  r.Set("Content-Security-Policy", "frame-ancestors 'none'");
  r.body = internal::PageHtml();
  return r;
}

HttpResponse Server::Impl::Image(const std::string& png) {
  HttpResponse r;
  r.Set("Content-Type", "image/png");
  // The brand images are served with a one-day (86400 seconds) public cache lifetime.
  r.Set("Cache-Control", "public, max-age=86400");
  r.body = png;
  return r;
}

// ---- relay routes

HttpResponse Server::Impl::StatusRoute() {
  // Each relay route answers 503 when its callback is not set.
  if (!s->StatusFn) return TextError(503, "status unavailable");
  return WriteJson(s->StatusFn().ToJson());
}

// An empty or absent action means "status". A callback error is returned with "ok": false and is
// not journalled; a returned record is journalled as ok or failed by its own "ok" member.
HttpResponse Server::Impl::PauseRoute(const HttpRequest& req) {
  if (!s->Pause) return TextError(503, "pause unavailable");
  std::string action;
  if (!DecodeStrings(req, {{"action", &action}})) return BadRequest();
  if (action.empty()) action = "status";
  auto rec = s->Pause(action);
  if (!rec) return WriteJson(Obj({{"error", rec.error().message()}, {"ok", false}}));
  Log("agent." + action, std::string(kEmDashUi) + (OkIs(*rec, true) ? "ok" : "failed"), "local-ui");
  return WriteJson(Record(std::move(*rec)));
}

// Unlike PauseRoute, the journal entry is written before the callback error is looked at, so a
// failed call is journalled too.
HttpResponse Server::Impl::UpdateRoute(const HttpRequest& req) {
  if (!s->Update) return TextError(503, "update unavailable");
  std::string action;
  if (!DecodeStrings(req, {{"action", &action}})) return BadRequest();
  if (action.empty()) action = "status";
  auto rec = s->Update(action);
  bool failed = !rec || OkIs(*rec, false);
  Log("agent.update." + action, std::string(kEmDashUi) + (failed ? "failed" : "ok"), "local-ui");
  if (!rec) return WriteJson(Obj({{"error", rec.error().message()}, {"ok", false}}));
  return WriteJson(Record(std::move(*rec)));
}

// An empty action means "unlock". A callback error is neither journalled nor given an "ok" member.
HttpResponse Server::Impl::VaultRoute(const HttpRequest& req) {
  if (!s->Vault) return TextError(503, "private mode unavailable");
  std::string action, passphrase;
  if (!DecodeStrings(req, {{"action", &action}, {"passphrase", &passphrase}})) return BadRequest();
  if (action.empty()) action = "unlock";
  auto rec = s->Vault(action, passphrase);
  // The passphrase's bytes are overwritten once the callback has returned, before anything else
  // happens.
  std::fill(passphrase.begin(), passphrase.end(), '\0');
  if (!rec) return WriteJson(Obj({{"error", rec.error().message()}}));
  Log("private." + action, std::string(kEmDashWindow) + (OkIs(*rec, true) ? "ok" : "failed"),
      "local-ui");
  return WriteJson(Record(std::move(*rec)));
}

// Pairing answers "paired" only when the callback succeeds, and nothing is journalled here.
HttpResponse Server::Impl::PairRoute(const HttpRequest& req) {
  if (!s->Pair) return TextError(503, "pairing unavailable");
  std::string code;
  if (!DecodeStrings(req, {{"code", &code}})) return BadRequest();
  if (auto st = s->Pair(code); !st) return WriteJson(Obj({{"error", st.error().message()}}));
  return WriteJson(Obj({{"status", "paired"}}));
}

// Three reply shapes: no callback gives available false; a callback error gives its message;
// otherwise the list.
HttpResponse Server::Impl::ActivityRoute() {
  if (!s->Jobs) return WriteJson(Obj({{"available", false}, {"jobs", Json::array()}}));
  auto rows = s->Jobs();
  if (!rows) {
    return WriteJson(
        Obj({{"available", true}, {"error", rows.error().message()}, {"jobs", Json::array()}}));
  }
  Json jobs = nullptr;
  // When the callback succeeds but holds no list, "jobs" is written as null rather than as an
  // empty array.
  if (*rows) {
    jobs = Json::array();
    for (const auto& v : **rows) jobs.push_back(v.ToJson());
  }
  return WriteJson(Obj({{"available", true}, {"jobs", std::move(jobs)}}));
}

HttpResponse Server::Impl::DoctorRoute() {
  if (!s->Doctor) return WriteJson(Obj({{"available", false}}));
  auto rep = s->Doctor();
  if (!rep) return WriteJson(Obj({{"available", true}, {"error", rep.error().message()}}));
  return WriteJson(Obj({{"available", true}, {"report", Record(std::move(*rep))}}));
}

// Undo and cancel share this route: POST only, a non-empty "id" is required, and a callback error
// is answered with that id and status "error".
HttpResponse Server::Impl::JobRoute(const HttpRequest& req, const ReplyFn& fn,
                                    const char* unavailable) {
  if (req.method != "POST") return TextError(405, "method not allowed");
  if (!fn) return TextError(503, unavailable);
  std::string id;
  if (!DecodeStrings(req, {{"id", &id}}) || id.empty()) return BadRequest();
  auto rec = fn(id);
  if (!rec) {
    return WriteJson(Obj({{"error", rec.error().message()}, {"id", id}, {"status", "error"}}));
  }
  return WriteJson(Record(std::move(*rec)));
}

HttpResponse Server::Impl::ShareRoute(const HttpRequest& req) {
  if (!s->Share) return TextError(503, "sharing unavailable");
  std::string path, note;
  // The body is decoded before the workspace is checked, so a bad body gets 400 even when the
  // workspace is missing.
  if (!DecodeStrings(req, {{"path", &path}, {"note", &note}}) || path.empty()) return BadRequest();
  if (!s->WS) return TextError(503, "workspace unavailable");
  auto content = s->WS->Read(path, kShareLimit);
  if (!content) return WriteJson(Obj({{"error", content.error().message()}}));
  auto id = s->Share(path, note, content->data, content->truncated);
  if (!id) return WriteJson(Obj({{"error", id.error().message()}}));
  // Only a share that was sent is journalled, under its path.
  Log("platform.share", path, "local-ui");
  Json reply = Obj({{"id", *id}, {"status", "sent"}});
  if (content->truncated) reply["truncated"] = true;  // only the first 8 MiB went out
  return WriteJson(std::move(reply));
}

HttpResponse Server::Impl::ReconnectRoute(const HttpRequest& req) {
  if (req.method != "POST") return TextError(405, "method not allowed");
  if (s->Reconnect) {
    // Finished reconnect tasks are reaped before a new one starts; the callback is copied into the
    // task, and the reply says "reconnecting" even when no callback is set or the start fails.
    reconnects.Reap();
    auto fn = s->Reconnect;
    (void)reconnects.Start([fn](std::stop_token) { fn(); });
  }
  return WriteJson(Obj({{"status", "reconnecting"}}));
}

// ---- workspace

HttpResponse Server::Impl::ListRoute(const HttpRequest& req) {
  if (!s->WS) return TextError(503, "workspace unavailable");
  // The path comes from the query string; an absent "path" gives whatever QueryGet returns for a
  // missing key.
  std::string path = QueryGet(ParseQuery(req.raw_query), "path");
  auto rows = s->WS->List(path);
  if (!rows) return WriteJson(Obj({{"error", rows.error().message()}}));
  Json entries = Json::array();
  for (const auto& e : *rows) entries.push_back(e.ToJson());
  return WriteJson(Obj({{"entries", std::move(entries)}}));
}

HttpResponse Server::Impl::FileRoute(const HttpRequest& req) {
  if (!s->WS) return TextError(503, "workspace unavailable");
  std::string path = QueryGet(ParseQuery(req.raw_query), "path");
  return internal::ServeWorkspaceFile(req, *s->WS, path);
}

HttpResponse Server::Impl::WriteRoute(const HttpRequest& req) {
  std::string path, content;
  // As with sharing, decoding comes before the workspace check, and the journal records the path
  // that Write returned rather than the one asked for.
  if (!DecodeStrings(req, {{"path", &path}, {"content", &content}}) || path.empty()) {
    return BadRequest();
  }
  if (!s->WS) return TextError(503, "workspace unavailable");
  auto written = s->WS->Write(path, content);
  if (!written) return WriteJson(Obj({{"error", written.error().message()}}));
  Log("workspace.write", *written, "local-ui");
  return WriteJson(Obj({{"path", *written}, {"status", "ok"}}));
}

// ---- consent

HttpResponse Server::Impl::ConsentRoute(const HttpRequest& req) {
  if (!s->Gate) return TextError(503, "consent is not wired in this build");
  // Any method other than POST reads the lists; the body is built by ConsentListJson rather than
  // through a JSON tree.
  if (req.method != "POST") {
    HttpResponse r;
    r.Set("Content-Type", "application/json");
    r.body = internal::ConsentListJson(s->Gate->History(), s->Gate->Pending());
    return r;
  }
  auto body = BodyObject(req);
  if (!body) return BadRequest();
  std::string id;
  bool approve = false;
  json::Fields f(*body);
  f.String("id", id);
  f.Bool("approve", approve);
  if (!f.ok()) return BadRequest();
  // approve starts false, and a decision is journalled only for an id the gate knows.
  bool known = s->Gate->Decide(id, approve);
  if (known) Log("consent.decision", id, approve ? "approved" : "denied");
  return WriteJson(Obj({{"known", known}, {"status", "ok"}}));
}

// Asks in the background: the reply "asked" is sent before anyone answers, and the task journals
// the answer later, an empty decision being recorded as denied.
HttpResponse Server::Impl::AskRoute(const HttpRequest& req) {
  std::string kind, path, detail;
  if (!DecodeStrings(req, {{"kind", &kind}, {"path", &path}, {"detail", &detail}})) {
    return BadRequest();
  }
  if (!s->Gate) return TextError(503, "consent is not wired in this build");
  if (kind.empty()) kind = "upload";
  asks.Reap();
  auto stop = engine.ShutdownToken();
  auto started = asks.Start([this, kind, path, detail, stop](std::stop_token own) {
    // The question ends either when the task's own stop is requested or when the engine shuts
    // down.
    Context ctx = Context(own).WithStop(stop);
    consent::Answer a = s->Gate->Ask(ctx, kind, path, detail);
    Log("consent." + kind, a.request.path,
        a.request.decision.empty() ? std::string(consent::kDenied) : a.request.decision);
  });
  if (!started) return WriteJson(Obj({{"error", started.error().message()}}));
  return WriteJson(Obj({{"status", "asked"}}));
}

// ---- ledger

HttpResponse Server::Impl::JournalRoute(const HttpRequest& req) {
  if (!s->Journal) return TextError(503, "journal unavailable");
  // A missing, non-numeric, zero or negative "n" becomes 50; e.g. "n=abc" and "n=-3" both show 50
  // entries.
  int n = Atoi(QueryGet(ParseQuery(req.raw_query), "n"));
  if (n <= 0) n = 50;
  // The chain check goes through the ChainCache in VerifyLedger, while the entries shown are read
  // from the end of the file separately.
  journal::VerifyResult check = s->VerifyLedger();
  std::vector<journal::Entry> tail = internal::TailEntries(s->Journal->file(), n);
  Json rows = Json::array();
  int64_t human = 0;
  for (const auto& e : tail) {
    std::string basis = journal::Basis(e.decision);
    if (basis == "human") ++human;
    Json row = Json::object();
    row["action"] = e.action;
    row["basis"] = basis;
    row["decision"] = e.decision;
    row["detail"] = e.detail;
    row["hash"] = e.hash;
    row["prev"] = e.prev;
    row["time"] = e.time;
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["entries"] = std::move(rows);
  out["human_decisions"] = human;
  out["shown"] = tail.size();
  if (check.error) out["verify_error"] = check.error->message();
  // verify_first_bad is always written, -1 when the check found no bad entry.
  out["verify_first_bad"] = check.index;
  return WriteJson(out);
}

// ---- pairing

HttpResponse Server::Impl::PairCodeRoute() {
  if (!s->PairQR) return WriteJson(Obj({{"error", "this build cannot mint a pairing code"}}));
  // The lock is held across minting, so concurrent calls mint at most one code and share it.
  std::lock_guard<std::mutex> g(pair_mu);
  Time now = s->clock->Now();
  // A code is reused while now is at or before pair_until; a non-positive expires_in from the
  // minter becomes 600 seconds.
  if (pair_code.empty() || now > pair_until) {
    auto minted = s->PairQR();
    if (!minted) return WriteJson(Obj({{"error", minted.error().message()}}));
    pair_code = minted->code;
    pair_base = minted->base;
    int64_t secs = minted->expires_in > 0 ? minted->expires_in : 600;
    pair_until = s->clock->Now() + std::chrono::seconds(secs);
  }
  auto payload = pairqr::Payload(pair_base, pair_code, s->DeviceName);
  if (!payload) return WriteJson(Obj({{"error", payload.error().message()}}));
  // The seconds left are measured at reply time, so a reused code reports less than its full
  // lifetime.
  int64_t left =
      std::chrono::duration_cast<std::chrono::seconds>(pair_until - s->clock->Now()).count();
  return WriteJson(Obj({{"code", pair_code}, {"expires_in", left}, {"payload", *payload}}));
}

HttpResponse Server::Impl::PairQrRoute() {
  std::string code, base;
  {
    // The code and base are copied under the lock, and the image is drawn outside it.
    std::lock_guard<std::mutex> g(pair_mu);
    code = pair_code;
    base = pair_base;
  }
  // The QR image exists only after "/api/pair/code" has minted a code.
  if (code.empty()) return TextError(404, "no pairing code has been requested yet");
  auto payload = pairqr::Payload(base, code, s->DeviceName);
  if (!payload) return TextError(500, payload.error().message());
  auto png = pairqr::PNG(*payload, kQrSize);
  if (!png) return TextError(500, png.error().message());
  HttpResponse r;
  r.Set("Content-Type", "image/png");
  r.Set("Cache-Control", "no-store");
  r.body = std::move(*png);
  return r;
}

// ---- allow-list

HttpResponse Server::Impl::PolicyRoute(const HttpRequest& req) {
  // GET returns the policy record; POST changes one program; any other method gets 405. Callback
  // and decode errors come back as a JSON error body, not an error status.
  if (!s->PolicyGet) return WriteJson(Obj({{"error", "permissions are not wired in this build"}}));
  if (req.method == "GET") {
    auto rec = s->PolicyGet();
    if (!rec) return WriteJson(Obj({{"error", rec.error().message()}}));
    return WriteJson(Record(std::move(*rec)));
  }
  if (req.method != "POST") return TextError(405, "method not allowed");
  if (!s->PolicySet) return WriteJson(Obj({{"error", "permissions are read-only in this build"}}));
  std::string program;
  bool allow = false;
  auto body = BodyObject(req);
  std::optional<Error> bad;
  if (!body) {
    bad = body.error();
  } else {
    json::Fields f(*body);
    f.String("program", program);
    f.Bool("allow", allow);
    if (!f.ok()) bad = f.error();
  }
  if (bad) return WriteJson(Obj({{"error", "bad request: " + bad->message()}}));
  auto rec = s->PolicySet(program, allow);
  if (!rec) return WriteJson(Obj({{"error", rec.error().message()}}));
  Log(allow ? "policy.allow" : "policy.deny", program, "local");
  return WriteJson(Record(std::move(*rec)));
}

// ---- local-client agent endpoint

HttpResponse Server::Impl::AgentRoute(const HttpRequest& req) {
  // The path runs: decode, map the op to a consent question, refuse what cannot be admitted, ask
  // the user (blocking this request), journal the answer, and only then carry out the op.
  if (req.method != "POST") return TextError(405, "POST only");
  auto fail = [](std::string text) {
    return WriteJson(Obj({{"error", std::move(text)}, {"ok", false}}));
  };
  if (!s->Gate || !s->WS) return fail("this device cannot serve a local client right now");
  auto body = json::Parse(req.body);
  if (!body) return BadRequest();
  // A null body becomes an empty object, whose empty op then fails as an unknown op.
  if (body->is_null()) *body = Json::object();
  auto ar = AgentRequest::FromJson(*body);
  if (!ar) return BadRequest();
  const std::string& op = ar->op;

  std::string path, detail;
  // Each op sets the path shown in the consent question and the journal: argv[0] for exec, "." for
  // a list with no path, the query for search.
  if (op == "exec") {
    if (ar->argv.empty()) return fail("argv is required");
    path = ar->argv[0];
    detail = "a local AI client wants to run " + text::Join(ar->argv, " ");
  } else if (op == "list") {
    path = ar->path.empty() ? "." : ar->path;
    detail = "a local AI client wants to list the workspace";
  } else if (op == "read") {
    path = ar->path;
    detail = "a local AI client wants to read a file";
  } else if (op == "stat") {
    path = ar->path;
    detail = "a local AI client wants to look at a path";
  } else if (op == "write") {
    path = ar->path;
    detail = "a local AI client wants to write a file";
  } else if (op == "search") {
    path = ar->query;
    detail = "a local AI client wants to search the workspace";
  } else {
    return fail("unknown op " + op);
  }

  // No question for a run or a write that no answer can let through.
  vesk::Status admitted = Ok();
  // Exec is checked only when AgentExecAdmits is set; writes are always checked by the workspace.
  // A refusal is journalled as "refused" and no question is asked.
  if (op == "exec" && s->AgentExecAdmits) admitted = s->AgentExecAdmits(ar->argv);
  if (op == "write") admitted = s->WS->WriteAdmits(ar->path);
  if (!admitted) {
    Log("agent." + op, path, "refused");
    return fail(admitted.error().message());
  }
  consent::Answer answer = s->Gate->Ask(req.ctx, op, path, detail);
  // An empty decision is journalled and judged as denied; a timeout decision gets its own message.
  std::string decision =
      answer.request.decision.empty() ? std::string(consent::kDenied) : answer.request.decision;
  Log("agent." + op, answer.request.path, decision);
  if (!answer.approved) {
    std::string why = decision == consent::kTimeout
                          ? "nobody answered the consent request in time, so nothing was done"
                          : "the user did not approve " + op + " on this machine";
    return WriteJson(Obj({{"denied", true}, {"error", why}, {"ok", false}}));
  }

  const workspace::Workspace& ws = *s->WS;
  if (op == "exec") {
    if (!s->AgentExec) return fail("command execution is not available on this device");
    auto run = s->AgentExec(req.ctx, ar->argv, ar->dir, ar->write_dir, ar->timeout_sec);
    if (!run) return fail(run.error().message());
    return WriteJson(Obj({{"ok", true}, {"result", Record(std::move(*run))}}));
  }
  if (op == "list") {
    auto rows = ws.List(ar->path);
    if (!rows) return fail(rows.error().message());
    Json entries = Json::array();
    for (const auto& e : *rows) entries.push_back(e.ToJson());
    return WriteJson(Obj({{"entries", std::move(entries)}, {"ok", true}, {"root", ws.Root()}}));
  }
  if (op == "read") {
    // E.g. max_bytes 0 gives 1048576, and a larger max_bytes is cut to kAgentReadCap.
    int64_t limit = ar->max_bytes > 0 ? ar->max_bytes : kAgentReadDefault;
    limit = std::min(limit, kAgentReadCap);
    auto content = ws.Read(ar->path, limit);
    if (!content) return fail(content.error().message());
    return WriteJson(
        Obj({{"ok", true}, {"text", std::move(content->data)}, {"truncated", content->truncated}}));
  }
  if (op == "stat") {
    auto info = ws.Stat(ar->path);
    if (!info) {
      // A path that does not exist is a success with exists false, not an error.
      if (info.error().IsNotExist()) {
        return WriteJson(Obj({{"exists", false}, {"ok", true}, {"path", ar->path}}));
      }
      return fail(info.error().message());
    }
    return WriteJson(Obj({{"dir", info->dir},
                          {"exists", true},
                          {"modified", FormatUtc(info->modified)},
                          {"ok", true},
                          {"path", ar->path},
                          {"size", info->size}}));
  }
  if (op == "write") {
    auto written = ws.Write(ar->path, ar->content);
    if (!written) return fail(written.error().message());
    return WriteJson(Obj({{"bytes", ar->content.size()}, {"ok", true}, {"path", *written}}));
  }
  // search
  int limit = static_cast<int>(std::clamp<int64_t>(ar->limit, INT_MIN, INT_MAX));
  auto hits = ws.Search(ar->query, limit);
  if (!hits) return fail(hits.error().message());
  Json matches = Json::array();
  for (const auto& m : *hits) matches.push_back(m.ToJson());
  return WriteJson(Obj({{"matches", std::move(matches)}, {"ok", true}, {"root", ws.Root()}}));
}

// ---- the record's own methods

Server::Server() : impl_(std::make_unique<Impl>(this)) {}

Server::~Server() = default;

// The host must be one of the three loopback names, and "::1" only when written in brackets. The
// port must be all digits up to 65535; an empty port gives 0.
Result<ListenAddress> CheckListenAddress(std::string_view addr) {
  auto hp = internal::SplitHostPort(addr);
  std::string host = hp ? hp->first : "";
  if (!hp || (host != "127.0.0.1" && host != "localhost" && host != "::1") ||
      (host == "::1" && addr.front() != '[')) {
    return Fail("the dashboard listens only on 127.0.0.1, localhost or [::1], not " +
                std::string(addr));
  }
  uint32_t port = 0;
  for (char c : hp->second) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      return Fail("the dashboard's port must be a number from 0 to 65535, not " +
                  std::string(addr));
    }
  }
  return ListenAddress{std::move(host), static_cast<uint16_t>(port)};
}

vesk::Status Server::Listen(const std::string& addr) {
  auto checked = CheckListenAddress(addr);
  if (!checked) return Fail(checked.error());
  return impl_->engine.Listen(addr, checked->host, checked->port);
}

uint16_t Server::Port() const { return impl_->engine.Port(); }

std::string Server::URL() const { return "http://" + impl_->engine.Address() + "/"; }

vesk::Status Server::Serve() { return impl_->engine.Serve(); }

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  // The engine shuts down first; the pending questions are joined afterwards so their journal
  // entries are written before this returns. Reconnect tasks are joined only when the Impl is
  // destroyed.
  bool done = impl_->engine.Shutdown(deadline);
  // Nobody can answer the background questions any more: they have closed as "timeout"
  // (the engine's shutdown ends their waits) and are journalled before this returns.
  impl_->asks.StopAndJoin();
  return done;
}

journal::VerifyResult Server::VerifyLedger() {
  // Without a journal the result is index -1 together with an error.
  if (!Journal) return {-1, Error("the journal is not open")};
  // The cache is given the journal's file, the journal itself and the clock's time, which bounds
  // how long a cached result may stand.
  return impl_->chain.Verify(Journal->file(), Journal, clock->Now());
}

}  // namespace vesk::server
