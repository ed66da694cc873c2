// Opening a path beneath a folder descriptor without following any symbolic link and
// without leaving the folder, so that a link swapped in after a check cannot lead outside.
//
// Uses openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); on kernels without it, walks the
// path one component at a time with openat(O_NOFOLLOW).
//
// Thread-safety: every function may run on any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace vesk::workspace::internal {

// Opens `rel` (a clean relative path with "/" separators and no "." or ".." parts; ""
// names `dirfd` itself) beneath `dirfd`. O_CLOEXEC is added. Returns the descriptor, or
// -errno: -ELOOP when a component is a symbolic link, -EXDEV when the path would leave.
int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Creates the missing folders of `rel` beneath `dirfd` (mode 0700) and opens the last
// one (O_PATH). Returns the descriptor, or -errno with *failed_components set to the
// number of leading components up to and including the one that failed.
int MakeFoldersBeneath(int dirfd, std::string_view rel, size_t* failed_components);

// Tests use this to exercise the openat walk on kernels that have openat2.
void ForceOpenatWalkForTest(bool on);

}  // namespace vesk::workspace::internal
