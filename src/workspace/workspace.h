// The workspace: the one folder on which every file operation of the agent acts.
//
// The root is never opened here: the workspace is made only from the folder that the walk which
// judged it ended on (config::HoldFolder), held as a descriptor: every
// operation resolves beneath that descriptor and the root is never opened by its path
// again, so a root moved, or swapped for a link, after the start changes nothing any
// operation does. Every workspace-relative path that a request names goes through
// Resolve, which folds it into the folder (a leading "/" is ignored, ".." stops at the
// root) and refuses one that leaves it through a symbolic link with "path escapes
// workspace"; links are followed one component at a time beneath the held folder, an
// absolute target compared with the root's resolved path as it was at the open. Opens
// then go through the held descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
// on the resolved path, so a link swapped in after the check makes the open fail instead
// of leading outside.
//
// Write never changes a file in place: see replace.h.
//
// The component keeps no state besides its root and the held descriptor (shared by every
// copy, closed with the last one), and an optional private folder; it writes no journal
// entries and asks for no consent: its callers do both.
//
// Thread-safety: immutable after Adopt (where the private folder held was last found is kept
// behind a lock of its own); every method may run on any number of threads.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vesk::workspace {

inline const ErrorCode kErrEscapes{"path escapes workspace"};
inline const ErrorCode kErrIsDirectory{"is a directory"};
inline const ErrorCode kErrNotRegular{"not a regular file"};
inline const ErrorCode kErrQueryRequired{"query is required"};

// Folders created under the root by Adopt, in order.
inline constexpr const char* kWorkspaceFolders[] = {"inbox", "downloads", "raw", "out",
                                                    ".ai-ready"};
// The user's originals, in order.
inline constexpr const char* kProtectedFolders[] = {"raw", "inbox"};
// The job snapshot folder under the root: what a write brings never lands in it (Write).
inline constexpr const char* kSnapshotFolder = ".vesk-snapshots";
// Folder names Search never enters, at any depth.
inline constexpr const char* kSearchSkipDirs[] = {".ai-ready", "models", ".orvelvesk",
                                                  ".vesk-snapshots"};

// One row of a folder listing.
struct Entry {
  std::string name;
  std::string path;  // workspace-relative, "/" separators, no leading "/"
  bool dir = false;
  int64_t size = 0;
  Time modified;
  std::string ext;  // lower-cased extension with its dot; left out of JSON when empty

  Json ToJson() const;  // {"name","path","dir","size","modified"(UTC seconds),"ext"?}
};

// One search hit.
struct Match {
  std::string path;
  int64_t size = 0;
  Time modified = kZeroTime;  // written in local time with nanoseconds

  Json ToJson() const;  // {"path","size","modified"}
};

// File information of a target (following symbolic links).
struct FileInfo {
  std::string name;  // base name of the resolved path
  int64_t size = 0;
  Time modified;
  bool dir = false;
  mode_t mode = 0;  // st_mode
};

struct ReadResult {
  std::string data;
  bool truncated = false;
};

class Workspace {
 public:
  // Holds `held`, the folder that the walk which judged it ended on (O_PATH or readable), as
  // the workspace named `root`, and makes the standard folders beneath it. The root is not
  // opened by its path, here or later. `named` is the path the user gave it by, when that is
  // not `root` (the default workspace is rooted at the folder its check walked to); RootText
  // shows it. (Tests hold a folder of their own: workspace_testing.h.)
  static Result<Workspace> Adopt(std::string root, UniqueFd held, std::string named = "");

  // The workspace folder: absolute, lexically cleaned, links not resolved.
  const std::string& Root() const { return root_; }
  // The path it was given by: Root(), or the `named` it was adopted with.
  const std::string& Named() const { return named_.empty() ? root_ : named_; }
  // The root with its links resolved, as it was when the workspace was opened.
  const std::string& RealRoot() const { return real_root_; }
  // The root as it is named to the user, its paths shown escaped (text::Shown): "/srv/team/ws";
  // where the folder held is elsewhere, "/srv/team/ws (held as /home/u/private)"; where it is
  // not the effective user's own, "/srv/team/ws (a folder of another user (uid 1001, ann))",
  // or both: "/srv/team/ws (held as /srv/x, a folder of another user (uid 1001, ann))".
  std::string RootText() const;
  // Ok while Root() still leads to the held folder; otherwise "the workspace W was moved or
  // replaced since the agent started; restart it". For callers that must hand the path to
  // something that resolves it again (the sandbox's binds, a child's working folder).
  Status CheckRoot() const;

