/*
 * Builds the capability manifest, reads and writes the program allow-list file, and reports which
 * known programs are installed and allowed. Engine capabilities come from two parallel tables:
 * entry i of kEngineCapabilities belongs to vertical i of kVerticals. A vertical contributes only
 * when DetectEngines finds a listed program on the search path that the policy allows.
 * SetAllowedIn loads the policy, rewrites one program's rules and saves through SavePolicyIn,
 * which writes a temporary file beneath the folder and renames it over policy.json.
 */
#include "capabilities/capabilities.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <span>

#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"

namespace vesk::capabilities {
namespace {

// The output cap of every engine capability, 1 MiB.
constexpr int64_t kEngineOutputBytes = 1048576;

// Name and purpose fill the Program rows KnownPrograms returns for each listed program.
struct Vertical {
  const char* name;
  const char* purpose;
  std::span<const char* const> programs;
};

const Vertical kVerticals[] = {
    {"documents", "Read and convert documents", kDocumentEngineNames},
    {"video", "Cut, join and export video", kVideoEngineNames},
    {"transcribe", "Turn speech into text", kTranscribeEngineNames},
    {"images", "Resize, crop and convert images", kImageEngineNames},
};

// The engine capability of each vertical, in the order of kVerticals.
struct EngineCapability {
  const char* id;
  const char* title;
  int64_t max_runtime_sec;
};

// Must keep the order and count of kVerticals, since ManifestForPolicy indexes both arrays with
// the same i.
const EngineCapability kEngineCapabilities[] = {
    {"documents.convert", "Convert local documents (soffice/pandoc/pdftotext)", 600},
    {"video.edit", "Cut and join a local video (ffmpeg)", 1800},
    {"audio.transcribe", "Transcribe a local audio/video file (whisper)", 3600},
    {"images.edit", "Edit and convert a local image (ImageMagick)", 600},
};

Capability Base(const char* id, const char* title, const char* consent_class, bool reversible,
                const char* resource_class, int64_t max_runtime_sec, int64_t max_output_bytes) {
  Capability c;
  c.id = id;
  c.title = title;
  c.consent_class = consent_class;
  c.reversible = reversible;
  c.resource_class = resource_class;
  c.limits.max_runtime_sec = max_runtime_sec;
  c.limits.max_output_bytes = max_output_bytes;
  return c;
}

// Engine capabilities share the "grant" consent class, reversibility, the "cpu" class, the output
// cap and confinement to the workspace root ".".
Capability Engine(const char* id, const char* title, int64_t max_runtime_sec) {
  Capability c = Base(id, title, "grant", true, "cpu", max_runtime_sec, kEngineOutputBytes);
  c.limits.roots = {"."};
  return c;
}

// A name counts only when the search finds it and the policy has a rule matching the resolved
// path; a null policy gives an empty list. Names keep list order.
std::vector<std::string> DetectEngines(const Policy* policy, std::span<const char* const> names) {
  std::vector<std::string> usable;
  for (const char* name : names) {
    auto found = LookPath(name);
    if (!found) continue;
    if (policy && policy->AllowProgram(*found)) usable.emplace_back(name);
  }
  return usable;
}

// The last path element of a rule's trimmed program ("" for a blank program).
std::string RuleBase(const ExecRule& rule) {
  std::string_view p = text::TrimSpace(rule.program);
  if (p.empty()) return "";
  return text::BaseName(p);
}

Result<ExecRule> RuleFromJson(const Json& value) {
  ExecRule rule;
  // Null gives a rule with all defaults, the same as an absent entry.
  if (value.is_null()) return rule;
  if (!value.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + json::TypeName(value) +
                " into capabilities.ExecRule");
  }
  json::Fields f(value);
  // Members are read into the rule; when ok() is false the recorded failure is returned.
  f.String("program", rule.program);
  f.Int("max_runtime_sec", rule.max_runtime_sec);
  f.Int("max_output_bytes", rule.max_output_bytes);
  f.Bool("network", rule.network);
  if (!f.ok()) return Fail(f.error());
  return rule;
}

}  // namespace

Json Limits::ToJson() const {
  Json j = Json::object();
  j["max_runtime_sec"] = max_runtime_sec;
  j["max_output_bytes"] = max_output_bytes;
  if (!roots.empty()) j["roots"] = roots;
  return j;
}

Json Capability::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["version"] = version;
  if (!title.empty()) j["title"] = title;
  if (!requires_list.empty()) j["requires"] = requires_list;
  j["consent_class"] = consent_class;
  j["reversible"] = reversible;
  j["resource_class"] = resource_class;
  j["limits"] = limits.ToJson();
  if (!meta.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : meta) m[k] = v;  // std::map: ascending byte order
    j["meta"] = std::move(m);
  }
  return j;
}

Json ProgramStatus::ToJson() const {
  Json j = Json::object();
  j["name"] = program.name;
  j["vertical"] = program.vertical;
  j["purpose"] = program.purpose;
  j["installed"] = installed;
  j["allowed"] = allowed;
  return j;
}

