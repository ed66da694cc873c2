// Jobs: plans of confined steps that the platform asks the device to run one after
// another, the grant that bounds what a job may touch, the durable store of job records,
// the engine that runs, cancels, resumes and undoes them, and the snapshots that make
// undo possible.
//
// The record's JSON form is at once the platform's job message and the stored file:
// members in declared order, "steps" and "capabilities" written as null when absent and
// [] when present but empty, two-space indentation, no trailing newline. Files live in
// the store's folder (0700) as "<id>.json" (0600); every save writes a uniquely named
// temporary file that does not end in ".json" and renames it over the record, so readers
// always see a whole record and two writers of one id never share a temporary file.
//
// The engine runs each job on its caller's task: Submit and Resume return only when the
// job has ended, and Submit updates the caller's record as it goes. Progress events are
// delivered synchronously on the job's task, each after the save it reports. Cancel may
// be called from any task. A job's runtime budget is a deadline on the engine's clock.
// Before the first step, every source and output of the job is copied into
// "<workspace>/.vesk-snapshots/<id>/"; Undo removes the files the job created and copies
// the snapshot back (only the job's own sources and outputs), each file with its
// original's owner, group and mode, without following any link beneath the workspace root.
// The snapshot folders are used only while they are the agent's own and closed to others
// (snapshot.h); otherwise the submission, resumption or undo is refused naming them. The
// record says what the snapshot holds and which folders the job used (Job::snapshot): an undo
// or a resumption that finds a copy missing, or a folder on the way that is not the one the job
// used, is refused before anything changes (snapshot::Verify).
//
// Thread-safety: Store and the record types are plain values (a Store may be used from
// any number of tasks; one record has one writer at a time). JobRunner's methods may be
// called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "runner/runner.h"

namespace vesk::safe {
class OwnFolder;
}  // namespace vesk::safe

namespace vesk::jobs {

inline const ErrorCode kErrCapabilityNotGranted{"capability not granted"};
inline const ErrorCode kErrOutputNotGranted{"output not granted"};
inline const ErrorCode kErrGrantExpired{"grant expired"};
inline const ErrorCode kErrInvalidJobID{"invalid job id"};

// Job states. Any text outside the terminal four is non-terminal.
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kInterrupted = "interrupted";

// The refusals of a second run of a job that runs: an undo, and anything else.
inline constexpr std::string_view kErrStillRunning =
    "job is still running; cancel it before undoing";
std::string AlreadyRunning(std::string_view id);  // "job <id> is already running"

bool IsTerminal(std::string_view state);
// 1 to 128 bytes, each an ASCII letter, digit, "-" or "_".
bool ValidJobID(std::string_view id);
// The normal form of a workspace path: trimmed, "\" as "/", cleaned under a virtual root,
// without the leading "/"; "" for an empty or root-only path.
std::string Norm(std::string_view path);
// Trimmed, cut at the first line feed, at most 200 bytes; "(no output)" when empty.
std::string FirstLine(std::string_view text);

struct Step {
  std::string id;
  std::string capability;
  std::vector<std::string> argv;  // omitted when empty
  std::string dir;                // omitted when empty
  std::string output;             // omitted when empty
  int64_t timeout_sec = 0;        // omitted when 0
};

struct Plan {
  std::optional<std::vector<Step>> steps;  // nullopt is written as null
  size_t size() const { return steps ? steps->size() : 0; }
};

struct Grant {
  std::optional<std::vector<std::string>> capabilities;  // nullopt is written as null
  std::vector<std::string> sources;
  std::string output_dir;
  int64_t max_runtime_sec = 0;
  int64_t max_disk_bytes = 0;
  int64_t expires_at_unix = 0;

  bool AllowsCapability(std::string_view capability) const;
  bool Expired(int64_t now_unix) const;
  // Nothing, or kErrOutputNotGranted.
  Status AllowsOutput(std::string_view path) const;
};

struct StepResult {
  std::string id;
  std::string state;
  int64_t exit_code = 0;
  std::string error;
};

struct Artifact {
  std::string path;
  int64_t bytes = 0;
  std::string step_id;

