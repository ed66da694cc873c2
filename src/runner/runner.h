// The confined command runner: carries out one "exec.sandboxed" request. It runs a program
// that the user's allow-list names, with arguments, in a folder of the workspace, with a
// time limit and an output cap per stream, confined by the operating-system sandbox when
// one is installed, and journals every refusal, the confinement of every run and its
// outcome.
//
// Contract of Run (every check in this order; a refusal is an error, a program that ran —
// whatever its exit status — and a program stopped by its time-out are results):
//   capability "exec.sandboxed"; argv non-empty without NUL; the program found (a "/" in
//   argv[0] makes it a path, else PATH) and made absolute; not inside the workspace; a
//   rule in the allow-list (read afresh from policy_dir on every run; a file that cannot be
//   used refuses the run with "refused: the allow-list P is not used: <why>"); working folder and
//   write folder confined through the workspace; the write folder neither in an originals
//   folder nor in the job snapshot folder; under a sandbox, the write folder (made when
//   missing), the originals and the snapshot folder opened beneath the workspace root with
//   no link followed, each by a path whose folders and links nobody else can change
//   (base/safe_folder.h, every unsafe one named, one a line; the
//   sandbox resolves a bound folder by path again, even one handed over by descriptor, so a
//   loop of swaps could otherwise lead a bind outside: "cannot confine this run: <folder> can
//   be written by other users (mode 0777), so what is in it could be swapped while the run
//   starts; run chmod +t <folder> (or chmod go-w <folder> if nobody else needs to write in
//   it)"), bound by that checked path and by those descriptors
//   where the sandbox can (a second line); the working folder opened beneath the workspace
//   root as well and judged by the same rule, unconfined from the root down to it, the root
//   itself included for a folder below it ("working dir: <folder> can be written by ..."; a
//   run in the root itself is held by its descriptor), under a sandbox along the whole path by
//   which the sandbox enters it ("cannot confine this run: ..."); then started (confined or
//   unconfined) with stdin empty, stdout/stderr captured (each capped, excess drained), every other
//   descriptor closed, a clean signal mask and default dispositions, in a new process group, in the
//   working folder entered by the descriptor that was judged (a sandbox then enters it by that
//   judged path), never by the path the request named. The deadline or the caller's cancellation
//   kills the whole run (the process group and the program's own children; under the sandbox its
//   PID namespace, also while the sandbox is still being set up), and the pipes are waited for at
//   most 5 seconds after the context ended or the program exited. A deadline that has passed by the
//   end makes the run a time-out. A working folder that cannot be entered when the program starts
//   is "working folder <dir as requested>: <cause>", never a missing program.
//
// Journal entries of one run, in order: "exec.policy_error" (allow-list unreadable), then
// either one "exec.refused" (for an unreadable allow-list its decision is "allow-list not
// used", for a program it does not name "not in user policy"), or "exec.unconfined"/"exec.confined"
// followed by "exec.timeout", "exec.error" or "exec.run".
//
// Components that run programs take a runner::Executor (so tests can give a fake); the
// shell builds one Runner and shares it.
//
// Thread-safety: Run may be called from any number of threads at once; it takes no lock of
// its own. Run returns when the program has ended and its output pipes are closed (or the
// grace period after its end has passed): under the sandbox every process of the run has
// then ended; unconfined, a time-out, a cancellation or the grace period kills whatever is
// left in its process group.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "capabilities/capabilities.h"
#include "confine/confine.h"
#include "journal/journal.h"
#include "workspace/workspace.h"

namespace vesk::runner {

inline constexpr const char* kCapability = "exec.sandboxed";
inline constexpr int64_t kDefaultTimeoutSec = 60;
inline constexpr int64_t kMaxTimeoutSec = 3600;
inline constexpr int64_t kDefaultOutputCap = 1048576;
inline constexpr int64_t kMaxOutputCap = 4194304;
// The job snapshot folder under the workspace root: bound read-only, never a write folder.
inline constexpr const char* kSnapshotFolder = workspace::kSnapshotFolder;

struct Request {
  std::string capability{};         // must be "exec.sandboxed"
  std::vector<std::string> argv{};  // program (bare name or path) and arguments
  std::string dir{};                // workspace-relative working folder; blank = the root
  int64_t timeout_sec = 0;          // 0 or less: the rule's, else 60 s; capped at 3600 s
  std::string write_dir{};          // workspace-relative writable folder; blank = the root
};

struct Result {
  std::string program{};            // absolute path as found (never the sandbox program)
  std::vector<std::string> argv{};  // as requested
  std::string dir{};                // as requested (not resolved)
  int exit_code = 0;                // -1 when ended by a signal or timed out
  std::string stdout_text{};        // at most the output cap
  std::string stderr_text{};        // at most the output cap
  bool truncated = false;           // either stream was cut at the cap
  bool timed_out = false;           // the run's deadline passed
  int64_t duration_ms = 0;          // wall-clock, whole milliseconds

