// The operating-system sandbox: finds bubblewrap (or, in macOS builds, sandbox-exec) and
// rewrites the command line of one program run so that the program sees the whole
// filesystem read-only, writes in exactly one folder, cannot write in the user's
// originals, cannot see the hidden folders (the data directory, the session runtime
// folder), keeps no capabilities, lives in its own PID namespace (so every process of the
// run ends with the sandbox process) and has no network unless its rule allows it.
//
// Folders are bound by descriptors the runner opened beneath the workspace root, where the
// bubblewrap found takes them (0.8 and later), so that a folder swapped for a link between
// the runner's check and the bind cannot lead outside; an older one binds by path.
//
// The package runs no program itself, apart from asking the bubblewrap it found for its
// options once at detection. A Sandbox is immutable after detection; an absent sandbox is
// a null pointer, and the free functions Kind/Wrap accept it.
//
// Thread-safety: Sandbox is read-only; Kind and Wrap may run on any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::confine {

// Roots under which a workspace keeps the host's /tmp visible (no "--tmpfs /tmp").
inline constexpr const char* kTempRoots[] = {"/tmp", "/var/tmp", "/run"};

// The confinement of one run. Every path is absolute and already confined by the runner.
struct Plan {
  // The working folder, as a path that nobody but root and the user can change (the runner
  // judged it, and starts the sandbox program in the folder by descriptor); "" = none.
  std::string dir{};
  std::string write_dir{};  // the only writable folder; "" = none
  bool allow_network = false;
  std::string root{};                  // the workspace root
  std::vector<std::string> protect{};  // read-only even inside write_dir (the originals)
  std::vector<std::string> hide{};     // shown as empty folders (tmpfs), after the write bind
  // Descriptors of write_dir and of each protect entry (by index; a missing one or -1:
  // by path), opened by the runner beneath the workspace root with no link followed. A
  // sandbox that binds by descriptor mounts what they hold, so a folder swapped for a link
  // after the runner's check cannot redirect the bind; the mount points are still the
  // paths. The caller keeps them open in the sandbox program.
  int write_fd = -1;
  std::vector<int> protect_fds{};
};

// Maps a program name to its path, or an error.
using Lookup = std::function<Result<std::string>(std::string_view)>;
// Whether the bubblewrap program at a path binds by descriptor (takes --bind-fd).
using BindFdProbe = std::function<bool(const std::string&)>;

class Sandbox {
 public:
  Sandbox(std::string kind, std::string path, bool bind_fd = false)
      : kind_(std::move(kind)), path_(std::move(path)), bind_fd_(bind_fd) {}
  // Whether it binds by descriptor is asked of `probe` once, when first needed (a confined
  // run, the self-check), not at detection: a start that runs no confined program never
  // starts the sandbox program to ask. A null probe answers no.
  Sandbox(std::string kind, std::string path, BindFdProbe probe)
      : kind_(std::move(kind)), path_(std::move(path)), probe_(std::move(probe)) {}

  // "bubblewrap" or "seatbelt".
  const std::string& Kind() const { return kind_; }
  // The sandbox program as found on the search path.
  const std::string& path() const { return path_; }
  // Bubblewrap 0.8 or later: the plan's descriptors become --bind-fd/--ro-bind-fd. An
  // older one binds by path.
  bool BindsByDescriptor() const;

  // The wrapped vector (its first element is the sandbox program) for `argv`, whose first
  // element is the program's absolute path. An empty argv comes back unchanged with no
  // check. Errors: "sandbox path is not absolute: %q", "sandbox path contains a character
  // that cannot be passed safely: %q", "profile path is not absolute: %q" (seatbelt).
  Result<std::vector<std::string>> Wrap(const Plan& plan,
                                        const std::vector<std::string>& argv) const;

 private:
  std::string kind_;
  std::string path_;
  BindFdProbe probe_;
  mutable std::once_flag probed_;
  mutable bool bind_fd_ = false;
};

// Detection for this build's operating system ("linux") with the standard PATH lookup; the
// bubblewrap found is asked once for its options ("bwrap --help").
std::shared_ptr<const Sandbox> Detect();
// "linux" looks up "bwrap" (kind "bubblewrap", binding by descriptor when `probe` says so),
// "darwin" "sandbox-exec" (kind "seatbelt"); a lookup error or any other name gives null.
std::shared_ptr<const Sandbox> DetectFor(std::string_view os, const Lookup& lookup,
                                         const BindFdProbe& probe = nullptr);
// True when `program --help` lists "--bind-fd" (bubblewrap 0.8 and later) and ends well
// within `limit`; a program still running then is killed, with its process group, and counts
// as one that does not.
bool TakesBindFd(const std::string& program,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));

// The kind of a possibly absent sandbox ("" when null).
std::string Kind(const Sandbox* sandbox);
// True for a sandbox that binds folders by path (a bubblewrap without --bind-fd); false
// when null.
bool BindsByPath(const Sandbox* sandbox);
// Wrap through a possibly absent sandbox: null returns argv unchanged and no error.
Result<std::vector<std::string>> Wrap(const Sandbox* sandbox, const Plan& plan,
                                      const std::vector<std::string>& argv);

// Lexical containment: both cleaned; equal, or path begins with root + "/". An empty path
// is under no root.
bool AtOrUnder(std::string_view root, std::string_view path);

// The folders a plan hides for a workspace at `root`: `data_dir` and then
// /run/user/<effective uid>, each only when it is non-empty, exists on the host and `root`
// does not lie at or under it (bubblewrap cannot create a missing mount point under the
// read-only "/").
std::vector<std::string> HiddenFolders(std::string_view root, std::string_view data_dir);

// The seatbelt profile of a plan (macOS builds; exposed for tests).
Result<std::string> SeatbeltProfile(const Plan& plan);

}  // namespace vesk::confine
