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
// The data directory holds files and the job records' folder, whose records are checked too.
constexpr int kEntryDepth = 1;

std::string OwnerText(uid_t uid) { return "(uid " + std::to_string(uid) + ")"; }

// The problems found in a folder and what is in it, one a line, at most ten; the rest are
// counted. The home the chains of one check end at is resolved once for all of them.
class Problems {
 public:
  static constexpr size_t kMax = 10;
  const std::string home = safe::ResolvedHome();
  void Add(std::string problem) {
    if (list_.size() < kMax) {
      list_.push_back(std::move(problem));
    } else {
      ++more_;
    }
  }
  void Add(const Error& e) { Add(e.message()); }
  bool empty() const { return list_.empty(); }
  Status ToStatus() const {
    if (list_.empty()) return Ok();
    std::string text = text::Join(list_, "\n");
    if (more_ > 0) text += "\nand " + std::to_string(more_) + " more problems";
    return Fail(text);
  }

 private:
  std::vector<std::string> list_;
  size_t more_ = 0;
};

// Where the user can go instead when a folder above the private one is not safe: without a
// home, another temporary folder helps unless the folder refused is "/", above every folder.
std::string ElsewhereAdvice(const std::string& folder) {
  if (!Env("HOME").empty() || folder == "/") return "set HOME to a folder of your own";
  return "set HOME, or TMPDIR to a folder of your own";
}
std::string NotOursAdvice(const std::string& folder) {
  if (!Env("HOME").empty()) return "set HOME to your own home folder";
  return ElsewhereAdvice(folder);
}

safe::Wording WordingFor(std::string_view what) {
  return {.what = std::string(what),
          .below = ", so " + std::string(what) + " below it is not safe",
          .not_ours = NotOursAdvice,
          .elsewhere = ElsewhereAdvice};
}

// The chain of what a link of ours leads to: what helps is removing the link.
safe::Wording LinkWording(const std::string& link) {
  const std::string what = "what " + link + " leads to";
  auto remove = [link](const std::string&) { return "remove the link " + link; };
  return {.what = what,
          .below = ", so " + what + " below it is not safe",
          .not_ours = remove,
          .elsewhere = remove};
}

// `real` (links resolved) and the folders above it, up to the home folder when it lies in it,
// else up to "/" (safe::ChainProblems): nobody else may rename or replace what lies below
// them. Every unsafe folder is added.
void CheckChain(const std::string& real, const safe::Wording& wording, Problems& problems) {
  for (const Error& e : safe::ChainProblems(real, wording, problems.home)) problems.Add(e);
}

// Whether the effective user may remove `path` (an entry that exists): its folder lets them
// write, and is not sticky unless the folder or the entry is theirs.
bool CanRemove(const std::string& path, uid_t entry_owner) {
  const uid_t me = ::geteuid();
  if (me == 0) return true;
  auto abs = AbsPath(path);
  if (!abs) return false;
  const std::string parent = text::DirName(*abs);
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  auto st = Stat(parent);
  if (!st) return false;
  return (st->st_mode & S_ISVTX) == 0 || st->st_uid == me || entry_owner == me;
}

// "remove it", or what the user can do when they cannot remove it: `no_home` says whether
// the folder is the one used without a home.
std::string RemoveAdvice(const std::string& path, uid_t owner, bool no_home,
                         std::string_view otherwise) {
  if (CanRemove(path, owner)) return "remove it" + std::string(otherwise);
  if (no_home) return "set HOME, or TMPDIR to a folder of your own";
  return "ask its owner " + OwnerText(owner) + " to remove it, or set HOME to a folder of your own";
}

// Where a link that leads nowhere would make its target: the folder (links resolved) and the
// target's path there. A folder that does not exist stands for the nearest one above it that
// does, where whoever may write could make the rest.
struct Landing {
  std::string folder;
  std::string target;
};

// The places a link that leads nowhere leads through: the folder of its target, and of the
// target of that when it is a link too, and so on. An editor's lock link is such a link.
Result<std::vector<Landing>> WhereADanglingLinkLeads(const std::string& link) {
  std::vector<Landing> landings;
  std::string at = link;
  for (int hops = 0; hops < 40; ++hops) {
    auto read = ReadLink(at);
    if (!read) return Fail(read.error());
    const std::string& target = *read;
    const std::string next =
        text::CleanPath(target.front() == '/' ? target : text::JoinPath(text::DirName(at), target));
    std::string folder = text::DirName(next);
    Result<std::string> real = EvalSymlinks(folder);
    while (!real && real.error().IsNotExist() && folder != "/") {
      folder = text::DirName(folder);
      real = EvalSymlinks(folder);
    }
    if (!real) return Fail(real.error());
    if (folder != text::DirName(next)) {
      landings.push_back({*real, next});
      return landings;
    }
    const std::string there = text::JoinPath(*real, text::BaseName(next));
    landings.push_back({*real, there});
    auto entry = Lstat(there);
    if (!entry && entry.error().IsNotExist()) return landings;
    if (!entry) return Fail(entry.error());
    if (!S_ISLNK(entry->st_mode)) return Fail(link + " changed while it was checked");
    at = there;
  }
  return Fail(Error::Os("stat", link, ELOOP));
}

