#include "base/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/fs.h"

extern char** environ;

namespace vesk {
namespace {

// The soft limit to give back to children once RaiseOpenFileLimit raised it; until then
// RLIM_INFINITY, which a soft RLIMIT_NOFILE never is (the kernel caps it at nr_open).
std::atomic<rlim_t> g_child_nofile{RLIM_INFINITY};

// What the child tells the parent when it cannot run the program: the step that failed
// and its errno. One write, well below the size a pipe writes whole.
struct ChildReport {
  enum Step : int { kProgram, kChdir } step;
  int err;
};

// Only async-signal-safe calls from here on: the child of a threaded process.
[[noreturn]] void ChildFail(int report_fd, int err,
                            ChildReport::Step step = ChildReport::kProgram) {
  const ChildReport report{step, err};
  while (::write(report_fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Puts `fd` (or /dev/null, or nothing) on the standard descriptor `target`.
int PlaceStandard(int fd, int target) {
  if (fd == SpawnOptions::kInherit) return 0;
  if (fd == SpawnOptions::kDevNull) {
    int null_fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) return errno;
    if (null_fd == target) return 0;
    if (::dup2(null_fd, target) < 0) return errno;
    ::close(null_fd);
    return 0;
  }
  // The caller's descriptors are above 2 (Spawn moved them), so dup2 always copies and
  // the copy has no close-on-exec flag.
  return ::dup2(fd, target) < 0 ? errno : 0;
}

std::atomic<bool> g_no_close_range{false};

// Closes the descriptors from `first` to `last`, both included. Without close_range
// (kernels before 5.9) the open ones are read from /proc/self/fd, since the agent's
// descriptors may lie far above any fixed bound once its open-file limit is raised.
void CloseRange(unsigned int first, unsigned int last) {
  if (first > last) return;
  if (!g_no_close_range.load(std::memory_order_relaxed) &&
      ::syscall(SYS_close_range, first, last, 0) == 0) {
    return;
  }
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    for (unsigned int fd = first; fd <= last && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    return;
  }
  alignas(struct dirent64) char buf[4096];
  for (ssize_t n; (n = ::getdents64(dir, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      unsigned int fd = 0;
      const char* c = e->d_name;
      if (*c < '0' || *c > '9') continue;  // "." and ".."
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + static_cast<unsigned int>(*c - '0');
      if (fd >= first && fd <= last && fd != static_cast<unsigned int>(dir)) {
        ::close(static_cast<int>(fd));
      }
    }
  }
  ::close(dir);
}

// `spared` lists, in ascending order, the descriptors above 2 that stay open: the kept
// ones and the report pipe (which closes on exec).
[[noreturn]] void RunChild(char* const* argv, const SpawnOptions& opts, int report_fd,
                           const int* spared, size_t spared_count, const char* dir, rlim_t nofile) {
  // Handlers of the agent must not run here, and what it ignores (SIGPIPE) must not be
  // ignored by the program; the signal mask, inherited fully blocked, opens last.
  // Through the system call itself: the C library refuses its two internal signals (32
  // and 33), which a parent may have left ignored and exec would keep ignored.
  internal::KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
  }
  if (::setpgid(0, 0) != 0) ChildFail(report_fd, errno);
  if (nofile != RLIM_INFINITY) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != nofile) {
      lim.rlim_cur = nofile;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ChildFail(report_fd, errno);
    }
  }
  const int fds[3] = {opts.stdin_fd, opts.stdout_fd, opts.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (int err = PlaceStandard(fds[target], target); err != 0) ChildFail(report_fd, err);
  }
  // The held folder is entered before the descriptors are closed: it is not one of those kept.
  if (opts.dir_fd >= 0 && ::fchdir(opts.dir_fd) != 0) {
    ChildFail(report_fd, errno, ChildReport::kChdir);
  }
  // Whatever the agent holds (ledger lock, sockets, descriptors a library opened without
  // O_CLOEXEC) stays out of the child; the report pipe closes on exec, the kept
  // descriptors stay open across it.
  for (int fd : opts.keep_fds) {
    if (::fcntl(fd, F_SETFD, 0) != 0) ChildFail(report_fd, errno);
  }
  unsigned int next = 3;
  for (size_t i = 0; i < spared_count; ++i) {
    const auto fd = static_cast<unsigned int>(spared[i]);
    if (fd > next) CloseRange(next, fd - 1);
    next = fd + 1;
  }
  CloseRange(next, ~0U);
  if (opts.dir_fd < 0 && dir != nullptr && ::chdir(dir) != 0) {
    ChildFail(report_fd, errno, ChildReport::kChdir);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, environ);
  ChildFail(report_fd, errno);
}

}  // namespace

Result<rlim_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail(Error::Sys("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(Error::Sys("setrlimit", errno));
  g_child_nofile = lim.rlim_cur;
  return raised.rlim_cur;
}

rlim_t ChildOpenFileLimit() {
  if (rlim_t n = g_child_nofile; n != RLIM_INFINITY) return n;
  rlimit lim{};
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : RLIM_INFINITY;
}

Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts_in) {
  if (argv.empty()) return Fail(Error::Os("fork/exec", "", ENOENT));
  const std::string& path = argv.front();
  auto start_error = [&](int e) { return Fail(Error::Os("fork/exec", path, e)); };

  // Descriptors to place on 0, 1 and 2, and the folder to enter, must not be 0, 1 or 2
  // themselves (the child's own placements would overwrite them): such ones are copied
  // higher first.
  SpawnOptions opts = opts_in;
  std::vector<UniqueFd> moved;
  for (int* fd : {&opts.stdin_fd, &opts.stdout_fd, &opts.stderr_fd, &opts.dir_fd}) {
    if (*fd < 0 || *fd > 2) continue;
    int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return start_error(errno);
    moved.emplace_back(copy);
    *fd = copy;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  const rlim_t nofile = g_child_nofile;

  for (int fd : opts.keep_fds) {
    if (fd <= 2) return start_error(EBADF);
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return start_error(errno);
  UniqueFd report_r(report[0]), report_w(report[1]);
  if (report_w.get() <= 2) {
    int copy = ::fcntl(report_w.get(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return start_error(errno);
    report_w.Reset(copy);
  }
  // Sorted here: the child may not allocate.
  std::vector<int> spared = opts.keep_fds;
  spared.push_back(report_w.get());
  std::sort(spared.begin(), spared.end());
  spared.erase(std::unique(spared.begin(), spared.end()), spared.end());

  // Every signal blocked across the fork, so that no handler of the agent runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(args.data(), opts, report_w.get(), spared.data(), spared.size(), dir, nofile);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return start_error(fork_errno);
  report_w.Reset();

  ChildReport failed{};
  ssize_t n;
  while ((n = ::read(report_r.get(), &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failed)) return pid;
  (void)WaitExit(pid);
  if (failed.step == ChildReport::kChdir) {
    // The chdir's own message, with its errno and the identity kErrChdir.
    const Error chdir = Error::Os("chdir", opts.dir, failed.err);
    return Fail(Error::WithCause(chdir.message(), Error::Wrapf(kErrChdir, chdir)));
  }
  return start_error(failed.err);
}

void internal::WithoutCloseRangeForTest(bool on) { g_no_close_range.store(on); }

int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace vesk
