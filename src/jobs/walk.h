// The walk every job name takes beneath the held workspace root: for the snapshot, the undo, the
// check before a resumption and the folders a step made.
//
// A name is walked one component at a time from the held root, each entry looked at with
// fstatat(AT_SYMLINK_NOFOLLOW) and each folder opened with openat(O_PATH|O_DIRECTORY|O_NOFOLLOW),
// so the kernel follows no link. A link met on the way (or as the name itself, when asked) is
// followed here, by the walk, only where it is root's or this process's and the caller lets it:
// its target is read and walked beneath the held root in its place, ".." taken on the folders
// walked so far (never above the root), at most kMaxLinks links per name. Every folder entered is
// asked whether it is the agent's own (the data directory, known by what it is, and the snapshot
// folder): those are never walked into.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "workspace/workspace.h"

namespace vesk::jobs::walk {

inline constexpr int kMaxLinks = 40;

// A link followed on the way to a name: where it stands beneath the root (no link in that
// path) and what it holds.
struct Link {
  std::string path;
  std::string target;
};

// Why a walk ended before the name's last component was found.
enum class End {
  kFound,      // the name is there (`real` names it)
  kMissing,    // a component is missing; `real` goes on as the rest was named
  kNotFolder,  // something other than a folder stands on the way (`at`)
  kLeadsOut,   // a link leads out of the workspace, or ".." above the root (`at`)
  kForeign,    // a link of another account's (`at`, `uid`)
  kRefused,    // a link the caller does not let the walk follow (`at`)
  kOwn,        // the agent's own folder (`at`): the data directory or the snapshot folder
  kLoop,       // more than kMaxLinks links
};

struct Route {
  End end = End::kFound;
  std::string real;         // the name beneath the root with every link followed ("" the root)
  std::vector<Link> links;  // the links followed, in order
  std::string at;           // where the walk ended, beneath the root
  uid_t uid = 0;            // the owner of the link at `at`, for kForeign
};

// Whether a link of the user's (at `path`, holding `target`) may be followed.
using MayFollow = std::function<bool(const std::string& path, const std::string& target)>;

// Walks `rel` (a normal form, see Norm) from `root` (the held root's descriptor). With
// `follow_last`, a link that is the name itself is followed too where `may_follow` lets it (else
// it is the name found). Errors of the system other
// than a missing entry or one that is not a folder are returned.
Result<Route> Follow(const workspace::Workspace& ws, int root, std::string_view rel,
                     bool follow_last, const MayFollow& may_follow);

// Whether the folder `st` (its fstat), found at `rel` beneath the root, is the agent's own.
bool IsOwnFolder(const workspace::Workspace& ws, std::string_view rel, const struct stat& st);

// The folders from the root down to one path, held open (O_PATH) one beneath the other: only the
// chain of the path being worked on, the common part kept from one path to the next. `check` is
// told of each folder as it is opened (its path beneath the root, the descriptor of the folder
// that holds it, its fstat); an error there ends the open.
class Chain {
 public:
  using Check = std::function<Status(const std::string& rel, int parent, const struct stat& st)>;

  // `root_abs` names the root in errors.
  Chain(int root, std::string root_abs) : root_(root), root_abs_(std::move(root_abs)) {}

  // The folder parts[0..n), or: IsNotExist where one is missing (`missing_at` says which,
  // as a count of components), Error::Os ENOTDIR where one is not a folder.
  Result<int> Open(const std::vector<std::string>& parts, size_t n, const Check& check,
                   size_t* missing_at = nullptr);
  void Clear() { held_.clear(); }

 private:
  int root_;
  std::string root_abs_;
  std::vector<std::pair<std::string, UniqueFd>> held_;
};

// The names in the folder held by `dir_fd` (opened for reading; shown as `abs` in errors), but
// "." and "..", in byte order.
Result<std::vector<std::string>> ReadNames(int dir_fd, const std::string& abs);

std::vector<std::string> Split(std::string_view rel);
std::string Join(const std::vector<std::string>& parts, size_t n);

}  // namespace vesk::jobs::walk
