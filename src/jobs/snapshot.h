// Job snapshots: the copies taken before a job's first step and put back by an undo.
// Internal to the engine.
//
// Every walk below the workspace root goes through directory descriptors opened with
// O_NOFOLLOW, one component at a time (walk.h), so the kernel follows no symbolic link beneath
// the root while copying into the snapshot folder, restoring from it or removing a job's
// outputs; a link of the user's is followed by the walk itself, as the snapshot recorded it.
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
// (the advice as safe::RemoveAdvice and safe::EntryAdvice give it: "move it aside: mv -T F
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
// Each name is walked from the held workspace root one folder at a time (walk.h): a link of the
// user's on the way, or as the name itself, that leads inside the workspace is followed by the
// walk beneath the root and noted; another account's link, one leading out, and the agent's own
// folders (the data directory, known by what it is, and the snapshot folder) end the walk with
// nothing kept. What is copied is opened beneath the last folder of that walk and kept under the
// name the job gave. `record`, when given, receives every file copied (in walk order, with the
// owner its copy got, where it came from and what its original was), the identity, owner and
// mode of every folder walked from the root down (a folder named as a source, and those below
// it, included) and the links followed; the engine keeps it in the job's record once the
// snapshot is whole. `bytes` receives the total copied, also on an error. With a positive
// `budget` the copy stops after the file that takes the total past it (that file is kept whole).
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
// a step, each refusal ending with `suffix` (a resumption's worded for the resumption):
//  - the snapshot folders may be used (Check);
//  - every copy the job's record names is there and the agent's own (a regular file, not a
//    link, with the owner the agent gave it or the agent's): "the snapshot of job J lacks
//    out/report.txt (W/.vesk-snapshots/J)", "the snapshot of job J holds a link in place of its
//    copy of out/report.txt (W/.vesk-snapshots/J/out/report.txt)" (a folder, something that is
//    not a file, a file of another user (uid N, name)); a record whose snapshot member has no
//    list of copies (damaged): "the record of job J does not say what its snapshot holds (…);
//    out/a.txt stays as the job left it; check by hand";
//  - for a record written before snapshots were recorded, the job's folder is read whole (a
//    folder in it that cannot be read fails, and so does an entry that is neither a file nor a
//    folder); where it is missing, the job copied nothing unless "<id>.kept" stands beside it:
//    "the snapshot of job J is missing (W/.vesk-snapshots/J); out/a.txt stays as the job left
//    it; check by hand"; a job whose snapshot never was whole ran no step and needs none;
//  - every name is walked as the snapshot walked it (walk.h), following only the links the
//    snapshot followed, each still holding what it held: "W/cur is a link that job J's snapshot
//    did not follow (it was made or pointed elsewhere since), so cur/a.txt is not put back"; a
//    name the user's link led through must lead to the same file ("W/out/current.txt does not
//    lead where it led at job J's snapshot (W/out/report-v3.txt), so …");
//  - every folder on the way to what the undo would remove or put back: where the folder that
//    holds it may be written only by the user or root (judged on the descriptor and the ACL,
//    never by reading it), what stands under its name is the user's or the job's own doing and
//    is taken as it stands (a step that rebuilt its folder); elsewhere it must be the one the
//    record names (device, inode, owner): "W/pub/mine is not the folder job J used (it was moved
//    or replaced since the job's snapshot)", and one the record does not name is refused: "W/pub
//    can be written by other users (mode 0777), so W/pub/new may not be the folder job J used
//    (…); out/pub/new/a.txt stays as the job left it". A missing one is made again to put a copy
//    back. Only the folders of the name being checked are held open.
Status Verify(const workspace::Workspace& ws, const Job& job, std::string_view suffix);

// Undoes the job: Verify (its refusals ending "; nothing was undone"), then walks every way
// again, each folder compared with what the check saw, and removes the job's outputs that its
// snapshot holds no copy of (never a folder, never inside the originals or the snapshot folder,
// and only where the grant allows the output; for an output that is a link the snapshot followed,
// the file it leads to, the link left as it is), then copies every file of the snapshot whose
// original changed (as recorded, or for an older record, as read) back into the file its name
// led to, in walk order, each one whole (see workspace/replace.h), with its copy's owner, group
// and permission bits; a file that is still the original the snapshot found (same file, size,
// times and mode) is left as it is. For a snapshot without "<id>.kept" (taken before copies
// carried them) a file in its place keeps its own and a new one is 0600. A folder made again
// gets the mode the job's folder had and is listed in `result.made_again`. Other names found in
// the snapshot are left alone, and temporary files that a copy cut short left there are never
// put back. `result` receives the outputs removed and the paths put back (or found untouched),
// also on an error. What fails after the first change does not stop the others; the job stays
// undoable, and the error reads "the undo of job J is not finished: raw/b.txt was not undone
// (<error>); undone so far: out/new.txt, raw/a.txt; undo the job again to finish".
Status Undo(const workspace::Workspace& ws, const Job& job, UndoResult& result);

// Streams every byte from `in` to `out` (copy_file_range, falling back to read/write).
Result<int64_t> CopyFd(int in, const std::string& in_name, int out, const std::string& out_name);

}  // namespace vesk::jobs::snapshot
