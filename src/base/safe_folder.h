// The one rule by which the agent trusts a folder: nobody but root, its owner and us can
// rename or replace what lies in it. The data directory, the temporary default workspace, the
// confined runs' folders and the files the agent reads again while it runs are all judged by
// it.
//
// A folder is safe when it is owned by root or by the effective user, and written by nobody
// else unless it has the sticky bit (in a sticky folder only an entry's owner may rename it,
// so the owner rule for each folder below makes the chain safe there; a sticky bit does not
// stop new names, so where a name is yet to be made the folder must be written by nobody else
// at all). Who may write is read from the mode bits and, where the entry has a POSIX access
// ACL, from its named-user, owning-group and named-group entries, each through the mask: a
// named user other than root, the owner or us, or a group that is not ours, is somebody else.
// A group is ours when every account that belongs to it (as its primary group or as a listed
// member) is root or the effective user, and at least one does: Ubuntu-style accounts with
// umask 002 make 0775 folders of their private group, and an administrator hands a user a
// root-owned 2775 folder of the user's group. A group nobody belongs to is not ours: it is
// typically a set-gid program's.
//
// The ACL is read from the kernel's extended attribute "system.posix_acl_access" (one
// lgetxattr or fgetxattr, no link followed, version 2 of its fixed little-endian format), not
// through libacl: the rule needs only the entries, the attribute is read only when the mode's
// group bits allow write (without that, the mask keeps every named entry from writing), and
// no library is loaded into every mode for it. A filesystem that keeps no POSIX ACLs (NFSv4
// ACLs are of another kind) leaves the mode bits to decide.
//
// The chain of a path is the path itself (links resolved) and every folder above it, up to
// and including the home folder ($HOME, links resolved) when the path lies in it, else up to
// "/": the folders above a home are the administrator's (OpenSSH stops at the home for
// authorized_keys too), and in a user namespace they show as owned by the overflow uid.
//
// Thread-safety: every function may be called from any thread; reading the account database
// is serialised inside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::safe {

// The accounts and groups that decide whether a group is ours.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};
struct Group {
  gid_t gid = 0;
  std::vector<std::string> members;  // listed members, by account name
  std::string name;
};
struct AccountBook {
  std::vector<Account> accounts;  // every account
  std::vector<Group> groups;      // at least the groups asked about, when they exist
};

// A group as the account database has it, seen from the effective user `me`.
struct GroupView {
  std::string name;                 // the group's name, or its number when it has none
  std::vector<std::string> others;  // who belongs to it besides root and `me`, sorted by name
  bool anyone = false;              // some account belongs to it
  // Nobody but root and `me` belongs to it, and somebody does.
  bool ours() const { return anyone && others.empty(); }
};

// Who, of the accounts and groups of the machine, may write an entry besides root, its owner
// and the effective user. The system's book reads NSS; tests fill one from an AccountBook.
class Names {
 public:
  virtual ~Names() = default;
  virtual uid_t me() const = 0;
  virtual GroupView Group(gid_t gid) const = 0;
  virtual std::string UserName(uid_t uid) const = 0;  // empty when the uid has no account
};
// The machine's accounts (NSS) and the effective user. A group's answer is kept while
// /etc/passwd and /etc/group stay as they were, for five seconds at most.
const Names& SystemNames();
// `book`'s accounts, seen from `me`.
class BookNames : public Names {
 public:
  BookNames(AccountBook book, uid_t me) : book_(std::move(book)), me_(me) {}
  uid_t me() const override { return me_; }
  GroupView Group(gid_t gid) const override;
  std::string UserName(uid_t uid) const override;

 private:
  AccountBook book_;
  uid_t me_;
};

// One entry of a POSIX access ACL (tags and permission bits as the kernel writes them).
struct AclEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;  // 4 read, 2 write, 1 search/execute
  uint32_t id = 0;    // the uid or gid of a named entry
  bool operator==(const AclEntry&) const = default;
};
inline constexpr uint16_t kAclUserObj = 0x01;
inline constexpr uint16_t kAclUser = 0x02;
inline constexpr uint16_t kAclGroupObj = 0x04;
inline constexpr uint16_t kAclGroup = 0x08;
inline constexpr uint16_t kAclMask = 0x10;
inline constexpr uint16_t kAclOther = 0x20;