  // As events carry it: the path as text alone. The record keeps it through EncodeName.
  Json ToJson() const;
};

// Names in records. A name the job found on the disk (a file copied into its snapshot, a folder
// it used) is kept as the bytes the file system gave it, which need not be UTF-8: a Latin-1
// "caf\xe9.txt" from an old archive or a camera. JSON text cannot carry such bytes, so a name is
// written as two members, and every name of a record goes through these two functions:
//  - `key` ("path"): the name as text, each byte that is not UTF-8 as U+FFFD (what the platform,
//    the dashboard and older versions read; for a UTF-8 name, the record is as it always was);
//  - `key` + "_hex" ("path_hex"): every byte of the name as two hex digits, written only where the
//    text does not give the name back: a name that is not UTF-8, and one that holds U+FFFD itself.
//    Hex rather than base64: each byte reads as the \xNN that messages show it as, and there is
//    no alphabet or padding to get wrong.
// The second makes a name that holds U+FFFD without "_hex" known for what it is: written by an
// older version, which wrote each byte that was not UTF-8 as one U+FFFD and kept nothing else of
// it (FindRecordedCopy in names.h finds such a copy in the snapshot).
//
// The names of the plan and the grant (sources, outputs, a step's folder) and so an artifact's path
// come in the platform's message, JSON text: they are UTF-8, and kept as the text they are.
//
// Writes `name` into `object` under `key` (and `key` + "_hex" where needed). A name read back
// with `exact` false is written as it was read, text alone, so it stays known as inexact.
void EncodeName(Json& object, const std::string& key, std::string_view name, bool exact = true);
// Reads the name EncodeName wrote under `key` into `name`; false (and `name` unchanged) when the
// member is missing. `exact` is false for a name an older version wrote, in which each U+FFFD may
// stand for a byte that was not UTF-8, and true otherwise. A `key` + "_hex" that is not the hex
// form of a name that `key` shows is ignored as damaged: the text is taken as an older version's.
// A member of the wrong JSON type is an error of `f`.
bool DecodeName(json::Fields& f, const std::string& key, std::string& name, bool& exact);

// One file of a job's snapshot: its workspace-relative name, and the owner the copy was given
// (the agent's, or where the agent may give files away, its original's); where the name led
// through a link of the user's, the file the copy came from; and what its original was at the
// snapshot (an undo leaves a file that is still that one, untouched, as it is).
struct SnapshotCopy {
  std::string path;  // a name: encoded as the other names
  int64_t uid = 0;
  std::string real;  // a name: encoded as the other names; "" when it is `path`
  uint64_t dev = 0;  // the original's identity and times; all 0 in older records
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;
  // False for a name an older version recorded without its bytes that are not UTF-8 (DecodeName).
  bool exact = true;

  // The file the copy came from, beneath the root.
  const std::string& Original() const { return real.empty() ? path : real; }
};

// A folder a job used, from the workspace root ("") down to each of its names: its path in the
// workspace and its identity (device and inode), owner and mode as the job found it (owner -1
// and mode 0 in older records).
struct FolderId {
  std::string path;  // a name: encoded as the other names
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t uid = -1;
  uint32_t mode = 0;
  // False for a path an older version recorded without its bytes that are not UTF-8.
  bool exact = true;
};

// A link of the user's that the snapshot followed on the way to one of the job's names: where it
// stands (a path without links) and what it held. An undo follows no other link.
struct SnapshotLink {
  std::string path;    // a name: encoded as the other names
  std::string target;  // a name: encoded as the other names
};

// What a job's snapshot holds: every file copied (in walk order: names in byte order at each
// level), every folder on the way to the job's names, and the links followed to them. An undo and
// a resumption check it before they change anything.
struct SnapshotRecord {
  std::vector<SnapshotCopy> copies;
  std::vector<FolderId> folders;  // by path, each once
  std::vector<SnapshotLink> links;
  // The record's member was read without "copies" (a damaged record): it cannot tell what the
  // snapshot holds, and is written back as it was read.
  bool damaged = false;

