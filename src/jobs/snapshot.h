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
// Each name is walked from the held workspace root one folder at a time, without following a
// link, and what is copied is opened beneath the last folder of that walk; where a link of the
// user's stands on the way (or is the name itself) the name is taken as the workspace resolves
// it. `record`, when given, receives every file copied (in walk order, with the owner its copy
// got) and the identity of every folder walked, from the root down (a folder named as a source,
// and those below it, included); the engine keeps it in the job's record once the snapshot is
// whole. `bytes` receives the total copied, also on an error. With a positive `budget` the copy
// stops after the file that takes the total past it (that file is kept whole).
Status Take(const workspace::Workspace& ws, const Job& job, int64_t budget, int64_t& bytes,
            SnapshotRecord* record = nullptr);

// Adds to `record` the folders on the way to `path` (an output a step made) that it does not
// name yet: the folders a step made itself, walked as Take walks. One is noted only where
// nobody else could have put another in its place (in a folder others may write, an account
// could have exchanged it with one of the user's while the step ran); the walk stops at a
// folder that is not the one the record names.
void NoteFolders(const workspace::Workspace& ws, std::string_view path, SnapshotRecord& record);

// Ok when the job's snapshot folders that are there (".vesk-snapshots", and the job's folder
// in it) may be used; else the refusal above. Take checks first.
Status Check(const workspace::Workspace& ws, std::string_view id);

// What an undo checks before it removes or puts back anything, and a resumption before it runs
// a step, each refusal ending with `suffix`:
//  - the snapshot folders may be used (Check);
//  - every copy the job's record names is there and the agent's own (a regular file, not a
//    link, with the owner the agent gave it or the agent's): "the snapshot of job J lacks
//    out/report.txt (W/.vesk-snapshots/J)", "the snapshot of job J holds a link in place of its
//    copy of out/report.txt (W/.vesk-snapshots/J/out/report.txt)" (a folder, something that is
//    not a file, a file of another user (uid N, name));
//  - for a record written before snapshots were recorded, the job's folder is there ("the
//    snapshot of job J is missing (W/.vesk-snapshots/J)"; a job whose snapshot never was whole
//    ran no step and needs none) and is read whole: a folder in it that cannot be read fails
//    ("open /abs/folder: permission denied"), and so does an entry that is neither a file nor a
//    folder;
//  - every folder on the way to what the undo would remove or put back, walked from the held
//    root without following a link, is the one the record names at its path (same device and
//    inode): "W/pub/mine is not the folder job J used (it was moved or replaced since the job's
//    snapshot)". A folder the record does not name is taken as it stands only where nobody else
//    could have put it there (else "W/pub can be written by other users (mode 0777), so W/pub/new
//    may not be the folder job J used (…)"); a missing one is made again (0700) to put a copy
//    back.
Status Verify(const workspace::Workspace& ws, const Job& job, std::string_view suffix);

// Undoes the job: Verify (its refusals ending "; nothing was undone"), then removes the job's
// outputs that its snapshot holds no copy of (never a folder, never through a link, never
// inside the originals or the snapshot folder, and only where the grant allows the output),
// then copies every file of the snapshot (as recorded, or for an older record, as read) back
// to its place, in walk order, each one whole (see workspace/replace.h), with its copy's owner,
// group and permission bits; for a snapshot without "<id>.kept" (taken before copies carried
// them) a file in its place keeps its own and a new one is 0600. Every removal and copy is made
// beneath the folders Verify opened and checked. Other names found in the snapshot are left
// alone, and temporary files that a copy cut short left there are never put back. `result`
// receives the outputs removed and the paths put back, also on an error. A file that cannot be
// put back does not stop the others; the error then reads "could not restore: <path>, <path>"
// (workspace-relative paths).
Status Undo(const workspace::Workspace& ws, const Job& job, UndoResult& result);

// Streams every byte from `in` to `out` (copy_file_range, falling back to read/write).
Result<int64_t> CopyFd(int in, const std::string& in_name, int out, const std::string& out_name);

}  // namespace vesk::jobs::snapshot
