/*
 * Finds the build stamp the platform publishes, compares it with the running build, and works out
 * how this machine can install the update and runs that install. Fetch and Outdated do not look at
 * the machine. PlanFor sees the machine only through the Machine callbacks. Apply works the plan
 * out again and runs it through Machine::run, which on the real machine is RunCombined: it spawns
 * the program with standard output and error joined on one pipe. Nothing is kept between calls.
 */
#include "update/update.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/spawn.h"
#include "base/text.h"
#include "httpc/httpc.h"

namespace vesk::update {
namespace {

// The largest body httpc reads for the stamp; a stamp is far shorter than this.
constexpr size_t kBuildCap = 256;
constexpr const char* kRepoFile = "/etc/yum.repos.d/orvel-vesk.repo";
constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kPackage = "orvel-vesk";

// Drops one trailing slash so that appending "/vesk/BUILD" or "/vesk/" never produces a doubled
// slash.
std::string PlatformBase(std::string_view gateway_url) {
  std::string base = pair::HTTPBase(gateway_url);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "2026-10-16T14:39" at the start of the text.
bool BeginsWithStamp(std::string_view s) {
  // At each 'd' position the text must have a digit, and every other position must match exactly.
  // Only the first 16 characters are checked, so any text after them is allowed.
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd";
  if (s.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kForm[i] == 'd' ? !digit : s[i] != kForm[i]) return false;
  }
  return true;
}

std::string SignalName(int sig) {
  // strsignal may return null, so the signal number is used as a fallback. The name is lowered to
  // fit the other run errors, so SIGKILL typically reads "signal: killed".
  const char* name = strsignal(sig);
  std::string s = name ? name : "signal " + std::to_string(sig);
  return text::AsciiLower(s);
}

}  // namespace

Machine SystemMachine() {
  Machine m;
  m.exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  m.euid = [] { return ::geteuid(); };
  m.run = RunCombined;
  return m;
}

RunResult RunCombined(const std::string& program, const std::vector<std::string>& args) {
  RunResult result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.error = Error::Sys("pipe", errno);
    return result;
  }
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  SpawnOptions opts;
  opts.stdout_fd = write_end.get();
  opts.stderr_fd = write_end.get();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto spawned = Spawn(argv, opts);
  // ReadAll below ends only at end of file, which comes once every write end is closed. Without
  // closing this copy in the parent, the read would wait forever.
  write_end.Reset();
  if (!spawned) {
    result.error = spawned.error();
    return result;
  }
  const pid_t pid = *spawned;
  // All output is read before waiting, so a child that fills the pipe is never left blocked while
  // the parent waits for it to exit.
  auto out = ReadAll(read_end.get());
  if (out) result.output = std::move(*out);
  const int status = std::max(WaitExit(pid), 0);  // a failed wait reads as before: no status
  // Exit status 0, and a wait that failed and was clamped to 0, both leave error empty.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    result.error = Error("signal: " + SignalName(WTERMSIG(status)));
  }
  return result;
}

std::string Fetch(std::string_view gateway_url, std::chrono::milliseconds timeout,
                  const pair::Transport& transport) {
  httpc::Request req;
  req.url = PlatformBase(gateway_url) + "/vesk/BUILD";
  req.peer_name = "gateway";
  req.timeout = timeout;
  req.max_body = kBuildCap;
  req.ca_file = transport.ca_file;
  auto resp = httpc::Do(req);
  // A transport failure or any status other than 200 counts as nothing published, the same as a
  // malformed stamp.
  if (!resp || resp->status != 200) return "";
  std::string stamp(text::TrimSpace(resp->body));
  if (!BeginsWithStamp(stamp)) return "";
  return stamp;
}

bool Outdated(std::string_view current, std::string_view published) {
  current = text::TrimSpace(current);
  published = text::TrimSpace(published);
  if (current.empty() || current == "dev" || published.empty()) return false;
  // Byte order is enough because the stamp's fields are fixed-width digits from most to least
  // significant. An empty or "dev" current build is never outdated.
  return published > current;
}

std::string Page(std::string_view gateway_url) { return PlatformBase(gateway_url) + "/vesk/"; }

Plan PlanFor(const Machine& machine) {
  // A missing exists callback counts as "does not exist", so such a machine gets the manual plan.
  auto exists = [&](const std::string& path) { return machine.exists && machine.exists(path); };
  Plan plan;
  plan.kind = "manual";
  if (!exists(kRepoFile)) {
    plan.note =
        "This copy was not installed from the repository, so it cannot update itself. Download the "
        "new version from the page.";
    return plan;
  }
  std::string dnf;
  // dnf5 is preferred when both are installed.
  if (exists("/usr/bin/dnf5")) {
    dnf = "/usr/bin/dnf5";
  } else if (exists("/usr/bin/dnf")) {
    dnf = "/usr/bin/dnf";
  } else {
    plan.note =
        "No package manager was found to install the update. Download the new version from the "
        "page.";
    return plan;
  }
  std::vector<std::string> args = {"upgrade", "-y", kPackage};
  // As root, dnf runs directly. Otherwise dnf becomes the first argument, so under pkexec the plan
  // is program pkexec with args [dnf, "upgrade", "-y", package].
  if (machine.euid && machine.euid() == 0) {
    plan.kind = "dnf-repo";
    plan.program = dnf;
    plan.args = args;
    plan.note = "Installs the published build and keeps the previous one available.";
    return plan;
  }
  args.insert(args.begin(), dnf);
  if (exists(kPkexec)) {
    plan.kind = "dnf-repo";
    plan.program = kPkexec;
    plan.args = args;
    plan.note =
        "Installs the published build. The system will ask for your password \u2014 in its own "
        "dialog, "
        "not in this window.";
    return plan;
  }
  // This plan keeps kind "manual", so CanInstall is false and Apply shows only the note, never
  // running sudo.
  plan.program = "sudo";
  plan.args = args;
  plan.note = "Run this in a terminal to update: sudo " + dnf + " upgrade -y orvel-vesk";
  return plan;
}

bool CanInstall(const Plan& plan) { return plan.kind == "dnf-repo" && !plan.program.empty(); }

Applied Apply(const Machine& machine) {
  Applied applied;
  applied.plan = PlanFor(machine);
  const Plan& plan = applied.plan;
  if (!CanInstall(plan)) {
    applied.output = plan.note;
    return applied;
  }
  // A machine without a run callback cannot run the plan, so this fails rather than calling an
  // empty std::function.
  if (!machine.run) {
    applied.error = Error("update failed: unavailable");
    return applied;
  }
  RunResult run = machine.run(plan.program, plan.args);
  // The output is trimmed, and the run error is prefixed, for example "update failed: exit status
  // 1".
  applied.output = std::string(text::TrimSpace(run.output));
  if (run.error) applied.error = run.error->Wrap("update failed");
  return applied;
}

bool CheckAfterApply(Clock& clock, std::stop_token stop) {
  return clock.SleepFor(std::chrono::milliseconds(500), stop);
}

}  // namespace vesk::update
