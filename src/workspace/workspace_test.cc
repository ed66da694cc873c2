#include "workspace/workspace.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "testing/caps.h"
#include "testing/temp_dir.h"
#include "workspace/confined_open.h"
#include "workspace/replace.h"
#include "workspace/workspace_testing.h"

namespace vesk::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void SetMtime(const std::string& p, int64_t unix_seconds) {
  struct timespec ts[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> Paths(const std::vector<Match>& m) {
  std::vector<std::string> out;
  for (const auto& x : m) out.push_back(x.path);
  return out;
}

// Every test runs with openat2 and again with the openat walk used on older kernels.
class WorkspaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    internal::ForceOpenatWalkForTest(GetParam());
    auto ws = OpenForTest(root_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = std::move(*ws);
    fs::create_directory(outside_);
    dir_.WriteFile("outside/secret.txt", "secret");
  }
  void TearDown() override { internal::ForceOpenatWalkForTest(false); }
  std::string In(const std::string& rel) const { return root_ + "/" + rel; }

  testing::TempDir dir_;
  std::string root_ = dir_.Join("ws");
  std::string outside_ = dir_.Join("outside");
  Workspace ws_;
};

INSTANTIATE_TEST_SUITE_P(OpenPaths, WorkspaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OpenatWalk" : "Openat2"; });

TEST_P(WorkspaceTest, AdoptMakesTheStandardFolders) {
  EXPECT_EQ(ws_.Root(), root_);
  EXPECT_EQ(ws_.RootText(), root_);
  for (const char* f : {"inbox", "downloads", "raw", "out", ".ai-ready"}) {
    EXPECT_TRUE(fs::is_directory(In(f))) << f;
    EXPECT_EQ(ModeOf(In(f)), 0700u) << f;
  }
}

// A standard folder that is a link leading out is kept, and named: nothing in it can be reached.
TEST_P(WorkspaceTest, StandardFoldersLeadingOutAreNamed) {
  const std::string root = dir_.Join("linked");
  fs::create_directory(root);
  fs::create_directory_symlink(outside_, root + "/raw");        // out, absolute
  fs::create_directory_symlink("../outside", root + "/inbox");  // out, relative
  fs::create_directory(root + "/keep");
  fs::create_directory_symlink(root + "/keep", root + "/out");  // inside, absolute
  fs::create_directory_symlink("keep", root + "/downloads");    // inside, relative
  auto ws = OpenForTest(root);
  ASSERT_TRUE(ws) << ws.error().message();
  const std::string tail = ", outside the workspace; files there cannot be reached";
  EXPECT_THAT(ws->FoldersLeadingOut(), ElementsAre(root + "/inbox is a link to ../outside" + tail,
                                                   root + "/raw is a link to " + outside_ + tail));
  EXPECT_TRUE(ws_.FoldersLeadingOut().empty());
}

// WriteOutside keeps a folder out of reach however the target is named: as it is, folded, or
// through a link that leads into it.
TEST_P(WorkspaceTest, WriteOutsideNeverLandsInTheFolderKept) {
  fs::create_directory(In("kept"));
  fs::create_directory_symlink(In("kept"), In("to-kept"));
  fs::create_directory_symlink("kept", In("rel-kept"));
  for (const char* rel :
       {"kept/x", "kept", "a/../kept/x", "/kept/x", "to-kept/x", "rel-kept/y/x"}) {
    auto w = ws_.WriteOutside(rel, "no", "kept");
    ASSERT_FALSE(w) << rel;
    EXPECT_TRUE(w.error().Is(kErrEscapes)) << rel;
  }
  EXPECT_TRUE(fs::is_empty(In("kept")));
  ASSERT_TRUE(ws_.WriteOutside("kept-not/x", "yes", "kept"));
  EXPECT_EQ(dir_.ReadFile("ws/kept-not/x"), "yes");
}

TEST_P(WorkspaceTest, ResolveFoldsIntoTheRoot) {
  for (const char* rel : {"", "/", ".", "..", "../..", "a/.."}) {
    EXPECT_EQ(*ws_.Resolve(rel), root_) << rel;
  }
  EXPECT_EQ(*ws_.Resolve("../../etc/passwd"), root_ + "/etc/passwd");
  EXPECT_EQ(*ws_.Resolve("/etc/passwd"), root_ + "/etc/passwd");
  EXPECT_EQ(*ws_.Resolve("a//b/./c/../d"), root_ + "/a/b/d");
  EXPECT_EQ(*ws_.Resolve("missing/deeper/file.txt"), root_ + "/missing/deeper/file.txt");
  EXPECT_EQ(Workspace::Fold("/x/../../y/"), "y");
  // A NUL byte would cut the path short in every system call: refused before any of them.
  const std::string with_nul("inbox/a\0b/x.txt", 15);
  EXPECT_EQ(ws_.Resolve(with_nul).error().sys_errno(), EINVAL);
  EXPECT_FALSE(ws_.Write(with_nul, "x"));
  EXPECT_FALSE(fs::exists(In("inbox/a")));
}

TEST_P(WorkspaceTest, LinksOutsideAreRefusedEverywhere) {
  fs::create_directory_symlink(outside_, In("out/link"));
  fs::create_symlink(outside_ + "/secret.txt", In("file-link"));
  for (const char* rel :
       {"out/link", "out/link/secret.txt", "out/link/new.txt", "file-link", "out/link/a/b/c"}) {
    EXPECT_TRUE(ws_.Resolve(rel).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Read(rel, 100).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Write(rel, "x").error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Stat(rel).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.List(rel).error().Is(kErrEscapes)) << rel;
    EXPECT_EQ(ws_.Resolve(rel).error().message(), "path escapes workspace");
  }
  EXPECT_EQ(dir_.ReadFile("outside/secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));
  EXPECT_FALSE(fs::exists(outside_ + "/a"));
}

TEST_P(WorkspaceTest, LinksInsideAreFollowed) {
  dir_.WriteFile("ws/raw/data/a.txt", "alpha");
  fs::create_directory_symlink(In("raw/data"), In("abs-link"));  // absolute target
  fs::create_directory_symlink("raw/data", In("rel-link"));      // relative target
  fs::create_symlink("raw/data/a.txt", In("file-link"));
  for (const char* dir : {"abs-link", "rel-link"}) {
    std::string base = dir;
    EXPECT_EQ(ws_.Read(base + "/a.txt", 100)->data, "alpha");
    ASSERT_TRUE(ws_.Write(base + "/b.txt", "beta")) << dir;
    EXPECT_EQ(dir_.ReadFile("ws/raw/data/b.txt"), "beta");
    EXPECT_TRUE(ws_.Stat(base)->dir);
    EXPECT_EQ(ws_.List(base)->size(), 2u);
  }
  EXPECT_EQ(ws_.Read("file-link", 100)->data, "alpha");
  auto info = ws_.Stat("file-link");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->name, "file-link");
  EXPECT_FALSE(info->dir);
  EXPECT_TRUE(S_ISREG(info->mode));
  ASSERT_TRUE(ws_.Write("file-link", "ALPHA!"));
  EXPECT_EQ(dir_.ReadFile("ws/raw/data/a.txt"), "ALPHA!");
  EXPECT_TRUE(fs::is_symlink(In("file-link")));
}

TEST_P(WorkspaceTest, DanglingLinksAreNeverWrittenThrough) {
  fs::create_symlink(outside_ + "/created.txt", In("dangling-out"));
  fs::create_symlink(In("inbox/created.txt"), In("dangling-in"));
  for (const char* rel : {"dangling-out", "dangling-in"}) {
    auto w = ws_.Write(rel, "x");
    ASSERT_FALSE(w) << rel;
    EXPECT_TRUE(w.error().Is(kErrEscapes)) << rel;
    auto r = ws_.Read(rel, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + In(rel) + ": no such file or directory");
  }
  EXPECT_FALSE(fs::exists(outside_ + "/created.txt"));
  EXPECT_FALSE(fs::exists(In("inbox/created.txt")));
}

TEST_P(WorkspaceTest, RootReachedThroughALink) {
  fs::create_directory_symlink(root_, dir_.Join("home-link"));
  auto ws = OpenForTest(dir_.Join("home-link"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Root(), dir_.Join("home-link"));
  EXPECT_EQ(ws->RootText(),
            dir_.Join("home-link") + " (held as " + fs::canonical(root_).string() + ")");
  ASSERT_TRUE(ws->Write("inbox/n.txt", "note"));
  EXPECT_EQ(ws->Read("inbox/n.txt", 10)->data, "note");
  EXPECT_EQ(*ws->Resolve("inbox/n.txt"), dir_.Join("home-link/inbox/n.txt"));
  EXPECT_THAT(Paths(*ws->Search("n.txt", 0)), ElementsAre("inbox/n.txt"));
}

// The root as it is named to the user: the name it was given, the folder held where that is
// elsewhere, and the owner where it is not the effective user, every path shown escaped.
TEST_P(WorkspaceTest, RootTextNamesTheFolderHeldAndItsOwner) {
  const std::string root = dir_.Join("a\nb");
  fs::create_directory(root);
  const std::string real = fs::canonical(root).string();
  const auto shown = [](std::string p) { return p.replace(p.find('\n'), 1, "\\n"); };
  const auto adopt = [&](const std::string& named) {
    auto ws = Workspace::Adopt(
        root, UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), named);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? ws->RootText() : "";
  };
  EXPECT_EQ(adopt(""), shown(root));
  EXPECT_EQ(adopt(dir_.Join("alias")), dir_.Join("alias") + " (held as " + shown(real) + ")");
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  EXPECT_EQ(adopt(""), shown(root) + " (a folder of another user (uid 65534, nobody))");
  EXPECT_EQ(adopt(dir_.Join("alias")), dir_.Join("alias") + " (held as " + shown(real) +
                                           ", a folder of another user (uid 65534, nobody))");
}

TEST_P(WorkspaceTest, Read) {
  dir_.WriteFile("ws/empty", "");
  dir_.WriteFile("ws/ten", "0123456789");
  struct Case {
    const char* rel;
    int64_t limit;
    std::string data;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{"empty", 10, "", false},
                                         {"empty", 0, "", false},
                                         {"ten", 10, "0123456789", false},
                                         {"ten", 100, "0123456789", false},
                                         {"ten", 4, "0123", true},
                                         {"ten", 0, "", true},
                                         {"ten", -5, "", true}}) {
    auto r = ws_.Read(c.rel, c.limit);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(r->data, c.data) << c.rel << " " << c.limit;
    EXPECT_EQ(r->truncated, c.truncated) << c.rel << " " << c.limit;
  }
  EXPECT_EQ(ws_.Read("inbox", 10).error().message(), "is a directory");
  EXPECT_TRUE(ws_.Read("", 10).error().Is(kErrIsDirectory));
  EXPECT_EQ(ws_.Read("nope.txt", 10).error().message(),
            "open " + In("nope.txt") + ": no such file or directory");
  EXPECT_TRUE(ws_.Read("nope/x.txt", 10).error().IsNotExist());
  EXPECT_EQ(ws_.Read("ten/x", 10).error().message(), "open " + In("ten/x") + ": not a directory");
}

TEST_P(WorkspaceTest, FifosAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(In("inbox/pipe").c_str(), 0600), 0);
  EXPECT_EQ(ws_.Read("inbox/pipe", 10).error().message(), "not a regular file");
  EXPECT_TRUE(ws_.Write("inbox/pipe", "x").error().Is(kErrNotRegular));
  // With a reader present the open succeeds; the write is refused all the same.
  int reader = ::open(In("inbox/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(ws_.Write("inbox/pipe", "x").error().Is(kErrNotRegular));
  char c;
  EXPECT_LE(::read(reader, &c, 1), 0);
  ::close(reader);
  EXPECT_TRUE(ws_.Read("/dev/null", 1).error().IsNotExist());  // folded into the root

  // A socket cannot be opened at all (ENXIO): refused with the same text.
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = In("inbox/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(ws_.Read("inbox/sock", 10).error().message(), "not a regular file");
  EXPECT_TRUE(ws_.Write("inbox/sock", "x").error().Is(kErrNotRegular));
  ::close(sock);

  // A device node (only where this process may make one).
  if (::mknod(In("inbox/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
    EXPECT_EQ(ws_.Read("inbox/null", 10).error().message(), "not a regular file");
    EXPECT_TRUE(ws_.Write("inbox/null", "x").error().Is(kErrNotRegular));
  }
}

TEST_P(WorkspaceTest, Write) {
  EXPECT_EQ(*ws_.Write("a/../b.txt", "bee"), "a/../b.txt");
  EXPECT_EQ(dir_.ReadFile("ws/b.txt"), "bee");
  EXPECT_FALSE(fs::exists(In("a")));
  EXPECT_EQ(ModeOf(In("b.txt")), 0600u);

  ASSERT_TRUE(ws_.Write("new/deeper/still/f.txt", "deep"));
  EXPECT_EQ(dir_.ReadFile("ws/new/deeper/still/f.txt"), "deep");
  EXPECT_EQ(ModeOf(In("new/deeper")), 0700u);

  ::chmod(In("b.txt").c_str(), 0644);
  ASSERT_TRUE(ws_.Write("b.txt", "shorter"));
  EXPECT_EQ(dir_.ReadFile("ws/b.txt"), "shorter");
  EXPECT_EQ(ModeOf(In("b.txt")), 0644u);

  EXPECT_EQ(ws_.Write("", "x").error().message(), "open " + root_ + ": is a directory");
  EXPECT_EQ(ws_.Write("b.txt/x/y.txt", "x").error().message(),
            "mkdir " + In("b.txt") + ": not a directory");
  auto fd = ws_.OpenConfined("made/by/open.bin", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(fs::is_regular_file(In("made/by/open.bin")));
}

// Names of the workspace folder and its temporary files, for the tests below.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` with an unnamed temporary file (where the file system has them) and with a
// named one from the start.
template <typename Body>
void BothTemporaryKinds(Body body) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
    internal::ForceNamedTemporaryForTest(named);
    body(named ? "named" : "unnamed");
    internal::ForceNamedTemporaryForTest(false);
  }
}

TEST_P(WorkspaceTest, WriteReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  BothTemporaryKinds([&](const std::string& kind) {
    const std::string d = kind + "/";
    dir_.WriteFile("ws/" + d + "a.txt", "old contents");
    ::chmod(In(d + "a.txt").c_str(), 0640);
    struct stat before;
    ASSERT_EQ(::stat(In(d + "a.txt").c_str(), &before), 0);
    ASSERT_TRUE(ws_.Write(d + "a.txt", "new"));
    struct stat after;
    ASSERT_EQ(::stat(In(d + "a.txt").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name
    EXPECT_EQ(dir_.ReadFile("ws/" + d + "a.txt"), "new");
    EXPECT_EQ(ModeOf(In(d + "a.txt")), 0640u);
    EXPECT_THAT(NamesIn(In(kind)), ElementsAre("a.txt"));

    // Set-user-ID and set-group-ID stay too, written by a thread without CAP_FSETID (whose
    // writes clear those bits), as an ordinary user's agent is.
    ::chmod(In(d + "a.txt").c_str(), 06755);
    std::thread([&] {
      ASSERT_TRUE(vesk::testing::DropEffectiveCapability(CAP_FSETID));
      ASSERT_TRUE(ws_.Write(d + "a.txt", "suid"));
    }).join();
    EXPECT_EQ(ModeOf(In(d + "a.txt")), 06755u);
    ::chmod(In(d + "a.txt").c_str(), 0640);

    // A hard link to a file outside the workspace: the outside name keeps its contents.
    ASSERT_EQ(::link((outside_ + "/secret.txt").c_str(), In(d + "hard.txt").c_str()), 0);
    ASSERT_TRUE(ws_.Write(d + "hard.txt", "changed"));
    EXPECT_EQ(dir_.ReadFile("outside/secret.txt"), "secret");
    EXPECT_EQ(dir_.ReadFile("ws/" + d + "hard.txt"), "changed");

    // A file this process may not write is refused as before, and stays.
    if (::geteuid() != 0) {
      ::chmod(In(d + "a.txt").c_str(), 0400);
      auto w = ws_.Write(d + "a.txt", "x");
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), "open " + In(d + "a.txt") + ": permission denied");
      EXPECT_EQ(dir_.ReadFile("ws/" + d + "a.txt"), "new");
    }
    // A folder is refused naming the target, with nothing created beside it.
    fs::create_directory(In(d + "dir"));
    EXPECT_EQ(ws_.Write(d + "dir", "x").error().message(),
              "open " + In(d + "dir") + ": is a directory");
    EXPECT_THAT(NamesIn(In(kind)), ElementsAre("a.txt", "dir", "hard.txt"));
  });
}

// An agent run as root keeps each file's owner and group, and with them its set-id bits.
// One that may not give them away (here a thread without CAP_CHOWN) still writes; the file
// is then its own, a set-id bit goes with the owner or group it was set under, and the
// group's permission bits with the group: the file in this process's group opens nothing
// to it.
TEST_P(WorkspaceTest, WriteKeepsTheOwnerAndGroupOrDropsTheSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    mode_t without_chown;  // the mode written by a thread that may not chown
  };
  const Case cases[] = {
      {"private.txt", kNobody, kNobody, 0600, 0600},
      {"shared.txt", kNobody, kNobody, 0664, 0604},
      {"setuid.bin", kNobody, kNobody, 04755, 0705},
      {"setgid.bin", kNobody, kNobody, 02755, 0705},
      {"both.bin", kNobody, kNobody, 06750, 0700},
      {"ours-group-theirs.bin", 0, kNobody, 06775, 04705},  // only the group is foreign
      {"theirs-group-ours.bin", kNobody, 0, 06775, 02775},  // only the owner is foreign
  };
  auto prepare = [&](const std::string& rel, const Case& c) {
    dir_.WriteFile("ws/" + rel, "old");
    ASSERT_EQ(::chown(In(rel).c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(In(rel).c_str(), c.mode), 0);
  };
  BothTemporaryKinds([&](const std::string& kind) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string rel = kind + "/" + c.name;
      prepare(rel, c);
      ASSERT_TRUE(ws_.Write(rel, "new"));
      struct stat st;
      ASSERT_EQ(::stat(In(rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(dir_.ReadFile("ws/" + rel), "new");

      prepare(rel, c);
      std::thread([&] {
        ASSERT_TRUE(vesk::testing::DropEffectiveCapability(CAP_CHOWN));
        ASSERT_TRUE(ws_.Write(rel, "without chown"));
      }).join();
      ASSERT_EQ(::stat(In(rel).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, ::getegid());
      EXPECT_EQ(st.st_mode & 07777, c.without_chown);
      EXPECT_EQ(dir_.ReadFile("ws/" + rel), "without chown");
    }
  });
}

TEST_P(WorkspaceTest, TemporaryFilesAreHiddenAndStaleOnesRemovedByTheNextWrite) {
  EXPECT_TRUE(IsTempName(".a.txt.vesk-tmp-0123456789abcdef"));
  for (const char* name :
       {"a.txt.vesk-tmp-0123456789abcdef", ".a.txt.vesk-tmp-0123456789abcde",
        ".a.txt.vesk-tmp-0123456789ABCDEF", ".a.txt.vesk-tmp0123456789abcdef", ".bashrc"}) {
    EXPECT_FALSE(IsTempName(name)) << name;
  }
  // The usual name follows from the whole name, also when it is shortened to fit.
  const std::string usual = TempNameOf("a.txt");
  EXPECT_TRUE(IsTempName(usual)) << usual;
  EXPECT_EQ(usual.rfind(".a.txt.vesk-tmp-", 0), 0u);
  EXPECT_EQ(usual, TempNameOf("a.txt"));
  EXPECT_NE(usual, TempNameOf("b.txt"));
  EXPECT_NE(TempNameOf(std::string(250, 'n') + "1"), TempNameOf(std::string(250, 'n') + "2"));
  EXPECT_LE(TempNameOf(std::string(255, 'n')).size(), 255u);

  BothTemporaryKinds([&](const std::string& kind) {
    const std::string d = kind + "/";
    dir_.WriteFile("ws/" + d + "a.txt", "whole");
    // What kill -9 leaves behind: one for a.txt, one for another file, and one under a
    // random name (two writers of a.txt at once).
    dir_.WriteFile("ws/" + d + usual, "half");
    dir_.WriteFile("ws/" + d + TempNameOf("b.txt"), "half");
    dir_.WriteFile("ws/" + d + ".a.txt.vesk-tmp-00000000000000aa", "half");
    auto entries = ws_.List(kind);
    ASSERT_TRUE(entries);
    std::vector<std::string> listed;
    for (const auto& e : *entries) listed.push_back(e.name);
    EXPECT_THAT(listed, ElementsAre("a.txt"));
    EXPECT_THAT(Paths(*ws_.Search("vesk-tmp", 10)), ElementsAre());
    EXPECT_THAT(Paths(*ws_.Search("a.txt*", 10)), ElementsAre(d + "a.txt"));

    // The next write of a.txt removes its dead writer's file under the usual name.
    ASSERT_TRUE(ws_.Write(d + "a.txt", "next"));
    EXPECT_EQ(dir_.ReadFile("ws/" + d + "a.txt"), "next");
    EXPECT_THAT(NamesIn(In(kind)),
                ElementsAre(".a.txt.vesk-tmp-00000000000000aa", TempNameOf("b.txt"), "a.txt"));

    // One that a live writer holds (its lock taken) is left alone, and the write goes
    // through under another name.
    dir_.WriteFile("ws/" + d + usual, "busy");
    int held = ::open(In(d + usual).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ASSERT_TRUE(ws_.Write(d + "a.txt", "again"));
    EXPECT_EQ(dir_.ReadFile("ws/" + d + "a.txt"), "again");
    EXPECT_EQ(dir_.ReadFile("ws/" + d + usual), "busy");
    EXPECT_EQ(NamesIn(In(kind)).size(), 4u);
    ::close(held);

    // A long name still gets a temporary name that fits, and it is cleaned up.
    std::string longname(250, 'n');
    ASSERT_TRUE(ws_.Write(d + longname, "long"));
    EXPECT_EQ(dir_.ReadFile("ws/" + d + longname), "long");
    EXPECT_EQ(NamesIn(In(kind)).size(), 5u);
    fs::remove_all(In(kind));
  });
}

// A folder in the path is swapped for a link to outside while reads and writes run: no
// read may see outside data and no write may land outside.
TEST_P(WorkspaceTest, LinkSwapDuringReadsAndWrites) {
  dir_.WriteFile("ws/inbox/sw/f.txt", "inside");
  dir_.WriteFile("outside/f.txt", "OUTSIDE");
  fs::create_directory_symlink(outside_, In("inbox/swap-link"));
  // A jthread asks its task to stop before joining, also when an assertion returns early.
  std::jthread swapper([&](std::stop_token stop) {
    const std::string a = In("inbox/sw"), held = In("inbox/sw-held"), link = In("inbox/swap-link");
    while (!stop.stop_requested()) {
      ::rename(a.c_str(), held.c_str());
      ::rename(link.c_str(), a.c_str());  // now a link to outside
      ::rename(a.c_str(), link.c_str());
      ::rename(held.c_str(), a.c_str());
    }
  });
  int reads = 0;
  for (int i = 0; i < 1000; ++i) {
    auto r = ws_.Read("inbox/sw/f.txt", 100);
    if (r) {
      ++reads;
      ASSERT_EQ(r->data, "inside");
    }
    (void)ws_.Write("inbox/sw/w.txt", "written");
    (void)ws_.Write("inbox/sw/new/dir/w.txt", "written");
    ASSERT_FALSE(fs::exists(outside_ + "/w.txt"));
    ASSERT_FALSE(fs::exists(outside_ + "/new"));
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_EQ(dir_.ReadFile("outside/f.txt"), "OUTSIDE");
  RecordProperty("successful_reads", reads);
}

TEST_P(WorkspaceTest, OpenBeneathRefusesEveryLink) {
  fs::create_directory(In("d"));
  dir_.WriteFile("ws/d/f", "x");
  fs::create_directory_symlink(In("d"), In("dl"));
  fs::create_symlink(In("d/f"), In("d/fl"));
  int root = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  auto open = [&](const char* rel, int flags) {
    int fd = internal::OpenBeneath(root, rel, flags, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0 ? 0 : -fd;
  };
  EXPECT_EQ(open("d/f", O_RDONLY), 0);
  EXPECT_EQ(open("", O_RDONLY | O_DIRECTORY), 0);
  EXPECT_EQ(open("dl/f", O_RDONLY), ELOOP);
  EXPECT_EQ(open("d/fl", O_RDONLY), ELOOP);
  EXPECT_EQ(open("d/fl", O_PATH), ELOOP);
  EXPECT_EQ(open("d/fl", O_WRONLY | O_CREAT), ELOOP);
  EXPECT_EQ(open("f/x", O_RDONLY), ENOENT);
  EXPECT_NE(open("../ws/d/f", O_RDONLY), 0);
  ::close(root);
}

TEST_P(WorkspaceTest, OpenFolder) {
  auto where = [](const Result<UniqueFd>& fd) {
    if (!fd) return "error: " + fd.error().message();
    auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd->get()));
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    return target.string();
  };
  EXPECT_EQ(where(ws_.OpenFolder("out/a/b", true)), In("out/a/b"));
  struct stat st;
  ASSERT_EQ(::stat(In("out/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(where(ws_.OpenFolder("", false)), root_);
  EXPECT_EQ(where(ws_.OpenFolder("out/missing", false)),
            "error: open " + In("out/missing") + ": no such file or directory");
  // A link inside is followed to its place inside; none leads out, made or not.
  fs::create_directory_symlink(In("out/a"), In("out/al"));
  EXPECT_EQ(where(ws_.OpenFolder("out/al/b", false)), In("out/a/b"));
  fs::create_directory_symlink(outside_, In("out/ol"));
  EXPECT_EQ(where(ws_.OpenFolder("out/ol", false)), "error: path escapes workspace");
  EXPECT_EQ(where(ws_.OpenFolder("out/ol/new", true)), "error: path escapes workspace");
  EXPECT_FALSE(fs::exists(outside_ + "/new"));
  dir_.WriteFile("ws/out/file", "x");
  EXPECT_EQ(where(ws_.OpenFolder("out/file/new", true)),
            "error: mkdir " + In("out/file") + ": not a directory");
}

TEST_P(WorkspaceTest, Stat) {
  dir_.WriteFile("ws/s.txt", "12345");
  SetMtime(In("s.txt"), 1769851800);
  auto info = ws_.Stat("s.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "s.txt");
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(UnixSeconds(info->modified), 1769851800);
  EXPECT_TRUE(ws_.Stat("")->dir);
  EXPECT_EQ(ws_.Stat("gone").error().message(),
            "stat " + In("gone") + ": no such file or directory");
}

TEST_P(WorkspaceTest, List) {
  dir_.WriteFile("ws/inbox/B.txt", "bb");
  dir_.WriteFile("ws/inbox/a.txt", "a");
  dir_.WriteFile("ws/inbox/.bashrc", "");
  dir_.WriteFile("ws/inbox/Photo.JPG", "");
  dir_.WriteFile("ws/inbox/noext", "");
  fs::create_directory(In("inbox/Zeta"));
  fs::create_directory(In("inbox/x.d"));
  fs::create_symlink("a.txt", In("inbox/link"));
  SetMtime(In("inbox/a.txt"), 1769851800);
  auto list = ws_.List("/inbox/../inbox/");
  ASSERT_TRUE(list);
  std::vector<std::string> names, exts;
  for (const auto& e : *list) {
    names.push_back(e.name);
    exts.push_back(e.ext);
  }
  EXPECT_THAT(
      names, ElementsAre("x.d", "Zeta", ".bashrc", "a.txt", "B.txt", "link", "noext", "Photo.JPG"));
  EXPECT_THAT(exts, ElementsAre(".d", "", ".bashrc", ".txt", ".txt", "", "", ".jpg"));
  const Entry& a = (*list)[3];
  EXPECT_EQ(a.path, "inbox/a.txt");
  EXPECT_EQ(json::Write(a.ToJson()),
            "{\"name\":\"a.txt\",\"path\":\"inbox/a.txt\",\"dir\":false,\"size\":1,"
            "\"modified\":\"2026-01-31T09:30:00Z\",\"ext\":\".txt\"}");
  const Entry& link = (*list)[5];
  EXPECT_FALSE(link.dir);
  EXPECT_EQ(link.size, 5);  // the link's own size: its target text "a.txt"
  EXPECT_FALSE(json::Write(link.ToJson()).find("ext") != std::string::npos);
  EXPECT_TRUE((*list)[1].dir);

  auto top = ws_.List("");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->front().path, ".ai-ready");
  EXPECT_TRUE(ws_.List("downloads")->empty());
  EXPECT_EQ(ws_.List("nope").error().message(),
            "open " + In("nope") + ": no such file or directory");
  EXPECT_TRUE(ws_.List("inbox/a.txt").error().sys_errno() == ENOTDIR);
}

TEST_P(WorkspaceTest, SearchRanksAndSkips) {
  for (const char* f :
       {"docs/report.pdf", "docs/Report-final.docx", "old_report.txt", "x/report", "scan/SCAN.PDF",
        "scan/scan.pdf", "projects/models/report.txt", ".ai-ready/report.txt",
        "a/.orvelvesk/report.txt", "b/.vesk-snapshots/report.txt", "unrelated.txt"}) {
    dir_.WriteFile(std::string("ws/") + f, "x");
  }
  fs::create_directory(In("docs/reports"));  // a folder is never a hit
  fs::create_symlink("report.pdf", In("docs/report-link.pdf"));
  SetMtime(In("docs/report.pdf"), 1000);
  SetMtime(In("x/report"), 2000);
  auto hits = ws_.Search("  REPORT\t", 0);
  ASSERT_TRUE(hits);
  EXPECT_THAT(Paths(*hits), ElementsAre("x/report", "docs/report.pdf", "docs/Report-final.docx",
                                        "old_report.txt"));
  EXPECT_THAT(Paths(*ws_.Search("*.PDF", 0)), ElementsAre("scan/SCAN.PDF"));
  EXPECT_THAT(Paths(*ws_.Search("[^s]*.pdf", 0)), ElementsAre("docs/report.pdf"));
  EXPECT_TRUE(ws_.Search("[", 0)->empty());
  EXPECT_EQ(ws_.Search(" \t ", 0).error().message(), "query is required");
  EXPECT_TRUE(ws_.Search("", 0).error().Is(kErrQueryRequired));

  Match m{"a b/c.txt", 3, kZeroTime};
  EXPECT_EQ(json::Write(m.ToJson()),
            "{\"path\":\"a b/c.txt\",\"size\":3,\"modified\":\"0001-01-01T00:00:00Z\"}");
}

TEST_P(WorkspaceTest, SearchCapsAndLimits) {
  // 600 matching files in walk order d000..d599; the rank-0 file comes last.
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ws/many/f%03d-hit.txt", i);
    dir_.WriteFile(name, "");
    SetMtime(dir_.Join(name), 1000 + i);
  }
  dir_.WriteFile("ws/zzz/hit", "");
  auto all = ws_.Search("hit", 10000);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 500u);
  EXPECT_EQ(all->front().path, "many/f499-hit.txt");  // newest first among rank 2
  EXPECT_EQ(all->back().path, "many/f000-hit.txt");
  EXPECT_EQ(ws_.Search("hit", 0)->size(), 100u);
  EXPECT_EQ(ws_.Search("hit", -3)->size(), 100u);
  EXPECT_EQ(ws_.Search("hit", 7)->size(), 7u);
}

// The root moved aside and a link to another folder put in its place after the open: every
// operation still acts on the folder held since the open, a link inside whose absolute target
// names the root as it was at the open leads there too, and what needs the path says it moved.
TEST_P(WorkspaceTest, ARootSwappedAfterTheOpenChangesNothing) {
  dir_.WriteFile("ws/inbox/note.txt", "held");
  fs::create_symlink(In("inbox/note.txt"), In("abs-link"));
  dir_.WriteFile("outside/inbox/note.txt", "outside");
  ASSERT_TRUE(ws_.CheckRoot());
  const std::string held = dir_.Join("ws.moved");
  fs::rename(root_, held);
  fs::create_directory_symlink(outside_, root_);

  ASSERT_TRUE(ws_.Write("out/new.txt", "x"));
  ASSERT_TRUE(ws_.Write("deep/er/new.txt", "y"));
  EXPECT_EQ(dir_.ReadFile("ws.moved/out/new.txt"), "x");
  EXPECT_EQ(dir_.ReadFile("ws.moved/deep/er/new.txt"), "y");
  for (const char* rel : {"inbox/note.txt", "abs-link"}) {
    auto r = ws_.Read(rel, 100);
    ASSERT_TRUE(r) << rel << ": " << r.error().message();
    EXPECT_EQ(r->data, "held") << rel;
  }
  EXPECT_TRUE(ws_.Read("secret.txt", 100).error().IsNotExist());
  EXPECT_TRUE(ws_.Stat("secret.txt").error().IsNotExist());
  EXPECT_TRUE(ws_.Lstat("abs-link"));
  EXPECT_TRUE(ws_.Search("secret", 0)->empty());
  auto listed = ws_.List("");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::Contains("deep"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("secret.txt")));
  auto made = ws_.OpenFolder("made/here", true);
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(held + "/made/here"));
  EXPECT_THAT(ws_.Protected(), ElementsAre(In("raw"), In("inbox")));
  fs::create_directory_symlink("/", outside_ + "/raw");
  EXPECT_TRUE(ws_.FoldersLeadingOut().empty());
  EXPECT_FALSE(fs::exists(outside_ + "/out"));
  EXPECT_FALSE(fs::exists(outside_ + "/deep"));
  EXPECT_FALSE(fs::exists(outside_ + "/made"));

  auto moved = ws_.CheckRoot();
  ASSERT_FALSE(moved);
  EXPECT_EQ(
      moved.error().message(),
      "the workspace " + root_ + " was moved or replaced since the agent started; restart it");
}

// Adopt holds the folder it is given and never opens the root by its path.
TEST_P(WorkspaceTest, AdoptHoldsTheFolderGiven) {
  const std::string given = dir_.Join("given");
  fs::create_directory(given);
  UniqueFd fd(::open(given.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  fs::rename(given, dir_.Join("given.moved"));
  fs::create_directory_symlink(outside_, given);
  auto ws = Workspace::Adopt(given, std::move(fd));
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->Root(), given);
  for (const char* f : kWorkspaceFolders) {
    EXPECT_TRUE(fs::is_directory(dir_.Join("given.moved/") + f)) << f;
  }
  ASSERT_TRUE(ws->Write("out/a.txt", "a"));
  EXPECT_EQ(dir_.ReadFile("given.moved/out/a.txt"), "a");
  EXPECT_FALSE(fs::exists(outside_ + "/inbox"));
  EXPECT_FALSE(ws->CheckRoot());
}

TEST_P(WorkspaceTest, Protected) {
  EXPECT_THAT(ws_.Protected(), ElementsAre(In("raw"), In("inbox")));
  fs::remove(In("inbox"));
  EXPECT_THAT(ws_.Protected(), ElementsAre(In("raw")));
}

TEST_P(WorkspaceTest, PrivateFolderIsOutOfReach) {
  dir_.WriteFile("ws/.data/device.key", "key");
  dir_.WriteFile("ws/pub/device.key", "not a key");
  fs::create_directory_symlink(In(".data"), In("inbox/data-link"));
  ws_.SetPrivateFolder(In(".data"));
  for (const char* rel : {".data", ".data/device.key", "/x/../.data/new.txt", "inbox/data-link",
                          "inbox/data-link/device.key"}) {
    EXPECT_TRUE(ws_.Resolve(rel).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Read(rel, 10).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Write(rel, "x").error().Is(kErrEscapes)) << rel;
  }
  EXPECT_THAT(Paths(*ws_.Search("device.key", 0)), ElementsAre("pub/device.key"));
  EXPECT_EQ(dir_.ReadFile("ws/.data/device.key"), "key");
  // A private folder outside the workspace changes nothing inside it.
  ws_.SetPrivateFolder(dir_.Join("elsewhere"));
  EXPECT_TRUE(ws_.Read(".data/device.key", 10));
}

// The private folder held is known by what it is: renamed, or moved deeper, it stays out of
// reach under its new name, and its old name is refused as before.
TEST_P(WorkspaceTest, PrivateFolderHeldIsOutOfReachWhateverItIsCalled) {
  dir_.WriteFile("ws/.data/device.key", "key");
  UniqueFd held(::open(In(".data").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ws_.SetPrivateFolder(In(".data"), held.get());
  held.Reset();  // the workspace keeps its own
  fs::create_directory(In("deep"));
  fs::rename(In(".data"), In("deep/moved"));
  for (const char* rel : {"deep/moved", "deep/moved/device.key", "deep/x/../moved/new.txt"}) {
    EXPECT_TRUE(ws_.Resolve(rel).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Read(rel, 10).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Write(rel, "x").error().Is(kErrEscapes)) << rel;
  }
  EXPECT_TRUE(ws_.Lstat("deep/moved").error().Is(kErrEscapes));
  EXPECT_TRUE(ws_.Search("device.key", 0)->empty());
  EXPECT_FALSE(fs::exists(In("deep/moved/new.txt")));
  EXPECT_TRUE(ws_.Write(".data/device.key", "x").error().Is(kErrEscapes));
  EXPECT_TRUE(ws_.Write("deep/other.txt", "fine"));
  // Moved again, it is found again; what now stands under the name it had is reached.
  fs::rename(In("deep/moved"), In("again"));
  fs::create_directory(In("deep/moved"));
  EXPECT_TRUE(ws_.Read("again/device.key", 10).error().Is(kErrEscapes));
  EXPECT_TRUE(ws_.Write("deep/moved/new.txt", "fine"));
}

// A folder on the way to the private folder renamed and a link to it put under its old name:
// the private folder is out of reach by its new name as by the link, and the user's own files
// beside it are reached both ways.
TEST_P(WorkspaceTest, PrivateFolderHeldIsOutOfReachWhenALinkTakesTheNameOfItsParent) {
  dir_.WriteFile("ws/home/.data/device.key", "key");
  dir_.WriteFile("ws/home/notes.txt", "notes");
  UniqueFd held(::open(In("home/.data").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ws_.SetPrivateFolder(In("home/.data"), held.get());
  ASSERT_TRUE(ws_.Read("home/notes.txt", 10));  // the private folder is found where it was
  fs::rename(In("home"), In("home2"));
  fs::create_directory_symlink("home2", In("home"));
  for (const char* rel : {"home2/.data", "home2/.data/device.key", "home/.data/device.key"}) {
    EXPECT_TRUE(ws_.Read(rel, 10).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Stat(rel).error().Is(kErrEscapes)) << rel;
    EXPECT_TRUE(ws_.Write(rel, "x").error().Is(kErrEscapes)) << rel;
  }
  EXPECT_TRUE(ws_.List("home2/.data").error().Is(kErrEscapes));
  EXPECT_TRUE(ws_.Lstat("home2/.data").error().Is(kErrEscapes));
  EXPECT_EQ(ws_.Read("home2/notes.txt", 10)->data, "notes");
  EXPECT_EQ(ws_.Read("home/notes.txt", 10)->data, "notes");
  EXPECT_EQ(dir_.ReadFile("ws/home2/.data/device.key"), "key");
}

// No write lands in the job snapshot folder: as named, through a link, or into a folder
// that was in it when the write began; nothing is made there.
TEST_P(WorkspaceTest, WriteNeverLandsInTheSnapshotFolder) {
  dir_.WriteFile("ws/.vesk-snapshots/j1/a.txt", "copy");
  fs::create_directory_symlink(".vesk-snapshots", In("snaps"));
  const std::string refusal = "refused: " + In(".vesk-snapshots") +
                              " holds job snapshots and is never writable; write under " +
                              In("out") + " instead";
  for (const char* rel : {".vesk-snapshots/j1/a.txt", "/x/../.vesk-snapshots/j2/new/b.txt",
                          "snaps/j1/a.txt", "snaps/j3/c.txt", ".vesk-snapshots"}) {
    // Told before the write, for a caller that would otherwise ask the user first.
    auto admitted = ws_.WriteAdmits(rel);
    ASSERT_FALSE(admitted) << rel;
    EXPECT_EQ(admitted.error().message(), refusal) << rel;
    auto w = ws_.Write(rel, "planted");
    ASSERT_FALSE(w) << rel;
    EXPECT_EQ(w.error().message(), refusal) << rel;
  }
  EXPECT_EQ(dir_.ReadFile("ws/.vesk-snapshots/j1/a.txt"), "copy");
  EXPECT_EQ(std::distance(fs::directory_iterator(In(".vesk-snapshots")), {}), 1);
  EXPECT_TRUE(ws_.WriteAdmits("out/new/a.txt"));
  EXPECT_FALSE(fs::exists(In("out/new")));
  EXPECT_TRUE(ws_.Write("out/a.txt", "fine"));
}

}  // namespace
}  // namespace vesk::workspace