// The folder at `path` (which exists) as EnsureOwnFolder checks it: every problem is added,
// and its own path (links resolved) is given back when it is a folder of ours whose entries
// can be looked at.
std::optional<std::string> LookAtFolder(const std::string& path, std::string_view what,
                                        Problems& problems) {
  const std::string name = std::string(what) + " " + path;
  const bool no_home = Env("HOME").empty();
  const uid_t me = ::geteuid();
  const safe::Wording wording = WordingFor(what);
  auto unchecked = [&](const Error& e) {
    problems.Add(name + " cannot be checked: " + e.message());
    return std::nullopt;
  };
  // A link is only followed when its owner could have made the folder itself: in a shared
  // folder such as /tmp, another user could point it anywhere.
  auto link = Lstat(path);
  if (!link) return unchecked(link.error());
  if (S_ISLNK(link->st_mode) && link->st_uid != 0 && link->st_uid != me) {
    problems.Add(name + " is a link made by another user " + OwnerText(link->st_uid) + "; " +
                 RemoveAdvice(path, link->st_uid, no_home, no_home ? " or set HOME" : ""));
    return std::nullopt;
  }
  // Nor when somebody else may write the folder that holds it: they could replace it with a
  // link of their own between this check and its resolution below.
  if (S_ISLNK(link->st_mode)) {
    auto abs = AbsPath(path);
    if (!abs) return unchecked(abs.error());
    auto holder = EvalSymlinks(text::DirName(*abs));
    if (!holder) return unchecked(holder.error());
    const std::vector<Error> above = safe::ChainProblems(*holder, wording, problems.home);
    if (!above.empty()) {
      for (const Error& e : above) problems.Add(e);
      return std::nullopt;
    }
  }
  // The link is resolved first and the folder it leads to is checked, so the path given
  // back is the one that passed.
  auto real = EvalSymlinks(path);
  if (!real) return unchecked(real.error());
  CheckChain(text::DirName(*real), wording, problems);
  auto info = Stat(*real);
  if (!info) return unchecked(info.error());
  const struct stat& st = *info;
  if (!S_ISDIR(st.st_mode)) {
    problems.Add(name + " is not a directory; " +
                 RemoveAdvice(*real, st.st_uid, no_home, no_home ? " or set HOME" : ""));
    return std::nullopt;
  }
  if (st.st_uid != me) {
    problems.Add(name + " belongs to another user " + OwnerText(st.st_uid) + "; " +
                 RemoveAdvice(*real, st.st_uid, no_home,
                              no_home ? " or set HOME" : " or make it yours with chown"));
    return std::nullopt;
  }
  auto writers = safe::OtherWriters(*real, st);
  if (!writers) return unchecked(writers.error());
  if (!writers->empty()) {
    problems.Add(name + " can be written by " + *writers + "; run chmod 700 " + path);
  }
  return *real;
}

// Every entry of `dir`, and with `depth` > 0 of each folder in it, must be the effective
// user's own and writable by nobody else (group write by a group of root and us aside); a link
// and what it leads to both, and the folders above what it leads to must be as safe as those
// above the data directory: the agent opens these files by their path again later (the
// allow-list on every run), and a file that somebody else can still write, rename or replace
// would be read as it stands then. A folder of ours that others may write, or a file they may
// write, could have been opened by them while the data directory was open to them (a
// descriptor or a current folder they still hold), so its mode counts as well as its owner. A
// link of ours that leads nowhere (an editor's lock link) is judged by the folder it would
// make its target in, where nobody else may make that name first: a sticky bit does not stop
// new names. Every problem is added, each with what to do.
void CheckEntries(const std::string& dir, int depth, Problems& problems) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    problems.Add(Error::Os("open", dir, errno));
    return;
  }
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
    auto entry = Lstat(p);
    if (!entry) {
      if (!entry.error().IsNotExist()) unchecked(entry.error());  // else gone since the listing
      continue;
    }
    if (entry->st_uid != me) {
      problems.Add(p + " belongs to another user " + OwnerText(entry->st_uid) + "; " +
                   RemoveAdvice(p, entry->st_uid, false, ""));
      continue;
    }
    struct stat st = *entry;
    std::string shown = p;  // the entry, or "<p> leads to <target>, which" for a link
    std::string real = p;
    if (S_ISLNK(st.st_mode)) {
      const safe::Wording wording = LinkWording(p);
      auto target = Stat(p);
      if (!target && target.error().IsNotExist()) {
        auto landings = WhereADanglingLinkLeads(p);
        if (!landings) {
          unchecked(landings.error());
          continue;
        }
        for (const Landing& at : *landings) {
          auto folder = Lstat(at.folder);
          if (!folder) {
            unchecked(folder.error());
            continue;
          }
          auto writers = safe::OtherWriters(at.folder, *folder);
          if (!writers) {
            unchecked(writers.error());
            continue;
          }
          if (writers->empty()) {
            CheckChain(at.folder, wording, problems);
            continue;
          }
          // Named once, as the folder where the name is to be made; then the folders above.
          problems.Add(p + " leads to " + at.target + ", which does not exist yet, in " +
                       at.folder + ", which can be written by " + *writers + "; remove the link " +
                       p);
          if (safe::ChainOf(at.folder, problems.home).size() > 1) {
            CheckChain(text::DirName(at.folder), wording, problems);
          }
        }
        continue;
      }
      if (!target) {
        unchecked(target.error());
        continue;
      }
      auto resolved = EvalSymlinks(p);
      if (!resolved) {
        unchecked(resolved.error());
        continue;
      }
      real = *resolved;
      shown = p + " leads to " + real + ", which";
      if (target->st_uid != me) {
        problems.Add(shown + " belongs to another user " + OwnerText(target->st_uid) +
                     "; remove the link " + p);
        continue;
      }
      CheckChain(text::DirName(real), wording, problems);
      st = *target;
    }
    auto writers = safe::OtherWriters(real, st);
    if (!writers) {
      unchecked(writers.error());
      continue;
    }
    if (!writers->empty()) {
      problems.Add(shown + " can be written by " + *writers + "; run chmod go-w " + real);
    }
    if (S_ISDIR(st.st_mode) && depth > 0) CheckEntries(p, depth - 1, problems);
  }
}

}  // namespace

