#include "app/agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/actions.h"
#include "app/dispatch.h"
#include "app/flags.h"
#include "app/job_requests.h"
#include "app/mcp_mode.h"
#include "app/version.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/safe_folder.h"
#include "base/spawn.h"
#include "base/task.h"
#include "base/text.h"
#include "capabilities/capabilities.h"
#include "config/config.h"
#include "confine/confine.h"
#include "consent/consent.h"
#include "devkey/devkey.h"
#include "doctor/doctor.h"
#include "jobs/jobs.h"
#include "journal/journal.h"
#include "pair/pair.h"
#include "pairqr/pairqr.h"
#include "runner/runner.h"
#include "server/server.h"
#include "tray/tray.h"
#include "tunnel/tunnel.h"
#include "vault/vault.h"
#include "workspace/workspace.h"

namespace vesk::app {

namespace {

// The ledger's name in the data directory.
constexpr std::string_view kLedgerName = "journal.jsonl";

// Logs the failing step and ends the process with status 1.
[[noreturn]] void Fatal(const std::string& text) {
  LogLine(text);
  std::fflush(stdout);
  _exit(1);
}

// The same for several problems, one a line, each line after `prefix`.
[[noreturn]] void FatalEach(std::string_view prefix, const std::string& lines) {
  for (const std::string& line : text::Split(lines, "\n")) LogLine(std::string(prefix) + line);
  std::fflush(stdout);
  _exit(1);
}

// The quit signal: raised at most once, never reset.
class QuitSignal {
 public:
  void Raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// SIGINT and SIGTERM, the two signals that stop the process.
sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The stop signals' handler until the agent's watcher takes them over: every program the
// runner started (each in a process group of its own, so it would outlive the agent) is
// killed, then the signal ends the process by its default action, so the exit status still
// names it and nothing of the normal exit runs. Async-signal-safe.
void EndOnStopSignal(int sig) {
  runner::KillAllRunsOnSignal();
  ::signal(sig, SIG_DFL);
  // Blocked while the handler runs: delivered as it returns.
  ::raise(sig);
}

// Installs EndOnStopSignal for both stop signals; one the agent was started with ignored
// stays ignored.
void HandleStopSignals(const sigset_t& quit) {
  struct sigaction sa = {};
  sa.sa_handler = EndOnStopSignal;
  sa.sa_mask = quit;
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

// Runs `start`, which creates a thread, with both stop signals blocked on the calling
// thread, so the new thread (and every thread it creates) starts with them blocked and
// they keep reaching the main thread, or later the signal watcher.
template <typename Start>
auto WithQuitSignalsBlocked(Start&& start) {
  sigset_t quit = QuitSignals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &quit, &old);
  auto result = start();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The tasks that wait for the browser openers; never destroyed, so no exit path joins them.
TaskGroup& OpenerWaiters() {
  static TaskGroup* waiters = new TaskGroup;
  return *waiters;
}

// Starts xdg-open with the URL; a task of its own waits for it, so it never lingers as a
// zombie. Nothing else of it is relied on.
void OpenBrowser(const std::string& url) {
  auto prog = LookPath("xdg-open");
  if (!prog) {
    Logf("could not open browser: {} ({})", prog.error().message(), url);
    return;
  }
  SpawnOptions opts;
  opts.stdin_fd = SpawnOptions::kInherit;
  auto spawned = Spawn({*prog, url}, opts);
  if (!spawned) {
    Logf("could not open browser: {} ({})", spawned.error().message(), url);
    return;
  }
  pid_t pid = *spawned;
  TaskGroup& waiters = OpenerWaiters();
  waiters.Reap();
  auto started = WithQuitSignalsBlocked(
      [&] { return waiters.Start([pid](std::stop_token) { (void)WaitExit(pid); }); });
  if (!started) (void)WaitExit(pid);  // no task to spare: wait here rather than leave a zombie
}

// A long-lived server holds many connections and files at once: the soft open-file limit
// goes up to the hard one. Programs the agent starts get the original back (base/spawn.h).
void RaiseOpenFiles() {
  if (auto raised = RaiseOpenFileLimit(); !raised) {
    LogLine("warning: could not raise the open-file limit: " + raised.error().message());
  }
}

// Values from outside nest up to json::kMaxDepth levels, and the link's, the dispatcher's
// and the dashboard's threads copy, write and render them recursively: every thread gets
// at least 8 MiB of stack, whatever `ulimit -s` gave the process (copying a value a
// thousand levels deep takes about 1.7 MB of stack in the ASan debug build, 130 KB in the
// optimised one).
void EnsureThreadStacks() {
  constexpr size_t kThreadStack = 8 << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t size = 0;
  if (pthread_attr_getstacksize(&attr, &size) == 0 && size < kThreadStack &&
      pthread_attr_setstacksize(&attr, kThreadStack) == 0) {
    pthread_setattr_default_np(&attr);
  }
  pthread_attr_destroy(&attr);
}

// Removes the temporary files that a save cut short (kill -9) leaves in the data directory
// for good: the settings', the device key's, the vault key's, the allow-list's and the job
// store's, each named as its writer names it. Only regular files older than a minute go, so that a
// save in flight in another process (an MCP client's launch saves the settings) is never
// touched. Called by the process that holds the ledger lock, once at start. Listed and removed
// beneath the data directory held open; the job records' folder is opened beneath it, never
// through a link.
void RemoveStaleTempFiles(const HeldDir& data) {
  struct Place {
    std::string name;  // in the data directory; "." for itself
    std::vector<std::string> patterns;
  };
  const Place places[] = {
      {".",
       {AtomicWriteTempGlob("config.json"), devkey::kTempGlob, vault::kTempGlob,
        capabilities::kPolicyTempGlob}},
      {"jobs", {jobs::kStoreTempGlob}},
  };
  const time_t cutoff = ::time(nullptr) - 60;
  for (const auto& place : places) {
    const std::string shown = text::Shown(place.name == "." ? data.path : data.Shown(place.name));
    UniqueFd listed(::openat(data.at(), data.Rel(place.name).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (d == nullptr) continue;
    listed.release();  // the listing's own now
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      bool temp = false;
      for (const auto& p : place.patterns) temp = temp || text::GlobMatch(p, name);
      if (!temp) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          st.st_mtime >= cutoff) {
        continue;
      }
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
        Logf("removed a stale temporary file: {}/{}", shown, text::Shown(name));
      }
    }
    ::closedir(d);
  }
}

// The workspace at `path`, held as the walk that judged it ended on (config::HoldFolder), or
// why it may not be used: the default workspace (~/OrvelVesk, or $TMPDIR/OrvelVesk without a
// home) must be this user's own, as the data directory (it is made, 0700, when missing),
// wherever it comes from; any other was named by somebody who may share it on purpose, and
// only the links on the way to it are judged.
Result<workspace::Workspace> OpenWorkspace(const std::string& path) {
  auto held = config::HoldFolder(path, config::Use::kWorkspace);
  if (!held) return Fail(held.error());
  // The default one is the agent's own, rooted at the folder its check walked to and shown by
  // the name it was given; a named one keeps the name it was given.
  if (held->is_default) {
    return workspace::Workspace::Adopt(held->real, std::move(held->fd), held->path);
  }
  return workspace::Workspace::Adopt(held->path, std::move(held->fd));
}

// `s` with each byte that is not UTF-8 written \xNN and everything else as it is: a name as it
// came, in a text that is kept as UTF-8 (the ledger's), which would put U+FFFD in their place.
std::string InvalidBytesEscaped(std::string_view s) {
  std::string out;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (text::DecodeRune(s, i, &len) == 0xFFFD && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else {
      out.append(s, i, len);
    }
  }
  return out;
}

// `s` as a JSON string whose bytes that are not UTF-8 are kept as they are, where the JSON
// writer puts U+FFFD in their place: a name handed on as it came.
std::string JsonStringKeepingBytes(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (text::DecodeRune(s, i, &len) == 0xFFFD && len == 1) {
      out += s[i];
      continue;
    }
    std::string one;
    json::AppendString(one, s.substr(i, len));
    out.append(one, 1, one.size() - 2);
  }
  return out + "\"";
}

// Ends the start with every problem of the groups given, each line after its group's prefix
// ("config: "), at most ten, then how many more (safe::JoinProblems).
[[noreturn]] void FatalProblems(
    const std::vector<std::pair<std::string_view, std::vector<std::string>>>& groups) {
  std::vector<std::string> all;
  std::vector<std::string_view> prefixes;
  for (const auto& [prefix, problems] : groups) {
    for (const std::string& p : problems) {
      all.push_back(p);
      prefixes.push_back(prefix);
    }
  }
  const std::vector<std::string> lines = text::Split(safe::JoinProblems(all).message(), "\n");
  // The count of those left out goes with the first of them.
  for (size_t i = 0; i < lines.size(); ++i) {
    LogLine(std::string(prefixes[std::min(i, prefixes.size() - 1)]) + lines[i]);
  }
  std::fflush(stdout);
  _exit(1);
}

// What the self-check of the command line is given.
struct DoctorModeInputs {
  // The data directory, held, or an empty path when it is not this user's own: then nothing in
  // it is read (no ledger, no allow-list) and `data_dir_fault` says why.
  HeldDir data;
  std::string data_dir_fault;
  // The opened workspace, or none and `workspace_fault` says why.
  const workspace::Workspace* ws = nullptr;
  std::string workspace_fault;
  capabilities::Policy startup_policy;
  bool policy_read = false;  // the allow-list could be read
  std::string policy_error;  // else why not
  std::string sandbox_kind;
  bool sandbox_by_path = false;
  std::string gateway_url;
  bool paired = false;
  bool json = false;
};

// The self-check mode: through the ledger writer when its lock is free, else silently
// through the read-only view; the probe program runs without the sandbox. Prints the report
// and gives the exit status.
int RunDoctorMode(const DoctorModeInputs& in) {
  std::unique_ptr<journal::Journal> writer;
  std::optional<journal::Reader> reader;
  journal::View* view = nullptr;
  if (!in.data.path.empty()) {
    const HeldFile ledger = in.data.File(kLedgerName);
    if (auto j = journal::Journal::Open(ledger); j) {
      writer = std::move(*j);
      view = writer.get();
    } else {
      view = &reader.emplace(ledger);
    }
  }
  runner::Runner probe;
  probe.ws = in.ws;
  probe.journal = writer.get();
  probe.policy = in.startup_policy;
  probe.policy_dir = in.data.path;
  doctor::Options opts;
  opts.data_dir_fault = in.data_dir_fault;
  opts.workspace = in.ws;
  opts.workspace_fault = in.workspace_fault;
  opts.journal = view;
  // An allow-list that could not be read is reported as such, not as an empty one.
  if (in.policy_read) opts.policy = in.startup_policy;
  opts.policy_error = in.policy_error;
  opts.policy_dir = in.data.path;
  if (in.ws) opts.runner = &probe;
  opts.sandbox_kind = in.sandbox_kind;
  opts.sandbox_by_path = in.sandbox_by_path;
  opts.gateway_url = in.gateway_url;
  opts.paired = in.paired;
  opts.version = kVersion;
  doctor::Report report = doctor::Run(Context(), opts);
  if (in.json) {
    std::string text = json::WriteIndented(report.ToJson()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::string text = report.Text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return report.Failed() ? 1 : 0;
}

// The self-check when the data directory is not this user's own: it reports that first and
// trusts nothing in the folder, so it looks at the workspace and gateway given on the command
// line or the defaults, with no ledger and no allow-list.
int RunDoctorWithoutDataDir(const Flags& flags, const std::string& fault) {
  DoctorModeInputs in;
  in.data_dir_fault = fault;
  const std::string ws_path =
      flags.workspace.empty() ? config::DefaultWorkspace() : flags.workspace;
  // The default workspace is judged as the data directory is, so it is not made below a folder
  // that failed the data directory's check (a home folder of another account).
  std::optional<workspace::Workspace> ws;
  if (auto opened = OpenWorkspace(ws_path); opened) {
    ws.emplace(std::move(*opened));
    in.ws = &*ws;
  } else {
    in.workspace_fault = opened.error().message();
  }
  const auto sandbox = confine::Detect();
  in.sandbox_kind = confine::Kind(sandbox.get());
  in.sandbox_by_path = confine::BindsByPath(sandbox.get());
  in.gateway_url = flags.gateway.empty() ? std::string(config::kDefaultGatewayURL) : flags.gateway;
  in.paired = !flags.token.empty();
  in.json = flags.json;
  return RunDoctorMode(in);
}

}  // namespace

int RunAgent(int argc, char** argv) {
  RaiseOpenFiles();
  EnsureThreadStacks();
  // SIGINT and SIGTERM end the process at any step of the start and of the one-shot modes
  // (a look-up in a directory service that does not answer, a file that does not open), by
  // their default action, until the agent's watcher takes them over. Threads created before
  // the watcher starts are created with both signals blocked, so a signal still reaches the
  // main thread.
  const sigset_t quit_signals = QuitSignals();
  HandleStopSignals(quit_signals);
  pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  // A peer that goes away mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  // 1. The command line.
  Flags flags;
  std::string program = argc > 0 ? argv[0] : "vesk";
  auto parsed = ParseFlags(argc, argv, flags);
  std::string usage = Usage(program, std::string(config::kDefaultGatewayURL),
                            std::string(config::kDefaultPortalURL));
  if (parsed.kind == ParseOutcome::kHelp) {
    std::fputs(usage.c_str(), stderr);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage.c_str());
    return 2;
  }
  WipeTokenArgument(argc, argv, flags);

  // 2. Version.
  if (flags.version) {
    std::printf("Orvel Vesk %s (build %s)\n", kVersion, kBuildStamp);
    return 0;
  }

  // Programs the agent starts look bare names up on its PATH too (the desktop opener is a
  // script; the tray's toolkit starts helpers), in whatever folder they run in: they get it
  // without the empty and relative entries, which would name that folder or one below it, as
  // the agent's own look-up skips them. With none left it is unset, so each falls back to
  // its system default rather than reading an empty value as the current folder.
  if (const char* path = std::getenv("PATH")) {
    if (const std::string kept = AbsolutePathEntries(path); kept != path) {
      if (kept.empty()) {
        ::unsetenv("PATH");
      } else {
        ::setenv("PATH", kept.c_str(), 1);
      }
    }
  }

  // 3. The data directory must be this user's own before anything in it is read or written
  // (another account, or anybody who may write it or a folder above it, could swap the
  // settings, the allow-list or the ledger), and so must every file in it. Nothing is created
  // before the folders above it passed. From here on it is held open as the check walked to
  // it: every file in it is opened, made, renamed and removed beneath that descriptor, and
  // shown by its checked path, links resolved. Then the settings, and the record as the file
  // holds it.
  std::vector<std::string> data_dir_problems;
  auto own_data_dir =
      config::HoldFolder(config::Dir(), config::Use::kDataDir, true, &data_dir_problems);
  if (!own_data_dir) {
    // The self-check reports it as a failure among its findings; every other mode stops, and
    // names the workspace's problems with it (the one given, or the default: the settings are
    // not read), judged without making anything, so that one round of advice mends both.
    if (flags.doctor) return RunDoctorWithoutDataDir(flags, own_data_dir.error().message());
    if (data_dir_problems.empty()) data_dir_problems.push_back(own_data_dir.error().message());
    std::vector<std::string> workspace_problems;
    (void)config::HoldFolder(flags.workspace.empty() ? config::DefaultWorkspace() : flags.workspace,
                             config::Use::kWorkspace, false, &workspace_problems);
    // A folder above both (the home) is named once, for the data directory.
    std::erase_if(workspace_problems, [&](std::string p) {
      constexpr std::string_view kBelow = ", so the workspace below it";
      if (const size_t at = p.find(kBelow); at != std::string::npos) {
        p.replace(at, kBelow.size(), ", so the data directory below it");
      }
      return std::find(data_dir_problems.begin(), data_dir_problems.end(), p) !=
             data_dir_problems.end();
    });
    FatalProblems({{"config: ", data_dir_problems}, {"workspace: ", workspace_problems}});
  }
  const HeldDir data{std::make_shared<const UniqueFd>(std::move(own_data_dir->fd)),
                     own_data_dir->real};
  const std::string& data_dir = data.path;
  config::Config held;
  auto loaded = config::LoadFrom(data, &held);
  if (!loaded) Fatal("config: " + loaded.error().message());
  config::Config cfg = *loaded;

  // 4. Device key.
  auto key = devkey::LoadOrCreateIn(data);
  if (!key) {
    // Something that is not a file holds no key: removing it loses nothing. A file that holds
    // none is named with what to do about it.
    if (key.error().Is(kErrNotAFile) || key.error().Is(devkey::kErrNoKey)) {
      Fatal("device key: " + key.error().message());
    }
    Fatal("device key: " + key.error().message() +
          "\n  the file names this device to the platform; delete it only if you intend to "
          "pair this device again");
  }
  auto device_key = std::make_shared<devkey::Key>(std::move(*key));

  // 5. Settings flags. A -workspace value was made absolute as it was read; a relative one from
  // the settings would name another folder for every folder the agent is started in, so it stops
  // the start before anything is made there, and the self-check reports it. The workspace and
  // the dashboard's address this start uses are kept apart from the record: a workspace given
  // here goes into it once it was opened (step 10), an address once the dashboard was bound
  // there (step 34), and only when it names a port of its own (with port 0 the dashboard takes a
  // free port, where nothing could find it later).
  std::string workspace_fault;
  std::string workspace_path = cfg.workspace;
  if (!flags.workspace.empty()) {
    workspace_path = flags.workspace;
  } else if (auto saved = config::CheckSavedWorkspace(cfg.workspace, data_dir); !saved) {
    if (!flags.doctor) Fatal("config: " + saved.error().message());
    workspace_fault = saved.error().message();
  }
  if (!flags.gateway.empty()) cfg.gateway_url = flags.gateway;
  if (!flags.portal.empty()) cfg.portal_url = flags.portal;
  if (!flags.token.empty()) cfg.token = flags.token;
  // Only the agent binds the dashboard, and only it saves a -listen, once bound: one the system
  // refuses (a port below 1024, one in use) would stop every later start. The other modes use
  // it for their own run (the MCP mode looks for the agent there, -mcp-config hands it on).
  const bool binds =
      !flags.pair_qr && !flags.journal_archive && !flags.doctor && !flags.mcp_config && !flags.mcp;
  std::string listen = cfg.listen;
  bool save_listen = false;
  if (!flags.listen.empty()) {
    listen = flags.listen;
    auto given = server::CheckListenAddress(listen);
    save_listen = binds && given && given->port != 0;
  }

  // 6. Autostart while paused.
  if (flags.autostart && cfg.paused) {
    LogLine("Orvel Vesk is paused \xe2\x80\x94 not starting. Resume it from the app, or run: vesk");
    return 0;
  }

  // The dashboard's address, in the modes that serve it or hand it to an MCP client. A value
  // from the command line was checked as it was read; one from the settings stops the start
  // here, before the platform is asked for anything or the settings are saved.
  if (!flags.pair_qr && !flags.journal_archive && !flags.doctor) {
    const std::string config_file = text::Shown(text::JoinPath(data_dir, config::kFileName));
    auto checked = server::CheckListenAddress(listen);
    if (!checked) {
      Fatal("config: \"listen\" in " + config_file + " is refused: " + checked.error().message() +
            "; correct it there, or start with -listen " + std::string(config::kDefaultListen) +
            ", which overrides it");
    }
    // An MCP client is handed the address it finds the agent at: a free port that every start
    // picks anew is none.
    if (flags.mcp_config && checked->port == 0) {
      constexpr std::string_view kNoPort =
          " gives no port an MCP client could find the agent on (port 0 is a free port picked "
          "anew at every start); give -listen the address the agent serves";
      if (flags.listen.empty()) {
        Fatal("mcp-config: \"listen\" in " + config_file + " (" + listen + ")" +
              std::string(kNoPort) + ", or write it there");
      }
      auto saved = server::CheckListenAddress(cfg.listen);
      Fatal("mcp-config: -listen " + listen + std::string(kNoPort) +
            (saved && saved->port != 0
                 ? ", or leave it out to name the one a plain start serves, " + cfg.listen
                 : ""));
    }
  }

  // 7. Pairing at start. The confirmation goes to standard error when the mode that runs
  // writes machine-readable output on standard output.
  {
    std::string code = flags.pair;
    for (const auto& arg : flags.positional) {
      if (auto c = pair::CodeFromLink(arg)) code = *c;
    }
    if (!code.empty()) {
      auto token =
          pair::Enroll(cfg.gateway_url, code, cfg.device_id, cfg.device_name, device_key->Public());
      if (!token) Fatal("pairing failed: " + token.error().message());
      cfg.token = *token;
      std::FILE* out = MachineReadableOutput(flags) ? stderr : stdout;
      std::fputs("Paired: this device is now linked to your Tovemark account.\n", out);
      std::fflush(out);
    }
  }

  // 8. Save, only when the file would change: a start with nothing new to store must not
  // overwrite a change the running agent made since the load. A workspace given now waits until
  // it was opened (step 10): one the start refuses is never saved.
  const auto save = [&data](const config::Config& record, const config::Config& before) {
    if (record.Encode() == before.Encode()) return;
    if (auto s = record.SaveIn(data); !s) {
      LogLine("warning: could not persist config: " + s.error().message());
    }
  };
  save(cfg, held);

  // 9. Pair-qr.
  if (flags.pair_qr) {
    auto minted = pair::MintCode(cfg.gateway_url, cfg.token);
    if (!minted) Fatal("pair-qr: " + minted.error().message());
    auto payload = pairqr::Payload(pair::HTTPBase(cfg.gateway_url), minted->code, cfg.device_name);
    if (!payload) Fatal("pair-qr: " + payload.error().message());
    auto qr = pairqr::Terminal(*payload);
    if (!qr) Fatal("pair-qr: " + qr.error().message());
    std::fputs(qr->c_str(), stdout);
    std::printf("Pairing code: %s\n", text::Shown(minted->code).c_str());
    std::printf("Expires in about %lld minutes.\n",
                static_cast<long long>((minted->expires_in + 59) / 60));
    std::printf("Or open: %s\n", payload->c_str());
    return 0;
  }

  // 10. Workspace; the data directory inside it stays private. A default one in the
  // temporary folder that is not this user's own stops every mode but the self-check, which
  // reports it.
  std::shared_ptr<workspace::Workspace> ws;
  if (!workspace_fault.empty()) {
    // refused at step 5: nothing is opened
  } else if (auto opened = OpenWorkspace(workspace_path); opened) {
    ws = std::make_shared<workspace::Workspace>(std::move(*opened));
    ws->SetPrivateFolder(data_dir, data.at());
  } else {
    workspace_fault = opened.error().message();
  }
  if (!workspace_fault.empty() && !flags.doctor) FatalEach("workspace: ", workspace_fault);
  // Opened, a workspace given now is saved, unless config.json cannot hold its name.
  if (ws && workspace_path != cfg.workspace) {
    if (config::SavedWorkspace(workspace_path)) {
      const config::Config before = cfg;
      cfg.workspace = workspace_path;
      save(cfg, before);
    } else {
      LogLine("warning: the workspace " + text::Shown(workspace_path) +
              " is not saved: its name is not UTF-8; give it with -workspace each time");
    }
  }
  // A standard folder that leads out of the workspace is named: nothing there can be reached.
  if (ws && !flags.doctor) {
    for (const std::string& w : ws->FoldersLeadingOut()) LogLine("warning: " + w);
  }

  // 11. Consent gate.
  consent::Gate gate(std::chrono::seconds(300));

  // 12-13. The allow-list at start, and the current-policy getter over it.
  capabilities::Policy startup_policy;
  bool policy_read = false;
  std::string policy_error;
  if (auto p = capabilities::LoadPolicy(data_dir); p) {
    startup_policy = *p;
    policy_read = true;
  } else {
    policy_error = p.error().message();
    LogLine("warning: could not read capability policy (" + policy_error +
            "); treating as deny-all");
  }
  auto current_policy = [data_dir, startup_policy]() -> capabilities::Policy {
    auto p = capabilities::LoadPolicy(data_dir);
    return p ? *p : startup_policy;
  };

  // 14-15. The ledger, in the data directory held, and the sandbox.
  const HeldFile ledger = data.File(kLedgerName);
  std::shared_ptr<const confine::Sandbox> sandbox = confine::Detect();
  const std::string sandbox_kind = confine::Kind(sandbox.get());

  // 16. Journal-archive.
  if (flags.journal_archive) {
    auto archived = journal::ArchiveIn(ledger);
    if (!archived) Fatal("journal-archive: " + archived.error().message());
    journal::Reader reader(*archived);
    auto verdict = reader.Verify();
    int64_t count = static_cast<int64_t>(reader.Tail(0).size());
    std::printf("%s\n",
                journal::ArchiveNote(text::Shown(archived->path), verdict.index, count).c_str());
    return 0;
  }

  // 17. Self-check.
  if (flags.doctor) {
    DoctorModeInputs in;
    in.data = data;
    in.ws = ws.get();
    in.workspace_fault = workspace_fault;
    in.startup_policy = startup_policy;
    in.policy_read = policy_read;
    in.policy_error = policy_error;
    in.sandbox_kind = sandbox_kind;
    in.sandbox_by_path = confine::BindsByPath(sandbox.get());
    in.gateway_url = cfg.gateway_url;
    in.paired = !cfg.token.empty();
    in.json = flags.json;
    return RunDoctorMode(in);
  }

  // 18. Journal. An MCP-mode process beside a running agent reads the ledger without
  // writing to it.
  auto opened_journal = journal::Journal::Open(ledger);
  std::unique_ptr<journal::Journal> jr;
  std::optional<journal::Reader> ledger_view;
  if (opened_journal) {
    jr = std::move(*opened_journal);
  } else if (flags.mcp) {
    ledger_view.emplace(ledger);
    LogLine("serving this MCP client read-only (" + opened_journal.error().message() +
            "); writes are delegated to the running device");
  } else {
    Fatal("journal: " + opened_journal.error().message());
  }

  // 19. Command runner.
  runner::Runner run;
  run.ws = ws.get();
  run.journal = jr.get();
  run.policy = startup_policy;
  run.policy_dir = data_dir;
  run.sandbox = runner::Fence(sandbox);
  run.hide = confine::HiddenFolders(ws->Root(), data_dir);

  // 20. Sandbox entries.
  if (sandbox) {
    if (jr) jr->Append("sandbox.ready", sandbox_kind, "ok");
  } else {
    if (jr) jr->Append("sandbox.missing", "exec will run without OS confinement", "warn");
    LogLine(
        "warning: no OS sandbox found (install bubblewrap); exec.sandboxed will run WITHOUT "
        "filesystem confinement");
  }

  // 21. MCP client configuration.
  if (flags.mcp_config) {
    std::string command = ExecutablePath().value_or(argv[0] ? argv[0] : "");
    Json server = Json::object();
    // The workspace as configured, not the folder it led to: the MCP mode holds it again, by
    // its own walk, and judges the default workspace, recognised by its spelling, as the default.
    // Its name goes out as it came, bytes that are not UTF-8 too.
    const std::string given = text::CleanPath(workspace_path);
    server["args"] = Json::array({"--mcp", "--workspace", given, "--listen", listen});
    server["command"] = command;
    Json out = {{"mcpServers", {{"orvel-vesk", server}}}};
    std::string text = json::WriteIndented(out) + "\n";
    if (!text::IsValidUtf8(given)) {
      std::string written;
      json::AppendString(written, given);
      const size_t at = text.find(written, text.find("\"--workspace\","));
      if (at != std::string::npos) text.replace(at, written.size(), JsonStringKeepingBytes(given));
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      Fatal("mcp-config: " + Error::Sys("write /dev/stdout", errno).message());
    }
    std::fputs(
        "# Paste the JSON above into your MCP client (Claude Desktop, Cursor, Cline, ...).\n"
        "# The client then drives this machine through the same policy, consent and journal.\n"
        "# Keep Orvel Vesk running: it owns the ledger and the window where consent is asked.\n"
        "# The --listen address above must be the address Orvel Vesk is serving; if it is not, "
        "the client says which one it tried instead of guessing why nothing answered.\n",
        stderr);
    return 0;
  }
  // 22. MCP over standard input and output.
  if (flags.mcp) {
    McpModeInputs mcp_in;
    mcp_in.ws = ws.get();
    mcp_in.runner = &run;
    mcp_in.writer = jr.get();
    mcp_in.view = jr ? static_cast<journal::View*>(jr.get()) : &*ledger_view;
    mcp_in.listen = listen;
    mcp_in.paused = cfg.paused;
    mcp_in.current_policy = current_policy;
    return RunMcpMode(mcp_in);
  }

  // The ledger's lock is this process's: the leftovers of saves cut short can go.
  RemoveStaleTempFiles(data);

  // 23. Job store, and the jobs left in flight.
  std::optional<jobs::Store> store;
  if (auto s = jobs::Store::OpenIn(data, "jobs"); s) {
    store = std::move(*s);
    auto recovered = store->Recover();
    if (!recovered) {
      LogLine("warning: could not recover in-flight jobs: " + recovered.error().message());
    } else if (*recovered > 0) {
      jr->Append("jobs.recovered", std::to_string(*recovered) + " marked interrupted", "warn");
    }
  } else {
    LogLine("warning: could not open the jobs store (" + s.error().message() +
            "); jobs will not be durable");
  }

  // 24. Job engine.
  jobs::JobRunner engine(ws.get(), &run, store);

  // 25. Tunnel client.
  auto shared_cfg = std::make_shared<config::Shared>(cfg, data);
  // The client starts its network thread as it is built.
  std::unique_ptr<tunnel::Client> link = WithQuitSignalsBlocked([&] {
    return tunnel::New(cfg.gateway_url, cfg.device_id, cfg.device_name, kVersion, kBuildStamp,
                       cfg.token);
  });
  link->key = std::make_shared<tunnel::KeySigner<devkey::Key>>(*device_key);
  link->SetPaused(cfg.paused);
  {
    capabilities::Policy p = current_policy();
    Json manifest = Json::array();
    for (const auto& c : capabilities::ManifestForPolicy(&p)) manifest.push_back(c.ToJson());
    link->SetCapabilities(manifest);
  }

  // 27. The agent is wired.
  // The workspace as it was named, and the folder held when that is elsewhere, shown escaped.
  const std::string held_as =
      ws->RealRoot() == ws->Named() ? "" : " held=" + text::Shown(ws->RealRoot());
  jr->Append(
      "agent.start",
      "workspace=" + InvalidBytesEscaped(ws->Named()) + held_as + " gateway=" + cfg.gateway_url,
      "local");

  // 28. Link callbacks: link changes go to the journal; requests go to the dispatcher.
  TaskGroup dispatcher_tasks;
  DispatchDeps deps;
  tunnel::Client* link_ptr = link.get();
  deps.send = [link_ptr](const Json& m) { return link_ptr->Send(m); };
  deps.journal = jr.get();
  deps.ws = ws.get();
  deps.gate = &gate;
  deps.runner = &run;
  deps.tasks = &dispatcher_tasks;
  deps.current_policy = current_policy;
  deps.store = store ? &*store : nullptr;
  deps.engine = &engine;
  // 26. Job progress goes to the platform.
  engine.SetOnProgress(ForwardJobProgress(deps.send));
  journal::Journal* jp = jr.get();
  link->on_status = [jp, shared_cfg](bool connected, const std::string& detail) {
    if (connected) {
      jp->Append("tunnel.connected", shared_cfg->gateway_url(), "ok");
    } else if (!detail.empty()) {
      jp->Append("tunnel.disconnected", detail, "retry");
    }
  };
  link->on_message = [&deps, &dispatcher_tasks](tunnel::Message m) {
    Dispatch(deps, m);
    dispatcher_tasks.Reap();
  };

  // 31. The dashboard server record. Actions the shell does not supply yet answer as
  // unavailable.
  server::Server dashboard;
  dashboard.WS = ws.get();
  dashboard.Journal = jr.get();
  dashboard.Gate = &gate;
  dashboard.DeviceName = cfg.device_name;
  // 29-30. The published-build state and the holder of the unlocked private-mode key;
  // the actions read the live settings, never the start-up copy.
  UpdateState update_state;
  VaultKeyHolder vault_keys;
  TaskGroup action_tasks;  // the update check loop and the re-check after an update
  ActionDeps actions;
  actions.cfg = shared_cfg.get();
  actions.link = link.get();
  actions.journal = jr.get();
  actions.journal_ok = [&dashboard] {
    auto r = dashboard.VerifyLedger();
    return !r.error && r.index == -1;
  };
  actions.workspace_root = ws->Root();
  actions.build = kBuildStamp;
  actions.public_key = device_key->Public();
  actions.updates = &update_state;
  actions.vault_keys = &vault_keys;
  actions.store = store ? &*store : nullptr;
  actions.engine = &engine;
  actions.runner = &run;
  actions.tasks = &action_tasks;
  InstallActions(actions, dashboard);
  // The live self-check: the running agent's own components, the allow-list as the file
  // holds it now (absent when it cannot be read, as the runner then denies everything).
  // Callers that ask while a check runs share it.
  doctor::SharedRun live_doctor;
  dashboard.Doctor = [&, data_dir, sandbox_kind]() -> Result<Json> {
    return live_doctor
        .Run([&] {
          doctor::Options opts;
          // The folder passed at start; a later chmod or chown is reported, not ignored.
          if (auto own = config::CheckDataDir(data_dir); !own) {
            opts.data_dir_fault = own.error().message();
          }
          opts.workspace = ws.get();
          opts.journal = jr.get();
          if (auto policy = capabilities::LoadPolicy(data_dir); policy) {
            opts.policy = *policy;
          } else {
            opts.policy_error = policy.error().message();
          }
          opts.policy_dir = data_dir;
          opts.runner = &run;
          opts.sandbox_kind = sandbox_kind;
          opts.sandbox_by_path = confine::BindsByPath(sandbox.get());
          opts.gateway_url = shared_cfg->gateway_url();
          opts.paired = !shared_cfg->token().empty();
          opts.link_error = link->Unlinked();
          opts.live = true;
          opts.version = kVersion;
          return doctor::Run(Context(), opts);
        })
        .View();
  };
  if (auto s = WithQuitSignalsBlocked([&] {
        return action_tasks.Start([&actions](std::stop_token st) { UpdateCheckLoop(actions, st); });
      });
      !s) {
    LogLine("warning: could not start the update check: " + s.error().message());
  }

  // 32-33. The link's run loop.
  std::stop_source run_stop;
  Context run_ctx(run_stop.get_token());
  TaskGroup background;
  if (auto s = WithQuitSignalsBlocked(
          [&] { return background.Start([&](std::stop_token) { link->Run(run_ctx); }); });
      !s) {
    Fatal("tunnel: " + s.error().message());
  }

  // 34. The dashboard. It is bound first: the address announced, opened at start and by the
  // tray is the one bound (the real port for port 0, 127.0.0.1 for "localhost"), never the
  // setting's text, which keeps what the user gave.
  if (auto st = dashboard.Listen(listen); !st) {
    Fatal("ui server: " + st.error().message() +
          AnotherListenAdvice(st.error().sys_errno(), listen));
  }
  if (save_listen && shared_cfg->Get().listen != listen) {
    if (auto s = shared_cfg->Update([&](config::Config& c) { c.listen = listen; }); !s) {
      LogLine("warning: could not persist config: " + s.error().message());
    }
  }
  const std::string ui_url = dashboard.URL();
  auto open_dashboard = [ui_url] { OpenBrowser(ui_url); };
  if (auto s = WithQuitSignalsBlocked([&] {
        return background.Start([&](std::stop_token) {
          Logf("Orvel Vesk {} | UI {} | workspace {}", kVersion, ui_url, ws->RootText());
          if (auto st = dashboard.Serve(); !st) Fatal("ui server: " + st.error().message());
        });
      });
      !s) {
    Fatal("ui server: " + s.error().message());
  }

  // 35. Open the dashboard shortly after start.
  if (flags.open) {
    (void)WithQuitSignalsBlocked([&] {
      return background.Start([open_dashboard](std::stop_token st) {
        if (RealClock().SleepFor(std::chrono::milliseconds(400), st)) open_dashboard();
      });
    });
  }

  // 36. The first SIGINT or SIGTERM raises the quit signal; later ones are swallowed. Blocked
  // here again, a signal that arrives before the watcher waits stays pending for it.
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  QuitSignal quit;
  (void)background.Start([&quit, quit_signals](std::stop_token) {
    int sig = 0;
    sigwait(&quit_signals, &sig);
    quit.Raise();
    while (true) sigwait(&quit_signals, &sig);
  });

  // 37. Headless: wait for the quit signal.
  // 38. Otherwise the tray holds the main thread until its Quit item ends its loop, or the
  // quit signal does.
  vesk::Status tray_ran = Ok();
  if (flags.no_tray) {
    quit.Wait();
  } else {
    (void)background.Start([&quit](std::stop_token) {
      quit.Wait();
      tray::Quit();
    });
    tray::Actions tray_actions;
    tray_actions.open_ui = open_dashboard;
    tray_actions.status = [tunnel = link.get()] {
      return std::string(tunnel->Connected() ? "connected" : "offline");
    };
    tray_ran = tray::Run(tray_actions);
  }

  // 39. Shutdown. Unconfined runs' process groups are killed first, those still being
  // started too, and no run starts after; confined ones die with the process anyway
  // (--die-with-parent).
  run_stop.request_stop();
  runner::KillAllRuns();
  dashboard.Shutdown(std::chrono::seconds(3));
  if (!tray_ran) {
    // The tray could not be shown (the tray module is missing, or there is no display): the
    // agent stops as after a signal, but ends with status 1.
    jr->Append("agent.stop", "tray", tray_ran.error().message());
    Fatal("tray: " + tray_ran.error().message() +
          " (run with --no-tray to start without the tray icon)");
  }
  jr->Append("agent.stop", "signal", "local");
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace vesk::app
