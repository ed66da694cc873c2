#include "runner/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/spawn.h"

namespace vesk::runner {
namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// Context checks happen at least this often even without a wake-up (a second stop token
// of the context, or a fake clock that moved).
constexpr milliseconds kRecheck{100};

// The live children of `pid`, from every thread's list in /proc.
// Async-signal-safe: plain system calls into buffers on the stack, no allocation, no lock.
template <typename Visit>
void ForEachChild(pid_t pid, Visit&& visit) {
  char path[32] = "/proc/";
  char* end = path + 6;
  char digits[16];
  int count = 0;
  auto v = static_cast<unsigned long>(pid);
  do {
    digits[count++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (count > 0) *end++ = digits[--count];
  std::memcpy(end, "/task", 6);
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(struct dirent64) char entries[2048];
  for (ssize_t n; (n = ::getdents64(dir, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(entries + at);
      at += e->d_reclen;
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char file[32];
      const size_t len = ::strnlen(e->d_name, 16);
      std::memcpy(file, e->d_name, len);
      std::memcpy(file + len, "/children", 10);
      const int fd = ::openat(dir, file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Blank-separated decimal ids, read in pieces.
      unsigned long id = 0;
      char list[512];
      for (ssize_t got; (got = ::read(fd, list, sizeof list)) > 0 || (got < 0 && errno == EINTR);) {
        for (ssize_t i = 0; i < got; ++i) {
          if (list[i] >= '0' && list[i] <= '9') {
            id = id * 10 + static_cast<unsigned long>(list[i] - '0');
          } else {
            if (id > 0) visit(static_cast<pid_t>(id));
            id = 0;
          }
        }
      }
      if (id > 0) visit(static_cast<pid_t>(id));
      ::close(fd);
    }
  }
  ::close(dir);
}

// Ends the run: its process group, the program itself should it have left the group, and
// the program's own children. Under bubblewrap the one child is the init of the run's PID
// namespace, which leaves bwrap's group for a session of its own a moment before it binds
// its life to bwrap's; killing it ends every process of the namespace, so a kill that
// lands in that moment still ends the whole run. The group and the program are stopped
// first, so that between the look at the children and the kill no child can be born, nor
// be reaped and its id reused.
void KillRun(pid_t pid) {
  ::kill(-pid, SIGSTOP);
  ::kill(pid, SIGSTOP);
  ForEachChild(pid, [](pid_t child) { ::kill(child, SIGKILL); });
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Every run still in progress in this process (its program's pid, unreaped, so the id
// still names its process group): in a set for KillAllRuns at shutdown, and in a fixed
// table of atomics (0 = free) that KillAllRunsOnSignal reads from a signal handler. A run
// past the table's size (that many programs at once) is in the set only.
std::mutex g_live_mu;
std::set<pid_t> g_live;
constexpr size_t kLiveSlots = 4096;
std::atomic<pid_t> g_live_slots[kLiveSlots];

// A run counts itself in g_starting from before its program is spawned until its pid is in
// the table and the set. Both kills of every run first set g_ending (the gate), then wait
// for the runs in between; a run that sees g_ending does not start, and one whose program
// was spawned already kills it itself as it enters the table and the set (LiveRun), so a
// kill that stops waiting early still misses no run as long as the process lives on. The
// starting thread blocks every signal meanwhile, so a handler never waits on the very
// thread it interrupted.
std::atomic<int> g_starting{0};
std::atomic<bool> g_ending{false};

// Closes the gate, then waits for the runs in their start window, at most `rounds` times
// 100 µs. Async-signal-safe.
void CloseGateAndAwaitStarts(int rounds) {
  g_ending.store(true);
  for (int i = 0; i < rounds && g_starting.load() > 0; ++i) {
    struct timespec pause = {0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
}

class StartWindow {
 public:
  StartWindow() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask_);
    g_starting.fetch_add(1);
    if (g_ending.load()) Close();
  }
  ~StartWindow() { Close(); }
  StartWindow(const StartWindow&) = delete;
  StartWindow& operator=(const StartWindow&) = delete;

  // False when the process is being ended and no run may start.
  bool open() const { return open_; }
  void Close() {
    if (!open_) return;
    open_ = false;
    g_starting.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  sigset_t mask_;
  bool open_ = true;
};

class LiveRun {
 public:
  explicit LiveRun(pid_t pid) : pid_(pid) {
    for (auto& slot : g_live_slots) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, pid_)) {
        slot_ = &slot;
        break;
      }
    }
    std::lock_guard<std::mutex> lock(g_live_mu);
    g_live.insert(pid_);
    // The gate is closed before either kill reads the table or takes the lock: a run the
    // kill did not see sees the gate closed here.
    if (g_ending.load()) KillRun(pid_);
  }
  ~LiveRun() { Forget(); }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Before the program is reaped, after which its id may name another process.
  void Forget() {
    if (pid_ == 0) return;
    if (slot_ != nullptr) slot_->store(0);
    std::lock_guard<std::mutex> lock(g_live_mu);
    g_live.erase(pid_);
    pid_ = 0;
  }

 private:
  pid_t pid_;
  std::atomic<pid_t>* slot_ = nullptr;
};

// Reads what is available; false once the pipe reached its end (or failed).
bool Drain(int fd, CappedWriter& w) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      w.Write(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

int PollTimeoutMs(Steady::duration d) {
  if (d <= Steady::duration::zero()) return 0;
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, kRecheck.count()));
}

}  // namespace

vesk::Result<ProcessOutcome> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                        int dir_fd, const std::string& dir,
                                        const std::vector<int>& keep_fds, CappedWriter& out,
                                        CappedWriter& err, milliseconds grace) {
  const std::string& path = argv.front();
  auto start_error = [&](int e) { return Fail(Error::Os("fork/exec", path, e)); };
  StartWindow window;
  if (!window.open()) return start_error(ECANCELED);

  int out_p[2], err_p[2];
  if (::pipe2(out_p, O_CLOEXEC) != 0) return start_error(errno);
  UniqueFd out_r(out_p[0]), out_w(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return start_error(errno);
  UniqueFd err_r(err_p[0]), err_w(err_p[1]);
  // Spawn moves pipe ends that landed on 0, 1 or 2 (a standard descriptor of the agent
  // closed) out of the way before placing them.
  SpawnOptions opts;
  opts.stdout_fd = out_w.get();
  opts.stderr_fd = err_w.get();
  opts.dir = dir;
  opts.dir_fd = dir_fd;
  opts.keep_fds = keep_fds;
  auto spawned = Spawn(argv, opts);
  if (!spawned) return Fail(spawned.error());
  const pid_t pid = *spawned;
  LiveRun live(pid);
  out_w.Reset();
  err_w.Reset();
  window.Close();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  // The child stays unreaped (a zombie) until the end, so its id keeps naming its process
  // group for every kill below.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake.valid()) {
    on_stop.emplace(ctx.stop_token(), std::function<void()>([fd = wake.get()] {
                      uint64_t one = 1;
                      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
                    }));
  }

  ProcessOutcome outcome;
  bool exited = false;
  bool killed = false;
  std::optional<Steady::time_point> grace_from;
  auto exited_now = [&] {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno == ECHILD;
    }
    return info.si_pid == pid;
  };

  for (;;) {
    const bool pipes_open = out_r.valid() || err_r.valid();
    if (!pipes_open && exited) break;

    if (!killed && ctx.Done()) {
      // A program that already exited ended on its own; the kill only reaches what it
      // left behind.
      if (!exited) {
        outcome.end =
            ctx.Expired() ? ProcessOutcome::End::kDeadline : ProcessOutcome::End::kCanceled;
      }
      KillRun(pid);
      killed = true;
      if (!grace_from) grace_from = Steady::now();
    }
    if (exited && !grace_from) grace_from = Steady::now();
    if (grace_from && pipes_open && Steady::now() - *grace_from >= grace) {
      // Something outside the program's own exit still holds the pipes.
      if (!killed && exited) outcome.pipes_left_open = true;
      KillRun(pid);
      killed = true;
      out_r.Reset();
      err_r.Reset();
      continue;
    }

    Steady::duration wait = kRecheck;
    if (!killed) {
      if (auto deadline = ctx.deadline()) {
        wait = std::min<Steady::duration>(
            wait, std::chrono::duration_cast<Steady::duration>(*deadline - ctx.clock().Now()));
      }
    }
    if (grace_from && pipes_open) wait = std::min(wait, *grace_from + grace - Steady::now());

    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1, wake_i = -1;
    if (out_r.valid()) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[err_i = n++] = {err_r.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    if (!killed && wake.valid()) fds[wake_i = n++] = {wake.get(), POLLIN, 0};
    int timeout = PollTimeoutMs(wait);
    // Without a pidfd the exit is only seen by asking; keep the waits short then.
    if (!exited && !pidfd.valid()) timeout = std::min(timeout, 10);
    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) {
      int e = errno;
      KillRun(pid);
      live.Forget();
      (void)WaitExit(pid);
      return Fail(Error::Sys("poll", e));
    }
    if (ready > 0) {
      if (out_i >= 0 && fds[out_i].revents && !Drain(out_r.get(), out)) out_r.Reset();
      if (err_i >= 0 && fds[err_i].revents && !Drain(err_r.get(), err)) err_r.Reset();
      if (pid_i >= 0 && fds[pid_i].revents) exited = true;
    }
    if (!exited && !pidfd.valid()) exited = exited_now();
  }

  live.Forget();
  const int status = WaitExit(pid);
  if (status < 0) return Fail(Error::Sys("wait", errno));
  outcome.wait_status = status;
  return outcome;
}

void KillAllRuns() {
  // A thread between spawn and set may be slow to get there (a busy machine): the wait is
  // bounded, and such a run kills its program itself once it gets there.
  CloseGateAndAwaitStarts(10'000);
  std::lock_guard<std::mutex> lock(g_live_mu);
  for (pid_t pid : g_live) KillRun(pid);
}

void AllowRunsAgainForTests() { g_ending.store(false); }

void KillAllRunsOnSignal() {
  // A thread between spawn and table may wait on a lock that the interrupted thread holds
  // (the allocator's, say): the wait is bounded.
  CloseGateAndAwaitStarts(1000);
  for (auto& slot : g_live_slots) {
    if (pid_t pid = slot.load(); pid > 0) KillRun(pid);
  }
}

}  // namespace vesk::runner
