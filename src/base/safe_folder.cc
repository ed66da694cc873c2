#include "base/safe_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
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

constexpr const char* kAclName = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kWrite = 2;

// The enumeration state of the account database is process-wide.
std::mutex& DatabaseLock() {
  static std::mutex mu;
  return mu;
}

// Calls a reentrant account look-up, `call(buffer, size)`, with a buffer that grows (to 4 MiB
// at most) while the entry does not fit; its result.
template <typename Call>
int WithRoom(std::vector<char>& buf, Call&& call) {
  for (;;) {
    const int err = call(buf.data(), buf.size());
    if (err != ERANGE || buf.size() >= (1u << 22)) return err;
    buf.resize(buf.size() * 2);
  }
}

std::optional<Group> LookUpGroup(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  const int err =
      WithRoom(buf, [&](char* b, size_t size) { return ::getgrgid_r(gid, &gr, b, size, &found); });
  if (err != 0 || found == nullptr) return std::nullopt;
  Group g{.gid = gr.gr_gid, .members = {}, .name = gr.gr_name ? gr.gr_name : ""};
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

std::vector<Account> EveryAccount() {
  std::vector<Account> out;
  std::lock_guard<std::mutex> lock(DatabaseLock());
  ::setpwent();
  std::vector<char> buf(16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    const int err =
        WithRoom(buf, [&](char* b, size_t size) { return ::getpwent_r(&pw, b, size, &found); });
    if (err != 0 || found == nullptr) break;
    out.push_back(Account{.name = pw.pw_name, .uid = pw.pw_uid, .gid = pw.pw_gid});
  }
  ::endpwent();
  return out;
}

GroupView ViewOf(gid_t gid, uid_t me, const std::vector<Account>& accounts, const Group* group) {
  GroupView v;
  v.name = group != nullptr && !group->name.empty() ? group->name : std::to_string(gid);
  for (const Account& a : accounts) {
    if (a.gid != gid) continue;
    v.anyone = true;
    if (a.uid != 0 && a.uid != me) v.others.push_back(a.name);
  }
  if (group != nullptr) {
    for (const std::string& m : group->members) {
      v.anyone = true;
      const auto a = std::find_if(accounts.begin(), accounts.end(),
                                  [&m](const Account& x) { return x.name == m; });
      // A listed name the database has no account for is nobody we know.
      if (a == accounts.end() || (a->uid != 0 && a->uid != me)) v.others.push_back(m);
    }
  }
  std::sort(v.others.begin(), v.others.end());
  v.others.erase(std::unique(v.others.begin(), v.others.end()), v.others.end());
  return v;
}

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
  GroupView view;
  DatabaseStamp stamp;
  std::chrono::steady_clock::time_point when;
};
constexpr auto kKeepAnswers = std::chrono::seconds(5);
constexpr size_t kMaxAnswers = 16;

class SystemBook final : public Names {
 public:
  uid_t me() const override { return ::geteuid(); }

  GroupView Group(gid_t gid) const override {
    const DatabaseStamp stamp = DatabaseStamp::Now();
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase_if(kept_, [&](const KeptAnswer& k) {
        return !(k.stamp == stamp) || now - k.when >= kKeepAnswers;
      });
      for (const KeptAnswer& k : kept_) {
        if (k.gid == gid) return k.view;
      }
    }
    const std::optional<safe::Group> group = LookUpGroup(gid);
    GroupView view = ViewOf(gid, me(), EveryAccount(), group ? &*group : nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() >= kMaxAnswers) kept_.erase(kept_.begin());
    kept_.push_back({gid, view, stamp, now});
    return view;
  }

  std::string UserName(uid_t uid) const override {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    const int err = WithRoom(
        buf, [&](char* b, size_t size) { return ::getpwuid_r(uid, &pw, b, size, &found); });
    if (err != 0 || found == nullptr || pw.pw_name == nullptr) return "";
    return pw.pw_name;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<KeptAnswer> kept_;
};

// "ann", "ann and bob", "ann, bob and carl", "ann, bob, carl and 2 more".
std::string ListOf(const std::vector<std::string>& names) {
  constexpr size_t kShown = 3;
  std::string out;
  const size_t shown = std::min(names.size(), kShown);
  const size_t more = names.size() - shown;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += (i + 1 == shown && more == 0) ? " and " : ", ";
    out += names[i];
  }
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