  // The standard folders (kWorkspaceFolders) that are links leading out of the workspace, judged
  // beneath the held folder as Resolve judges them, one warning each: "W/raw is a link to
  // /mnt/photos, outside the workspace; files there cannot be reached" (paths shown escaped).
  std::vector<std::string> FoldersLeadingOut() const;

  // A folder (normally the data directory) that every path-taking operation refuses as
  // "path escapes workspace" and Search never enters. Absolute path. With `held`, the folder
  // held open, when it lies inside the workspace (a copy is kept): it is also known by what it
  // is, wherever it lies in the workspace by then and whatever it is called (a user who renamed
  // ~/.orvelvesk while the agent runs on the workspace ~). Call before the workspace is shared
  // between threads.
  void SetPrivateFolder(std::string abs_path, int held = -1);
  // Whether the folder `st` (its fstat), found at `beneath` below the held folder without
  // following a link, is the private folder: by what it is where it is held, else by where it
  // lies. For walks that do not go through Locate (a job's snapshot of a source folder).
  bool IsPrivateFolder(std::string_view beneath, const struct stat& st) const;

  // The absolute path of rel inside the root, or kErrEscapes.
  Result<std::string> Resolve(std::string_view rel) const;
  // The folded form of rel without the root and without a leading "/" ("" for the root).
  static std::string Fold(std::string_view rel);
  // rel below the held folder with the links that exist resolved ("" for the root), or
  // kErrEscapes.
  Result<std::string> Beneath(std::string_view rel) const;
  // The first link of another account's (neither root's nor this process's) that the way rel
  // names meets beneath the held folder, its path shown, or nullopt: where such a link stands,
  // that account chose what rel is.
  std::optional<std::string> ForeignLinkOn(std::string_view rel) const;
  // The information of rel itself, a link not followed (the folder that holds it is
  // resolved as Resolve does).
  Result<struct stat> Lstat(std::string_view rel) const;

  Result<std::vector<Entry>> List(std::string_view rel) const;
  // Reads at most `limit` bytes (limit >= 0). Folders: "is a directory"; FIFOs, sockets and
  // devices: "not a regular file".
  Result<ReadResult> Read(std::string_view rel, int64_t limit) const;
  // Replaces the file whole (see replace.h): a temporary file beside the resolved target,
  // flushed and renamed over it; 0600 when created, an existing file keeps its owner, group
  // and permission bits as far as this process may give them. Makes missing parent folders (0700)
  // beneath the root. FIFOs, sockets and devices: "not a regular file"; nothing is created for a
  // refused target. Returns rel unchanged. A write never goes through a link of another
  // account's (neither root's nor this process's): "W/in/w is a link of another user (uid N,
  // name), so nothing is written through it". Nor does it land in the job snapshot folder,
  // known by its name and by what it is (the folder that stands as W/.vesk-snapshots, whatever
  // the way to the target calls it), from the way named to the folder the write opens:
  // "refused: W/F holds job snapshots and is never writable; write under W/out instead",
  // before any folder is made.
  Result<std::string> Write(std::string_view rel, std::string_view data) const;
  // Write, refusing with kErrEscapes a target at or below `folder` (workspace-relative), judged
  // on the target the write itself opens, as named and with its links resolved: a folder that
  // what arrives from outside must never land in.
  Result<std::string> WriteOutside(std::string_view rel, std::string_view data,
                                   std::string_view folder) const;
  // The refusal Write gives rel for the job snapshot folder, judged as Write judges it (the
  // same names, links and folders) on the way as it stands now, with nothing made; Ok
  // otherwise, any other fault being left to Write. For callers that ask the user before they
  // write, so that nobody is asked for a write that no answer can let through.
  Status WriteAdmits(std::string_view rel) const;
  Result<FileInfo> Stat(std::string_view rel) const;
  Result<std::vector<Match>> Search(std::string_view query, int limit) const;
  // Absolute paths of the originals folders that exist ("raw", then "inbox").
  std::vector<std::string> Protected() const;

