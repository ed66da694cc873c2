#include "config/config.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Where the user can go instead when a folder above the private one is not safe.
std::string ElsewhereAdvice() {
  return Env("HOME").empty() ? "set HOME, or TMPDIR to a folder of your own"
                             : "set HOME to your own home folder";
}

// `real` (links resolved) and the folders above it, up to the home folder when it lies in it,
// else up to "/" (safe::CheckChain): nobody else may rename or replace what lies below them.
// `what` names what lies below in the error; `not_ours` ends the error of a folder of another
// user, `elsewhere` the request to the owner of a folder others may write.
Status CheckChain(const std::string& real, std::string_view what,
                  const std::string& not_ours = ElsewhereAdvice(),
                  const std::string& elsewhere = "set HOME to a folder of your own") {
  return safe::CheckChain(real, {.what = std::string(what),
                                 .below = ", so " + std::string(what) + " below it is not safe",
                                 .not_ours = not_ours,
                                 .elsewhere = elsewhere});
}

// The folders a link that leads nowhere leads through, links resolved: the folder of its
// target, and of the target of that when it is a link too, and so on; a folder that does not
// exist stands for the nearest one above it that does. An editor's lock link is such a link.
Result<std::vector<std::string>> FoldersADanglingLinkLeadsInto(const std::string& link) {
  std::vector<std::string> folders;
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
    folders.push_back(*real);
    if (folder != text::DirName(next)) return folders;
    const std::string there = text::JoinPath(*real, text::BaseName(next));
    auto entry = Lstat(there);
    if (!entry && entry.error().IsNotExist()) return folders;
    if (!entry) return Fail(entry.error());
    if (!S_ISLNK(entry->st_mode)) return Fail(link + " changed while it was checked");
    at = there;
  }
  return Fail(Error::Os("stat", link, ELOOP));
}

// The folder at `path` (which exists) as EnsureOwnFolder checks it.
Result<std::string> CheckExisting(const std::string& path, std::string_view what) {
  const std::string name = std::string(what) + " " + path;
  const bool no_home = Env("HOME").empty();
  // A link is only followed when its owner could have made the folder itself: in a shared
  // folder such as /tmp, another user could point it anywhere.
  auto link = Lstat(path);
  if (!link) return Fail(name + " cannot be checked: " + link.error().message());
  if (S_ISLNK(link->st_mode) && link->st_uid != 0 && link->st_uid != ::geteuid()) {
    return Fail(name + " is a link made by another user " + OwnerText(link->st_uid) +
                "; remove it" + (no_home ? " or set HOME" : ""));
  }
  // Nor when somebody else may write the folder that holds it: they could replace it with a
  // link of their own between this check and its resolution below.
  if (S_ISLNK(link->st_mode)) {
    auto abs = AbsPath(path);
    if (!abs) return Fail(name + " cannot be checked: " + abs.error().message());
    auto holder = EvalSymlinks(text::DirName(*abs));
    if (!holder) return Fail(name + " cannot be checked: " + holder.error().message());
    if (auto above = CheckChain(*holder, what); !above) return Fail(above.error());
  }
  // The link is resolved first and the folder it leads to is checked, so the path given
  // back is the one that passed.
  auto real = EvalSymlinks(path);
  if (!real) return Fail(name + " cannot be checked: " + real.error().message());
  if (auto above = CheckChain(text::DirName(*real), what); !above) return Fail(above.error());
  auto info = Stat(*real);
  if (!info) return Fail(name + " cannot be checked: " + info.error().message());
  const struct stat& st = *info;
  if (!S_ISDIR(st.st_mode)) {
    return Fail(name + " is not a directory; remove it" + (no_home ? " or set HOME" : ""));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(name + " belongs to another user " + OwnerText(st.st_uid) + "; remove it or " +
                (no_home ? "set HOME" : "make it yours with chown"));
  }
  if (!safe::OnlyOwnerWrites(st)) {
    return Fail(name + " can be written by other users (mode " + safe::ModeText(st.st_mode) +
                "); run chmod 700 " + path);
  }
  return *real;
}

