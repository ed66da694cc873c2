// Job snapshots and the file work of an undo. See snapshot.h.
#include "jobs/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/safe_folder.h"
#include "base/text.h"
#include "jobs/names.h"
#include "jobs/walk.h"
#include "workspace/replace.h"

namespace vesk::jobs::snapshot {

namespace {

std::string JoinAbs(const std::string& base, std::string_view rel) {
  return rel.empty() ? base : base + "/" + std::string(rel);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder parts[0..n) beneath base_fd, one component at a time and never through a
// link; missing folders are made (0700) when `create` is set.
Result<UniqueFd> OpenDirs(int base_fd, const std::string& base_abs,
                          const std::vector<std::string>& parts, size_t n, bool create) {
  UniqueFd cur(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return vesk::Fail(Error::Os("open", base_abs, errno));
  std::string abs = base_abs;
  for (size_t i = 0; i < n; ++i) {
    const char* name = parts[i].c_str();
    abs += "/" + parts[i];
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), name, kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur.get(), name, 0700) != 0 && errno != EEXIST) {
        return vesk::Fail(Error::Os("mkdir", abs, errno));
      }
      fd = ::openat(cur.get(), name, kFlags);
    }
    if (fd < 0) return vesk::Fail(Error::Os("open", abs, errno));
    cur = UniqueFd(fd);
  }
  return cur;
}

// What the owner of a snapshot folder, or the user, can do about one of another account's:
// move it aside where nobody else can make a name in its place, else ask its owner.
std::string ForeignAdvice(const std::string& abs, const struct stat& st) {
  if (S_ISDIR(st.st_mode) && safe::OursAlone(text::DirName(abs))) {
    return safe::RemoveAdvice(abs, st.st_uid, /*no_home=*/false, "");
  }
  return safe::EntryAdvice(abs, st);
}

constexpr std::string_view kNotUsed = ", so snapshots are neither kept in it nor taken from it";

// The refusal of a snapshot folder, or what stands in its place, that another account owns.
Error Foreign(const std::string& abs, const struct stat& st) {
  const char* what =
      S_ISLNK(st.st_mode) ? " is a link of another user " : " is owned by another user ";
  return Error(text::Shown(abs + what + safe::OwnerText(st.st_uid) + std::string(kNotUsed) + "; " +
                           ForeignAdvice(abs, st)));
}

// A snapshot folder is used only when it is this process's own and nobody else may write it
// (its mode or an ACL; a sticky bit changes nothing, since another account's name in it is
// as bad as a replaced one): copies of the user's files are kept there, and an undo puts
// what it holds back as the user's own. `st` is the fstat of `fd`.
Status JudgeFolder(int fd, const std::string& abs, struct stat st) {
  if (st.st_uid != ::geteuid()) return vesk::Fail(Foreign(abs, st));
  auto acl = safe::AccessAcl(fd, abs, st);
  if (!acl) return vesk::Fail(safe::ShownError(acl.error()));
  st.st_mode &= ~S_ISVTX;
  safe::Wording wording;
  wording.below = std::string(kNotUsed);
  wording.elsewhere = [](const std::string&) { return std::string(); };
  wording.not_ours = wording.elsewhere;
  auto judged = safe::CheckFolder(abs, st, *acl, wording);
  if (!judged) {
    // What others could write may have been changed already: the copies are to be looked at.
    return vesk::Fail(safe::ShownError(
        Error(judged.error().message() + ", then check what it holds (another account could have "
                                         "changed it)")));
  }
  return Ok();
}

// The snapshot folder `name` in the folder held by `at` (made there first, 0700, with
// `create`), opened without following a link and judged on that descriptor (JudgeFolder);
// everything after works through it. What stands in its place and cannot be opened (a link,
// a folder closed to this process) is named with its owner when it is another account's;
// one of the user's gives the open's error. IsNotExist when it is missing.
Result<UniqueFd> OpenOwnFolder(int at, const std::string& name, const std::string& abs,
                               bool create) {
  if (create && ::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return vesk::Fail(Error::Os("mkdir", abs, errno));
  }
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid()) {
      return vesk::Fail(Foreign(abs, st));
    }
    return vesk::Fail(Error::Os("open", abs, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return vesk::Fail(Error::Os("stat", abs, errno));
  if (auto judged = JudgeFolder(fd.get(), abs, st); !judged) return vesk::Fail(judged.error());
  // Closed to others too: the copies in it come from folders nobody else may read, and a
  // folder of the user's made by hand (0755) would show them to every account.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0) {
    return vesk::Fail(Error::Os("chmod", abs, errno));
  }
  return fd;
}

// The held workspace folder, never the root opened again by its path.
Result<UniqueFd> OpenRoot(const workspace::Workspace& ws) {
  return ws.OpenConfined("", O_RDONLY | O_DIRECTORY);
}

struct WalkEntry {
  int dir_fd;
  const std::string& name;
  const std::string& rel;  // relative to the walk's start, "/" separators
  const std::string& abs;
  const struct stat& st;
};

using WalkFn = std::function<Status(const WalkEntry&)>;
// Told of each folder a walk would enter: its path relative to the walk's start, and its fstat;
// false to leave it out.
using FolderFn = std::function<bool(const std::string& rel, const struct stat& st)>;

