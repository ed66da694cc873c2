#include "base/safe_folder.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/text.h"

namespace vesk::safe {
namespace {

// The enumeration state of the account database is process-wide.
std::mutex& DatabaseLock() {
  static std::mutex mu;
  return mu;
}

std::optional<Group> LookUpGroup(gid_t gid) {
  std::vector<char> buf(16384);
  for (;;) {
    struct group gr;
    struct group* found = nullptr;
    const int err = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    Group g{.gid = gr.gr_gid, .members = {}};
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
    return g;
  }
}

std::vector<Account> EveryAccount() {
  std::vector<Account> out;
  std::lock_guard<std::mutex> lock(DatabaseLock());
  ::setpwent();
  std::vector<char> buf(16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int err = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) break;
    out.push_back(Account{.name = pw.pw_name, .uid = pw.pw_uid, .gid = pw.pw_gid});
  }
  ::endpwent();
  return out;
}

}  // namespace

bool IsPrivateGroup(gid_t gid, uid_t owner, const AccountBook& book) {
  const auto group = std::find_if(book.groups.begin(), book.groups.end(),
                                  [gid](const Group& g) { return g.gid == gid; });
  if (group == book.groups.end()) return false;
  const auto account = std::find_if(book.accounts.begin(), book.accounts.end(),
                                    [owner](const Account& a) { return a.uid == owner; });
  if (account == book.accounts.end()) return false;
  bool belongs = false;
  for (const Account& a : book.accounts) {
    if (a.gid != gid) continue;
    if (a.uid != owner) return false;
    belongs = true;
  }
  for (const std::string& m : group->members) {
    if (m != account->name) return false;
    belongs = true;
  }
  return belongs;
}

namespace {

// What identifies the local account files as they stand: a change to either drops the answers
// kept below.
struct DatabaseStamp {
  struct Of {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    bool operator==(const Of& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  Of passwd, group;
  bool operator==(const DatabaseStamp&) const = default;

  static DatabaseStamp Now() {
    DatabaseStamp d;
    auto of = [](const char* path) {
      struct stat st;
      if (::stat(path, &st) != 0) return Of{};
      return Of{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    };
    d.passwd = of("/etc/passwd");
    d.group = of("/etc/group");
    return d;
  }
};

// Reading every account costs about a tenth of a millisecond, and a confined run may ask about
// a few folders; an answer is kept while the local account files stay as they were, and a few
// seconds at most for accounts that come from elsewhere (NSS).
struct KeptAnswer {
  gid_t gid;
  uid_t owner;
  bool answer;
  DatabaseStamp stamp;
  std::chrono::steady_clock::time_point when;
};
constexpr auto kKeepAnswers = std::chrono::seconds(5);
constexpr size_t kMaxAnswers = 16;

}  // namespace

bool IsPrivateGroup(gid_t gid, uid_t owner) {
  static std::mutex mu;
  static std::vector<KeptAnswer> kept;
  const DatabaseStamp stamp = DatabaseStamp::Now();
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(kept, [&](const KeptAnswer& k) {
      return !(k.stamp == stamp) || now - k.when >= kKeepAnswers;
    });
    for (const KeptAnswer& k : kept) {
      if (k.gid == gid && k.owner == owner) return k.answer;
    }
  }
  bool answer = false;
  if (auto group = LookUpGroup(gid)) {
    AccountBook book{.accounts = EveryAccount(), .groups = {std::move(*group)}};
    answer = IsPrivateGroup(gid, owner, book);
  }
  std::lock_guard<std::mutex> lock(mu);
  if (kept.size() >= kMaxAnswers) kept.erase(kept.begin());
  kept.push_back({gid, owner, answer, stamp, now});
  return answer;
}

bool OnlyOwnerWrites(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || IsPrivateGroup(st.st_gid, st.st_uid);
}

std::string ResolvedHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  auto abs = AbsPath(home);
  if (!abs) return "";
  auto real = EvalSymlinks(*abs);
  return real ? *real : "";
}

std::vector<std::string> ChainOf(std::string_view real, std::string_view home) {
  const std::string path = text::CleanPath(real);
  const std::string top = home.empty() ? std::string() : text::CleanPath(home);
  const bool in_home =
      !top.empty() && (path == top || top == "/" ||
                       (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                        path[top.size()] == '/'));
  std::vector<std::string> chain;
  for (std::string p = path;; p = text::DirName(p)) {
    chain.push_back(p);
    if ((in_home && p == top) || p == "/" || p == ".") break;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

Status CheckFolder(const std::string& folder, const struct stat& st, const Wording& wording) {
  const uid_t me = ::geteuid();
  const std::string uid = "(uid " + std::to_string(st.st_uid) + ")";
  if (st.st_uid != 0 && st.st_uid != me) {
    return Fail(folder + " is owned by another user " + uid + wording.below + "; " +
                wording.not_ours);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(folder + " is no longer a folder" + wording.below + "; try again");
  }
  if ((st.st_mode & S_ISVTX) != 0 || OnlyOwnerWrites(st)) return Ok();
  const std::string chmod = "chmod go-w " + folder;
  return Fail(folder + " can be written by other users (mode " + ModeText(st.st_mode) + ")" +
              wording.below + "; " +
              (st.st_uid == me ? "run " + chmod
                               : "ask the owner of " + folder + " " + uid + " to run " + chmod +
                                     ", or " + wording.elsewhere));
}

Status CheckChain(const std::string& real, const Wording& wording) {
  return CheckChain(real, wording, ResolvedHome());
}

Status CheckChain(const std::string& real, const Wording& wording, std::string_view home) {
  for (const std::string& folder : ChainOf(real, home)) {
    auto st = Lstat(folder);
    if (!st) return Fail(wording.what + " cannot be checked: " + st.error().message());
    if (auto ok = CheckFolder(folder, *st, wording); !ok) return ok;
  }
  return Ok();
}

}  // namespace vesk::safe