Json ExecRule::ToJson() const {
  Json j = Json::object();
  j["program"] = program;
  // Zero and false members are left out, so reading the JSON back restores the same defaults.
  if (max_runtime_sec != 0) j["max_runtime_sec"] = max_runtime_sec;
  if (max_output_bytes != 0) j["max_output_bytes"] = max_output_bytes;
  if (network) j["network"] = true;
  return j;
}

Json Policy::ToJson() const {
  Json allow = Json::array();
  for (const ExecRule& r : exec.allow) allow.push_back(r.ToJson());
  Json e = Json::object();
  e["allow"] = std::move(allow);
  Json j = Json::object();
  j["exec"] = std::move(e);
  return j;
}

Result<Policy> Policy::FromJson(const Json& value) {
  Policy policy;
  // Null, or a missing "exec" or "allow", means an empty policy; one bad rule fails the whole
  // read.
  if (value.is_null()) return policy;
  if (!value.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + json::TypeName(value) +
                " into capabilities.Policy");
  }
  json::Fields top(value);
  const Json* exec = nullptr;
  top.Object("exec", exec);
  if (!top.ok()) return Fail(top.error());
  if (!exec) return policy;
  json::Fields ef(*exec);
  const Json* allow = nullptr;
  ef.Array("allow", allow);
  if (!ef.ok()) return Fail(ef.error());
  if (!allow) return policy;
  for (const Json& item : *allow) {
    auto rule = RuleFromJson(item);
    if (!rule) return Fail(rule.error());
    policy.exec.allow.push_back(std::move(*rule));
  }
  return policy;
}

std::optional<ExecRule> Policy::AllowProgram(std::string_view resolved) const {
  // Both sides are compared only after lexical cleaning. An absolute rule matches when its cleaned
  // path equals the target; for any other rule its last element is searched again and made
  // absolute. So bare "ffmpeg" matches only the copy the search finds. The first match wins.
  const std::string target = text::CleanPath(resolved);
  for (const ExecRule& rule : exec.allow) {
    std::string_view p = text::TrimSpace(rule.program);
    if (p.empty()) continue;
    if (p.front() == '/') {
      if (text::CleanPath(p) == target) return rule;
      continue;
    }
    auto found = LookPath(text::BaseName(p));
    if (!found) continue;
    auto abs = AbsPath(*found);
    std::string full = text::CleanPath(abs ? *abs : *found);
    if (full == target) return rule;
  }
  return std::nullopt;
}

bool Policy::Allows(std::string_view name) const {
  std::string_view n = text::TrimSpace(name);
  if (n.empty()) return false;
  // Only last elements are compared: a rule "/opt/x/pandoc" makes Allows("pandoc") true whatever
  // the search would find; blank rules never match.
  const std::string want = text::BaseName(n);
  for (const ExecRule& rule : exec.allow) {
    std::string base = RuleBase(rule);
    if (!base.empty() && base == want) return true;
  }
  return false;
}

std::vector<Capability> Manifest() {
  std::vector<Capability> m = {
      Base("fs.list", "List a workspace folder", "none", true, "io", 0, 0),
      Base("fs.stat", "File details", "none", true, "io", 0, 0),
      Base("fs.read", "Read a workspace file", "per-action", true, "io", 0, 262144),
      Base("fs.write", "Write a workspace file", "per-action", true, "io", 0, 0),
      Base("fs.search", "Find a file by name in the workspace", "none", true, "io", 0, 65536),
      Base("system.info", "This machine's own load, memory, disk and battery", "none", true, "io",
           0, 0),
      Base("exec.sandboxed", "Run an allow-listed command (no shell, timeout, output cap)", "grant",
           false, "cpu", 300, 1048576),
  };
  // The last entry is exec.sandboxed, the one base entry confined to the workspace root.
  m.back().limits.roots = {"."};
  return m;
}

std::vector<Capability> ManifestForPolicy(const Policy* policy) {
  std::vector<Capability> m = Manifest();
  for (size_t i = 0; i < std::size(kVerticals); ++i) {
    std::vector<std::string> usable = DetectEngines(policy, kVerticals[i].programs);
    if (usable.empty()) continue;
    const EngineCapability& e = kEngineCapabilities[i];
    Capability c = Engine(e.id, e.title, e.max_runtime_sec);
    c.meta["engines"] = text::Join(usable, ",");
    m.push_back(std::move(c));
  }
  // Added whatever the policy or the installed programs.
  m.push_back(
      Engine("images.script", "Write a Photoshop recipe (ExtendScript) for a local image", 600));
  return m;
}

std::vector<std::string> DetectDocumentEngines(const Policy* policy) {
  return DetectEngines(policy, kDocumentEngineNames);
}
std::vector<std::string> DetectVideoEngines(const Policy* policy) {
  return DetectEngines(policy, kVideoEngineNames);
}
std::vector<std::string> DetectTranscribeEngines(const Policy* policy) {
  return DetectEngines(policy, kTranscribeEngineNames);
}
std::vector<std::string> DetectImageEngines(const Policy* policy) {
  return DetectEngines(policy, kImageEngineNames);
}

std::string PolicyPath(std::string_view folder) { return text::JoinPath(folder, kPolicyFile); }

