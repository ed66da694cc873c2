#include "base/safe_folder.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/advice.h"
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

// What `take` makes of the entry a look-up by number (getpwuid_r, getgrgid_r) gives for `id`,
// listed or not (a directory service that does not enumerate leaves its entries out of the
// lists); none when it gives none.
template <typename Entry, typename Id, typename Take>
auto LookUp(int (*call)(Id, Entry*, char*, size_t, Entry**), Id id, Take&& take)
    -> decltype(take(std::declval<const Entry&>())) {
  std::vector<char> buf(16384);
  Entry entry;
  Entry* found = nullptr;
  const int err =
      WithRoom(buf, [&](char* b, size_t size) { return call(id, &entry, b, size, &found); });
  if (err != 0 || found == nullptr) return std::nullopt;
  return take(entry);
}

// The account a look-up by uid gives, listed or not.
std::optional<Account> AccountOf(uid_t uid) {
  return LookUp(::getpwuid_r, uid, [](const struct passwd& pw) -> std::optional<Account> {
    if (pw.pw_name == nullptr) return std::nullopt;
    return Account{.name = pw.pw_name, .uid = pw.pw_uid, .gid = pw.pw_gid};
  });
}

// The end of a list reads as ENOENT (or 0 with nothing found); anything else is an error.
bool EndOfList(int err) { return err == 0 || err == ENOENT; }

// Reads a whole account or group list: `start`, then `next` (getpwent_r, getgrent_r) entry by
// entry to its end, each to `each`, then `stop`; false when the list ended in an error.
template <typename Entry, typename Each>
bool ReadWholeList(void (*start)(), int (*next)(Entry*, char*, size_t, Entry**), void (*stop)(),
                   Each&& each) {
  std::lock_guard<std::mutex> lock(DatabaseLock());
  start();
  std::vector<char> buf(16384);
  bool whole = true;
  for (;;) {
    Entry entry;
    Entry* found = nullptr;
    const int err =
        WithRoom(buf, [&](char* b, size_t size) { return next(&entry, b, size, &found); });
    if (err != 0 || found == nullptr) {
      whole = EndOfList(err);
      break;
    }
    each(entry);
  }
  stop();
  return whole;
}

// Every account the account list shows; false when the list ended in an error.
bool EveryAccount(std::vector<Account>& out) {
  return ReadWholeList<struct passwd>(
      ::setpwent, ::getpwent_r, ::endpwent, [&out](const struct passwd& pw) {
        out.push_back({.name = pw.pw_name, .uid = pw.pw_uid, .gid = pw.pw_gid});
      });
}

// A group entry as NSS gives it.
Group GroupFrom(const struct group& gr) {
  Group g{.gid = gr.gr_gid, .members = {}, .name = gr.gr_name ? gr.gr_name : ""};
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.members.emplace_back(*m);
  return g;
}

// The group a look-up by gid gives, listed or not.
std::optional<Group> GroupOf(gid_t gid) {
  return LookUp(::getgrgid_r, gid,
                [](const struct group& gr) -> std::optional<Group> { return GroupFrom(gr); });
}

// Every entry of the group list with `gid` (as initgroups reads it, a gid may have several);
// false when the list ended in an error.
bool EntriesOf(gid_t gid, std::vector<Group>& out) {
  return ReadWholeList<struct group>(::setgrent, ::getgrent_r, ::endgrent,
                                     [&](const struct group& gr) {
                                       if (gr.gr_gid == gid) out.push_back(GroupFrom(gr));
                                     });
}

// What the lists say of group `gid`, seen from `me` (`mine`: the account a look-up by uid gives
// for `me`, listed or not). `listed` are the accounts the account list shows (`accounts_whole`:
// it ended at its end), `entries` the group a look-up by gid gives, first, when it gives one,
// then every entry of the group list with that gid. The group's name is the first entry's.
GroupView ViewOf(gid_t gid, uid_t me, const std::optional<Account>& mine,
                 const std::vector<Account>& listed, bool accounts_whole,
                 const std::vector<Group>& entries, bool groups_whole) {
  GroupView v;
  v.name = !entries.empty() && !entries.front().name.empty() ? entries.front().name
                                                             : std::to_string(gid);
  v.unreadable = !accounts_whole || !groups_whole;
  auto other = [&](uid_t uid) { return uid != 0 && uid != me; };
  if (mine && mine->gid == gid) v.anyone = true;
  for (const Account& a : listed) {
    if (a.gid != gid) continue;
    v.anyone = true;
    if (other(a.uid)) v.others.push_back(a.name);
  }
  for (const Group& g : entries) {
    for (const std::string& m : g.members) {
      v.anyone = true;
      if (m == "root" || (mine && m == mine->name)) continue;
      const auto a = std::find_if(listed.begin(), listed.end(),
                                  [&m](const Account& x) { return x.name == m; });
      // A listed name the list has no account for is nobody we know.
      if (a == listed.end() || other(a->uid)) v.others.push_back(m);
    }
  }
  std::sort(v.others.begin(), v.others.end());
  v.others.erase(std::unique(v.others.begin(), v.others.end()), v.others.end());
  // The user's own private group: the primary group, named as the account, nobody else in it.
  v.own = mine && mine->gid == gid && v.name == mine->name && v.others.empty() && !v.unreadable;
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
  Of passwd, group, nsswitch;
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
    d.nsswitch = of("/etc/nsswitch.conf");
    return d;
  }
};

// Whether the accounts and groups come from the local files alone: the sources that
// /etc/nsswitch.conf names for "passwd" and "group" are "files" and "systemd" (whose own
// accounts are root, nobody and services' dynamic accounts with groups of their own).
bool LocalAccountsOnly() {
  auto text = ReadFile("/etc/nsswitch.conf");
  if (!text) return false;
  int seen = 0;
  for (std::string_view line : text::Split(*text, "\n")) {
    line = line.substr(0, line.find('#'));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view db = text::TrimSpace(line.substr(0, colon));
    if (db != "passwd" && db != "group") continue;
    ++seen;
    for (std::string_view source : text::Fields(line.substr(colon + 1))) {
      if (source.front() == '[') continue;  // an action, such as [NOTFOUND=return]
      if (source != "files" && source != "systemd") return false;
    }
  }
  return seen == 2;
}

