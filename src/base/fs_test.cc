/*
 * Exercises the file helpers in a fresh temporary folder per test: atomic replacement, error
 * texts, refusal of FIFOs, sockets, devices and folders where a file is expected, close-on-exec,
 * and PATH lookup. PathAndFolder swaps PATH and the working folder for one scope and restores both
 * on destruction, so the lookup tests see only the PATH they set.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace vesk {
namespace {

TEST(FsTest, AtomicWriteReplacesAndLeavesNoTemp) {
  testing::TempDir dir;
  std::string p = dir.Join("f.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  // The second write replaces the first; the mode check below confirms the result of fchmod.
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only f.json may remain: a temporary file left behind would make the count 2.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++n;
  }
  EXPECT_EQ(n, 1);
  // The parent folder is missing, so the temporary file's open fails with ENOENT and that errno
  // reaches the caller.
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
  // stat on file/sub fails, the recursion then finds "file" existing but not a folder, and the
  // error says not a directory.
  auto m = MkdirAll(dir.Join("file/sub"));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("not a directory"), std::string::npos);
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0700));
  // A second call on an existing folder returns at the first stat.
  ASSERT_TRUE(MkdirAll(dir.Join("a/b/c"), 0700));
  EXPECT_TRUE(PathExists(dir.Join("a/b/c")));
}

// What stands where a file is expected is refused at once, whichever way it is opened: a FIFO
// would block a read until somebody writes, and a write until somebody reads.
TEST(FsTest, OnlyARegularFileOpensAsOne) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Join("pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.Join("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  // addr was zeroed, so the path copied without its terminator still ends in a NUL.
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  // Binding creates the socket's entry in the folder, which stays after the close.
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  dir.WriteFile("file", "x");
  struct Case {
    std::string path;
    int flags;
    std::string error;  // empty: opens
  };
  // A FIFO opened to write finds no reader and fails with ENXIO; opened to read or read-write it
  // opens at once and fstat refuses it. /dev/null is a character device.
  const std::vector<Case> cases = {
      {dir.Join("file"), O_RDONLY, ""},
      {dir.Join("file"), O_WRONLY | O_APPEND, ""},
      {dir.Join("pipe"), O_RDONLY, dir.Join("pipe") + " is not a file; remove it"},
      {dir.Join("pipe"), O_WRONLY | O_CREAT, dir.Join("pipe") + " is not a file; remove it"},
      {dir.Join("pipe"), O_RDWR, dir.Join("pipe") + " is not a file; remove it"},
      {sock_path, O_RDONLY, sock_path + " is not a file; remove it"},
      {"/dev/null", O_RDONLY, "/dev/null is not a file; remove it"},
      {dir.path(), O_RDONLY, "read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    auto fd = OpenRegularFile(c.path, c.flags);
    EXPECT_EQ(fd ? "" : fd.error().message(), c.error) << c.path << " " << c.flags;
    // Only the refusals carry kErrNotAFile; the folder case is a plain errno error.
    if (!fd && c.error.ends_with("remove it")) {
      EXPECT_TRUE(fd.error().Is(kErrNotAFile)) << c.path;
    }
  }
  EXPECT_EQ(ReadFile(dir.Join("pipe")).error().message(),
            dir.Join("pipe") + " is not a file; remove it");
}

TEST(FsTest, DescriptorsAreCloseOnExec) {
  testing::TempDir dir;
  auto fd = OpenFile(dir.Join("x"), O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
}

TEST(FsTest, LookPath) {
  // Assumes a sh in an absolute PATH entry of the test environment.
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  auto none = LookPath("no-such-program-here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

// PATH and the current folder set for one test, both put back afterwards.
class PathAndFolder {
 public:
  PathAndFolder(const std::string& path, const std::string& folder) {
    const char* old = std::getenv("PATH");
    had_path_ = old != nullptr;
    if (old) old_path_ = old;
    // With a null buffer glibc's getcwd allocates the result, freed below.
    char* cwd = ::getcwd(nullptr, 0);
    old_folder_ = cwd ? cwd : "/";
    free(cwd);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(::chdir(folder.c_str()), 0);
  }
  ~PathAndFolder() {
    EXPECT_EQ(::chdir(old_folder_.c_str()), 0);
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_path_ = false;
  std::string old_path_, old_folder_;
};

TEST(FsTest, LookPathOnlySearchesAbsoluteEntries) {
  // A program planted in the current folder and in a folder below it, under a name no
  // system folder holds, and one under the name of a system program.
  testing::TempDir dir;
  for (const char* rel : {"vesk-planted", "rel/vesk-planted", "sh", "rel/sh"}) {
    ASSERT_EQ(::chmod(dir.WriteFile(rel, "#!/bin/sh\ntouch ran\n").c_str(), 0755), 0);
  }
  // Each PATH mixes absolute entries with empty, relative or dot ones; "" leaves no entry at all,
  // so even sh is not found.
  for (const char* path : {"/usr/bin:", ":/usr/bin", "rel:/usr/bin", "/usr/bin::/bin", ".:/usr/bin",
                           "./rel:/usr/bin", ""}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    PathAndFolder scope(path, dir.path());
    auto planted = LookPath("vesk-planted");
    // The streamed value is evaluated only on failure, that is when a program was found, so the
    // dereference has a value.
    EXPECT_FALSE(planted) << *planted;
    auto sh = LookPath("sh");
    if (*path == '\0') {
      EXPECT_FALSE(sh) << *sh;
    } else {
      ASSERT_TRUE(sh) << sh.error().message();
      EXPECT_TRUE(sh->starts_with("/usr/bin/") || sh->starts_with("/bin/")) << *sh;
    }
  }
  // A name with a "/" is the caller's own path, as before.
  PathAndFolder scope("/usr/bin", dir.path());
  // The current folder is dir, so the planted script passes the execute check and is returned
  // unchanged.
  EXPECT_EQ(LookPath("./vesk-planted").value_or(""), "./vesk-planted");
}

TEST(FsTest, AbsolutePathEntriesLeaveOutTheCurrentFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin:", "/usr/bin"},
      {":/usr/bin", "/usr/bin"},
      {"rel:/usr/bin", "/usr/bin"},
      {"/usr/bin::/bin", "/usr/bin:/bin"},
      {".:./rel:/usr/bin", "/usr/bin"},
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"", ""},
      {":.:", ""},
  };
  for (const auto& [path, kept] : cases) EXPECT_EQ(AbsolutePathEntries(path), kept) << path;
}

}  // namespace
}  // namespace vesk
