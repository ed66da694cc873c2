#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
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

// The folder at `path` (which exists) as EnsureOwnFolder checks it.
Result<std::string> CheckExisting(const std::string& path, std::string_view what) {
  const std::string name = std::string(what) + " " + path;
  // The link is resolved first and the folder it leads to is checked, so the path given
  // back is the one that passed.
  auto real = EvalSymlinks(path);
  if (!real) return Fail(name + " cannot be checked: " + real.error().message());
  auto info = Stat(*real);
  if (!info) return Fail(name + " cannot be checked: " + info.error().message());
  const struct stat& st = *info;
  const bool no_home = Env("HOME").empty();
  if (!S_ISDIR(st.st_mode)) {
    return Fail(name + " is not a directory; remove it" + (no_home ? " or set HOME" : ""));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(name + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "); remove it or " + (no_home ? "set HOME" : "make it yours with chown"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(name + " can be written by other users (mode " + mode + "); run chmod 700 " + path);
  }
  return *real;
}

}  // namespace

Result<std::string> EnsureOwnFolder(const std::string& path, std::string_view what) {
  if (auto st = Stat(path); !st && st.error().IsNotExist()) {
    if (auto made = MkdirAll(path, 0700); !made) {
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
