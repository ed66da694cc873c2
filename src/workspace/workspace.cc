#include "workspace/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/safe_folder.h"
#include "base/text.h"
#include "workspace/confined_open.h"
#include "workspace/replace.h"

namespace vesk::workspace {
namespace {

constexpr size_t kSearchCandidates = 500;  // the walk stops here, whatever the limit

bool IsUnder(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// The part of `path` below `root` ("" for the root itself); path must be under root.
std::string Below(std::string_view path, std::string_view root) {
  if (path.size() <= root.size()) return "";
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  return std::string(rest);
}

// What one more component of a path below the held root comes to.
enum class Step { kResolved, kUnresolved, kEscapes };

constexpr int kMaxLinks = 40;  // as the kernel allows on one path

bool ExistsByPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The text of the link `name` in `at` whose own size is `size`; nullopt when it cannot be read.
std::optional<std::string> LinkText(int at, const std::string& name, off_t size) {
  std::string target(size > 0 ? static_cast<size_t>(size) + 1 : 4096, '\0');
  ssize_t len = ::readlinkat(at, name.c_str(), target.data(), target.size());
  if (len < 0 || static_cast<size_t>(len) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(len));
  return target;
}

// Takes `at` (components below the held root `held`, folders, no links, "/"-joined) one
// component `name` further, following a link there as the kernel would, one component at
// a time beneath `held`. An absolute target is compared with `real_root` (the root's
// resolved path at the open); a target that leads out of the root is kEscapes when what it
// names exists, else (like a component that is missing, not a folder or not searchable)
// kUnresolved (or `missing_outside`), which leaves the rest to the confined open. With
// `foreign`, a link of another account's (neither root's nor ours) stops the walk there as
// kUnresolved, its path below the root and its owner kept in `foreign`.
Step FollowComponent(int held, const std::string& real_root, std::string& at, std::string_view name,
                     Step missing_outside = Step::kUnresolved,
                     Workspace::ForeignLink* foreign = nullptr) {
  std::deque<std::string> pending{std::string(name)};
  std::string cur = at;
  int links = 0;
  auto leads_out = [&](std::string outside) {
    for (const std::string& p : pending) outside = text::JoinPath(outside, p);
    return ExistsByPath(outside) ? Step::kEscapes : missing_outside;
  };
  while (!pending.empty()) {
    std::string n = std::move(pending.front());
    pending.pop_front();
    if (n.empty() || n == ".") continue;
    if (n == "..") {
      if (cur.empty()) return leads_out(text::DirName(real_root));
      size_t slash = cur.rfind('/');
      cur.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = cur.empty() ? n : cur + "/" + n;
    struct stat st;
    if (::fstatat(held, next.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Step::kUnresolved;
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && !pending.empty()) return Step::kUnresolved;
      cur = std::move(next);
      continue;
    }
    if (foreign && st.st_uid != 0 && st.st_uid != ::geteuid()) {
      foreign->rel = std::move(next);
      foreign->uid = st.st_uid;
      return Step::kUnresolved;
    }
    if (++links > kMaxLinks) return Step::kUnresolved;
    std::optional<std::string> read = LinkText(held, next, st.st_size);
    if (!read) return Step::kUnresolved;
    const std::string& target = *read;
    std::vector<std::string> parts = text::Split(target, "/");
    if (!target.empty() && target[0] == '/') {
      // Inside when its leading components are those of the root's resolved path.
      std::vector<std::string> root_parts = text::Split(real_root, "/");
      auto drop = [](std::vector<std::string>& v) {
        v.erase(std::remove_if(v.begin(), v.end(),
                               [](const std::string& x) { return x.empty() || x == "."; }),
                v.end());
      };
      drop(parts);
      drop(root_parts);
      if (parts.size() < root_parts.size() ||
          !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
        return leads_out(target);
      }
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
      cur.clear();
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
  }
  at = std::move(cur);
  return Step::kResolved;
}

// Whether the entry `name` in the held root is a link leading out of it, whether or not what it
// leads to exists (a drive that is not mounted, say).
bool LeadsOut(int held, const std::string& real_root, const char* name) {
  struct stat st;
  if (::fstatat(held, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string at;
  return FollowComponent(held, real_root, at, name, Step::kEscapes) == Step::kEscapes;
}

// Makes the folder `name` in `at` (0700) and opens it (O_PATH). A folder made now must be a
// folder of this process's own reached through no link (safe::OpenMadeFolder); one that was
// there already is taken as it stands.
Result<UniqueFd> MakeFolderIn(int at, const std::string& name, const std::string& path) {
  const bool made = ::mkdirat(at, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return Fail(Error::Os("mkdir", path, errno));
  if (!made) {
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Os("mkdir", path, errno));
    return UniqueFd(fd);
  }
  auto opened = safe::OpenMadeFolder(at, name, path, O_PATH, "");
  if (!opened && opened.error().sys_errno() != 0) {
    return Fail(Error::Os("mkdir", path, opened.error().sys_errno()));
  }
  return opened;
}

// The path the kernel gives for the folder held by `fd`, or "" when it gives none.
std::string HeldPath(int fd) {
  auto path = ReadLink("/proc/self/fd/" + std::to_string(fd));
  if (!path || path->empty() || path->front() != '/') return "";
  return *path;
}

// The first of `path` and its ancestors whose links resolve, in resolved form, and the
// components below it that did not resolve (nearest first).
std::string ResolveNearest(const std::string& path, std::vector<std::string>* unresolved) {
  std::string probe = path;
  for (;;) {
    if (char* r = ::realpath(probe.c_str(), nullptr)) {
      std::string resolved = r;
      ::free(r);
      return resolved;
    }
    std::string parent = text::DirName(probe);
    if (parent == probe) return "";
    unresolved->push_back(text::BaseName(probe));
    probe = std::move(parent);
  }
}

std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return text::ToLower(name.substr(dot));
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void LowerInto(std::string_view name, std::string& out) {
  if (IsAscii(name)) {
    out.assign(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
  } else {
    out = text::ToLower(name);
  }
}

// What open(2) reports for a target that is no regular file: a socket, a FIFO without a
// reader (for writing) or a device without a driver.
bool IsSpecialOpenError(const Error& e) {
  return e.sys_errno() == ENXIO || e.sys_errno() == ENODEV;
}

bool IsSkipDir(std::string_view name) {
  for (const char* skip : kSearchSkipDirs) {
    if (name == skip) return true;
  }
  return false;
}

// Reads every name of an open folder with getdents64: (name, d_type). False on a read error.
struct DirNames {
  std::string arena;
  struct Item {
    uint32_t off;
    uint32_t len;
    unsigned char type;
  };
  std::vector<Item> items;
  std::string_view name(const Item& it) const { return {arena.data() + it.off, it.len}; }
};

bool ReadNames(int fd, std::vector<char>& buf, DirNames& out) {
  out.arena.clear();
  out.items.clear();
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      size_t len = std::strlen(nm);
      out.items.push_back(
          {static_cast<uint32_t>(out.arena.size()), static_cast<uint32_t>(len), d->d_type});
      out.arena.append(nm, len);
    }
  }
}

struct Ranked {
  Match match;
  int rank;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The first component of a path below the root ("" for the root).
std::string_view FirstComponent(std::string_view beneath) {
  return beneath.substr(0, beneath.find('/'));
}

// Why nothing is written into the job snapshot folder, standing as `name` in the root.
Error SnapshotRefusal(const std::string& root, std::string_view name) {
  return Error("refused: " + text::Shown(text::JoinPath(root, std::string(name))) +
               " holds job snapshots and is never writable; write under " +
               text::Shown(text::JoinPath(root, "out")) + " instead");
}

class Walker {
 public:
  Walker(std::string pattern, bool glob, std::vector<std::string> skip)
      : pattern_(std::move(pattern)), glob_(glob), skip_(std::move(skip)), buf_(64 * 1024) {}

  std::vector<Ranked>& Run(int root_fd) {
    std::string rel;
    Walk(root_fd, rel);
    return found_;
  }

 private:
  int Rank(std::string_view name) {
    if (glob_) return text::GlobMatch(pattern_, name) ? 2 : -1;
    LowerInto(name, lower_);
    std::string_view l = lower_;
    if (l == pattern_) return 0;
    size_t dot = l.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && l.substr(0, dot) == pattern_) return 0;
    if (l.substr(0, std::min(l.size(), pattern_.size())) == pattern_) return 1;
    if (l.find(pattern_) != std::string_view::npos) return 2;
    return -1;
  }

  // Returns false once the walk must stop.
  bool Walk(int dir_fd, std::string& rel) {
    DirNames names;
    if (!ReadNames(dir_fd, buf_, names)) return true;  // an unreadable folder is skipped
    std::sort(names.items.begin(), names.items.end(),
              [&](const DirNames::Item& a, const DirNames::Item& b) {
                return names.name(a) < names.name(b);
              });
    for (const auto& it : names.items) {
      std::string_view name = names.name(it);
      unsigned char type = it.type;
      std::string name_z(name);
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir_fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_LNK) continue;
      if (type != DT_DIR && IsTempName(name)) continue;
      size_t saved = rel.size();
      if (!rel.empty()) rel += '/';
      rel += name;
      if (type == DT_DIR) {
        if (!IsSkipDir(name) && std::find(skip_.begin(), skip_.end(), rel) == skip_.end()) {
          int fd = ::openat(dir_fd, name_z.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
          if (fd >= 0) {
            UniqueFd sub(fd);
            if (!Walk(fd, rel)) return false;
          }
        }
      } else if (int rank = Rank(name); rank >= 0) {
        Ranked r{{rel, 0, kZeroTime}, rank};
        struct stat st;
        if (::fstatat(dir_fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          r.match.size = st.st_size;
          r.match.modified = FromTimespec(st.st_mtim);
        }
        found_.push_back(std::move(r));
        if (found_.size() >= kSearchCandidates) return false;
      }
      rel.resize(saved);
    }
    return true;
  }

  std::string pattern_;
  bool glob_;
  const std::vector<std::string> skip_;  // folders never entered, below the root
  std::vector<char> buf_;
  std::string lower_;
  std::vector<Ranked> found_;
};

}  // namespace

Json Entry::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  j["dir"] = dir;
  j["size"] = size;
  j["modified"] = FormatUtc(modified);
  if (!ext.empty()) j["ext"] = ext;
  return j;
}

Json Match::ToJson() const {
  Json j = Json::object();
  j["path"] = path;
  j["size"] = size;
  j["modified"] = FormatLocalNano(modified);
  return j;
}

Result<Workspace> Workspace::Adopt(std::string root, UniqueFd held, std::string named) {
  auto abs = AbsPath(root);
  if (!abs) return Fail(abs.error());
  auto ws = Hold(std::move(*abs), std::move(held));
  if (ws && !named.empty()) ws->named_ = std::move(named);
  return ws;
}

Result<Workspace> Workspace::Hold(std::string root, UniqueFd held) {
  struct stat st;
  if (!held.valid() || ::fstat(held.get(), &st) != 0) {
    return Fail(Error::Os("open", root, held.valid() ? errno : EBADF));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Os("open", root, ENOTDIR));
  Workspace ws;
  ws.real_root_ = HeldPath(held.get());
  if (ws.real_root_.empty()) {
    auto real = EvalSymlinks(root);
    if (!real) return Fail(real.error());
    ws.real_root_ = *real;
  }
  // A standard folder that is a link leading out, even to nothing, is left as it is and
  // named by FoldersLeadingOut.
  for (const char* folder : kWorkspaceFolders) {
    auto made = MakeFolderIn(held.get(), folder, text::JoinPath(root, folder));
    if (!made && !LeadsOut(held.get(), ws.real_root_, folder)) return Fail(made.error());
  }
  ws.root_ = std::move(root);
  ws.root_dev_ = st.st_dev;
  ws.root_ino_ = st.st_ino;
  ws.owner_ = st.st_uid;
  ws.held_ = std::make_shared<const UniqueFd>(std::move(held));
  return ws;
}

std::string Workspace::RootText() const {
  const std::string& named = Named();
  std::vector<std::string> notes;
  if (named != real_root_) notes.push_back("held as " + text::Shown(real_root_));
  if (owner_ != ::geteuid()) notes.push_back("a folder of another user " + safe::OwnerText(owner_));
  if (notes.empty()) return text::Shown(named);
  return text::Shown(named) + " (" + text::Join(notes, ", ") + ")";
}

Status Workspace::CheckRoot() const {
  struct stat st;
  if (::stat(root_.c_str(), &st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_) {
    return Ok();
  }
  return Fail("the workspace " + text::Shown(root_) +
              " was moved or replaced since the agent started; restart it");
}

std::vector<std::string> Workspace::FoldersLeadingOut() const {
  std::vector<std::string> found;
  for (const char* folder : kWorkspaceFolders) {
    if (!LeadsOut(held(), real_root_, folder)) continue;
    const std::string target = LinkText(held(), folder, 0).value_or("?");
    found.push_back(text::Shown(text::JoinPath(root_, folder)) + " is a link to " +
                    text::Shown(target) + ", outside the workspace; files there cannot be reached");
  }
  return found;
}

void Workspace::SetPrivateFolder(std::string abs_path, int held) {
  private_held_.reset();
  if (held >= 0) {
    auto p = std::make_shared<PrivateHeld>();
    p->fd.Reset(::fcntl(held, F_DUPFD_CLOEXEC, 0));
    if (p->fd.valid() && ::fstat(p->fd.get(), &p->st) == 0) private_held_ = std::move(p);
    // Followed wherever it goes only when it lies inside now: one outside (the default
    // ~/.orvelvesk beside ~/OrvelVesk) costs no operation anything.
    if (!PrivateNow()) private_held_.reset();
  }
  private_ = text::CleanPath(abs_path);
  std::vector<std::string> unresolved;
  std::string real = ResolveNearest(*private_, &unresolved);
  if (real.empty()) real = *private_;
  for (auto it = unresolved.rbegin(); it != unresolved.rend(); ++it) {
    real = text::JoinPath(real, *it);
  }
  private_real_ = real;
  private_rel_.reset();
  if (IsUnder(private_real_, real_root_) && private_real_ != real_root_) {
    private_rel_ = Below(private_real_, real_root_);
  }
}

bool Workspace::IsPrivate(std::string_view real_path) const {
  return private_ && IsUnder(real_path, private_real_);
}

std::optional<std::string> Workspace::PrivateNow() const {
  if (!private_held_) return std::nullopt;
  PrivateHeld& p = *private_held_;
  std::lock_guard lock(p.mu);
  // Where it was last found, while what stands there is still the folder held, reached without
  // following a link in any component (a folder on the way renamed and a link to it put in its
  // place leads there no longer); else where the kernel names it now.
  if (p.rel) {
    struct stat st;
    bool same = false;
    if (p.rel->find('/') == std::string::npos) {
      // One component (or the root itself): lstat follows nothing.
      same =
          ::fstatat(held(), p.rel->empty() ? "." : p.rel->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameFile(st, p.st);
    } else {
      UniqueFd there(internal::OpenBeneath(held(), *p.rel, O_PATH | O_DIRECTORY));
      same = there.valid() && ::fstat(there.get(), &st) == 0 && SameFile(st, p.st);
    }
    if (same) return p.rel;
  }
  const std::string now = HeldPath(p.fd.get());
  const std::string root = HeldPath(held());
  p.rel.reset();
  if (!now.empty() && !root.empty() && IsUnder(now, root)) p.rel = Below(now, root);
  return p.rel;
}

bool Workspace::IsPrivateFolder(std::string_view beneath, const struct stat& st) const {
  if (private_held_ && SameFile(st, private_held_->st)) return true;
  return private_rel_ && beneath == *private_rel_;
}

bool Workspace::InPrivateNow(std::string_view beneath) const {
  const std::optional<std::string> rel = PrivateNow();
  return rel && (rel->empty() || IsUnder(beneath, *rel));
}

std::optional<struct stat> Workspace::SnapshotFolder() const {
  struct stat st;
  if (::fstatat(held(), kSnapshotFolder, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return st;
}

Status Workspace::OutsideSnapshots(const Target& t, std::string_view folded,
                                   const struct stat* snaps) const {
  for (std::string_view first : {FirstComponent(folded), FirstComponent(t.beneath)}) {
    if (first == kSnapshotFolder) return Fail(SnapshotRefusal(root_, first));
  }
  const std::string first(FirstComponent(t.beneath));
  struct stat st;
  if (snaps && !first.empty() && ::fstatat(held(), first.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(st, *snaps)) {
    return Fail(SnapshotRefusal(root_, first));
  }
  return Ok();
}

Status Workspace::NotInSnapshots(int parent, const struct stat& snaps) const {
  UniqueFd cur(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  struct stat st;
  // Up to the root, or to "/" for a folder no longer below it.
  for (int depth = 0; cur.valid() && depth < 4096 && ::fstat(cur.get(), &st) == 0; ++depth) {
    if (SameFile(st, snaps)) return Fail(SnapshotRefusal(root_, kSnapshotFolder));
    if (st.st_dev == root_dev_ && st.st_ino == root_ino_) break;
    UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up.valid() || ::fstat(up.get(), &above) != 0 || SameFile(above, st)) break;
    cur = std::move(up);
  }
  return Ok();
}

std::string Workspace::Fold(std::string_view rel) {
  std::string cleaned = text::CleanPath("/" + std::string(rel));
  return cleaned.substr(1);
}

Result<Workspace::Target> Workspace::Locate(std::string_view rel, ForeignLink* foreign) const {
  Target t;
  std::string folded = Fold(rel);
  t.abs = folded.empty() ? root_ : text::JoinPath(root_, folded);
  if (!IsUnder(t.abs, root_)) return Fail(kErrEscapes);
  if (private_ && IsUnder(t.abs, *private_)) return Fail(kErrEscapes);
  if (t.abs.find('\0') != std::string::npos) return Fail(Error::Os("open", t.abs, EINVAL));

  // Mostly the path holds no link and exists: one confined open says so.
  int fd = folded.empty() ? -ENOENT : internal::OpenBeneath(held(), folded, O_PATH);
  if (fd >= 0) {
    ::close(fd);
    t.beneath = std::move(folded);
  } else {
    // Else each component in turn, links followed beneath the held root, up to the first
    // that does not resolve; the rest is kept as it stands.
    size_t pos = 0;
    while (pos < folded.size()) {
      size_t slash = folded.find('/', pos);
      if (slash == std::string::npos) slash = folded.size();
      Step step = FollowComponent(held(), real_root_, t.beneath,
                                  std::string_view(folded).substr(pos, slash - pos),
                                  Step::kUnresolved, foreign);
      if (step == Step::kEscapes) return Fail(kErrEscapes);
      if (step == Step::kUnresolved) {
        if (!t.beneath.empty()) t.beneath += '/';
        t.beneath.append(folded, pos, std::string::npos);
        break;
      }
      pos = slash + 1;
    }
  }
  if (IsPrivate(t.beneath.empty() ? real_root_ : text::JoinPath(real_root_, t.beneath)) ||
      InPrivateNow(t.beneath)) {
    return Fail(kErrEscapes);
  }
  return t;
}

Result<std::string> Workspace::Resolve(std::string_view rel) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  return std::move(t->abs);
}

Result<std::string> Workspace::Beneath(std::string_view rel) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  return std::move(t->beneath);
}

std::optional<std::string> Workspace::ForeignLinkOn(std::string_view rel) const {
  ForeignLink foreign;
  (void)Locate(rel, &foreign);
  if (foreign.rel.empty()) return std::nullopt;
  return text::Shown(text::JoinPath(root_, foreign.rel));
}

Result<Workspace::Target> Workspace::LocateToWrite(std::string_view rel) const {
  ForeignLink foreign;
  auto t = Locate(rel, &foreign);
  if (!t || foreign.rel.empty()) return t;
  // Named with the owner the walk met, not one looked up again.
  return Fail(text::Shown(text::JoinPath(root_, foreign.rel)) + " is a link of another user " +
              safe::OwnerText(foreign.uid) + ", so nothing is written through it");
}

Result<struct stat> Workspace::Lstat(std::string_view rel) const {
  const std::string folded = Fold(rel);
  const std::string abs = folded.empty() ? root_ : text::JoinPath(root_, folded);
  struct stat st;
  if (folded.empty()) {
    if (::fstat(held(), &st) != 0) return Fail(Error::Os("lstat", abs, errno));
    return st;
  }
  if (private_ && IsUnder(abs, *private_)) return Fail(kErrEscapes);
  size_t slash = folded.rfind('/');
  auto t = Locate(slash == std::string::npos ? std::string_view()
                                             : std::string_view(folded).substr(0, slash));
  if (!t) return Fail(t.error());
  auto dir = OpenTarget(*t, O_PATH | O_DIRECTORY, 0, "lstat");
  if (!dir) return Fail(dir.error());
  const std::string leaf = slash == std::string::npos ? folded : folded.substr(slash + 1);
  if (InPrivateNow(t->beneath.empty() ? leaf : t->beneath + "/" + leaf)) return Fail(kErrEscapes);
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Os("lstat", abs, errno));
  }
  return st;
}

Result<UniqueFd> Workspace::OpenTarget(const Target& t, int flags, mode_t mode,
                                       std::string_view op) const {
  int fd = internal::OpenBeneath(held(), t.beneath, flags, mode);
  if (fd >= 0) return UniqueFd(fd);
  int err = -fd;
  if (err == ELOOP || err == EXDEV) {
    // A link where the check saw none: swapped in since, or dangling. A dangling link
    // reads as a missing file; nothing is ever opened or created through it.
    struct stat st;
    const char* beneath = t.beneath.empty() ? "." : t.beneath.c_str();
    if (!(flags & O_CREAT) && ::fstatat(held(), beneath, &st, 0) != 0 && errno == ENOENT) {
      return Fail(Error::Os(op, t.abs, ENOENT));
    }
    return Fail(kErrEscapes);
  }
  return Fail(Error::Os(op, t.abs, err));
}

Result<UniqueFd> Workspace::OpenParent(const Target& t) const {
  size_t slash = t.beneath.rfind('/');
  if (slash == std::string::npos)
    return OpenTarget(Target{root_, ""}, O_PATH | O_DIRECTORY, 0, "open");
  return MakeFolders(t, std::string_view(t.beneath).substr(0, slash), 1);
}

Result<UniqueFd> Workspace::MakeFolders(const Target& t, std::string_view folder,
                                        size_t below) const {
  size_t failed = 0;
  int fd = internal::MakeFoldersBeneath(held(), folder, &failed);
  if (fd < 0) {
    if (fd == -ELOOP || fd == -EXDEV) return Fail(kErrEscapes);
    // Name the folder that failed in the caller's terms: drop the components after it.
    size_t total = below;
    if (!folder.empty()) total += std::count(folder.begin(), folder.end(), '/') + 1;
    std::string path = t.abs;
    for (size_t k = failed; k < total && path != root_; ++k) path = text::DirName(path);
    return Fail(Error::Os("mkdir", path, -fd));
  }
  return UniqueFd(fd);
}

Result<UniqueFd> Workspace::CreateTarget(const Target& t, int flags, mode_t mode) const {
  if (t.beneath.find('/') != std::string::npos) {
    auto parent = OpenParent(t);
    if (!parent) return Fail(parent.error());
  }
  return OpenTarget(t, flags | O_CREAT, mode, "open");
}

Result<std::vector<Entry>> Workspace::List(std::string_view rel) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  auto fd = OpenTarget(*t, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, "open");
  if (!fd) return Fail(fd.error());
  const std::string folded = Fold(rel);
  std::vector<char> buf(64 * 1024);
  DirNames names;
  if (!ReadNames(fd->get(), buf, names)) return Fail(Error::Os("readdirent", t->abs, errno));
  std::vector<Entry> entries;
  entries.reserve(names.items.size());
  for (const auto& it : names.items) {
    std::string name(names.name(it));
    if (IsTempName(name)) continue;  // a replacement in progress, or one cut short
    struct stat st;
    if (::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e;
    e.path = folded.empty() ? name : folded + "/" + name;
    e.dir = S_ISDIR(st.st_mode);
    e.size = st.st_size;
    e.modified = FromTimespec(st.st_mtim);
    e.ext = Extension(name);
    e.name = std::move(name);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> keys(entries.size());
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    LowerInto(entries[i].name, keys[i]);
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (entries[a].dir != entries[b].dir) return entries[a].dir;
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return entries[a].name < entries[b].name;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

Result<ReadResult> Workspace::Read(std::string_view rel, int64_t limit) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  // Non-blocking, so that a FIFO without a writer cannot hold the caller.
  auto fd = OpenTarget(*t, O_RDONLY | O_NONBLOCK, 0, "open");
  if (!fd) {
    if (IsSpecialOpenError(fd.error())) return Fail(kErrNotRegular);
    return Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Os("stat", t->abs, errno));
  if (S_ISDIR(st.st_mode)) return Fail(kErrIsDirectory);
  if (!S_ISREG(st.st_mode)) return Fail(kErrNotRegular);
  if (limit < 0) limit = 0;
  const int64_t size = st.st_size;
  const size_t want = static_cast<size_t>(std::min(size, limit));
  ReadResult out;
  out.data.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd->get(), out.data.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Os("read", t->abs, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.data.resize(got);
  out.truncated = size > limit;
  return out;
}

Result<std::string> Workspace::Write(std::string_view rel, std::string_view data) const {
  auto t = LocateToWrite(rel);
  if (!t) return Fail(t.error());
  return WriteTarget(*t, rel, data);
}

Result<std::string> Workspace::WriteOutside(std::string_view rel, std::string_view data,
                                            std::string_view folder) const {
  auto t = LocateToWrite(rel);
  if (!t) return Fail(t.error());
  // Judged on the target the write opens (beneath the held root, no link followed), both as
  // named and with its links resolved, so no link swapped in after a check leads it there.
  const std::string kept = Fold(folder);
  auto kept_real = Locate(folder);
  if (IsUnder(t->abs, text::JoinPath(root_, kept)) ||
      (kept_real && !kept_real->beneath.empty() && IsUnder(t->beneath, kept_real->beneath))) {
    return Fail(kErrEscapes);
  }
  return WriteTarget(*t, rel, data);
}

Result<std::string> Workspace::WriteTarget(const Target& t, std::string_view rel,
                                           std::string_view data) const {
  if (t.beneath.empty()) return Fail(Error::Os("open", t.abs, EISDIR));  // the root itself
  // Nothing that arrives this way lands in the job snapshot folder, where a later undo would
  // take it for a copy of the user's own: judged as named, on the way resolved, and on the
  // folder the write opens, whatever it is called by then.
  const std::optional<struct stat> snaps = SnapshotFolder();
  if (auto out = OutsideSnapshots(t, Fold(rel), snaps ? &*snaps : nullptr); !out) {
    return Fail(out.error());
  }
  auto parent = OpenParent(t);
  if (!parent) return Fail(parent.error());
  if (snaps) {
    if (auto out = NotInSnapshots(parent->get(), *snaps); !out) return Fail(out.error());
  }
  size_t slash = t.beneath.rfind('/');
  const std::string leaf = slash == std::string::npos ? t.beneath : t.beneath.substr(slash + 1);

  // What stands there now decides, before anything is written: a link here was swapped in
  // after the check (or dangles) and is never written through; only a regular file that
  // this process may write is replaced, and it keeps its owner, group and permission bits.
  std::optional<Kept> keep;
  struct stat st;
  if (::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Fail(kErrEscapes);
    if (S_ISDIR(st.st_mode)) return Fail(Error::Os("open", t.abs, EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail(kErrNotRegular);
    int fd = ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return Fail(kErrEscapes);
      return Fail(Error::Os("open", t.abs, errno));
    }
    UniqueFd old(fd);
    if (::fstat(fd, &st) != 0) return Fail(Error::Os("stat", t.abs, errno));
    if (!S_ISREG(st.st_mode)) return Fail(kErrNotRegular);
    keep = KeepOf(st);
  } else if (errno != ENOENT) {
    return Fail(Error::Os("open", t.abs, errno));
  }
  Status st_write = ReplaceFile(parent->get(), leaf, t.abs, keep, [&](int fd) -> Status {
    if (auto w = WriteAll(fd, data); !w) {
      return Fail(Error::Os("write", t.abs, w.error().sys_errno()));
    }
    return Ok();
  });
  if (!st_write) return Fail(st_write.error());
  return std::string(rel);
}

Status Workspace::WriteAdmits(std::string_view rel) const {
  auto t = LocateToWrite(rel);
  if (!t || t->beneath.empty()) return Ok();  // Write's own refusals
  // A path beneath the root with its links resolved lies in the snapshot folder only through its
  // first component, which this judges by name and by identity. What the write opens is judged
  // again there, where a rename since could matter.
  const std::optional<struct stat> snaps = SnapshotFolder();
  return OutsideSnapshots(*t, Fold(rel), snaps ? &*snaps : nullptr);
}

Result<FileInfo> Workspace::Stat(std::string_view rel) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  auto fd = OpenTarget(*t, O_PATH, 0, "stat");
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Os("stat", t->abs, errno));
  FileInfo info;
  info.name = text::BaseName(t->abs);
  info.size = st.st_size;
  info.modified = FromTimespec(st.st_mtim);
  info.dir = S_ISDIR(st.st_mode);
  info.mode = st.st_mode;
  return info;
}

Result<std::vector<Match>> Workspace::Search(std::string_view query, int limit) const {
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return Fail(kErrQueryRequired);
  const bool glob = q.find_first_of("*?[") != std::string_view::npos;
  std::string pattern = glob ? std::string(q) : text::ToLower(q);
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;

  std::vector<Match> out;
  int fd = ::openat(held(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;  // an unreadable root is skipped like any folder
  UniqueFd root(fd);
  std::vector<std::string> skip;
  if (private_rel_) skip.push_back(*private_rel_);
  if (auto now = PrivateNow(); now && !now->empty()) skip.push_back(std::move(*now));
  Walker walker(std::move(pattern), glob, std::move(skip));
  std::vector<Ranked>& found = walker.Run(root.get());
  std::stable_sort(found.begin(), found.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.match.modified > b.match.modified;
  });
  size_t keep = std::min(found.size(), static_cast<size_t>(limit));
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(std::move(found[i].match));
  return out;
}

std::vector<std::string> Workspace::Protected() const {
  std::vector<std::string> out;
  for (const char* folder : kProtectedFolders) {
    struct stat st;
    // One that leads out holds no originals of the workspace's: what it leads to lies outside
    // every folder a run may write.
    if (::fstatat(held(), folder, &st, 0) == 0 && !LeadsOut(held(), real_root_, folder)) {
      out.push_back(text::JoinPath(root_, folder));
    }
  }
  return out;
}

Result<UniqueFd> Workspace::OpenConfined(std::string_view rel, int flags, mode_t mode) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  if (flags & O_CREAT) return CreateTarget(*t, flags, mode);
  return OpenTarget(*t, flags, mode, "open");
}

Result<UniqueFd> Workspace::OpenFolder(std::string_view rel, bool create) const {
  auto t = Locate(rel);
  if (!t) return Fail(t.error());
  if (create) return MakeFolders(*t, t->beneath, 0);
  return OpenTarget(*t, O_PATH | O_DIRECTORY, 0, "open");
}

}  // namespace vesk::workspace
