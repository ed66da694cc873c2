/*
 * Implements each self-check as a function that turns one input into a Check with a status and a
 * sentence for people, and Run calls them in a fixed order to fill a Report. The workspace check
 * writes, reads back and removes a probe file. Probes in one process take turns through a mutex,
 * and a write is tried again when another process removed the folder. The exec and MCP checks
 * drive a runner and an in-memory server for real. Report renders itself as JSON, as key-sorted
 * JSON or as padded text lines, and SharedRun lets callers that overlap wait on one run instead of
 * starting their own.
 */
#include "doctor/doctor.h"

#include <sys/stat.h>

#include "base/safe_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"
#include "mcp/mcp.h"
#include "sysinfo/sysinfo.h"

namespace vesk::doctor {

namespace {

// The read-back limit of the probe, 2^20 bytes, far above the length of the probe content.
constexpr int64_t kProbeReadLimit = 1048576;
// The timeout in seconds handed to the runner for the "echo" probe.
constexpr int64_t kExecTimeoutSec = 20;

// Pads `s` with blanks to `width` characters (longer texts are not cut), like Go's "%-20s".
std::string PadRight(const std::string& s, size_t width) {
  // Counts characters rather than bytes, so a name with multi-byte characters still lines up in
  // the text report.
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    text::DecodeRune(s, i, &len);
    // DecodeRune reports the byte length of the character at i, and a zero length is taken as one
    // byte so the loop always advances. For "né" (3 bytes) chars ends at 2, and 18 blanks pad it
    // to width 20.
    i += len ? len : 1;
    ++chars;
  }
  std::string out = s;
  // Only a shorter text is padded; a longer one is returned whole, so in the report it is followed
  // by just the single separating blank.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// Any status other than fail or warn, even an unknown one, is tagged as ok; Text counts it as ok
// too.
std::string Tag(const std::string& status) {
  if (status == kFail) return "[fail]";
  if (status == kWarn) return "[warn]";
  return "[ ok ]";
}

// Removes the probe file and then its folder, ignoring failures. Both go through
// descriptors opened beneath the workspace root, so a folder swapped for a link since the
// write never leads the removal outside. The folder goes only when no other run's probe
// is in it.
void RemoveProbe(const workspace::Workspace& ws, const std::string& file) {
  // The file is unlinked relative to the probe folder's descriptor; when that folder cannot be
  // opened beneath the root, no file removal is tried.
  if (auto dir = ws.OpenConfined(kProbeFolder, O_RDONLY | O_DIRECTORY); dir) {
    (void)::unlinkat(dir->get(), file.c_str(), 0);
  }
  // unlinkat with AT_REMOVEDIR fails on a non-empty directory, so the folder stays whenever it
  // still holds anything, such as another run's probe or a user's file.
  if (auto root = ws.OpenConfined("", O_PATH | O_DIRECTORY); root) {
    (void)::unlinkat(root->get(), kProbeFolder, AT_REMOVEDIR);
  }
}

// Another process's run (`vesk -doctor` beside the agent) may remove the emptied folder
// between this run's creating it and naming its file in it; the write is tried again then.
// Runs within one process take turns on the folder: a file being written is unnamed until
// it is whole, so the folder looks empty to another run's removal meanwhile.
constexpr int kProbeWriteAttempts = 20;
// CheckWorkspace holds this from its first write attempt until RemoveProbe has finished.
std::mutex g_probe_mu;

}  // namespace

// Members are set in this order, which is the key order the JSON form shows.
Json Check::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["status"] = status;
  j["detail"] = detail;
  return j;
}

Json Report::ToJson() const {
  Json j = Json::object();
  j["version"] = version;
  j["os"] = os;
  j["arch"] = arch;
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(c.ToJson());
  j["checks"] = std::move(list);
  return j;
}

// Only the top-level keys are sorted; each check object keeps name, status, detail, as the JSON
// test shows.
Json Report::View() const {
  Json j = ToJson();
  json::SortKeys(j);
  return j;
}

