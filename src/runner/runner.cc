#include "runner/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/spawn.h"
#include "base/text.h"
#include "runner/process.h"

namespace vesk::runner {
namespace {

constexpr size_t kDescribeLimit = 500;

class SandboxFencer : public Fencer {
 public:
  explicit SandboxFencer(std::shared_ptr<const confine::Sandbox> sandbox)
      : sandbox_(std::move(sandbox)) {}
  std::string Kind() const override { return sandbox_->Kind(); }
  vesk::Result<std::vector<std::string>> Wrap(const confine::Plan& plan,
                                              const std::vector<std::string>& argv) const override {
    return sandbox_->Wrap(plan, argv);
  }
  bool BindsByDescriptor() const override { return sandbox_->BindsByDescriptor(); }

 private:
  std::shared_ptr<const confine::Sandbox> sandbox_;
};

// Where a refused write folder should go instead.
std::string OutFolder(const workspace::Workspace& ws) { return text::JoinPath(ws.Root(), "out"); }

// `abs` (the root or a path under it, both clean) relative to the root.
std::string BelowRoot(const std::string& root, const std::string& abs) {
  if (abs.size() <= root.size()) return "";
  return abs.substr(root == "/" ? 1 : root.size() + 1);
}

// A descriptor handed to the sandbox program must not be a standard one, which the child's
// own placements would overwrite.
vesk::Result<UniqueFd> AboveStandard(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return Fail(Error::Sys("fcntl", errno));
  return UniqueFd(copy);
}

// How a refusal of a folder of the run (one to bind, or the working folder) reads. What helps
// with a folder of root's or another account's: for one inside the workspace, `inside` (for a
// folder to bind, writing elsewhere in it); for the workspace or a folder above it, a
// workspace of the user's own, inside the home when the workspace lies outside it (above a
// home, a folder may be the administrator's, or the overflow uid's in a user namespace).
safe::Wording ChainWording(const std::string& root, const std::string& home,
                           const std::string& inside = "write in a folder of your own") {
  auto advice = [root, home, inside](const std::string& folder) -> std::string {
    auto real_root = EvalSymlinks(root);
    const std::string top = real_root ? *real_root : root;
    if (folder != top && IsUnder(top, folder)) return inside;
    if (!home.empty() && !IsUnder(home, top)) return "use a workspace inside your home folder";
    return "use a workspace folder of your own";
  };
  // Only renames count on the way to a run's folders: a sticky bit is all a folder others
  // write needs, and a team's folder stays theirs to write.
  return {.what = "this run's folders",
          .below = ", so what is in it could be swapped while the run starts",
          .not_ours = advice,
          .elsewhere = advice,
          .lead = "",
          .unreachable = nullptr,
          .sticky = true};
}

// The path of the folder (or file) held by `fd` as the kernel gives it, which is what the
// sandbox resolves, once that path walks through folders and links nobody else can change
// (base/safe_folder.h: the folder itself, or for a file the folder that holds it, and every
// folder on the way up to `home`, each owned by root or us and writable by nobody else unless
// sticky) and still leads to what `fd` holds. The error names every unsafe folder, one a line,
// at most ten.
vesk::Result<std::string> PathNobodyElseCanRename(int fd, const safe::Wording& wording,
                                                  std::string_view home) {
  auto real = ReadLink("/proc/self/fd/" + std::to_string(fd));
  if (!real) return real;
  struct stat held;
  if (::fstat(fd, &held) != 0) return Fail(Error::Os("stat", *real, errno));
  if (real->empty() || real->front() != '/') return Fail(text::Shown(*real) + " is gone");
  std::vector<Error> problems;
  auto end = safe::Walk(S_ISDIR(held.st_mode) ? *real : text::DirName(*real), wording, home,
                        {.judge_end = true, .follow_end = false}, problems);
  if (!problems.empty()) return Fail(safe::JoinProblems(problems));
  if (!end) return Fail(safe::ShownError(end.error()));
  struct stat now;
  if (::lstat(real->c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    return Fail(text::Shown(*real) + " changed while the run was being set up; try again");
  }
  return real;
}

// The way from the workspace root to the working folder held by `fd` (`rel` as the request
// named it, links followed where they are met), judged as PathNobodyElseCanRename judges a
// whole path: an unconfined run enters the folder by its descriptor, so what lies above the
// root cannot lead it elsewhere, but a folder in the workspace that another account could
// rename, or a link of that account's, could have handed the check a folder of its choosing.
// With `judge_root`, the root is judged too (for an unconfined run, whose whole path nothing
// else judges): where another account may rename what lies in it, it could have put one of
// the user's folders in place of another.
Status JudgedBeneathRoot(const workspace::Workspace& ws, std::string_view rel, int fd,
                         const safe::Wording& wording, std::string_view home, bool judge_root) {
  const std::string folded = workspace::Workspace::Fold(rel);
  if (folded.empty()) return Ok();
  auto root = ws.OpenFolder("", false);
  if (!root) return Fail(root.error());
  std::vector<Error> problems;
  auto end = safe::WalkFrom(root->get(), ws.RealRoot(), folded, wording, home,
                            {.judge_end = true, .judge_start = judge_root}, problems);
  if (!problems.empty()) return Fail(safe::JoinProblems(problems));
  if (!end) return Fail(safe::ShownError(end.error()));
  struct stat held;
  if (::fstat(fd, &held) != 0 || !end->exists || end->st.st_dev != held.st_dev ||
      end->st.st_ino != held.st_ino) {
    return Fail(text::Shown(end->path) + " changed while the run was being set up; try again");
  }
  return Ok();
}

// A start that fails on its working folder, as Spawn reports one (identity kErrChdir).
Error ChdirError(const std::string& dir, int err) {
  const Error chdir = Error::Os("chdir", dir, err);
  return Error::WithCause(chdir.message(), Error::Wrapf(kErrChdir, chdir));
}

// Whether the run can start in the working folder held by `fd` (`dir` naming it): a folder
// removed since the check is not entered, and `entered`, the path by which the sandbox enters
// it again (a chain nobody else can change; empty for none), must still lead to it.
Status StillThere(int fd, const std::string& dir, const std::string& entered) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return Fail(ChdirError(dir, errno));
  if (!entered.empty()) {
    struct stat now;
    if (::lstat(entered.c_str(), &now) != 0) return Fail(ChdirError(dir, errno));
    if (!S_ISDIR(now.st_mode)) return Fail(ChdirError(dir, ENOTDIR));
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
      return Fail(text::Shown(entered) + " changed while the run was being set up; try again");
    }
  }
  if (held.st_nlink == 0) return Fail(ChdirError(dir, ENOENT));
  return Ok();
}

}  // namespace

