#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace vesk {
namespace {

TEST(FsTest, AtomicWriteReplacesAndLeavesNoTemp) {
  testing::TempDir dir;
  std::string p = dir.Join("f.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
  auto bad = WriteFileAtomic(dir.Join("missing/f"), "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsNotExist());
}

TEST(FsTest, ErrorsNameOperationAndPath) {
  testing::TempDir dir;
  auto r = ReadFile(dir.Join("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir.Join("nope") + ": no such file or directory");
  dir.WriteFile("file", "x");
  auto m = MkdirAll(dir.Join("file/sub"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("not a directory"), std::string::npos);
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0700));
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0700));
  EXPECT_TRUE(PathExists(dir.Join("a/b/c")));
}

TEST(FsTest, DescriptorsAreCloseOnExec) {
  testing::TempDir dir;
  auto fd = OpenFile(dir.Join("x"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(FsTest, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  auto none = LookPath("no-such-program-here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace vesk
