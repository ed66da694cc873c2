#include "base/safe_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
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
                       {"nobody", 65534, 65534}},
          .groups = {{0, {}, "root"},
                     {1000, {}, "ann"},
                     {100, {}, "users"},
                     {1003, {}, "carl"},
                     {50, {"ann", "bob", "carl", "dave", "eve"}, "staff"},
                     {60, {}, "games"},
                     {1010, {"ann", "root"}, "annroot"},
                     {1011, {"ann", "ghost"}, "annghost"},
                     {65534, {}, "nogroup"}}};
}

// A folder's lstat as the rule reads it.
struct stat FolderStat(mode_t mode, uid_t uid, gid_t gid) {
  struct stat st = {};
  st.st_mode = S_IFDIR | mode;
  st.st_uid = uid;
  st.st_gid = gid;
  return st;
}

TEST(SafeFolderTest, AGroupIsOursWhenOnlyRootAndWeBelongToIt) {
  struct Case {
    const char* what;
    uid_t me;
    gid_t gid;
    bool ours;
    std::vector<std::string> others;
  };
  const std::vector<Case> cases = {
      {"our private group", 1000, 1000, true, {}},
      {"root's group, seen by ann", 1000, 0, true, {}},
      {"a group listing root and us", 1000, 1010, true, {}},
      {"our private group, seen by root", 0, 1000, false, {"ann"}},
      {"a shared primary group", 1001, 100, false, {"eve"}},
      {"a group that lists several", 1000, 50, false, {"bob", "carl", "dave", "eve"}},
      {"a listed name without an account", 1000, 1011, false, {"ghost"}},
      {"a group nobody belongs to", 1000, 60, false, {}},
      {"a group the system does not know", 1000, 4242, false, {}},
  };
  for (const Case& c : cases) {
    const GroupView g = BookNames(Book(), c.me).Group(c.gid);
    EXPECT_EQ(g.ours(), c.ours) << c.what;
    EXPECT_EQ(g.others, c.others) << c.what;
  }
  EXPECT_EQ(BookNames(Book(), 1000).Group(4242).name, "4242");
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
      {"a group of root and us", entry(0770, 0, 1000), {}, ""},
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
       "group games (mode 0775), which no account belongs to"},
      {"an unknown group",
       entry(0775, 4242),
       {},
       "group 4242 (mode 0775), which no account belongs to"},
      {"a named user through the ACL", entry(0775, 0), AclWithUser(65534, 7),
       "user nobody (uid 65534) through its ACL"},
      {"a named user without an account", entry(0775, 0), AclWithUser(4242, 6),
       "user (uid 4242) through its ACL"},
      {"a named user who may only read", entry(0755, 0), AclWithUser(65534, 5, 5), ""},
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
}

TEST(SafeFolderTest, TheChainEndsAtTheHomeWhenThePathLiesInIt) {
  struct Case {
    const char* real;
    const char* home;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"/home/ann/.orvelvesk", "/home/ann", {"/home/ann", "/home/ann/.orvelvesk"}},
      {"/home/ann", "/home/ann", {"/home/ann"}},
      {"/home/annex/w", "/home/ann", {"/", "/home", "/home/annex", "/home/annex/w"}},
      {"/srv/ws/out", "", {"/", "/srv", "/srv/ws", "/srv/ws/out"}},
      {"/srv/ws", "/", {"/", "/srv", "/srv/ws"}},
      {"/", "/home/ann", {"/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ChainOf(c.real, c.home), c.chain) << c.real;
}

TEST(SafeFolderTest, EachRefusalSaysWhatTheUserCanDo) {
  const Wording w{
      .what = "the folder",
      .below = ", so it is not safe",
      .not_ours = [](const std::string& f) { return "use another than " + f; },
      .elsewhere = [](const std::string&) { return "set HOME to a folder of your own"; }};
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
    };
    if (me != 0) {
      cases.push_back({folder(02775, 0),
                       {},
                       "/f can be written by group games (mode 2775), which no account belongs "
                       "to, so it is not safe; ask the owner of /f (uid 0) to run chmod go-w "
                       "/f, or set HOME to a folder of your own"});
      cases.push_back({folder(0775, 0, 0), AclWithUser(65534, 7),
                       "/f can be written by user nobody (uid 65534) through its ACL, so it is "
                       "not safe; ask the owner of /f (uid 0) to run chmod go-w /f, or set HOME "
                       "to a folder of your own"});
    }
    for (const Case& c : cases) {
      auto st = CheckFolder("/f", c.st, c.acl, w, names);
      EXPECT_EQ(st ? "" : st.error().message(), c.refusal) << ModeText(c.st.st_mode) << " " << me;
    }
    struct stat link = folder(0777, me);
    link.st_mode = S_IFLNK | 0777;
    EXPECT_FALSE(CheckFolder("/f", link, {}, w, names)) << "a link in a resolved chain";
  }
}

TEST(SafeFolderTest, CheckChainWalksFromTheHomeDown) {
  testing::TempDir dir;
  const std::string open = dir.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string below_open = open + "/home";
  ASSERT_EQ(::mkdir(below_open.c_str(), 0700), 0);
  const std::string data = below_open + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  const Wording w{.what = "x",
                  .below = "",
                  .not_ours = [](const std::string&) { return "n"; },
                  .elsewhere = [](const std::string&) { return "e"; }};
  const char* saved = std::getenv("HOME");
  const std::string before = saved ? saved : "";
  // Outside the home the open folder above counts; with the home below it, it does not.
  ::setenv("HOME", dir.path().c_str(), 1);
  auto outside = CheckChain(data, w);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            open + " can be written by other users (mode 0777); run chmod go-w " + open);
  ::setenv("HOME", below_open.c_str(), 1);
  EXPECT_TRUE(CheckChain(data, w));
  ::chmod(below_open.c_str(), 0777);
  EXPECT_FALSE(CheckChain(data, w)) << "the home itself is in the chain";
  if (saved) {
    ::setenv("HOME", before.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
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
  const Wording w{.what = "x",
                  .below = "",
                  .not_ours = [](const std::string&) { return "n"; },
                  .elsewhere = [](const std::string&) { return "e"; }};
  // Two open folders in one chain: each is named.
  ASSERT_EQ(::chmod(inner.c_str(), 0777), 0);
  const std::vector<Error> problems = ChainProblems(inner, w, dir.path());
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].message(),
            shared + " can be written by " + who + "; run chmod go-w " + shared);
  EXPECT_EQ(problems[1].message(),
            inner + " can be written by other users (mode 0777); run chmod go-w " + inner);

  auto read = ReadOwnFile(file);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), file + " can be written by " + who);
  // Taking the group write away takes the named entry's write with it (the mask).
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  read = ReadOwnFile(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "{}");
}

}  // namespace
}  // namespace vesk::safe