Result<Policy> LoadPolicy(std::string_view folder) {
  // Read again on every run: what the file holds counts only while nobody else can write it.
  auto data = safe::ReadOwnFile(PolicyPath(folder));
  if (!data) {
    // A missing file is an empty policy; every other read error is passed on.
    if (data.error().IsNotExist()) return Policy{};
    return Fail(data.error());
  }
  auto value = json::Parse(*data);
  if (!value) return Fail(value.error());
  return Policy::FromJson(*value);
}

vesk::Status SavePolicy(std::string_view folder, const Policy* policy) {
  // With no descriptor SavePolicyIn works by path and creates the folder.
  return SavePolicyIn(HeldDir{nullptr, std::string(folder)}, policy);
}

vesk::Status SavePolicyIn(const HeldDir& dir, const Policy* policy) {
  // Refused before anything is created.
  if (!policy) return Fail("refusing to write a nil policy");
  if (!dir.fd) {
    if (auto st = MkdirAll(dir.path, 0700); !st) return st;
  }
  const std::string body = json::WriteIndented(policy->ToJson()) + "\n";

  // A fresh ".policy-<digits>.tmp" beside the file, created exclusively beneath the folder.
  const int at = dir.at();
  // Random names are retried only on EEXIST, at most 10001 tries; O_EXCL with O_NOFOLLOW opens
  // only a newly made file, never a link. Any other errno fails at once.
  std::random_device rd;
  std::string tmp, tmp_rel;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    const std::string name = ".policy-" + std::to_string(rd()) + ".tmp";
    tmp = dir.Shown(name);
    tmp_rel = dir.Rel(name);
    int raw =
        ::openat(at, tmp_rel.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) {
      fd.Reset(raw);
      break;
    }
    if (errno != EEXIST || attempt >= 10000) return Fail(Error::Os("open", tmp, errno));
  }

  auto finish = [&]() -> vesk::Status {
    if (auto st = WriteAll(fd.get(), body); !st) return st;
    // fchmod sets exactly 0600 whatever the umask did at creation; fsync makes the content durable
    // before the name switches.
    if (::fchmod(fd.get(), 0600) != 0) return Fail(Error::Os("chmod", tmp, errno));
    if (::fsync(fd.get()) != 0) return Fail(Error::Os("sync", tmp, errno));
    // release() hands the descriptor to close, so the later Reset cannot close it a second time.
    if (::close(fd.release()) != 0) return Fail(Error::Os("close", tmp, errno));
    const std::string target = PolicyPath(dir.path);
    if (::renameat(at, tmp_rel.c_str(), at, dir.Rel(kPolicyFile).c_str()) != 0) {
      return Fail(Error::Os("rename", tmp + " " + target, errno));
    }
    return Ok();
  };
  vesk::Status st = finish();
  // On a failure path this closes any descriptor finish left open before the temporary name is
  // removed.
  fd.Reset();
  ::unlinkat(at, tmp_rel.c_str(), 0);  // after a successful rename the name is already gone
  return st;
}

std::vector<Program> KnownPrograms() {
  std::vector<Program> out;
  for (const Vertical& v : kVerticals) {
    // Rows follow kVerticals order, each vertical's programs in list order.
    for (const char* name : v.programs) out.push_back({name, v.name, v.purpose});
  }
  return out;
}

std::vector<ProgramStatus> Status(const Policy* policy) {
  std::vector<ProgramStatus> out;
  for (Program& p : KnownPrograms()) {
    ProgramStatus s;
    // Judged independently: allowed is by name only, so a program can be allowed yet not
    // installed.
    s.installed = LookPath(p.name).has_value();
    s.allowed = policy && policy->Allows(p.name);
    s.program = std::move(p);
    out.push_back(std::move(s));
  }
  return out;
}

Result<Policy> SetAllowed(std::string_view folder, std::string_view name, bool allow) {
  return SetAllowedIn(HeldDir{nullptr, std::string(folder)}, name, allow);
}

Result<Policy> SetAllowedIn(const HeldDir& folder, std::string_view name, bool allow) {
  // After trimming, the name must equal a known program exactly, so a path is rejected.
  const std::string n(text::TrimSpace(name));
  if (n.empty()) return Fail("no program given");
  bool known = false;
  for (const Program& p : KnownPrograms()) known = known || p.name == n;
  if (!known) return Fail(text::Quote(n) + " is not a program Orvel Vesk can run");

  // Reads by the folder's path even when a held descriptor is given.
  auto current = LoadPolicy(folder.path);
  if (!current) return Fail(current.error());
  Policy next;
  for (ExecRule& rule : current->exec.allow) {
    // Every rule with last element n is dropped, so allowing leaves one bare rule at the end and
    // denying leaves none; other rules keep their order.
    if (RuleBase(rule) != n) next.exec.allow.push_back(std::move(rule));
  }
  if (allow) next.exec.allow.push_back(ExecRule{.program = n});
  // The policy just written is returned, not read back.
  if (auto st = SavePolicyIn(folder, &next); !st) return Fail(st.error());
  return next;
}

}  // namespace vesk::capabilities