std::string GroupWriters(const GroupView& g, std::string_view how) {
  std::string out = "group " + g.name + std::string(how);
  if (!g.anyone) return out + ", which no account belongs to";
  return out + ", which also holds " + ListOf(g.others);
}

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads the attribute with `get(buffer, size)`; ENODATA and a filesystem without POSIX ACLs
// give no entries.
template <typename Get>
Result<std::vector<AclEntry>> ReadAcl(const std::string& shown, Get&& get) {
  std::string value(256, '\0');
  for (int attempt = 0;; ++attempt) {
    const ssize_t n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      break;
    }
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
      return std::vector<AclEntry>{};
    }
    if (errno != ERANGE || attempt >= 4) return Fail(Error::Os("getxattr", shown, errno));
    const ssize_t need = get(nullptr, 0);
    if (need < 0) return Fail(Error::Os("getxattr", shown, errno));
    value.assign(static_cast<size_t>(need) + 64, '\0');
  }
  auto acl = ParseAcl(value);
  if (!acl) return Fail(acl.error().Wrap(shown));
  return acl;
}

bool GroupMayWrite(const struct stat& st) { return (st.st_mode & S_IWGRP) != 0; }

}  // namespace

const Names& SystemNames() {
  static const SystemBook book;
  return book;
}

GroupView BookNames::Group(gid_t gid) const {
  const auto g = std::find_if(book_.groups.begin(), book_.groups.end(),
                              [gid](const safe::Group& x) { return x.gid == gid; });
  return ViewOf(gid, me_, book_.accounts, g == book_.groups.end() ? nullptr : &*g);
}

std::string BookNames::UserName(uid_t uid) const {
  for (const Account& a : book_.accounts) {
    if (a.uid == uid) return a.name;
  }
  return "";
}

Result<std::vector<AclEntry>> ParseAcl(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || Le32(p) != kAclVersion) {
    return Fail("malformed access ACL");
  }
  std::vector<AclEntry> out;
  for (size_t at = 4; at < value.size(); at += 8) {
    out.push_back({.tag = Le16(p + at), .perm = Le16(p + at + 2), .id = Le32(p + at + 4)});
  }
  return out;
}

Result<std::vector<AclEntry>> AccessAcl(const std::string& path, const struct stat& st) {
  if (!GroupMayWrite(st) || S_ISLNK(st.st_mode)) return std::vector<AclEntry>{};
  return ReadAcl(path, [&path](void* buf, size_t size) {
    return ::lgetxattr(path.c_str(), kAclName, buf, size);
  });
}

Result<std::vector<AclEntry>> AccessAcl(int fd, const std::string& shown, const struct stat& st) {
  if (!GroupMayWrite(st)) return std::vector<AclEntry>{};
  return ReadAcl(shown,
                 [fd](void* buf, size_t size) { return ::fgetxattr(fd, kAclName, buf, size); });
}

std::string OtherWriters(const struct stat& st, const std::vector<AclEntry>& acl,
                         const Names& names) {
  const std::string mode = " (mode " + ModeText(st.st_mode) + ")";
  if ((st.st_mode & S_IWOTH) != 0) return "other users" + mode;
  if (!GroupMayWrite(st)) return "";
  if (acl.empty()) {
    const GroupView g = names.Group(st.st_gid);
    return g.ours() ? "" : GroupWriters(g, mode);
  }
  // With an ACL the group bits are its mask, and every named entry and the owning group's
  // entry write only through it.
  uint16_t mask = 7;
  for (const AclEntry& e : acl) {
    if (e.tag == kAclMask) mask = e.perm;
  }
  const uid_t me = names.me();
  constexpr std::string_view kThroughAcl = " through its ACL";
  for (const AclEntry& e : acl) {
    if (e.tag != kAclUser || (e.perm & mask & kWrite) == 0) continue;
    const uid_t uid = e.id;
    if (uid == 0 || uid == st.st_uid || uid == me) continue;
    const std::string name = names.UserName(uid);
    return "user " + (name.empty() ? "" : name + " ") + "(uid " + std::to_string(uid) + ")" +
           std::string(kThroughAcl);
  }
  for (const AclEntry& e : acl) {
    if ((e.tag != kAclGroupObj && e.tag != kAclGroup) || (e.perm & mask & kWrite) == 0) continue;
    const GroupView g = names.Group(e.tag == kAclGroupObj ? st.st_gid : e.id);
    if (!g.ours()) return GroupWriters(g, kThroughAcl);
  }
  return "";
}

