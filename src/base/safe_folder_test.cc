#include "base/safe_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vesk::safe {
namespace {

TEST(SafeFolderTest, GroupWriteIsNobodyElsesOnlyForTheOwnersPrivateGroup) {
  // ann has the private group 1000, bob the shared group 100 ("users"), carl the group 1003;
  // dora shares ann's primary group in one case.
  const std::vector<Account> accounts = {
      {"root", 0, 0}, {"ann", 1000, 1000}, {"bob", 1001, 100}, {"carl", 1002, 1003}};
  struct Case {
    const char* what;
    AccountBook book;
    gid_t gid;
    uid_t owner;
    bool private_group;
  };
  const std::vector<Case> cases = {
      {"the owner's own group, no listed member", {accounts, {{1000, {}}}}, 1000, 1000, true},
      {"the owner's own group listing only the owner",
       {accounts, {{1000, {"ann"}}}},
       1000,
       1000,
       true},
      {"root's group on Debian", {accounts, {{0, {}}}}, 0, 0, true},
      {"a group listing a second member", {accounts, {{1000, {"ann", "bob"}}}}, 1000, 1000, false},
      {"a group that lists only somebody else", {accounts, {{1003, {"ann"}}}}, 1003, 1000, false},
      {"a group that is another account's primary group",
       {{{"ann", 1000, 1000}, {"dora", 1004, 1000}}, {{1000, {}}}},
       1000,
       1000,
       false},
      {"a shared group such as users",
       {{{"bob", 1001, 100}, {"eve", 1005, 100}}, {{100, {}}}},
       100,
       1001,
       false},
      {"a group no account belongs to", {accounts, {{1500, {}}}}, 1500, 1000, false},
      {"a group the system does not know", {accounts, {}}, 1000, 1000, false},
      {"an owner the system does not know", {accounts, {{1000, {}}}}, 1000, 4242, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrivateGroup(c.gid, c.owner, c.book), c.private_group) << c.what;
  }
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
  const Wording w{.what = "the folder",
                  .below = ", so it is not safe",
                  .not_ours = "use another",
                  .elsewhere = "set HOME to a folder of your own"};
  const uid_t me = ::geteuid();
  const uid_t other = me == 0 ? 65534 : 0;
  auto folder = [](mode_t mode, uid_t uid) {
    struct stat st = {};
    st.st_mode = S_IFDIR | mode;
    st.st_uid = uid;
    st.st_gid = 4242;  // a group nobody has: group write is never the owner's private group
    return st;
  };
  struct Case {
    struct stat st;
    std::string refusal;  // empty: safe
  };
  const std::string uid_text = "(uid " + std::to_string(other) + ")";
  std::vector<Case> cases = {
      {folder(0755, me), ""},
      {folder(01777, 0), ""},
      {folder(0777, me),
       "/f can be written by other users (mode 0777), so it is not safe; "
       "run chmod go-w /f"},
      {folder(0775, me),
       "/f can be written by other users (mode 0775), so it is not safe; "
       "run chmod go-w /f"},
      {folder(0750, 1234),
       "/f is owned by another user (uid 1234), so it is not safe; use another"},
  };
  if (other == 0) {
    cases.push_back({folder(02775, 0),
                     "/f can be written by other users (mode 2775), so it is "
                     "not safe; ask the owner of /f (uid 0) to run chmod go-w "
                     "/f, or set HOME to a folder of your own"});
  }
  for (const Case& c : cases) {
    auto st = CheckFolder("/f", c.st, w);
    EXPECT_EQ(st ? "" : st.error().message(), c.refusal) << ModeText(c.st.st_mode);
  }
  struct stat link = folder(0777, me);
  link.st_mode = S_IFLNK | 0777;
  EXPECT_FALSE(CheckFolder("/f", link, w)) << "a link in a resolved chain";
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
  const Wording w{.what = "x", .below = "", .not_ours = "n", .elsewhere = "e"};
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

}  // namespace
}  // namespace vesk::safe