// Reading every account costs about a tenth of a millisecond for a hundred accounts and grows
// with their number, and a confined run may ask about a few folders. An answer is kept while
// the local account files and /etc/nsswitch.conf stay as they were: for good when the accounts
// come from those files alone, else a few seconds at most, for accounts that come from
// elsewhere (a directory service). An answer that could not be read is not kept.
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
      if (!(local_stamp_ == stamp)) {
        local_only_ = LocalAccountsOnly();
        local_stamp_ = stamp;
      }
      std::erase_if(kept_, [&](const KeptAnswer& k) {
        return !(k.stamp == stamp) || (!local_only_ && now - k.when >= kKeepAnswers);
      });
      for (const KeptAnswer& k : kept_) {
        if (k.gid == gid) return k.view;
      }
    }
    std::vector<Account> listed;
    const bool accounts_whole = EveryAccount(listed);
    std::vector<safe::Group> entries;
    if (auto found = GroupOf(gid)) entries.push_back(std::move(*found));
    const bool groups_whole = EntriesOf(gid, entries);
    GroupView view =
        ViewOf(gid, me(), AccountOf(me()), listed, accounts_whole, entries, groups_whole);
    if (view.unreadable) return view;
    std::lock_guard<std::mutex> lock(mu_);
    if (kept_.size() >= kMaxAnswers) kept_.erase(kept_.begin());
    kept_.push_back({gid, view, stamp, now});
    return view;
  }

  std::string UserName(uid_t uid) const override {
    const std::optional<Account> a = AccountOf(uid);
    return a ? a->name : "";
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<KeptAnswer> kept_;
  mutable DatabaseStamp local_stamp_;  // what local_only_ was read for
  mutable bool local_only_ = false;
};

// "ann", "ann and bob", "ann, bob and carl", "ann, bob, carl and 2 more".
std::string ListOf(const std::vector<std::string>& names) {
  constexpr size_t kShown = 3;
  std::string out;
  const size_t shown = std::min(names.size(), kShown);
  const size_t more = names.size() - shown;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += (i + 1 == shown && more == 0) ? " and " : ", ";
    out += text::Shown(names[i]);
  }
  if (more > 0) out += " and " + std::to_string(more) + " more";
  return out;
}

std::string GroupWriters(const GroupView& g, std::string_view how) {
  std::string out = "group " + text::Shown(g.name) + std::string(how);
  if (!g.others.empty()) return out + ", which also holds " + ListOf(g.others);
  if (g.unreadable)
    return out + ", whose members could not be read (the account list ended in an error)";
  // Nobody the list shows is not nobody: a directory service, or an account made later, can
  // give it members this machine's list does not hold.
  if (!g.anyone) {
    return out +
           ", which no account in this machine's list belongs to, though members can be added "
           "beyond that list";
  }
  return out + ", which is not your own private group";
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

// The ACL's mask, which every named entry and the owning group's entry write through.
uint16_t MaskOf(const std::vector<AclEntry>& acl) {
  for (const AclEntry& e : acl) {
    if (e.tag == kAclMask) return e.perm;
  }
  return 7;
}

// "user nobody (uid 65534)", or "user (uid N)" when the uid has no account name.
std::string NamedUser(uid_t uid, const Names& names) {
  const std::string name = names.UserName(uid);
  return "user " + (name.empty() ? "" : text::Shown(name) + " ") + "(uid " + std::to_string(uid) +
         ")";
}

std::string HomeVariable() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? "" : home;
}

}  // namespace

const Names& SystemNames() {
  static const SystemBook book;
  return book;
}

GroupView BookNames::Group(gid_t gid) const {
  std::optional<Account> mine;
  for (const auto* list : {&book_.accounts, &book_.unlisted}) {
    for (const Account& a : *list) {
      if (a.uid == me_ && !mine) mine = a;
    }
  }
  // A look-up by gid finds the first entry the list shows, else one the list leaves out.
  std::vector<safe::Group> entries;
  for (const auto* list : {&book_.groups, &book_.unlisted_groups}) {
    const auto found = std::find_if(list->begin(), list->end(),
                                    [gid](const safe::Group& g) { return g.gid == gid; });
    if (found != list->end() && entries.empty()) entries.push_back(*found);
  }
  for (const safe::Group& g : book_.groups) {
    if (g.gid == gid) entries.push_back(g);
  }
  return ViewOf(gid, me_, mine, book_.accounts, !book_.list_fails, entries, true);
}

std::string BookNames::UserName(uid_t uid) const {
  for (const auto* list : {&book_.accounts, &book_.unlisted}) {
    for (const Account& a : *list) {
      if (a.uid == uid) return a.name;
    }
  }
  return "";
}

