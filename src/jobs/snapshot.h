// Job snapshots: the copies taken before a job's first step and put back by an undo.
// Internal to the engine.
//
// Every walk below the workspace root goes through directory descriptors opened with
// O_NOFOLLOW, one component at a time, so no symbolic link beneath the root is ever
// followed while copying into the snapshot folder, restoring from it or removing a
// job's outputs.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jobs/jobs.h"
#include "workspace/workspace.h"

namespace vesk::jobs::snapshot {

inline constexpr const char* kFolder = ".vesk-snapshots";

// Copies the job's sources, then its step outputs, into the job's snapshot folder. Each
// copy is written under a temporary name, flushed and renamed when complete; a failed
// copy leaves no file behind. Each copy carries its original's owner, group and
// permission bits, as far as this process may give them (workspace/replace.h), inside the
// folder's 0700; "<id>.kept" beside the folder says so.
// `bytes` receives the total copied, also on an error. With a positive `budget` the copy
// stops after the file that takes the total past it (that file is kept whole).
Status Take(const workspace::Workspace& ws, const Job& job, int64_t budget, int64_t& bytes);

// The files of the job's snapshot, relative to its folder, without temporary files; empty
// when the job has no snapshot folder. The snapshot is read whole or not at all: fails when
// its folder is there but cannot be opened (a link in its place, no permission), or when a
// folder in it cannot be read, naming that folder by its absolute path
// ("open /abs/folder: permission denied"), or when an entry in it is neither a file nor a
// folder (a link in a folder's place would hide what the folder held). An undo calls it
// before it removes anything.
Result<std::set<std::string>> Paths(const workspace::Workspace& ws, std::string_view id);

// Copies every file of the job's snapshot back to its place, in walk order, each one
// whole (see workspace/replace.h), with its copy's owner, group and permission bits; for a
// snapshot without "<id>.kept" (taken before copies carried them), or whose folders or
// record are not this process's own and closed to others, a file in its place keeps its
// own and a new one is 0600. `restored` receives the paths put back, also on an
// error. A file that cannot be put back does not stop the others; the error then reads
// "could not restore: <path>, <path>" (workspace-relative paths). Temporary files that a
// copy cut short left in the snapshot are never restored. No snapshot folder restores
// nothing; one that cannot be opened, or a folder in it that cannot be read, fails as Paths
// does (an undo has read the snapshot whole with Paths first).
Status Restore(const workspace::Workspace& ws, std::string_view id,
               std::vector<std::string>& restored);

// Removes one output file of the job (never a folder, never through a link, never inside
// the originals or the snapshot folder). False when nothing was removed.
bool RemoveOutput(const workspace::Workspace& ws, std::string_view norm_path);

// Streams every byte from `in` to `out` (copy_file_range, falling back to read/write).
Result<int64_t> CopyFd(int in, const std::string& in_name, int out, const std::string& out_name);

}  // namespace vesk::jobs::snapshot
