// Journal benchmarks.
//
//   BM_Append: entries appended per second (one line each, through the held descriptor).
//   BM_Verify1M: the chain check of a 1,000,000-entry ledger; BM_Sha256sumReference runs
//   sha256sum(1) over the same file.
//
// One-shot modes for bench/journal_vs.sh:
//   journal_bench --make-ledger FILE N   writes a valid ledger of N entries
//   journal_bench --verify FILE          one Verify; prints "verifies" or the first bad
//                                        line (1-based, empty lines not counted)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "journal/journal.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vesk::journal {
namespace {

constexpr int64_t kStart = 1769851800;  // 2026-01-31T09:30:00Z

// Entries like the agent writes: program runs, reads, consent.
bool MakeLedger(const std::string& path, int n) {
  // O_TRUNC makes a rerun rewrite the file from nothing; a file that cannot be opened ends the run
  // with false.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return false;
  std::string out;
  // Each entry's prev is the hash of the entry before it, and the first one's is "genesis", so
  // they form the chain that Verify walks.
  std::string prev = "genesis";
  const char* actions[] = {"exec.run", "workspace.read", "consent.ask", "job.submit"};
  // Actions and decisions share the index i % 4, so entry 5 pairs "workspace.read" with an empty
  // decision.
  const char* decisions[] = {"ok", "", "approved", "3 matches"};
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.time = FormatUtc(FromUnix(kStart + i));
    e.action = actions[i % 4];
    e.detail = "[\"ffmpeg\",\"-i\",\"inbox/clip-" + std::to_string(i) +
               ".mp4\",\"out/clip.mp4\"] cwd=/home/user/Orvel & <w>";
    e.decision = decisions[i % 4];
    e.prev = prev;
    // The hash is taken only after prev is set, so it covers the link to the previous entry.
    e.hash = crypto::Sha256Hex(HashInput(e));
    prev = e.hash;
    out += EncodeLine(e);
    out += '\n';
    // Output is buffered and written once it passes 1 MiB, which keeps memory bounded for a
    // million entries.
    if (out.size() > (1 << 20)) {
      if (!WriteAll(fd->get(), out)) return false;
      out.clear();
    }
  }
  // Writes what is left after the last flush.
  return static_cast<bool>(WriteAll(fd->get(), out));
}

struct Ledger {
  Ledger() {
    // A ledger that cannot be written aborts, since the benchmarks using it would measure nothing.
    if (!MakeLedger(path, 1000000)) std::abort();
  }
  testing::TempDir dir;
  std::string path = dir.Join("journal.jsonl");
};

Ledger& Big() {
  // Built on first use and never deleted, so both benchmarks share one ledger and its folder
  // outlives the run.
  static Ledger* l = new Ledger();
  return *l;
}

void BM_Append(benchmark::State& state) {
  testing::TempDir dir;
  // A new file in a new folder, so every run appends from an empty ledger.
  auto j = Journal::Open(dir.Join("journal.jsonl"));
  if (!j) {
    state.SkipWithError(j.error().message().c_str());
    return;
  }
  int i = 0;
  for (auto _ : state) {
    (*j)->Append("exec.run", "[\"ffmpeg\",\"-i\",\"inbox/a.mp4\"] #" + std::to_string(i++), "ok");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append);

void BM_Verify1M(benchmark::State& state) {
  auto& l = Big();
  for (auto _ : state) {
    // A new Reader each iteration, so each pass reads the file again. Index -1 with no error means
    // every line checked out.
    VerifyResult r = Reader(l.path).Verify();
    if (r.index != -1 || r.error) state.SkipWithError("ledger does not verify");
  }
  auto size = Stat(l.path);
  // Throughput is file size times iterations; it is 0 when Stat fails.
  state.SetBytesProcessed(state.iterations() * (size ? size->st_size : 0));
}
BENCHMARK(BM_Verify1M)->Unit(benchmark::kMillisecond);

void BM_Sha256sumReference(benchmark::State& state) {
  auto& l = Big();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The digest goes to /dev/null so it does not mix with the benchmark report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"sha256sum", l.path.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "sha256sum", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status;
      ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
}
BENCHMARK(BM_Sha256sumReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::journal

int main(int argc, char** argv) {
  // One-shot modes are matched before benchmark::Initialize, which would otherwise take their
  // arguments.
  if (argc == 4 && std::strcmp(argv[1], "--make-ledger") == 0) {
    return vesk::journal::MakeLedger(argv[2], std::atoi(argv[3])) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) {
    vesk::journal::VerifyResult r = vesk::journal::Reader(argv[2]).Verify();
    if (r.error) {
      std::fprintf(stderr, "%s\n", r.error->message().c_str());
      return 1;
    }
    // A broken chain still exits 0. Only a read error exits 1.
    if (r.index < 0) {
      std::printf("verifies\n");
    } else {
      std::printf("first bad line: %lld\n", static_cast<long long>(r.index) + 1);
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