// Calls fn for every entry that is not a folder below dir_fd, depth first, names in byte
// order at each level, except temporary files of a replacement (workspace/replace.h);
// folders are entered without following links. The first error ends the walk: of fn, or
// of the walk, such as "open /abs/folder: permission denied" for a folder it cannot read.
// fn sets `stop` to end the walk early.
Status Walk(int dir_fd, const std::string& abs, const std::string& rel, const WalkFn& fn,
            const bool& stop, const FolderFn& on_folder = nullptr) {
  auto names = walk::ReadNames(dir_fd, abs);
  if (!names) return vesk::Fail(names.error());
  for (const auto& name : *names) {
    std::string child_abs = abs + "/" + name;
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return vesk::Fail(Error::Os("lstat", child_abs, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return vesk::Fail(Error::Os("open", child_abs, errno));
      UniqueFd sub(fd);
      if (on_folder) {
        struct stat held;
        if (::fstat(sub.get(), &held) != 0) return vesk::Fail(Error::Os("stat", child_abs, errno));
        if (!on_folder(child_rel, held)) continue;
      }
      if (auto s = Walk(sub.get(), child_abs, child_rel, fn, stop, on_folder); !s) return s;
    } else if (!workspace::IsTempName(name)) {  // a write or copy cut short is never seen
      if (auto s = fn(WalkEntry{dir_fd, name, child_rel, child_abs, st}); !s) return s;
    }
    if (stop) return Ok();
  }
  return Ok();
}

// Opens a regular file found by a walk, never following a link and never blocking on a
// FIFO; anything that is not a regular file once opened gives an invalid descriptor.
Result<UniqueFd> OpenWalkedFile(const WalkEntry& e) {
  int fd = ::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return vesk::Fail(Error::Os("open", e.abs, errno));
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return vesk::Fail(Error::Os("stat", e.abs, errno));
  if (!S_ISREG(st.st_mode)) return UniqueFd();
  return f;
}

// Opens a snapshot copy for an undo. A copy of another account's file that this process
// could not give that owner is this process's, with the original's bits; where those deny
// the owner reading (0040, read through the group), the owner's read bit is added while
// the copy is opened.
Result<UniqueFd> OpenCopy(const WalkEntry& e) {
  auto f = OpenWalkedFile(e);
  if (f || f.error().sys_errno() != EACCES || e.st.st_uid != ::geteuid()) return f;
  const mode_t mode = e.st.st_mode & 07777;
  if (::fchmodat(e.dir_fd, e.name.c_str(), mode | S_IRUSR, AT_SYMLINK_NOFOLLOW) != 0) return f;
  auto again = OpenWalkedFile(e);
  (void)::fchmodat(e.dir_fd, e.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
  return again;
}

bool IsProtectedTop(std::string_view first) {
  if (first == kFolder) return true;
  for (const char* p : workspace::kProtectedFolders) {
    if (first == p) return true;
  }
  return false;
}

// Copies `src` to `leaf` in `parent` (a snapshot file, or a file an undo puts back)
// whole: a temporary file beside it, flushed and renamed over whatever stands there, so a
// copy cut short (a full disk, kill -9) never takes the final name, and a link there
// (symbolic or hard) is replaced, never written through. The copy gets the owner, group
// and permission bits of `keep` (workspace/replace.h says how far); without it a regular
// file there keeps its own, and a new one is made 0600.
Result<int64_t> CopyInto(int parent, const std::string& leaf, const std::string& abs, int src,
                         const std::string& src_abs, std::optional<workspace::Kept> keep) {
  struct stat st;
  if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return vesk::Fail(Error::Os("open", abs, EISDIR));
    if (S_ISREG(st.st_mode) && !keep) keep = workspace::KeepOf(st);
  } else if (errno != ENOENT) {
    return vesk::Fail(Error::Os("lstat", abs, errno));
  }
  int64_t copied = 0;
  Status st_copy = workspace::ReplaceFile(parent, leaf, abs, keep, [&](int fd) -> Status {
    auto n = CopyFd(src, src_abs, fd, abs);
    if (!n) return vesk::Fail(n.error());
    copied = *n;
    return Ok();
  });
  if (!st_copy) return vesk::Fail(st_copy.error());
  return copied;
}

// "<id>.kept", an empty file beside a job's snapshot folder (never a job id: those hold no
// "."), says that each copy in the folder carries its original's owner, group and
// permission bits. A snapshot taken before copies carried them has none; its copies are
// all this process's and 0600, so an undo of it leaves every file it puts back the owner,
// group and mode that file has, as such undos always did.
std::string KeptMarkName(std::string_view id) { return std::string(id) + ".kept"; }

bool CopiesCarryTheirOriginals(int snaps_fd, std::string_view id) {
  struct stat st;
  return ::fstatat(snaps_fd, KeptMarkName(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

Status MarkCopiesCarryTheirOriginals(int snaps_fd, const std::string& snaps_abs,
                                     std::string_view id) {
  if (CopiesCarryTheirOriginals(snaps_fd, id)) return Ok();
  const std::string name = KeptMarkName(id);
  const std::string abs = snaps_abs + "/" + name;
  return workspace::ReplaceFile(snaps_fd, name, abs, std::nullopt, [](int) { return Ok(); });
}

FolderId IdOf(std::string path, const struct stat& st) {
  return FolderId{std::move(path), static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_uid),
                  static_cast<uint32_t>(st.st_mode & 07777)};
}

int64_t Nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

// What the original of a copy was when it was copied.
void NoteOriginal(SnapshotCopy& c, const struct stat& st) {
  c.dev = static_cast<uint64_t>(st.st_dev);
  c.ino = static_cast<uint64_t>(st.st_ino);
  c.size = static_cast<int64_t>(st.st_size);
  c.mtime_ns = Nanos(st.st_mtim);
  c.ctime_ns = Nanos(st.st_ctim);
  c.mode = static_cast<uint32_t>(st.st_mode & 07777);
}

std::string Parent(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

bool SameId(const FolderId& id, const struct stat& st) {
  return id.dev == static_cast<uint64_t>(st.st_dev) && id.ino == static_cast<uint64_t>(st.st_ino);
}

// The order of a walk: names in byte order at each level.
bool WalkOrder(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Copies into the job's snapshot folder, opening it on the first copy. Each copy takes the
// owner, group and permission bits of its original, as far as this process may give them. What
// it copies, the folders it copies from and the links it followed are recorded (Finish).
class Taker {
 public:
  Taker(const workspace::Workspace& ws, const std::string& id, int64_t budget, int64_t& bytes)
      : ws_(ws), id_(id), budget_(budget), bytes_(bytes) {}

  bool stop() const { return stop_; }

  Status One(const std::string& rel) {
    const auto named = walk::Split(rel);
    if (named.empty() || named[0] == kFolder) return Ok();  // never copy snapshots into themselves
    if (auto abs = ws_.Resolve(rel); !abs) {
      // A link that leads out of the workspace is not kept; any other refusal stands.
      if (auto l = ws_.Lstat(rel); l && S_ISLNK(l->st_mode)) return Ok();
      return vesk::Fail(abs.error());
    }
    if (auto st = Root(); !st) return st;
    // Walked from the held root; a link of the user's that leads inside is followed by the walk
    // itself, beneath the root, and noted for the undo.
    auto route = walk::Follow(ws_, root_.get(), rel, /*follow_last=*/true, nullptr);
    if (!route) return vesk::Fail(route.error());
    for (const auto& l : route->links) links_.emplace(l.path, l.target);
    if (route->end == walk::End::kForeign) {
      // Nor is what another account's link on the way leads to kept: that account chose it, and
      // an undo would put it back under the name, where that account may have put a folder of
      // its own by then.
      Logf("snapshot of job {}: {} not kept: {} is a link of another user", id_, text::Shown(rel),
           text::Shown(JoinAbs(ws_.Root(), route->at)));
      return Ok();
    }
    // Missing, a link leading out, the agent's own folders: nothing to keep.
    if (route->end != walk::End::kFound) return Ok();
    const std::string abs = JoinAbs(ws_.Root(), rel);
    const auto parts = walk::Split(route->real);
    if (parts.empty()) {  // the root itself, through a link
      struct stat st;
      if (::fstat(root_.get(), &st) != 0) return vesk::Fail(Error::Os("stat", ws_.Root(), errno));
      return Folder(root_.get(), ".", st, abs, rel, "");
    }
    auto parent = Chain(parts, parts.size() - 1);
    if (!parent) return vesk::Fail(parent.error());
    if (*parent < 0) return Ok();
    struct stat lst;
    if (::fstatat(*parent, parts.back().c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ok();
      return vesk::Fail(Error::Os("lstat", abs, errno));
    }
    if (S_ISDIR(lst.st_mode)) return Folder(*parent, parts.back(), lst, abs, rel, route->real);
    if (!S_ISREG(lst.st_mode)) return Ok();  // FIFOs, sockets and devices are never opened
    UniqueFd f(
        ::openat(*parent, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid()) return vesk::Fail(Error::Os("open", abs, errno));
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return vesk::Fail(Error::Os("stat", abs, errno));
    if (!S_ISREG(st.st_mode) || !SameFile(st, lst)) return Ok();
    return Copy(f.get(), abs, rel, route->real);
  }

  // What was copied, in walk order, the folders it was copied from and the links followed.
  void Finish(SnapshotRecord& record) {
    std::sort(copies_.begin(), copies_.end(), [](const SnapshotCopy& a, const SnapshotCopy& b) {
      return WalkOrder(a.path, b.path);
    });
    copies_.erase(
        std::unique(copies_.begin(), copies_.end(),
                    [](const SnapshotCopy& a, const SnapshotCopy& b) { return a.path == b.path; }),
        copies_.end());
    record.copies = std::move(copies_);
    record.folders.clear();
    for (auto& [path, id] : folders_) record.folders.push_back(std::move(id));
    record.links.clear();
    for (auto& [path, target] : links_) record.links.push_back(SnapshotLink{path, target});
  }

 private:
  Status Root() {
    if (root_.valid()) return Ok();
    auto root = OpenRoot(ws_);
    if (!root) return vesk::Fail(root.error());
    struct stat st;
    if (::fstat(root->get(), &st) != 0) return vesk::Fail(Error::Os("stat", ws_.Root(), errno));
    root_ = std::move(*root);
    folders_.emplace("", IdOf("", st));
    chain_.emplace(root_.get(), ws_.Root());
    return Ok();
  }

  // The folder parts[0..n) (a path without links) opened beneath the held root one component at
  // a time, each folder on the way recorded; the descriptor (borrowed), or -1 where one is
  // missing or is not a folder. Consecutive names share their folders.
  Result<int> Chain(const std::vector<std::string>& parts, size_t n) {
    auto fd = chain_->Open(parts, n, [this](const std::string& rel, int, const struct stat& st) {
      folders_.emplace(rel, IdOf(rel, st));
      return Ok();
    });
    if (!fd) {
      const int err = fd.error().sys_errno();
      if (err == ENOENT || err == ENOTDIR) return -1;
      return vesk::Fail(fd.error());
    }
    return *fd;
  }

  // A source folder named by the job (`rel` as named, `real` where it is), in `parent`: every
  // file below it, each folder recorded, none of the agent's own entered.
  Status Folder(int parent, const std::string& name, const struct stat& lst, const std::string& abs,
                const std::string& rel, const std::string& real) {
    UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return vesk::Fail(Error::Os("open", abs, errno));
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return vesk::Fail(Error::Os("stat", abs, errno));
    if (!SameFile(st, lst)) return Ok();  // replaced while we looked: nothing to keep
    folders_.emplace(real, IdOf(real, st));
    auto real_of = [&](const std::string& sub) {
      const std::string below = sub.substr(rel.size() + 1);
      return real.empty() ? below : real + "/" + below;
    };
    return Walk(dir.get(), abs, rel, CopyWalked(real_of), stop_,
                [&](const std::string& sub, const struct stat& held) {
                  // The data directory, whatever it is called by then, and the snapshot folder
                  // are never copied.
                  const std::string at = real_of(sub);
                  if (walk::IsOwnFolder(ws_, at, held)) return false;
                  folders_.emplace(at, IdOf(at, held));
                  return true;
                });
  }

  WalkFn CopyWalked(std::function<std::string(const std::string&)> real_of) {
    return [this, real_of](const WalkEntry& e) -> Status {
      if (!S_ISREG(e.st.st_mode)) return Ok();  // links, FIFOs, sockets, devices
      auto f = OpenWalkedFile(e);
      if (!f) return vesk::Fail(f.error());
      if (!f->valid()) return Ok();
      return Copy(f->get(), e.abs, e.rel, real_of(e.rel));
    };
  }

  Status Copy(int src, const std::string& src_abs, const std::string& rel,
              const std::string& real) {
    if (!dest_.valid()) {
      const std::string snaps_abs = ws_.Root() + "/" + kFolder;
      auto snaps = OpenOwnFolder(root_.get(), kFolder, snaps_abs, /*create=*/true);
      if (!snaps) return vesk::Fail(snaps.error());
      snaps_ = std::move(*snaps);
      dest_abs_ = snaps_abs + "/" + id_;
      auto d = OpenOwnFolder(snaps_.get(), id_, dest_abs_, /*create=*/true);
      if (!d) return vesk::Fail(d.error());
      dest_ = std::move(*d);
    }
    struct stat original;
    if (::fstat(src, &original) != 0) return vesk::Fail(Error::Os("stat", src_abs, errno));
    const auto parts = walk::Split(rel);
    if (!dest_parent_.valid() || dest_parent_rel_ != Parent(rel)) {
      auto parent = OpenDirs(dest_.get(), dest_abs_, parts, parts.size() - 1, true);
      if (!parent) return vesk::Fail(parent.error());
      dest_parent_ = std::move(*parent);
      dest_parent_rel_ = Parent(rel);
    }
    const int parent = dest_parent_.get();
    const std::string copy_abs = JoinAbs(dest_abs_, rel);
    auto n = CopyInto(parent, parts.back(), copy_abs, src, src_abs, workspace::KeepOf(original));
    if (!n) return vesk::Fail(n.error());
    bytes_ += *n;
    // The owner the copy got: its original's where this process may give it, else its own.
    struct stat made;
    if (::fstatat(parent, parts.back().c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) {
      return vesk::Fail(Error::Os("lstat", copy_abs, errno));
    }
    SnapshotCopy c;
    c.path = rel;
    c.uid = static_cast<int64_t>(made.st_uid);
    if (real != rel) c.real = real;
    NoteOriginal(c, original);
    copies_.push_back(std::move(c));
    if (budget_ > 0 && bytes_ > budget_) stop_ = true;
    // Marked once a copy stands, so a snapshot whose first copy failed leaves nothing; a
    // stop between the two only has this snapshot undone as an older one would be.
    if (!marked_) {
      if (auto st = MarkCopiesCarryTheirOriginals(snaps_.get(), ws_.Root() + "/" + kFolder, id_);
          !st) {
        return st;
      }
      marked_ = true;
    }
    return Ok();
  }

  const workspace::Workspace& ws_;
  const std::string& id_;
  int64_t budget_;
  int64_t& bytes_;
  bool stop_ = false;
  bool marked_ = false;
  UniqueFd snaps_;
  UniqueFd dest_;
  std::string dest_abs_;
  UniqueFd dest_parent_;
  std::string dest_parent_rel_;
  UniqueFd root_;
  std::optional<walk::Chain> chain_;  // the folders of the last name
  std::vector<SnapshotCopy> copies_;
  std::map<std::string, FolderId> folders_;
  std::map<std::string, std::string> links_;
};

// The workspace root, ".vesk-snapshots" and the job's folder in it, each opened without
// following a link and judged (OpenOwnFolder). From the first one missing on, invalid; any other
// failure (a link in the place of one, no permission, a folder of another account's or one others
// may write) is an error, so that an undo never takes a snapshot it cannot read or trust for none.
struct SnapshotFolders {
  UniqueFd root, snaps, snap;
};

Result<SnapshotFolders> OpenSnapshot(const workspace::Workspace& ws, std::string_view id) {
  auto missing = [](const Error& e) -> Result<SnapshotFolders> {
    if (e.IsNotExist()) return SnapshotFolders{};
    return vesk::Fail(e);
  };
  auto root = OpenRoot(ws);
  if (!root) return missing(root.error());
  const std::string snaps_abs = ws.Root() + "/" + kFolder;
  auto snaps = OpenOwnFolder(root->get(), kFolder, snaps_abs, /*create=*/false);
  if (!snaps) return missing(snaps.error());
  auto snap = OpenOwnFolder(snaps->get(), std::string(id), snaps_abs + "/" + std::string(id),
                            /*create=*/false);
  if (!snap && snap.error().IsNotExist()) {
    return SnapshotFolders{std::move(*root), std::move(*snaps), UniqueFd()};
  }
  if (!snap) return vesk::Fail(snap.error());
  return SnapshotFolders{std::move(*root), std::move(*snaps), std::move(*snap)};
}

// The job's own names, normalised, each once: its sources, then its step outputs. A snapshot
// is taken of these and an undo puts back nothing else.
std::vector<std::string> JobNames(const Job& job) {
  std::vector<std::string> candidates;
  for (const auto& s : job.grant.sources) candidates.push_back(s);
  if (job.plan.steps) {
    for (const auto& s : *job.plan.steps) candidates.push_back(s.output);
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    if (text::TrimSpace(c).empty()) continue;
    std::string n = Norm(c);
    if (n.empty() || !seen.insert(n).second) continue;
    names.push_back(std::move(n));
  }
  return names;
}

// Whether `rel`, a file of the snapshot, is one of `names` or lies below one (a source
// folder).
bool OfTheJob(const std::vector<std::string>& names, std::string_view rel) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return rel == n ||
           (rel.size() > n.size() && rel.substr(0, n.size()) == n && rel[n.size()] == '/');
  });
}

// Who besides root and this process may have put a folder (`folder` its fstat) in the folder
// held by `parent` (O_PATH, shown as `parent_abs`): "" where nobody else may rename or replace
// what it holds (it is written by nobody else, or it is sticky and both are root's or the
// agent's). Judged on the descriptor and the folder's ACL, never by reading the folder (a drop
// folder may be closed to reading).
Result<std::string> OthersMayPlace(int parent, const std::string& parent_abs,
                                   const struct stat& folder) {
  struct stat pst;
  if (::fstat(parent, &pst) != 0) return vesk::Fail(Error::Os("stat", parent_abs, errno));
  // The ACL of the folder itself (read only where its group bits let one count), through its
  // descriptor's name in /proc, which needs no permission to read the folder.
  auto acl = safe::AccessAcl(fmt::format("/proc/self/fd/{}/.", parent), pst);
  if (!acl) return vesk::Fail(Error::Os("getxattr", parent_abs, acl.error().sys_errno()));
  const std::string writers = safe::OtherWriters(pst, *acl);
  if (writers.empty()) return std::string();
  auto ours = [](uid_t uid) { return uid == 0 || uid == ::geteuid(); };
  if ((pst.st_mode & S_ISVTX) != 0 && ours(pst.st_uid) && ours(folder.st_uid)) {
    return std::string();
  }
  return writers;
}

// "a, b, c and 4 more": the first few of a list of workspace-relative names, shown.
std::string FewOf(const std::vector<std::string>& names) {
  constexpr size_t kShown = 3;
  std::vector<std::string> shown;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) shown.push_back(text::Shown(names[i]));
  std::string out = text::Join(shown, ", ");
  if (names.size() > kShown) out += fmt::format(" and {} more", names.size() - kShown);
  return out;
}

// An undo, and the check a resumption makes. Pass 1 (Prepare) walks the way to everything the
// undo would remove or put back and checks it, holding open only the folders of the name it is
// on; pass 2 (Act) walks the same ways again, each folder compared with what pass 1 saw, and
// changes what pass 1 found. A failure in pass 2 leaves the job undoable: a second undo finds
// what is done already (an output gone, a file put back) and finishes the rest.
class Undoing {
 public:
  Undoing(const workspace::Workspace& ws, const Job& job, std::string suffix, bool undo)
      : ws_(ws),
        job_(job),
        suffix_(std::move(suffix)),
        undo_(undo),
        snap_abs_(ws.Root() + "/" + kFolder + "/" + job.id) {}

  // Pass 1. An undo's refusal, whatever refuses it (a snapshot folder of another account's with
  // its advice, an error of the system, what stands in a snapshot folder's place and cannot be
  // opened), names the job's files it leaves and ends "; nothing was undone"; a resumption's ends
  // with its suffix.
  Status Prepare() {
    Status st = Checked();
    if (st || st.error().message().ends_with(suffix_)) return st;
    return vesk::Fail(Error(st.error().message() + Tail()));
  }

  Status Checked() {
    if (!ValidJobID(job_.id)) return Ok();
    auto f = OpenSnapshot(ws_, job_.id);
    if (!f) return vesk::Fail(f.error());
    f_ = std::move(*f);
    if (!f_.root.valid()) {  // the workspace folder itself is gone: its error
      auto root = OpenRoot(ws_);
      if (!root) return vesk::Fail(root.error());
      f_.root = std::move(*root);
    }
    root_ = std::move(f_.root);
    struct stat rst;
    if (::fstat(root_.get(), &rst) != 0) return vesk::Fail(Error::Os("stat", ws_.Root(), errno));
    if (const FolderId* id = job_.snapshot ? job_.snapshot->Folder("") : nullptr;
        id != nullptr && id->dev != static_cast<uint64_t>(rst.st_dev) &&
        id->ino == static_cast<uint64_t>(rst.st_ino)) {
      // The workspace's file system numbered anew (a restart, a drive mounted again): its
      // folders are compared under the number it has now.
      renumbered_ = std::make_pair(id->dev, static_cast<uint64_t>(rst.st_dev));
    }
    chain_.emplace(root_.get(), ws_.Root());

    if (auto st = FindCopies(); !st) return st;
    const std::set<std::string> kept = [&] {
      std::set<std::string> k;
      for (const auto& c : copies_) k.insert(c.path);
      return k;
    }();
    for (const auto& a : job_.artifacts) {
      if (!job_.grant.AllowsOutput(a.path)) continue;
      std::string n = Norm(a.path);
      if (kept.count(n) != 0) continue;  // existed before the job: put back instead
      const auto parts = walk::Split(n);
      if (parts.empty() || IsProtectedTop(parts[0]) || !ws_.Resolve(n)) continue;
      removals_.push_back(Item{a.path, n, "", nullptr, false});
    }
    // An output that is a link the snapshot followed (the user's, leading to no file then) is
    // taken to the file it leads to: the job made that file, and the link stays the user's.
    for (auto& r : removals_) {
      if (auto st = Route(r); !st) return st;
    }
    // Nor inside the originals where a link of the user's leads there.
    std::erase_if(removals_, [](const Item& r) {
      const auto parts = walk::Split(r.real);
      return parts.empty() || IsProtectedTop(parts[0]);
    });
    for (size_t i = 0; i < copies_.size(); ++i) {
      puts_.push_back(Item{copies_[i].path, copies_[i].path, "", &copies_[i], false});
    }
    for (auto& p : puts_) {
      if (auto st = Route(p); !st) return st;
    }
    auto by_real = [](const Item& a, const Item& b) { return WalkOrder(a.real, b.real); };
    std::stable_sort(removals_.begin(), removals_.end(), by_real);
    std::stable_sort(puts_.begin(), puts_.end(), by_real);
    for (auto& r : removals_) {
      if (auto st = Look(r); !st) return st;
    }
    for (auto& p : puts_) {
      if (auto st = Look(p); !st) return st;
    }
    return Ok();
  }

  // Removes the job's outputs that were not there before it, then puts back every copy whose
  // original changed, each one whole (see Undo in snapshot.h).
  Status Act(UndoResult& result) {
    chain_->Clear();
    std::vector<std::string> failed, changed;
    std::string why;
    auto fail = [&](const std::string& shown, const Error& e) {
      Logf("undo of job {}: {}", job_.id, e.message());
      failed.push_back(shown);
      if (why.empty()) why = e.message();
    };
    for (const auto& r : removals_) {
      const auto parts = walk::Split(r.real);
      auto parent = chain_->Open(parts, parts.size() - 1, Again());
      if (!parent) {
        // Gone with its folder, or no folder there: nothing to remove.
        if (parent.error().IsNotExist() || parent.error().sys_errno() == ENOTDIR) continue;
        fail(r.shown, parent.error());
        continue;
      }
      struct stat st;
      if (::fstatat(*parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISDIR(st.st_mode)) {
        continue;  // removed already
      }
      if (::unlinkat(*parent, parts.back().c_str(), 0) != 0) {
        fail(r.shown, Error::Os("remove", JoinAbs(ws_.Root(), r.real), errno));
        continue;
      }
      result.removed.push_back(r.shown);
      changed.push_back(r.shown);
    }
    // Each file put back takes its copy's owner, group and mode, whatever the job left in its
    // place (a new 0644 file, or none); copies of an older snapshot carry none of them.
    const bool carried = f_.snaps.valid() && CopiesCarryTheirOriginals(f_.snaps.get(), job_.id);
    std::vector<std::string> done_paths;
    for (const auto& p : puts_) {
      if (p.untouched) {
        done_paths.push_back(p.shown);
        continue;
      }
      if (auto st = PutBack(p, carried, result); !st) {
        fail(p.shown, st.error());
      } else {
        done_paths.push_back(p.shown);
        changed.push_back(p.shown);
      }
    }
    // In walk order of the names the job gave.
    std::sort(done_paths.begin(), done_paths.end(), WalkOrder);
    result.restored = std::move(done_paths);
    if (failed.empty()) return Ok();
    // The job stays undoable: a second undo finds what is done and finishes the rest.
    return vesk::Fail(Error("the undo of job " + job_.id + " is not finished: " + FewOf(failed) +
                            (failed.size() == 1 ? " was" : " were") + " not undone (" + why +
                            "); " +
                            (changed.empty() ? std::string("nothing else was changed")
                                             : "undone so far: " + FewOf(changed)) +
                            "; undo the job again to finish"));
  }

 private:
  // A name an undo removes (`copy` null) or puts back: as the job gave it, its normal form, and
  // where it is beneath the root with the links the snapshot followed taken.
  struct Item {
    std::string shown;
    std::string rel;
    std::string real;
    const SnapshotCopy* copy;
    bool untouched;
  };

  // What pass 1 found at a folder: its identity, or that it was missing.
  struct Seen {
    uint64_t dev = 0, ino = 0;
  };

  // The copies the undo puts back, checked: as the record names them, or for an older record,
  // as the job's folder holds them.
  Status FindCopies() {
    if (job_.snapshot && job_.snapshot->damaged) {
      return vesk::Fail(
          Error(text::Shown("the record of job " + job_.id +
                            " does not say what its snapshot holds (" + snap_abs_ + ")") +
                Tail(/*by_hand=*/true)));
    }
    if (job_.snapshot) return CheckCopies();
    if (f_.snap.valid()) {
      // Recorded before snapshots were: what the folder holds of the job's names.
      auto walked = WalkedCopies();
      if (!walked) return vesk::Fail(walked.error());
      for (auto& rel : *walked) {
        copies_.emplace_back();
        copies_.back().path = std::move(rel);
      }
      return Ok();
    }
    if (job_.snapshot_incomplete) return Ok();  // ran no step: nothing to put back
    // The versions before made a job's folder (and its "<id>.kept") only at its first copy:
    // without either, the job copied nothing, and its outputs are removed as they were.
    struct stat st;
    const bool marked = f_.snaps.valid() && ::fstatat(f_.snaps.get(), KeptMarkName(job_.id).c_str(),
                                                      &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!marked) return Ok();
    return vesk::Fail(
        Error(text::Shown("the snapshot of job " + job_.id + " is missing (" + snap_abs_ + ")") +
              Tail(/*by_hand=*/true)));
  }

  // The end of a refusal before any change: for an undo, the job's files it leaves as they are
  // ("; out/a.txt, raw/b.txt and 2 more stay as the job left them[; check by hand]; nothing was
  // undone"); for a resumption, `suffix_` alone.
  std::string Tail(bool by_hand = false) const {
    if (!undo_) return suffix_;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& a : job_.artifacts) {
      if (job_.grant.AllowsOutput(a.path) && seen.insert(Norm(a.path)).second) {
        names.push_back(a.path);
      }
    }
    if (job_.snapshot) {
      for (const auto& c : job_.snapshot->copies) {
        if (seen.insert(c.path).second) names.push_back(c.path);
      }
    }
    for (const auto& c : copies_) {  // an older record's, as its folder holds them
      if (seen.insert(c.path).second) names.push_back(c.path);
    }
    if (names.empty()) return suffix_;
    std::stable_sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) {
      return WalkOrder(Norm(x), Norm(y));
    });
    return "; " + FewOf(names) + (names.size() == 1 ? " stays" : " stay") + " as the job left " +
           (names.size() == 1 ? "it" : "them") + (by_hand ? "; check by hand" : "") + suffix_;
  }

  // Where `item` is beneath the root, following only the links the snapshot followed (the name
  // itself too), each still holding what it held then; else the undo is refused here.
  Status Route(Item& item) {
    const SnapshotRecord* rec = job_.snapshot ? &*job_.snapshot : nullptr;
    auto route = walk::Follow(ws_, root_.get(), item.rel, /*follow_last=*/true,
                              [rec](const std::string& path, const std::string& target) {
                                return rec != nullptr && rec->Followed(path, target);
                              });
    if (!route) return vesk::Fail(route.error());
    const std::string at = text::Shown(JoinAbs(ws_.Root(), route->at));
    std::string why;
    switch (route->end) {
      case walk::End::kFound:
      case walk::End::kMissing:
      case walk::End::kNotFolder:
        break;
      case walk::End::kRefused:
        why = at + " is a link that job " + job_.id +
              "'s snapshot did not follow (it was made or pointed elsewhere since)";
        break;
      case walk::End::kForeign:
        why = at + " is a link of another user " + safe::OwnerText(route->uid);
        break;
      case walk::End::kLeadsOut:
      case walk::End::kLoop:
        why = at + " leads out of the workspace";
        break;
      case walk::End::kOwn:
        why = at + " is the agent's own folder";
        break;
    }
    if (why.empty() && item.copy != nullptr && route->real != item.copy->Original()) {
      why = text::Shown(JoinAbs(ws_.Root(), item.rel)) + " does not lead where it led at job " +
            job_.id + "'s snapshot (" + text::Shown(JoinAbs(ws_.Root(), item.copy->Original())) +
            ")";
    }
    if (!why.empty()) {
      return vesk::Fail(Cannot(why, item));
    }
    item.real = route->real;
    return Ok();
  }

  // The refusal of an item for `why`: "<why>, so out/a.txt is not put back; nothing was undone",
  // or for a resumption, "<why>, so the job is not resumed: its undo could not put back
  // out/a.txt".
  Error Cannot(const std::string& why, const Item& item) const {
    const std::string what = item.copy != nullptr ? "put back" : "remove";
    if (!undo_) {
      return Error(why + ", so the job is not resumed: its undo could not " + what + " " +
                   text::Shown(item.shown));
    }
    return Error(why + ", so " + text::Shown(item.shown) + " is not " +
                 (item.copy != nullptr ? "put back" : "removed") + Tail());
  }

  // Pass 1 at one name: the folders on the way checked (Judge), and what stands there looked at.
  Status Look(Item& item) {
    const auto parts = walk::Split(item.real);
    if (parts.empty()) return vesk::Fail(Changed(""));
    size_t missing_at = 0;
    auto parent = chain_->Open(parts, parts.size() - 1, Judge(), &missing_at);
    if (!parent) {
      const int err = parent.error().sys_errno();
      if (err == ENOENT) return Ok();  // made again to put a copy back; nothing to remove
      if (err == ENOTDIR) {
        if (item.copy == nullptr) return Ok();  // no folder there: nothing of the job's in it
        return vesk::Fail(Changed(walk::Join(parts, missing_at + 1)));
      }
      return vesk::Fail(parent.error());
    }
    if (item.copy == nullptr) return LinkPointedElsewhere(*parent, parts.back(), item);
    struct stat st;
    if (::fstatat(*parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Ok();
      return vesk::Fail(Error::Os("lstat", JoinAbs(ws_.Root(), item.real), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      return vesk::Fail(
          Cannot(text::Shown(JoinAbs(ws_.Root(), item.real)) + " is a folder now", item));
    }
    item.untouched = Untouched(*item.copy, st);
    return Ok();
  }

  // An output whose name was a link of the user's that the snapshot followed (to a file not made
  // yet) and that is still a link but not taken by the walk: pointed elsewhere since, by the user,
  // it is not the job's output to remove.
  Status LinkPointedElsewhere(int parent, const std::string& leaf, const Item& item) const {
    if (!job_.snapshot) return Ok();
    const auto& links = job_.snapshot->links;
    auto l = std::find_if(links.begin(), links.end(),
                          [&](const SnapshotLink& k) { return k.path == item.real; });
    struct stat st;
    if (l == links.end() || ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode)) {
      return Ok();
    }
    return vesk::Fail(Cannot(text::Shown(JoinAbs(ws_.Root(), item.real)) +
                                 " is a link that led to " + text::Shown(l->target) + " at job " +
                                 job_.id + "'s snapshot and leads elsewhere now",
                             item));
  }

  // The file is the job's original as the snapshot found it: same file, size and times.
  bool Untouched(const SnapshotCopy& c, const struct stat& st) const {
    if (c.ino == 0 || !S_ISREG(st.st_mode)) return false;
    FolderId id{"", c.dev, c.ino};
    return SameId(Renumbered(id), st) && c.size == static_cast<int64_t>(st.st_size) &&
           c.mtime_ns == Nanos(st.st_mtim) && c.ctime_ns == Nanos(st.st_ctim) &&
           c.mode == (st.st_mode & 07777);
  }

  // Pass 1's check of a folder on the way: where nobody but the user (or root) may write the
  // folder that holds it, what stands under its name is the user's or the job's own doing and
  // is taken as it stands; elsewhere it must be the one the record names (device, inode, owner).
  walk::Chain::Check Judge() {
    return [this](const std::string& rel, int parent, const struct stat& st) -> Status {
      seen_[rel] = Seen{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      const std::string parent_abs = JoinAbs(ws_.Root(), Parent(rel));
      auto writers = OthersMayPlace(parent, parent_abs, st);
      if (!writers) return vesk::Fail(writers.error());
      if (writers->empty()) return Ok();
      const FolderId* id = job_.snapshot ? job_.snapshot->Folder(rel) : nullptr;
      if (id != nullptr) {
        if (!SameId(Renumbered(*id), st) || (id->uid >= 0 && id->uid != st.st_uid)) {
          return vesk::Fail(Changed(rel));
        }
        return Ok();
      }
      // A record that names the folders the job used lacks only one made after its snapshot.
      const std::string why =
          job_.snapshot ? "it was made after the job's snapshot, where its record cannot tell"
                        : "its record, older than the agent's record of the folders a job used, "
                          "cannot tell";
      // Made sticky, the folder keeps its names from then on, and whoever writes in it keeps
      // writing; what took the name before that is for the user to look at first.
      std::string advice;
      struct stat pst;
      if (::fstat(parent, &pst) == 0 && (pst.st_mode & S_ISVTX) == 0) {
        advice = "; if " + text::Shown(JoinAbs(ws_.Root(), rel)) + " holds only what job " +
                 job_.id + " made, " + safe::StickyAdvice(parent_abs, pst.st_uid) + ", then " +
                 (undo_ ? "undo" : "resume") + " the job again";
      }
      return vesk::Fail(Error(text::Shown(parent_abs) + " can be written by " + *writers + ", so " +
                              text::Shown(JoinAbs(ws_.Root(), rel)) +
                              " may not be the folder job " + job_.id + " used (" + why + ")" +
                              advice + Tail()));
    };
  }

  // Pass 2's check of a folder on the way: the one pass 1 judged.
  walk::Chain::Check Again() {
    return [this](const std::string& rel, int, const struct stat& st) -> Status {
      auto it = seen_.find(rel);
      if (it == seen_.end() || it->second.dev != static_cast<uint64_t>(st.st_dev) ||
          it->second.ino != static_cast<uint64_t>(st.st_ino)) {
        return vesk::Fail(Error(text::Shown(JoinAbs(ws_.Root(), rel)) +
                                " was moved or replaced while the job was undone"));
      }
      return Ok();
    };
  }

  Error Changed(const std::string& rel) const {
    return Error(text::Shown(JoinAbs(ws_.Root(), rel)) + " is not the folder job " + job_.id +
                 " used (it was moved or replaced since the job's snapshot)" + Tail());
  }

  FolderId Renumbered(FolderId id) const {
    if (renumbered_ && id.dev == renumbered_->first) id.dev = renumbered_->second;
    return id;
  }

  // The folder parts[0..n) for pass 2, a missing one made again (with the mode the job's folder
  // had, else 0700) beneath the one that holds it: one that turns up there meanwhile, or is not
  // empty once made, is not used.
  Result<int> Make(const std::vector<std::string>& parts, size_t n, UndoResult& result) {
    for (;;) {
      size_t missing_at = 0;
      auto fd = chain_->Open(parts, n, Again(), &missing_at);
      if (fd || !fd.error().IsNotExist()) return fd;
      auto parent = chain_->Open(parts, missing_at, Again());
      if (!parent) return parent;
      const std::string rel = walk::Join(parts, missing_at + 1);
      const std::string abs = JoinAbs(ws_.Root(), rel);
      const std::string& name = parts[missing_at];
      if (::mkdirat(*parent, name.c_str(), 0700) != 0) {
        return vesk::Fail(Error::Os("mkdir", abs, errno));
      }
      auto made = safe::OpenMadeFolder(*parent, name, abs, O_RDONLY, "");
      if (!made) return vesk::Fail(made.error());
      auto names = walk::ReadNames(made->get(), abs);
      if (!names) return vesk::Fail(names.error());
      if (!names->empty()) {
        return vesk::Fail(text::Shown(abs) + " was replaced while the agent made it");
      }
      const FolderId* id = job_.snapshot ? job_.snapshot->Folder(rel) : nullptr;
      if (id != nullptr && id->mode != 0 && (id->mode & 07777) != 0700 &&
          ::fchmod(made->get(), id->mode & 07777) != 0) {
        return vesk::Fail(Error::Os("chmod", abs, errno));
      }
      struct stat st;
      if (::fstat(made->get(), &st) != 0) return vesk::Fail(Error::Os("stat", abs, errno));
      seen_[rel] = Seen{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      result.made_again.push_back(rel);
    }
  }

  // The folder in the snapshot that holds `rel`'s copy, opened beneath the job's folder without
  // following a link; consecutive copies of one folder share it.
  Result<int> SnapFolder(const std::string& rel) {
    const std::string parent = Parent(rel);
    if (snap_parent_.valid() && snap_parent_rel_ == parent) return snap_parent_.get();
    const auto parts = walk::Split(parent);
    auto fd = OpenDirs(f_.snap.get(), snap_abs_, parts, parts.size(), false);
    if (!fd) return vesk::Fail(fd.error());
    snap_parent_ = std::move(*fd);
    snap_parent_rel_ = parent;
    return snap_parent_.get();
  }

  Error Lacks(const std::string& rel) const {
    return Error(
        text::Shown("the snapshot of job " + job_.id + " lacks " + rel + " (" + snap_abs_ + ")") +
        Tail());
  }

  // Every copy the record names is there, and the agent's own: a regular file (a link is not
  // followed) with the owner the agent gave it, or the agent's.
  Status CheckCopies() {
    for (const auto& c : job_.snapshot->copies) {
      if (!f_.snap.valid()) return vesk::Fail(Lacks(c.path));
      // The copy's name whole, also where an older record lost bytes of it that are not UTF-8.
      // Tail() lists every file of the job: asked for only where a name may need the search.
      auto found = c.exact ? Result<std::string>(c.path)
                           : FindRecordedCopy(f_.snap.get(), snap_abs_, job_.id, c, Tail());
      if (!found) return vesk::Fail(found.error());
      const std::string& path = *found;
      auto parent = SnapFolder(path);
      if (!parent) {
        const int err = parent.error().sys_errno();
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return vesk::Fail(Lacks(path));
        return vesk::Fail(parent.error());
      }
      const std::string leaf = text::BaseName(path);
      const std::string abs = snap_abs_ + "/" + path;
      struct stat st;
      if (::fstatat(*parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return vesk::Fail(Lacks(path));
        return vesk::Fail(Error::Os("lstat", abs, errno));
      }
      std::string what;
      if (S_ISLNK(st.st_mode)) {
        what = "a link";
      } else if (S_ISDIR(st.st_mode)) {
        what = "a folder";
      } else if (!S_ISREG(st.st_mode)) {
        what = "something that is not a file";
      } else if (static_cast<int64_t>(st.st_uid) != c.uid && st.st_uid != ::geteuid()) {
        what = "a file of another user " + safe::OwnerText(st.st_uid);
      }
      if (!what.empty()) {
        return vesk::Fail(Error(text::Shown("the snapshot of job " + job_.id + " holds ") + what +
                                text::Shown(" in place of its copy of " + path + " (" + abs + ")") +
                                Tail()));
      }
      SnapshotCopy whole = c;  // under the name its copy has, found whole
      whole.path = path;
      whole.exact = true;
      copies_.push_back(std::move(whole));
    }
    return Ok();
  }

  // The job's own files in a snapshot recorded before snapshots were, read whole or not at all:
  // a folder that cannot be read fails the walk, and an entry that is neither a file nor a
  // folder (a link in a folder's place) would hide what the folder held.
  Result<std::vector<std::string>> WalkedCopies() {
    const auto names = JobNames(job_);
    std::vector<std::string> out;
    bool stop = false;
    Status walked = Walk(
        f_.snap.get(), snap_abs_, "",
        [&](const WalkEntry& e) -> Status {
          if (!S_ISREG(e.st.st_mode)) {
            return vesk::Fail(text::Shown(e.abs) +
                              " is neither a file nor a folder of the snapshot");
          }
          if (OfTheJob(names, e.rel) && walk::Split(e.rel)[0] != kFolder) out.push_back(e.rel);
          return Ok();
        },
        stop);
    if (!walked) return vesk::Fail(walked.error());
    return out;
  }

  Status PutBack(const Item& p, bool carried, UndoResult& result) {
    const std::string& rel = p.copy->path;
    auto dir = SnapFolder(rel);
    if (!dir) return vesk::Fail(dir.error());
    const std::string leaf = text::BaseName(rel);
    const std::string abs = snap_abs_ + "/" + rel;
    struct stat lst;
    if (::fstatat(*dir, leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      return vesk::Fail(Error::Os("lstat", abs, errno));
    }
    auto src = OpenCopy(WalkEntry{*dir, leaf, rel, abs, lst});
    if (!src) return vesk::Fail(src.error());
    if (!src->valid()) return vesk::Fail(Error::Os("open", abs, EINVAL));
    std::optional<workspace::Kept> kept;
    if (carried) {
      struct stat copy;
      if (::fstat(src->get(), &copy) != 0) return vesk::Fail(Error::Os("stat", abs, errno));
      kept = workspace::KeepOf(copy);
    }
    const auto parts = walk::Split(p.real);
    auto parent = Make(parts, parts.size() - 1, result);
    if (!parent) return vesk::Fail(parent.error());
    auto n = CopyInto(*parent, parts.back(), JoinAbs(ws_.Root(), p.real), src->get(), abs, kept);
    if (!n) return vesk::Fail(n.error());
    return Ok();
  }

  const workspace::Workspace& ws_;
  const Job& job_;
  std::string suffix_;
  bool undo_;
  std::string snap_abs_;
  SnapshotFolders f_;
  UniqueFd root_;
  std::optional<walk::Chain> chain_;
  std::optional<std::pair<uint64_t, uint64_t>> renumbered_;  // the root's device: then, now
  std::vector<SnapshotCopy> copies_;                         // walk order
  std::vector<Item> removals_;
  std::vector<Item> puts_;
  std::map<std::string, Seen> seen_;
  UniqueFd snap_parent_;
  std::string snap_parent_rel_;
};

}  // namespace

Result<int64_t> CopyFd(int in, const std::string& in_name, int out, const std::string& out_name) {
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) return total;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EPERM || errno == ETXTBSY) {
      break;  // not offered here: stream through a buffer from where we are
    }
    return vesk::Fail(Error::Os("write", out_name, errno));
  }
  constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<char[]>(kBuf);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return vesk::Fail(Error::Os("read", in_name, errno));
    }
    if (n == 0) return total;
    if (auto st = WriteAll(out, std::string_view(buf.get(), n)); !st) {
      return vesk::Fail(st.error());
    }
    total += n;
  }
}

Status Take(const workspace::Workspace& ws, const Job& job, int64_t budget, int64_t& bytes,
            SnapshotRecord* record) {
  bytes = 0;
  // A snapshot folder that is there already is judged before anything is read, whether or not
  // the job has anything to copy: an undo could take nothing from it either.
  if (auto st = Check(ws, job.id); !st) return st;
  Taker taker(ws, job.id, budget, bytes);
  for (const auto& n : JobNames(job)) {
    if (auto st = taker.One(n); !st) return st;
    if (taker.stop()) break;
  }
  if (record != nullptr) taker.Finish(*record);
  return Ok();
}

void NoteFolders(const workspace::Workspace& ws, std::string_view path, SnapshotRecord& record) {
  const auto parts = walk::Split(Norm(path));
  if (parts.empty()) return;
  auto root = OpenRoot(ws);
  if (!root) return;
  walk::Chain chain(root->get(), ws.Root());
  // The walk ends (and nothing below is noted) at a folder that is not the one the record names,
  // at the agent's own, and where another account could have put a folder in place of the one
  // the step made (an undo then finds it unnamed by the record and refuses).
  (void)chain.Open(parts, parts.size() - 1,
                   [&](const std::string& rel, int parent, const struct stat& st) -> Status {
                     if (walk::IsOwnFolder(ws, rel, st)) return vesk::Fail("the agent's own");
                     if (const FolderId* id = record.Folder(rel); id != nullptr) {
                       if (!SameId(*id, st)) return vesk::Fail("not the one the job used");
                       return Ok();
                     }
                     auto writers = OthersMayPlace(parent, JoinAbs(ws.Root(), Parent(rel)), st);
                     if (!writers || !writers->empty()) return vesk::Fail("others may place");
                     record.AddFolder(IdOf(rel, st));
                     return Ok();
                   });
}

Status Check(const workspace::Workspace& ws, std::string_view id) {
  if (!ValidJobID(id)) return Ok();
  auto f = OpenSnapshot(ws, id);
  if (!f) return vesk::Fail(f.error());
  return Ok();
}

Status Verify(const workspace::Workspace& ws, const Job& job, std::string_view suffix) {
  return Undoing(ws, job, std::string(suffix), /*undo=*/false).Prepare();
}

Status Undo(const workspace::Workspace& ws, const Job& job, UndoResult& result) {
  Undoing undoing(ws, job, "; nothing was undone", /*undo=*/true);
  if (auto st = undoing.Prepare(); !st) return st;
  return undoing.Act(result);
}

}  // namespace vesk::jobs::snapshot
