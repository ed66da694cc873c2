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
// A group is ours only when it is the effective user's own private group: the user's primary
// group (as a look-up by uid gives it, listed or not), named as the account (as a look-up by
// gid names it, listed or not), with that entry and every entry of the group list with that
// gid merged listing nobody but root and the user, and no other account that the account list
// shows having it as its primary group. Ubuntu-style accounts with umask 002 make
// 0775 folders of that group, and an administrator hands a user a root-owned 2775 folder of
// it. Any other group is somebody else's: with directory services the account list shows only
// some accounts, so a group that seems to hold only the user may hold others, and a list that
// ends in an error answers nothing.
//
// The ACL is read from the kernel's extended attribute "system.posix_acl_access" (one
// lgetxattr or fgetxattr, no link followed, version 2 of its fixed little-endian format), not
// through libacl: the rule needs only the entries, the attribute is read only when the mode's
// group bits allow write (without that, the mask keeps every named entry from writing), and
// no library is loaded into every mode for it. A filesystem that keeps no POSIX ACLs (NFSv4
// ACLs are of another kind) leaves the mode bits to decide.
//
// A path is judged as the kernel walks it (Walk): every folder it passes through, every link
// it follows, and where it ends. What leads to the home folder ($HOME, links resolved) is
// judged only for a path that ends outside it where it is root's: it is the administrator's
// (OpenSSH stops at the home for authorized_keys too), and so is what shows as the overflow
// uid where the agent runs in a user namespace that maps only part of the ids. A folder or
// link of any other account met on the way to the home counts as on any other path.
//
// Thread-safety: every function may be called from any thread; reading the account database
// is serialised inside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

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
  std::vector<Account> accounts;       // the accounts the account list shows
  std::vector<Account> unlisted;       // accounts a look-up by uid finds that the list leaves out
  std::vector<Group> groups;           // every group entry; several may share a gid
  std::vector<Group> unlisted_groups;  // groups a look-up by gid finds that the list leaves out
  bool list_fails = false;             // the account list ends in an error
};

