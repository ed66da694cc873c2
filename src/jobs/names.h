// The copies of a job's snapshot that an older version's record names without the bytes of the
// name that are not UTF-8.
//
// Older versions wrote each byte of a name that was not UTF-8 as one U+FFFD and kept nothing else
// of it (their JSON writer's rule: one U+FFFD per byte, as in Go), so "src/caf\xe9.txt" was
// recorded as "src/caf\uFFFD.txt". Such a name (DecodeName gives it as not exact) stands for every
// name that is the same save that each of its U+FFFD may be one byte that is not UTF-8, or U+FFFD
// itself. A copy is taken for the one the record meant only when the snapshot holds exactly one
// file that the name may stand for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "jobs/jobs.h"

namespace vesk::jobs {

// Whether an older version would have recorded `name` (bytes) as `recorded`.
bool RecordedAs(std::string_view name, std::string_view recorded);

// The path, beneath job `id`'s snapshot folder held by `snap_fd` (shown as `snap_abs`), of the copy
// that `copy` of the job's record names: its path as recorded when the record holds it whole, and
// otherwise the one regular file (found one component at a time from `snap_fd`, never through a
// link) whose path the recorded one may stand for (RecordedAs, component by component). Where
// there is none, the path as recorded, for the caller to find missing. Where there are several,
// the refusal naming the file and its copies, ending with `suffix`:
//   "the snapshot of job J holds 2 copies that its record's src/caf�.txt may name (the record,
//    written by an earlier version, has U+FFFD in place of each byte of a name that is not UTF-8):
//    W/.vesk-snapshots/J/src/caf\xe8.txt, W/.vesk-snapshots/J/src/caf\xe9.txt<suffix>"
// A folder of the snapshot that cannot be read is an error ("open /abs/folder: permission denied").
Result<std::string> FindRecordedCopy(int snap_fd, const std::string& snap_abs, std::string_view id,
                                     const SnapshotCopy& copy, std::string_view suffix);

}  // namespace vesk::jobs
