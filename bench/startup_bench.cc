// Start-up cost of the program's modes, side by side with a floor: startup_floor, a trivial
// program linked with the same non-desktop libraries (goal: vesk within 1.3 times the floor).
//
//   version          `-version`, from the start to the exit
//   mcp_first_reply  `--mcp`, from the start to its reply to "initialize"
//   idle_rss         resident memory of `--no-tray` after 1.5 s (anon: the part that is not
//                    pages of mapped files)
//
// Programs: floor (startup_floor beside this binary), vesk (VESK_BIN, default the vesk of
// this build tree) and, when VESK_BEFORE_BIN names one, before (an earlier vesk to compare).
// Each iteration runs every program once, in turn, so that machine load hits them alike; the
// reported time is vesk's, and the counters give each program's median (floor_ms, vesk_ms,
// before_ms; *_kib for memory) and its ratio to the floor's (vesk_x, before_x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
  std::string name;
  std::string path;
  std::unique_ptr<vesk::testing::TempDir> home;  // each program its own data directory
};

std::vector<Program> g_programs;

std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/') + 1);
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, when piped
  int out = -1;  // its standard output, when piped
};

// Starts `prog` with `args`, HOME in its own folder; standard error goes to /dev/null.
Child Spawn(const Program& prog, const std::vector<std::string>& args, bool pipes) {
  Child c;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s = {prog.path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* path = std::getenv("PATH");
  std::vector<std::string> env_s = {"HOME=" + prog.home->path(),
                                    std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                    "TMPDIR=" + prog.home->path()};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, prog.path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    c.pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

int Wait(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.out >= 0) ::close(c.out);
  int status = 0;
  if (c.pid > 0) ::waitpid(c.pid, &status, 0);
  return status;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One measurement of one program: milliseconds (or KiB), or a negative value when it failed.
using Measure = std::function<double(const Program&)>;

// Runs every program once per iteration; the iteration's time is vesk's.
void SideBySide(benchmark::State& state, const Measure& measure, const char* unit, bool timed) {
  std::map<std::string, std::vector<double>> samples;
  for (auto _ : state) {
    for (const Program& p : g_programs) {
      double v = measure(p);
      if (v < 0) {
        state.SkipWithError((p.name + " did not run as expected").c_str());
        return;
      }
      samples[p.name].push_back(v);
      if (timed && p.name == "vesk") state.SetIterationTime(v / 1000);
    }
  }
  double floor = Median(samples["floor"]);
  for (const Program& p : g_programs) {
    double m = Median(samples[p.name]);
    state.counters[p.name + "_" + unit] = m;
    if (p.name != "floor" && floor > 0) state.counters[p.name + "_x"] = m / floor;
  }
}

double Version(const Program& prog) {
  auto t0 = Clock::now();
  Child c = Spawn(prog, {"-version"}, false);
  int status = Wait(c);
  double ms = Ms(Clock::now() - t0);
  return c.pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"startup_bench","version":"1"}}})"
    "\n";

double McpFirstReply(const Program& prog) {
  auto t0 = Clock::now();
  // Port 1: no agent answers there, as for a client started without one.
  Child c = Spawn(prog, {"--mcp", "--listen", "127.0.0.1:1"}, true);
  std::string reply;
  if (c.pid > 0 && ::write(c.in, kInitialize, std::strlen(kInitialize)) > 0) {
    char buf[4096];
    pollfd p{c.out, POLLIN, 0};
    while (reply.find('\n') == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  double ms = Ms(Clock::now() - t0);
  Wait(c);
  return reply.find('\n') == std::string::npos ? -1 : ms;
}

// A "Key:   123 kB" line of /proc/PID/status; -1 when there is none.
double StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  }
  return -1;
}

// Resident memory of `--no-tray` once it has settled: `key` of /proc/PID/status.
Measure IdleKiB(const std::string& key) {
  return [key](const Program& prog) {
    Child c = Spawn(prog,
                    {"--no-tray", "--listen", "127.0.0.1:0", "--gateway", "ws://127.0.0.1:1/ws/vesk"},
                    false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double kib = c.pid > 0 ? StatusKiB(c.pid, key) : -1;
    if (c.pid > 0) ::kill(c.pid, SIGTERM);
    Wait(c);
    return kib;
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = SelfDir();
  const char* vesk = std::getenv("VESK_BIN");
  const char* before = std::getenv("VESK_BEFORE_BIN");
  g_programs.push_back({"floor", dir + "startup_floor", nullptr});
  g_programs.push_back({"vesk", vesk && *vesk ? vesk : dir + "../vesk", nullptr});
  if (before && *before) g_programs.push_back({"before", before, nullptr});
  for (auto& p : g_programs) {
    if (::access(p.path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "startup_bench: %s is not there (%s)\n", p.name.c_str(), p.path.c_str());
      return 2;
    }
    p.home = std::make_unique<vesk::testing::TempDir>();
    // The first start creates the settings, the device key and the ledger.
    Child c = Spawn(p, {"--mcp", "--listen", "127.0.0.1:1"}, false);
    Wait(c);
  }
  benchmark::RegisterBenchmark("version", [](benchmark::State& s) { SideBySide(s, Version, "ms", true); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("mcp_first_reply",
                               [](benchmark::State& s) { SideBySide(s, McpFirstReply, "ms", true); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("idle_rss",
                               [](benchmark::State& s) { SideBySide(s, IdleKiB("VmRSS"), "kib", false); })
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("idle_anon",
                               [](benchmark::State& s) { SideBySide(s, IdleKiB("RssAnon"), "kib", false); })
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