  // {"argv","dir","duration_ms","exit_code","program","stderr","stdout","timed_out",
  //  "truncated"} (lexical key order).
  Json ToJson() const;
};

// The sandbox as the runner sees it. confine::Sandbox is its only real implementation
// (see Fence); tests may give their own.
class Fencer {
 public:
  virtual ~Fencer() = default;
  virtual std::string Kind() const = 0;
  virtual vesk::Result<std::vector<std::string>> Wrap(
      const confine::Plan& plan, const std::vector<std::string>& argv) const = 0;
  // True when Wrap binds the plan's folder descriptors (the runner then opens them and
  // keeps them open in the sandbox program); false: it binds by path.
  virtual bool BindsByDescriptor() const { return false; }
};

// The detected sandbox as a Fencer; null when `sandbox` is null (programs then run
// unconfined and each run journals "exec.unconfined").
std::shared_ptr<const Fencer> Fence(std::shared_ptr<const confine::Sandbox> sandbox);

// What a component that runs programs needs (the job engine, the gateway handlers, ...).
class Executor {
 public:
  virtual ~Executor() = default;
  // Returns only when the run has ended; `ctx` cancels it (deadline or stop).
  virtual vesk::Result<runner::Result> Run(const Context& ctx, Request req) const = 0;
  // Why Run would refuse `req` before anything of the run is set up, whatever the user
  // answers: the request, the program, or the allow-list (unusable, or not naming the
  // program), journalled as Run journals it. A caller that asks the user first asks only
  // when this passes; Run checks it all again.
  virtual vesk::Status Admits(const Request& req) const {
    (void)req;
    return Ok();
  }
};

// The decision of the "exec.refused" entry of a run refused because the allow-list file
// could not be used (its "exec.policy_error" entry says why).
inline constexpr const char* kAllowListNotUsed = "allow-list not used";

// The runner record, built by the start-up and shared by every caller.
class Runner : public Executor {
 public:
  // The workspace (every runner of the system has one). Not owned.
  const workspace::Workspace* ws = nullptr;
  // Null: nothing is journalled. Not owned.
  journal::Appender* journal = nullptr;
  // The allow-list read at start; used only when policy_dir is empty; nullopt allows
  // nothing.
  std::optional<capabilities::Policy> policy;
  // Non-empty: the allow-list is loaded from this folder for every run.
  std::string policy_dir{};
  // Null: programs run unconfined.
  std::shared_ptr<const Fencer> sandbox;
  // Folders every plan hides (confine::HiddenFolders of the data directory).
  std::vector<std::string> hide{};
  // How long the pipes are waited for after the context ended or the program exited.
  std::chrono::milliseconds pipe_grace = std::chrono::seconds(5);
  // Tests only: runs once the folders of a run were checked and opened, just before the
  // sandbox or the program starts (a test swaps a folder here, as another account could).
  std::function<void()> after_folder_check;

  vesk::Result<runner::Result> Run(const Context& ctx, Request req) const override;
  vesk::Status Admits(const Request& req) const override;

  // The allow-list for one run, or why the file is not used (journalled as
  // "exec.policy_error"; the run is then refused, as by an empty list).
  vesk::Result<capabilities::Policy> ActivePolicy() const;

 private:
  struct Admitted {
    std::string program;  // absolute
    capabilities::ExecRule rule;
  };
  // Steps 1-5 of Run: the program and its rule, or the refusal (journalled).
  vesk::Result<Admitted> Admit(const Request& req) const;
};

// Kills every run of this process that is still in progress (each program's process
// group and the program's own children; for a confined run that child is the init of its
// PID namespace, which takes every process of the run with it), and from then on no run of
// this process starts (its Run fails: "fork/exec …: operation canceled"). A run
// whose program is being started is waited for (at most about a second) and killed too;
// one still starting after that kills its program itself as soon as it has its id. For
// shutdown: the runs' own Run calls then return as killed.
void KillAllRuns();

// Tests only: lets runs start again after KillAllRuns, for a test process that goes on.
void AllowRunsAgainForTests();

// The same as KillAllRuns from a handler of a signal that is about to end the process:
// async-signal-safe, and from then on no run of this process starts. A run that is being
// started is waited for (at most about 100 ms), so its program is killed too.
void KillAllRunsOnSignal();

// The arguments joined by blanks, cut to 500 bytes + "..." (moved back to a character
// boundary), then " (timeout=<n>s)" when timeout_sec is positive.
std::string Describe(const std::vector<std::string>& argv, int64_t timeout_sec);
// Both cleaned lexically: equal, or path begins with root + "/".
bool IsUnder(std::string_view root, std::string_view path);
// The first positive value, else 0.
int64_t FirstPositive(std::initializer_list<int64_t> values);

// The capture buffer of one stream: keeps at most `limit` bytes, drops the rest and marks
// itself truncated; a write never fails.
class CappedWriter {
 public:
  explicit CappedWriter(int64_t limit) : limit_(limit) {}
  void Write(std::string_view chunk);
  const std::string& data() const { return data_; }
  std::string Take() { return std::move(data_); }
  bool truncated() const { return truncated_; }

 private:
  std::string data_;
  int64_t limit_;
  bool truncated_ = false;
};

}  // namespace vesk::runner