// An empty report has no failure.
bool Report::Failed() const {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& c) { return c.status == kFail; });
}

std::string Report::Text() const {
  int failed = 0;
  int warned = 0;
  for (const auto& c : checks) {
    if (c.status == kFail) ++failed;
    if (c.status == kWarn) ++warned;
  }
  // ok is the remainder, so any status other than warn or fail counts as ok; for example 11 checks
  // with 7 warn and 0 fail give "4 ok".
  int ok = static_cast<int>(checks.size()) - failed - warned;
  std::string out =
      "Orvel Vesk self-check \xe2\x80\x94 " + version + " on " + os + "/" + arch + "\n";
  out += "checks: " + std::to_string(ok) + " ok, " + std::to_string(warned) + " warn, " +
         std::to_string(failed) + " fail\n";
  for (const auto& c : checks) {
    out += Tag(c.status) + " " + PadRight(c.name, 20) + " " + c.detail + "\n";
  }
  // The warn footer starts with a blank line and the fail footer follows it directly; both appear
  // when a report has both kinds.
  if (warned > 0) {
    out += "\nwarn means a capability is switched off, not that the device is broken.\n";
  }
  if (failed > 0) {
    out += "fail means something that should work does not; the lines above say what.\n";
  }
  return out;
}

std::string Arch() { return sysinfo::BuildArch(); }

// The counter separates names within one process, the pid separates processes, and the random part
// adds a further difference.
std::string ProbeFileName() {
  // The counter is atomic and shared by every thread, so no two calls in this process get the same
  // count.
  static std::atomic<uint64_t> runs{0};
  // When random bytes cannot be had, the hex part is a fixed placeholder and the pid and count
  // alone tell names apart.
  auto random = crypto::RandomBytes(4);
  return std::string(kProbeFilePrefix) + std::to_string(::getpid()) + "-" + std::to_string(++runs) +
         "-" + (random ? crypto::HexEncode(*random) : "00000000") + ".txt";
}

// The first caller runs `run` itself; anyone arriving before it ends gets a copy of that same
// report.
Report SharedRun::Run(const std::function<Report()>& run) {
  std::unique_lock<std::mutex> lock(mu_);
  // Copying current_ into `running` keeps the Flight alive after the running caller resets
  // current_, so waiters can still read its report. The wait releases mu_ while blocked.
  if (std::shared_ptr<Flight> running = current_) {
    cv_.wait(lock, [&] { return running->done; });
    return running->report;
  }
  auto flight = std::make_shared<Flight>();
  current_ = flight;
  // mu_ is released while run() executes. Otherwise late callers would block on the mutex until
  // the run ended, find current_ reset and start a second run.
  lock.unlock();
  Report report = run();
  lock.lock();
  flight->report = report;
  flight->done = true;
  // current_ is cleared under the lock before waking the waiters, so a caller arriving after this
  // point starts a fresh run instead of reusing this report.
  current_.reset();
  cv_.notify_all();
  return report;
}

