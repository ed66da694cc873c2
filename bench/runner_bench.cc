// Cost of one run of /bin/true through the runner, confined and unconfined, against the
// same program started by hand: a bare posix_spawn + waitpid loop, and the very bwrap
// command line the runner builds, spawned directly. Compare runs per second
// (items_per_second) of:
//   BM_RunnerUnconfined  vs BM_PosixSpawnTrue   (goal: within 1.5x)
//   BM_RunnerConfined    vs BM_BwrapByHand      (goal: within 1.2x)
// BM_ConfineWrap is the cost of building the bwrap vector alone. The *Interleaved pairs run
// both sides alternately in one loop and report the ratio (runner / by hand), so a load
// that drifts on a shared machine hits both alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "capabilities/capabilities.h"
#include "confine/confine.h"
#include "runner/runner.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

extern char** environ;

namespace {

using namespace vesk;

class NullJournal : public journal::Appender {
 public:
  journal::Entry Append(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
};

// One workspace, allow-list file and sandbox for the whole program.
struct Setup {
  Setup() {
    auto opened = workspace::OpenForTest(tmp.Join("ws"));
    if (!opened) std::abort();
    ws.emplace(std::move(*opened));
    data = tmp.Join("data");
    capabilities::Policy p{.exec = {.allow = {{.program = "/bin/true"}}}};
    if (!capabilities::SavePolicy(data, &p)) std::abort();
    sandbox = confine::Detect();
    if (!sandbox) std::abort();
    if (!MkdirAll(ws->Root() + "/" + runner::kSnapshotFolder, 0700)) std::abort();
  }
  runner::Runner Make(bool confined) {
    runner::Runner r;
    r.ws = &*ws;
    r.journal = &journal;
    r.policy_dir = data;
    if (confined) {
      r.sandbox = runner::Fence(sandbox);
      r.hide = confine::HiddenFolders(ws->Root(), data);
    }
    return r;
  }
  // The plan the runner builds for a request with blank folders: the originals, then the
  // job snapshot folder (which a confined run with the whole workspace writable makes).
  confine::Plan Plan() const {
    std::vector<std::string> protect = ws->Protected();
    protect.push_back(ws->Root() + "/" + runner::kSnapshotFolder);
    return {.dir = ws->Root(),
            .write_dir = ws->Root(),
            .root = ws->Root(),
            .protect = std::move(protect),
            .hide = confine::HiddenFolders(ws->Root(), data)};
  }

  testing::TempDir tmp;
  std::optional<workspace::Workspace> ws;
  std::string data;
  std::shared_ptr<const confine::Sandbox> sandbox;
  NullJournal journal;
};

Setup& S() {
  static Setup s;
  return s;
}

// posix_spawn + waitpid with the standard descriptors on /dev/null.
void SpawnAndWait(const std::vector<std::string>& argv, const std::string& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int st;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::abort();
}

void BM_PosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) SpawnAndWait({"/bin/true"}, "");
  state.SetItemsProcessed(state.iterations());
}

void BM_BwrapByHand(benchmark::State& state) {
  auto argv = S().sandbox->Wrap(S().Plan(), {"/bin/true"});
  if (!argv) std::abort();
  for (auto _ : state) SpawnAndWait(*argv, "");
  state.SetItemsProcessed(state.iterations());
}

void RunThroughRunner(benchmark::State& state, bool confined) {
  runner::Runner r = S().Make(confined);
  const runner::Request req{.capability = "exec.sandboxed", .argv = {"/bin/true"}};
  for (auto _ : state) {
    auto res = r.Run(Context(), req);
    if (!res || res->exit_code != 0) {
      state.SkipWithError(res ? res->stderr_text.c_str() : res.error().what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RunnerUnconfined(benchmark::State& state) { RunThroughRunner(state, false); }
void BM_RunnerConfined(benchmark::State& state) { RunThroughRunner(state, true); }

// Alternates the two sides (order swapped every iteration) and reports their mean times
// and the ratio.
void Interleaved(benchmark::State& state, bool confined) {
  runner::Runner r = S().Make(confined);
  const runner::Request req{.capability = "exec.sandboxed", .argv = {"/bin/true"}};
  std::vector<std::string> by_hand = {"/bin/true"};
  if (confined) {
    auto wrapped = S().sandbox->Wrap(S().Plan(), by_hand);
    if (!wrapped) std::abort();
    by_hand = *wrapped;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration hand{}, runner{};
  bool hand_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto t0 = Clock::now();
      if ((side == 0) == hand_first) {
        SpawnAndWait(by_hand, "");
        hand += Clock::now() - t0;
      } else {
        auto res = r.Run(Context(), req);
        if (!res || res->exit_code != 0) std::abort();
        runner += Clock::now() - t0;
      }
    }
    hand_first = !hand_first;
  }
  const double n = static_cast<double>(state.iterations());
  const double hand_us = std::chrono::duration<double, std::micro>(hand).count() / n;
  const double runner_us = std::chrono::duration<double, std::micro>(runner).count() / n;
  state.counters["by_hand_us"] = hand_us;
  state.counters["runner_us"] = runner_us;
  state.counters["ratio"] = runner_us / hand_us;
}

void BM_UnconfinedInterleaved(benchmark::State& state) { Interleaved(state, false); }
void BM_ConfinedInterleaved(benchmark::State& state) { Interleaved(state, true); }

void BM_ConfineWrap(benchmark::State& state) {
  const confine::Plan plan = S().Plan();
  const std::vector<std::string> argv = {"/bin/true"};
  for (auto _ : state) benchmark::DoNotOptimize(S().sandbox->Wrap(plan, argv));
}

BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();
BENCHMARK(BM_RunnerUnconfined)->UseRealTime();
BENCHMARK(BM_BwrapByHand)->UseRealTime();
BENCHMARK(BM_RunnerConfined)->UseRealTime();
BENCHMARK(BM_UnconfinedInterleaved)->UseRealTime();
BENCHMARK(BM_ConfinedInterleaved)->UseRealTime();
BENCHMARK(BM_ConfineWrap);

}  // namespace

BENCHMARK_MAIN();