namespace {

// `path` with the links of its nearest existing part resolved, once every folder above it has
// passed the chain check: for a missing path, the nearest folder above it that exists is
// checked, so nothing is to be made below a folder that fails, and what is made is made below
// the folder that passed, not through a link that could be pointed elsewhere meanwhile.
Result<std::string> ResolvedBelowSafeFolders(const std::string& path, std::string_view what) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(abs.error());
  for (std::string p = *abs;; p = text::DirName(p)) {
    auto real = EvalSymlinks(p);
    if (real) {
      Problems problems;
      CheckChain(p == *abs ? text::DirName(*real) : *real, WordingFor(what), problems);
      if (auto st = problems.ToStatus(); !st) return Fail(st.error());
      return p == *abs ? *real : text::JoinPath(*real, abs->substr(p == "/" ? 1 : p.size() + 1));
    }
    if (!real.error().IsNotExist() || p == "/") {
      return Fail(std::string(what) + " " + path + " cannot be checked: " + real.error().message());
    }
  }
}

// The folder at `path` as EnsureOwnFolder checks it, and with `entries` what is in it, as
// EnsureDataDir does: every problem, one a line.
Result<std::string> CheckExisting(const std::string& path, std::string_view what, bool entries) {
  Problems problems;
  auto real = LookAtFolder(path, what, problems);
  if (real && entries) CheckEntries(*real, kEntryDepth, problems);
  if (auto st = problems.ToStatus(); !st) return Fail(st.error());
  if (!real) return Fail(std::string(what) + " " + path + " cannot be checked");
  return *real;
}

Result<std::string> EnsureFolder(const std::string& path, std::string_view what, bool entries) {
  if (auto st = Stat(path); !st && st.error().IsNotExist()) {
    auto resolved = ResolvedBelowSafeFolders(path, what);
    if (!resolved) return Fail(resolved.error());
    if (auto made = MkdirAll(*resolved, 0700); !made) {
      return Fail(std::string(what) + " " + path + " cannot be created: " + made.error().message());
    }
  }
  // Checked after the creation too: another user may have made it first.
  return CheckExisting(path, what, entries);
}

}  // namespace

Status CheckFoldersAbove(const std::string& path, std::string_view what) {
  if (auto resolved = ResolvedBelowSafeFolders(path, what); !resolved) {
    return Fail(resolved.error());
  }
  return Ok();
}

Result<std::string> EnsureOwnFolder(const std::string& path, std::string_view what) {
  return EnsureFolder(path, what, false);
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

bool IsTemporaryDefaultWorkspace(std::string_view path) {
  return Env("HOME").empty() && text::CleanPath(path) == text::CleanPath(DefaultWorkspace());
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
  j["workspace"] = workspace;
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

Status Config::SaveIn(const std::string& dir) const {
  if (auto st = MkdirAll(dir, 0700); !st) return st;
  return WriteFileAtomic(FileIn(dir), Encode(), 0600);
}

Status Config::SetPaused(bool p) {
  paused = p;
  return Save();
}

Result<Config> LoadFrom(const std::string& dir, Config* held) {
  auto content = ReadFile(FileIn(dir));
  if (!content) {
    if (!content.error().IsNotExist()) return Fail(content.error());
    Config fresh = New();
    if (auto st = fresh.SaveIn(dir); !st) return Fail(st.error());
    if (held) *held = fresh;
    return fresh;
  }
  auto decoded = Config::Decode(*content);
  if (!decoded) return decoded;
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
    : dir_(std::move(dir)), config_(std::move(initial)) {}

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