// Status starts as fail and becomes ok only after write, read-back and comparison all succeed.
Check CheckWorkspace(const workspace::Workspace* ws, const std::string& fault) {
  Check c{"workspace", kFail, ""};
  if (ws == nullptr) {
    c.detail = fault.empty() ? "the sandbox folder could not be opened" : fault;
    return c;
  }
  // The probe goes to the held folder whatever the path leads to now; the line names the path.
  if (auto held = ws->CheckRoot(); !held) {
    c.detail = held.error().message();
    return c;
  }
  // The name is drawn once and reused by every attempt, so retries target the same file that
  // RemoveProbe later deletes.
  const std::string file = ProbeFileName();
  const std::string rel = std::string(kProbeFolder) + "/" + file;
  // Held through the write, read-back and removal; see the note on g_probe_mu.
  std::lock_guard<std::mutex> turn(g_probe_mu);
  for (int attempt = 1;; ++attempt) {
    auto w = ws->Write(rel, kProbeContent);
    if (w) break;
    // Only a does-not-exist error is retried, for at most 20 writes in all. Any other error, or a
    // does-not-exist on the twentieth attempt, ends the check as fail with the write's message.
    if (attempt < kProbeWriteAttempts && w.error().IsNotExist()) continue;
    c.detail = "the sandbox folder is not writable: " + w.error().message();
    return c;
  }
  auto r = ws->Read(rel, kProbeReadLimit);
  // The probe is removed before the read result is judged, so it does not stay behind after a read
  // failure or a mismatch.
  RemoveProbe(*ws, file);
  if (!r) {
    c.detail = "a file written into the sandbox could not be read back: " + r.error().message();
    return c;
  }
  // Compared byte for byte with what was written.
  if (r->data != kProbeContent) {
    c.detail = "a file read back does not match what was written";
    return c;
  }
  c.status = kOk;
  c.detail = "readable and writable at " + ws->RootText();
  return c;
}

Check CheckJournal(journal::View* view, const std::string& why) {
  Check c{"journal", kFail, ""};
  if (view == nullptr) {
    c.detail = "the journal could not be opened" + (why.empty() ? "" : ": " + why);
    return c;
  }
  // The error is checked first: a log that could not be read has no meaningful index.
  auto v = view->Verify();
  if (v.error) {
    c.detail = "the log could not be read: " + v.error->message();
  } else if (v.index >= 0) {
    c.detail = "the log was edited: first broken link at line " + std::to_string(v.index + 1) +
               "; run --journal-archive to set the old chain aside UNCHANGED and start a clean "
               "one";
  } else {
    c.status = kOk;
    c.detail = "hash chain verifies";
  }
  return c;
}

// The status stays warn unless the allow-list names at least one program.
Check CheckPolicy(const std::optional<capabilities::Policy>& policy, const std::string& folder,
                  const std::string& why) {
  Check c{"policy", kWarn, ""};
  if (!policy) {
    c.detail = "could not be read" + (why.empty() ? "" : " (" + why + ")") +
               "; treating the device as deny-all";
    return c;
  }
  // An empty allow-list is still a warning, not a failure.
  if (policy->exec.allow.empty()) {
    // A policy.json that leads nowhere (dotfiles not in place) says where it leads.
    const std::string file = capabilities::PolicyPath(folder);
    // The link lookup runs only when a folder is given. When it yields no target, the plain
    // safe-default sentence is used.
    if (auto to = folder.empty() ? std::nullopt : safe::DanglingLinkTarget(file)) {
      c.detail = file + " leads to " + *to + ", which does not exist yet: no program is allowed";
      return c;
    }
    c.detail = "no program is allowed yet, so nothing can run (this is the safe default)";
    return c;
  }
  std::vector<std::string> programs;
  programs.reserve(policy->exec.allow.size());
  for (const auto& rule : policy->exec.allow) programs.push_back(rule.program);
  // Sorted in byte order with duplicates kept; " ffmpeg" comes before "/usr/bin/magick" because a
  // blank sorts below '/'.
  std::sort(programs.begin(), programs.end());
  c.status = kOk;
  c.detail = "allowed programs: " + text::Join(programs, ", ");
  return c;
}

Check CheckSandbox(const std::string& kind, bool by_path) {
  if (kind.empty()) {
    return {"sandbox", kWarn,
            "no OS confinement found (install bubblewrap on Linux); commands would run with the "
            "grant unchecked by the kernel"};
  }
  // by_path matters only once a sandbox kind was found.
  if (by_path) {
    return {"sandbox", kWarn,
            "kernel confinement active: " + kind +
                ", but it is older than 0.8 (no --bind-fd), so folders are bound by path and one "
                "swapped for a link just before a run could be followed; update bubblewrap"};
  }
  return {"sandbox", kOk, "kernel confinement active: " + kind};
}

