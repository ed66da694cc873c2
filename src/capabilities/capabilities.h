// The capability manifest, the user's program allow-list and the programs a user may
// switch on.
//
// Manifest: what the device offers the platform (file operations, the machine report,
// sandboxed commands and the media engines that are installed and allowed), built
// afresh by ManifestForPolicy on every call.
//
// Allow-list: the file "policy.json" in a folder the caller names (the data directory);
// LoadPolicy reads it afresh on every call (nothing is cached) and SavePolicy replaces it
// whole through a temporary file that is flushed and renamed, so a reader sees the old
// file or the new one. A program found on the search path may run when a rule names it
// (Policy::AllowProgram). "May be absent" arguments are pointers: nullptr allows nothing.
//
// Thread-safety: no state is kept between calls; every function may run on any thread.
// Two SetAllowed calls at once: the later rename wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace vesk::capabilities {

struct Limits {
  int64_t max_runtime_sec = 0;
  int64_t max_output_bytes = 0;
  std::vector<std::string> roots{};  // "." is the workspace root; left out of JSON when empty

  Json ToJson() const;
};

// One manifest entry. JSON keys in declared order: "id", "version", "title"?,
// "requires"?, "consent_class", "reversible", "resource_class", "limits", "meta"?.
struct Capability {
  std::string id{};
  std::string version = "1";
  std::string title{};
  std::vector<std::string> requires_list{};  // "requires"; always empty in this system
  std::string consent_class{};               // "none", "per-action" or "grant"
  bool reversible = false;
  std::string resource_class{};  // "io" or "cpu"
  Limits limits{};
  std::map<std::string, std::string> meta{};  // only key used: "engines"

  Json ToJson() const;
};

// A program a user may switch on from the dashboard.
struct Program {
  std::string name{};
  std::string vertical{};
  std::string purpose{};
};

struct ProgramStatus {
  Program program{};
  bool installed = false;  // found on the search path
  bool allowed = false;    // Policy::Allows(name)

  // {"name","vertical","purpose","installed","allowed"}
  Json ToJson() const;
};

// One allowed program. Zero/false members are left out of JSON.
struct ExecRule {
  std::string program{};  // bare name (searched on PATH) or absolute path; blanks ignored
  int64_t max_runtime_sec = 0;
  int64_t max_output_bytes = 0;  // per stream
  bool network = false;

  Json ToJson() const;
  bool operator==(const ExecRule&) const = default;
};

struct ExecPolicy {
  std::vector<ExecRule> allow{};
  bool operator==(const ExecPolicy&) const = default;
};

struct Policy {
  ExecPolicy exec{};

  // The first rule that matches the program found at `resolved` (lexically cleaned; no
  // links resolved on either side), as stored; nullopt when none does.
  std::optional<ExecRule> AllowProgram(std::string_view resolved) const;
  // True when some rule's program has the same last path element as `name` (trimmed).
  bool Allows(std::string_view name) const;

  // {"exec":{"allow":[rules]}}
  Json ToJson() const;
  // Reads the policy record (unknown members ignored, names matched exactly first and
  // then without regard to case, null as missing).
  static Result<Policy> FromJson(const Json& value);

  bool operator==(const Policy&) const = default;
};

// Program lists by vertical, in order.
inline constexpr const char* kDocumentEngineNames[] = {"soffice", "libreoffice", "pandoc",
                                                       "pdftotext"};
inline constexpr const char* kVideoEngineNames[] = {"ffmpeg", "ffprobe"};
inline constexpr const char* kTranscribeEngineNames[] = {"whisper-cli", "whisper", "whisper-cpp"};
inline constexpr const char* kImageEngineNames[] = {"magick", "convert"};

// The seven base capabilities, a fresh copy each call.
std::vector<Capability> Manifest();
// The base manifest, then the engine capabilities whose vertical has usable programs,
// then "images.script" (8 to 12 entries). `policy` may be null.
std::vector<Capability> ManifestForPolicy(const Policy* policy);

// The usable names of a vertical's list, in list order: found on the search path and
// allowed by `policy` (null allows nothing).
std::vector<std::string> DetectDocumentEngines(const Policy* policy);
std::vector<std::string> DetectVideoEngines(const Policy* policy);
std::vector<std::string> DetectTranscribeEngines(const Policy* policy);
std::vector<std::string> DetectImageEngines(const Policy* policy);

inline constexpr const char* kPolicyFile = "policy.json";
// The glob of the temporary names policy.json is written under, beside it.
inline constexpr const char* kPolicyTempGlob = ".policy-*.tmp";

// folder + "/policy.json".
std::string PolicyPath(std::string_view folder);
// Reads the folder's policy.json afresh; a missing file is an empty policy. Any other
// read failure or invalid content is returned as the error.
Result<Policy> LoadPolicy(std::string_view folder);
// Writes policy.json (0600; folder made 0700 when missing) with two-space indentation and
// a final "\n", through ".policy-<digits>.tmp" flushed and renamed. A null policy is
// refused with "refusing to write a nil policy".
vesk::Status SavePolicy(std::string_view folder, const Policy* policy);
// The same in the folder held open (the data directory): the temporary file is made and
// renamed beneath its descriptor, and nothing is created.
vesk::Status SavePolicyIn(const HeldDir& folder, const Policy* policy);

// The eleven programs: documents, video, transcribe and images, each in list order.
std::vector<Program> KnownPrograms();
// One row per known program, in the same order. `policy` may be null.
std::vector<ProgramStatus> Status(const Policy* policy);
// Allows (one bare rule for `name`) or denies (every rule with that last element removed)
// a known program and saves the result. Errors: "no program given", "%q is not a program
// Orvel Vesk can run", or the load/save failure.
Result<Policy> SetAllowed(std::string_view folder, std::string_view name, bool allow);
// The same, saved beneath the folder held open (SavePolicyIn); read as LoadPolicy reads it.
Result<Policy> SetAllowedIn(const HeldDir& folder, std::string_view name, bool allow);

}  // namespace vesk::capabilities
