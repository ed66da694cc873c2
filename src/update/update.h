// The published build and how this machine can install it.
//
// Fetch reads the build stamp the platform publishes at <platform base>/vesk/BUILD (first
// 256 bytes, trimmed; anything that does not begin like "2026-10-16T14:39" counts as
// nothing published, so an error page never announces an update). Outdated compares
// stamps by byte order ("dev" is never outdated). PlanFor looks at the machine (the
// repository file, dnf5/dnf, root rights, pkexec) and Apply runs a plan that can install
// by itself. The machine is reached through `Machine`, so tests can stand in for it.
//
// Nothing is shared or locked here. Fetch blocks for at most its time-out; Apply for as
// long as the package manager runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pair/pair.h"

namespace vesk::update {

struct Plan {
  std::string kind;  // "dnf-repo" or "manual"
  std::string program;
  std::vector<std::string> args;
  std::string note;
};

// What a program run gave: its standard output and error together, and the run error
// ("exit status 1", "fork/exec /usr/bin/pkexec: no such file or directory") when it failed.
struct RunResult {
  std::string output;
  std::optional<Error> error;
};

// The machine as the plan sees it. A missing callback counts as "does not exist", "not
// root" and "cannot run".
struct Machine {
  std::function<bool(const std::string& path)> exists;
  std::function<uid_t()> euid;
  std::function<RunResult(const std::string& program, const std::vector<std::string>& args)> run;
};

// This machine: stat, geteuid and RunCombined.
Machine SystemMachine();

// Runs `program` with `args`, standard input from /dev/null, standard output and error
// captured together, in the agent's environment and folder; waits without a time-out.
RunResult RunCombined(const std::string& program, const std::vector<std::string>& args);

// The published build stamp, or "" on any failure.
std::string Fetch(std::string_view gateway_url, std::chrono::milliseconds timeout,
                  const pair::Transport& transport = {});

// Whether `published` is a later stamp than `current`.
bool Outdated(std::string_view current, std::string_view published);

// The platform's update page: <platform base>/vesk/.
std::string Page(std::string_view gateway_url);

Plan PlanFor(const Machine& machine);
// Whether a plan installs by itself: kind "dnf-repo" with a program to run.
bool CanInstall(const Plan& plan);
inline Plan PlanFor() { return PlanFor(SystemMachine()); }

struct Applied {
  Plan plan;  // the plan that was worked out for this call, run or not
  std::string output;
  std::optional<Error> error;  // "update failed: <run error>"
};
// Works the plan out again and runs it when it can install by itself; otherwise returns
// its note as the output and runs nothing. The caller decides from `plan`, never from a
// plan of its own, so the decision and the run cannot disagree.
Applied Apply(const Machine& machine);
inline Applied Apply() { return Apply(SystemMachine()); }

// The pause between journalling an update request and applying it: 500 milliseconds.
// False when `stop` ended it early.
bool CheckAfterApply(Clock& clock = RealClock(), std::stop_token stop = {});

}  // namespace vesk::update
