// File helpers: descriptors that close themselves, whole-file reads, atomic rewrites,
// folder creation. Every descriptor is opened with O_CLOEXEC. Errors read like
// "open /abs/path: no such file or directory".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vesk {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A folder the agent keeps files in, held open (`fd`) by whoever judged it, and the path it is
// shown by in messages. The files in it are opened, made, renamed and removed beneath the
// descriptor, so a folder renamed or re-pointed after the check does not lead them elsewhere.
// Without a descriptor (tests, one-shot tools) names are looked up by `path`, as paths.
// Copies share the descriptor, which closes with the last of them.
struct HeldFile;
struct HeldDir {
  std::shared_ptr<const UniqueFd> fd;
  std::string path;

  // The folder to look names up from: the descriptor, or AT_FDCWD.
  int at() const;
  // `name` (one name in the folder) as looked up from at(): the name itself beneath the
  // descriptor, else joined to `path`.
  std::string Rel(std::string_view name) const;
  // `name` as shown: joined to `path`.
  std::string Shown(std::string_view name) const;
  // The file `name` in it.
  HeldFile File(std::string_view name) const;
};
// A file in a folder held open: looked up as `rel` from at(), shown as `path`.
struct HeldFile {
  std::shared_ptr<const UniqueFd> dir;
  std::string rel;
  std::string path;

  int at() const;
  // The file beside it whose name is this one's with `suffix` added ("journal.jsonl.lock").
  HeldFile WithSuffix(std::string_view suffix) const;
  // A file looked up by its path alone.
  static HeldFile ByPath(std::string path);
};
// A descriptor of the same folder that can be listed and flushed (an O_PATH one cannot):
// "." opened O_RDONLY | O_DIRECTORY beneath it. Errors name `shown`.
Result<UniqueFd> OpenListable(int dir, const std::string& shown);

// Opens with O_CLOEXEC added; the error names `path` and the operation "open".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0600);

// Something other than a regular file (a FIFO, socket or device) where a file is read.
inline const ErrorCode kErrNotAFile{"not a file"};

// Opens `path` as a regular file (O_CLOEXEC, O_NONBLOCK and O_NOCTTY added): a FIFO, socket
// or device found at the path is never waited on but refused at once, as "<path> is not a
// file; remove it" (kErrNotAFile; the path shown escaped, text::Shown). A folder is "read
// <path>: is a directory"; other errors as OpenFile's.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0600);
// The same for `rel` looked up from the folder held by `dir` (or AT_FDCWD); errors name `shown`.
Result<UniqueFd> OpenRegularFileAt(int dir, const std::string& rel, const std::string& shown,
                                   int flags, mode_t mode = 0600);

// What the symbolic link at `path` holds (readlink); errors as "readlink <path>: ...".
Result<std::string> ReadLink(const std::string& path);

// The running program's file (/proc/self/exe), without the " (deleted)" the kernel adds
// once the file was replaced while the program runs.
Result<std::string> ExecutablePath();

// The whole content of a regular file, opened as OpenRegularFile opens it.
Result<std::string> ReadFile(const std::string& path);
// The same for `rel` looked up from the folder held by `dir`; errors name `shown`.
Result<std::string> ReadFileAt(int dir, const std::string& rel, const std::string& shown);
// Reads at most `limit` bytes from `fd` in a loop until EOF.
Result<std::string> ReadAll(int fd, size_t limit = static_cast<size_t>(-1));
// Writes every byte, retrying short writes and EINTR.
Status WriteAll(int fd, std::string_view data);

// Writes `data` to a unique temporary file in the same folder (flushed to disk), then
// renames it over `path`; the temporary file is removed on failure. The file gets `mode`.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// The same for the file `name` in the folder `dir`: the temporary file is made (O_EXCL,
// O_NOFOLLOW) and renamed beneath dir.at(); errors name the paths as shown by dir.Shown.
Status WriteFileAtomicIn(const HeldDir& dir, const std::string& name, std::string_view data,
                         mode_t mode = 0600);
// The glob (text::GlobMatch) of the temporary names WriteFileAtomic uses for a file named
// `base`, in the same folder: "." + base + ".tmp-*".
std::string AtomicWriteTempGlob(std::string_view base);
// Overwrites `path` in place (created with `mode` when missing, truncated otherwise).
Status WriteFileInPlace(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates `path` and every missing parent with `mode` (Go's os.MkdirAll): an existing
// folder is fine; an existing non-folder is "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0700);

// stat/lstat with Go-style errors ("stat /p: ...", "lstat /p: ...").
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
bool PathExists(const std::string& path);

// The absolute, lexically cleaned form of `path` against the current folder.
Result<std::string> AbsPath(std::string_view path);
// All symbolic links resolved (realpath); errors as "lstat <path>: ...".
Result<std::string> EvalSymlinks(const std::string& path);

// Looks a program up on PATH (or checks an explicit path): executable regular files only.
// Empty and relative PATH entries are skipped, so a bare name never answers with a program
// in the current folder or below it. Every search of PATH in the agent goes through here.
// Error: "exec: <quoted name>: executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name);
// The absolute entries of a PATH value, in order, joined by ":": the empty and relative ones,
// which a program that searches it reads as its current folder or a folder below it, are
// left out. "" when none is left.
std::string AbsolutePathEntries(std::string_view path);

// The user's home folder ($HOME, else the password database); error when neither gives one.
Result<std::string> HomeDir();

}  // namespace vesk