// A group as the account database has it, seen from the effective user `me`.
struct GroupView {
  std::string name;                 // the group's name, or its number when it has none
  std::vector<std::string> others;  // who belongs to it besides root and `me`, sorted by name
  bool anyone = false;              // some account belongs to it
  bool own = false;                 // the effective user's own private group
  bool unreadable = false;          // the account or group list ended in an error
  bool ours() const { return own; }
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

// "(uid 2904, ann)", or "(uid 2904)" when the uid has no account name (the name shown escaped,
// text::Shown).
std::string OwnerText(uid_t uid, const Names& names = SystemNames());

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
// The same format written from `acl`, for setxattr.
std::string EncodeAcl(const std::vector<AclEntry>& acl);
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
//   "group 4242 (mode 0775), which no account in this machine's list belongs to, though members
//    can be added beyond that list"
// The first writer found is named, in that order. The sticky bit is not looked at.
std::string OtherWriters(const struct stat& st, const std::vector<AclEntry>& acl,
                         const Names& names = SystemNames());
// The same for the entry at `path` (no link followed; `st` its lstat) or held by `fd` (`st`
// its fstat), its ACL read where it counts.
Result<std::string> OtherWriters(const std::string& path, const struct stat& st);
Result<std::string> OtherWriters(int fd, const std::string& shown, const struct stat& st);

// Who besides root and us the default ACL of the folder at `path` (`st` its lstat) lets write
// what is made in it, through its mask: "user nobody (uid 65534)", "group staff", "other
// users"; empty when nobody or there is none. Errors as "getxattr <path>: <cause>".
Result<std::string> DefaultAclWriters(const std::string& path, const struct stat& st,
                                      const Names& names = SystemNames());

// The whole content of the file at `path`, walked as the kernel resolves it (Walk: the folders
// and links on the way, and where a link as its name leads, none of which anybody else may
// change) and read from the descriptor opened beneath them, once the file it opened is root's
// or the effective user's and nobody else may write it: the agent's own files that it reads
// again while it runs. Errors: the walk's problems, one a line, each with its advice; the
// open's or read's (a missing file's IsNotExist); "<path> is a file of another user (uid N,
// name); remove it: rm <path>" (EntryAdvice); "<path> can be written by <writers>; replace it:
// ..." (WriteAdvice).
Result<std::string> ReadOwnFile(const std::string& path);
// A folder of the agent's own files, walked once as ReadOwnFile walks the folder of a file
// (the problems worded for `what`, which lies below it), to read several files in it: each
// Read walks the file's name from the folder held open, and checks and reads the file as
// ReadOwnFile does.
class OwnFolder {
 public:
  static Result<OwnFolder> Open(const std::string& dir, const std::string& what);
  // The folder held by `fd` (shown as `shown`; `real` its path, links resolved), walked to by
  // whoever holds it: read from beneath it without walking to it again. The folder itself is
  // judged again as it stands (CheckFolder, the problem worded for `what`), since a chmod since
  // then counts; what leads to it no longer does.
  static Result<OwnFolder> Adopt(int fd, const std::string& shown, const std::string& real,
                                 const std::string& what);
  Result<std::string> Read(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::string shown_;  // the folder as given, made absolute
  std::string real_;   // its path, links resolved
  std::string home_;
};

// The home folder with its links resolved; empty without HOME, with a relative one, or when it
// cannot be resolved.
std::string ResolvedHome();

// How a refusal is worded by its caller. A refusal reads
//   "<folder> is owned by another user (uid N, name)<below>; <not_ours(folder)>"
//   "<folder> can be written by <writers><below>; run chmod go-w <folder>"
// for a folder of the effective user, and for one of root or another account
//   "...<below>; ask the owner of <folder> (uid N, name) to run chmod go-w <folder>, or
//   <elsewhere(folder)>"
// (with `sticky`, StickyAdvice in place of each chmod go-w).
struct Wording {
  std::string what;   // what lies below, for "<what> cannot be checked: <cause>"
  std::string below;  // ", so the data directory below it is not safe"
  // What the user can do instead, given the folder refused: "set HOME to your own home folder".
  std::function<std::string(const std::string& folder)> not_ours;
  std::function<std::string(const std::string& folder)> elsewhere;
  // How a missing name in a folder others may write is named: "<lead><target>, which does not
  // exist yet, ..." ("<L> leads to "); empty: "<target> does not exist yet, ...".
  std::string lead;
  // The words for a folder the walk cannot enter (`err` as open gave it), or empty for the
  // general "<what> cannot be checked: open <folder>: <cause>".
  std::function<std::string(const std::string& folder, int err)> unreachable;
  // Past a link of the user's own (not on the way to the home), every problem's advice is to
  // remove that link: what lies beyond it may be another account's, and the link is the
  // user's to remove.
  bool own_link_advice = false;
  // A folder of root's or another account's that others may write: its owner is asked to
  // run chmod go-w, or else `elsewhere`; false: only `elsewhere`.
  bool ask_owner = true;
  // A folder of the user's that others may write: "run chmod go-w F"; false (past a folder or
  // link of another account, through which the chmod would act): only `elsewhere`.
  bool own_chmod = true;
  // A folder that others may write is made sticky rather than closed (StickyAdvice): where what
  // the walk judges is only that nobody else may rename what lies in a folder on the way (a
  // run's folders), a sticky bit is all the rule asks, and a folder others are meant to write
  // (a team's) stays theirs to write. False: "chmod go-w", for a way to a folder the agent
  // keeps its own files in, where nothing of another account's belongs.
  bool sticky = false;
};

// What helps with a folder that others may write (`owner` its owner) where a sticky bit is all
// the chain rule asks of it: the folders on the way to a run's folders, and a folder an undo
// finds made in a folder others may write. Made sticky, only an entry's owner (or the folder's)
// may rename or remove what is in it, and whoever writes in it now keeps writing:
//   "run chmod +t F (or chmod go-w F if nobody else needs to write in it)"  (the user's own)
//   "ask the owner of F (uid N, name) to run chmod +t F"                    (root's, another's)
// every path quoted for the shell (base/advice.h). An undo's refusal of a folder a step made
// in such a folder (jobs/snapshot.cc, "F can be written by ..., so F/new may not be the folder
// job J used ...") can end with it, for the folder F: the bit keeps the names in F from then on,
// so the user is to look at what F/new holds before undoing again.
std::string StickyAdvice(const std::string& folder, uid_t owner);

// The folder's own verdict, worded as above; `st` is its lstat and `acl` its access ACL
// (AccessAcl). A link or anything else that is not a folder is refused: a resolved chain holds
// none unless it changed while it was checked.
Status CheckFolder(const std::string& folder, const struct stat& st,
                   const std::vector<AclEntry>& acl, const Wording& wording,
                   const Names& names = SystemNames());

// What a refused entry's owner or user can do about it. Every command in the advice is put
// together by base/advice.h, its paths quoted for the shell ("run chmod go-w '/home/my home'");
// for a path that holds a control character it gives none ("its name holds control characters;
// remove it by hand").
// Whether `folder` is a folder of the effective user's that nobody else may write, where a
// new name the advice makes cannot be made first by another account.
bool OursAlone(const std::string& folder);
// What advice that makes, renames or changes the name `path` waits for, as a lead to put before
// it: "" where the folder that holds it is the user's and nobody else may write it; where
// others may write it, until it is closed, after which nobody else can rename or make names in
// it: "once chmod go-w F has run, " where its own refusal advises that chmod in the same round
// (a folder that is not sticky, which the chain rule refuses), and with `close_sticky` "run
// chmod go-w F, then " for a sticky one, which the chain rule passes (its owner may rename what
// is in it, but others could make the new name first). nullopt elsewhere: a folder of root's
// or another account's, or a sticky one without `close_sticky`. With `sticky_refused`, for a
// folder refused even when sticky (the data directory, its jobs folder), whose own refusal
// advises the chmod in the same round: "once chmod go-w F has run, " sticky or not.
std::optional<std::string> OnceClosed(const std::string& path, bool close_sticky = false,
                                      bool sticky_refused = false);
// For an entry of root's or another account's at `path` (as spelled, not followed): in a
// folder of the user's own that nobody else may write, "move it aside: mv -T P P.old<otherwise>"
// (a rename works where removing a folder of another account's does not; P.old.2, P.old.3, ...
// where P.old exists, the first name that does not; P's name cut where P.old would be longer
// than a name may be; `-T` replaces what another account may have made under that name since,
// or fails on a folder holding something, and never moves P into it); the same in a sticky
// folder of the user's, which the chain rule passes and where nobody else can rename what was
// moved there; in a folder of the user's that others may write and is not sticky, "once chmod
// go-w F has run, move it aside: ..." (closed to others, nobody else can rename or make names
// in it; the refusal of F advises that chmod in the same round); for a name no command can
// give, "... move it aside by hand to P.old". Else, for a folder used without a home (`no_home`),
// "set HOME, or TMPDIR to a folder of your own", or "ask its owner (uid N, name) to remove it, or
// set HOME to a folder of your own".
std::string RemoveAdvice(const std::string& path, uid_t owner, bool no_home,
                         std::string_view otherwise);
// "move it aside: mv -T P P.old", led as RemoveAdvice leads it, for anything at `path` in a folder
// of the user's: an own file of the agent's that cannot be used (a folder in its place, one
// that is not what the agent wrote), kept rather than removed. nullopt where the folder that
// holds it is not the user's.
std::optional<std::string> MoveAsideAdvice(const std::string& path);
// For a regular file of root's or another account's at `path` (`st` its lstat) in a folder the
// agent keeps its files in, whose content is worth keeping though this account cannot read it
// (the ledger of a `sudo` start, 0600): moved aside beside that folder, since in it the file
// would still be refused, under a free name that fits ("<folder>-<name>.old", then ".old.2",
// ...; FreeName as RemoveAdvice's), where it stays for whoever can read it: "move it out of
// <what> to keep it: mv -T P Q", led by what both folders wait for (OnceClosed: the folder itself
// with `sticky_refused`; the one outside as RemoveAdvice leads it; "once chmod go-w F and chmod
// go-w G have run, " where both wait for a chmod advised in the same round). Where either is not
// the user's, EntryAdvice.
std::string MoveOutAdvice(const std::string& path, const struct stat& st, std::string_view what);
// For an entry of root's or another account's at `path` (`st` its lstat) inside a folder the
// agent keeps its files in, where moving it aside would leave it there: "remove it: rm P" for
// a file or link in a folder of the user's that nobody else may write (unlinking follows no
// link and makes no name), "once chmod go-w F has run, remove it: rm P" in a folder of the
// user's that others may write, else "ask its owner (uid N, name) to remove it" (a folder of
// another account's, whose entries the user cannot remove). With `copy`, for a file of root's
// that this account can read (a `sudo` edit left it root's, with the user's own words in it),
// the content is kept: "replace it with a copy of your own: rm -f P.new && (umask 077 && cp P
// P.new) && mv P.new P, then check what P holds (another account could have changed it)".
// With `sticky_refused`, led as OnceClosed leads it for a folder refused even when sticky.
std::string EntryAdvice(const std::string& path, const struct stat& st, bool copy = false,
                        bool sticky_refused = false);
// For a file that somebody else may write: a chmod keeps the same file, which a program that
// opened it for writing meanwhile still writes, so a copy of the user's own replaces it, made
// under umask 077 so that it is nobody else's to write whatever the user's umask:
// "replace it: rm -f F.new && (umask 077 && cp F F.new) && mv F.new F (...)" (F.new.2, ... where
// F.new exists; F's name cut where F.new would be longer than a name may be), led by what the
// folder waits for before a name is made in it (OnceClosed with `close_sticky`: "once chmod go-w
// D has run, replace it: ...").
std::string ReplaceAdvice(const std::string& file);
// The same for a file reached through the user's link `link`, made beside the link (in the
// folder of the user's own that holds it) and put in the link's place:
// "replace the link with a copy of your own: rm -f L.new && (umask 077 && cp L L.new) &&
// mv L.new L, then check what L holds (...)", led as ReplaceAdvice is.
std::string ReplaceLinkAdvice(const std::string& link);
// ReplaceAdvice for `file` where its folder is the user's alone (or `link` is empty), else
// ReplaceLinkAdvice for `link`: no new name in a folder others may create names in.
std::string WriteAdvice(const std::string& file, const std::string& link);

// The wording of refusals of a folder the agent keeps its own files in (`what`: "the data
// directory"): what helps with a folder of root's or another account's above it is a home of
// the user's own (or without one, another temporary folder, unless the folder is "/").
Wording DataWording(std::string_view what);
// The wording of refusals on the way to what a link of ours leads to: what helps is removing
// the link.
Wording LinkWording(const std::string& link);

// One walk of a path as the kernel resolves it: component by component from "/", each link
// followed where it is met (a relative one from the folder that holds it), ".." taken from
// where the walk has got to, at most 40 links. On the way it judges every folder it passes
// through by the chain rule (CheckFolder; the folders above the home are judged only when the
// walk ends outside it), and every link it follows, which must be root's or the effective
// user's. A path that ends at a name that does not exist is judged by the folder that would
// hold it: nobody else may create a name there, sticky or not (unless `create`, for a folder
// the agent makes itself and checks once made). The folders are held open on the way, and the
// end is given as the held folder that holds it and its name there, so that it is opened
// beneath the folders that passed.
struct WalkOptions {
  bool judge_end = false;  // the end, when a folder, is judged as one of the chain
  bool follow_end = true;  // a link as the last component is followed
  bool create = false;     // a missing end is the agent's to make (the chain rule only)
  // The folder a walk from a held folder (WalkFrom) starts in is judged as one of the chain
  // (Walk always judges "/"): whoever may rename what lies in it could have chosen what the
  // walk met below it.
  bool judge_start = false;
  // Only the links the walk follows are judged (each must be root's or the effective user's);
  // the folders it passes keep whatever owner and mode they have: a folder somebody named on
  // purpose, such as a team's shared one.
  bool links_only = false;
};
struct WalkEnd {
  UniqueFd folder;          // the folder that holds the end (O_PATH)
  std::string folder_path;  // its path, links resolved
  std::string name;         // the end's name in it; empty when the end is "/"
  std::string path;         // the end's path, links resolved (for a missing end: as spelled
                            // from the first missing name)
  bool exists = false;
  struct stat st = {};  // the end's lstat, when it exists
  UniqueFd self;        // the end itself, when it exists (O_PATH, no link followed)
  // A folder or link on the way that counted was another account's.
  bool foreign_above = false;
  // For a missing end: the missing name and the components after it, as the walk would have
  // met them ("..", and those of links' targets, included).
  std::vector<std::string> missing;
  // The first link of the user's own the walk followed past the home (or on a path outside
  // it), as met: what to remove when what lies beyond it is refused. Empty for none.
  std::string own_link;
  // The link, as met, whose target the end is (the path's last name was a link, or led through
  // links to the end) or, for a missing end, whose target holds the missing name: the first of
  // them the walk followed. Empty when the end is reached by its own name.
  std::string link;
};
// `problems` gets every problem found, worded by `wording`; the walk goes on past them. The
// error is why the walk could not go on: a folder that cannot be opened ("<what> cannot be
// checked: ...", or `wording.unreachable`'s words), a loop or more than 40 links, a file where
// a folder must be. `home` is the resolved home (ResolvedHome), empty for none.
Result<WalkEnd> Walk(const std::string& path, const Wording& wording, std::string_view home,
                     const WalkOptions& options, std::vector<Error>& problems,
                     const Names& names = SystemNames());
// The same from a folder held open (`at`, whose path is `at_path`, links resolved), for a
// path relative to it.
Result<WalkEnd> WalkFrom(int at, const std::string& at_path, const std::string& rel,
                         const Wording& wording, std::string_view home, const WalkOptions& options,
                         std::vector<Error>& problems, const Names& names = SystemNames());

// Makes what is missing of a walk's end (a missing end that Walk gave with `create`) beneath
// the folder the walk held, never by path after the check: each missing folder with mkdirat
// (0700) from the one made before it, then opened O_NOFOLLOW | O_DIRECTORY and checked to be
// the effective user's own. From a folder it made it takes every default-ACL entry's write that
// DefaultAclWriters would name, so the agent's own folders pass no write on to the files made
// in them later. A name that another account made first, or that turned into a link meanwhile,
// is named with its owner ("<p> was made by another user (uid N, name) while the agent made it;
// <elsewhere>", "<p> turned into a link of ... while the agent made it; ..."). Gives the last
// folder, opened O_RDONLY | O_DIRECTORY.
Result<UniqueFd> MakeMissing(const WalkEnd& end, const Wording& wording);
// Opens the folder `name` that the agent has just made in the folder held by `at` (or that
// turned up there after it was seen missing) with `flags`, O_DIRECTORY and O_NOFOLLOW, once it
// is the effective user's own: "<path> turned into a link[ of another user (uid N, name)] while
// the agent made it[; <advice>]", "<path> was made by another user (uid N, name) while the agent
// made it[; <advice>]", or the open's error ("open <path>: ...", IsNotExist when it is gone).
Result<UniqueFd> OpenMadeFolder(int at, const std::string& name, const std::string& path, int flags,
                                std::string_view advice);
// Walks `path` as Walk does for a folder the agent makes itself (`create`), and makes what is
// missing of it beneath the folders that passed (MakeMissing); an existing folder is left as it
// is. Errors: the walk's problems, one a line, worded for `what` ("the job records' folder").
Status MakeOwnFolder(const std::string& path, std::string_view what);

// Where the link at `link` leads, walked as the kernel would, when that does not exist (the
// rest of the path as spelled from the first missing name); nullopt when `link` is no link,
// or what it leads to exists or cannot be looked at. Given as it is to be shown (text::Shown).
std::optional<std::string> DanglingLinkTarget(const std::string& link);
// The refusal of a link that leads nowhere, for the agent not to make what it names: "<lead>L
// leads to T, which does not exist; create that folder or remove the link" where that folder
// would be made in a folder of the user's alone, with nothing refused on the way; else "...,
// which does not exist, in F, a folder of another user (uid N, name); remove the link L", or
// that first line and every problem of the way there (each ending "remove the link L").
// nullopt when `link` is no link, or what it leads to exists or cannot be looked at.
std::optional<std::string> DanglingLinkRefusal(const std::string& link, std::string_view lead);

// Problems as one error, one a line, each as it is to be shown (text::Shown), at most ten, then
// "and 1 more problem" or "and N more problems".
Error JoinProblems(const std::vector<std::string>& problems);
// A refusal of one line as it is to be shown (text::Shown), its identities kept.
Error ShownError(const Error& e);
Error JoinProblems(const std::vector<Error>& problems);

// "0777": the permission bits with the set-id and sticky bits, four octal digits.
std::string ModeText(mode_t mode);

}  // namespace vesk::safe
