/*
 * Turns a run's Plan into a command line for the sandbox program. Wrap first checks every plan
 * path, then either builds a bubblewrap argument vector or places a sandbox-exec profile before
 * the program's argv. Detection picks the program by operating system and looks it up. For
 * bubblewrap, whether folders bind by descriptor is asked only once, lazily, by running the
 * program's --help under a time limit. Helpers decide lexical path containment and which host
 * folders a workspace hides.
 */
#include "confine/confine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/spawn.h"
#include "base/text.h"

namespace vesk::confine {
namespace {

// An empty path passes because "" means none for dir, write_dir and root. NUL, newline and
// carriage return are refused anywhere in the path.
Status CheckPath(const std::string& p) {
  if (p.empty()) return Ok();
  if (p.front() != '/') return Fail("sandbox path is not absolute: " + text::Quote(p));
  if (p.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return Fail("sandbox path contains a character that cannot be passed safely: " +
                text::Quote(p));
  }
  return Ok();
}

// Checks the three single paths, then every protect and hide entry, and returns the first failure.
Status CheckPlan(const Plan& plan) {
  for (const std::string* p : {&plan.dir, &plan.write_dir, &plan.root}) {
    if (auto st = CheckPath(*p); !st) return st;
  }
  for (const auto& list : {&plan.protect, &plan.hide}) {
    for (const std::string& p : *list) {
      if (auto st = CheckPath(p); !st) return st;
    }
  }
  return Ok();
}

// For example, a root of "/tmp/ws" lies under "/tmp", so the caller leaves the host's /tmp visible
// instead of mounting an empty tmpfs there.
bool UnderTempRoot(const std::string& root) {
  for (const char* t : kTempRoots) {
    if (AtOrUnder(t, root)) return true;
  }
  return false;
}

std::vector<std::string> BubblewrapVector(const std::string& bwrap, bool bind_fd, const Plan& plan,
                                          const std::vector<std::string>& argv) {
  std::vector<std::string> v;
  // Only a capacity estimate: 24 fixed slots, three per protect or hide entry, plus argv; the
  // vector still grows past it.
  v.reserve(24 + 3 * (plan.protect.size() + plan.hide.size()) + argv.size());
  v.push_back(bwrap);
  v.insert(v.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  if (!UnderTempRoot(plan.root)) v.insert(v.end(), {"--tmpfs", "/tmp"});
  // Its own session keeps the program off the agent's terminal; its own PID namespace
  // makes every process of the run end with bwrap; no capabilities keeps a program
  // started by root from remounting "/" writable.
  v.insert(v.end(), {"--die-with-parent", "--new-session", "--unshare-pid", "--cap-drop", "ALL"});
  // A bind by descriptor mounts the folder the runner opened, whatever the path holds by now.
  auto bind = [&](const char* by_path, const char* by_fd, const std::string& p, int fd) {
    // A descriptor is used only when the sandbox takes --bind-fd and the runner supplied one.
    // Otherwise the path is both source and mount point, as in "--bind /w /w".
    if (bind_fd && fd >= 0) {
      v.insert(v.end(), {by_fd, std::to_string(fd), p});
    } else {
      v.insert(v.end(), {by_path, p, p});
    }
  };
  if (!plan.write_dir.empty()) bind("--bind", "--bind-fd", plan.write_dir, plan.write_fd);
  // Binds apply in order: the originals inside the write folder end up read-only, and the
  // hidden folders are covered even when they lie inside it.
  for (size_t i = 0; i < plan.protect.size(); ++i) {
    // A protect entry whose index lies beyond protect_fds binds by path.
    bind("--ro-bind", "--ro-bind-fd", plan.protect[i],
         i < plan.protect_fds.size() ? plan.protect_fds[i] : -1);
  }
  for (const std::string& h : plan.hide) v.insert(v.end(), {"--tmpfs", h});
  if (!plan.allow_network) v.push_back("--unshare-net");
  if (!plan.dir.empty()) v.insert(v.end(), {"--chdir", plan.dir});
  v.push_back("--");
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

// Wraps the path in double quotes and puts a backslash before each quote and backslash, so /a"b
// becomes "/a\"b".
Result<std::string> QuoteProfilePath(const std::string& p) {
  if (p.empty() || p.front() != '/') {
    return Fail("profile path is not absolute: " + text::Quote(p));
  }
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Both sides are cleaned first. Root "/a/b" holds "/a/b/c" but not "/a/bc", since the character
// after the prefix must be '/'. Root "/" holds every absolute path.
bool AtOrUnder(std::string_view root, std::string_view path) {
  if (path.empty()) return false;
  const std::string r = text::CleanPath(root);
  const std::string p = text::CleanPath(path);
  if (p == r) return true;
  if (r == "/") return p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

Result<std::string> SeatbeltProfile(const Plan& plan) {
  // Starts from allow-all with every write denied; the write-folder allowance, the protect denials
  // and the network denial are appended in that order.
  std::string profile = "(version 1)\n(allow default)\n(deny file-write*)\n";
  if (!plan.write_dir.empty()) {
    auto q = QuoteProfilePath(plan.write_dir);
    if (!q) return Fail(q.error());
    profile += "(allow file-write* (subpath " + *q + "))\n";
  }
  for (const std::string& p : plan.protect) {
    auto q = QuoteProfilePath(p);
    if (!q) return Fail(q.error());
    profile += "(deny file-write* (subpath " + *q + "))\n";
  }
  if (!plan.allow_network) profile += "(deny network*)\n";
  return profile;
}

Result<std::vector<std::string>> Sandbox::Wrap(const Plan& plan,
                                               const std::vector<std::string>& argv) const {
  // An empty argv returns before the plan is checked.
  if (argv.empty()) return argv;
  if (auto st = CheckPlan(plan); !st) return Fail(st.error());
  // Any kind other than "seatbelt" is built as bubblewrap.
  if (kind_ == "seatbelt") {
    auto profile = SeatbeltProfile(plan);
    if (!profile) return Fail(profile.error());
    // The profile text itself, not a file, follows -p.
    std::vector<std::string> v = {path_, "-p", std::move(*profile)};
    v.insert(v.end(), argv.begin(), argv.end());
    return v;
  }
  return BubblewrapVector(path_, BindsByDescriptor(), plan, argv);
}

bool Sandbox::BindsByDescriptor() const {
  // call_once runs the probe at most once, even with concurrent Wrap calls. With no probe,
  // bind_fd_ keeps false.
  std::call_once(probed_, [this] {
    if (probe_) bind_fd_ = probe_(path_);
  });
  return bind_fd_;
}

std::shared_ptr<const Sandbox> DetectFor(std::string_view os, const Lookup& lookup,
                                         const BindFdProbe& probe) {
  const char* program = nullptr;
  const char* kind = nullptr;
  if (os == "linux") {
    program = "bwrap";
    kind = "bubblewrap";
  } else if (os == "darwin") {
    program = "sandbox-exec";
    kind = "seatbelt";
  } else {
    return nullptr;
  }
  if (!lookup) return nullptr;
  auto found = lookup(program);
  if (!found) return nullptr;
  // Only linux passes the probe on, so a seatbelt sandbox never binds by descriptor.
  return std::make_shared<const Sandbox>(kind, *found, os == "linux" ? probe : nullptr);
}

bool TakesBindFd(const std::string& program, std::chrono::milliseconds limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  UniqueFd r(p[0]), w(p[1]);
  SpawnOptions opts;
  opts.stdout_fd = w.get();
  opts.stderr_fd = SpawnOptions::kDevNull;
  auto pid = Spawn({program, "--help"}, opts);
  // The parent's write end closes right after spawning, so read reports end-of-file once the
  // child's output closes; otherwise the loop would run until the deadline.
  w.Reset();
  if (!pid) return false;
  // The option list is a few kilobytes; a program that prints without end is cut off, and one
  // that does not finish within `limit` is ended with its process group.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string help;
  bool done = false;
  // Reading stops at 1 MiB, at the deadline, or on a poll or read error. Only a read returning 0
  // sets done.
  while (!done && help.size() < (1u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{r.get(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(r.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      done = got == 0;
      break;
    }
    help.append(buf, static_cast<size_t>(got));
  }
  r.Reset();
  // A negative pid signals the whole process group with that id.
  if (!done) ::kill(-*pid, SIGKILL);
  const int status = WaitExit(*pid);
  // Needs a finished read, exit status 0 and "--bind-fd " with its trailing space somewhere in the
  // help text.
  return done && status == 0 && help.find("--bind-fd ") != std::string::npos;
}

std::shared_ptr<const Sandbox> Detect() {
  return DetectFor(
      "linux",
      [](std::string_view name) -> Result<std::string> {
        auto found = LookPath(name);
        if (!found) return found;
        auto abs = AbsPath(*found);
        return abs ? *abs : *found;
      },
      [](const std::string& program) { return TakesBindFd(program); });
}

std::string Kind(const Sandbox* sandbox) { return sandbox ? sandbox->Kind() : ""; }

bool BindsByPath(const Sandbox* sandbox) {
  // Asking BindsByDescriptor may run the probe here. A seatbelt sandbox gives false.
  return sandbox && sandbox->Kind() == "bubblewrap" && !sandbox->BindsByDescriptor();
}

Result<std::vector<std::string>> Wrap(const Sandbox* sandbox, const Plan& plan,
                                      const std::vector<std::string>& argv) {
  if (!sandbox) return argv;
  return sandbox->Wrap(plan, argv);
}

std::vector<std::string> HiddenFolders(std::string_view root, std::string_view data_dir) {
  std::vector<std::string> candidates;
  if (!data_dir.empty()) {
    auto abs = AbsPath(data_dir);
    if (abs) candidates.push_back(*abs);
  }
  // With euid 1000 and root "/run/user/1000/ws", this candidate is skipped below because the root
  // lies under it.
  candidates.push_back("/run/user/" + std::to_string(::geteuid()));
  std::vector<std::string> out;
  for (std::string& c : candidates) {
    struct stat st;
    // A missing path or a non-folder is dropped, since bubblewrap cannot create its mount point
    // under the read-only "/".
    if (::stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (AtOrUnder(c, root)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vesk::confine
