// Start-up cost of the program's modes, side by side with a floor: startup_floor, a trivial
// program linked with the same non-desktop libraries (goal: vesk within 1.3 times the floor).
//
//   version/<program>          `-version`, from the start to the exit
//   mcp_first_reply/<program>  `--mcp`, from the start to its reply to "initialize"
//   idle_rss/<program>         resident memory of `--no-tray` after 1.5 s (rss_kib)
//
// Programs: floor (startup_floor beside this binary), vesk (VESK_BIN, default the vesk of
// this build tree) and, when VESK_BEFORE_BIN names one, before (an earlier vesk to compare).
// After the runs a table gives the medians and each program's ratio to the floor.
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
// case -> program -> samples (milliseconds, or KiB for idle_rss)
std::map<std::string, std::map<std::string, std::vector<double>>> g_samples;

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

// Keeps the sample; a program other than the floor gets its ratio to the floor's median so
// far (the floor's case runs first) as the counter x_floor.
void Record(benchmark::State& state, const std::string& kase, const std::string& prog,
            double value) {
  auto& by_prog = g_samples[kase];
  by_prog[prog].push_back(value);
  if (kase != "idle_rss") state.SetIterationTime(value / 1000);
  if (auto floor = by_prog.find("floor"); prog != "floor" && floor != by_prog.end()) {
    state.counters["x_floor"] = Median(by_prog[prog]) / Median(floor->second);
  }
}

void Version(benchmark::State& state, const Program* prog) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    Child c = Spawn(*prog, {"-version"}, false);
    int status = Wait(c);
    double ms = Ms(Clock::now() - t0);
    if (c.pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not run");
      return;
    }
    Record(state, "version", prog->name, ms);
  }
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"startup_bench","version":"1"}}})"
    "\n";

void McpFirstReply(benchmark::State& state, const Program* prog) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Port 1: no agent answers there, as for a client started without one.
    Child c = Spawn(*prog, {"--mcp", "--listen", "127.0.0.1:1"}, true);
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
    if (reply.find('\n') == std::string::npos) {
      state.SkipWithError("no reply");
      return;
    }
    Record(state, "mcp_first_reply", prog->name, ms);
  }
}

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void IdleRss(benchmark::State& state, const Program* prog) {
  for (auto _ : state) {
    Child c = Spawn(*prog,
                    {"--no-tray", "--listen", "127.0.0.1:0", "--gateway", "ws://127.0.0.1:1/ws/vesk"},
                    false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long kib = c.pid > 0 ? RssKiB(c.pid) : -1;
    if (c.pid > 0) ::kill(c.pid, SIGTERM);
    Wait(c);
    if (kib < 0) {
      state.SkipWithError("the program did not stay up");
      return;
    }
    Record(state, "idle_rss", prog->name, static_cast<double>(kib));
    state.counters["rss_kib"] = static_cast<double>(kib);
  }
}

void PrintSummary() {
  std::printf("\n%-16s", "case");
  for (const auto& p : g_programs) std::printf(" %12s", p.name.c_str());
  for (size_t i = 1; i < g_programs.size(); ++i) {
    std::printf(" %12s", (g_programs[i].name + "/floor").c_str());
  }
  std::printf("\n");
  for (const auto& [kase, by_prog] : g_samples) {
    std::printf("%-16s", kase.c_str());
    const char* unit = kase == "idle_rss" ? "KiB" : "ms";
    for (const auto& p : g_programs) {
      auto it = by_prog.find(p.name);
      std::string cell = it == by_prog.end() ? "-" : std::to_string(Median(it->second));
      if (it != by_prog.end()) {
        char buf[32];
        std::snprintf(buf, sizeof buf, kase == "idle_rss" ? "%.0f %s" : "%.2f %s",
                      Median(it->second), unit);
        cell = buf;
      }
      std::printf(" %12s", cell.c_str());
    }
    auto floor = by_prog.find("floor");
    for (size_t i = 1; i < g_programs.size(); ++i) {
      auto it = by_prog.find(g_programs[i].name);
      if (floor == by_prog.end() || it == by_prog.end() || Median(floor->second) <= 0) {
        std::printf(" %12s", "-");
      } else {
        std::printf(" %11.2fx", Median(it->second) / Median(floor->second));
      }
    }
    std::printf("\n");
  }
  std::printf("(medians; goal: vesk/floor within 1.30x)\n");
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
  for (const auto& p : g_programs) {
    benchmark::RegisterBenchmark(("version/" + p.name).c_str(), Version, &p)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& p : g_programs) {
    benchmark::RegisterBenchmark(("mcp_first_reply/" + p.name).c_str(), McpFirstReply, &p)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& p : g_programs) {
    benchmark::RegisterBenchmark(("idle_rss/" + p.name).c_str(), IdleRss, &p)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
