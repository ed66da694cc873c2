#include "config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/advice.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"

namespace vesk::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

std::string TempFolder() {
  std::string t = Env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

bool IsLegacyGateway(std::string_view url) {
  return std::find(kLegacyGatewayURLs.begin(), kLegacyGatewayURLs.end(), url) !=
         kLegacyGatewayURLs.end();
}

std::string FileIn(const std::string& dir) { return text::JoinPath(dir, kFileName); }

constexpr std::string_view kDataDirName = "the data directory";
// The agent's own files besides the settings, by their names in the data directory.
constexpr std::string_view kKeyName = "device.key";
constexpr std::string_view kLedgerName = "journal.jsonl";
// The data directory holds files and the job records' folder, whose records are checked too.
constexpr int kEntryDepth = 1;

// The problems found in a folder and what is in it, one a line, at most ten; the rest are
// counted (safe::JoinProblems). The home the walks of one check end at is resolved once for
// all of them.
class Problems {
 public:
  const std::string home = safe::ResolvedHome();
  void Add(std::string problem) {
    // A name or link target of another account's cannot start a line of its own.
    problem = text::Shown(problem);
    // The same folder may be met on the way to several entries: it is named once.
    if (std::find(list_.begin(), list_.end(), problem) != list_.end()) return;
    list_.push_back(std::move(problem));
  }
  void Add(const Error& e) { Add(e.message()); }
  void Add(const std::vector<Error>& found) {
    for (const Error& e : found) Add(e);
  }
  // A refusal of several lines, each a problem.
  void AddLines(std::string_view lines) {
    for (const std::string& line : text::Split(lines, "\n")) Add(line);
  }
  bool empty() const { return list_.empty(); }
  const std::vector<std::string>& list() const { return list_; }
  Status ToStatus() const {
    if (list_.empty()) return Ok();
    return Fail(safe::JoinProblems(list_));
  }

 private:
  std::vector<std::string> list_;
};

// Every problem of a walk of `path` (safe::Walk) is added; the end, or why the walk stopped.
std::optional<safe::WalkEnd> WalkTo(const std::string& path, const safe::Wording& wording,
                                    const safe::WalkOptions& options, Problems& problems) {
  std::vector<Error> found;
  auto end = safe::Walk(path, wording, problems.home, options, found);
  problems.Add(found);
  if (!end) {
    problems.Add(end.error());
    return std::nullopt;
  }
  return std::move(*end);
}

// A folder the agent keeps its files in must not hand write on to what is made in it.
void CheckDefaultAcl(const std::string& folder, const struct stat& st, Problems& problems) {
  auto writers = safe::DefaultAclWriters(folder, st);
  if (!writers) {
    problems.Add(folder + " cannot be checked: " + writers.error().message());
  } else if (!writers->empty()) {
    problems.Add(folder + " has a default ACL that lets " + *writers +
                 " write what is made in it; " +
                 advice::Run("run ", "setfacl -k {}", {folder}, "run setfacl -k on it by hand"));
  }
}

// The folder at `path` (which exists) as EnsureOwnFolder checks it: every problem is added,
// and its own path (links resolved) is given back when it is a folder of ours whose entries
// can be looked at.
std::optional<std::string> LookAtFolder(const std::string& path, std::string_view what,
                                        Problems& problems, UniqueFd* held = nullptr) {
  const std::string name = std::string(what) + " " + path;
  const bool no_home = Env("HOME").empty();
  const uid_t me = ::geteuid();
  const safe::Wording wording = safe::DataWording(what);
  auto unchecked = [&](const Error& e) {
    problems.Add(name + " cannot be checked: " + e.message());
    return std::nullopt;
  };
  // A link is only followed when its owner could have made the folder itself: in a shared
  // folder such as /tmp, another user could point it anywhere.
  auto link = Lstat(path);
  if (!link) {
    // The walk says why, where it is a folder on the way that cannot be entered.
    if (!WalkTo(path, wording, {.create = true}, problems)) return std::nullopt;
    return unchecked(link.error());
  }
  if (S_ISLNK(link->st_mode) && link->st_uid != 0 && link->st_uid != me) {
    problems.Add(name + " is a link made by another user " + safe::OwnerText(link->st_uid) + "; " +
                 safe::RemoveAdvice(path, link->st_uid, no_home, no_home ? ", or set HOME" : ""));
    return std::nullopt;
  }
  // Every folder and link on the way, as the kernel resolves the path; the folder it ends at
  // is checked below, by the path that passed.
  auto end = WalkTo(path, wording, {.create = true}, problems);
  if (!end) return std::nullopt;
  if (!end->exists) return unchecked(Error::Os("stat", path, ENOENT));
  const std::string real = end->path;
  const struct stat& st = end->st;
  // Reached through a link of the user's own, what it leads to is left by removing the link;
  // below a folder of another account, the folder is not the user's to move or take.
  const std::string named =
      end->own_link.empty() ? name : name + " leads to " + text::Shown(real) + ", which";
  auto remove = [&](uid_t owner) {
    if (!end->own_link.empty()) return advice::RemoveLink(end->own_link);
    if (end->foreign_above) return wording.not_ours(real);
    return safe::RemoveAdvice(path, owner, no_home, no_home ? ", or set HOME" : "");
  };
  if (!S_ISDIR(st.st_mode)) {
    problems.Add(named + " is not a directory; " + remove(st.st_uid));
    return std::nullopt;
  }
  if (st.st_uid != me) {
    problems.Add(named + " belongs to another user " + safe::OwnerText(st.st_uid) + "; " +
                 remove(st.st_uid));
    return std::nullopt;
  }
  auto writers = safe::OtherWriters(real, st);
  if (!writers) return unchecked(writers.error());
  if (!writers->empty()) {
    problems.Add((end->foreign_above ? named : name) + " can be written by " + *writers + "; " +
                 (end->foreign_above ? remove(st.st_uid) : advice::RunChmod(path)));
  }
  // What is in a folder below another account's is not looked at: that account could swap
  // it, and no advice about it could be followed safely.
  if (end->foreign_above) return std::nullopt;
  if (held) *held = std::move(end->self);
  return real;
}

// What removing the entry `name` of another account at `depth` of the data directory costs:
// without its config.json the agent makes a new device id, without its device.key a new key,
// neither of which the platform knows.
std::string PairingAgain(std::string_view name, int depth) {
  if (depth != kEntryDepth) return "";
  if (name == kFileName) return std::string(advice::kNewDeviceId);
  if (name == kKeyName) return std::string(advice::kNewDeviceKey);
  return "";
}

// Whether `name` at `depth` of the data directory is a file the agent reads at every start:
// one that cannot be read there stops it.
bool ReadAtStart(std::string_view name, int depth) {
  return depth == kEntryDepth && (name == kFileName || name == kKeyName || name == kLedgerName);
}

// Why the agent could not use a file of the user's that it reads at every start (ReadAtStart),
// and what to do, after `shown` ("<path>", or "<link> leads to <target>, which"); empty when it
// can. `st` is the lstat of the user's own file, `real` its path; `p` is the entry in the data
// directory, the same path unless a link; `note` what removing or moving it aside costs. A
// folder in the file's place is moved aside, kept with all it holds (for a link, the link
// removed); a file this account cannot read (0000) gets back the mode the agent makes it with:
// its owner's bits say so, with nothing opened that the start opens again. A file whose content
// is not what the agent wrote is named where it is read.
std::string UnusableProblem(const struct stat& st, const std::string& shown,
                            const std::string& real, const std::string& p, std::string_view note) {
  if (S_ISDIR(st.st_mode)) {
    const std::string what_to_do =
        real == p ? safe::MoveAsideAdvice(p).value_or("move it aside") : advice::RemoveLink(p);
    return shown + " is a folder, not a file; " + what_to_do + std::string(note);
  }
  // Root reads whatever the mode.
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) != 0 || ::geteuid() == 0) return "";
  // Through a link, the walk found nobody else may rename what leads to the file.
  const std::string first = real == p ? safe::OnceClosed(p, true).value_or("") : "";
  return shown + " cannot be read by this account (mode " + safe::ModeText(st.st_mode) + "); " +
         advice::Run(first + "run ", "chmod 600 {}", {real}, first + "run chmod 600 on it by hand");
}

