// Job snapshots: the copies taken before a job's first step and put back by an undo.
// Internal to the engine.
//
// Every walk below the workspace root goes through directory descriptors opened with
// O_NOFOLLOW, one component at a time, so no symbolic link beneath the root is ever
// followed while copying into the snapshot folder, restoring from it or removing a
// job's outputs.
//
// ".vesk-snapshots" and a job's folder in it are made by the agent (0700) beneath the held
// workspace and used only while they are its own and nobody else may write them, judged on
// the descriptor each time they are opened: in a workspace others may write (a team folder),
// another account could otherwise make them first or replace them, read the copies of the
// user's files there and have an undo put its own files back as the user's. Such a folder
// is never used; the job, resumption or undo is refused naming it and its owner:
//   "<ws>/.vesk-snapshots is owned by another user (uid N, name), so snapshots are neither
//    kept in it nor taken from it; ask its owner (uid N, name) to remove it"
//   "<ws>/.vesk-snapshots can be written by other users (mode 0777), so snapshots are
//    neither kept in it nor taken from it; run chmod go-w <ws>/.vesk-snapshots, then check
//    what it holds (another account could have changed it)"
//   "<ws>/.vesk-snapshots is a link of another user (uid N, name), so ...; <advice>"
// (the advice as safe::RemoveAdvice and safe::EntryAdvice give it: "move it aside: mv F
// F.old" where nobody else can make a name in its place).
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
// folder's 0700; "<id>.kept" beside the folder says so. A snapshot folder that is there
// already is checked first (Check), whether or not the job copies anything.
// `bytes` receives the total copied, also on an error. With a positive `budget` the copy
// stops after the file that takes the total past it (that file is kept whole).
Status Take(const workspace::Workspace& ws, const Job& job, int64_t budget, int64_t& bytes);

// Ok when the job's snapshot folders that are there (".vesk-snapshots", and the job's folder
// in it) may be used; else the refusal above. Take checks first; a resumption checks too,
// so that a job whose snapshot can no longer be trusted does not change more files.
Status Check(const workspace::Workspace& ws, std::string_view id);

// The files of the job's snapshot that are its own (its sources, and files below a source
// folder, and its step outputs, as recorded), relative to its folder, without temporary
// files; empty when the job has no snapshot folder. The snapshot is read whole or not at
// all: fails when its folder is there but cannot be opened or used (a link in its place, no
// permission, see above), or when a folder in it cannot be read, naming that folder by its
// absolute path ("open /abs/folder: permission denied"), or when an entry in it is neither a
// file nor a folder (a link in a folder's place would hide what the folder held). An undo
// calls it before it removes anything.
Result<std::set<std::string>> Paths(const workspace::Workspace& ws, const Job& job);

// Copies every file of the job's snapshot that is its own (as Paths) back to its place, in
// walk order, each one whole (see workspace/replace.h), with its copy's owner, group and
// permission bits; for a snapshot without "<id>.kept" (taken before copies carried them) a
// file in its place keeps its own and a new one is 0600. Other names found in the snapshot
// are left alone. `restored` receives the paths put back, also on an error. A file that
// cannot be put back does not stop the others; the error then reads "could not restore:
// <path>, <path>" (workspace-relative paths). Temporary files that a copy cut short left in
// the snapshot are never restored. No snapshot folder restores nothing; one that cannot be
// opened or used, or a folder in it that cannot be read, fails as Paths does (an undo has
// read the snapshot whole with Paths first).
Status Restore(const workspace::Workspace& ws, const Job& job, std::vector<std::string>& restored);

// Removes one output file of the job (never a folder, never through a link, never inside
// the originals or the snapshot folder). False when nothing was removed.
bool RemoveOutput(const workspace::Workspace& ws, std::string_view norm_path);

// Streams every byte from `in` to `out` (copy_file_range, falling back to read/write).
Result<int64_t> CopyFd(int in, const std::string& in_name, int out, const std::string& out_name);

}  // namespace vesk::jobs::snapshot
