// Test helper: runs a real program (ffmpeg, ffprobe) in a folder and collects its output.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"

namespace vesk::video {

inline constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
inline constexpr const char* kFfprobe = "/usr/bin/ffprobe";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `path` with `argv` (argv[0] as given) in `dir`; standard input is /dev/null, the
// outputs go through files in `dir` (".stdout", ".stderr").
inline RunResult RunProgram(const std::string& path, const std::vector<std::string>& argv,
                            const std::string& dir) {
  RunResult r;
  std::string out_file = dir + "/.stdout", err_file = dir + "/.stderr";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(path.c_str(), args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out_file).value_or("");
  r.err = ReadFile(err_file).value_or("");
  return r;
}

}  // namespace vesk::video
