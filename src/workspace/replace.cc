#include "workspace/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"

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

// Removes the temporary files of `leaf` whose writers have died.
void RemoveStale(int dir_fd, std::string_view leaf) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const std::string prefix = TempPrefix(leaf);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() != prefix.size() + kHexDigits || name.substr(0, prefix.size()) != prefix ||
        !IsTempName(name)) {
      continue;
    }
    int t = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (t < 0) continue;
    UniqueFd held(t);
    if (::flock(t, LOCK_EX | LOCK_NB) == 0) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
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

Status ReplaceFile(int dir_fd, const std::string& leaf, const std::string& abs,
                   std::optional<mode_t> mode, const std::function<Status(int fd)>& fill) {
  RemoveStale(dir_fd, leaf);
  bool set_mode = mode.has_value();
  const mode_t want = mode.value_or(0) & 07777;
  const std::string prefix = TempPrefix(leaf);
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    auto rnd = crypto::RandomBytes(kHexDigits / 2);
    if (!rnd) return Fail(Error::Os("open", abs, EIO));
    tmp = prefix + crypto::HexEncode(*rnd);
    int f = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600);
    if (f < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return Fail(Error::Os("open", abs, errno));
    }
    fd = UniqueFd(f);
    // Held until the rename. Another writer's clean-up may have taken the name between
    // the creation and the lock; then start again under a new name.
    if (::flock(f, LOCK_EX) != 0) {
      int err = errno;
      (void)::unlinkat(dir_fd, tmp.c_str(), 0);
      return Fail(Error::Os("lock", abs, err));
    }
    struct stat st;
    if (::fstat(f, &st) != 0) {
      int err = errno;
      (void)::unlinkat(dir_fd, tmp.c_str(), 0);
      return Fail(Error::Os("stat", abs, err));
    }
    if (st.st_nlink == 0) {
      fd.Reset();
      if (attempt >= 8) return Fail(Error::Os("open", abs, EAGAIN));
      continue;
    }
    if ((st.st_mode & 07777) == want) set_mode = false;  // already so
  }
  auto fail = [&](Error e) {
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (set_mode && ::fchmod(fd.get(), want) != 0) return fail(Error::Os("chmod", abs, errno));
  if (auto st = fill(fd.get()); !st) return fail(st.error());
  if (::fdatasync(fd.get()) != 0) return fail(Error::Os("sync", abs, errno));
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, leaf.c_str()) != 0) {
    return fail(Error::Os("rename", abs, errno));
  }
  return Ok();
}

}  // namespace vesk::workspace
