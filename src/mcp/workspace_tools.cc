// The workspace, command and report tools, the argument readers and the text formats.
// The six workspace tools forward to a running agent's "/api/agent" when one answered at
// start; otherwise a process that holds the ledger acts on the workspace itself.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "httpc/httpc.h"
#include "mcp/agent_link.h"
#include "mcp/mcp.h"
#include "sysinfo/sysinfo.h"

namespace vesk::mcp {

namespace {

// The read cap in bytes (1 MiB) that ToolRead uses when max_bytes is missing or not positive.
constexpr int64_t kDefaultReadLimit = 1048576;
// Forwarded replies carry at most a 64 MiB read, escaped as JSON.
constexpr size_t kMaxReplyBody = size_t{512} << 20;

// Returned as an error by the workspace tools when the server holds no workspace. They check this
// before anything else, even when they would forward the request.
const char* const kNoWorkspace = "the workspace is not available";

// The prefix shared by Refused and the reply handling in DelegateText, so that a refusal is never
// announced twice.
constexpr std::string_view kRefused = "refused: ";

// "refused: <why>", said once when `why` is itself a refusal.
std::string Refused(const std::string& why) {
  // For example, Refused("no") gives "refused: no", and Refused("refused: no") returns its
  // argument unchanged.
  return why.starts_with(kRefused) ? why : std::string(kRefused) + why;
}

// Returns a pointer into `args`, so it is valid only while `args` lives. A non-object argument or
// a missing key gives nullptr.
const Json* Member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The byte count and the path the caller passes in form the reply; `path` is shown through
// text::Shown.
std::string WroteText(int64_t n, const std::string& path) {
  return "wrote " + std::to_string(n) + " bytes to " + text::Shown(path);
}

// The agent's reply, read the way a record is: absent members are zero; a member of the
// wrong type makes the whole reply unreadable.
struct AgentReply {
  // False unless the device says otherwise. A null reply body therefore counts as not ok.
  bool ok = false;
  // Set by the device when the person said no. DelegateText then answers with Refused(error)
  // instead of "Orvel Vesk refused: ".
  bool denied = false;
  std::string error;
  std::string text;
  bool truncated = false;
  std::string path;
  int64_t bytes = 0;
  // Points into the parsed reply body, so it must not outlive the Json that DecodeReply read.
  const Json* result = nullptr;
  std::string root;
  // Filled from the "entries" array only when one is present. A null element becomes a default
  // Entry.
  std::vector<workspace::Entry> entries;
  std::vector<workspace::Match> matches;
  bool exists = false;
  bool dir = false;
  int64_t size = 0;
  std::string modified;
};

// When f.String yields no string, the result is kZeroTime. A string that is not RFC 3339 fails
// with a cause prefixed by "parsing <key>: ".
Result<Time> ReadTime(json::Fields& f, const char* key) {
  std::string s;
  if (!f.String(key, s)) return kZeroTime;
  auto t = ParseRfc3339(s);
  if (!t) return Fail(Error::WithCause(std::string("parsing ") + key + ": ", t.error()));
  return *t;
}

// Appends to `out` without clearing it. A null item becomes a default Entry, and any other
// non-object stops the read with its type named.
Status ReadEntries(const Json& list, std::vector<workspace::Entry>& out) {
  for (const Json& item : list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail(std::string("entries: cannot read ") + json::TypeName(item));
    json::Fields f(item);
    workspace::Entry e;
    f.String("name", e.name);
    f.String("path", e.path);
    f.Bool("dir", e.dir);
    f.Int("size", e.size);
    f.String("ext", e.ext);
    auto t = ReadTime(f, "modified");
    // Type errors from the field reader are reported before a bad timestamp, so the first
    // complaint names the wrong member.
    if (!f.ok()) return Fail(f.error());
    if (!t) return Fail(t.error());
    e.modified = *t;
    out.push_back(std::move(e));
  }
  return Ok();
}

// Works like ReadEntries but reads only path, size and modified for each match.
Status ReadMatches(const Json& list, std::vector<workspace::Match>& out) {
  for (const Json& item : list) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return Fail(std::string("matches: cannot read ") + json::TypeName(item));
    json::Fields f(item);
    workspace::Match m;
    f.String("path", m.path);
    f.Int("size", m.size);
    auto t = ReadTime(f, "modified");
    if (!f.ok()) return Fail(f.error());
    if (!t) return Fail(t.error());
    m.modified = *t;
    out.push_back(std::move(m));
  }
  return Ok();
}

// A null body decodes to an all-default reply, which DelegateText treats as a refusal with an
// empty reason. Any other non-object fails. The scalar members are checked together before the two
// lists are read.
Result<AgentReply> DecodeReply(const Json& body) {
  AgentReply r;
  if (body.is_null()) return r;
  if (!body.is_object()) {
    return Fail(std::string("cannot read a JSON ") + json::TypeName(body) + " as the reply");
  }
  json::Fields f(body);
  f.Bool("ok", r.ok);
  f.Bool("denied", r.denied);
  f.String("error", r.error);
  f.String("text", r.text);
  f.Bool("truncated", r.truncated);
  f.String("path", r.path);
  f.Int("bytes", r.bytes);
  f.Object("result", r.result);
  f.String("root", r.root);
  f.Bool("exists", r.exists);
  f.Bool("dir", r.dir);
  f.Int("size", r.size);
  f.String("modified", r.modified);
  const Json* entries = nullptr;
  const Json* matches = nullptr;
  f.Array("entries", entries);
  f.Array("matches", matches);
  // The entries and matches lists are only followed once every scalar member has the right type.
  if (!f.ok()) return Fail(f.error());
  if (entries) {
    if (auto s = ReadEntries(*entries, r.entries); !s) return Fail(s.error());
  }
  if (matches) {
    if (auto s = ReadMatches(*matches, r.matches); !s) return Fail(s.error());
  }
  return r;
}

// Builds a header such as "exit 0 in 12ms", then adds the two flags and the output sections. For
// example, out "hi\n\n" with an empty err gives "exit 0 in 5ms\n--- stdout ---\nhi".
std::string RunText(int64_t exit_code, int64_t duration_ms, bool timed_out, bool truncated,
                    std::string_view out, std::string_view err) {
  std::string t = "exit " + std::to_string(exit_code) + " in " + std::to_string(duration_ms) + "ms";
  if (timed_out) t += " (timed out)";
  if (truncated) t += " (output truncated)";
  auto section = [&t](std::string_view s, const char* head) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty()) {
      t += head;
      t += s;
    }
  };
  section(out, "\n--- stdout ---\n");
  section(err, "\n--- stderr ---\n");
  return t;
}