// Each row names a check, its label and the detector for that kind of media; the rows fix the
// order documents, video, audio, images.
std::vector<Check> CheckEngines(const capabilities::Policy& policy) {
  struct Vertical {
    const char* name;
    const char* label;
    std::vector<std::string> (*detect)(const capabilities::Policy*);
  };
  static const Vertical kVerticals[] = {
      {"engines.documents", "document conversion", capabilities::DetectDocumentEngines},
      {"engines.video", "video editing", capabilities::DetectVideoEngines},
      {"engines.audio", "transcription", capabilities::DetectTranscribeEngines},
      {"engines.images", "image editing", capabilities::DetectImageEngines},
  };
  std::vector<Check> out;
  for (const auto& v : kVerticals) {
    // The detector gets the allow-list and returns the usable engine names, which are joined in
    // the order it returns them.
    auto usable = v.detect(&policy);
    if (usable.empty()) {
      out.push_back(
          {v.name, kWarn, std::string(v.label) + " is off: no engine installed and allowed"});
    } else {
      out.push_back({v.name, kOk, std::string(v.label) + " ready via " + text::Join(usable, ", ")});
    }
  }
  return out;
}

// Status starts as fail, which only a timeout keeps. A runner error or a non-zero exit becomes
// warn, in line with warn meaning a capability is off.
Check ExecCheck(const Context& ctx, const runner::Executor* runner) {
  Check c{"exec", kFail, ""};
  if (runner == nullptr) {
    c.detail = "the runner is not available";
    return c;
  }
  runner::Request req;
  // The request leaves dir and write_dir empty; only capability, argv and timeout are set.
  req.capability = runner::kCapability;
  req.argv = {"echo", kProbeContent};
  req.timeout_sec = kExecTimeoutSec;
  auto res = runner->Run(ctx, req);
  // The runner's message, a refusal by the policy for instance, is shown in parentheses.
  if (!res) {
    c.status = kWarn;
    c.detail = "no program could be run (" + res.error().message() + ")";
  } else if (res->timed_out) {
    c.detail = "the probe program did not finish in time";
  } else if (res->exit_code != 0) {
    c.status = kWarn;
    c.detail = "the probe program exited " + std::to_string(res->exit_code) + ": " +
               std::string(text::TrimSpace(res->stderr_text));
  } else {
    c.status = kOk;
    c.detail = "ran echo under the policy, exit " + std::to_string(res->exit_code) + " in " +
               std::to_string(res->duration_ms) + "ms";
  }
  return c;
}

// A serving error decides the verdict before the output is looked at, even when that output lists
// tools.
Check McpVerdict(const vesk::Status& served, const std::string& output) {
  if (!served) return {"mcp", kFail, "the MCP surface did not answer: " + served.error().message()};
  int64_t tools = 0;
  for (const auto& line : text::Split(text::TrimSpace(output), "\n")) {
    if (text::TrimSpace(line).empty()) continue;
    auto parsed = json::Parse(line);
    // Any non-blank line that is not a JSON object fails the whole verdict at once, even when a
    // valid tools list appears on another line.
    if (!parsed || !parsed->is_object()) {
      return {"mcp", kFail, "the MCP surface answered with something that is not JSON"};
    }
    auto result = parsed->find("result");
    // Replies without an object "result" are skipped, and so is a result without "tools", such as
    // the initialize reply.
    if (result == parsed->end() || !result->is_object()) continue;
    auto list = result->find("tools");
    // The last tools array seen sets the count; a list of 2 followed by a list of 5 gives 5.
    if (list != result->end() && list->is_array()) tools = static_cast<int64_t>(list->size());
  }
  // Zero covers both cases: no tools reply at all, and an empty tools array.
  if (tools == 0) return {"mcp", kFail, "the MCP surface answered but advertised no tools"};
  return {"mcp", kOk, std::to_string(tools) + " tools, handshake ok"};
}

