// One child process run to its end: spawned in a new process group with a clean signal
// mask, default signal dispositions, an empty standard input, standard output and error
// captured through pipes, every other descriptor closed, and the open-file limit the agent
// was started with (base/spawn.h). Internal to the runner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/runner.h"

namespace vesk::runner {

struct ProcessOutcome {
  enum class End { kExited, kDeadline, kCanceled };
  End end = End::kExited;  // why the run ended: its own exit, or the context
  int wait_status = 0;     // as waitpid reports it
  // The output pipes were still open `grace` after the program exited on its own.
  bool pipes_left_open = false;
};

// Runs argv (argv[0] an absolute path) in the folder held by `dir_fd`, which the child enters
// by that descriptor, never by a path (-1: the agent's folder), with the
// agent's environment and, besides the standard three, the descriptors `keep_fds` (each
// above 2) open under their own numbers. When `ctx` ends, the whole process group is killed with
// SIGKILL. After the context ended or the program exited, the pipes are waited for at most `grace`;
// then the group is killed again and the pipes are closed. Fails only when the program cannot be
// started or waited for ("fork/exec <path>: <cause>"), or when the folder cannot be entered
// ("chdir <dir>: <cause>", `dir` naming it; identity kErrChdir of base/spawn.h).
vesk::Result<ProcessOutcome> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                        int dir_fd, const std::string& dir,
                                        const std::vector<int>& keep_fds, CappedWriter& out,
                                        CappedWriter& err, std::chrono::milliseconds grace);

}  // namespace vesk::runner