Json Result::ToJson() const {
  Json j = Json::object();
  j["argv"] = argv;
  j["dir"] = dir;
  j["duration_ms"] = duration_ms;
  j["exit_code"] = exit_code;
  j["program"] = program;
  j["stderr"] = stderr_text;
  j["stdout"] = stdout_text;
  j["timed_out"] = timed_out;
  j["truncated"] = truncated;
  return j;
}

std::shared_ptr<const Fencer> Fence(std::shared_ptr<const confine::Sandbox> sandbox) {
  if (!sandbox) return nullptr;
  return std::make_shared<const SandboxFencer>(std::move(sandbox));
}

std::string Describe(const std::vector<std::string>& argv, int64_t timeout_sec) {
  std::string s = text::Join(argv, " ");
  if (s.size() > kDescribeLimit) {
    // Cut back to a character boundary so the ledger keeps valid text.
    size_t cut = kDescribeLimit;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    s += "...";
  }
  if (timeout_sec > 0) s += " (timeout=" + std::to_string(timeout_sec) + "s)";
  return s;
}

bool IsUnder(std::string_view root, std::string_view path) {
  // An empty path cleans to ".", which only the root "." holds.
  if (path.empty()) return text::CleanPath(root) == ".";
  return confine::AtOrUnder(root, path);
}

int64_t FirstPositive(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v > 0) return v;
  }
  return 0;
}