std::string OwnerText(uid_t uid, const Names& names) {
  const std::string name = names.UserName(uid);
  return "(uid " + std::to_string(uid) + (name.empty() ? "" : ", " + text::Shown(name)) + ")";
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

std::string EncodeAcl(const std::vector<AclEntry>& acl) {
  std::string out;
  auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(kAclVersion, 4);
  for (const AclEntry& e : acl) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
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
  const uint16_t mask = MaskOf(acl);
  const uid_t me = names.me();
  constexpr std::string_view kThroughAcl = " through its ACL";
  for (const AclEntry& e : acl) {
    if (e.tag != kAclUser || (e.perm & mask & kWrite) == 0) continue;
    const uid_t uid = e.id;
    if (uid == 0 || uid == st.st_uid || uid == me) continue;
    return NamedUser(uid, names) + std::string(kThroughAcl);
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

Error ShownError(const Error& e) { return Error::WithCause(text::Shown(e.message()), e); }

Error JoinProblems(const std::vector<std::string>& problems) {
  constexpr size_t kShown = 10;
  std::vector<std::string> lines;
  for (size_t i = 0; i < std::min(problems.size(), kShown); ++i) {
    lines.push_back(text::Shown(problems[i]));
  }
  if (problems.size() > kShown) {
    const size_t more = problems.size() - kShown;
    lines.push_back("and " + std::to_string(more) + " more problem" + (more == 1 ? "" : "s"));
  }
  return Error(text::Join(lines, "\n"));
}

Error JoinProblems(const std::vector<Error>& problems) {
  std::vector<std::string> lines;
  for (const Error& e : problems) lines.push_back(e.message());
  return JoinProblems(lines);
}

Result<OwnFolder> OwnFolder::Open(const std::string& dir, const std::string& what) {
  auto abs = AbsPath(dir);
  if (!abs) return Fail(abs.error());
  OwnFolder f;
  f.shown_ = *abs;
  f.home_ = ResolvedHome();
  std::vector<Error> problems;
  auto end = Walk(*abs, DataWording(what), f.home_, {.judge_end = true}, problems);
  if (!end) return Fail(ShownError(end.error()));
  if (!problems.empty()) return Fail(JoinProblems(problems));
  if (!end->exists || !S_ISDIR(end->st.st_mode)) {
    return Fail(Error::Os("open", *abs, end->exists ? ENOTDIR : ENOENT));
  }
  f.real_ = end->path;
  f.fd_ = std::move(end->self);
  return f;
}

Result<OwnFolder> OwnFolder::Adopt(int fd, const std::string& shown, const std::string& real,
                                   const std::string& what) {
  OwnFolder f;
  f.fd_.Reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f.fd_.valid()) return Fail(Error::Os("open", shown, errno));
  // The folder itself as it stands now (a chmod since it was judged counts); the folders above
  // it no longer lead anywhere.
  struct stat st;
  if (::fstat(f.fd_.get(), &st) != 0) return Fail(Error::Os("stat", shown, errno));
  auto acl = AccessAcl(f.fd_.get(), real, st);
  if (!acl) return Fail(ShownError(acl.error()));
  if (auto verdict = CheckFolder(real, st, *acl, DataWording(what)); !verdict) {
    return Fail(ShownError(verdict.error()));
  }
  f.shown_ = shown;
  f.real_ = real;
  f.home_ = ResolvedHome();
  return f;
}

Result<std::string> OwnFolder::Read(const std::string& name) const {
  const std::string file = text::JoinPath(shown_, name);
  // The file's own name, and where it leads when it is a link: what helps there is removing
  // that link.
  std::vector<Error> problems;
  auto end = WalkFrom(fd_.get(), real_, name, LinkWording(file), home_, {}, problems);
  if (!end) return Fail(ShownError(end.error()));
  if (!problems.empty()) return Fail(JoinProblems(problems));
  if (!end->exists) return Fail(Error::Os("open", file, ENOENT));
  const bool linked = end->path != text::JoinPath(real_, name);
  // "<path>", or "<path> leads to <file>, which" for a link.
  const std::string shown = linked ? file + " leads to " + end->path + ", which" : file;
  if (end->name.empty() || S_ISDIR(end->st.st_mode)) {
    return Fail(Error::Os("read", end->path, EISDIR));
  }
  // Opened beneath the folders that passed, not blocking on a pipe put in the file's place,
  // no link followed where the walk ended. A file replaced by a rename meanwhile is judged
  // as opened.
  UniqueFd fd(::openat(end->folder.get(), end->name.c_str(),
                       O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(text::Shown(file) + " changed while it was checked; try again");
    return Fail(Error::Os("open", end->path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Os("stat", end->path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Os("read", end->path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return Fail(text::Shown(shown + " is not a file; " +
                            (linked ? advice::RemoveLink(file) : std::string("remove it"))));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    const std::string what_to_do = linked ? advice::RemoveLink(file) : EntryAdvice(end->path, st);
    return Fail(text::Shown(shown + " is a file of another user " + OwnerText(st.st_uid) + "; " +
                            what_to_do));
  }
  auto writers = OtherWriters(fd.get(), end->path, st);
  if (!writers) return Fail(ShownError(writers.error()));
  if (!writers->empty()) {
    return Fail(text::Shown(shown + " can be written by " + *writers + "; " +
                            WriteAdvice(end->path, linked ? file : "")));
  }
  auto content = ReadAll(fd.get());
  if (!content) return Fail(content.error().Wrap(text::Shown(end->path)));
  return content;
}

Result<std::string> ReadOwnFile(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(abs.error());
  auto folder = OwnFolder::Open(text::DirName(*abs), *abs);
  if (!folder) {
    if (folder.error().IsNotExist()) return Fail(Error::Os("open", *abs, ENOENT));
    return Fail(folder.error());
  }
  return folder->Read(text::BaseName(*abs));
}

std::string ResolvedHome() {
  const std::string home = HomeVariable();
  // A relative HOME names a folder below wherever the process was started: no home.
  if (home.empty() || home.front() != '/') return "";
  auto real = EvalSymlinks(home);
  return real ? *real : "";
}

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

namespace {
// "ask the owner of F <owner> to run <command> F", or by hand.
std::string AskOwnerToRun(const std::string& folder, const std::string& owner,
                          const std::string& command) {
  const std::string ask = "ask the owner of " + folder + " " + owner + " to run ";
  return advice::Run(ask, command + " {}", {folder}, ask + command + " on it by hand");
}
}  // namespace

Status CheckFolder(const std::string& folder, const struct stat& st,
                   const std::vector<AclEntry>& acl, const Wording& wording, const Names& names) {
  const uid_t me = names.me();
  // Named only in a refusal: the look-up by uid is the dearest step of a safe folder.
  auto uid = [&] { return OwnerText(st.st_uid, names); };
  if (st.st_uid != 0 && st.st_uid != me) {
    return Fail(folder + " is owned by another user " + uid() + wording.below + "; " +
                wording.not_ours(folder));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(folder + " is no longer a folder" + wording.below + "; try again");
  }
  if ((st.st_mode & S_ISVTX) != 0) return Ok();
  const std::string writers = OtherWriters(st, acl, names);
  if (writers.empty()) return Ok();
  std::string what_to_do;
  if (st.st_uid == me) {
    what_to_do = !wording.own_chmod ? wording.elsewhere(folder)
                 : wording.sticky   ? advice::RunSticky(folder)
                                    : advice::RunChmod(folder);
  } else if (!wording.ask_owner) {
    what_to_do = wording.elsewhere(folder);
  } else {
    what_to_do = AskOwnerToRun(folder, uid(), wording.sticky ? "chmod +t" : "chmod go-w") +
                 ", or " + wording.elsewhere(folder);
  }
  return Fail(folder + " can be written by " + writers + wording.below + "; " + what_to_do);
}

std::string StickyAdvice(const std::string& folder, uid_t owner) {
  if (owner == ::geteuid()) return advice::RunSticky(folder);
  return AskOwnerToRun(folder, OwnerText(owner), "chmod +t");
}

namespace {

constexpr const char* kDefaultAclName = "system.posix_acl_default";

Result<std::vector<AclEntry>> DefaultAcl(const std::string& path) {
  return ReadAcl(path, [&path](void* buf, size_t size) {
    return ::lgetxattr(path.c_str(), kDefaultAclName, buf, size);
  });
}

// The entries of a default ACL of a folder with `st` whose write reaches somebody else, and who.
std::vector<std::pair<size_t, std::string>> DefaultWriters(const struct stat& st,
                                                           const std::vector<AclEntry>& acl,
                                                           const Names& names) {
  std::vector<std::pair<size_t, std::string>> out;
  const uint16_t mask = MaskOf(acl);
  const uid_t me = names.me();
  // What is made in the folder gets its group, when it is set-group-id, else ours.
  const gid_t made_gid = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid();
  for (size_t i = 0; i < acl.size(); ++i) {
    const AclEntry& e = acl[i];
    if (e.tag == kAclOther && (e.perm & kWrite) != 0) {
      out.emplace_back(i, "other users");
    } else if (e.tag == kAclUser && (e.perm & mask & kWrite) != 0 && e.id != 0 && e.id != me) {
      out.emplace_back(i, NamedUser(e.id, names));
    } else if ((e.tag == kAclGroup || e.tag == kAclGroupObj) && (e.perm & mask & kWrite) != 0) {
      const GroupView g = names.Group(e.tag == kAclGroup ? e.id : made_gid);
      if (!g.ours()) out.emplace_back(i, "group " + text::Shown(g.name));
    }
  }
  return out;
}

}  // namespace

Result<std::string> DefaultAclWriters(const std::string& path, const struct stat& st,
                                      const Names& names) {
  if (!S_ISDIR(st.st_mode)) return std::string();
  auto acl = DefaultAcl(path);
  if (!acl) return Fail(acl.error());
  const auto writers = DefaultWriters(st, *acl, names);
  return writers.empty() ? std::string() : writers.front().second;
}

bool OursAlone(const std::string& folder) {
  auto st = Lstat(folder);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) return false;
  auto writers = OtherWriters(folder, *st);
  return writers && writers->empty();
}

namespace {
// The longest name a folder may hold, in bytes.
constexpr size_t kNameMax = NAME_MAX;

// A name beside `path` for the advice to make: P<suffix>, or else the first of P<suffix>.2,
// P<suffix>.3, ... that does not exist (no link followed) when the advice is made, so that
// nothing of the user's is replaced or removed by that name and P is not moved into a folder
// of it. Where P's own name leaves no room for the suffix within the longest name a folder
// may hold, P's name is cut, at a character's end, so that the whole fits.
std::string FreeName(const std::string& path, std::string_view suffix) {
  const std::string dir = text::DirName(path);
  const std::string base = text::BaseName(path);
  for (int n = 1;; ++n) {
    const std::string tail = std::string(suffix) + (n == 1 ? "" : "." + std::to_string(n));
    std::string name = base;
    if (name.size() + tail.size() > kNameMax) {
      name.resize(kNameMax - tail.size());
      // Not in the middle of a character: its continuation bytes go with it.
      while (!name.empty() && (static_cast<uint8_t>(name.back()) & 0xC0) == 0x80) name.pop_back();
      if (!name.empty() && static_cast<uint8_t>(name.back()) >= 0xC0) name.pop_back();
    }
    const std::string free = text::JoinPath(dir, name + tail);
    // A name that cannot be looked at is not known to be taken.
    struct stat st;
    if (::lstat(free.c_str(), &st) != 0) return free;
  }
}

// "chmod go-w F", the command that closes `folder` as the advice prints it.
std::string CloseCommand(const std::string& folder) {
  return advice::Command("chmod go-w {}", {folder}).value_or("chmod go-w");
}

// The lead OnceClosed gives for the folder `folder` itself.
std::optional<std::string> ClosedFirst(const std::string& folder, bool close_sticky,
                                       bool sticky_refused = false) {
  auto st = Lstat(folder);
  if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) return std::nullopt;
  auto writers = OtherWriters(folder, *st);
  if (!writers) return std::nullopt;
  if (writers->empty()) return "";
  const std::string chmod = CloseCommand(folder);
  if ((st->st_mode & S_ISVTX) == 0 || sticky_refused) return "once " + chmod + " has run, ";
  if (close_sticky) return "run " + chmod + ", then ";
  return std::nullopt;
}

// What a rename aside in `folder` waits for, as ClosedFirst leads it, but nothing in a sticky
// folder of the user's: the rename is `mv -T`, which replaces whatever another account made
// under the new name by then (a file, a link, an empty folder) or fails on a folder that holds
// something, and never moves into it, and nobody else can rename what was moved there. So the
// folder stays open to whoever writes in it.
std::optional<std::string> RenameFirst(const std::string& folder) {
  auto st = Lstat(folder);
  if (st && S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX) != 0 && st->st_uid == ::geteuid()) {
    return "";
  }
  return ClosedFirst(folder, /*close_sticky=*/true);
}

// RenameFirst for the folder that holds `path`.
std::optional<std::string> RenameFirstAt(const std::string& path) {
  auto abs = AbsPath(path);
  if (!abs) return std::nullopt;
  return RenameFirst(text::DirName(*abs));
}

// "<first>move it aside: mv -T P P.old<otherwise>", or by hand.
std::string MoveAside(const std::string& path, const std::string& first,
                      std::string_view otherwise) {
  const std::string aside = FreeName(path, ".old");
  return advice::Run(first + "move it aside: ", "mv -T {} {}", {path, aside},
                     first + "move it aside by hand to " + text::Shown(aside), otherwise);
}
}  // namespace

std::optional<std::string> OnceClosed(const std::string& path, bool close_sticky,
                                      bool sticky_refused) {
  auto abs = AbsPath(path);
  if (!abs) return std::nullopt;
  return ClosedFirst(text::DirName(*abs), close_sticky, sticky_refused);
}

std::string RemoveAdvice(const std::string& path, uid_t owner, bool no_home,
                         std::string_view otherwise) {
  if (auto first = RenameFirstAt(path)) {
    return MoveAside(path, *first, otherwise);
  }
  if (no_home) return "set HOME, or TMPDIR to a folder of your own";
  return "ask its owner " + OwnerText(owner) + " to remove it, or set HOME to a folder of your own";
}

std::optional<std::string> MoveAsideAdvice(const std::string& path) {
  auto first = RenameFirstAt(path);
  if (!first) return std::nullopt;
  return MoveAside(path, *first, "");
}

namespace {
// "<lead><command><tail>", the command a copy of `file` made beside it under a name that is
// free (FreeName, "F.new"), which no umask leaves open to others, put in its place by a rename.
std::string CopyInPlace(std::string_view lead, const std::string& file, std::string_view by_hand,
                        std::string_view tail) {
  const std::string made = FreeName(file, ".new");
  return advice::Run(lead, "rm -f {} && (umask 077 && cp {} {}) && mv {} {}",
                     {made, file, made, made, file}, by_hand, tail);
}

// ", then check what F holds (another account could have changed it)".
std::string CheckWhatItHolds(const std::string& file) {
  return ", then check what " + text::Shown(file) +
         " holds (another account could have changed it)";
}
}  // namespace

std::string EntryAdvice(const std::string& path, const struct stat& st, bool copy,
                        bool sticky_refused) {
  if (auto first = S_ISDIR(st.st_mode) ? std::nullopt
                                       : OnceClosed(path, /*close_sticky=*/false, sticky_refused)) {
    if (copy && st.st_uid == 0 && S_ISREG(st.st_mode)) {
      return CopyInPlace(*first + "replace it with a copy of your own: ", path,
                         *first + "replace it by hand with a copy of your own",
                         CheckWhatItHolds(path));
    }
    return advice::Run(*first + "remove it: ", "rm {}", {path}, *first + "remove it by hand");
  }
  return "ask its owner " + OwnerText(st.st_uid) + " to remove it";
}

std::string ReplaceAdvice(const std::string& file) {
  const std::string first = OnceClosed(file, /*close_sticky=*/true).value_or("");
  return CopyInPlace(first + "replace it: ", file,
                     first + "replace it by hand with a copy of your own",
                     " (a program that opened it for writing could still write it after a chmod)");
}

std::string ReplaceLinkAdvice(const std::string& link) {
  const std::string first = OnceClosed(link, /*close_sticky=*/true).value_or("");
  return CopyInPlace(first + "replace the link with a copy of your own: ", link,
                     first + "replace the link by hand with a copy of your own",
                     CheckWhatItHolds(link));
}

std::string MoveOutAdvice(const std::string& path, const struct stat& st, std::string_view what) {
  auto abs = AbsPath(path);
  if (!abs || !S_ISREG(st.st_mode)) return EntryAdvice(path, st);
  const std::string folder = text::DirName(*abs);
  const std::string outside = text::DirName(folder);
  // Both folders the rename acts in wait until nobody else can rename or make names there.
  const auto from = ClosedFirst(folder, /*close_sticky=*/false, /*sticky_refused=*/true);
  const auto to = RenameFirst(outside);
  if (!from || !to || outside == folder) return EntryAdvice(path, st);
  const std::string out = FreeName(
      text::JoinPath(outside, text::BaseName(folder) + "-" + text::BaseName(*abs)), ".old");
  // Both closed in the same round: one lead names the two chmods it waits for.
  const std::string first =
      from->starts_with("once ") && to->starts_with("once ")
          ? "once " + CloseCommand(folder) + " and " + CloseCommand(outside) + " have run, "
          : *from + *to;
  return advice::Run(
      first + "move it out of " + std::string(what) + " to keep it: ", "mv -T {} {}", {*abs, out},
      first + "move it out of " + std::string(what) + " by hand to " + text::Shown(out));
}

std::string WriteAdvice(const std::string& file, const std::string& link) {
  if (link.empty() || OursAlone(text::DirName(file))) return ReplaceAdvice(file);
  return ReplaceLinkAdvice(link);
}

namespace {

// Where the user can go instead when a folder above a private one is not safe: without a
// home, another temporary folder helps unless the folder refused is "/", above every folder.
std::string ElsewhereAdvice(const std::string& folder) {
  if (!HomeVariable().empty() || folder == "/") return "set HOME to a folder of your own";
  return "set HOME, or TMPDIR to a folder of your own";
}
std::string NotOursAdvice(const std::string& folder) {
  if (!HomeVariable().empty()) return "set HOME to your own home folder";
  return ElsewhereAdvice(folder);
}

// `path` is `top` or lies below it (both clean and absolute).
bool AtOrBelow(std::string_view path, std::string_view top) {
  if (top == "/") return true;
  return path == top ||
         (path.size() > top.size() && path.substr(0, top.size()) == top && path[top.size()] == '/');
}

// A home the account cannot enter, named as the variable that chose it.
std::string Unreachable(const std::string& what, const std::string& folder, int err) {
  const std::string home = HomeVariable();
  if (err == EACCES && !home.empty()) {
    auto abs = AbsPath(home);
    const std::string spelled = abs ? text::CleanPath(*abs) : home;
    const std::string real = ResolvedHome();
    if (AtOrBelow(spelled, folder) || (!real.empty() && AtOrBelow(real, folder))) {
      return "HOME (" + home +
             ") cannot be entered by this account; set HOME to a folder of your own";
    }
  }
  return what + " cannot be checked: " + Error::Os("open", folder, err).message();
}

}  // namespace

Wording DataWording(std::string_view what) {
  const std::string w(what);
  return {.what = w,
          .below = ", so " + w + " below it is not safe",
          .not_ours = NotOursAdvice,
          .elsewhere = ElsewhereAdvice,
          .lead = "",
          .unreachable = [w](const std::string& folder,
                             int err) { return Unreachable(w, folder, err); },
          .own_link_advice = true};
}

Wording LinkWording(const std::string& link) {
  const std::string what = "what " + link + " leads to";
  auto remove = [link](const std::string&) { return advice::RemoveLink(link); };
  return {.what = what,
          .below = ", so " + what + " below it is not safe",
          .not_ours = remove,
          .elsewhere = remove,
          .lead = link + " leads to ",
          .unreachable = nullptr};
}

namespace {

constexpr int kMaxLinks = 40;

// The ids the administrator's folders show as: root, and where the agent runs in a user
// namespace that maps only part of the ids, the overflow uid that every unmapped owner shows as.
bool AdministratorsUid(uid_t uid) {
  if (uid == 0) return true;
  static const std::optional<uid_t> overflow = []() -> std::optional<uid_t> {
    auto map = ReadFile("/proc/self/uid_map");
    if (!map) return std::nullopt;
    const auto fields = text::Fields(*map);
    // The initial namespace maps every id to itself in one line.
    if (fields.size() == 3 && fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295") {
      return std::nullopt;
    }
    auto text = ReadFile("/proc/sys/kernel/overflowuid");
    const std::string_view value = text ? text::TrimSpace(*text) : std::string_view("65534");
    uid_t id = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      id = id * 10 + static_cast<uid_t>(c - '0');
    }
    return id;
  }();
  return overflow && uid == *overflow;
}

// The components of `path`, without empty ones and ".".
void PushComponents(std::string_view path, std::deque<std::string>& todo) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

class Walker {
 public:
  Walker(const Wording& wording, std::string_view home, const WalkOptions& options,
         const Names& names, std::string shown)
      : wording_(wording),
        home_(home),
        options_(options),
        names_(names),
        me_(names.me()),
        shown_(std::move(shown)) {}

  Result<WalkEnd> Run(UniqueFd start, std::string start_path, std::string_view rel,
                      bool judge_start, std::vector<Error>& problems) {
    cur_ = std::move(start);
    cur_path_ = std::move(start_path);
    reached_home_ = !home_.empty() && AtOrBelow(cur_path_, home_);
    if (::fstat(cur_.get(), &cur_st_) != 0) return Fail(Error::Os("stat", cur_path_, errno));
    if (judge_start) Judge(cur_path_, cur_st_);
    std::deque<std::string> todo;
    PushComponents(rel, todo);
    by_name_ = false;
    while (!todo.empty()) {
      std::string part = std::move(todo.front());
      todo.pop_front();
      const bool last = todo.empty();
      if (part == "..") {
        if (cur_path_ != "/") {
          UniqueFd up(::openat(cur_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!up.valid()) return Fail(CannotEnter(cur_path_, errno));
          struct stat st;
          if (::fstat(up.get(), &st) != 0) return Fail(Error::Os("stat", cur_path_, errno));
          cur_ = std::move(up);
          cur_path_ = text::DirName(cur_path_);
          cur_st_ = st;
          Judge(cur_path_, cur_st_);
        }
        by_name_ = false;
        continue;
      }
      const std::string next = text::JoinPath(cur_path_, part);
      UniqueFd fd(::openat(cur_.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) {
        const int err = errno;
        std::string spelled = next;
        for (const std::string& rest : todo) spelled = text::JoinPath(spelled, rest);
        if (err != ENOENT) return Fail(CannotEnter(cur_path_, err, spelled));
        return Missing(std::move(part), std::move(spelled), todo, problems);
      }
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return Fail(Error::Os("stat", next, errno));
      if (S_ISLNK(st.st_mode) && (!last || options_.follow_end)) {
        if (++links_ > kMaxLinks) return Fail(Error::Os("open", shown_, ELOOP));
        if (st.st_uid != 0 && st.st_uid != me_) {
          // A link on the way to the home is the administrator's only where it is root's.
          Note(next, OnTheWayToTheHome(cur_path_) && AdministratorsUid(st.st_uid),
               Fail(next + " is a link of another user " + OwnerText(st.st_uid, names_) +
                    W().below + "; " + W().not_ours(next)));
        } else if (wording_.own_link_advice && own_link_.empty() && st.st_uid == me_ &&
                   !OnTheWayToTheHome(cur_path_)) {
          // What lies beyond a link of the user's own is left by removing that link.
          own_link_ = next;
          via_ = wording_;
          via_->not_ours =
              via_->elsewhere = [next](const std::string&) { return advice::RemoveLink(next); };
          via_->ask_owner = false;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
        if (n < 0) return Fail(Error::Os("readlink", next, errno));
        target.resize(static_cast<size_t>(n));
        if (target.empty()) return Fail(Error::Os("open", next, ENOENT));
        followed_.push_back({next, todo.size(), st.st_uid == me_});
        PushComponents(target, todo);
        if (target.front() == '/') {
          UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!root.valid()) return Fail(Error::Os("open", "/", errno));
          cur_ = std::move(root);
          cur_path_ = "/";
          if (::fstat(cur_.get(), &cur_st_) != 0) return Fail(Error::Os("stat", "/", errno));
          Judge(cur_path_, cur_st_);
        }
        by_name_ = false;
        if (todo.empty()) {  // a link to "/" or to "."
          return End(problems);
        }
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        parent_ = std::move(cur_);
        parent_path_ = cur_path_;
        cur_ = std::move(fd);
        cur_path_ = next;
        cur_st_ = st;
        name_ = part;
        by_name_ = true;
        if (!last || options_.judge_end) Judge(cur_path_, cur_st_);
        continue;
      }
      if (!last) return Fail(Error::Os("open", next, ENOTDIR));
      // A file (or a link not followed) ends the walk in the current folder; where a folder
      // was to end it, it is judged as one (its owner first, then that it is none).
      if (options_.judge_end) Judge(next, st);
      WalkEnd end;
      end.folder_path = cur_path_;
      end.folder = std::move(cur_);
      end.name = part;
      end.path = next;
      end.exists = true;
      end.st = st;
      end.self = std::move(fd);
      return Finish(std::move(end), problems, 0);
    }
    return End(problems);
  }

 private:
  // The walk ended at the folder it stands in.
  Result<WalkEnd> End(std::vector<Error>& problems) {
    WalkEnd end;
    end.path = cur_path_;
    end.exists = true;
    end.st = cur_st_;
    if (by_name_) {
      end.folder = std::move(parent_);
      end.folder_path = parent_path_;
      end.name = name_;
    } else {
      end.folder.Reset(::fcntl(cur_.get(), F_DUPFD_CLOEXEC, 0));
      end.folder_path = cur_path_;
    }
    end.self = std::move(cur_);
    return Finish(std::move(end), problems, 0);
  }

  // The path ends at `name`, missing in the current folder (`spelled`: the rest of the path
  // from there): unless the agent makes it, nobody else may make that name first.
  Result<WalkEnd> Missing(std::string name, std::string spelled,
                          const std::deque<std::string>& rest, std::vector<Error>& problems) {
    std::optional<Error> missing;
    if (!options_.create) {
      auto acl = AccessAcl(cur_path_, cur_st_);
      if (!acl) return Fail(Error(wording_.what + " cannot be checked: " + acl.error().message()));
      const std::string writers = OtherWriters(cur_st_, *acl, names_);
      if (!writers.empty()) {
        const std::string named =
            wording_.lead.empty() ? spelled : wording_.lead + spelled + ", which";
        missing = Error(named + " does not exist yet, in " + cur_path_ +
                        ", which can be written by " + writers + "; " + W().elsewhere(cur_path_));
        drop_ = cur_path_;  // named once, as where the name would be made
      }
    }
    WalkEnd end;
    end.folder_path = cur_path_;
    end.folder = std::move(cur_);
    end.name = std::move(name);
    end.path = std::move(spelled);
    end.exists = false;
    end.missing.push_back(end.name);
    end.missing.insert(end.missing.end(), rest.begin(), rest.end());
    if (missing) problems.push_back(std::move(*missing));
    const size_t left = end.missing.size();
    return Finish(std::move(end), problems, left);
  }

  // `left`: the components not walked, the missing name among them (0 for an end that exists).
  Result<WalkEnd> Finish(WalkEnd end, std::vector<Error>& problems, size_t left) {
    const std::string where = end.exists ? end.path : text::JoinPath(end.folder_path, end.name);
    const bool in_home = !home_.empty() && AtOrBelow(where, home_);
    for (Seen& s : seen_) {
      if (!s.problem || (in_home && s.above_home) || s.folder == drop_) continue;
      if (s.foreign) foreign_ = true;
      problems.push_back(std::move(*s.problem));
    }
    end.foreign_above = foreign_;
    end.own_link = own_link_;
    // A link's target is still being walked while more is left than came after the link.
    for (const Followed& f : followed_) {
      if (left > f.after || f.after == 0) {
        end.link = f.link;
        break;
      }
    }
    return end;
  }

  // `folder` cannot be entered on the way to `target` (as spelled from there; empty when the
  // walk was going up). Past a link, that link is named with where it leads, and what helps
  // is removing it.
  Error CannotEnter(const std::string& folder, int err, const std::string& target = "") {
    std::string lead = own_link_.empty() ? wording_.lead : own_link_ + " leads to ";
    std::string advice = W().elsewhere(folder);
    // A walk that judges only links names the first link of the user's it followed.
    if (lead.empty() && options_.links_only) {
      for (const Followed& f : followed_) {
        if (!f.ours) continue;
        lead = f.link + " leads to ";
        advice = advice::RemoveLink(f.link);
        break;
      }
    }
    if (err == EACCES && !target.empty() && !lead.empty()) {
      return Error::WithCause(
          lead + target + ", in " + folder + ", which this account cannot enter; " + advice,
          Error::Os("open", folder, err));
    }
    if (wording_.unreachable) return Error(wording_.unreachable(folder, err));
    return Error(wording_.what + " cannot be checked: " + Error::Os("open", folder, err).message());
  }

  // A folder passed through, judged once by the chain rule. The folders above the home are
  // judged only when the walk ends outside it.
  void Judge(const std::string& folder, const struct stat& st) {
    if (options_.links_only) return;
    for (const Seen& s : seen_) {
      if (s.folder == folder) return;
    }
    Seen seen{.folder = folder,
              .above_home = OnTheWayToTheHome(folder) && AdministratorsUid(st.st_uid),
              .foreign = st.st_uid != 0 && st.st_uid != me_,
              .problem = std::nullopt};
    const bool sticky = (st.st_mode & S_ISVTX) != 0 && S_ISDIR(st.st_mode);
    Result<std::vector<AclEntry>> acl =
        sticky ? Result<std::vector<AclEntry>>(std::vector<AclEntry>{}) : AccessAcl(folder, st);
    Status verdict =
        acl ? CheckFolder(folder, st, *acl, W(), names_)
            : Status(Fail(wording_.what + " cannot be checked: " + acl.error().message()));
    if (!verdict) seen.problem = verdict.error();
    // Past another account's folder, a chmod of a folder of ours would act through it.
    if (via_ && seen.foreign) via_->own_chmod = false;
    seen_.push_back(std::move(seen));
  }

  // A link of another account met on the way; `above_home` as OnTheWayToTheHome has it for
  // the folder that holds it.
  void Note(const std::string& where, bool above_home, Status verdict) {
    for (const Seen& s : seen_) {
      if (s.folder == where) return;
    }
    seen_.push_back(Seen{
        .folder = where, .above_home = above_home, .foreign = true, .problem = verdict.error()});
    if (via_) via_->own_chmod = false;
  }

  // Whether `folder` leads to the home: a folder above it, or whatever the walk met before it
  // first reached the home (a link such as /home -> var/home, the folders it passed on the way
  // there). What of it is the administrator's (AdministratorsUid) counts only for a walk that
  // ends outside the home; another account's folder or link there counts as anywhere else.
  bool OnTheWayToTheHome(const std::string& folder) {
    if (home_.empty()) return false;
    if (!reached_home_ && folder == home_) reached_home_ = true;
    return !reached_home_ || (folder != home_ && AtOrBelow(home_, folder));
  }

  // The wording for what the walk meets now: past a link of the user's own, removing it.
  const Wording& W() const { return via_ ? *via_ : wording_; }

  // A link followed, and how many components were left after it then.
  struct Followed {
    std::string link;
    size_t after = 0;
    bool ours = false;  // the effective user's
  };

  struct Seen {
    std::string folder;
    bool above_home = false;
    bool foreign = false;  // root's or ours it is not
    std::optional<Error> problem;
  };

  const Wording& wording_;
  const std::string home_;
  const WalkOptions options_;
  const Names& names_;
  const uid_t me_;
  const std::string shown_;
  UniqueFd cur_, parent_;
  std::string cur_path_, parent_path_, name_;
  struct stat cur_st_ = {};
  bool by_name_ = false;
  bool foreign_ = false;
  bool reached_home_ = false;
  int links_ = 0;
  std::vector<Seen> seen_;
  std::vector<Followed> followed_;
  std::string drop_;
  std::string own_link_;
  std::optional<Wording> via_;
};

}  // namespace

Result<WalkEnd> Walk(const std::string& path, const Wording& wording, std::string_view home,
                     const WalkOptions& options, std::vector<Error>& problems, const Names& names) {
  // Not cleaned: ".." is taken where the walk meets it.
  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    auto cwd = AbsPath(".");
    if (!cwd) return Fail(cwd.error());
    abs = *cwd + "/" + abs;
  }
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Fail(Error::Os("open", "/", errno));
  Walker walker(wording, home, options, names, abs);
  return walker.Run(std::move(root), "/", abs, true, problems);
}

Result<WalkEnd> WalkFrom(int at, const std::string& at_path, const std::string& rel,
                         const Wording& wording, std::string_view home, const WalkOptions& options,
                         std::vector<Error>& problems, const Names& names) {
  UniqueFd start(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!start.valid()) return Fail(Error::Sys("fcntl", errno));
  Walker walker(wording, home, options, names, text::JoinPath(at_path, rel));
  return walker.Run(std::move(start), at_path, rel, options.judge_start, problems);
}

std::optional<std::string> DanglingLinkTarget(const std::string& link) {
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::vector<Error> problems;  // the caller's own check judges the way there
  auto end = Walk(link, LinkWording(link), ResolvedHome(), {.create = true}, problems);
  if (!end || end->exists) return std::nullopt;
  return text::Shown(end->path);
}

namespace {

// The default ACL of the folder held by `fd` (`st` its fstat, `shown` its path) without the
// write of any entry that reaches somebody else; nothing is written when none does.
Status DropDefaultAclWrite(int fd, const std::string& shown, const struct stat& st) {
  auto acl = ReadAcl(
      shown, [fd](void* buf, size_t size) { return ::fgetxattr(fd, kDefaultAclName, buf, size); });
  if (!acl) return Fail(acl.error());
  const auto writers = DefaultWriters(st, *acl, SystemNames());
  if (writers.empty()) return Ok();
  for (const auto& [i, who] : writers) (*acl)[i].perm &= static_cast<uint16_t>(~kWrite);
  const std::string value = EncodeAcl(*acl);
  if (::fsetxattr(fd, kDefaultAclName, value.data(), value.size(), 0) != 0) {
    return Fail(Error::Os("setxattr", shown, errno));
  }
  return Ok();
}

}  // namespace

Result<UniqueFd> MakeMissing(const WalkEnd& end, const Wording& wording) {
  // The folders made so far, from the one the walk held; ".." goes back one.
  std::vector<UniqueFd> held;
  std::vector<std::string> paths;
  held.emplace_back(::fcntl(end.folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!held.back().valid()) return Fail(Error::Sys("fcntl", errno));
  paths.push_back(end.folder_path);
  for (const std::string& part : end.missing) {
    if (part == "..") {
      if (held.size() == 1) return Fail(Error::Os("mkdir", end.path, ENOENT));
      held.pop_back();
      paths.pop_back();
      continue;
    }
    const int at = held.back().get();
    const std::string path = text::JoinPath(paths.back(), part);
    // A name that is there when made and gone when opened was removed meanwhile (another
    // account's link, say): made again, a few times.
    bool made = false;
    Result<UniqueFd> opened = Fail(Error::Os("open", path, ENOENT));
    for (int tries = 0; tries < 8 && !opened; ++tries) {
      made = ::mkdirat(at, part.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return Fail(Error::Os("mkdir", path, errno));
      opened = OpenMadeFolder(at, part, path, O_RDONLY, wording.elsewhere(paths.back()));
      if (!opened && (made || !opened.error().IsNotExist())) return Fail(opened.error());
    }
    if (!opened) return Fail(opened.error());
    UniqueFd fd = std::move(*opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Fail(Error::Os("stat", path, errno));
    if (made) {
      if (auto dropped = DropDefaultAclWrite(fd.get(), path, st); !dropped) {
        return Fail(dropped.error());
      }
    }
    held.push_back(std::move(fd));
    paths.push_back(path);
  }
  if (held.size() == 1) return Fail(Error::Os("mkdir", end.path, EEXIST));
  return std::move(held.back());
}

Result<UniqueFd> OpenMadeFolder(int at, const std::string& name, const std::string& path, int flags,
                                std::string_view advice) {
  const std::string then = advice.empty() ? "" : "; " + std::string(advice);
  UniqueFd fd(::openat(at, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid()) {
    const int err = errno;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      const std::string whose =
          st.st_uid == ::geteuid() ? "" : " of another user " + OwnerText(st.st_uid);
      return Fail(text::Shown(path) + " turned into a link" + whose + " while the agent made it" +
                  then);
    }
    return Fail(Error::Os("open", path, err));
  }
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Os("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return Fail(text::Shown(path) + " was made by another user " + OwnerText(st.st_uid) +
                " while the agent made it" + then);
  }
  return fd;
}

Status MakeOwnFolder(const std::string& path, std::string_view what) {
  auto abs = AbsPath(path);
  if (!abs) return Fail(abs.error());
  const Wording wording = DataWording(what);
  std::vector<Error> problems;
  auto end = Walk(*abs, wording, ResolvedHome(), {.create = true}, problems);
  if (!end) return Fail(end.error());
  if (!problems.empty()) return Fail(JoinProblems(problems));
  if (end->exists) return Ok();  // there already: as it is
  auto made = MakeMissing(*end, wording);
  if (!made) return Fail(made.error());
  return Ok();
}

std::optional<std::string> DanglingLinkRefusal(const std::string& link, std::string_view lead) {
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::vector<Error> problems;
  auto end = Walk(link, LinkWording(link), ResolvedHome(), {}, problems);
  if (!end || end->exists) return std::nullopt;
  const std::string shown = text::Shown(link);
  const std::string leads = std::string(lead) + shown + " leads to " + text::Shown(end->path);
  if (!problems.empty()) {
    std::vector<std::string> lines{leads + ", which does not exist"};
    for (const Error& e : problems) lines.push_back(e.message());
    return JoinProblems(lines).message();
  }
  // Made where nobody else can make it first, by the user, or else not at all.
  if (OursAlone(end->folder_path)) {
    return leads + ", which does not exist; create that folder or remove the link";
  }
  struct stat in;
  const std::string whose =
      ::fstat(end->folder.get(), &in) == 0 ? " " + OwnerText(in.st_uid) : std::string();
  return leads + ", which does not exist, in " + text::Shown(end->folder_path) +
         ", a folder of another user" + whose + "; " + advice::RemoveLink(link);
}

}  // namespace vesk::safe
