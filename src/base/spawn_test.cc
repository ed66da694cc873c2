#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace vesk {
namespace {

// Runs argv through Spawn; returns what it printed.
std::string OutputOf(const std::vector<std::string>& argv, SpawnOptions opts = {}) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  opts.stdout_fd = w.get();
  auto pid = Spawn(argv, opts);
  EXPECT_TRUE(pid) << pid.error().message();
  w.Reset();
  auto out = ReadAll(r.get());
  int status = 0;
  if (pid) ::waitpid(*pid, &status, 0);
  return out ? *out : "";
}

std::string Output(const std::string& script, SpawnOptions opts = {}) {
  return OutputOf({"/bin/sh", "-c", script}, opts);
}

TEST(SpawnTest, ChildrenGetTheOpenFileLimitTheProcessStartedWith) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 512) GTEST_SKIP() << "the hard open-file limit is below 512";
  lim.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(ChildOpenFileLimit(), 256u);

  auto raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, lim.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_EQ(ChildOpenFileLimit(), 256u);
  EXPECT_EQ(Output("ulimit -n"), "256\n");
  EXPECT_EQ(Output("ulimit -Hn"), std::to_string(lim.rlim_max) + "\n");
}

TEST(SpawnTest, ChildStartsClean) {
  // A descriptor without close-on-exec, ignored signals (one of them internal to the C
  // library) and a blocked one in the parent.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  ::signal(SIGPIPE, SIG_IGN);
  constexpr int kInternal = 33;
  internal::KernelSigaction ignore{}, before{};
  ignore.handler = SIG_IGN;
  ASSERT_EQ(::syscall(SYS_rt_sigaction, kInternal, &ignore, &before, sizeof ignore.mask), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  SpawnOptions opts;
  opts.dir = "/tmp";
  // The shell's own descriptors, listed while it runs nothing else (a pipeline or a command
  // substitution would open pipes in it).
  std::string out = Output(
      "ls /proc/$$/fd; pwd; read x; echo \"stdin:$x.\"; "
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own-group",
      opts);
  EXPECT_EQ(out, "0\n1\n2\n/tmp\nstdin:.\nown-group\n");
  // Read by the spawned program itself: a shell blocks signals around its own forks.
  std::string sig = OutputOf({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  EXPECT_EQ(sig, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ::close(leaked);
  ::syscall(SYS_rt_sigaction, kInternal, &before, nullptr, sizeof before.mask);
  ::signal(SIGPIPE, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
}

// Where close_range is missing, the child's descriptors are closed as /proc lists them, so
// none survives however high it lies (above 65535 where the limit allows it).
TEST(SpawnTest, ChildStartsWithOnlyTheStandardDescriptorsWithoutCloseRange) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const int high = static_cast<int>(std::min<rlim_t>(lim.rlim_cur - 1, 70000));
  const int low = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GT(low, 2);
  ASSERT_EQ(::dup2(low, high), high);
  internal::WithoutCloseRangeForTest(true);
  const std::string out = Output("ls /proc/$$/fd");
  internal::WithoutCloseRangeForTest(false);
  ::close(high);
  ::close(low);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(out, "0\n1\n2\n");
}

// Kept descriptors reach the program under their own numbers, close-on-exec or not; every
// other one, below, between or above them, stays out.
TEST(SpawnTest, KeptDescriptorsAndNothingElse) {
  for (bool without_close_range : {false, true}) {
    SCOPED_TRACE(without_close_range ? "without close_range" : "with close_range");
    std::vector<UniqueFd> held;
    for (int i = 0; i < 6; ++i) held.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GT(leaked, 2);
    SpawnOptions opts;
    opts.keep_fds = {held[4].get(), held[1].get()};
    internal::WithoutCloseRangeForTest(without_close_range);
    const std::string out = Output("ls -v /proc/$$/fd", opts);  // in numeric order
    internal::WithoutCloseRangeForTest(false);
    ::close(leaked);
    EXPECT_EQ(out, "0\n1\n2\n" + std::to_string(held[1].get()) + "\n" +
                       std::to_string(held[4].get()) + "\n");
    // Still close-on-exec in the agent itself.
    EXPECT_TRUE(::fcntl(held[1].get(), F_GETFD) & FD_CLOEXEC);
  }
  SpawnOptions low;
  low.keep_fds = {2};
  auto refused = Spawn({"/bin/true"}, low);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fork/exec /bin/true: bad file descriptor");
}

// A start that fails names the step that failed: entering the folder, with the folder and
// identity kErrChdir, or the program itself.
TEST(SpawnTest, FailuresNameTheFolderOrTheProgram) {
  testing::TempDir tmp;
  tmp.WriteFile("file", "");
  struct Case {
    std::string program, dir, message;
    bool chdir;
  } cases[] = {
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory", false},
      {"/tmp", "", "fork/exec /tmp: permission denied", false},
      {"/nonexistent/prog", "/nonexistent", "chdir /nonexistent: no such file or directory", true},
      {"/bin/true", tmp.Join("file"), "chdir " + tmp.Join("file") + ": not a directory", true},
  };
  for (const Case& c : cases) {
    SpawnOptions opts;
    opts.dir = c.dir;
    auto started = Spawn({c.program}, opts);
    ASSERT_FALSE(started) << c.message;
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(started.error().Is(kErrChdir), c.chdir) << c.message;
  }
}

// A folder held open is entered by its descriptor: moved aside and its path made a link to
// another folder, the child still starts in it, and the descriptor is not open in the
// program. One that is no folder is named by `dir`, with identity kErrChdir.
TEST(SpawnTest, EntersTheHeldFolderByItsDescriptor) {
  testing::TempDir tmp;
  tmp.WriteFile("held/.keep", "");
  tmp.WriteFile("elsewhere/.keep", "");
  tmp.WriteFile("file", "");
  UniqueFd held(::open(tmp.Join("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::rename(tmp.Join("held").c_str(), tmp.Join("aside").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", tmp.Join("held").c_str()), 0);
  SpawnOptions opts;
  opts.dir = tmp.Join("held");
  opts.dir_fd = held.get();
  EXPECT_EQ(Output("pwd -P; ls /proc/$$/fd", opts), tmp.Join("aside") + "\n0\n1\n2\n");

  UniqueFd file(::open(tmp.Join("file").c_str(), O_PATH | O_CLOEXEC));
  opts.dir = tmp.Join("file");
  opts.dir_fd = file.get();
  auto started = Spawn({"/bin/true"}, opts);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "chdir " + tmp.Join("file") + ": not a directory");
  EXPECT_TRUE(started.error().Is(kErrChdir));
}

}  // namespace
}  // namespace vesk
