// Job benchmarks.
//
//   BM_SnapshotVsCp: the snapshot of a 1 GiB source against `cp` of the same file into the
//   same file system followed by fdatasync(2) of the copy, alternated in one run. The
//   snapshot flushes each copy before it keeps it, so the reference pays for the same
//   durability; the counter is the median ratio snapshot/cp (goal: within 1.3).
//   BM_StoreAll: Store::All over 10,000 stored records.
//   BM_SnapshotAndUndo: a job naming 10,000 small sources, each edited by its one step, submitted
//   (the snapshot copies every source) and then undone (every source put back), through the
//   engine and its store; the time of both together.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/fs.h"
#include "jobs/jobs.h"
#include "jobs/snapshot.h"
#include "runner/runner.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

extern char** environ;

namespace vesk::jobs {
namespace {

constexpr int64_t kBig = int64_t{1} << 30;

struct BigSource {
  BigSource() {
    auto opened = workspace::OpenForTest(dir.Join("ws"));
    ws.emplace(std::move(opened.value()));
    auto fd = OpenFile(ws->Root() + "/raw/big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int64_t done = 0; done < kBig; done += chunk.size()) (void)WriteAll(fd->get(), chunk);
    // Both contenders start from a clean, cached source.
    ::fsync(fd->get());
  }
  vesk::testing::TempDir dir;
  std::optional<workspace::Workspace> ws;
};

BigSource& Big() {
  static BigSource* b = new BigSource();
  return *b;
}

// Alternates the two contenders so that both see the same load on a shared machine;
// reports the median of the per-pair ratios snapshot/cp.
void BM_SnapshotVsCp(benchmark::State& state) {
  auto& b = Big();
  Job job;
  job.id = "bench";
  job.grant.sources = {"raw/big.bin"};
  std::string src = b.ws->Root() + "/raw/big.bin";
  std::string dst = b.ws->Root() + "/out/copy.bin";
  std::vector<double> ratios;
  using Clock = std::chrono::steady_clock;
  auto run_snapshot = [&] {
    auto t0 = Clock::now();
    int64_t bytes = 0;
    if (!snapshot::Take(*b.ws, job, 0, bytes) || bytes != kBig) state.SkipWithError("snapshot");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto run_cp = [&] {
    auto t0 = Clock::now();
    pid_t pid;
    const char* argv[] = {"cp", src.c_str(), dst.c_str(), nullptr};
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot start cp");
    } else {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Flushed as the snapshot flushes its copy.
      auto copy = OpenFile(dst, O_WRONLY);
      if (!copy || ::fdatasync(copy->get()) != 0) state.SkipWithError("cannot flush the copy");
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto clean = [&] {
    std::filesystem::remove_all(b.ws->Root() + "/.vesk-snapshots");
    std::filesystem::remove(dst);
    ::sync();  // no writeback of one contender's copy weighs on the other
  };
  bool snapshot_first = true;
  for (auto _ : state) {
    double snap = 0, cp = 0;
    if (snapshot_first) {
      snap = run_snapshot();
      clean();
      cp = run_cp();
    } else {
      cp = run_cp();
      clean();
      snap = run_snapshot();
    }
    clean();
    snapshot_first = !snapshot_first;
    state.SetIterationTime(snap);
    ratios.push_back(snap / cp);
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["snapshot/cp"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_SnapshotVsCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_StoreAll(benchmark::State& state) {
  vesk::testing::TempDir dir;
  auto store = *Store::Open(dir.Join("jobs"));
  for (int i = 0; i < state.range(0); ++i) {
    Job j;
    j.id = "job-" + std::to_string(i);
    Step s;
    s.id = "render";
    s.capability = "exec.sandboxed";
    s.argv = {"ffmpeg", "-i", "raw/clip.mp4", "-c:v", "libx264", "out/clip.mp4"};
    s.output = "out/clip-" + std::to_string(i) + ".mp4";
    j.plan.steps = std::vector<Step>{s, s};
    j.grant.capabilities = std::vector<std::string>{"exec.sandboxed"};
    j.grant.sources = {"raw/clip.mp4"};
    j.grant.output_dir = "out";
    j.state = "done";
    j.steps_done = 2;
    j.step_results = {{"render", "done", 0, ""}, {"render", "done", 0, ""}};
    j.artifacts = {{s.output, 123456789, "render"}};
    j.created_at_unix = 1767225600 + (i * 7919) % 100000;
    (void)store.Save(j);
  }
  for (auto _ : state) {
    auto all = store.All();
    if (!all || static_cast<int64_t>(all->size()) != state.range(0)) {
      state.SkipWithError("All failed");
    }
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreAll)->Arg(10000)->Unit(benchmark::kMillisecond);

// A step that edits every source in place, as a job's program would.
class EditEvery : public runner::Executor {
 public:
  explicit EditEvery(std::vector<std::string> files) : files_(std::move(files)) {}
  Result<runner::Result> Run(const Context&, runner::Request) const override {
    for (const auto& f : files_) {
      if (!WriteFileInPlace(f, "edited")) return Fail("edit " + f);
    }
    return runner::Result{};
  }

 private:
  std::vector<std::string> files_;
};

void BM_SnapshotAndUndo(benchmark::State& state) {
  vesk::testing::TempDir dir;
  auto ws = std::move(workspace::OpenForTest(dir.Join("ws")).value());
  auto store = *Store::Open(dir.Join("jobs"));
  std::vector<std::string> sources, files;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string rel = "raw/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    sources.push_back(rel);
    files.push_back(ws.Root() + "/" + rel);
    (void)MkdirAll(ws.Root() + "/raw/d" + std::to_string(i % 100), 0700);
  }
  EditEvery exec(files);
  JobRunner engine(&ws, &exec, store);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& f : files) (void)WriteFileInPlace(f, "original");
    std::filesystem::remove_all(ws.Root() + "/.vesk-snapshots");
    Job job;
    job.id = "bench-" + std::to_string(n++);
    Step step;
    step.id = "edit";
    step.capability = "exec.sandboxed";
    step.argv = {"edit"};
    job.plan.steps = std::vector<Step>{step};
    job.grant.capabilities = std::vector<std::string>{"exec.sandboxed"};
    job.grant.sources = sources;
    job.grant.output_dir = "out";
    job.state = "queued";
    state.ResumeTiming();
    UndoResult undone;
    if (!engine.Submit(Context(), job) || !engine.Undo(job.id, undone) ||
        static_cast<int64_t>(undone.restored.size()) != state.range(0)) {
      state.SkipWithError("snapshot or undo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SnapshotAndUndo)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vesk::jobs

BENCHMARK_MAIN();