// An address that cannot be requested at all: unparsable, or a port that is not a number.
Status CheckUrl(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  std::string_view host = u->host;
  // Only a colon after the last ']' counts as a port separator. So "[::1]" has no port, and
  // "[::1]:80" has the port "80".
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = host.substr(colon + 1);
    // An empty port ("host:") passes, because all_of over an empty range is true. A port like "8x"
    // fails.
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("parse " + text::Quote(url) + ": invalid port " +
                  text::Quote(host.substr(colon)) + " after host");
    }
  }
  return Ok();
}

// Request bodies for the device are written with sorted keys.
Json Body(std::map<std::string, Json> members) { return json::SortedObject(members); }

}  // namespace

// ---- Argument readers ----------------------------------------------------------------

std::string Str(const Json& args, const char* key) {
  // A missing member or one that is not a string gives ""; any other string is trimmed of
  // surrounding space.
  const Json* v = Member(args, key);
  if (!v || !v->is_string()) return "";
  return std::string(text::TrimSpace(v->get_ref<const std::string&>()));
}

// A missing or non-numeric member reads as 0, which is why callers treat 0 as "use the default".
double Num(const Json& args, const char* key) { return OptFloat(args, key).value_or(0); }

// True only for the JSON boolean true; strings such as "true" and numbers read as false.
bool Boolean(const Json& args, const char* key) {
  const Json* v = Member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<double> OptFloat(const Json& args, const char* key) {
  const Json* v = Member(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Unlike Str, the elements are not trimmed. Non-strings and empty strings are skipped, so [1, "",
// "ls"] gives {"ls"}.
std::vector<std::string> StrList(const Json& args, const char* key) {
  std::vector<std::string> out;
  const Json* v = Member(args, key);
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_string() && !e.get_ref<const std::string&>().empty())
      out.push_back(e.get<std::string>());
  }
  return out;
}

// Converts a double to int64 without the undefined behaviour of casting an out-of-range value. NaN
// gives 0, values at or beyond ±kMax saturate (which covers infinities), and the rest truncate
// toward zero (2.9 gives 2).
int64_t Trunc(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kMax = 9223372036854774784.0;  // the largest double below 2^63
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- Text formats --------------------------------------------------------------------

std::string NoDevice(std::string_view listen) {
  // An address made only of spaces counts as blank. Any other address is shown as given,
  // untrimmed.
  std::string where =
      text::TrimSpace(listen).empty() ? "the configured address" : std::string(listen);
  return "no Orvel Vesk device is answering at " + where + ", so nothing was read, " +
         "written or run. Start Orvel Vesk, or start this client with --listen set to the " +
         "address of the device that is already running.";
}

// Takes the entries by value so it can sort its own copy. stable_sort keeps the incoming order of
// equal names. Each line reads like "  file  a.txt  12 bytes", and the root header appears only
// when a root is known.
std::string FormatEntries(const std::string& root, std::vector<workspace::Entry> entries) {
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const workspace::Entry& a, const workspace::Entry& b) { return a.name < b.name; });
  std::vector<std::string> lines;
  if (!root.empty()) lines.push_back(text::Shown(root) + ":");
  if (entries.empty()) lines.push_back("  (empty)");
  for (const auto& e : entries) {
    lines.push_back(std::string("  ") + (e.dir ? "dir" : "file") + "  " + text::Shown(e.name) +
                    "  " + std::to_string(e.size) + " bytes");
  }
  return text::Join(lines, "\n");
}

std::string FormatMatches(const std::string& query, const std::vector<workspace::Match>& matches) {
  // The query is inserted as the caller typed it, not passed through text::Shown like the paths.
  if (matches.empty()) return "No file in the sandbox folder matches " + query + ".";
  std::string t = std::to_string(matches.size()) + " match(es) for " + query + ":";
  for (const auto& m : matches) {
    t += "\n  " + text::Shown(m.path) + " (" + std::to_string(m.size) + " bytes, " +
         FormatUtc(m.modified) + ")";
  }
  return t;
}

// dir, bytes and modified are written only for an existing path, so a missing one renders as just
// {"exists": false, "path": ...}.
ToolResult FormatStat(const std::string& path, bool exists, int64_t size, bool dir,
                      const std::string& modified) {
  std::map<std::string, Json> o;
  o["path"] = path;
  o["exists"] = exists;
  if (exists) {
    o["dir"] = dir;
    o["bytes"] = size;
    o["modified"] = modified;
  }
  return JsonBlock(json::SortedObject(o));
}

// A non-zero exit code marks the result as an error. A timeout alone does not.
ToolResult FormatRun(const runner::Result& r) {
  return {
      RunText(r.exit_code, r.duration_ms, r.timed_out, r.truncated, r.stdout_text, r.stderr_text),
      r.exit_code != 0};
}

// Reads the device's "result" object with the same lenient readers as tool arguments. A missing
// exit_code reads as 0, so that result is not flagged as an error.
ToolResult FormatDelegatedRun(const Json* result) {
  if (!result || !result->is_object())
    return {"the command ran, but the device returned no result", true};
  auto num = [&](const char* key) { return Trunc(Num(*result, key)); };
  auto flag = [&](const char* key) { return Boolean(*result, key); };
  auto str = [&](const char* key) -> std::string {
    const Json* v = Member(*result, key);
    return v && v->is_string() ? v->get<std::string>() : "";
  };
  int64_t code = num("exit_code");
  return {RunText(code, num("duration_ms"), flag("timed_out"), flag("truncated"), str("stdout"),
                  str("stderr")),
          code != 0};
}

// Rendering can fail, and the failure becomes an error result instead of broken output.
ToolResult JsonBlock(const Json& value) {
  auto text = json::WriteFinite(value, {.indent = 2});
  if (!text) return {"could not render the plan: " + text.error().message(), true};
  return {std::move(*text), false};
}

// ---- The gate, consent and forwarding ------------------------------------------------

std::string Server::CanTouchTheWorkspace() const {
  // An empty string means the workspace may be touched: either a device address is set for
  // forwarding, or a record is held for local work.
  if (!deps_.device.empty() || deps_.record) return "";
  return NoDevice(deps_.listen);
}

std::pair<bool, std::string> Server::Approve(const Context& ctx, const std::string& kind,
                                             const std::string& target,
                                             const std::string& summary) {
  // Without a consent callback, every request that needs consent is refused with this text.
  if (!deps_.approve) {
    return {false,
            "no consent surface is available on this machine: start Orvel Vesk so its window can "
            "ask you"};
  }
  return deps_.approve(ctx, kind, target, summary);
}

ToolResult Server::DelegateText(const Context& ctx, const Json& body) {
  std::string base = deps_.device;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/api/agent";
  if (auto u = CheckUrl(url); !u) {
    return {"could not build the request to Orvel Vesk: " + u.error().message(), true};
  }
  auto built = AgentRequest(url);
  if (!built)
    return {"could not build the request to Orvel Vesk: " + built.error().message(), true};
  httpc::Request req = std::move(*built);
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Write(body);
  req.timeout = kForwardTimeout;
  // A deadline shortens the timeout to the time left, clamped to at least 1 ms and at most
  // kForwardTimeout. An already-passed deadline is then caught by the ctx.Done check below.
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().Now());
    req.timeout =
        std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kForwardTimeout));
  }
  req.max_body = kMaxReplyBody;
  if (ctx.Done()) return {"could not reach Orvel Vesk: " + ctx.Err()->message(), true};
  auto resp = httpc::Do(req);
  if (!resp) return {"could not reach Orvel Vesk: " + resp.error().message(), true};
  // The response arrived, but reading its body failed; that is reported like a failed connection.
  if (!resp->body_error.empty()) {
    return {"could not reach Orvel Vesk: " + resp->body_error, true};
  }
  auto parsed = json::ParseFirst(resp->body);
  if (!parsed)
    return {"Orvel Vesk answered with something unreadable: " + parsed.error().message(), true};
  auto reply = DecodeReply(*parsed);
  if (!reply)
    return {"Orvel Vesk answered with something unreadable: " + reply.error().message(), true};
  // A denial is passed on as the device's own words. Any other refusal is prefixed once, so
  // "refused: x" becomes "Orvel Vesk refused: x".
  if (!reply->ok) {
    if (reply->denied) return {Refused(reply->error), true};
    // The device's own refusal is said once.
    std::string_view why = reply->error;
    if (why.starts_with(kRefused)) why.remove_prefix(kRefused.size());
    return {"Orvel Vesk refused: " + std::string(why), true};
  }
  // The op comes from the request this function sent, not from the reply. An op it does not know
  // yields "done".
  const std::string op = body.value("op", "");
  if (op == "list") return {FormatEntries(reply->root, reply->entries), false};
  if (op == "search") return {FormatMatches(body.value("query", ""), reply->matches), false};
  if (op == "stat")
    return FormatStat(reply->path, reply->exists, reply->size, reply->dir, reply->modified);
  if (op == "read") {
    // The device's note is added instead of a byte count, because the limit it applied is not in
    // the reply.
    return {reply->truncated ? reply->text + "\n[truncated by Orvel Vesk]" : reply->text, false};
  }
  if (op == "write") return {WroteText(reply->bytes, reply->path), false};
  if (op == "exec") return FormatDelegatedRun(reply->result);
  return {"done", false};
}