  // Opens the resolved target confined beneath the root (see the header comment).
  // `flags` as for open(2); O_CLOEXEC is added. With O_CREAT, missing parent folders are
  // made (0700) beneath the root first. A symbolic link in the final component is refused
  // as for Write. Used by components that need a descriptor (snapshots, downloads).
  Result<UniqueFd> OpenConfined(std::string_view rel, int flags, mode_t mode = 0600) const;
  // Opens the folder rel (O_PATH | O_DIRECTORY) confined beneath the root as OpenConfined
  // does: rel is resolved as Resolve does (a link that leads inside is taken to its place
  // there), and the open of what that gives follows no link at any step; with `create`, its
  // missing folders are made (0700) beneath the root first. A link that leads out, or one
  // swapped in after the check, gives kErrEscapes. Used to hand a folder to the sandbox by
  // descriptor, so that a swap after the check cannot redirect it.
  Result<UniqueFd> OpenFolder(std::string_view rel, bool create) const;

  // A link of another account's met on the way to a path: where it stands below the root, and
  // its owner as it was met.
  struct ForeignLink {
    std::string rel;
    uid_t uid = 0;
  };

 private:
  // A resolved target: `abs` is what Resolve returns; `beneath` is its path below the real
  // root with the links that exist resolved ("" for the root itself).
  struct Target {
    std::string abs;
    std::string beneath;
  };
  // With `foreign`, a link of another account's met on the way is kept there, and the rest of
  // the way is kept as it stands.
  Result<Target> Locate(std::string_view rel, ForeignLink* foreign = nullptr) const;
  // Locate for a write, which never goes through a link of another account's.
  Result<Target> LocateToWrite(std::string_view rel) const;
  Result<std::string> WriteTarget(const Target& t, std::string_view rel,
                                  std::string_view data) const;
  bool IsPrivate(std::string_view real_path) const;
  // The private folder held, below the held folder as the kernel names both now ("" when it
  // is the held folder itself); nullopt when none is held or it lies elsewhere.
  std::optional<std::string> PrivateNow() const;
  // Whether `beneath` (a path below the held folder, links resolved) lies in it.
  bool InPrivateNow(std::string_view beneath) const;
  // The lstat of the job snapshot folder W/.vesk-snapshots, when that is a folder.
  std::optional<struct stat> SnapshotFolder() const;
  // The refusal of a write of `t` (`folded` as named) into the job snapshot folder, by its name
  // as named or resolved, or by what the first folder on the way is (`snaps`: the lstat of the
  // folder W/.vesk-snapshots, or null when there is none); Ok otherwise.
  Status OutsideSnapshots(const Target& t, std::string_view folded, const struct stat* snaps) const;
  // The same for the folder `parent` that a write opened: none from it up to the root is the
  // snapshot folder `snaps`.
  Status NotInSnapshots(int parent, const struct stat& snaps) const;
  Result<UniqueFd> OpenTarget(const Target& t, int flags, mode_t mode, std::string_view op) const;
  // The target's folder (O_PATH), its missing folders made (0700) beneath the root.
  Result<UniqueFd> OpenParent(const Target& t) const;
  // The folder `folder` beneath the real root (O_PATH), its missing folders made (0700);
  // `below` is the number of components of t.abs past it (to name a failed folder).
  Result<UniqueFd> MakeFolders(const Target& t, std::string_view folder, size_t below) const;
  Result<UniqueFd> CreateTarget(const Target& t, int flags, mode_t mode) const;
  // The held root (O_PATH, or readable when adopted).
  int held() const { return held_ ? held_->get() : -1; }
  // Makes the standard folders beneath `held` and keeps it as the root.
  static Result<Workspace> Hold(std::string root, UniqueFd held);

  std::string root_;
  std::string named_;                     // the path it was given by, when not root_
  std::string real_root_;                 // the root with its links resolved, at the open
  uid_t owner_ = 0;                       // the held folder's owner, at the open
  std::shared_ptr<const UniqueFd> held_;  // the root, opened once
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  std::optional<std::string> private_;
  std::string private_real_;                // private_ with its existing links resolved
  std::optional<std::string> private_rel_;  // private_real_ below real_root_, when inside
  // The private folder held, and where below the held folder it was last found.
  struct PrivateHeld {
    UniqueFd fd;
    struct stat st = {};
    std::mutex mu;
    std::optional<std::string> rel;  // checked again by its identity before each use
  };
  std::shared_ptr<PrivateHeld> private_held_;  // when given, and inside
};

}  // namespace vesk::workspace
