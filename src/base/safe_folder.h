// The one rule by which the agent trusts a folder: nobody but us can rename or replace what
// lies in it. The data directory, the temporary default workspace and the confined runs'
// folders are all judged by it.
//
// A folder is safe when it is owned by root or by the effective user, and writable by neither
// group nor others unless it has the sticky bit (in a sticky folder only an entry's owner may
// rename it, so the owner rule for each folder below makes the chain safe there). Group write
// counts as nobody else's when the group is the owner's private group: no account but the
// owner has it as its primary group, and it lists no member but the owner (the reading of
// Debian's OpenSSH for group-writable files; Ubuntu-style accounts with umask 002 make such
// files and folders).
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

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::safe {

// The accounts and groups that decide whether a group is somebody's private group.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
};
struct Group {
  gid_t gid = 0;
  std::vector<std::string> members;  // listed members, by account name
};
struct AccountBook {
  std::vector<Account> accounts;  // every account
  std::vector<Group> groups;      // at least the group asked about, when it exists
};

// True when `gid` is the private group of the account `owner`: the group exists, the owner
// is an account, no other account has the group as its primary group, the group lists no
// member but the owner, and the owner belongs to it (as primary group or listed member). A
// group nobody belongs to is not private: it is typically a program's set-gid group.
bool IsPrivateGroup(gid_t gid, uid_t owner, const AccountBook& book);
// The same, read from the system's account database (NSS). An answer is kept while
// /etc/passwd and /etc/group stay as they were, for five seconds at most.
bool IsPrivateGroup(gid_t gid, uid_t owner);

// True when nobody but the owner of a file with `st` may write it: neither group nor others,
// or only the owner's private group.
bool OnlyOwnerWrites(const struct stat& st);

// The home folder with its links resolved; empty without HOME or when it cannot be resolved.
std::string ResolvedHome();

// The chain of `real` (absolute, links resolved), top first: the folders above it up to the
// resolved home when `real` is at or below `home` (a non-empty home), else up to "/", then
// `real` itself.
std::vector<std::string> ChainOf(std::string_view real, std::string_view home);

// How a refusal is worded by its caller. A refusal reads
//   "<folder> is owned by another user (uid N)<below>; <not_ours>"
//   "<folder> can be written by other users (mode 0777)<below>; run chmod go-w <folder>"
// for a folder of the effective user, and for one of root or another account
//   "...; ask the owner of <folder> (uid N) to run chmod go-w <folder>, or <elsewhere>".
struct Wording {
  std::string what;       // what lies below, for "<what> cannot be checked: <cause>"
  std::string below;      // ", so the data directory below it is not safe"
  std::string not_ours;   // "set HOME to your own home folder"
  std::string elsewhere;  // "set HOME to a folder of your own"
};

// The folder's own verdict, worded as above; `st` is its lstat. A link or anything else that is
// not a folder is refused: a resolved chain holds none unless it changed while it was checked.
Status CheckFolder(const std::string& folder, const struct stat& st, const Wording& wording);

// Every folder of ChainOf(real, home), top first (lstat, no link followed); the first unsafe
// one is the error. A caller that checks several chains at once resolves the home once.
Status CheckChain(const std::string& real, const Wording& wording, std::string_view home);
// The same with the home as it resolves now.
Status CheckChain(const std::string& real, const Wording& wording);

// "0777": the permission bits with the set-id and sticky bits, four octal digits.
std::string ModeText(mode_t mode);

}  // namespace vesk::safe
