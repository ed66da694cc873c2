// Replacing a file whole: the new contents go to a temporary file beside it, which is
// flushed (fdatasync) and renamed over it, so the file is at every moment either wholly
// old or wholly new, a failure leaves the old file untouched, and a hard link to the old
// file (another name of it, possibly outside the workspace) keeps the old contents.
//
// Where the file system allows, the new contents go to an unnamed file (O_TMPFILE) that
// gets its temporary name only once it is whole and flushed, just before the rename, so a
// process killed while writing leaves nothing behind; elsewhere the temporary file is
// named from the start. Temporary names are "." + the target's name (shortened to fit a
// file name) + ".vesk-tmp-" + 16 lower-case hex digits: usually TempNameOf(target), whose
// digits follow from the target's whole name; random digits only while another writer of
// the same file holds that name. The writer holds an exclusive flock on its temporary file
// from creation until the rename, so a temporary file whose lock can be taken was left by
// a process that died (kill -9): the next replacement of the same target removes the one
// under the usual name, found without reading the folder, and listings never show the
// pattern. (A leftover under a random name, from two writers of one file at once with one
// killed at that moment, stays hidden.)
//
// The new file takes over the old one's owner, group and permission bits (KeepOf): a file
// replaced by an agent run as root stays its owner's. Where this process may not give the
// old owner (no CAP_CHOWN) the new file stays this process's and loses the set-user-ID bit;
// where it may not give the old group, it keeps the group it got and loses the set-group-ID
// bit and the group's permission bits. Neither stops the write.
//
// Thread-safety: every function may run on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::workspace {

// True for a name of the temporary pattern above.
bool IsTempName(std::string_view name);

// The usual temporary name of a replacement of `leaf`.
std::string TempNameOf(std::string_view leaf);

// What a replacement carries over from the file it replaces.
struct Kept {
  mode_t mode = 0;  // permission bits, with the set-id and sticky bits
  uid_t uid = 0;
  gid_t gid = 0;
};
Kept KeepOf(const struct stat& st);

// Writes a new version of `leaf` in the folder `dir_fd` (which may be an O_PATH
// descriptor): `fill` writes the contents into the temporary file's descriptor; the file
// is then flushed and renamed over `leaf`. With `old` the new file gets that owner, group
// and mode as far as this process may give them (see above), else this process's owner and
// group and the temporary file's creation mode (0600 less the umask). A stale temporary
// file of the same target under the usual name is removed when that name is needed. Errors name
// `abs` (the target), never the temporary name; the temporary file is removed on every failure.
Status ReplaceFile(int dir_fd, const std::string& leaf, const std::string& abs,
                   const std::optional<Kept>& old, const std::function<Status(int fd)>& fill);

namespace internal {
// Tests use this to exercise the named temporary file where the file system has unnamed ones.
void ForceNamedTemporaryForTest(bool on);
}  // namespace internal

}  // namespace vesk::workspace
