// Starting child programs, and the open-file limit they start with.
//
// The agent raises its own soft RLIMIT_NOFILE to the hard limit at start (a long-lived
// server holds many connections and files at once), but programs it starts get the soft
// limit it was started with: programs that use select() break with descriptors above 1024.
// Every child goes through Spawn, which is why it forks by hand: posix_spawn cannot set a
// resource limit in the child.
//
// Thread-safety: RaiseOpenFileLimit once at start, before any thread; Spawn from any thread.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk {

// Raises the soft RLIMIT_NOFILE to the hard limit and remembers the soft limit it found,
// which Spawn gives back to every child. Returns the soft limit now in force.
Result<rlim_t> RaiseOpenFileLimit();
// The soft RLIMIT_NOFILE that children get: the one found by RaiseOpenFileLimit, or the
// current one when it was never called.
rlim_t ChildOpenFileLimit();

struct SpawnOptions {
  static constexpr int kInherit = -1;  // the agent's own descriptor
  static constexpr int kDevNull = -2;  // /dev/null
  int stdin_fd = kDevNull;
  int stdout_fd = kInherit;
  int stderr_fd = kInherit;
  std::string dir;  // "" = the agent's current folder
  // A folder held open that the child enters by the descriptor (fchdir) instead of by `dir`,
  // which then only names it in an error; -1 for none. The child closes it before the
  // program starts.
  int dir_fd = -1;
  // Descriptors the program inherits under their own numbers besides the standard three
  // (each above 2; the agent may hold them close-on-exec, the child clears the flag on
  // exactly these). For a sandbox that takes folders by descriptor.
  std::vector<int> keep_fds;
};

// The identity of a start that failed on entering SpawnOptions::dir rather than on the
// program: "chdir <dir>: <cause>", with the errno of the chdir.
inline const ErrorCode kErrChdir{"cannot enter the working folder"};

// Starts argv (argv[0] the program's path) with the agent's environment, in a new process
// group, with an empty signal mask, every signal at its default disposition, only the
// three standard descriptors and `keep_fds` open, and the soft RLIMIT_NOFILE of
// ChildOpenFileLimit. A kept descriptor of 2 or below fails with "bad file descriptor".
// Returns the child's pid once the program was executed; the caller reaps it. Fails with
// "chdir <dir>: <cause>" (identity kErrChdir) when the child cannot enter `opts.dir` or
// `opts.dir_fd` (gone, not a folder, not ours to enter), and with "fork/exec <path>: <cause>" when
// the program cannot be started (missing, refused by exec).
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Waits for the child `pid` to end, retrying when a signal interrupts the wait: its wait
// status, or -1 with errno set.
int WaitExit(pid_t pid);

namespace internal {
// Tests use this to close a child's descriptors as on kernels without close_range.
void WithoutCloseRangeForTest(bool on);

// The kernel's form of struct sigaction (the C library's differs in the size of its mask),
// for the rt_sigaction system call, which also reaches the C library's two internal
// signals (32 and 33) that its sigaction refuses.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
#ifdef SA_RESTORER
  void (*restorer)();
#endif
  uint64_t mask;
};
}  // namespace internal

}  // namespace vesk