  // The folder recorded at `path`, or nullptr. For a `path` that is not UTF-8, also one an older
  // version recorded without those bytes (each as U+FFFD), its identity to be compared.
  const FolderId* Folder(std::string_view path) const;
  // Adds the folder unless one is recorded at its path already.
  void AddFolder(FolderId folder);
  // Whether the snapshot followed a link at `path` holding `target`.
  bool Followed(std::string_view path, std::string_view target) const;
};

struct Job {
  std::string id;
  Plan plan;
  Grant grant;
  std::string state;
  int64_t steps_done = 0;
  std::vector<StepResult> step_results;
  std::vector<Artifact> artifacts;
  std::string error;
  bool undone = false;
  int64_t undo_at_unix = 0;
  // Set until the job's snapshot is whole ("snapshot_incomplete", left out when false): a
  // snapshot that failed (a full disk) or never finished (the agent stopped first). A
  // resumption takes the snapshot again before running.
  bool snapshot_incomplete = false;
  // What the snapshot holds ("snapshot", left out until the snapshot is whole, and in records
  // written before snapshots were recorded).
  std::optional<SnapshotRecord> snapshot;
  int64_t created_at_unix = 0;
  int64_t updated_at_unix = 0;

  bool Cancelable() const { return !IsTerminal(state); }
  bool Undoable() const { return IsTerminal(state) && !undone; }
  bool Resumable() const;

  // Replaces the artifact with the same path, else appends.
  void AddArtifact(Artifact a);
  // Grows the list with empty results up to `index`, then sets that one.
  void SetStepResult(size_t index, StepResult r);
  int64_t ArtifactsBytes() const;

  Json ToJson() const;
  // The stored and wire form: two-space indentation, no trailing newline.
  std::string Encode() const;
  // Reads a record the way stored records and the platform's messages are read:
  // unknown members ignored, null as missing, names matched exactly and then without
  // regard to case, a value of the wrong JSON type is an error.
  static Result<Job> FromJson(const Json& value);
  static Result<Job> Decode(std::string_view text);
};

// The glob of the temporary names a record is written under, in the store's folder.
inline constexpr const char* kStoreTempGlob = "*.json.*.tmp";

// The folder of job files. Copyable; holds no lock (one writer per record at a time).
class Store {
 public:
  // Creates the folder and its parents (0700).
  static Result<Store> Open(std::string dir, Clock* clock = &RealClock());
  // The folder `name` in the data directory held open, walked from it (every link on the way
  // root's or ours, nothing others may change) and made there (0700) when missing, then held:
  // every record is listed, read, written and renamed beneath it. Errors as MakeOwnFolder's.
  static Result<Store> OpenIn(const HeldDir& data, const std::string& name,
                              Clock* clock = &RealClock());

  const std::string& dir() const { return dir_.path; }
  // dir + "/" + id + ".json"; kErrInvalidJobID for an invalid id.
  Result<std::string> Path(std::string_view id) const;
  // Sets job.updated_at_unix and replaces the file whole.
  Status Save(Job& job) const;
  Result<Job> Load(std::string_view id) const;
  // Every readable record, by created_at_unix ascending; damaged files are skipped.
  Result<std::vector<Job>> All() const;
  // Marks every non-terminal record "interrupted"; returns how many were saved.
  Result<int> Recover() const;

 private:
  // The folder, to read records from as safe::OwnFolder::Read does.
  Result<safe::OwnFolder> Folder() const;
  Store(HeldDir dir, std::string real, Clock* clock)
      : dir_(std::move(dir)), real_(std::move(real)), clock_(clock) {}
  HeldDir dir_;
  std::string real_;  // with a descriptor: the folder's path, links resolved
  Clock* clock_;
};

// One progress event of a job.
struct Progress {
  std::string job_id;
  std::string state;
  int64_t step_index = 0;
  std::string step_id;  // omitted when empty
  int64_t steps_done = 0;
  int64_t steps_total = 0;
  std::vector<Artifact> artifacts;  // omitted when empty
  std::string note;                 // omitted when empty