Result<std::string> OtherWriters(const std::string& path, const struct stat& st) {
  auto acl = AccessAcl(path, st);
  if (!acl) return Fail(acl.error());
  return OtherWriters(st, *acl);
}

Result<std::string> OtherWriters(int fd, const std::string& shown, const struct stat& st) {
  auto acl = AccessAcl(fd, shown, st);
  if (!acl) return Fail(acl.error());
  return OtherWriters(st, *acl);
}

Result<std::string> ReadOwnFile(const std::string& path) {
  // Not blocking on a pipe put in the file's place.
  auto fd = OpenFile(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::Os("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Os("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(path + " is not a file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(path + " is a file of another user (uid " + std::to_string(st.st_uid) + ")");
  }
  auto writers = OtherWriters(fd->get(), path, st);
  if (!writers) return Fail(writers.error());
  if (!writers->empty()) return Fail(path + " can be written by " + *writers);
  auto content = ReadAll(fd->get());
  if (!content) return Fail(content.error().Wrap(path));
  return content;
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

Status CheckFolder(const std::string& folder, const struct stat& st,
                   const std::vector<AclEntry>& acl, const Wording& wording, const Names& names) {
  const uid_t me = names.me();
  const std::string uid = "(uid " + std::to_string(st.st_uid) + ")";
  if (st.st_uid != 0 && st.st_uid != me) {
    return Fail(folder + " is owned by another user " + uid + wording.below + "; " +
                wording.not_ours(folder));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(folder + " is no longer a folder" + wording.below + "; try again");
  }
  if ((st.st_mode & S_ISVTX) != 0) return Ok();
  const std::string writers = OtherWriters(st, acl, names);
  if (writers.empty()) return Ok();
  const std::string chmod = "chmod go-w " + folder;
  return Fail(folder + " can be written by " + writers + wording.below + "; " +
              (st.st_uid == me ? "run " + chmod
                               : "ask the owner of " + folder + " " + uid + " to run " + chmod +
                                     ", or " + wording.elsewhere(folder)));
}

Status CheckChain(const std::string& real, const Wording& wording) {
  return CheckChain(real, wording, ResolvedHome());
}

namespace {

// Walks the chain; `each` gets every verdict and says whether to go on. The walk ends at what
// cannot be looked at or is no folder.
template <typename Each>
void WalkChain(const std::string& real, const Wording& wording, std::string_view home,
               Each&& each) {
  for (const std::string& folder : ChainOf(real, home)) {
    auto st = Lstat(folder);
    if (!st) {
      each(Fail(wording.what + " cannot be checked: " + st.error().message()));
      return;
    }
    // In a sticky folder nobody else can rename what is ours: who else writes it is not asked.
    const bool sticky = (st->st_mode & S_ISVTX) != 0 && S_ISDIR(st->st_mode);
    Result<std::vector<AclEntry>> acl =
        sticky ? Result<std::vector<AclEntry>>(std::vector<AclEntry>{}) : AccessAcl(folder, *st);
    if (!acl) {
      each(Fail(wording.what + " cannot be checked: " + acl.error().message()));
      return;
    }
    if (!each(CheckFolder(folder, *st, *acl, wording)) || !S_ISDIR(st->st_mode)) return;
  }
}

}  // namespace

Status CheckChain(const std::string& real, const Wording& wording, std::string_view home) {
  Status verdict = Ok();
  WalkChain(real, wording, home, [&verdict](Status s) {
    if (s) return true;
    verdict = std::move(s);
    return false;
  });
  return verdict;
}

std::vector<Error> ChainProblems(const std::string& real, const Wording& wording,
                                 std::string_view home) {
  std::vector<Error> problems;
  WalkChain(real, wording, home, [&problems](Status s) {
    if (!s) problems.push_back(s.error());
    return true;
  });
  return problems;
}

}  // namespace vesk::safe