// The server reads the two handshake requests from memory and writes its replies to `out`; Serve's
// status and the collected text then go to McpVerdict.
Check McpCheck(const Context& ctx, const workspace::Workspace* ws) {
  mcp::Deps deps;
  deps.ws = ws;
  deps.version = kMcpVersion;
  mcp::StringInput in(kMcpHandshake);
  mcp::StringOutput out;
  mcp::Server server(std::move(deps), &in, &out);
  vesk::Status served = server.Serve(ctx);
  return McpVerdict(served, out.Text());
}

// Checked in order: missing address, then not paired, then a link error, then live or not. So a
// link error counts only once a gateway is configured and paired.
Check CheckGateway(const Options& opts) {
  Check c{"gateway", kWarn, ""};
  if (opts.gateway_url.empty()) {
    c.detail = "no gateway configured; the device works locally but cannot be reached from a chat";
  } else if (!opts.paired) {
    c.detail = "gateway " + opts.gateway_url + " is configured but this device is not paired yet";
  } else if (!opts.link_error.empty()) {
    c.status = kFail;
    c.detail = opts.link_error;
  } else if (opts.live) {
    c.status = kOk;
    c.detail = "paired with " + opts.gateway_url;
  } else {
    c.status = kOk;
    c.detail = "paired with " + opts.gateway_url + "; the live link is checked while the app runs";
  }
  return c;
}

// Every check runs whatever the earlier ones found; none stops the report.
Report Run(const Context& ctx, const Options& opts) {
  Report r;
  r.version = opts.version;
  // The OS name is fixed; only the architecture is taken from the build.
  r.os = "linux";
  r.arch = Arch();
  // One failed check for each problem of the data directory, one a line.
  if (!opts.data_dir_fault.empty()) {
    // Each newline-separated problem becomes its own fail check, so a two-line fault yields two
    // "data" checks ahead of all others.
    for (const std::string& problem : text::Split(opts.data_dir_fault, "\n")) {
      r.checks.push_back({"data", kFail, problem});
    }
  }
  r.checks.push_back(CheckWorkspace(opts.workspace, opts.workspace_fault));
  // A standard folder that leads out of the workspace: a warning of its own, after the probe.
  if (opts.workspace) {
    // Each folder description returned is moved into a warning named "workspace", placed right
    // after the probe's check.
    for (std::string& w : opts.workspace->FoldersLeadingOut()) {
      r.checks.push_back({"workspace", kWarn, std::move(w)});
    }
  }
  // Nothing in a data directory that was refused is read: the journal and the allow-list say so.
  const std::string unread =
      opts.data_dir_fault.empty() ? "" : "the data directory is refused, as the data lines say";
  // unread is empty unless the data directory was refused; then it becomes the reason after "could
  // not be opened".
  r.checks.push_back(CheckJournal(opts.journal, unread));
  // A policy_error from the caller takes precedence over the refused-directory reason.
  r.checks.push_back(CheckPolicy(opts.policy, opts.policy_dir,
                                 opts.policy_error.empty() ? unread : opts.policy_error));
  r.checks.push_back(CheckSandbox(opts.sandbox_kind, opts.sandbox_by_path));
  // Without an allow-list the four engine checks are left out, so a run with no data lines or
  // folder warnings has 7 checks instead of 11.
  if (opts.policy) {
    for (auto& c : CheckEngines(*opts.policy)) r.checks.push_back(std::move(c));
  }
  r.checks.push_back(ExecCheck(ctx, opts.runner));
  r.checks.push_back(McpCheck(ctx, opts.workspace));
  r.checks.push_back(CheckGateway(opts));
  // Each line of a detail was composed with its file-system text shown escaped; no other
  // control character reaches the report either.
  for (Check& c : r.checks) c.detail = text::ShownLines(c.detail);
  // ShownLines has already been applied to every detail: control characters are shown escaped
  // while newlines stay line breaks.
  return r;
}

}  // namespace vesk::doctor
