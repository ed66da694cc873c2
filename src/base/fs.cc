/*
 * Wraps POSIX file calls so that each failure becomes an Error naming the operation and path, with
 * the errno kept for IsNotExist and the like. UniqueFd owns one descriptor. HeldDir and HeldFile
 * pair a shared folder descriptor (or none, meaning AT_FDCWD) with the name looked up beneath it
 * and the path shown, and the *At functions take both. The atomic writers share one helper that
 * makes a randomly named file beside the target, flushes it and renames it over.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"

namespace vesk {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int HeldDir::at() const { return fd ? fd->get() : AT_FDCWD; }

std::string HeldDir::Rel(std::string_view name) const {
  // Beneath a descriptor the bare name is enough; without one, at() is AT_FDCWD, so the name needs
  // the folder's path joined in front.
  return fd ? std::string(name) : text::JoinPath(path, name);
}

std::string HeldDir::Shown(std::string_view name) const { return text::JoinPath(path, name); }

HeldFile HeldDir::File(std::string_view name) const { return {fd, Rel(name), Shown(name)}; }

int HeldFile::at() const { return dir ? dir->get() : AT_FDCWD; }

HeldFile HeldFile::WithSuffix(std::string_view suffix) const {
  return {dir, rel + std::string(suffix), path + std::string(suffix)};
}

HeldFile HeldFile::ByPath(std::string path) {
  HeldFile f;
  f.rel = path;
  f.path = std::move(path);
  return f;
}

Result<UniqueFd> OpenListable(int dir, const std::string& shown) {
  int fd;
  do {
    // Opening "." beneath dir gives a new descriptor of that same folder.
    fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Os("open", shown, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Os("open", path, errno));
  return UniqueFd(fd);
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  return OpenRegularFileAt(AT_FDCWD, path, path, flags, mode);
}

Result<UniqueFd> OpenRegularFileAt(int dir, const std::string& rel, const std::string& shown,
                                   int flags, mode_t mode) {
  const auto not_a_file = [&shown] {
    return Fail(Error::WithCause(text::Shown(shown) + " is not a file; remove it", kErrNotAFile));
  };
  int raw;
  do {
    // O_NONBLOCK keeps a FIFO's open from waiting for the other end and stays set on the result,
    // which changes nothing for a regular file; O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    raw = ::openat(dir, rel.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    const int err = errno;
    // A socket, and a FIFO opened to write with no reader, cannot be opened at all.
    struct stat st;
    // Only ENXIO gets this second look; fstatat follows a symbolic link.
    if (err == ENXIO && ::fstatat(dir, rel.c_str(), &st, 0) == 0 && !S_ISREG(st.st_mode)) {
      return not_a_file();
    }
    return Fail(Error::Os("open", shown, err));
  }
  UniqueFd fd(raw);
  struct stat st;
  // The kind comes from the opened descriptor, not the name, so an entry swapped after the open is
  // still judged by what was actually opened.
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Os("stat", shown, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Os("read", shown, EISDIR));
  // A FIFO opened to read opens at once under O_NONBLOCK and is refused here, as is a device such
  // as /dev/null.
  if (!S_ISREG(st.st_mode)) return not_a_file();
  return fd;
}

Result<std::string> ReadAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Each read asks for no more than what remains under limit, so the result never exceeds it:
    // with limit 100000 the reads ask for 65536, then at most 34464.
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Os("readlink", path, errno));
  // readlink truncates silently and adds no terminator, so a result that fills the buffer may be
  // cut short and is refused.
  if (static_cast<size_t>(n) == sizeof buf) return Fail(Error::Os("readlink", path, ENAMETOOLONG));
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> ExecutablePath() {
  auto link = ReadLink("/proc/self/exe");
  if (!link) return link;
  std::string path = std::move(*link);
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileAt(AT_FDCWD, path, path); }

Result<std::string> ReadFileAt(int dir, const std::string& rel, const std::string& path) {
  auto fd = OpenRegularFileAt(dir, rel, path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  struct stat st;
  std::string out;
  // The size only reserves memory; without it the loop still reads to end of file.
  if (fstat(fd->get(), &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Os("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

std::string AtomicWriteTempGlob(std::string_view base) {
  return "." + std::string(base) + ".tmp-*";
}

namespace {

// Writes `data` to the new file `tmp` (looked up from `at`; shown as `tmp_shown`), flushed,
// then renames it over `target` (shown as `target_shown`); `tmp` is removed on failure.
Status WriteAndRename(int at, const std::string& tmp, const std::string& tmp_shown,
                      const std::string& target, const std::string& target_shown,
                      std::string_view data, mode_t mode) {
  int raw;
  do {
    // O_EXCL refuses an existing entry at the temporary name and O_NOFOLLOW a symbolic link there,
    // so data is never written through something already in place.
    raw = ::openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Fail(Error::Os("open", tmp_shown, errno));
  UniqueFd fd(raw);
  // Removes the temporary file; the descriptor closes with fd.
  auto fail = [&](Error e) {
    ::unlinkat(at, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  // fchmod sets the mode exactly, whereas the mode given to open is cut by the umask.
  if (fchmod(fd.get(), mode) != 0) return fail(Error::Os("chmod", tmp_shown, errno));
  if (auto w = WriteAll(fd.get(), data); !w) {
    return fail(Error::Os("write", tmp_shown, w.error().sys_errno()));
  }
  // Flushed before the rename puts the new file under the target name.
  if (fsync(fd.get()) != 0) return fail(Error::Os("sync", tmp_shown, errno));
  // release hands the descriptor over so its close result can be checked and the destructor does
  // not close it a second time.
  if (::close(fd.release()) != 0) return fail(Error::Os("close", tmp_shown, errno));
  if (::renameat(at, tmp.c_str(), at, target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(at, tmp.c_str(), 0);
    return Fail(
        Error(std::string("rename ") + tmp_shown + " " + target_shown + ": " + ErrnoText(err)));
  }
  return Ok();
}

// The unique part of a temporary name.
std::string TempSuffix() {
  // Six random bytes give twelve hex characters. If randomness fails, the process id is used,
  // which repeats within a process, and O_EXCL then makes a clashing second write fail rather than
  // share the file.
  auto rnd = crypto::RandomBytes(6);
  return rnd ? crypto::HexEncode(*rnd) : std::to_string(::getpid());
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits beside the target, so the rename stays within one file system; a
  // missing folder fails at the open with ENOENT.
  std::string tmp = text::DirName(path) + "/." + text::BaseName(path) + ".tmp-" + TempSuffix();
  return WriteAndRename(AT_FDCWD, tmp, tmp, path, path, data, mode);
}

Status WriteFileAtomicIn(const HeldDir& dir, const std::string& name, std::string_view data,
                         mode_t mode) {
  const std::string tmp = "." + name + ".tmp-" + TempSuffix();
  return WriteAndRename(dir.at(), dir.Rel(tmp), dir.Shown(tmp), dir.Rel(name), dir.Shown(name),
                        data, mode);
}

Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  // O_TRUNC empties the file at open, so a write that fails part-way leaves it short; nothing is
  // flushed.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return Fail(fd.error());
  if (auto w = WriteAll(fd->get(), data); !w) {
    return Fail(Error::Os("write", path, w.error().sys_errno()));
  }
  if (::close(fd->release()) != 0) return Fail(Error::Os("close", path, errno));
  return Ok();
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Os("mkdir", path, ENOTDIR));
  }
  std::string clean = text::CleanPath(path);
  size_t k = clean.rfind('/');
  // The parent is made first, recursively; k > 0 stops at a top-level name, so "/" itself is never
  // created. For "/x/a/b" the calls run on "/x/a", then "/x".
  if (k != std::string::npos && k > 0) {
    if (auto s = MkdirAll(clean.substr(0, k), mode); !s) return s;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the folder between the stat and the mkdir; a folder found
    // there now counts as success.
    if (::lstat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::Os("mkdir", path, err));
  }
  return Ok();
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::Os("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Os("lstat", path, errno));
  return st;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return text::CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(Error::Sys("getwd", errno));
  return text::JoinPath(buf, path);
}

Result<std::string> EvalSymlinks(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return Fail(Error::Os("lstat", path, errno));
  std::string out = r;
  free(r);
  return out;
}

namespace {
bool IsExecutableFile(const std::string& p) {
  struct stat st;
  // stat follows links; anything but a folder with any execute bit set, for owner, group or
  // others, qualifies, whether or not this user may run it.
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}
}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    // An entry that exists but has no execute bit, or is a folder, is reported as permission
    // denied.
    return Fail("exec: " + text::Quote(n) + ": " +
                (PathExists(n) ? "permission denied" : "no such file or directory"));
  }
  const char* env = std::getenv("PATH");
  // An empty entry means the current folder, and a relative one a folder below it: a
  // program planted in whatever folder the agent was started in would answer for a bare
  // name. Only absolute entries count.
  const std::string path = AbsolutePathEntries(env ? env : "");
  for (const std::string& dir : text::Split(path, ":")) {
    if (dir.empty()) continue;  // none at all
    std::string full = dir + "/" + n;
    if (IsExecutableFile(full)) return full;
  }
  return Fail("exec: " + text::Quote(n) + ": executable file not found in $PATH");
}

std::string AbsolutePathEntries(std::string_view path) {
  std::vector<std::string> kept;
  for (std::string& dir : text::Split(path, ":")) {
    // "rel", "." and "./rel" start with no slash and are dropped, as is an empty entry;
    // ".:./rel:/usr/bin" keeps "/usr/bin".
    if (!dir.empty() && dir.front() == '/') kept.push_back(std::move(dir));
  }
  return text::Join(kept, ":");
}

Result<std::string> HomeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir &&
      *res->pw_dir) {
    return std::string(res->pw_dir);
  }
  return Fail("$HOME is not defined");
}

}  // namespace vesk
