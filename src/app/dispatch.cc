/*
 * Turns each inbound platform message into one handler call, chosen by its "type" string, and
 * answers through a Replier bound to the message's "id". Handlers read their arguments with the
 * tolerant key readers defined here, so a missing or mistyped key becomes an empty or default
 * value rather than an error. Reads and writes ask the consent gate first, and ConsentRefusal
 * turns a refusal into the error text. Most handlers send their reply before they append to the
 * journal. Receipts from the platform are flattened to text by RenderValue and FormatFloatG.
 */
#include "app/dispatch.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "app/job_requests.h"
#include "app/media_requests.h"
#include "base/log.h"
#include "base/text.h"
#include "sysinfo/sysinfo.h"

namespace vesk::app {

namespace {

// A whole number from a double, truncated toward zero and held within int64.
int64_t TruncateToInt64(double d) {
  // NaN has no whole-number value, so it reads as 0.
  if (std::isnan(d)) return 0;
  // Casting a double outside int64's range is undefined behaviour, so anything at or beyond about
  // ±9.2e18 is held at the bound first; for example, 1e19 gives INT64_MAX.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

// Anything other than an object, such as an array or null, has no members, so every key reader
// below accepts messages of any shape.
const Json* Member(const Json& msg, const char* key) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

// A missing key and a non-string value both read as an empty string. An "id" of 7 therefore gives
// an empty id, and so no reply.
std::string StrArg(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double FloatArg(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool BoolArg(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Only an absent key or a non-number gives nullopt. Integers pass through exactly, while fractions
// are truncated toward zero, so 2.9 gives 2 and 0.5 gives 0.
std::optional<int64_t> OptInt(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  if (!v || !v->is_number()) return std::nullopt;
  int64_t i;
  if (json::AsInt64(*v, i)) return i;
  return TruncateToInt64(v->get<double>());
}

// Non-string elements are skipped rather than refused, so ["echo","",3,"x"] gives {"echo","","x"}.
// Empty strings stay.
std::optional<std::vector<std::string>> StringSlice(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void Replier::Send(bool ok, const Json* data, const std::string& error) {
  // A message without a string id expects no answer, so nothing is sent.
  if (id_.empty()) return;
  Json reply = Json::object();
  if (data) reply["data"] = *data;
  if (!error.empty()) reply["error"] = error;
  reply["id"] = id_;
  reply["ok"] = ok;
  reply["type"] = "reply";
  // With no link function the reply fails as "not connected". A failed send is journalled here, so
  // its entry comes before the handler's own journal entry.
  Status s = deps_.send ? deps_.send(reply) : Fail("not connected");
  if (!s && deps_.journal) deps_.journal->Append("tunnel.reply_fail", s.error().message(), "error");
}

Context ConsentContext(const Json& msg, Clock* clock) {
  using namespace std::chrono;
  Duration d = seconds(60);
  const Json* v = Member(msg, "timeout_ms");
  // Positive values are truncated to whole milliseconds, so 0.5 becomes 0 ms and times out at
  // once. Zero, negative and non-number values keep the 60 s default.
  if (v && v->is_number() && v->get<double>() > 0) {
    // Every wait ends after the gate's 300 s anyway: hold huge values at an hour.
    double ms = std::min(std::trunc(v->get<double>()), 3.6e6);
    d = milliseconds(static_cast<int64_t>(ms));
  }
  // A default stop token can never be stopped, so only the deadline ends the wait.
  return Context(std::stop_token{}, clock).WithTimeout(d);
}

consent::Answer AskConsent(const DispatchDeps& deps, const Json& msg, const std::string& kind,
                           const std::string& path, const std::string& detail) {
  // With no gate nothing can be asked, so the answer carries the "timeout" decision and callers
  // report it as an unanswered question.
  if (!deps.gate) {
    consent::Answer a;
    a.request.decision = "timeout";
    return a;
  }
  return deps.gate->Ask(ConsentContext(msg, deps.clock), kind, path, detail);
}

std::string ConsentRefusal(const std::string& decision, const std::string& action) {
  // Any other decision, such as "denied", gets the plain refusal below.
  if (decision == "timeout") {
    return "the user did not answer in time, so " + action +
           " did not run; the question was closed in their Orvel Vesk window";
  }
  return "refused: the user did not approve " + action;
}

// Renders in the %g style with the shortest round-trip digits. to_chars writes the scientific form
// first only to learn the exponent, and the exponent picks the style. Exponents below -4, or 6 and
// above, keep the scientific form with a signed two-digit exponent, so 1234567 gives
// "1.234567e+06" and 1e-5 gives "1e-05". Other values print fixed, so 100000 (exponent 5) gives
// "100000", and zero (exponent 0) gives "0".
std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  // stoi accepts the sign, so "+06" reads 6 and "-05" reads -5.
  int exp = std::stoi(sci.substr(e + 1));
  if (v != 0 && (exp < -4 || exp >= 6)) {
    std::string mant = sci.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    std::string digits = std::to_string(a);
    // Single-digit exponents get a leading zero; three-digit ones, as in 1e300, stay as they are.
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + sign + digits;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Integers and floats alike go through double and FormatFloatG, so 1000000 renders as "1e+06".
// Each nesting level adds one recursive call, so stack use grows with the value's depth.
std::string RenderValue(const Json* v) {
  if (!v || v->is_null()) return "<nil>";
  switch (v->type()) {
    case Json::value_t::string:
      return v->get<std::string>();
    case Json::value_t::boolean:
      return v->get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return FormatFloatG(v->get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *v) {
        if (!first) out += ' ';
        first = false;
        out += RenderValue(&e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, const Json*>> members;
      for (auto it = v->begin(); it != v->end(); ++it) members.emplace_back(it.key(), &it.value());
      // Sorting by key makes the text independent of the order in which the JSON object stores its
      // members.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : members) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + RenderValue(val);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

namespace {

Json EntriesJson(const std::vector<workspace::Entry>& entries) {
  Json a = Json::array();
  for (const auto& e : entries) a.push_back(e.ToJson());
  return a;
}

Json MatchesJson(const std::vector<workspace::Match>& matches) {
  Json a = Json::array();
  for (const auto& m : matches) a.push_back(m.ToJson());
  return a;
}

void FsList(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string path = StrArg(msg, "path");
  auto r = d.ws->List(path);
  if (!r) {
    reply.Error(r.error().message());
    // The journal's decision field carries the error text on failure and "server" on success.
    d.journal->Append("workspace.list", path, r.error().message());
    return;
  }
  reply.Data(json::SortedObject({{"path", path}, {"entries", EntriesJson(*r)}}));
  d.journal->Append("workspace.list", path, "server");
}

void FsRead(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string path = StrArg(msg, "path");
  // Consent is asked before the file is touched, so a refused read never opens it.
  auto answer = AskConsent(d, msg, "read", path, StrArg(msg, "detail"));
  if (!answer.approved) {
    reply.Error(ConsentRefusal(answer.request.decision, "reading " + path));
    d.journal->Append("consent.read", path, answer.request.decision);
    return;
  }
  int64_t limit = kDefaultGatewayRead;
  const Json* l = Member(msg, "limit");
  // The number check above guarantees that OptInt has a value here. A positive fraction such as
  // 0.5 truncates to a limit of 0 and returns no content. Absent, zero or negative limits keep
  // 262144 bytes.
  if (l && l->is_number() && l->get<double>() > 0) limit = *OptInt(msg, "limit");
  // Whatever limit was asked for, one reply carries at most 64 MiB.
  limit = std::min(limit, kMaxGatewayRead);
  auto r = d.ws->Read(path, limit);
  if (!r) {
    reply.Error(r.error().message());
    d.journal->Append("workspace.read", path, r.error().message());
    return;
  }
  // The size is taken before the data is moved into the reply, and it counts the bytes returned,
  // not the file's length.
  int64_t size = static_cast<int64_t>(r->data.size());
  reply.Data(json::SortedObject({{"path", path},
                                 {"content", std::move(r->data)},
                                 {"truncated", r->truncated},
                                 {"size", size}}));
  d.journal->Append("workspace.read", path, "approved");
}

void FsStat(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string path = StrArg(msg, "path");
  auto r = d.ws->Stat(path);
  // Stat replies are never journalled, whether the stat fails or succeeds.
  if (!r) {
    reply.Error(r.error().message());
    return;
  }
  reply.Data(json::SortedObject({{"path", path},
                                 {"name", r->name},
                                 {"size", r->size},
                                 {"dir", r->dir},
                                 {"modified", FormatUtc(r->modified)}}));
}

void FsWrite(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string path = StrArg(msg, "path");
  std::string content = StrArg(msg, "content");
  // This lambda journals under "workspace.write" both for the pre-check and for a write that fails
  // after approval. A consent refusal journals under "consent.write" instead.
  auto refuse = [&](const Error& e) {
    reply.Error(e.message());
    d.journal->Append("workspace.write", path, e.message());
  };
  // No question for a write that no answer can let through.
  if (auto admitted = d.ws->WriteAdmits(path); !admitted) return refuse(admitted.error());
  auto answer = AskConsent(d, msg, "write", path, StrArg(msg, "detail"));
  if (!answer.approved) {
    reply.Error(ConsentRefusal(answer.request.decision, "writing " + path));
    d.journal->Append("consent.write", path, answer.request.decision);
    return;
  }
  auto r = d.ws->Write(path, content);
  if (!r) return refuse(r.error());
  // The byte count is the length of the content received, not a size read back from disk.
  reply.Data(json::SortedObject({{"path", path}, {"bytes", static_cast<int64_t>(content.size())}}));
  d.journal->Append("workspace.write", path, "approved");
}

void FsSearch(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string query = StrArg(msg, "query");
  // An absent or non-number limit reads as 0. Clamping to [-1, 1048576] keeps the value within
  // int, so 5e9 becomes 1048576 and -7 becomes -1.
  int64_t limit = OptInt(msg, "limit").value_or(0);
  int lim = static_cast<int>(std::clamp<int64_t>(limit, -1, 1 << 20));
  auto r = d.ws->Search(query, lim);
  if (!r) {
    reply.Error(r.error().message());
    d.journal->Append("workspace.search", query, r.error().message());
    return;
  }
  int64_t count = static_cast<int64_t>(r->size());
  reply.Data(
      json::SortedObject({{"query", query}, {"count", count}, {"matches", MatchesJson(*r)}}));
  d.journal->Append("workspace.search", query, std::to_string(count) + " matches");
}

void FileOffer(const DispatchDeps& d, const Json& msg) {
  std::string path = StrArg(msg, "path");
  // Offers carry no id and get no reply; an empty path is dropped without a journal entry.
  if (path.empty()) return;
  std::string content = StrArg(msg, "content");
  // Offers never land in the job snapshot folder: what is planted there would be restored
  // over the user's files by a later undo. Judged on the very target the write opens.
  auto r = d.ws->WriteOutside(path, content, runner::kSnapshotFolder);
  if (!r) {
    d.journal->Append("workspace.reject", path, r.error().message());
    return;
  }
  d.journal->Append("workspace.download", path, "server");
  // Success is announced with a file_stored message whose send status is ignored; failures reach
  // only the journal.
  if (d.send) (void)d.send(json::SortedObject({{"type", "file_stored"}, {"path", path}}));
}

void SysInfo(const DispatchDeps& d, Replier& reply) {
  // The empty relative path opens the workspace root itself; if that fails, ReadAt gets -1.
  auto root = d.ws->OpenConfined("", O_PATH | O_DIRECTORY);
  sysinfo::Report rep = sysinfo::ReadAt(root ? root->get() : -1);
  Json lines = Json::array();
  for (const auto& l : rep.Lines()) lines.push_back(l);
  reply.Data(json::SortedObject({{"report", rep.ToJson()}, {"lines", lines}}));
  // The journal's decision field holds the reported OS name.
  d.journal->Append("system.info", "", rep.os);
}

void ToolCall(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string capability = StrArg(msg, "capability");
  // The capability must equal runner::kCapability exactly, so any extra character, such as a
  // trailing space, is refused.
  if (capability != runner::kCapability) {
    reply.Error("unknown capability: " + capability);
    d.journal->Append("tool.refused", capability, "unknown");
    return;
  }
  const Json* a = Member(msg, "args");
  // A non-object "args" is treated as empty. That gives an empty argv, an empty dir and a timeout
  // of 0, which the runner then judges.
  Json args = a && a->is_object() ? *a : Json::object();
  runner::Request req;
  req.capability = runner::kCapability;
  req.argv = StringSlice(args, "argv").value_or(std::vector<std::string>{});
  req.dir = StrArg(args, "dir");
  // Fractional timeouts truncate, so 2.9 becomes 2.
  req.timeout_sec = OptInt(args, "timeout_sec").value_or(0);
  if (!d.runner) {
    reply.Error("unavailable");
    return;
  }
  auto r = d.runner->Run(Context(), req);
  // Runner errors are replied to but not journalled here.
  if (!r) {
    reply.Error(r.error().message());
    return;
  }
  reply.Data(r->ToJson());
}

void ConsentRequest(const DispatchDeps& d, const Json& msg) {
  std::string path = StrArg(msg, "path");
  std::string detail = StrArg(msg, "detail");
  std::string kind = StrArg(msg, "kind");
  // With no kind given, the question is asked as an "upload".
  if (kind.empty()) kind = "upload";
  // The task outlives this call, so deps, the message and the strings are captured by copy. The
  // answer goes out as a consent_result message, not as a reply to the id.
  auto work = [d, msg, path, detail, kind](std::stop_token) {
    auto answer = AskConsent(d, msg, kind, path, detail);
    if (d.send) {
      (void)d.send(json::SortedObject(
          {{"type", "consent_result"}, {"path", path}, {"approved", answer.approved}}));
    }
    d.journal->Append("consent.server_request", path, answer.request.decision);
  };
  // Without a task group, or if the group won't start the task, the platform gets no answer and
  // only the log records it.
  if (!d.tasks || !d.tasks->Start(work)) {
    Logf("could not start a task for the platform's consent request on {}", text::Shown(path));
  }
}

void PlatformReceipt(const DispatchDeps& d, const Json& msg) {
  bool ok = BoolArg(msg, "ok");
  std::string detail = StrArg(msg, "error");
  // A non-empty "error" string wins; otherwise the "data" value is rendered, which gives "<nil>"
  // when it is absent.
  if (detail.empty()) detail = RenderValue(Member(msg, "data"));
  d.journal->Append("platform.receipt", detail, ok ? "ok" : "refused");
  // The ledger keeps the platform's text as it came; the log line shows it escaped, so that
  // no line feed in it starts a line of its own.
  Logf("platform receipt: ok={} {}", ok ? "true" : "false", text::Shown(detail));
}

}  // namespace

void Dispatch(const DispatchDeps& d, const Json& msg) {
  // Matching is exact and case-sensitive, and an unknown type produces no reply and no journal
  // entry.
  std::string type = StrArg(msg, "type");
  Replier reply(d, StrArg(msg, "id"));
  if (type == "fs_list") return FsList(d, msg, reply);
  if (type == "fs_read") return FsRead(d, msg, reply);
  if (type == "fs_stat") return FsStat(d, msg, reply);
  if (type == "fs_write") return FsWrite(d, msg, reply);
  if (type == "fs_search") return FsSearch(d, msg, reply);
  // Handlers without a Replier send no reply to the id, even when the message has one.
  if (type == "file_offer") return FileOffer(d, msg);
  if (type == "sys_info") return SysInfo(d, reply);
  if (type == "tool_call") return ToolCall(d, msg, reply);
  if (type == "consent_request") return ConsentRequest(d, msg);
  if (type == "reply") return PlatformReceipt(d, msg);
  if (type == "image_plan") return ImagePlan(d, msg, reply);
  if (type == "image_script") return ImageScript(d, msg, reply);
  if (type == "video_plan") return VideoPlan(d, msg, reply);
  if (type == "video_subtitles") return VideoSubtitles(d, msg, reply);
  if (type == "transcribe_plan") return TranscribePlan(d, msg, reply);
  if (type == "job.submit") return JobSubmit(d, msg, reply);
  if (type == "job.cancel") return JobCancel(d, msg, reply);
  if (type == "job.resume") return JobResume(d, msg, reply);
  if (type == "job.undo") return JobUndo(d, msg, reply);
}

}  // namespace vesk::app
