#include "workspace/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"

namespace vesk::workspace {
namespace {

constexpr std::string_view kTempMark = ".vesk-tmp-";
constexpr size_t kHexDigits = 16;
constexpr size_t kNameMax = 255;

// "." + leaf (shortened) + ".vesk-tmp-": what every temporary name of `leaf` begins with.
std::string TempPrefix(std::string_view leaf) {
  const size_t room = kNameMax - 1 - kTempMark.size() - kHexDigits;
  std::string p = ".";
  p += leaf.substr(0, room);
  p += kTempMark;
  return p;
}

// Removes the usual temporary file of `leaf` (TempNameOf) when its writer has died: it is
// found by name, so a write costs the same in a folder of any size.
void RemoveStale(int dir_fd, std::string_view leaf) {
  const std::string name = TempNameOf(leaf);
  int t = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (t < 0) return;
  UniqueFd held(t);
  struct stat mine, there;
  if (::fstat(t, &mine) != 0 || !S_ISREG(mine.st_mode)) return;
  if (::flock(t, LOCK_EX | LOCK_NB) != 0) return;  // a writer is at work
  // Only the file that was locked: another cleaner may have removed it and a new writer
  // taken the name meanwhile.
  if (::fstatat(dir_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) {
    (void)::unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace

bool IsTempName(std::string_view name) {
  if (name.size() < 1 + kTempMark.size() + kHexDigits || name[0] != '.') return false;
  std::string_view tail = name.substr(name.size() - kHexDigits);
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kHexDigits - kTempMark.size(), kTempMark.size()) == kTempMark;
}

std::string TempNameOf(std::string_view leaf) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a over the whole name
  for (unsigned char c : leaf) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = TempPrefix(leaf);
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 0xf];
  return name;
}

namespace {

std::atomic<bool> g_named_only{false};

// The temporary name for `leaf` at the given attempt: the usual one first (after one more
// look for a dead writer's file there), then random ones while other writers of the same
// file hold it.
Result<std::string> TempName(int dir_fd, std::string_view leaf, const std::string& abs,
                             int attempt) {
  if (attempt == 1) RemoveStale(dir_fd, leaf);
  if (attempt < 2) return TempNameOf(leaf);
  auto rnd = crypto::RandomBytes(kHexDigits / 2);
  if (!rnd)
    return Fail(
        Error::WithCause("open " + text::Shown(abs) + ": " + rnd.error().message(), rnd.error()));
  return TempPrefix(leaf) + crypto::HexEncode(*rnd);
}

// Takes the writer's lock on a fresh temporary file and reports its status.
Status LockFresh(int fd, const std::string& abs, struct stat* st) {
  if (::flock(fd, LOCK_EX) != 0) return Fail(Error::Os("lock", abs, errno));
  if (::fstat(fd, st) != 0) return Fail(Error::Os("stat", abs, errno));
  return Ok();
}

// An owner or group that this process may not give: EPERM without CAP_CHOWN (or for a
// group it is not in), EINVAL for an id that its user namespace does not map.
bool CannotGive(int err) { return err == EPERM || err == EINVAL; }

// Gives the filled temporary file `fd`, whose status at creation was `fresh`, the owner,
// group and mode of the file it replaces. The owner and group go first, since a change of
// either clears the set-id bits; a set-id bit goes only with the owner or group it was
// set under, and the group's permission bits only with that group: a file left in this
// process's group never opens to that group what the old one opened to its own.
Status ApplyKept(int fd, const struct stat& fresh, const Kept& old, const std::string& abs) {
  bool owner = fresh.st_uid == old.uid;
  bool group = fresh.st_gid == old.gid;
  if (!owner || !group) {
    if (::fchown(fd, owner ? -1 : old.uid, group ? -1 : old.gid) == 0) {
      owner = group = true;
    } else if (!CannotGive(errno)) {
      return Fail(Error::Os("chown", abs, errno));
    } else if (!owner && !group) {
      // The owner cannot be given; the group may still be one of ours.
      if (::fchown(fd, -1, old.gid) == 0) {
        group = true;
      } else if (!CannotGive(errno)) {
        return Fail(Error::Os("chown", abs, errno));
      }
    }
  }
  mode_t want = old.mode & 07777;
  if (!owner) want &= ~mode_t{S_ISUID};
  if (!group) want &= ~mode_t{S_ISGID | S_IRWXG};
  if (want != (fresh.st_mode & 07777) && ::fchmod(fd, want) != 0) {
    return Fail(Error::Os("chmod", abs, errno));
  }
  return Ok();
}

// An unnamed file in the folder (O_TMPFILE), locked: a process killed while writing it
// leaves nothing behind. Invalid when the file system offers no unnamed files, or when
// there is no /proc to name one through later without privilege.
Result<UniqueFd> OpenUnnamed(int dir_fd, const std::string& abs, struct stat* fresh) {
  static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
  if (!can_name || g_named_only.load(std::memory_order_relaxed)) return UniqueFd();
  int f = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // Any refusal (no unnamed files here; EPERM for a folder removed meanwhile, where a
  // named file says ENOENT) falls back to a named file, whose error is the one reported.
  if (f < 0) return UniqueFd();
  UniqueFd fd(f);
  if (auto st = LockFresh(f, abs, fresh); !st) return Fail(st.error());
  return fd;
}

// A named temporary file beside the target, locked; `tmp` receives its name.
Result<UniqueFd> OpenNamed(int dir_fd, std::string_view leaf, const std::string& abs,
                           std::string& tmp, struct stat* fresh) {
  for (int attempt = 0;; ++attempt) {
    auto name = TempName(dir_fd, leaf, abs, attempt);
    if (!name) return Fail(name.error());
    tmp = std::move(*name);
    int f =
        ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return Fail(Error::Os("open", abs, errno));
    }
    UniqueFd fd(f);
    // Another writer's clean-up may take the name between the creation and the lock;
    // then start again under a new name.
    if (auto st = LockFresh(f, abs, fresh); !st) {
      (void)::unlinkat(dir_fd, tmp.c_str(), 0);
      return Fail(st.error());
    }
    if (fresh->st_nlink != 0) return fd;
    if (attempt >= 10) return Fail(Error::Os("open", abs, EAGAIN));
  }
}

// Gives the unnamed file `fd` the temporary name `tmp` (through /proc, which needs no
// privilege, else AT_EMPTY_PATH).
int LinkUnnamed(int fd, int dir_fd, const std::string& tmp) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  return ::linkat(fd, "", dir_fd, tmp.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

void internal::ForceNamedTemporaryForTest(bool on) { g_named_only.store(on); }

Kept KeepOf(const struct stat& st) { return Kept{st.st_mode & 07777, st.st_uid, st.st_gid}; }

Status ReplaceFile(int dir_fd, const std::string& leaf, const std::string& abs,
                   const std::optional<Kept>& old, const std::function<Status(int fd)>& fill) {
  std::string tmp;  // the temporary file's name while it has one
  struct stat fresh {};
  auto unnamed = OpenUnnamed(dir_fd, abs, &fresh);
  if (!unnamed) return Fail(unnamed.error());
  UniqueFd fd = std::move(*unnamed);
  if (!fd.valid()) {
    auto named = OpenNamed(dir_fd, leaf, abs, tmp, &fresh);
    if (!named) return Fail(named.error());
    fd = std::move(*named);
  }
  auto fail = [&](Error e) {
    if (!tmp.empty()) (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // The owner and bits go on once the contents are in: a write by a process without
  // CAP_FSETID clears set-user-ID and set-group-ID, and the file stays this process's,
  // readable for the clean-up of a dead writer's temporary file, while it is filled.
  if (auto st = fill(fd.get()); !st) return fail(st.error());
  if (old) {
    if (auto st = ApplyKept(fd.get(), fresh, *old, abs); !st) return fail(st.error());
  }
  if (::fdatasync(fd.get()) != 0) return fail(Error::Os("sync", abs, errno));
  if (tmp.empty()) {
    // Named only now, whole and flushed, and still under this writer's lock.
    for (int attempt = 0;; ++attempt) {
      auto name = TempName(dir_fd, leaf, abs, attempt);
      if (!name) return fail(name.error());
      int err = LinkUnnamed(fd.get(), dir_fd, *name);
      if (err == 0) {
        tmp = std::move(*name);
        break;
      }
      if (err != EEXIST || attempt >= 10) return fail(Error::Os("link", abs, err));
    }
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, leaf.c_str()) != 0) {
    return fail(Error::Os("rename", abs, errno));
  }
  return Ok();
}

}  // namespace vesk::workspace