void CappedWriter::Write(std::string_view chunk) {
  const int64_t room = limit_ - static_cast<int64_t>(data_.size());
  if (room <= 0) {
    if (!chunk.empty()) truncated_ = true;
    return;
  }
  if (static_cast<int64_t>(chunk.size()) > room) {
    data_.append(chunk.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
    return;
  }
  data_.append(chunk);
}

vesk::Result<capabilities::Policy> Runner::ActivePolicy() const {
  if (policy_dir.empty()) return policy.value_or(capabilities::Policy{});
  auto loaded = capabilities::LoadPolicy(policy_dir);
  if (!loaded) {
    if (journal) journal->Append("exec.policy_error", loaded.error().message(), "deny-all");
    return Fail(loaded.error());
  }
  return std::move(*loaded);
}

vesk::Result<Runner::Admitted> Runner::Admit(const Request& req) const {
  auto note = [&](std::string_view action, std::string_view detail, std::string_view decision) {
    if (journal) journal->Append(action, detail, decision);
  };

  // 1-2. The request itself.
  if (req.capability != kCapability) {
    return Fail("unsupported capability " + text::Quote(req.capability));
  }
  if (req.argv.empty()) return Fail("argv is empty");
  for (const std::string& a : req.argv) {
    if (a.find('\0') != std::string::npos) return Fail("argv contains NUL");
  }

  // 3. The program: a path when it holds "/", else found on the search path.
  const std::string& first = req.argv.front();
  auto found = LookPath(first);
  if (!found) {
    note("exec.refused", first, "not found");
    return Fail("program not found: " + text::Shown(first));
  }
  std::string program = *found;
  if (auto abs = AbsPath(program)) program = *abs;

  // 4. Never a program the platform could have written: not inside the workspace, by its
  // path or by the file it leads to.
  if (ws) {
    bool inside = IsUnder(ws->Root(), program);
    if (!inside) {
      auto real_program = EvalSymlinks(program);
      inside = real_program && IsUnder(ws->RealRoot(), *real_program);
    }
    if (inside) {
      note("exec.refused", program, "executable inside workspace");
      return Fail("refused: executable is inside the workspace");
    }
  }

  // 5. The allow-list, read afresh for this run.
  auto active = ActivePolicy();
  if (!active) {
    // Nothing is allowed, and the reply says why rather than naming the program.
    note("exec.refused", program, kAllowListNotUsed);
    return Fail("refused: the allow-list " + text::Shown(capabilities::PolicyPath(policy_dir)) +
                " is not used: " + active.error().message());
  }
  auto rule = active->AllowProgram(program);
  if (!rule) {
    note("exec.refused", program, "not in user policy");
    return Fail("refused: " + text::Shown(program) + " is not in the device allow-list");
  }
  return Admitted{.program = std::move(program), .rule = std::move(*rule)};
}

vesk::Status Runner::Admits(const Request& req) const {
  if (auto admitted = Admit(req); !admitted) return Fail(admitted.error());
  return Ok();
}

vesk::Result<runner::Result> Runner::Run(const Context& ctx, Request req) const {
  auto note = [&](std::string_view action, std::string_view detail, std::string_view decision) {
    if (journal) journal->Append(action, detail, decision);
  };

  // 1-5. The request, the program and its rule.
  auto admitted = Admit(req);
  if (!admitted) return Fail(admitted.error());
  const std::string program = std::move(admitted->program);
  const std::optional<capabilities::ExecRule> rule = std::move(admitted->rule);

  // 6. Working folder. The run starts in the folder opened here, by its descriptor.
  std::string dir;
  UniqueFd work;
  if (text::TrimSpace(req.dir).empty()) {
    if (ws) {
      auto root = ws->OpenFolder("", false);
      if (!root) return Fail(root.error().Wrap("working dir"));
      work = std::move(*root);
      dir = ws->Root();
    }
  } else {
    if (!ws) return Fail("a working dir requires a workspace");
    auto resolved = ws->Resolve(req.dir);
    if (!resolved) {
      note("exec.refused", req.dir, "dir escapes workspace");
      return Fail(resolved.error().Wrap("working dir"));
    }
    // A link that leads out, swapped in since the check, is refused as the check refuses it.
    auto folder = ws->OpenFolder(req.dir, false);
    if (!folder && folder.error().Is(workspace::kErrEscapes)) {
      note("exec.refused", req.dir, "dir escapes workspace");
      return Fail(folder.error().Wrap("working dir"));
    }
    if (!folder) return Fail("working dir does not exist: " + text::Shown(req.dir));
    work = std::move(*folder);
    dir = std::move(*resolved);
  }

  // 7. Write folder.
  std::string write_dir;
  if (text::TrimSpace(req.write_dir).empty()) {
    if (ws) write_dir = ws->Root();
  } else {
    if (!ws) return Fail("a write dir requires a workspace");
    auto resolved = ws->Resolve(req.write_dir);
    if (!resolved) {
      note("exec.refused", req.write_dir, "write dir escapes workspace");
      return Fail(resolved.error().Wrap("write dir"));
    }
    write_dir = std::move(*resolved);
  }

  // 8. The user's originals, then the job snapshots, stay read-only.
  std::vector<std::string> protect;
  std::string snapshots;
  if (ws) {
    for (std::string& p : ws->Protected()) {
      if (IsUnder(p, write_dir)) {
        note("exec.refused", write_dir, "write dir holds the user's originals");
        return Fail("refused: " + text::Shown(text::BaseName(p)) +
                    " holds your originals and is never writable; write under " +
                    text::Shown(OutFolder(*ws)) + " instead");
      }
      protect.push_back(std::move(p));
    }
    snapshots = text::JoinPath(ws->Root(), kSnapshotFolder);
    // Refused whether or not the folder exists yet: a run that made it could plant files
    // that a later job's undo would copy over the user's own.
    if (IsUnder(snapshots, write_dir)) {
      note("exec.refused", write_dir, "write dir holds job snapshots");
      return Fail(std::string("refused: ") + kSnapshotFolder +
                  " holds job snapshots and is never writable; write under " +
                  text::Shown(OutFolder(*ws)) + " instead");
    }
  }

  // 9. Confined or not.
  std::vector<std::string> command;
  command.reserve(req.argv.size());
  command.push_back(program);
  command.insert(command.end(), req.argv.begin() + 1, req.argv.end());
  std::vector<UniqueFd> held;  // the folders handed to the sandbox, open until the run ends
  std::vector<int> keep_fds;
  // The path by which the sandbox enters the working folder again: one nobody else can change.
  std::string entered;
  const std::string home = ws ? safe::ResolvedHome() : std::string();
  // The working folder's refusals: what helps with a folder of another account's in the
  // workspace is running elsewhere in it.
  const safe::Wording work_wording =
      ChainWording(ws ? ws->Root() : std::string(), home, "run it in a folder of your own");
  // A workspace whose path no longer leads to the folder it holds was moved or replaced: no
  // run starts in it, though no run goes by that path.
  auto check_root = [&]() -> Status {
    if (!ws) return Ok();
    if (auto held_root = ws->CheckRoot(); !held_root) {
      note("exec.refused", ws->Root(), "workspace moved or replaced");
      return Fail(held_root.error());
    }
    return Ok();
  };
  if (!sandbox) {
    if (!text::TrimSpace(req.dir).empty()) {
      if (auto judged = JudgedBeneathRoot(*ws, req.dir, work.get(), work_wording, home, true);
          !judged) {
        note("exec.refused", "working dir: " + judged.error().message(), "deny");
        return Fail(judged.error().Wrap("working dir"));
      }
    }
    if (after_folder_check) after_folder_check();
    if (auto st = check_root(); !st) return Fail(st.error());
    note("exec.unconfined", program, "warn");
  } else {
    // The folders are opened beneath the workspace root with no link followed at any step;
    // a sandbox that binds by descriptor mounts what they hold, so a folder swapped for a
    // link after this check cannot lead a bind outside the workspace. An older sandbox binds
    // the same paths.
    const bool by_fd = sandbox->BindsByDescriptor();
    const safe::Wording wording = ChainWording(ws ? ws->Root() : std::string(), home);
    int write_fd = -1;
    std::string bound_write = write_dir;
    std::vector<std::string> bound_protect;
    std::vector<int> protect_fds;
    // A protected folder that cannot be opened confined (a link) stops the run, as does a
    // folder that lies where somebody else could rename it.
    auto cannot_confine = [&](const std::string& path, const Error& e) {
      const std::string why =
          e.Is(workspace::kErrEscapes) ? text::Shown(path) + ": " + e.message() : e.message();
      note("exec.refused", "cannot confine: " + why, "deny");
      return Fail("cannot confine this run: " + why);
    };
    // Keeps a folder opened for the plan. The sandbox resolves what it binds by path again,
    // even a folder handed over by descriptor, and a loop of swaps can win that race: the
    // folder must lie in a chain that nobody else can rename, and is bound by the path that
    // passed (`bound`), and by its descriptor where the sandbox takes one (else -1).
    auto hand = [&](const std::string& path, UniqueFd opened,
                    std::string& bound) -> vesk::Result<int> {
      auto real = PathNobodyElseCanRename(opened.get(), wording, home);
      if (!real) return cannot_confine(path, real.error());
      bound = std::move(*real);
      if (!by_fd) return -1;
      auto fd = AboveStandard(std::move(opened));
      if (!fd) return cannot_confine(path, fd.error());
      held.push_back(std::move(*fd));
      return held.back().get();
    };
    if (!write_dir.empty() && ws) {
      const std::string below = BelowRoot(ws->Root(), write_dir);
      auto opened = ws->OpenFolder(below, true);
      if (!opened) {
        if (opened.error().Is(workspace::kErrEscapes)) {
          note("exec.refused", req.write_dir, "write dir escapes workspace");
        }
        return Fail(opened.error().Wrap("write dir"));
      }
      // The way to it as named, too: a link of another account's on it chose the folder.
      if (auto judged = JudgedBeneathRoot(*ws, below, opened->get(), wording, home, false);
          !judged) {
        return cannot_confine(write_dir, judged.error());
      }
      auto fd = hand(write_dir, std::move(*opened), bound_write);
      if (!fd) return Fail(fd.error());
      write_fd = *fd;
    }
    // Keeps a read-only folder for the plan.
    auto protect_folder = [&](const std::string& path, UniqueFd opened) -> Status {
      std::string bound;
      auto fd = hand(path, std::move(opened), bound);
      if (!fd) return Fail(fd.error());
      if (by_fd) protect_fds.push_back(*fd);
      bound_protect.push_back(std::move(bound));
      return Ok();
    };
    // The user's originals; one that is gone since the check needs no protection.
    for (const std::string& p : protect) {
      auto opened = ws->OpenConfined(BelowRoot(ws->Root(), p), O_PATH);
      if (!opened && opened.error().IsNotExist()) continue;
      if (!opened) return cannot_confine(p, opened.error());
      if (auto kept = protect_folder(p, std::move(*opened)); !kept) return Fail(kept.error());
    }
    // The job snapshots stay read-only after the originals. When the write folder holds
    // the place of a snapshot folder that does not exist yet, it is made (empty) so that it
    // can be bound read-only too and the program cannot create it with content of its own.
    // A file in its place is left as it is.
    if (!snapshots.empty()) {
      const bool make = IsUnder(write_dir, snapshots);
      auto opened = ws->OpenFolder(kSnapshotFolder, make);
      if (opened) {
        if (auto kept = protect_folder(snapshots, std::move(*opened)); !kept) {
          return Fail(kept.error());
        }
      } else if (opened.error().Is(workspace::kErrEscapes)) {
        return cannot_confine(snapshots, opened.error());
      } else if (!opened.error().IsNotExist() && opened.error().sys_errno() != ENOTDIR) {
        return Fail(opened.error().Wrap("write dir"));
      }
    }
    // The sandbox enters the working folder by a path of its own: the one that leads to the
    // folder held, through folders and links nobody else can change, as for a bound folder.
    // The way the request named it is judged too, as for an unconfined run: a link of another
    // account's on it would have chosen which folder that is.
    if (work.valid()) {
      if (!text::TrimSpace(req.dir).empty()) {
        if (auto judged = JudgedBeneathRoot(*ws, req.dir, work.get(), work_wording, home, false);
            !judged) {
          return cannot_confine(dir, judged.error());
        }
      }
      auto real = PathNobodyElseCanRename(work.get(), work_wording, home);
      if (!real) return cannot_confine(dir, real.error());
      entered = std::move(*real);
    }
    if (after_folder_check) after_folder_check();
    if (auto st = check_root(); !st) return Fail(st.error());
    confine::Plan plan{.dir = entered,
                       .write_dir = bound_write,
                       .allow_network = rule->network,
                       .root = ws ? ws->Root() : std::string(),
                       .protect = std::move(bound_protect),
                       .hide = hide,
                       .write_fd = write_fd,
                       .protect_fds = std::move(protect_fds)};
    auto wrapped = sandbox->Wrap(plan, command);
    if (!wrapped) {
      note("exec.refused", "cannot confine: " + wrapped.error().message(), "deny");
      return Fail("cannot confine this run: " + wrapped.error().message());
    }
    command = std::move(*wrapped);
    for (const UniqueFd& fd : held) keep_fds.push_back(fd.get());
    note("exec.confined", sandbox->Kind() + " write=" + write_dir, "sandbox");
  }

  // 10-11. Limits.
  const int64_t timeout_sec = std::min(
      FirstPositive({req.timeout_sec, rule->max_runtime_sec, kDefaultTimeoutSec}), kMaxTimeoutSec);
  int64_t cap = rule->max_output_bytes;
  if (cap <= 0) cap = kDefaultOutputCap;
  cap = std::min(cap, kMaxOutputCap);
  const Context run_ctx = ctx.WithTimeout(std::chrono::seconds(timeout_sec));

  // A context that ended before the start runs nothing.
  if (run_ctx.Done()) {
    if (run_ctx.Expired()) {
      note("exec.timeout", Describe(req.argv, timeout_sec), "timeout");
      return runner::Result{.program = program,
                            .argv = std::move(req.argv),
                            .dir = std::move(req.dir),
                            .exit_code = -1,
                            .timed_out = true};
    }
    Error e(kErrCanceled);
    note("exec.error", Describe(req.argv, 0) + " :: " + e.message(), "error");
    return Fail(e);
  }

  // 12-13. The run.
  CappedWriter out(cap), err(cap);
  const auto started = std::chrono::steady_clock::now();
  auto start = [&]() -> vesk::Result<ProcessOutcome> {
    if (work.valid()) {
      if (auto there = StillThere(work.get(), dir, entered); !there) return Fail(there.error());
    }
    return RunProcess(run_ctx, command, work.get(), dir, keep_fds, out, err, pipe_grace);
  };
  auto outcome = start();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  if (!outcome) {
    Error e = outcome.error();
    // The working folder went away after the check above, or may not be entered: named as
    // the request gave it, never as a missing program.
    if (e.Is(kErrChdir)) {
      const std::string named = text::TrimSpace(req.dir).empty() ? "." : req.dir;
      e = Error::WithCause(Error::Os("working folder", named, e.sys_errno()).message(), e);
    }
    note("exec.error", Describe(req.argv, 0) + " :: " + e.message(), "error");
    return Fail(e);
  }

  // 14. The result.
  runner::Result result;
  result.program = program;
  result.argv = std::move(req.argv);
  result.dir = std::move(req.dir);
  result.truncated = out.truncated() || err.truncated();
  result.stdout_text = out.Take();
  result.stderr_text = err.Take();
  result.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  // 15. Its own time-out or the caller's deadline, also when it passed while the pipes of
  // a program that had already exited were still held open.
  if (outcome->end == ProcessOutcome::End::kDeadline ||
      (outcome->end == ProcessOutcome::End::kExited && run_ctx.Expired())) {
    result.timed_out = true;
    result.exit_code = -1;
    note("exec.timeout", Describe(result.argv, timeout_sec), "timeout");
    return result;
  }

  // 16-17.
  const int st = outcome->wait_status;
  result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (outcome->pipes_left_open && result.exit_code == 0 &&
      outcome->end == ProcessOutcome::End::kExited) {
    Error e("exec: WaitDelay expired before I/O complete");
    note("exec.error", Describe(result.argv, 0) + " :: " + e.message(), "error");
    return Fail(e);
  }

  // 18.
  note("exec.run", Describe(result.argv, 0) + " exit=" + std::to_string(result.exit_code),
       "approved");
  return result;
}

}  // namespace vesk::runner