// Whether `name` in the folder held by `at` is the regular file `st` (its lstat) and this
// account can read it: opened, not followed, without blocking.
bool ReadableFile(int at, const std::string& name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  UniqueFd fd(
      ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  return fd.valid() && ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
         opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
}

// Every entry of `dir`, and with `depth` > 0 of each folder in it, must be the effective
// user's own and writable by nobody else (group write by the user's own private group aside);
// a link must lead, through folders and links nobody else can change (safe::Walk from `dir`),
// to something of the user's that nobody else may write, or, when it leads nowhere, into a
// folder where nobody else may make that name first (a sticky bit does not stop new names; an
// editor's lock link leads into the data directory itself). The agent opens these files again
// later (the allow-list on every run), and a file that somebody else can
// still write, rename or replace would be read as it stands then. A folder of ours that
// others may write, or a file they may write, could have been opened by them while the data
// directory was open to them (a descriptor or a current folder they still hold), so its mode
// counts as well as its owner: a file is to be replaced by a copy, since a chmod would keep
// the file such a descriptor writes. Every problem is added, each with what to do. The folder is
// the one `at` holds (O_PATH will do), as the walk that judged it held it: it is listed, and
// what is in it looked at and walked from, beneath that descriptor.
void CheckEntries(int at, const std::string& dir, int depth, Problems& problems) {
  // Listed and walked from as one folder.
  UniqueFd held(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd listed(held.valid() ? ::fcntl(held.get(), F_DUPFD_CLOEXEC, 0) : -1);
  DIR* d = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (d == nullptr) {
    problems.Add(Error::Os("open", dir, errno));
    return;
  }
  listed.release();  // the listing's own now
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const uid_t me = ::geteuid();
  for (const std::string& n : names) {
    const std::string p = text::JoinPath(dir, n);
    auto unchecked = [&](const Error& e) {
      problems.Add(p + " cannot be checked: " + e.message() + "; remove it");
    };
    struct stat entry;
    if (::fstatat(held.get(), n.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) unchecked(Error::Os("lstat", p, errno));  // else gone since the listing
      continue;
    }
    if (entry.st_uid != me) {
      // A file of root's that this account can read (a `sudo` edit or start left it so) holds
      // the user's own words: it is replaced by a copy, not removed. The ledger of a `sudo`
      // start, which this account cannot read, is the history of what was done: it is moved
      // out, kept for whoever can read it (another account's is only planted there).
      const bool copy = entry.st_uid == 0 && ReadableFile(held.get(), n, entry);
      // The data directory and its jobs folder are refused even when sticky: what is done in
      // them waits for their chmod, advised in the same round.
      const std::string what_to_do =
          copy ? safe::EntryAdvice(p, entry, true, /*sticky_refused=*/true)
          : entry.st_uid == 0 && depth == kEntryDepth && n == kLedgerName
              ? safe::MoveOutAdvice(p, entry, kDataDirName)
              : safe::EntryAdvice(p, entry, false, /*sticky_refused=*/true) +
                    PairingAgain(n, depth);
      problems.Add(p + " belongs to another user " + safe::OwnerText(entry.st_uid) + "; " +
                   what_to_do);
      continue;
    }
    struct stat st = entry;
    UniqueFd sub;           // a folder in it, where the walk to it ended
    std::string shown = p;  // the entry, or "<p> leads to <target>, which" for a link
    std::string real = p;
    if (S_ISLNK(st.st_mode)) {
      std::vector<Error> found;
      auto end = safe::WalkFrom(held.get(), dir, n, safe::LinkWording(p), problems.home, {}, found);
      // What removing the link costs, where that is the advice.
      const std::string remove = advice::RemoveLink(p);
      auto add = [&](const std::string& line) {
        problems.Add(line + (line.ends_with(remove) ? PairingAgain(n, depth) : ""));
      };
      for (const Error& e : found) add(e.message());
      if (!end) {
        // Into a folder this account cannot enter, the walk names the link and what to do.
        if (end.error().sys_errno() == EACCES) {
          add(end.error().message());
        } else {
          unchecked(end.error());
        }
        continue;
      }
      if (!end->exists || !found.empty()) continue;
      real = end->path;
      shown = p + " leads to " + real + ", which";
      st = end->st;
      sub = std::move(end->self);
      if (st.st_uid != me) {
        problems.Add(shown + " belongs to another user " + safe::OwnerText(st.st_uid) + "; " +
                     advice::RemoveLink(p) + PairingAgain(n, depth));
        continue;
      }
    }
    // A pipe, socket or device holds none of the agent's files, and reading one may block.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      problems.Add(shown + " is not a file; " +
                   (real == p ? advice::Run("remove it: ", "rm {}", {p}, "remove it by hand")
                              : advice::RemoveLink(p)) +
                   PairingAgain(n, depth));
      continue;
    }
    if (ReadAtStart(n, depth)) {
      // Named with the one thing to do: the next round looks at it where it was put.
      if (auto unusable = UnusableProblem(st, shown, real, p, PairingAgain(n, depth));
          !unusable.empty()) {
        problems.Add(unusable);
        continue;
      }
    }
    auto writers = safe::OtherWriters(real, st);
    if (!writers) {
      unchecked(writers.error());
      continue;
    }
    if (!writers->empty()) {
      problems.Add(shown + " can be written by " + *writers + "; " +
                   (S_ISDIR(st.st_mode) ? advice::RunChmod(real)
                                        : safe::WriteAdvice(real, real == p ? "" : p)));
    }
    if (S_ISDIR(st.st_mode) && depth > 0) {
      CheckDefaultAcl(real, st, problems);
      if (!sub.valid()) {
        sub.Reset(::openat(held.get(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!sub.valid()) {
        problems.Add(Error::Os("open", p, errno));
        continue;
      }
      CheckEntries(sub.get(), p, depth - 1, problems);
    }
  }
}

}  // namespace

namespace {

// Why a folder at or below HOME cannot be made, where HOME is why: it does not exist, or this
// account cannot write it (HOME=/ among them).
std::optional<std::string> HomeProblem(const std::string& path) {
  const std::string home = Env("HOME");
  auto abs_home = AbsPath(home);
  auto abs_path = AbsPath(path);
  if (home.empty() || !abs_home || !abs_path) return std::nullopt;
  const std::string h = text::CleanPath(*abs_home);
  const std::string p = text::CleanPath(*abs_path);
  if (h != "/" && p != h && p.rfind(h + "/", 0) != 0) return std::nullopt;
  if (::access(home.c_str(), F_OK) != 0 && errno == ENOENT) {
    return "HOME (" + text::Shown(home) +
           ") does not exist; create it or set HOME to a folder of your own";
  }
  if (::faccessat(AT_FDCWD, home.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "HOME (" + text::Shown(home) +
           ") cannot be written by this account; set HOME to a folder of your own";
  }
  return std::nullopt;
}

// The folder at `path` as EnsureOwnFolder checks it, and with `entries` what is in it, as
// EnsureDataDir does: every problem is added; its own path when none was found.
std::optional<std::string> LookAtExisting(const std::string& path, std::string_view what,
                                          bool entries, Problems& problems,
                                          UniqueFd* held = nullptr) {
  UniqueFd self;
  auto real = LookAtFolder(path, what, problems, &self);
  if (real && entries) {
    // What is in it is looked at beneath the folder the walk held.
    if (struct stat st; ::fstat(self.get(), &st) == 0) CheckDefaultAcl(*real, st, problems);
    CheckEntries(self.get(), *real, kEntryDepth, problems);
  }
  if (!real && problems.empty()) {
    problems.Add(std::string(what) + " " + text::Shown(path) + " cannot be checked");
  }
  if (!problems.empty()) return std::nullopt;
  if (held) *held = std::move(self);
  return real;
}

Result<std::string> CheckExisting(const std::string& path, std::string_view what, bool entries) {
  Problems problems;
  auto real = LookAtExisting(path, what, entries, problems);
  if (!real) return Fail(problems.ToStatus().error());
  return *real;
}

// Why a folder the agent keeps its files in cannot be used when its path, made from HOME (or
// TMPDIR without a home), is relative: it would name another folder from every folder the
// agent is started in, so a relative HOME is no home. Nothing for an absolute path.
std::optional<std::string> RelativeProblem(const std::string& path, std::string_view what) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  const std::string home = Env("HOME");
  const bool no_home = home.empty();
  const std::string value = no_home ? Env("TMPDIR") : home;
  const std::string named = value.empty() || value.front() == '/'
                                ? std::string(what) + " " + text::Shown(path)
                                : (no_home ? "TMPDIR (" : "HOME (") + text::Shown(value) + ")";
  return named +
         " is a relative path, which names another folder for every folder the agent is started "
         "in; set " +
         (no_home ? "HOME, or TMPDIR" : "HOME") + " to a folder of your own, as an absolute path";
}

// A folder the agent keeps its own files in, made when missing (with `make`) beneath the folders
// its walk passed, then checked as it is: every problem is added; its own path when none was
// found (without `make`, a missing one's path as given once the way to it passed).
std::optional<std::string> EnsureIn(const std::string& path, std::string_view what, bool entries,
                                    bool make, Problems& problems, UniqueFd* held) {
  if (auto relative = RelativeProblem(path, what)) {
    problems.Add(*relative);
    return std::nullopt;
  }
  if (auto st = Stat(path); !st && st.error().IsNotExist()) {
    // A link of ours that leads nowhere yet (dotfiles not there): what it names is not made.
    if (auto refused = safe::DanglingLinkRefusal(path, std::string(what) + " ")) {
      problems.AddLines(*refused);
      return std::nullopt;
    }
    // Every folder and link on the way must pass, so nothing is made below a folder that fails.
    auto end = WalkTo(path, safe::DataWording(what), {.create = true}, problems);
    if (!end || !problems.empty()) return std::nullopt;
    if (!end->exists) {
      if (!make) return path;
      // Made beneath the folder the walk held, a folder at a time, each checked as made.
      if (auto made = safe::MakeMissing(*end, safe::DataWording(what)); !made) {
        problems.Add(std::string(what) + " " + text::Shown(path) +
                     " cannot be created: " + HomeProblem(path).value_or(made.error().message()));
        return std::nullopt;
      }
    }
  }
  // Checked after the creation too: another user may have made it first.
  return LookAtExisting(path, what, entries, problems, held);
}

Result<std::string> EnsureFolder(const std::string& path, std::string_view what, bool entries,
                                 UniqueFd* held = nullptr) {
  Problems problems;
  auto real = EnsureIn(path, what, entries, true, problems, held);
  if (!real) return Fail(problems.ToStatus().error());
  return *real;
}

constexpr std::string_view kWorkspaceName = "the workspace";

// The wording of a workspace somebody named: its folders are not judged, and what helps with a
// link of another account's on the way is naming the folder itself.
safe::Wording NamedWording() {
  auto itself = [](const std::string&) {
    return std::string("give the folder itself with -workspace");
  };
  return {.what = std::string(kWorkspaceName),
          .below = "",
          .not_ours = itself,
          .elsewhere = itself,
          .lead = "",
          .unreachable = nullptr};
}

// Whether the end of a named workspace's walk, reached as the target of `end.link`, is one that
// another account could have made first: a missing target is never made, and an existing one of
// another account must not lie in a folder others may make names in. Judged on the folders the
// walk held.
std::optional<std::string> LinkTargetRefusal(const safe::WalkEnd& end) {
  const std::string link = text::Shown(end.link), target = text::Shown(end.path);
  // Its ACL is read from the folder the walk held, opened again to be read.
  UniqueFd folder(::openat(end.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat in;
  if (!folder.valid() || ::fstat(folder.get(), &in) != 0) {
    return link + " cannot be checked: " + Error::Os("open", end.folder_path, errno).message();
  }
  auto writers = safe::OtherWriters(folder.get(), end.folder_path, in);
  if (!writers) return link + " cannot be checked: " + writers.error().message();
  const std::string leads = link + " leads to " + target;
  const std::string open_to = " in " + text::Shown(end.folder_path) + ", which can be written by " +
                              *writers + "; " + advice::RemoveLink(end.link);
  if (!end.exists) {
    if (!writers->empty()) return leads + ", which does not exist yet," + open_to;
    if (in.st_uid == ::geteuid()) {
      return leads + ", which does not exist; create that folder or remove the link";
    }
    return leads + ", which does not exist, in " + text::Shown(end.folder_path) +
           ", a folder of another user " + safe::OwnerText(in.st_uid) + "; " +
           advice::RemoveLink(end.link);
  }
  const uid_t owner = end.st.st_uid;
  if (!writers->empty() && owner != 0 && owner != ::geteuid()) {
    return leads + ", a folder of another user " + safe::OwnerText(owner) + open_to;
  }
  return std::nullopt;
}

// Whether a walk ended on the default workspace: the folder it held is the one DefaultWorkspace()
// names now, or, for a missing end, the folder it held is the one that holds the default and the
// one name missing is the default's.
bool EndsOnDefault(const safe::WalkEnd& end) {
  const std::string own = text::CleanPath(DefaultWorkspace());
  const auto same = [](const std::string& path, const struct stat& held) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
  };
  if (end.exists) return same(own, end.st);
  struct stat folder;
  return end.missing.size() == 1 && end.missing.front() == text::BaseName(own) &&
         ::fstat(end.folder.get(), &folder) == 0 && same(text::DirName(own), folder);
}

// U+FFFD, which stands in for a byte that was not UTF-8 where a name was decoded as UTF-8 on its
// way (a JSON file, a client's configuration).
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// A workspace somebody named, walked a component at a time (only its links judged) and held as
// the folder the walk ended on; what is missing of it is made beneath the folder the walk held.
// One that ends on the default workspace is walked again by the default's rule (EnsureIn), and
// `is_default` set.
std::optional<std::string> HoldNamed(const std::string& path, bool make, Problems& problems,
                                     UniqueFd* held, bool& is_default) {
  const safe::Wording wording = NamedWording();
  auto end = WalkTo(path, wording, {.create = true, .links_only = true}, problems);
  if (!end || !problems.empty()) return std::nullopt;
  if (EndsOnDefault(*end)) {
    is_default = true;
    return EnsureIn(path, kWorkspaceName, false, make, problems, held);
  }
  if (!end->link.empty()) {
    if (auto refused = LinkTargetRefusal(*end)) {
      problems.Add(*refused);
      return std::nullopt;
    }
  }
  if (!end->exists) {
    if (std::any_of(end->missing.begin(), end->missing.end(), [](const std::string& name) {
          return name.find(kReplacement) != std::string::npos;
        })) {
      problems.Add(
          std::string(kWorkspaceName) + " " + text::Shown(path) +
          " is not made: its name holds U+FFFD, which stands in for a byte that was not "
          "UTF-8 and was lost on the way; give the folder with -workspace by its own name");
      return std::nullopt;
    }
    if (!make) return end->path;
    auto made = safe::MakeMissing(*end, wording);
    if (!made) {
      problems.Add(made.error());
      return std::nullopt;
    }
    *held = std::move(*made);
    return end->path;
  }
  if (!S_ISDIR(end->st.st_mode)) {
    problems.Add(Error::Os("open", path, ENOTDIR));
    return std::nullopt;
  }
  *held = std::move(end->self);
  return end->path;
}

}  // namespace

Result<std::string> EnsureOwnFolder(const std::string& path, std::string_view what,
                                    UniqueFd* held) {
  return EnsureFolder(path, what, false, held);
}

Status CheckOwnFolder(const std::string& path, std::string_view what) {
  if (auto checked = CheckExisting(path, what, false); !checked) return Fail(checked.error());
  return Ok();
}

Result<std::string> EnsureDataDir(const std::string& path) {
  return EnsureFolder(path, kDataDirName, true);
}

Status CheckDataDir(const std::string& path) {
  if (auto checked = CheckExisting(path, kDataDirName, true); !checked) {
    return Fail(checked.error());
  }
  return Ok();
}

bool IsDefaultWorkspace(std::string_view path) {
  return text::CleanPath(path) == text::CleanPath(DefaultWorkspace());
}

std::optional<std::string> SavedWorkspace(std::string_view workspace) {
  if (text::IsValidUtf8(workspace)) return std::string(workspace);
  if (IsDefaultWorkspace(workspace)) return "";
  return std::nullopt;
}

Result<HeldFolder> HoldFolder(const std::string& path, Use use, bool make,
                              std::vector<std::string>* problems) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(abs.error());
  HeldFolder held;
  held.path = text::CleanPath(*abs);
  Problems found;
  std::optional<std::string> real;
  // The data directory and the default workspace are walked as spelled, ".." where it is met. A
  // workspace spelled otherwise is judged by what its walk ends on.
  if (use == Use::kDataDir) {
    real = EnsureIn(path, kDataDirName, true, make, found, &held.fd);
  } else if (IsDefaultWorkspace(path) || IsDefaultWorkspace(held.path)) {
    held.is_default = true;
    real = EnsureIn(path, kWorkspaceName, false, make, found, &held.fd);
  } else {
    real = HoldNamed(held.path, make, found, &held.fd, held.is_default);
  }
  if (!real) {
    if (problems) *problems = found.list();
    return Fail(found.ToStatus().error());
  }
  held.real = std::move(*real);
  return held;
}

Status CheckSavedWorkspace(std::string_view workspace, const std::string& dir) {
  if (workspace.empty() || workspace.front() == '/') return Ok();
  return Fail("\"workspace\" in " + text::Shown(FileIn(dir)) + " is relative (" +
              text::Shown(workspace) +
              "); write an absolute path there, or start with -workspace and an absolute path, "
              "which overrides it");
}

std::string Dir() {
  std::string home = Env("HOME");
  if (home.empty()) return text::JoinPath(TempFolder(), "orvelvesk");
  return text::JoinPath(home, ".orvelvesk");
}

std::string DefaultWorkspace() {
  std::string home = Env("HOME");
  return text::JoinPath(home.empty() ? TempFolder() : home, "OrvelVesk");
}

std::string Path() { return FileIn(Dir()); }

std::string NewDeviceID() {
  auto bytes = crypto::RandomBytes(8);
  if (!bytes) return "vesk-dev";
  return "vesk-" + crypto::HexEncode(*bytes);
}

std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "unknown-device";
  return buf;
}

Config New() {
  Config c;
  c.device_id = NewDeviceID();
  c.device_name = Hostname();
  c.gateway_url = std::string(kDefaultGatewayURL);
  c.workspace = DefaultWorkspace();
  c.listen = std::string(kDefaultListen);
  c.portal_url = std::string(kDefaultPortalURL);
  return c;
}

std::string Config::Encode() const {
  Json j = Json::object();
  j["device_id"] = device_id;
  j["device_name"] = device_name;
  j["gateway_url"] = gateway_url;
  j["token"] = token;
  // Never a damaged name: one that cannot be kept is not written (the default in its place).
  j["workspace"] = SavedWorkspace(workspace).value_or("");
  j["listen"] = listen;
  if (!portal_url.empty()) j["portal_url"] = portal_url;
  if (paused) j["paused"] = true;
  return json::WriteIndented(j);
}

Result<Config> Config::Decode(std::string_view content) {
  auto parsed = json::Parse(content);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(json::TypeName(*parsed)) +
                " into the settings record");
  }
  Config c;
  json::Fields f(*parsed);
  f.String("device_id", c.device_id);
  f.String("device_name", c.device_name);
  f.String("gateway_url", c.gateway_url);
  f.String("token", c.token);
  f.String("workspace", c.workspace);
  f.String("listen", c.listen);
  f.String("portal_url", c.portal_url);
  f.Bool("paused", c.paused);
  if (!f.ok()) return Fail(f.error());
  return c;
}

