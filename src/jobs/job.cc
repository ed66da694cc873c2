// The job record: its JSON form (the platform's job message and the stored file), the
// grant's checks and the path normal form they share.
#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "jobs/jobs.h"

namespace vesk::jobs {

// The four terminal states are listed here. "queued", "running" and any other text count as
// non-terminal, so Cancelable is true for them and Undoable is false.
bool IsTerminal(std::string_view state) {
  return state == kDone || state == kFailed || state == kCancelled || state == kInterrupted;
}

// The check is ASCII only, so an id can hold neither "/" nor "."; a valid id used as "<id>.json"
// therefore stays one file name inside the store's folder.
bool ValidJobID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Example: " a\\b/../c " is trimmed to "a\\b/../c", becomes "a/b/../c", is cleaned as "/a/b/../c"
// to "/a/c", and is returned as "a/c". The "/" prefix makes the cleaning work under a virtual
// root, and substr(1) removes it again.
std::string Norm(std::string_view path) {
  std::string p(text::TrimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string clean = text::CleanPath("/" + p);
  return clean.substr(1);
}

// The text is trimmed before it is cut, so a leading blank line cannot make the result empty. "(no
// output)" appears only when the whole input is blank.
std::string FirstLine(std::string_view s) {
  s = text::TrimSpace(s);
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  if (s.size() > 200) s = s.substr(0, 200);
  if (s.empty()) return "(no output)";
  return std::string(s);
}

// A null capability list allows nothing. A present but empty list also matches nothing. Granted
// entries are trimmed before comparing, but `capability` itself is compared as given.
bool Grant::AllowsCapability(std::string_view capability) const {
  if (!capabilities) return false;
  return std::any_of(capabilities->begin(), capabilities->end(),
                     [&](const std::string& c) { return text::TrimSpace(c) == capability; });
}

// A value of 0 or less means no expiry. Because the comparison is strict, a grant whose expiry
// equals `now_unix` is still valid.
bool Grant::Expired(int64_t now_unix) const {
  return expires_at_unix > 0 && expires_at_unix < now_unix;
}

// Example with output_dir "out": "out/a.txt" is allowed. "out" itself fails the size test, and
// "outside/x" fails because p[3] is 's', not '/'. The path must lie strictly beneath the folder.
Status Grant::AllowsOutput(std::string_view path) const {
  if (text::TrimSpace(output_dir).empty()) return vesk::Fail(kErrOutputNotGranted);
  std::string p = Norm(path);
  if (p.empty()) return vesk::Fail(kErrOutputNotGranted);
  // A path equal to any granted source, compared in normal form, is refused even if it lies under
  // output_dir, so a step cannot name a source as its output.
  for (const auto& s : sources) {
    if (!text::TrimSpace(s).empty() && Norm(s) == p) return vesk::Fail(kErrOutputNotGranted);
  }
  // An output_dir whose normal form is "" (for example "/") grants nothing, because of the
  // !dir.empty() test.
  std::string dir = Norm(output_dir);
  if (!dir.empty() && p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 &&
      p[dir.size()] == '/') {
    return Ok();
  }
  return vesk::Fail(kErrOutputNotGranted);
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// This is a binary search, so `folders` must stay sorted by path with no duplicates. AddFolder
// keeps that rule, and ReadSnapshot adds every folder through AddFolder.
const FolderId* FolderAt(const std::vector<FolderId>& folders, std::string_view path) {
  auto it = std::lower_bound(folders.begin(), folders.end(), path,
                             [](const FolderId& f, std::string_view p) { return f.path < p; });
  return it != folders.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

// A name read back as inexact is passed with exact=false and gets no "_hex" member, so it is
// written as text alone and reads back inexact again.
void EncodeName(Json& object, const std::string& key, std::string_view name, bool exact) {
  object[key] = std::string(name);  // written with each byte that is not UTF-8 as U+FFFD
  if (exact && (!text::IsValidUtf8(name) || name.find(kReplacement) != std::string_view::npos)) {
    object[key + "_hex"] = crypto::HexEncode(name);
  }
}

// Both members are read before `present` is tested, so a "_hex" member of the wrong type is
// recorded as an error of `f` even when `key` is missing.
bool DecodeName(json::Fields& f, const std::string& key, std::string& name, bool& exact) {
  std::string shown, hex;
  const bool present = f.String(key, shown);
  const bool has_hex = f.String(key + "_hex", hex);
  if (!present) return false;
  if (has_hex) {
    // The hex form is accepted only if it decodes and its U+FFFD rendering equals the text shown.
    // A mismatch is treated as damage, and the text then stands alone.
    if (auto bytes = crypto::HexDecode(hex); bytes && text::ToValidUtf8(*bytes) == shown) {
      name = std::move(*bytes);
      exact = true;
      return true;
    }
  }
  // Text with no U+FFFD gives back the name whole. Text containing U+FFFD without a usable "_hex"
  // member is taken as an older version's, where each U+FFFD may have replaced a byte.
  exact = shown.find(kReplacement) == std::string::npos;
  name = std::move(shown);
  return true;
}

// The exact path is tried first. For a non-UTF-8 path, the U+FFFD rendering is tried next, but it
// is accepted only when the record there is inexact; an exact record at that text is a different
// name.
const FolderId* SnapshotRecord::Folder(std::string_view path) const {
  if (const FolderId* found = FolderAt(folders, path)) return found;
  if (text::IsValidUtf8(path)) return nullptr;
  const FolderId* shown = FolderAt(folders, text::ToValidUtf8(path));
  return shown != nullptr && !shown->exact ? shown : nullptr;
}

// When a path is already recorded, the first folder added is kept and later ones are dropped.
void SnapshotRecord::AddFolder(FolderId folder) {
  auto it = std::lower_bound(folders.begin(), folders.end(), folder.path,
                             [](const FolderId& f, const std::string& p) { return f.path < p; });
  if (it != folders.end() && it->path == folder.path) return;
  folders.insert(it, std::move(folder));
}

// Both fields must match byte for byte; this is a linear scan.
bool SnapshotRecord::Followed(std::string_view path, std::string_view target) const {
  return std::any_of(links.begin(), links.end(),
                     [&](const SnapshotLink& l) { return l.path == path && l.target == target; });
}

// kDone is excluded, and queued or running records are not resumable here. A plan with null steps
// has size 0, so it is never resumable.
bool Job::Resumable() const {
  return (state == kFailed || state == kCancelled || state == kInterrupted) &&
         steps_done < static_cast<int64_t>(plan.size());
}

// The artifact replaces the earlier entry at that entry's position, so the list keeps its
// first-seen order and holds each path once.
void Job::AddArtifact(Artifact a) {
  for (auto& have : artifacts) {
    if (have.path == a.path) {
      have = std::move(a);
      return;
    }
  }
  artifacts.push_back(std::move(a));
}

// Example: with two results stored and index 4, the list grows to five entries, where entries 2
// and 3 are default (empty) results.
void Job::SetStepResult(size_t index, StepResult r) {
  if (step_results.size() <= index) step_results.resize(index + 1);
  step_results[index] = std::move(r);
}

int64_t Job::ArtifactsBytes() const {
  int64_t total = 0;
  for (const auto& a : artifacts) total += a.bytes;
  return total;
}

// ---- JSON writing ----

namespace {

// An artifact in an event (the wire: its path as text alone), or in the record (its name whole).
Json ArtifactJson(const Artifact& a, bool record) {
  Json o = Json::object();
  if (record) {
    // EncodeName is called with exact left true, so a stored artifact path that is not UTF-8 gets
    // a "path_hex" member. Events carry the text alone.
    EncodeName(o, "path", a.path);
  } else {
    o["path"] = a.path;
  }
  o["bytes"] = a.bytes;
  if (!a.step_id.empty()) o["step_id"] = a.step_id;
  return o;
}

}  // namespace

Json Artifact::ToJson() const { return ArtifactJson(*this, /*record=*/false); }

namespace {

Json StringArray(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// "id" and "capability" are always written. The other members are left out when empty or 0, and a
// missing member reads back as that same default, so a step keeps its form across a round trip.
Json StepJson(const Step& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["capability"] = s.capability;
  if (!s.argv.empty()) o["argv"] = StringArray(s.argv);
  if (!s.dir.empty()) o["dir"] = s.dir;
  if (!s.output.empty()) o["output"] = s.output;
  if (s.timeout_sec != 0) o["timeout_sec"] = s.timeout_sec;
  return o;
}

Json GrantJson(const Grant& g) {
  Json o = Json::object();
  // Null and [] are kept distinct. FromJson sets `capabilities` only when the list is present, so
  // nullopt writes null and reads back as nullopt.
  o["capabilities"] = g.capabilities ? StringArray(*g.capabilities) : Json(nullptr);
  if (!g.sources.empty()) o["sources"] = StringArray(g.sources);
  if (!g.output_dir.empty()) o["output_dir"] = g.output_dir;
  if (g.max_runtime_sec != 0) o["max_runtime_sec"] = g.max_runtime_sec;
  if (g.max_disk_bytes != 0) o["max_disk_bytes"] = g.max_disk_bytes;
  if (g.expires_at_unix != 0) o["expires_at_unix"] = g.expires_at_unix;
  return o;
}

Json StepResultJson(const StepResult& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["state"] = r.state;
  if (r.exit_code != 0) o["exit_code"] = r.exit_code;
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

// Device and inode numbers are unsigned 64-bit; they are kept as the signed integers of the
// same bits, which every JSON reader of records takes whole.
Json SnapshotJson(const SnapshotRecord& r) {
  Json copies = Json::array();
  for (const auto& c : r.copies) {
    Json o = Json::object();
    EncodeName(o, "path", c.path, c.exact);
    o["uid"] = c.uid;
    if (!c.real.empty()) EncodeName(o, "real", c.real);
    // A copy with ino 0 gets no identity members. On reading, the absent members default to 0,
    // which matches the older-record form.
    if (c.ino != 0) {
      // This cast keeps the bits. For example, a dev of 2^63 is written as -2^63, and ReadCopy
      // casts it back to 2^63.
      o["dev"] = static_cast<int64_t>(c.dev);
      o["ino"] = static_cast<int64_t>(c.ino);
      o["size"] = c.size;
      o["mtime_ns"] = c.mtime_ns;
      o["ctime_ns"] = c.ctime_ns;
      o["mode"] = static_cast<int64_t>(c.mode);
    }
    copies.push_back(std::move(o));
  }
  Json folders = Json::array();
  for (const auto& f : r.folders) {
    Json o = Json::object();
    EncodeName(o, "path", f.path, f.exact);
    o["dev"] = static_cast<int64_t>(f.dev);
    o["ino"] = static_cast<int64_t>(f.ino);
    // A uid of -1 is left out. ReadFolder's target keeps its default of -1 when the member is
    // absent, so it reads back unchanged.
    if (f.uid >= 0) o["uid"] = f.uid;
    if (f.mode != 0) o["mode"] = static_cast<int64_t>(f.mode);
    folders.push_back(std::move(o));
  }
  Json o = Json::object();
  // Leaving "copies" out of a damaged record makes ReadSnapshot set `damaged` again when the
  // record is read back.
  if (!r.damaged) o["copies"] = std::move(copies);
  o["folders"] = std::move(folders);
  if (!r.links.empty()) {
    Json links = Json::array();
    for (const auto& l : r.links) {
      Json e = Json::object();
      EncodeName(e, "path", l.path);
      EncodeName(e, "target", l.target);
      links.push_back(std::move(e));
    }
    o["links"] = std::move(links);
  }
  return o;
}

}  // namespace

Json Job::ToJson() const {
  Json o = Json::object();
  o["id"] = id;
  Json p = Json::object();
  // Null steps are written as null, and a present but empty list is written as []. FromJson
  // restores this distinction.
  if (plan.steps) {
    Json steps = Json::array();
    for (const auto& s : *plan.steps) steps.push_back(StepJson(s));
    p["steps"] = std::move(steps);
  } else {
    p["steps"] = nullptr;
  }
  o["plan"] = std::move(p);
  o["grant"] = GrantJson(grant);
  o["state"] = state;
  o["steps_done"] = steps_done;
  if (!step_results.empty()) {
    Json a = Json::array();
    for (const auto& r : step_results) a.push_back(StepResultJson(r));
    o["step_results"] = std::move(a);
  }
  if (!artifacts.empty()) {
    Json a = Json::array();
    for (const auto& r : artifacts) a.push_back(ArtifactJson(r, /*record=*/true));
    o["artifacts"] = std::move(a);
  }
  if (!error.empty()) o["error"] = error;
  if (undone) o["undone"] = true;
  if (undo_at_unix != 0) o["undo_at_unix"] = undo_at_unix;
  if (snapshot_incomplete) o["snapshot_incomplete"] = true;
  if (snapshot) o["snapshot"] = SnapshotJson(*snapshot);
  o["created_at_unix"] = created_at_unix;
  o["updated_at_unix"] = updated_at_unix;
  return o;
}

std::string Job::Encode() const { return json::WriteIndented(ToJson()); }

Json Progress::ToJson() const {
  Json o = Json::object();
  o["job_id"] = job_id;
  o["state"] = state;
  o["step_index"] = step_index;
  if (!step_id.empty()) o["step_id"] = step_id;
  o["steps_done"] = steps_done;
  o["steps_total"] = steps_total;
  if (!artifacts.empty()) {
    Json a = Json::array();
    // Progress events use Artifact::ToJson, so artifact paths go out as text alone, with no "_hex"
    // member.
    for (const auto& r : artifacts) a.push_back(r.ToJson());
    o["artifacts"] = std::move(a);
  }
  if (!note.empty()) o["note"] = note;
  return o;
}

// ---- JSON reading ----

namespace {

// The message follows the wording of Go's encoding/json unmarshal errors, naming the JSON type
// found and the expected type, such as "jobs.Job".
Error TypeMismatch(const Json& v, std::string_view go_type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", json::TypeName(v),
                           go_type));
}

// Each element of an array of records: an object, or null for a zero record.
template <typename T, typename Read>
Status ReadRecords(const Json* arr, std::string_view go_type, std::vector<T>& out, Read read) {
  // `out` is cleared first, so a failed read leaves only the records read before the failing
  // element. `arr` must be non-null, which holds because each caller passes it only after Array
  // returned true.
  out.clear();
  for (const auto& el : *arr) {
    T rec;
    // A null element becomes a default record rather than being skipped, so indexes such as step
    // result positions are kept.
    if (!el.is_null()) {
      if (!el.is_object()) return vesk::Fail(TypeMismatch(el, go_type));
      json::Fields f(el);
      read(f, rec);
      if (!f.ok()) return vesk::Fail(f.error());
    }
    out.push_back(std::move(rec));
  }
  return Ok();
}

void ReadStep(json::Fields& f, Step& s) {
  f.String("id", s.id);
  f.String("capability", s.capability);
  f.StringList("argv", s.argv);
  f.String("dir", s.dir);
  f.String("output", s.output);
  f.Int("timeout_sec", s.timeout_sec);
}

void ReadStepResult(json::Fields& f, StepResult& r) {
  f.String("id", r.id);
  f.String("state", r.state);
  f.Int("exit_code", r.exit_code);
  f.String("error", r.error);
}

void ReadArtifact(json::Fields& f, Artifact& a) {
  // The exact flag is read but not kept: artifact paths are stored as a plain string.
  bool exact = true;  // a step's output, named in the platform's message: UTF-8 whatever wrote it
  DecodeName(f, "path", a.path, exact);
  f.Int("bytes", a.bytes);
  f.String("step_id", a.step_id);
}

void ReadCopy(json::Fields& f, SnapshotCopy& c) {
  int64_t dev = 0, ino = 0, mode = 0;
  DecodeName(f, "path", c.path, c.exact);
  f.Int("uid", c.uid);
  bool exact = true;  // written only by versions that keep every name whole
  // Only the path's exactness is kept. The flag for "real" is discarded.
  DecodeName(f, "real", c.real, exact);
  f.Int("dev", dev);
  f.Int("ino", ino);
  f.Int("size", c.size);
  f.Int("mtime_ns", c.mtime_ns);
  f.Int("ctime_ns", c.ctime_ns);
  f.Int("mode", mode);
  c.dev = static_cast<uint64_t>(dev);
  c.ino = static_cast<uint64_t>(ino);
  c.mode = static_cast<uint32_t>(mode);
}

void ReadFolder(json::Fields& f, FolderId& id) {
  int64_t dev = 0, ino = 0, mode = 0;
  DecodeName(f, "path", id.path, id.exact);
  f.Int("dev", dev);
  f.Int("ino", ino);
  f.Int("uid", id.uid);
  f.Int("mode", mode);
  id.dev = static_cast<uint64_t>(dev);
  id.ino = static_cast<uint64_t>(ino);
  id.mode = static_cast<uint32_t>(mode);
}

void ReadLink(json::Fields& f, SnapshotLink& l) {
  bool exact = true;  // written only by versions that keep every name whole
  DecodeName(f, "path", l.path, exact);
  DecodeName(f, "target", l.target, exact);
}

Status ReadSnapshot(const Json& value, SnapshotRecord& r) {
  json::Fields f(value);
  const Json* arr = nullptr;
  // A "copies" member of the wrong type returns false here, which sets `damaged`. The error it
  // records in `f` then fails the read at the f.ok() check below.
  if (f.Array("copies", arr)) {
    if (auto st = ReadRecords(arr, "jobs.SnapshotCopy", r.copies, ReadCopy); !st) return st;
  } else {
    r.damaged = true;  // no list of what the snapshot holds: nothing can be taken as absent
  }
  arr = nullptr;
  // Folders are collected first and added through AddFolder only after every check has passed.
  // This sorts them and drops duplicates whatever order the file holds, which FolderAt's binary
  // search needs.
  std::vector<FolderId> folders;
  if (f.Array("folders", arr)) {
    if (auto st = ReadRecords(arr, "jobs.FolderId", folders, ReadFolder); !st) return st;
  }
  arr = nullptr;
  if (f.Array("links", arr)) {
    if (auto st = ReadRecords(arr, "jobs.SnapshotLink", r.links, ReadLink); !st) return st;
  }
  if (!f.ok()) return vesk::Fail(f.error());
  for (auto& id : folders) r.AddFolder(std::move(id));
  return Ok();
}

}  // namespace

Result<Job> Job::FromJson(const Json& value) {
  if (!value.is_object()) return vesk::Fail(TypeMismatch(value, "jobs.Job"));
  Job job;
  json::Fields f(value);
  f.String("id", job.id);

  const Json* plan = nullptr;
  // Each nested object gets its own Fields, and its error is checked before moving on. A missing
  // or null "plan" leaves the default plan, whose steps are nullopt.
  if (f.Object("plan", plan)) {
    json::Fields pf(*plan);
    const Json* steps = nullptr;
    if (pf.Array("steps", steps)) {
      // `steps` is emplaced only when an array is present, so a null or missing "steps" stays
      // nullopt and is written back as null.
      job.plan.steps.emplace();
      if (auto st = ReadRecords(steps, "jobs.Step", *job.plan.steps, ReadStep); !st) {
        return vesk::Fail(st.error());
      }
    }
    if (!pf.ok()) return vesk::Fail(pf.error());
  }

  const Json* grant = nullptr;
  if (f.Object("grant", grant)) {
    json::Fields gf(*grant);
    std::vector<std::string> caps;
    // The list is assigned only when "capabilities" is present. Null therefore stays nullopt, and
    // [] becomes an empty list; both allow no capability.
    if (gf.StringList("capabilities", caps)) job.grant.capabilities = std::move(caps);
    gf.StringList("sources", job.grant.sources);
    gf.String("output_dir", job.grant.output_dir);
    gf.Int("max_runtime_sec", job.grant.max_runtime_sec);
    gf.Int("max_disk_bytes", job.grant.max_disk_bytes);
    gf.Int("expires_at_unix", job.grant.expires_at_unix);
    if (!gf.ok()) return vesk::Fail(gf.error());
  }

  f.String("state", job.state);
  f.Int("steps_done", job.steps_done);
  const Json* arr = nullptr;
  if (f.Array("step_results", arr)) {
    if (auto st = ReadRecords(arr, "jobs.StepResult", job.step_results, ReadStepResult); !st) {
      return vesk::Fail(st.error());
    }
  }
  arr = nullptr;
  if (f.Array("artifacts", arr)) {
    if (auto st = ReadRecords(arr, "jobs.Artifact", job.artifacts, ReadArtifact); !st) {
      return vesk::Fail(st.error());
    }
  }
  f.String("error", job.error);
  f.Bool("undone", job.undone);
  f.Int("undo_at_unix", job.undo_at_unix);
  f.Bool("snapshot_incomplete", job.snapshot_incomplete);
  const Json* snap = nullptr;
  if (f.Object("snapshot", snap)) {
    // The snapshot is emplaced only for an object member. Records without one keep nullopt and
    // write no "snapshot" member.
    job.snapshot.emplace();
    if (auto st = ReadSnapshot(*snap, *job.snapshot); !st) return vesk::Fail(st.error());
  }
  f.Int("created_at_unix", job.created_at_unix);
  f.Int("updated_at_unix", job.updated_at_unix);
  // The last check catches wrong-type errors in the top-level members read with `f`, such as
  // "state" or "created_at_unix".
  if (!f.ok()) return vesk::Fail(f.error());
  return job;
}

// A parse failure returns the parser's error unchanged. Otherwise the parsed value goes through
// FromJson, so a top-level value that is not an object fails with the jobs.Job type error.
Result<Job> Job::Decode(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return vesk::Fail(v.error());
  return FromJson(*v);
}

}  // namespace vesk::jobs