  Json ToJson() const;
};

struct UndoResult {
  std::string job_id;
  std::vector<std::string> removed;     // artifact paths as recorded
  std::vector<std::string> restored;    // workspace-relative, in walk order
  std::vector<std::string> made_again;  // folders on the way made again, with their former mode
};

// The job engine. See the file comment for the threading contract.
class JobRunner {
 public:
  // `ws` and `exec` may be null (no snapshots; every step fails "no executor
  // configured"); without a store records are kept in memory only. The pointers must
  // outlive the engine. The runtime budget is a deadline on `clock`.
  JobRunner(const workspace::Workspace* ws, const runner::Executor* exec,
            std::optional<Store> store, Clock* clock = &RealClock());
  // Destroy only after every Submit, Resume and Undo has returned.
  ~JobRunner() = default;
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Set before the first job; called on the job's task, in event order.
  void SetOnProgress(std::function<void(const Progress&)> on_progress) {
    on_progress_ = std::move(on_progress);
  }

  // Validates, snapshots and runs the job from its first step; returns when it has ended.
  // `job` is updated as the job runs. One id runs at most once at a time here ("job %s is
  // already running"); a terminal record is refused ("job %s is already %s").
  Status Submit(const Context& ctx, Job& job);
  // Loads the record and runs it from steps_done; returns when it has ended. When `out`
  // is given it receives the final record. A stored "queued" or "running" record that
  // this engine does not run is resumed as "interrupted"; a record whose snapshot is
  // incomplete has it taken again first, and one whose snapshot an undo could not use
  // (snapshot::Verify: its folders another account's, a copy missing, a folder on the way not
  // the one the job used) fails with "snapshot: " and the refusal before any step runs.
  Status Resume(const Context& ctx, std::string_view id, Job* out = nullptr);
  // True when the job was running here and has been told to stop.
  bool Cancel(std::string_view id);
  // True while a submission, resumption or undo of `id` runs in this engine.
  bool IsRunning(std::string_view id);
  // Checks the job's whole snapshot and the folders the job used, then removes the job's outputs
  // and restores the snapshot (snapshot::Undo). A snapshot that cannot be read whole (a folder in
  // it closed to this process), used (its folder another account's, or open to others), or that
  // lacks a copy the record names, and a folder on the way that is not the one the job used, fail
  // the undo before anything is removed or restored, naming it (absolute path), and the job stays
  // undoable; so does a failure after the first change (a full disk), which a second undo
  // finishes. `result` is filled even on an error
  // (with what was done so far). Refused while the id runs or is being undone here; a stored
  // "queued" or "running" record that this engine does not run is undone as "interrupted". Holds
  // the id for its whole duration, so the job cannot be submitted, resumed or cancelled meanwhile.
  // Not cancellable.
  Status Undo(std::string_view id, UndoResult& result);

 private:
  struct Running;
  class Registration;

  Result<std::unique_ptr<Registration>> Begin(const Context& ctx, const Job& job, bool undo);
  Status Validate(const Job& job);
  Status TakeSnapshot(Job& job);
  // Fails the job at its start when its snapshot folders may not be used.
  Status CheckSnapshot(Job& job);
  Status Run(const Context& jctx, Job& job, int64_t start);
  Status FinishInterrupted(const Context& jctx, Job& job, size_t i);
  Status StepFailed(Job& job, size_t i, const Error& err);
  void FailAtStart(Job& job, std::string error_text);
  void Save(Job& job);
  void Emit(const Progress& p);
  Progress Event(const Job& job, std::string_view state, std::optional<size_t> step,
                 std::string note) const;

  const workspace::Workspace* ws_;
  const runner::Executor* exec_;
  std::optional<Store> store_;
  Clock* clock_;
  std::function<void(const Progress&)> on_progress_;

  std::mutex mu_;  // guards running_ only
  std::map<std::string, std::shared_ptr<Running>, std::less<>> running_;
};

}  // namespace vesk::jobs