Status Config::Save() const { return SaveIn(Dir()); }

Status Config::SaveIn(const std::string& dir) const { return SaveIn(HeldDir{nullptr, dir}); }

Status Config::SaveIn(const HeldDir& dir) const {
  if (!dir.fd) {
    if (auto st = MkdirAll(dir.path, 0700); !st) return st;
  }
  return WriteFileAtomicIn(dir, std::string(kFileName), Encode(), 0600);
}

Status Config::SetPaused(bool p) {
  paused = p;
  return Save();
}

Result<Config> LoadFrom(const std::string& dir, Config* held) {
  return LoadFrom(HeldDir{nullptr, dir}, held);
}

Result<Config> LoadFrom(const HeldDir& dir, Config* held) {
  const std::string name(kFileName);
  auto content = ReadFileAt(dir.at(), dir.Rel(name), dir.Shown(name));
  if (!content) {
    if (!content.error().IsNotExist()) return Fail(content.error());
    Config fresh = New();
    if (auto st = fresh.SaveIn(dir); !st) return Fail(st.error());
    if (held) *held = fresh;
    return fresh;
  }
  auto decoded = Config::Decode(*content);
  if (!decoded) {
    // Named, with what to do: corrected by hand, or moved aside, kept, for a new one.
    const std::string path = dir.Shown(name);
    const std::string aside = safe::MoveAsideAdvice(path).value_or("move it aside");
    return Fail(
        Error::WithCause(text::Shown(path + ": " + decoded.error().message() + "; correct it, or " +
                                     aside + std::string(advice::kNewDeviceId)),
                         decoded.error()));
  }
  Config c = std::move(*decoded);
  Config stored = c;
  // Filled in memory only; the next save writes them.
  if (c.device_id.empty()) c.device_id = NewDeviceID();
  if (c.workspace.empty()) c.workspace = DefaultWorkspace();
  if (c.listen.empty()) c.listen = std::string(kDefaultListen);
  if (c.gateway_url.empty() || IsLegacyGateway(c.gateway_url)) {
    c.gateway_url = std::string(kDefaultGatewayURL);
    if (auto st = c.SaveIn(dir); !st) return Fail(st.error());
    stored = c;
  }
  if (c.portal_url.empty()) {
    c.portal_url = std::string(kDefaultPortalURL);
    if (auto st = c.SaveIn(dir); !st) return Fail(st.error());
    stored = c;
  }
  if (held) *held = std::move(stored);
  return c;
}

Result<Config> Load(Config* held) { return LoadFrom(Dir(), held); }

Shared::Shared(Config initial, std::string dir)
    : Shared(std::move(initial), HeldDir{nullptr, std::move(dir)}) {}

Shared::Shared(Config initial, HeldDir dir) : dir_(std::move(dir)), config_(std::move(initial)) {}

Config Shared::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

Status Shared::Update(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(config_);
  return config_.SaveIn(dir_);
}

Status Shared::SetPaused(bool paused) {
  return Update([paused](Config& c) { c.paused = paused; });
}

Status Shared::SetToken(std::string token) {
  return Update([&token](Config& c) { c.token = std::move(token); });
}

bool Shared::paused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_.paused;
}

std::string Shared::gateway_url() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_.gateway_url;
}

std::string Shared::token() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_.token;
}

}  // namespace vesk::config