// Every entry of `dir`, and with `depth` > 0 of each folder in it, must be the effective
// user's own and writable by nobody else (group write by our private group aside); a link and
// what it leads to both, and the folders above what it leads to must be as safe as those above
// the data directory: the agent opens these files by their path again later (the allow-list on
// every run), and a file that somebody else can still write, rename or replace would be read as
// it stands then. A folder of ours that others may write, or a file they may write, could have
// been opened by them while the data directory was open to them (a descriptor or a current
// folder they still hold), so its mode counts as well as its owner. A link of ours that leads
// nowhere (an editor's lock link) is judged by the folder it would lead into. Every refusal
// says what to do.
Status CheckEntries(const std::string& dir, int depth) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::Os("open", dir, errno));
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
    auto unchecked = [&p](const Error& e) {
      return Fail(p + " cannot be checked: " + e.message() + "; remove it");
    };
    auto entry = Lstat(p);
    if (!entry) {
      if (entry.error().IsNotExist()) continue;  // gone since the listing
      return unchecked(entry.error());
    }
    if (entry->st_uid != me) {
      return Fail(p + " belongs to another user " + OwnerText(entry->st_uid) + "; remove it");
    }
    struct stat st = *entry;
    std::string shown = p;  // the entry, or "<p> leads to <target>, which" for a link
    std::string real = p;
    if (S_ISLNK(st.st_mode)) {
      const std::string what = "what " + p + " leads to";
      auto target = Stat(p);
      if (!target && target.error().IsNotExist()) {
        auto into = FoldersADanglingLinkLeadsInto(p);
        if (!into) return unchecked(into.error());
        for (const std::string& folder : *into) {
          if (auto above = CheckChain(folder, what, "remove " + p, "remove " + p); !above) {
            return above;
          }
        }
        continue;
      }
      if (!target) return unchecked(target.error());
      auto resolved = EvalSymlinks(p);
      if (!resolved) return unchecked(resolved.error());
      real = *resolved;
      shown = p + " leads to " + real + ", which";
      if (target->st_uid != me) {
        return Fail(shown + " belongs to another user " + OwnerText(target->st_uid) +
                    "; remove it");
      }
      if (auto above = CheckChain(text::DirName(real), what, "remove " + p, "remove " + p);
          !above) {
        return above;
      }
      st = *target;
    }
    if (!safe::OnlyOwnerWrites(st)) {
      return Fail(shown + " can be written by other users (mode " + safe::ModeText(st.st_mode) +
                  "); run chmod go-w " + real);
    }
    if (S_ISDIR(st.st_mode) && depth > 0) {
      if (auto inner = CheckEntries(p, depth - 1); !inner) return inner;
    }
  }
  return Ok();
}

}  // namespace

namespace {

// `path` with the links of its nearest existing part resolved, once every folder above it has
// passed CheckChain: for a missing path, the nearest folder above it that exists is checked,
// so nothing is to be made below a folder that fails, and what is made is made below the
// folder that passed, not through a link that could be pointed elsewhere meanwhile.
Result<std::string> ResolvedBelowSafeFolders(const std::string& path, std::string_view what) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(abs.error());
  for (std::string p = *abs;; p = text::DirName(p)) {
    auto real = EvalSymlinks(p);
    if (real) {
      if (auto st = CheckChain(p == *abs ? text::DirName(*real) : *real, what); !st) {
        return Fail(st.error());
      }
      return p == *abs ? *real : text::JoinPath(*real, abs->substr(p == "/" ? 1 : p.size() + 1));
    }
    if (!real.error().IsNotExist() || p == "/") {
      return Fail(std::string(what) + " " + path + " cannot be checked: " + real.error().message());
    }
  }
}

}  // namespace

Status CheckFoldersAbove(const std::string& path, std::string_view what) {
  if (auto resolved = ResolvedBelowSafeFolders(path, what); !resolved) {
    return Fail(resolved.error());
  }
  return Ok();
}

Result<std::string> EnsureOwnFolder(const std::string& path, std::string_view what) {
  if (auto st = Stat(path); !st && st.error().IsNotExist()) {
    auto resolved = ResolvedBelowSafeFolders(path, what);
    if (!resolved) return Fail(resolved.error());
    if (auto made = MkdirAll(*resolved, 0700); !made) {
      return Fail(std::string(what) + " " + path + " cannot be created: " + made.error().message());
    }
  }
  // Checked after the creation too: another user may have made it first.
  return CheckExisting(path, what);
}

Status CheckOwnFolder(const std::string& path, std::string_view what) {
  if (auto checked = CheckExisting(path, what); !checked) return Fail(checked.error());
  return Ok();
}

Result<std::string> EnsureDataDir(const std::string& path) {
  auto own = EnsureOwnFolder(path, kDataDirName);
  if (!own) return own;
  if (auto entries = CheckEntries(*own, kEntryDepth); !entries) return Fail(entries.error());
  return own;
}

Status CheckDataDir(const std::string& path) {
  auto own = CheckExisting(path, kDataDirName);
  if (!own) return Fail(own.error());
  return CheckEntries(*own, kEntryDepth);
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
