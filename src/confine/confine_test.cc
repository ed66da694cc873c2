/*
 * Tests the confinement layer from two sides. First, the argument vectors that Sandbox::Wrap
 * builds from a Plan for bubblewrap and seatbelt are compared with vectors assembled from fixed
 * fragments, alongside path checks, detection and HiddenFolders. Second, real runs under the
 * bubblewrap that Detect finds go through the ConfinedRunTest fixture. That fixture lays out a
 * temporary workspace, wraps a shell script and runs it with Spawn and RunVector, which gather
 * stdout and stderr from one pipe. The run tests need bwrap on the machine, and the descriptor
 * test needs one that takes --bind-fd.
 */
#include "confine/confine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "testing/temp_dir.h"

// Handed to posix_spawn so the wrapped program runs with this process's environment.
extern char** environ;

namespace vesk::confine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using V = std::vector<std::string>;

// Built without the third constructor argument, so BindsByDescriptor is false and every bind in
// the vectors it builds is by path.
const Sandbox kBwrap("bubblewrap", "/usr/bin/bwrap");
const V kArgv = {"/bin/echo", "hi"};

// Joins the parts in order, so Concat({{"a"}, {"b", "c"}}) gives {"a", "b", "c"}; expected vectors
// are assembled from the shared fragments this way.
V Concat(std::initializer_list<V> parts) {
  V out;
  for (const V& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fixed parts of a bubblewrap vector.
const V kHead = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
// Expected unless the root is /tmp or lies under /tmp, /run or /var/tmp; the cases keep it for
// /tmpdata and for /tmp/../home/w.
const V kTmpfs = {"--tmpfs", "/tmp"};
// Present in every bubblewrap vector, after the head and the optional /tmp tmpfs and before any
// bind.
const V kFixed = {"--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"};

// Expected order: head, optional /tmp tmpfs, fixed flags, write bind, a read-only bind per protect
// entry, a tmpfs per hide entry, --unshare-net unless allow_network, --chdir when dir is set, then
// "--" and the program.
TEST(WrapTest, BubblewrapVectorForEveryPlanShape) {
  const V tail = Concat({{"--"}, kArgv});
  struct Case {
    const char* name;
    Plan plan;
    V want;
  } cases[] = {
      {"bare, network allowed",
       {.allow_network = true, .root = "/home/u/OrvelVesk"},
       Concat({kHead, kTmpfs, kFixed, tail})},
      {"no root gets a private /tmp",
       {.allow_network = true},
       Concat({kHead, kTmpfs, kFixed, tail})},
      {"everything",
       {.dir = "/home/u/W/out/a",
        .write_dir = "/home/u/W",
        .root = "/home/u/W",
        .protect = {"/home/u/W/raw", "/home/u/W/inbox"},
        .hide = {"/home/u/W/.orvelvesk", "/run/user/1000"}},
       Concat(
           {kHead,
            kTmpfs,
            kFixed,
            {"--bind", "/home/u/W", "/home/u/W", "--ro-bind", "/home/u/W/raw", "/home/u/W/raw",
             "--ro-bind", "/home/u/W/inbox", "/home/u/W/inbox", "--tmpfs", "/home/u/W/.orvelvesk",
             "--tmpfs", "/run/user/1000", "--unshare-net", "--chdir", "/home/u/W/out/a"},
            tail})},
      {"workspace under /tmp",
       {.write_dir = "/tmp/OrvelVesk/out", .root = "/tmp/OrvelVesk"},
       Concat({kHead,
               kFixed,
               {"--bind", "/tmp/OrvelVesk/out", "/tmp/OrvelVesk/out", "--unshare-net"},
               tail})},
      {"workspace under /run",
       {.root = "/run/x"},
       Concat({kHead, kFixed, {"--unshare-net"}, tail})},
      {"workspace under /var/tmp",
       {.root = "/var/tmp/w/"},
       Concat({kHead, kFixed, {"--unshare-net"}, tail})},
      {"workspace is /tmp itself",
       {.root = "/tmp"},
       Concat({kHead, kFixed, {"--unshare-net"}, tail})},
      {"a /tmp look-alike",
       {.root = "/tmpdata"},
       Concat({kHead, kTmpfs, kFixed, {"--unshare-net"}, tail})},
      {"a lexically climbing root",
       {.root = "/tmp/../home/w"},
       Concat({kHead, kTmpfs, kFixed, {"--unshare-net"}, tail})},
  };
  for (const Case& c : cases) {
    auto got = kBwrap.Wrap(c.plan, kArgv);
    // The vector is read only after this assert; a failed wrap prints the case name and the error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// The write folder and the read-only folders by descriptor where the bubblewrap found takes
// them; by path with an older one, or for an entry without a descriptor.
TEST(WrapTest, BindsByDescriptorWhereBubblewrapTakesThem) {
  // write_fd belongs to write_dir, and protect_fds pair with protect by index. Here /w/raw gets 7,
  // /w/inbox has -1 and /w/.vesk-snapshots has no entry, so both of the last two fall back to
  // --ro-bind by path.
  const Plan plan = {.write_dir = "/w",
                     .allow_network = true,
                     .root = "/w",
                     .protect = {"/w/raw", "/w/inbox", "/w/.vesk-snapshots"},
                     .write_fd = 5,
                     .protect_fds = {7, -1}};
  // The third argument marks this bubblewrap as taking --bind-fd, which BindsByDescriptor then
  // reports.
  const Sandbox by_fd("bubblewrap", "/usr/bin/bwrap", true);
  EXPECT_TRUE(by_fd.BindsByDescriptor());
  EXPECT_FALSE(kBwrap.BindsByDescriptor());
  const struct {
    const Sandbox* sandbox;
    V binds;
  } cases[] = {
      {&by_fd,
       {"--bind-fd", "5", "/w", "--ro-bind-fd", "7", "/w/raw", "--ro-bind", "/w/inbox", "/w/inbox",
        "--ro-bind", "/w/.vesk-snapshots", "/w/.vesk-snapshots"}},
      {&kBwrap,
       {"--bind", "/w", "/w", "--ro-bind", "/w/raw", "/w/raw", "--ro-bind", "/w/inbox", "/w/inbox",
        "--ro-bind", "/w/.vesk-snapshots", "/w/.vesk-snapshots"}},
  };
  for (const auto& c : cases) {
    auto got = c.sandbox->Wrap(plan, kArgv);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Concat({kHead, kTmpfs, kFixed, c.binds, {"--"}, kArgv}));
  }
  // The descriptors never reach a seatbelt profile.
  const Sandbox seatbelt("seatbelt", "/usr/bin/sandbox-exec", true);
  auto profile = seatbelt.Wrap(plan, kArgv);
  ASSERT_TRUE(profile);
  // Element 2 is the profile text after the program path and "-p"; it must equal the profile built
  // from the plan, descriptors and all.
  EXPECT_EQ((*profile)[2], *SeatbeltProfile(plan));
}

// Each plan fails on its first bad path, taken in the order dir, write_dir, root, protect, hide.
// Within one path, absoluteness is checked before characters: "w\n" is refused as not absolute.
// Newline, carriage return and NUL are quoted escaped in the message.
TEST(WrapTest, RefusesUnsafePathsInCheckOrder) {
  struct Case {
    Plan plan;
    const char* want;
  } cases[] = {
      {{.protect = {"raw"}}, "sandbox path is not absolute: \"raw\""},
      {{.write_dir = "/w/a\nb"},
       "sandbox path contains a character that cannot be passed safely: \"/w/a\\nb\""},
      {{.dir = "/w/a\rb"},
       "sandbox path contains a character that cannot be passed safely: \"/w/a\\rb\""},
      {{.root = std::string("/w/a\0b", 6)},
       "sandbox path contains a character that cannot be passed safely: \"/w/a\\x00b\""},
      {{.root = "/w", .hide = {"/ok", "data"}}, "sandbox path is not absolute: \"data\""},
      // Dir first, then WriteDir, Root, Protect, Hide.
      {{.dir = "d", .write_dir = "w", .root = "r", .protect = {"p"}, .hide = {"h"}},
       "sandbox path is not absolute: \"d\""},
      {{.write_dir = "w\n", .root = "r", .protect = {"p"}},
       "sandbox path is not absolute: \"w\\n\""},
      {{.root = "/r", .protect = {"/p", "p2"}, .hide = {"h"}},
       "sandbox path is not absolute: \"p2\""},
  };
  for (const Case& c : cases) {
    auto got = kBwrap.Wrap(c.plan, kArgv);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Empty paths are skipped by the check.
  EXPECT_TRUE(kBwrap.Wrap({.root = "/w", .protect = {""}}, kArgv));
}

// With no sandbox, Kind is empty and the free Wrap returns argv unchanged, even for a plan with
// relative paths. An empty argv also comes back empty from a real sandbox with that same plan
// rather than failing the path check.
TEST(WrapTest, AbsentSandboxAndEmptyVector) {
  const Plan relative = {.dir = "rel", .protect = {"raw"}};
  EXPECT_EQ(Kind(nullptr), "");
  EXPECT_EQ(*Wrap(nullptr, relative, kArgv), kArgv);
  EXPECT_EQ(Kind(&kBwrap), "bubblewrap");
  auto empty = kBwrap.Wrap(relative, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The profile denies all writes, then allows write_dir as a subpath, denies each protect path
// again, and denies network unless it is allowed. Dir and root do not appear. A quote or backslash
// in a path is backslash-escaped, so /w/o"u\t appears as "/w/o\"u\\t".
TEST(WrapTest, SeatbeltProfile) {
  const Sandbox seatbelt("seatbelt", "/usr/bin/sandbox-exec");
  auto v = seatbelt.Wrap(
      {.dir = "/w/d", .write_dir = "/w/o\"u\\t", .root = "/w", .protect = {"/w/raw", "/w/inbox"}},
      kArgv);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_THAT(*v, ElementsAre("/usr/bin/sandbox-exec", "-p",
                              "(version 1)\n(allow default)\n(deny file-write*)\n"
                              "(allow file-write* (subpath \"/w/o\\\"u\\\\t\"))\n"
                              "(deny file-write* (subpath \"/w/raw\"))\n"
                              "(deny file-write* (subpath \"/w/inbox\"))\n"
                              "(deny network*)\n",
                              "/bin/echo", "hi"));
  auto open = seatbelt.Wrap({.allow_network = true}, kArgv);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)[2], "(version 1)\n(allow default)\n(deny file-write*)\n");
  // Unlike the bubblewrap check, which skips empty paths, the profile refuses an empty protect
  // entry.
  auto bad = seatbelt.Wrap({.protect = {""}}, kArgv);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "profile path is not absolute: \"\"");
}

// Lookup is asked for "bwrap" on linux and "sandbox-exec" on darwin, and the path it returns
// becomes path(). Any other system fails without a lookup, and a failed lookup fails detection.
TEST(DetectTest, ChoosesBySystemNameAndLookup) {
  std::vector<std::string> asked;
  Lookup found = [&](std::string_view name) -> Result<std::string> {
    asked.emplace_back(name);
    return "/opt/bin/" + std::string(name);
  };
  Lookup missing = [](std::string_view name) -> Result<std::string> {
    return Fail("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
  };
  auto linux_sb = DetectFor("linux", found);
  ASSERT_TRUE(linux_sb);
  EXPECT_EQ(linux_sb->Kind(), "bubblewrap");
  EXPECT_EQ(linux_sb->path(), "/opt/bin/bwrap");
  auto mac = DetectFor("darwin", found);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->Kind(), "seatbelt");
  EXPECT_EQ(mac->path(), "/opt/bin/sandbox-exec");
  EXPECT_THAT(asked, ElementsAre("bwrap", "sandbox-exec"));
  EXPECT_FALSE(DetectFor("windows", found));
  EXPECT_FALSE(DetectFor("freebsd", found));
  EXPECT_FALSE(DetectFor("linux", missing));
  EXPECT_FALSE(DetectFor("darwin", missing));
  EXPECT_EQ(asked.size(), 2u);  // other systems never look anything up

  // Only bubblewrap is asked whether it binds by descriptor, once, with the path found.
  std::vector<std::string> probed;
  BindFdProbe takes = [&](const std::string& path) {
    probed.push_back(path);
    return true;
  };
  EXPECT_TRUE(DetectFor("linux", found, takes)->BindsByDescriptor());
  EXPECT_FALSE(DetectFor("darwin", found, takes)->BindsByDescriptor());
  EXPECT_FALSE(
      DetectFor("linux", found, [](const std::string&) { return false; })->BindsByDescriptor());
  // One entry only: the darwin call never probes, and the last linux call used its own probe.
  EXPECT_THAT(probed, ElementsAre("/opt/bin/bwrap"));

  auto real = Detect();
  ASSERT_TRUE(real) << "bwrap is expected on this machine";
  EXPECT_EQ(real->Kind(), "bubblewrap");
  EXPECT_EQ(real->path().front(), '/');
  EXPECT_TRUE(real->BindsByDescriptor()) << "Debian 12's bubblewrap 0.8 takes --bind-fd";
  // A program whose options do not list it (an older bubblewrap), or that fails.
  EXPECT_FALSE(TakesBindFd("/bin/true"));
  EXPECT_FALSE(TakesBindFd("/nonexistent/bwrap"));
  // One that lists the option but never ends, leaving a child behind on its output, is not
  // waited for.
  testing::TempDir tmp;
  // The script prints the option line, leaves a background sleep holding its output and then
  // replaces itself with another sleep. Neither an exit nor end of file ever comes, so only the
  // 200 ms limit ends the wait.
  tmp.WriteFile("bwrap", "#!/bin/sh\necho '    --bind-fd FD DEST'\nsleep 600 &\nexec sleep 600\n");
  // Made executable so TakesBindFd can run it.
  ASSERT_EQ(::chmod(tmp.Join("bwrap").c_str(), 0755), 0);
  EXPECT_FALSE(TakesBindFd(tmp.Join("bwrap"), std::chrono::milliseconds(200)));
}

// The data folder is listed when it exists as a folder and the workspace is neither it nor inside
// it. /run/user/<euid> follows when that folder exists. A trailing slash on the data path is
// dropped from the result.
TEST(HiddenFoldersTest, ListsExistingFoldersTheWorkspaceIsNotInside) {
  testing::TempDir tmp;
  tmp.WriteFile("data/device.key", "k");
  tmp.WriteFile("ws/x", "");
  const std::string data = tmp.Join("data");
  const std::string runtime = "/run/user/" + std::to_string(geteuid());
  V want_runtime;
  struct stat st;
  // The runtime folder differs between machines, so its expectation comes from a stat here.
  if (stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) want_runtime = {runtime};

  EXPECT_EQ(HiddenFolders(tmp.Join("ws"), data), Concat({{data}, want_runtime}));
  EXPECT_EQ(HiddenFolders(tmp.Join("ws"), data + "/"), Concat({{data}, want_runtime}));
  EXPECT_EQ(HiddenFolders(data, data), want_runtime);          // workspace is the data dir
  EXPECT_EQ(HiddenFolders(data + "/ws", data), want_runtime);  // workspace inside it
  EXPECT_EQ(HiddenFolders(tmp.Join("ws"), tmp.Join("nosuch")), want_runtime);
  EXPECT_EQ(HiddenFolders(tmp.Join("ws"), data + "/device.key"), want_runtime);  // not a folder
  EXPECT_EQ(HiddenFolders(tmp.Join("ws"), ""), want_runtime);
}

// Runs a vector with stdout and stderr into one pipe; returns the exit status and output.
struct Outcome {
  // Stays -1 when spawning fails or the child ended by a signal.
  int status = -1;
  std::string out;
};

// Returns the child's pid and hands back the read end of a pipe that gets both stdout and stderr;
// stdin is /dev/null. On failure it returns -1 and leaves out_fd alone. Both pipe ends are
// close-on-exec, so the child holds the write end only as fds 1 and 2 through dup2.
pid_t Spawn(const V& argv, int* out_fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a full path, as /usr/bin/bwrap is in
  // wrapped vectors.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end must go, or reads would never see end of file.
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return -1;
  }
  *out_fd = p[0];
  return pid;
}

Outcome RunVector(const V& argv) {
  Outcome r;
  int fd = -1;
  pid_t pid = Spawn(argv, &fd);
  if (pid < 0) return r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) r.out.append(buf, n);
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Each test gets a fresh workspace holding raw/photo.jpg, an out folder and a secret inside
// .orvelvesk, plus a second secret in data outside the workspace.
class ConfinedRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = Detect();
    ASSERT_TRUE(sandbox_);
    root_ = tmp_.Join("ws");
    tmp_.WriteFile("ws/raw/photo.jpg", "original");
    tmp_.WriteFile("ws/out/.keep", "");
    tmp_.WriteFile("ws/.orvelvesk/device.key", "secret-in-workspace");
    tmp_.WriteFile("data/device.key", "secret");
  }

  // On a wrap error it records a test failure and returns an Outcome with status -1 and no output.
  Outcome Sh(const Plan& plan, const std::string& script) {
    auto v = sandbox_->Wrap(plan, {"/bin/sh", "-c", script});
    EXPECT_TRUE(v) << v.error().message();
    return v ? RunVector(*v) : Outcome{};
  }

  testing::TempDir tmp_;
  std::shared_ptr<const Sandbox> sandbox_;
  std::string root_;
};

