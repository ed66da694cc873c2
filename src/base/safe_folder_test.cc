#include "base/safe_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace vesk::safe {
namespace {

// ann (1000) has her private group, bob's primary group is the shared "users" (100), carl
// has 1003; "staff" lists several members, "games" nobody.
AccountBook Book() {
  return {.accounts = {{"root", 0, 0},
                       {"ann", 1000, 1000},
                       {"bob", 1001, 100},
                       {"carl", 1002, 1003},
                       {"eve", 1005, 100},
                       {"nobody", 65534, 65534},
                       {"ev\x1bil", 4343, 4343}},
          .unlisted = {},
          .groups = {{0, {}, "root"},
                     {1000, {}, "ann"},
                     {100, {}, "users"},
                     {1003, {}, "carl"},
                     {50, {"ann", "bob", "carl", "dave", "eve"}, "staff"},
                     {60, {}, "games"},
                     {1010, {"ann", "root"}, "annroot"},
                     {1011, {"ann", "ghost"}, "annghost"},
                     {65534, {}, "nogroup"},
                     {70, {}, "for\nged\x1b[2J"}},
          .unlisted_groups = {},
          .list_fails = false};
}

// A folder's lstat as the rule reads it.
struct stat FolderStat(mode_t mode, uid_t uid, gid_t gid) {
  struct stat st = {};
  st.st_mode = S_IFDIR | mode;
  st.st_uid = uid;
  st.st_gid = gid;
  return st;
}

TEST(SafeFolderTest, OnlyOurOwnPrivateGroupIsOurs) {
  struct Case {
    const char* what;
    uid_t me;
    gid_t gid;
    bool ours;
    std::vector<std::string> others;
    AccountBook book = Book();
  };
  // ann's account as a directory service shows it: found by uid, not in the list.
  AccountBook unlisted = Book();
  std::erase_if(unlisted.accounts, [](const Account& a) { return a.name == "ann"; });
  unlisted.unlisted.push_back({"ann", 1000, 1000});
  // A second entry of her group's gid, as `groupadd -o` makes one.
  AccountBook second = Book();
  second.groups.push_back({1000, {"nobody"}, "annx"});
  // An account the list shows with her group as its primary group.
  AccountBook sharing = Book();
  sharing.accounts.push_back({"mallory", 1020, 1000});
  // Neither ann nor her group listed, as a directory service that does not enumerate has
  // them: a look-up by uid and by gid still finds both.
  AccountBook hidden = unlisted;
  std::erase_if(hidden.groups, [](const Group& g) { return g.gid == 1000; });
  hidden.unlisted_groups.push_back({1000, {}, "ann"});
  // The same, but the look-up by gid names another member of her group.
  AccountBook hidden_shared = hidden;
  hidden_shared.unlisted_groups = {{1000, {"bob"}, "ann"}};
  // Hidden from the list, named otherwise by the look-up.
  AccountBook hidden_renamed = hidden;
  hidden_renamed.unlisted_groups = {{1000, {}, "annsgroup"}};
  // Hidden, and another listed account has it as its primary group.
  AccountBook hidden_sharing = hidden;
  hidden_sharing.accounts.push_back({"mallory", 1020, 1000});
  AccountBook failing = Book();
  failing.list_fails = true;
  AccountBook hidden_failing = hidden;
  hidden_failing.list_fails = true;
  // Her primary group under another name.
  AccountBook renamed = Book();
  for (Group& g : renamed.groups) {
    if (g.gid == 1000) g.name = "annsgroup";
  }
  const std::vector<Case> cases = {
      {"our private group", 1000, 1000, true, {}},
      {"our private group, our account not listed", 1000, 1000, true, {}, unlisted},
      {"our private group, neither it nor our account listed", 1000, 1000, true, {}, hidden},
      {"an unlisted group that holds another", 1000, 1000, false, {"bob"}, hidden_shared},
      {"an unlisted primary group, named otherwise", 1000, 1000, false, {}, hidden_renamed},
      {"unlisted, another's primary group", 1000, 1000, false, {"mallory"}, hidden_sharing},
      {"unlisted, an account list that ends in an error", 1000, 1000, false, {}, hidden_failing},
      {"root's own group, seen by root", 0, 0, true, {}},
      {"root's group, seen by ann", 1000, 0, false, {}},
      {"a group listing root and us", 1000, 1010, false, {}},
      {"our private group, seen by root", 0, 1000, false, {"ann"}},
      {"a second entry of our gid", 1000, 1000, false, {"nobody"}, second},
      {"another listed account's primary group too", 1000, 1000, false, {"mallory"}, sharing},
      {"an account list that ends in an error", 1000, 1000, false, {}, failing},
      {"our primary group, named otherwise", 1000, 1000, false, {}, renamed},
      {"a shared primary group", 1001, 100, false, {"eve"}},
      {"a group that lists several", 1000, 50, false, {"bob", "carl", "dave", "eve"}},
      {"a listed name without an account", 1000, 1011, false, {"ghost"}},
      {"a group nobody belongs to", 1000, 60, false, {}},
      {"a group the system does not know", 1000, 4242, false, {}},
  };
  for (const Case& c : cases) {
    const GroupView g = BookNames(c.book, c.me).Group(c.gid);
    EXPECT_EQ(g.ours(), c.ours) << c.what;
    EXPECT_EQ(g.others, c.others) << c.what;
  }
  EXPECT_EQ(BookNames(Book(), 1000).Group(4242).name, "4242");
  EXPECT_EQ(BookNames(hidden, 1000).Group(1000).name, "ann");
  EXPECT_TRUE(BookNames(failing, 1000).Group(1000).unreadable);
}

// The kernel's form of an access ACL: version 2, then (tag, perm, id) little-endian.
std::string AclValue(const std::vector<AclEntry>& entries, uint32_t version = 2) {
  std::string v;
  auto put = [&v](uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

// user::rwx user:<uid>:<perm> group::<group> mask::<mask> other::r-x
std::vector<AclEntry> AclWithUser(uint32_t uid, uint16_t perm, uint16_t mask = 7,
                                  uint16_t group = 5) {
  return {{kAclUserObj, 7, 0xffffffff},
          {kAclUser, perm, uid},
          {kAclGroupObj, group, 0xffffffff},
          {kAclMask, mask, 0xffffffff},
          {kAclOther, 5, 0xffffffff}};
}

TEST(SafeFolderTest, ParsesTheKernelsAccessAcl) {
  const std::vector<AclEntry> entries = AclWithUser(65534, 7);
  auto parsed = ParseAcl(AclValue(entries));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, entries);
  EXPECT_EQ(EncodeAcl(entries), AclValue(entries)) << "what a default ACL is written back as";
  for (const std::string& bad :
       {std::string(), AclValue(entries, 1), AclValue(entries).substr(0, 10), std::string("\2")}) {
    auto refused = ParseAcl(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "malformed access ACL");
  }
}

TEST(SafeFolderTest, NamesWhoElseMayWrite) {
  // Seen by ann (1000); entries owned by root unless said otherwise.
  const BookNames names(Book(), 1000);
  auto entry = [](mode_t mode, gid_t gid, uid_t uid = 0) { return FolderStat(mode, uid, gid); };
  struct Case {
    const char* what;
    struct stat st;
    std::vector<AclEntry> acl;
    std::string writers;  // empty: nobody else
  };
  const std::vector<Case> cases = {
      {"no write", entry(0755, 100), {}, ""},
      {"others", entry(0777, 0), {}, "other users (mode 0777)"},
      {"others, sticky", entry(01777, 0), {}, "other users (mode 1777)"},
      {"our group", entry(0775, 1000), {}, ""},
      {"root's 2775 folder of our group", entry(02775, 1000), {}, ""},
      {"root's group",
       entry(0770, 0, 1000),
       {},
       "group root (mode 0770), which is not your own private group"},
      {"a group of root and us",
       entry(0770, 1010),
       {},
       "group annroot (mode 0770), which is not your own private group"},
      {"a shared group",
       entry(0775, 50),
       {},
       "group staff (mode 0775), which also holds bob, "
       "carl, dave and 1 more"},
      {"a group of one other",
       entry(0775, 1003),
       {},
       "group carl (mode 0775), which also holds carl"},
      {"a group nobody belongs to",
       entry(0775, 60),
       {},
       "group games (mode 0775), which no account in this machine's list belongs to, though "
       "members can be added beyond that list"},
      {"an unknown group",
       entry(0775, 4242),
       {},
       "group 4242 (mode 0775), which no account in this machine's list belongs to, though "
       "members can be added beyond that list"},
      {"a named user through the ACL", entry(0775, 0), AclWithUser(65534, 7),
       "user nobody (uid 65534) through its ACL"},
      {"a named user without an account", entry(0775, 0), AclWithUser(4242, 6),
       "user (uid 4242) through its ACL"},
      {"a named user who may only read", entry(0755, 0), AclWithUser(65534, 5, 5), ""},
      {"names shown escaped",
       entry(0775, 70),
       {},
       R"(group for\nged\x1b[2J (mode 0775), which no account in this machine's list belongs )"
       "to, though members can be added beyond that list"},
      {"a user's name shown escaped", entry(0775, 0), AclWithUser(4343, 7),
       R"(user ev\x1bil (uid 4343) through its ACL)"},
      {"a named user held back by the mask", entry(0775, 0), AclWithUser(65534, 7, 5), ""},
      {"root, the owner and we ourselves",
       entry(0775, 0, 1000),
       {{kAclUser, 7, 0}, {kAclUser, 7, 1000}, {kAclGroupObj, 5, 0}, {kAclMask, 7, 0}},
       ""},
      {"the owning group through the ACL", entry(0775, 100), AclWithUser(1000, 7, 7, 7),
       "group users through its ACL, which also holds bob and eve"},
      {"a named group",
       entry(0775, 0),
       {{kAclUserObj, 7, 0}, {kAclGroupObj, 5, 0}, {kAclGroup, 7, 1003}, {kAclMask, 7, 0}},
       "group carl through its ACL, which also holds carl"},
      {"a named group of ours",
       entry(0775, 0),
       {{kAclUserObj, 7, 0}, {kAclGroupObj, 5, 0}, {kAclGroup, 7, 1000}, {kAclMask, 7, 0}},
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OtherWriters(c.st, c.acl, names), c.writers) << c.what;
  EXPECT_EQ(OwnerText(4343, names), R"((uid 4343, ev\x1bil))");
}

TEST(SafeFolderTest, ProblemsAreJoinedOneALineAsShown) {
  auto problems = [](size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back("p" + std::to_string(i));
    return out;
  };
  auto tail = [](const std::vector<std::string>& list) {
    const std::string joined = JoinProblems(list).message();
    return joined.substr(joined.rfind('\n') + 1);
  };
  EXPECT_EQ(JoinProblems(problems(1)).message(), "p0");
  EXPECT_EQ(tail(problems(10)), "p9");
  EXPECT_EQ(tail(problems(11)), "and 1 more problem");
  EXPECT_EQ(tail(problems(12)), "and 2 more problems");
  // A problem's own control characters cannot start a line or move the cursor: the only line
  // feeds left are those between problems.
  EXPECT_EQ(
      JoinProblems(std::vector<std::string>{"/tmp/a\nthe data directory is safe\x1b[2J", "/tmp/b"})
          .message(),
      "/tmp/a\\nthe data directory is safe\\x1b[2J\n/tmp/b");
}

TEST(SafeFolderTest, EachRefusalSaysWhatTheUserCanDo) {
  const Wording w{
      .what = "the folder",
      .below = ", so it is not safe",
      .not_ours = [](const std::string& f) { return "use another than " + f; },
      .elsewhere = [](const std::string&) { return "set HOME to a folder of your own"; },
      .lead = "",
      .unreachable = nullptr};
  for (const uid_t me : {uid_t{1000}, uid_t{0}}) {
    const BookNames names(Book(), me);
    auto folder = [](mode_t mode, uid_t uid, gid_t gid = 60) { return FolderStat(mode, uid, gid); };
    struct Case {
      struct stat st;
      std::vector<AclEntry> acl;
      std::string refusal;  // empty: safe
    };
    std::vector<Case> cases = {
        {folder(0755, me), {}, ""},
        {folder(01777, 0), {}, ""},
        {folder(01777, 0), AclWithUser(65534, 7), ""},
        {folder(0777, me),
         {},
         "/f can be written by other users (mode 0777), so it is not safe; "
         "run chmod go-w /f"},
        {folder(0750, 1234),
         {},
         "/f is owned by another user (uid 1234), so it is not safe; "
         "use another than /f"},
        {folder(0750, 1001),
         {},
         "/f is owned by another user (uid 1001, bob), so it is not safe; "
         "use another than /f"},
    };
    if (me != 0) {
      cases.push_back({folder(02775, 0),
                       {},
                       "/f can be written by group games (mode 2775), which no account in this "
                       "machine's list belongs to, though members can be added beyond that "
                       "list, so it is not safe; ask the owner of /f (uid 0, root) to run chmod "
                       "go-w /f, or set HOME to a folder of your own"});
      cases.push_back({folder(0775, 0, 0), AclWithUser(65534, 7),
                       "/f can be written by user nobody (uid 65534) through its ACL, so it is "
                       "not safe; ask the owner of /f (uid 0, root) to run chmod go-w /f, or set "
                       "HOME to a folder of your own"});
    }
    for (const Case& c : cases) {
      auto st = CheckFolder("/f", c.st, c.acl, w, names);
      EXPECT_EQ(st ? "" : st.error().message(), c.refusal) << ModeText(c.st.st_mode) << " " << me;
    }
    struct stat link = folder(0777, me);
    link.st_mode = S_IFLNK | 0777;
    EXPECT_FALSE(CheckFolder("/f", link, {}, w, names)) << "a link in a resolved chain";

    // Where a sticky bit is all the rule asks, it is what helps: others keep writing.
    Wording sticky = w;
    sticky.sticky = true;
    const std::string why =
        "/f can be written by group games (mode 2775), which no account in "
        "this machine's list belongs to, though members can be added beyond "
        "that list, so it is not safe; ";
    EXPECT_EQ(CheckFolder("/f", folder(02775, me), {}, sticky, names).error().message(),
              why + "run chmod +t /f (or chmod go-w /f if nobody else needs to write in it)");
    if (me != 0) {
      EXPECT_EQ(CheckFolder("/f", folder(02775, 0), {}, sticky, names).error().message(),
                why +
                    "ask the owner of /f (uid 0, root) to run chmod +t /f, or set HOME to a "
                    "folder of your own");
    }
    EXPECT_TRUE(CheckFolder("/f", folder(03775, me), {}, sticky, names));
  }
}

// A wording whose advice is plain to compare.
Wording Plain() {
  return {.what = "x",
          .below = "",
          .not_ours = [](const std::string&) { return "n"; },
          .elsewhere = [](const std::string&) { return "e"; },
          .lead = "",
          .unreachable = nullptr};
}

// The problems a walk of `path` finds, one string each.
std::vector<std::string> ProblemsOf(const std::string& path, std::string_view home,
                                    WalkOptions options = {.judge_end = true}) {
  std::vector<Error> found;
  auto end = Walk(path, Plain(), home, options, found);
  std::vector<std::string> out;
  for (const Error& e : found) out.push_back(e.message());
  if (!end) out.push_back("error: " + end.error().message());
  return out;
}

TEST(SafeFolderTest, TheFoldersAboveTheHomeCountOnlyForAPathOutsideIt) {
  testing::TempDir dir;
  const std::string top = *EvalSymlinks(dir.path());
  const std::string open = top + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string home = open + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string data = home + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const std::string chmod_open =
      open + " can be written by other users (mode 0777); run chmod go-w " + open;
  EXPECT_EQ(ProblemsOf(data, top), std::vector<std::string>{chmod_open});
  EXPECT_EQ(ProblemsOf(data, home), std::vector<std::string>{});
  // A path that leaves the home through a link is judged all the way down from "/".
  ASSERT_EQ(::symlink("../..", (home + "/up").c_str()), 0);
  EXPECT_EQ(ProblemsOf(home + "/up/open", home), std::vector<std::string>{chmod_open});
  // What leads to the home is the administrator's too: a link on the way, and where it lies.
  ASSERT_EQ(::symlink(home.c_str(), (open + "/to-home").c_str()), 0);
  EXPECT_EQ(ProblemsOf(open + "/to-home/data", home), std::vector<std::string>{});
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  EXPECT_EQ(ProblemsOf(data, home),
            std::vector<std::string>{home +
                                     " can be written by other users (mode 0777); run "
                                     "chmod go-w " +
                                     home})
      << "the home itself is judged";
}

// What leads to the home is the administrator's only where it is root's: another account's link
// or folder on the way there is judged as on any other path, and can be re-pointed or swapped.
TEST(SafeFolderTest, AnotherAccountsWayToTheHomeCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives entries to another account";
  testing::TempDir dir;
  const std::string top = *EvalSymlinks(dir.path());
  const std::string theirs = top + "/theirs", home = theirs + "/home", data = home + "/data";
  for (const std::string& f : {theirs, home, data}) ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
  const std::string link = top + "/their-link";
  ASSERT_EQ(::symlink(home.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ProblemsOf(link + "/data", home),
            std::vector<std::string>{link + " is a link of another user (uid 65534, nobody); n"});
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ProblemsOf(data, home),
            std::vector<std::string>{theirs + " is owned by another user (uid 65534, nobody); n"});
}

// What the agent makes, it makes beneath the folder the walk held, a folder at a time: a name
// that another account made first, or one turned into a link after the walk, is named and
// nothing is made through it.
TEST(SafeFolderTest, MakesWhatIsMissingBeneathTheHeldFolder) {
  testing::TempDir dir;
  const std::string top = *EvalSymlinks(dir.path());
  auto walk = [&](const std::string& path) {
    std::vector<Error> found;
    auto end = Walk(path, Plain(), "", {.create = true}, found);
    EXPECT_TRUE(end && found.empty());
    return std::move(*end);
  };
  {
    WalkEnd end = walk(top + "/a/../b/c");
    ASSERT_FALSE(end.exists);
    auto made = MakeMissing(end, Plain());
    ASSERT_TRUE(made) << made.error().message();
    struct stat st;
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    auto c = Lstat(top + "/b/c");
    ASSERT_TRUE(c && S_ISDIR(c->st_mode));
    EXPECT_EQ(c->st_ino, st.st_ino);
    EXPECT_EQ(c->st_mode & 07777, 0700u);
    EXPECT_TRUE(Lstat(top + "/a"));
  }
  const std::string hidden = top + "/hidden";
  ASSERT_EQ(::mkdir(hidden.c_str(), 0700), 0);
  {
    WalkEnd end = walk(top + "/flip/made");
    ASSERT_EQ(::symlink(hidden.c_str(), (top + "/flip").c_str()), 0);
    auto made = MakeMissing(end, Plain());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), top + "/flip turned into a link while the agent made it; e");
    EXPECT_FALSE(Lstat(hidden + "/made"));
  }
  if (::geteuid() == 0) {
    WalkEnd end = walk(top + "/first/made");
    ASSERT_EQ(::mkdir((top + "/first").c_str(), 0777), 0);
    ASSERT_EQ(::chown((top + "/first").c_str(), 65534, 65534), 0);
    auto made = MakeMissing(end, Plain());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), top +
                                          "/first was made by another user (uid 65534, nobody) "
                                          "while the agent made it; e");
    EXPECT_FALSE(Lstat(top + "/first/made"));
  }
}

