/*
 * Opens a relative path beneath a folder descriptor without following any symbolic link. It
 * prefers the openat2 system call and falls back to an openat walk with O_NOFOLLOW once the kernel
 * reports ENOSYS. The choice is made once and kept in g_openat2, which every thread shares. Each
 * function returns a descriptor or a negative errno. MakeFoldersBeneath builds on OpenBeneath one
 * component at a time, creating each missing folder before it opens it.
 */
#include "workspace/confined_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/fs.h"

namespace vesk::workspace::internal {
namespace {

// 0: not tried yet, 1: the kernel has openat2, 2: it does not (or a test turned it off).
std::atomic<int> g_openat2{0};

int Openat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // O_TMPFILE is compared as a whole because its bits include O_DIRECTORY, and openat2 refuses a
  // nonzero mode unless the flags create a file.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: the kernel saw a concurrent rename and could not vouch for the lookup.
    if (errno == EINTR || (errno == EAGAIN && attempt < 8)) continue;
    return -errno;
  }
}

int OpenatRetry(int dirfd, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// Each component opened on its own with O_NOFOLLOW; a link anywhere fails with ELOOP.
int OpenWalk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  if (rel.empty()) return OpenatRetry(dirfd, ".", flags, mode);
  UniqueFd held;
  int at = dirfd;
  for (;;) {
    size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return -EXDEV;
    if (slash == std::string_view::npos) {
      int fd = OpenatRetry(at, name.c_str(), flags | O_NOFOLLOW, mode);
      // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, so the result is
      // checked here.
      if (fd >= 0 && (flags & O_PATH)) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
          ::close(fd);
          return -ELOOP;
        }
      }
      return fd;
    }
    int fd = OpenatRetry(at, name.c_str(), O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return fd;
    UniqueFd next(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    held = std::move(next);
    at = held.get();
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  if (g_openat2.load(std::memory_order_relaxed) != 2) {
    std::string path = rel.empty() ? "." : std::string(rel);
    int fd = Openat2(dirfd, path.c_str(), flags, mode);
    // Any result other than ENOSYS, failures included, shows that the call exists.
    if (fd != -ENOSYS) {
      g_openat2.store(1, std::memory_order_relaxed);
      return fd;
    }
    g_openat2.store(2, std::memory_order_relaxed);
  }
  return OpenWalk(dirfd, rel, flags, mode);
}

int MakeFoldersBeneath(int dirfd, std::string_view rel, size_t* failed_components) {
  *failed_components = 0;
  // The base starts as dirfd itself, reopened with O_PATH, and each opened component becomes the
  // next base. For a/b/c the count reaches three, and a failure at b sets *failed_components to 2.
  UniqueFd cur(OpenBeneath(dirfd, "", O_PATH | O_DIRECTORY));
  if (!cur.valid()) return cur.get();
  size_t count = 0;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
    ++count;
    int fd = OpenBeneath(cur.get(), name, O_PATH | O_DIRECTORY);
    if (fd == -ENOENT) {
      // EEXIST means another creator made the folder meanwhile, so it is opened as it stands.
      if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        *failed_components = count;
        return -errno;
      }
      fd = OpenBeneath(cur.get(), name, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) {
      *failed_components = count;
      return fd;
    }
    cur = UniqueFd(fd);
  }
  return cur.release();
}

// Turning the walk off resets the state to untried rather than to 1, so the next call probes the
// kernel again.
void ForceOpenatWalkForTest(bool on) { g_openat2.store(on ? 2 : 0); }

}  // namespace vesk::workspace::internal