TEST_F(ConfinedRunTest, OnlyTheWriteFolderIsWritable) {
  const std::string out = root_ + "/out";
  const std::string raw = root_ + "/raw";
  // With dir set to out, "../" reaches the root and the raw folder, which are both outside the
  // only writable bind.
  Plan plan = {.dir = out, .write_dir = out, .root = root_, .protect = {raw}};
  Outcome r = Sh(plan,
                 "echo new > made.txt && echo wrote-out;"
                 "echo x > ../top.txt || echo ro-root;"
                 "echo x > ../raw/photo.jpg || echo ro-raw;"
                 "echo x > /etc/vesk-probe || echo ro-slash;"
                 "mount -o remount,rw / 2>/dev/null || echo no-remount;"
                 "grep CapEff /proc/self/status");
  EXPECT_EQ(r.status, 0) << r.out;
  // The shell reports the failed redirections itself: read-only file systems, not
  // missing permissions.
  EXPECT_EQ(r.out,
            "wrote-out\n"
            "/bin/sh: 1: cannot create ../top.txt: Read-only file system\nro-root\n"
            "/bin/sh: 1: cannot create ../raw/photo.jpg: Read-only file system\nro-raw\n"
            "/bin/sh: 1: cannot create /etc/vesk-probe: Read-only file system\nro-slash\n"
            "no-remount\nCapEff:\t0000000000000000\n");
  EXPECT_EQ(tmp_.ReadFile("ws/out/made.txt"), "new\n");
  EXPECT_FALSE(PathExists(root_ + "/top.txt"));
  EXPECT_EQ(tmp_.ReadFile("ws/raw/photo.jpg"), "original");

  // The whole workspace writable: the originals inside it stay read-only.
  plan = {.dir = root_, .write_dir = root_, .root = root_, .protect = {raw}};
  // The read-only bind of raw comes after the write bind of the whole root in the vector, so it
  // sits on top and raw stays read-only.
  r = Sh(plan, "echo y > top.txt && echo wrote-top; echo y > raw/photo.jpg || echo ro-raw");
  EXPECT_THAT(r.out, ::testing::HasSubstr("wrote-top\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("ro-raw\n"));
  EXPECT_EQ(tmp_.ReadFile("ws/top.txt"), "y\n");
  EXPECT_EQ(tmp_.ReadFile("ws/raw/photo.jpg"), "original");
}

// The write folder bound by descriptor: a write lands in it, and the descriptor does not
// reach the program. Once the folder was swapped for a link to a folder outside after it
// was opened (as another account that may write the workspace could do right after the
// runner's check), nothing lands outside: bubblewrap 0.8 sees that the mount point is no
// longer the folder it was given and refuses to start; a bind that followed the link would
// still show the folder that was opened.
TEST_F(ConfinedRunTest, WriteFolderBoundByDescriptorSurvivesASwapForALink) {
  ASSERT_TRUE(sandbox_->BindsByDescriptor());
  tmp_.WriteFile("ws/out/w/.keep", "");
  tmp_.WriteFile("elsewhere/.keep", "");
  const std::string w = root_ + "/out/w";
  // Without close-on-exec: this test starts bwrap with posix_spawn.
  const int fd = ::open(w.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  Plan plan = {.dir = w, .write_dir = w, .root = root_, .write_fd = fd};
  const std::string script = "echo made > made.txt && echo made > " + w +
                             "/abs.txt && echo wrote; [ -e /proc/$$/fd/" + std::to_string(fd) +
                             " ] && echo descriptor-leaked; true";
  Outcome r = Sh(plan, script);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "wrote\n");  // bwrap used the descriptor and closed it
  EXPECT_EQ(tmp_.ReadFile("ws/out/w/made.txt"), "made\n");
  EXPECT_EQ(tmp_.ReadFile("ws/out/w/abs.txt"), "made\n");

  ASSERT_EQ(::unlink((w + "/made.txt").c_str()), 0);
  ASSERT_EQ(::unlink((w + "/abs.txt").c_str()), 0);
  ASSERT_EQ(::rename(w.c_str(), (root_ + "/out/w-aside").c_str()), 0);
  // The link is resolved from ws/out, so it points at the elsewhere folder beside ws in the temp
  // dir.
  ASSERT_EQ(::symlink("../../elsewhere", w.c_str()), 0);
  r = Sh(plan, script);
  ::close(fd);
  EXPECT_FALSE(PathExists(tmp_.Join("elsewhere/made.txt")));
  EXPECT_FALSE(PathExists(tmp_.Join("elsewhere/abs.txt")));
  // Both outcomes pass: the write landed in the renamed folder through the descriptor, or bwrap
  // refused with a "bwrap: " message. Either way, elsewhere stays empty.
  if (r.status == 0) {
    EXPECT_EQ(tmp_.ReadFile("ws/out/w-aside/made.txt"), "made\n");
  } else {
    EXPECT_THAT(r.out, ::testing::StartsWith("bwrap: "));
    EXPECT_FALSE(PathExists(root_ + "/out/w-aside/made.txt"));
  }
  // Keeps the output of the swapped run in the test report.
  RecordProperty("after_swap", r.out);
}

TEST_F(ConfinedRunTest, NetworkIsCutUnlessAllowed) {
  // Without allow_network the vector carries --unshare-net, so /proc/net/dev should list only the
  // loopback interface.
  Outcome r = Sh({.root = root_}, "cat /proc/net/dev");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> interfaces;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    // A last line without a newline gives npos; substr then takes the rest, and pos jumps to the
    // end to stop the loop.
    pos = end == std::string::npos ? r.out.size() : end + 1;
    size_t colon = line.find(':');
    // Lines without a colon are skipped; on an interface line the name is the text before the
    // colon, past the leading spaces.
    if (colon == std::string::npos) continue;
    size_t start = line.find_first_not_of(' ');
    interfaces.push_back(line.substr(start, colon - start));
  }
  EXPECT_THAT(interfaces, ElementsAre("lo")) << r.out;
}

TEST_F(ConfinedRunTest, HiddenFoldersReadAsEmptyEvenInsideTheWriteFolder) {
  const std::string data = tmp_.Join("data");
  const std::string inner = root_ + "/.orvelvesk";
  // Each hide entry gets a tmpfs, including the one inside the writable root, so its files are not
  // visible and writes stay off disk.
  Plan plan = {.write_dir = root_, .root = root_, .hide = {data, inner}};
  Outcome r = Sh(plan, "ls -A " + data + " " + inner + "; cat " + data + "/device.key " + inner +
                           "/device.key 2>/dev/null;"
                           "echo planted > " +
                           inner + "/device.key; echo done");
  // ls -A prints a header per folder with a blank line between and nothing under each. cat fails
  // with its errors discarded, and the write into the tmpfs succeeds silently.
  EXPECT_EQ(r.out, data + ":\n\n" + inner + ":\ndone\n");
  EXPECT_EQ(tmp_.ReadFile("data/device.key"), "secret");
  EXPECT_EQ(tmp_.ReadFile("ws/.orvelvesk/device.key"), "secret-in-workspace");
}

TEST_F(ConfinedRunTest, KillingBwrapEndsEveryProcessOfTheRun) {
  auto v = sandbox_->Wrap({.root = root_}, {"/bin/sh", "-c", "sleep 30 & echo started; sleep 30"});
  ASSERT_TRUE(v);
  int fd = -1;
  pid_t pid = Spawn(*v, &fd);
  ASSERT_GT(pid, 0);
  std::string got;
  char buf[64];
  // Waits for the newline so the kill comes after the shell has started the background sleep.
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  ASSERT_EQ(got, "started\n");
  ASSERT_EQ(kill(pid, SIGKILL), 0);  // bwrap alone, not its process group
  // Both sleeps hold the pipe: end of file means they are gone. 10 s is far below their 30.
  pollfd p = {fd, POLLIN, 0};
  // End of file also counts as readable, so the read that follows must return 0 to show the pipe
  // is closed rather than holding data.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  // Reaps bwrap, which must show as ended by the signal.
  EXPECT_TRUE(WIFSIGNALED(st));
}

}  // namespace
}  // namespace vesk::confine