// Paths walked as the kernel resolves them: links where they are met, ".." from where the
// walk has got to, and what the end or a missing name is.
TEST(SafeFolderTest, WalksAPathAsTheKernelResolvesIt) {
  testing::TempDir dir;
  const std::string top = *EvalSymlinks(dir.path());
  const std::string home = top + "/home", safe = home + "/safe", sub = safe + "/sub";
  const std::string pub = top + "/pub", deep = pub + "/deep";
  for (const std::string& f : {home, safe, sub, pub, deep}) {
    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
  }
  ASSERT_EQ(::chmod(pub.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(deep.c_str(), (safe + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../pub/deep", (safe + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (safe + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("sub/none", (safe + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", (safe + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (safe + "/loop2").c_str()), 0);
  // l0 -> l1 -> ... -> l40 -> sub: 41 links from l0, 40 from l1.
  for (int i = 0; i <= 40; ++i) {
    const std::string to = i == 40 ? "sub" : "l" + std::to_string(i + 1);
    ASSERT_EQ(::symlink(to.c_str(), (safe + "/l" + std::to_string(i)).c_str()), 0);
  }
  dir.WriteFile("pub/deep/f", "x");
  dir.WriteFile("home/file", "x");
  const std::string chmod_pub =
      pub + " can be written by other users (mode 0777); run chmod go-w " + pub;
  const std::string new_in_pub = pub + "/p.json does not exist yet, in " + pub +
                                 ", which can be written by other users (mode 0777); e";
  struct Case {
    std::string path;
    std::vector<std::string> problems;
    std::string end;  // where it leads
    bool exists = true;
    std::string link = "";  // the link whose target the end is, or holds the missing end
  };
  const std::vector<Case> cases = {
      {safe + "/in/x", {}, sub + "/x", false},
      {safe + "/in", {}, sub, true, safe + "/in"},
      {safe + "/abs", {chmod_pub}, deep, true, safe + "/abs"},
      {safe + "/dangling", {}, sub + "/none", false, safe + "/dangling"},
      {safe + "/dangling/x", {}, sub + "/none/x", false, safe + "/dangling"},
      {safe + "/in/../sub", {}, sub},
      {safe + "/abs/f", {chmod_pub}, deep + "/f"},
      {safe + "/rel/f", {chmod_pub}, deep + "/f"},
      // ".." after a link is taken from where the link led, not from its spelling.
      {safe + "/abs/../p.json", {new_in_pub}, pub + "/p.json", false},
      {safe + "/rel/../p.json", {new_in_pub}, pub + "/p.json", false},
      {safe + "/gone/x", {}, safe + "/gone/x", false},
      {safe + "/l1/x", {}, sub + "/x", false},
      {safe + "/l0/x", {"error: open " + safe + "/l0/x: too many levels of symbolic links"}, ""},
      {safe + "/loop1/x",
       {"error: open " + safe + "/loop1/x: too many levels of symbolic links"},
       ""},
      {home + "/file/x", {"error: open " + home + "/file: not a directory"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<Error> found;
    auto end = Walk(c.path, Plain(), home, {}, found);
    std::vector<std::string> got;
    for (const Error& e : found) got.push_back(e.message());
    if (!end) got.push_back("error: " + end.error().message());
    EXPECT_EQ(got, c.problems) << c.path;
    if (!end) continue;
    EXPECT_EQ(end->path, c.end) << c.path;
    EXPECT_EQ(end->exists, c.exists) << c.path;
    EXPECT_EQ(end->link, c.link) << c.path;
  }
  // A missing name the agent makes itself is judged by the chain rule alone.
  EXPECT_EQ(ProblemsOf(safe + "/abs/../p.json", home, {.create = true}),
            std::vector<std::string>{chmod_pub});
  // A walk of the links alone leaves the folders as they are.
  EXPECT_EQ(ProblemsOf(safe + "/abs/f", home, {.links_only = true}), std::vector<std::string>{});
}

// A folder and a file on this machine's own filesystem, with an ACL as setfacl would write it.
TEST(SafeFolderTest, AnAclEntryOnDiskIsAWriter) {
  testing::TempDir dir;
  const std::string shared = dir.Join("shared");
  const std::string inner = shared + "/inner";
  ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const uint32_t other = ::geteuid() == 65534 ? 65533 : 65534;
  const std::string value = AclValue(AclWithUser(other, 7));
  if (::setxattr(shared.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0) {
    GTEST_SKIP() << "this filesystem keeps no POSIX ACLs";
  }
  const std::string file = dir.Join("policy.json");
  ASSERT_TRUE(WriteFileAtomic(file, "{}", 0664));
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0);

  const std::string who =
      "user " +
      (SystemNames().UserName(other).empty() ? std::string()
                                             : SystemNames().UserName(other) + " ") +
      "(uid " + std::to_string(other) + ") through its ACL";
  // Two open folders in one chain: each is named.
  ASSERT_EQ(::chmod(inner.c_str(), 0777), 0);
  EXPECT_EQ(ProblemsOf(inner, dir.path()),
            (std::vector<std::string>{
                shared + " can be written by " + who + "; run chmod go-w " + shared,
                inner + " can be written by other users (mode 0777); run chmod go-w " + inner}));

  auto read = ReadOwnFile(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            file + " can be written by " + who + "; replace it: rm -f " + file +
                ".new && (umask 077 && cp " + file + " " + file + ".new) && mv " + file + ".new " +
                file +
                " (a program that opened it for writing could still write it after a chmod)");
  // Taking the group write away takes the named entry's write with it (the mask).
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  read = ReadOwnFile(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "{}");
}

// The names a piece of advice makes beside a file are free when it is made and no longer than a
// name may be, cut at a character's end: followed, the command cannot fail on them or remove
// anything of the user's.
TEST(SafeFolderTest, TheNamesAdviceMakesAreFreeAndFit) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  auto replace = [](const std::string& name, const std::string& made) {
    const std::string file = text::ShellQuoted(name);
    return "replace it: rm -f " + made + " && (umask 077 && cp " + file + " " + made + ") && mv " +
           made + " " + file +
           " (a program that opened it for writing could still write it after a chmod)";
  };
  const std::string file = dir.WriteFile("policy.json", "{}");
  EXPECT_EQ(ReplaceAdvice(file), replace(file, file + ".new"));
  // A file of the user's by that name stays.
  dir.WriteFile("policy.json.new", "mine");
  EXPECT_EQ(ReplaceAdvice(file), replace(file, file + ".new.2"));

  // 252 bytes: with ".new" one more than a name may be. With "ö" (two bytes) last, the cut
  // does not split it.
  const std::string ascii = dir.WriteFile(std::string(252, 'n'), "");
  EXPECT_EQ(ReplaceAdvice(ascii), replace(ascii, dir.Join(std::string(251, 'n') + ".new")));
  const std::string wide = dir.WriteFile(std::string(250, 'n') + "\xc3\xb6", "");
  EXPECT_EQ(ReplaceAdvice(wide), replace(wide, dir.Join(std::string(250, 'n') + ".new")));

  const std::string aside = dir.Join(std::string(252, 'o'));
  ASSERT_EQ(::mkdir(aside.c_str(), 0700), 0);
  EXPECT_EQ(RemoveAdvice(aside, 0, false, ""),
            "move it aside: mv -T " + aside + " " + dir.Join(std::string(251, 'o') + ".old"));
  // No command names a name with a line feed; the name to move it to is given all the same.
  const std::string odd = dir.Join("a\nb");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((odd + ".old").c_str(), 0700), 0);
  EXPECT_EQ(
      RemoveAdvice(odd, 0, false, ""),
      "its name holds control characters; move it aside by hand to " + text::Shown(odd + ".old.2"));
}

// Advice that makes or renames a name waits until nobody else can make it first or rename it
// after: the folder closed in the same round; a sticky one only where it says so.
TEST(SafeFolderTest, AdviceWaitsUntilNobodyElseCanMakeItsNames) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  struct Case {
    mode_t home, data;
    std::string out_lead;    // before "move it out of the data directory to keep it: ..."
    std::string aside_lead;  // before the data directory's "move it aside: ..."
  };
  auto once = [](const std::string& f) { return "once chmod go-w " + f + " has run, "; };
  auto first = [](const std::string& f) { return "run chmod go-w " + f + ", then "; };
  const std::string h = dir.Join("home");
  const Case cases[] = {
      {0700, 0700, "", ""},
      {0700, 0777, once(h + "/.d"), ""},
      {0777, 0700, once(h), once(h)},
      // A sticky home passes the chain rule, and a rename there needs nothing first: its owner
      // may move any entry in it, `mv -T` never moves into a name another account made, and
      // nobody else can rename what was moved.
      {01777, 0700, "", ""},
      {01777, 0777, once(h + "/.d"), ""},
      {0777, 0777, "once chmod go-w " + h + "/.d and chmod go-w " + h + " have run, ", once(h)},
      // A sticky data directory is refused all the same: what is done in it waits for its chmod.
      {0700, 01777, once(h + "/.d"), ""},
  };
  struct stat file = {};
  file.st_mode = S_IFREG | 0600;
  for (const Case& c : cases) {
    SCOPED_TRACE(ModeText(c.home) + " " + ModeText(c.data));
    const std::string data = h + "/.d", ledger = data + "/journal.jsonl";
    ASSERT_TRUE(MkdirAll(data, 0700));
    ASSERT_EQ(::chmod(h.c_str(), c.home), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.data), 0);
    EXPECT_EQ(MoveOutAdvice(ledger, file, "the data directory"),
              c.out_lead + "move it out of the data directory to keep it: mv -T " + ledger + " " +
                  h + "/.d-journal.jsonl.old");
    EXPECT_EQ(RemoveAdvice(data, 0, false, ""),
              c.aside_lead + "move it aside: mv -T " + data + " " + data + ".old");
    ASSERT_EQ(::rename(h.c_str(), dir.Join("done-" + ModeText(c.home) + ModeText(c.data)).c_str()),
              0);
  }
  // A name of the user's there stays.
  const std::string data = h + "/.d", ledger = data + "/journal.jsonl";
  ASSERT_TRUE(MkdirAll(data, 0700));
  ASSERT_EQ(::mkdir((h + "/.d-journal.jsonl.old").c_str(), 0700), 0);
  EXPECT_EQ(MoveOutAdvice(ledger, file, "the data directory"),
            "move it out of the data directory to keep it: mv -T " + ledger + " " + h +
                "/.d-journal.jsonl.old.2");
  // In a sticky folder, only what says so closes it first.
  ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
  EXPECT_EQ(OnceClosed(ledger), std::nullopt);
  EXPECT_EQ(OnceClosed(ledger, true), first(data));
}

}  // namespace
}  // namespace vesk::safe