// ---- The tools -----------------------------------------------------------------------

ToolResult Server::ToolList(const Context& ctx, const Json& args) {
  // The workspace is checked before the gate, and the "." default is applied after it.
  if (!deps_.ws) return {kNoWorkspace, true};
  std::string path = Str(args, "path");
  if (auto no = CanTouchTheWorkspace(); !no.empty()) return {no, true};
  if (path.empty()) path = ".";
  if (!deps_.device.empty()) return DelegateText(ctx, Body({{"op", "list"}, {"path", path}}));
  auto entries = deps_.ws->List(path);
  if (!entries)
    return {"cannot list " + text::Shown(path) + ": " + entries.error().message(), true};
  return {FormatEntries(deps_.ws->Root(), std::move(*entries)), false};
}

// A blank query fails before the gate. The device gets the full int64 limit, while the local
// search gets it clamped to the int range.
ToolResult Server::ToolSearch(const Context& ctx, const Json& args) {
  if (!deps_.ws) return {kNoWorkspace, true};
  std::string query = Str(args, "query");
  if (query.empty()) return {"query is required", true};
  int64_t limit = Trunc(Num(args, "limit"));
  if (auto no = CanTouchTheWorkspace(); !no.empty()) return {no, true};
  if (!deps_.device.empty()) {
    return DelegateText(ctx, Body({{"op", "search"}, {"query", query}, {"limit", limit}}));
  }
  int capped = static_cast<int>(
      std::clamp<int64_t>(limit, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  auto matches = deps_.ws->Search(query, capped);
  if (!matches) return {matches.error().message(), true};
  return {FormatMatches(query, *matches), false};
}

// A not-found error is an answer (exists: false), not an error. Any other failure to look at the
// path is an error.
ToolResult Server::ToolStat(const Context& ctx, const Json& args) {
  if (!deps_.ws) return {kNoWorkspace, true};
  std::string path = Str(args, "path");
  if (path.empty()) return {"path is required", true};
  if (auto no = CanTouchTheWorkspace(); !no.empty()) return {no, true};
  if (!deps_.device.empty()) return DelegateText(ctx, Body({{"op", "stat"}, {"path", path}}));
  auto info = deps_.ws->Stat(path);
  if (!info) {
    if (info.error().IsNotExist()) return FormatStat(path, false, 0, false, "");
    return {"could not look at that path: " + info.error().message(), true};
  }
  return FormatStat(path, true, info->size, info->dir, FormatUtc(info->modified));
}

// Forwarded reads skip the local Approve here, and the device handles them itself.
ToolResult Server::ToolRead(const Context& ctx, const Json& args) {
  if (!deps_.ws) return {kNoWorkspace, true};
  std::string path = Str(args, "path");
  if (path.empty()) return {"path is required", true};
  int64_t limit = kDefaultReadLimit;
  if (auto m = OptFloat(args, "max_bytes"); m && *m > 0) limit = Trunc(*m);
  if (auto no = CanTouchTheWorkspace(); !no.empty()) return {no, true};
  if (!deps_.device.empty()) {
    return DelegateText(ctx, Body({{"op", "read"}, {"path", path}, {"max_bytes", limit}}));
  }
  auto [ok, reason] = Approve(ctx, "read", path, "read a file");
  if (!ok) return {"refused: " + reason, true};
  auto read = deps_.ws->Read(path, limit);
  if (!read) return {"cannot read " + text::Shown(path) + ": " + read.error().message(), true};
  std::string text = std::move(read->data);
  // The note names the limit that was applied, not the size of the file.
  if (read->truncated) text += "\n[truncated at " + std::to_string(limit) + " bytes]";
  return {std::move(text), false};
}

// The content must be a JSON string and is written untrimmed; an empty string is accepted. A write
// is recorded only after it succeeds, and the path reported is the one Write returns.
ToolResult Server::ToolWrite(const Context& ctx, const Json& args) {
  if (!deps_.ws) return {kNoWorkspace, true};
  std::string path = Str(args, "path");
  if (path.empty()) return {"path is required", true};
  const Json* content = Member(args, "content");
  if (!content || !content->is_string()) return {"content is required and must be a string", true};
  const std::string& data = content->get_ref<const std::string&>();
  if (auto no = CanTouchTheWorkspace(); !no.empty()) return {no, true};
  if (!deps_.device.empty()) {
    return DelegateText(ctx, Body({{"op", "write"}, {"path", path}, {"content", data}}));
  }
  // No question for a write that no answer can let through.
  if (auto admitted = deps_.ws->WriteAdmits(path); !admitted) {
    return {Refused(admitted.error().message()), true};
  }
  auto [ok, reason] = Approve(ctx, "write", path, "write a file");
  if (!ok) return {"refused: " + reason, true};
  auto wrote = deps_.ws->Write(path, data);
  if (!wrote) return {"cannot write " + text::Shown(path) + ": " + wrote.error().message(), true};
  if (deps_.record) deps_.record->Append("mcp.write", path, "approved");
  return {WroteText(static_cast<int64_t>(data.size()), *wrote), false};
}

// Unlike the file tools, this one does not require a workspace. Local runs need a runner, pass its
// Admits check, and are approved with argv[0] as the target before they start.
ToolResult Server::ToolExec(const Context& ctx, const Json& args) {
  std::vector<std::string> argv = StrList(args, "argv");
  if (argv.empty()) return {"argv is required, e.g. [echo, hello]", true};
  if (auto no = CanTouchTheWorkspace(); !no.empty()) return {no, true};
  int64_t timeout = Trunc(Num(args, "timeout_sec"));
  if (timeout <= 0) timeout = 60;
  std::string dir = Str(args, "dir");
  std::string write_dir = Str(args, "write_dir");
  if (!deps_.device.empty()) {
    return DelegateText(ctx, Body({{"op", "exec"},
                                   {"argv", argv},
                                   {"dir", dir},
                                   {"write_dir", write_dir},
                                   {"timeout_sec", timeout}}));
  }
  if (!deps_.runner) return {"command execution is not available", true};
  runner::Request req;
  req.capability = runner::kCapability;
  req.argv = argv;
  req.dir = dir;
  req.timeout_sec = timeout;
  req.write_dir = write_dir;
  // No question for a run that no answer can let through.
  if (auto admitted = deps_.runner->Admits(req); !admitted) {
    return {Refused(admitted.error().message()), true};
  }
  // The consent summary shows the whole command joined by spaces, e.g. "run ls -la".
  auto [ok, reason] = Approve(ctx, "exec", argv[0], "run " + text::Join(argv, " "));
  if (!ok) return {"refused: " + reason, true};
  auto run = deps_.runner->Run(ctx, std::move(req));
  if (!run) return {Refused(run.error().message()), true};
  return FormatRun(*run);
}

// The journal line is included only when a log is held. It reports the log's Healthy() result.
ToolResult Server::ToolStatus() {
  if (!deps_.ws) return {kNoWorkspace, true};
  std::vector<std::string> lines = {"Orvel Vesk is running on this machine.",
                                    "workspace: " + deps_.ws->Root()};
  if (deps_.log) {
    lines.push_back(deps_.log->Healthy() ? "journal: hash chain verifies"
                                         : "journal: integrity check FAILED");
  }
  return {text::Join(lines, "\n"), false};
}

// The workspace root is opened as an O_PATH directory descriptor when possible. If there is no
// workspace or the open fails, ReadAt receives the value of an empty UniqueFd.
ToolResult Server::ToolSysinfo() {
  UniqueFd root;
  if (deps_.ws) {
    if (auto held = deps_.ws->OpenConfined("", O_PATH | O_DIRECTORY)) root = std::move(*held);
  }
  auto report = sysinfo::ReadAt(root.get());
  return {text::Join(report.Lines(), "\n"), false};
}

ToolResult Server::ToolCapabilities() {
  // A build without a capability source is not an error: the client simply gets this text.
  if (!deps_.capabilities) return {"This build cannot report its capabilities.", false};
  std::vector<Capability> caps = deps_.capabilities();
  if (caps.empty()) {
    return {
        "Nothing is enabled on this machine right now. The user turns capabilities on in "
        "the Orvel Vesk window; until then every request is refused.",
        false};
  }
  // Sorting by id gives a stable order; stable_sort keeps duplicate ids in their incoming order.
  // Each line looks like "- id: title (engines: e)".
  std::stable_sort(caps.begin(), caps.end(),
                   [](const Capability& a, const Capability& b) { return a.id < b.id; });
  std::string t = "This machine can currently serve:\n";
  for (const auto& c : caps) {
    t += "- " + c.id;
    if (!c.title.empty()) t += ": " + c.title;
    if (!c.engines.empty()) t += " (engines: " + c.engines + ")";
    t += "\n";
  }
  return {std::move(t), false};
}

// Empty title and engines are left out rather than written as empty strings.
Json Capability::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  if (!title.empty()) j["title"] = title;
  if (!engines.empty()) j["engines"] = engines;
  return j;
}

}  // namespace vesk::mcp