// The entries of a "system.posix_acl_access" value: a 4-byte version (2) and 8-byte entries,
// little-endian. Anything else is "malformed access ACL".
Result<std::vector<AclEntry>> ParseAcl(std::string_view value);
// The access ACL of `path` (the entry itself, no link followed) or of what `fd` holds, read
// only when `st` (its lstat or fstat) gives the group write: empty when there is none, or the
// filesystem keeps none. Errors as "getxattr <path>: <cause>".
Result<std::vector<AclEntry>> AccessAcl(const std::string& path, const struct stat& st);
Result<std::vector<AclEntry>> AccessAcl(int fd, const std::string& shown, const struct stat& st);

// Who besides root, the owner and the effective user may write the entry with `st` and access
// ACL `acl`: empty when nobody. Else the words after "<path> can be written by":
//   "other users (mode 0777)"
//   "user nobody (uid 65534) through its ACL"           ("user (uid N)" without a name)
//   "group staff (mode 0775), which also holds ann and bob"
//   "group staff through its ACL, which also holds ann, bob, carl and 2 more"
//   "group 4242 (mode 0775), which no account belongs to"
// The first writer found is named, in that order. The sticky bit is not looked at.
std::string OtherWriters(const struct stat& st, const std::vector<AclEntry>& acl,
                         const Names& names = SystemNames());
// The same for the entry at `path` (no link followed; `st` its lstat) or held by `fd` (`st`
// its fstat), its ACL read where it counts.
Result<std::string> OtherWriters(const std::string& path, const struct stat& st);
Result<std::string> OtherWriters(int fd, const std::string& shown, const struct stat& st);

// The whole content of the file at `path` (links followed), read from the descriptor once
// the file it opened is root's or the effective user's and nobody else may write it: the
// agent's own files that it reads again while it runs. Errors: the open's or read's, "<path>
// is a file of another user (uid N)", "<path> can be written by <writers>" (as above).
Result<std::string> ReadOwnFile(const std::string& path);

// The home folder with its links resolved; empty without HOME or when it cannot be resolved.
std::string ResolvedHome();

// The chain of `real` (absolute, links resolved), top first: the folders above it up to the
// resolved home when `real` is at or below `home` (a non-empty home), else up to "/", then
// `real` itself.
std::vector<std::string> ChainOf(std::string_view real, std::string_view home);

// How a refusal is worded by its caller. A refusal reads
//   "<folder> is owned by another user (uid N)<below>; <not_ours(folder)>"
//   "<folder> can be written by <writers><below>; run chmod go-w <folder>"
// for a folder of the effective user, and for one of root or another account
//   "...<below>; ask the owner of <folder> (uid N) to run chmod go-w <folder>, or
//   <elsewhere(folder)>".
struct Wording {
  std::string what;   // what lies below, for "<what> cannot be checked: <cause>"
  std::string below;  // ", so the data directory below it is not safe"
  // What the user can do instead, given the folder refused: "set HOME to your own home folder".
  std::function<std::string(const std::string& folder)> not_ours;
  std::function<std::string(const std::string& folder)> elsewhere;
};

// The folder's own verdict, worded as above; `st` is its lstat and `acl` its access ACL
// (AccessAcl). A link or anything else that is not a folder is refused: a resolved chain holds
// none unless it changed while it was checked.
Status CheckFolder(const std::string& folder, const struct stat& st,
                   const std::vector<AclEntry>& acl, const Wording& wording,
                   const Names& names = SystemNames());

// Every folder of ChainOf(real, home), top first (lstat, no link followed); the first unsafe
// one is the error. A caller that checks several chains at once resolves the home once.
Status CheckChain(const std::string& real, const Wording& wording, std::string_view home);
// The same with the home as it resolves now.
Status CheckChain(const std::string& real, const Wording& wording);
// Every unsafe folder of the chain, top first, each as CheckChain words it; the walk stops at
// a folder that cannot be looked at or is no folder.
std::vector<Error> ChainProblems(const std::string& real, const Wording& wording,
                                 std::string_view home);

// "0777": the permission bits with the set-id and sticky bits, four octal digits.
std::string ModeText(mode_t mode);

}  // namespace vesk::safe
