// The walk of a job's names beneath the held workspace root. See walk.h.
#include "jobs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/text.h"

namespace vesk::jobs::walk {

// Empty components are dropped, so "a//b/" gives {"a","b"}. "." and ".." are kept for Follow to
// resolve.
std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> parts;
  for (auto& p : text::Split(rel, "/")) {
    if (!p.empty()) parts.push_back(std::move(p));
  }
  return parts;
}

// Joins the first n parts with "/", clamped to the number of parts; n = 0 gives "" (the root). For
// example, Join({"a","b","c"}, 2) is "a/b".
std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string rel;
  for (size_t i = 0; i < n && i < parts.size(); ++i) rel += (i == 0 ? "" : "/") + parts[i];
  return rel;
}

// Works on a duplicate of dir_fd, so closedir closes only the copy and the caller's descriptor
// stays open. The duplicate shares dir_fd's offset, hence the rewind. readdir returns null both at
// the end and on error, so errno is cleared first to tell the two apart.
Result<std::vector<std::string>> ReadNames(int dir_fd, const std::string& abs) {
  int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return vesk::Fail(Error::Os("open", abs, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return vesk::Fail(Error::Os("open", abs, err));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return vesk::Fail(Error::Os("readdirent", abs, err));
  std::sort(names.begin(), names.end());
  return names;
}

// The snapshot folder is known by its path beneath the root alone; any other folder is judged by
// the workspace from its stat.
bool IsOwnFolder(const workspace::Workspace& ws, std::string_view rel, const struct stat& st) {
  if (rel == workspace::kSnapshotFolder) return true;
  return ws.IsPrivateFolder(rel, st);
}

namespace {

// O_PATH gives a handle only for the *at calls. With O_NOFOLLOW the kernel follows no link
// standing at the name, so a link or a file there makes the open fail rather than be entered.
constexpr int kOpenDir = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A link's target as a path beneath the root: relative ones as they stand, absolute ones only
// below the root (as named or with its links resolved); false when it leads out.
bool Inside(const workspace::Workspace& ws, const std::string& target, std::string& rest) {
  // A relative target is returned as it stands, to be walked from the current folder. An absolute
  // one is matched against the root as named, then against its resolved form. The trailing "/"
  // keeps root "/ws" from matching "/ws2/x"; for example, with root "/h/ws", target "/h/ws/a/b"
  // gives "a/b".
  if (target.empty() || target[0] != '/') {
    rest = target;
    return true;
  }
  for (const std::string& root : {ws.Root(), ws.RealRoot()}) {
    if (root.empty()) continue;
    if (target == root) {
      rest.clear();
      return true;
    }
    const std::string prefix = root == "/" ? root : root + "/";
    if (target.compare(0, prefix.size(), prefix) == 0) {
      rest = target.substr(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace

// Components wait in `pending`; `done` and `fds` form a stack of entered folders, each held open,
// whose top is `cur`. finish builds `real` from `done` plus the remaining components resolved by
// name. For example, done {"a"} with pending {"b","..","c"} gives "a/c".
Result<Route> Follow(const workspace::Workspace& ws, int root, std::string_view rel,
                     bool follow_last, const MayFollow& may_follow) {
  Route route;
  std::deque<std::string> pending;
  for (auto& p : Split(rel)) pending.push_back(std::move(p));
  std::vector<std::string> done;  // the folders entered, beneath the root
  std::vector<UniqueFd> fds;      // held, one per entry of `done`
  int links = 0;
  auto cur = [&] { return fds.empty() ? root : fds.back().get(); };
  auto finish = [&](End end, const std::string& at = "") {
    route.end = end;
    route.at = at;
    std::vector<std::string> all = done;
    for (auto& p : pending) {
      if (p == "..") {
        if (!all.empty()) all.pop_back();
      } else if (p != ".") {
        all.push_back(p);
      }
    }
    route.real = Join(all, all.size());
    return route;
  };
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." with nothing entered would climb above the root. Otherwise it pops both stacks
      // together, keeping each name paired with its descriptor.
      if (done.empty()) return finish(End::kLeadsOut, "..");
      done.pop_back();
      fds.pop_back();
      continue;
    }
    std::string here = done.empty() ? name : Join(done, done.size()) + "/" + name;
    struct stat lst;
    if (::fstatat(cur(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        // The missing name is put back, so `real` still names it and whatever followed it.
        pending.push_front(name);
        return finish(End::kMissing, here);
      }
      return vesk::Fail(Error::Os("lstat", text::JoinPath(ws.Root(), here), errno));
    }
    const bool last = pending.empty();
    if (S_ISLNK(lst.st_mode) && (!last || follow_last)) {
      // Only links owned by this process's user or by root are followed; any other owner ends the
      // walk and records the uid.
      if (lst.st_uid != ::geteuid() && lst.st_uid != 0) {
        route.uid = lst.st_uid;
        return finish(End::kForeign, here);
      }
      // The count spans the whole name, not one chain of links, so a link pointing at itself ends
      // here after kMaxLinks rounds.
      if (++links > kMaxLinks) return finish(End::kLoop, here);
      // The buffer is sized from lstat's size, or 256 bytes when lstat reports 0.
      std::string target(static_cast<size_t>(lst.st_size > 0 ? lst.st_size : 256) + 1, '\0');
      const ssize_t n = ::readlinkat(cur(), name.c_str(), target.data(), target.size());
      if (n < 0) return vesk::Fail(Error::Os("readlink", text::JoinPath(ws.Root(), here), errno));
      target.resize(static_cast<size_t>(n));
      // A refused link on the way is an end in itself. A refused last component is taken as the
      // name found, and the break leads to finish(kFound).
      if (may_follow && !may_follow(here, target)) {
        if (!last) return finish(End::kRefused, here);
        done.push_back(name);  // the name itself, taken as it stands
        break;
      }
      std::string rest;
      if (!Inside(ws, target, rest)) return finish(End::kLeadsOut, here);
      route.links.push_back(Link{here, target});
      // An absolute target is walked from the root, so every folder held so far is let go.
      if (target[0] == '/') {
        done.clear();
        fds.clear();
      }
      auto parts = Split(rest);
      // The target's components go ahead of the rest in their own order. For example, link "l"
      // holding "../b", with pending {"c"}, becomes {"..","b","c"}.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(lst.st_mode)) {
      // The check uses fstat on the opened descriptor, so it judges what was actually opened. If
      // the entry was replaced after the lstat, the open or fstat fails with one of the errors
      // below.
      UniqueFd fd(::openat(cur(), name.c_str(), kOpenDir));
      struct stat st;
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
          return finish(End::kNotFolder, here);  // replaced while looked at
        }
        return vesk::Fail(Error::Os("open", text::JoinPath(ws.Root(), here), errno));
      }
      if (IsOwnFolder(ws, here, st)) return finish(End::kOwn, here);
      done.push_back(name);
      fds.push_back(std::move(fd));
      continue;
    }
    // A file or other non-folder with more components after it ends the walk; it is still pushed
    // so that `real` names it.
    if (!last) {
      done.push_back(name);
      return finish(End::kNotFolder, here);
    }
    done.push_back(name);
  }
  return finish(End::kFound);
}

// Keeps the longest held prefix whose names match parts and reopens only from there. For example,
// with a, b, c held and parts a, b, d at n = 3, it keeps 2, closes c and opens d. The returned
// descriptor belongs to held_ and lasts until a later Open or Clear drops it; n = 0 returns root_.
Result<int> Chain::Open(const std::vector<std::string>& parts, size_t n, const Check& check,
                        size_t* missing_at) {
  size_t keep = 0;
  while (keep < held_.size() && keep < n && held_[keep].first == parts[keep]) ++keep;
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(keep), held_.end());
  int cur = keep == 0 ? root_ : held_.back().second.get();
  for (size_t i = keep; i < n; ++i) {
    UniqueFd fd(::openat(cur, parts[i].c_str(), kOpenDir));
    if (!fd.valid()) {
      const int err = errno;
      // Set on any failed open, not only a missing entry; i is how many components opened fine
      // before it.
      if (missing_at != nullptr) *missing_at = i;
      const std::string abs = text::JoinPath(root_abs_, Join(parts, i + 1));
      // A link standing in place makes the open fail with ELOOP, which is reported as a
      // non-folder.
      return vesk::Fail(Error::Os("open", abs, err == ELOOP ? ENOTDIR : err));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      return vesk::Fail(Error::Os("stat", text::JoinPath(root_abs_, Join(parts, i + 1)), errno));
    }
    if (check) {
      // check gets the parent's descriptor before cur moves down. On failure this folder is not
      // kept, but the folders above it stay held.
      if (auto s = check(Join(parts, i + 1), cur, st); !s) return vesk::Fail(s.error());
    }
    cur = fd.get();
    held_.emplace_back(parts[i], std::move(fd));
  }
  return cur;
}

}  // namespace vesk::jobs::walk
