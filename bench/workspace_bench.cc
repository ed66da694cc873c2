// Workspace benchmarks.
//
//   BM_Search50k: Search for a query with 300 hits over 50,000 files in 2,000 folders (the
//   whole tree is walked); BM_FindReference: `find ROOT -name '*qz*'` over the same tree.
//   BM_List50k: List of one folder holding 50,000 entries.
//   BM_Write/<bytes>: Workspace::Write over an existing file of that size;
//   BM_WriteInBigFolder: a 1 KB Write in a folder of 50,000 other files;
//   BM_ReadSmall/<held>: a 1 KB Read, the data directory not held inside the workspace (0), held
//   as W/.data (1) or held below a folder of the workspace, as W/home/.data (2);
//   BM_InPlaceSyncReference/<bytes>: the same bytes written over the same kind of file in
//   place (open with O_TRUNC, write, fdatasync, close), the bar a whole-file replacement is
//   measured against. Both write in $TMPDIR (or /tmp); the file system type is printed.
//
// One-shot modes for bench/workspace_vs.sh:
//   workspace_bench --make-tree DIR        writes the 50,000-file tree under DIR
//   workspace_bench --search DIR QUERY     one Search; prints the hit count
//   workspace_bench --make-flat DIR        writes one folder of 50,000 entries
//   workspace_bench --list DIR REL         one List; prints the entry count
//   workspace_bench --write-vs DIR BYTES ROUNDS
//                                          alternates, ROUNDS times, one Write over an
//                                          existing file of BYTES and one in-place write
//                                          with fdatasync of a file of the same size in the
//                                          same folder (so machine load hits both alike);
//                                          prints the file system and both medians in ms
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

extern char** environ;

namespace vesk::workspace {
namespace {

constexpr int kFolders = 2000;
constexpr int kFiles = 50000;
constexpr int kHitEvery = 167;  // 300 names hold "qz"

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// 2,000 folders (40 groups of 49 subfolders, plus the groups), 25 files in each.
void MakeTree(const std::string& root) {
  (void)MkdirAll(root);
  char dir[256], name[320];
  int file = 0;
  auto files = [&](const char* folder) {
    for (int f = 0; f < kFiles / kFolders; ++f, ++file) {
      std::snprintf(name, sizeof name, "%s/%s%05d.txt", folder,
                    file % kHitEvery == 0 ? "report-qz-" : "file-", file);
      Touch(name);
    }
  };
  for (int g = 0; g < 40; ++g) {
    std::snprintf(dir, sizeof dir, "%s/g%02d", root.c_str(), g);
    ::mkdir(dir, 0700);
    files(dir);
    for (int d = 0; d < 49; ++d) {
      std::snprintf(dir, sizeof dir, "%s/g%02d/d%02d", root.c_str(), g, d);
      ::mkdir(dir, 0700);
      files(dir);
    }
  }
}

void MakeFlat(const std::string& dir) {
  (void)MkdirAll(dir);
  char name[256];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "%s/Entry-%05d.%s", dir.c_str(), i, i % 3 ? "txt" : "JPG");
    Touch(name);
  }
}

[[gnu::noinline]] Workspace MustOpen(const std::string& root) {
  auto ws = OpenForTest(root);
  if (!ws) std::abort();
  return std::move(*ws);
}

struct Trees {
  Trees() {
    MakeTree(dir.Join("tree"));
    MakeFlat(dir.Join("flat/big"));
    tree.emplace(MustOpen(dir.Join("tree")));
    flat.emplace(MustOpen(dir.Join("flat")));
  }
  vesk::testing::TempDir dir;
  std::optional<Workspace> tree;
  std::optional<Workspace> flat;
};

Trees& Data() {
  static Trees* t = new Trees();
  return *t;
}

void BM_Search50k(benchmark::State& state) {
  auto& d = Data();
  size_t hits = 0;
  for (auto _ : state) {
    auto r = d.tree->Search("qz", 500);
    hits = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_Search50k)->Unit(benchmark::kMillisecond);

void BM_FindReference(benchmark::State& state) {
  auto& d = Data();
  std::string root = d.tree->Root();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"find", root.c_str(), "-name", "*qz*", nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status;
      ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
}
BENCHMARK(BM_FindReference)->Unit(benchmark::kMillisecond);

void BM_List50k(benchmark::State& state) {
  auto& d = Data();
  size_t n = 0;
  for (auto _ : state) {
    auto r = d.flat->List("big");
    n = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_List50k)->Unit(benchmark::kMillisecond);

// A workspace of its own for the write benchmarks, away from the search trees.
struct WriteBed {
  WriteBed() : ws(MustOpen(dir.Join("ws"))) {
    struct statfs fs;
    if (::statfs(dir.path().c_str(), &fs) == 0) {
      std::fprintf(stderr, "write benchmarks in %s, file system magic 0x%lx%s\n",
                   dir.path().c_str(), static_cast<unsigned long>(fs.f_type),
                   fs.f_type == 0xEF53       ? " (ext2/3/4)"
                   : fs.f_type == 0x01021994 ? " (tmpfs)"
                                             : "");
    }
  }
  vesk::testing::TempDir dir;
  Workspace ws;
};

WriteBed& Bed() {
  static WriteBed* b = new WriteBed();
  return *b;
}

void BM_Write(benchmark::State& state) {
  auto& b = Bed();
  const std::string data(static_cast<size_t>(state.range(0)), 'w');
  const std::string rel = "out/write-" + std::to_string(state.range(0)) + ".bin";
  if (!b.ws.Write(rel, data)) std::abort();
  for (auto _ : state) {
    auto r = b.ws.Write(rel, data);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Write)->Arg(1024)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 1 KB Read three folders down, with the data directory held inside the workspace (1: it is
// followed by what it is, wherever it lies by then) or not (0).
void BM_ReadSmall(benchmark::State& state) {
  vesk::testing::TempDir dir;
  Workspace ws = MustOpen(dir.Join("ws"));
  dir.WriteFile("ws/out/a/b/report.txt", std::string(1024, 'r'));
  const std::string data_dir = state.range(0) == 2 ? "ws/home/.data" : "ws/.data";
  dir.WriteFile(data_dir + "/device.key", "key");
  UniqueFd data(::open(dir.Join(data_dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ws.SetPrivateFolder(dir.Join(data_dir), state.range(0) != 0 ? data.get() : -1);
  for (auto _ : state) {
    auto r = ws.Read("out/a/b/report.txt", 4096);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ReadSmall)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A 1 KB Write beside 50,000 other files: costs what BM_Write/1024 costs, since nothing
// in a write reads the folder.
void BM_WriteInBigFolder(benchmark::State& state) {
  auto& b = Bed();
  static const bool made = [&] {
    if (::mkdir((b.ws.Root() + "/big").c_str(), 0700) != 0) std::abort();
    for (int i = 0; i < 50000; ++i) {
      int fd = ::open((b.ws.Root() + "/big/f" + std::to_string(i)).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    return true;
  }();
  (void)made;
  const std::string data(1024, 'w');
  for (auto _ : state) {
    auto r = b.ws.Write("big/write.bin", data);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["entries"] = 50001;
}
BENCHMARK(BM_WriteInBigFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InPlaceSyncReference(benchmark::State& state) {
  auto& b = Bed();
  const std::string data(static_cast<size_t>(state.range(0)), 'r');
  const std::string path = b.ws.Root() + "/out/ref-" + std::to_string(state.range(0)) + ".bin";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !WriteAll(fd, data) || ::fdatasync(fd) != 0) state.SkipWithError("write");
    if (fd >= 0) ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InPlaceSyncReference)
    ->Arg(1024)
    ->Arg(100 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int WriteVs(const std::string& dir, size_t bytes, int rounds) {
  auto ws = OpenForTest(dir);
  if (!ws) return 1;
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return 1;
  const std::string data(bytes, 'v');
  const std::string ref = ws->Root() + "/out/ref.bin";
  if (!ws->Write("out/new.bin", data) || !ws->Write("out/ref.bin", data)) return 1;
  std::vector<double> fresh, in_place;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!ws->Write("out/new.bin", data)) return 1;
    auto t1 = std::chrono::steady_clock::now();
    int fd = ::open(ref.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || !WriteAll(fd, data) || ::fdatasync(fd) != 0) return 1;
    ::close(fd);
    auto t2 = std::chrono::steady_clock::now();
    fresh.push_back(Ms(t0, t1));
    in_place.push_back(Ms(t1, t2));
  }
  double a = Median(fresh), b = Median(in_place);
  std::printf(
      "file system magic 0x%lx, %zu bytes, %d rounds: Write %.3f ms, in place + fdatasync "
      "%.3f ms, ratio %.2f\n",
      static_cast<unsigned long>(fs.f_type), bytes, rounds, a, b, a / b);
  return 0;
}

int OneShot(int argc, char** argv) {
  std::string mode = argv[1];
  if (mode == "--write-vs" && argc == 5) {
    return WriteVs(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  }
  if (mode == "--make-tree" && argc == 3) {
    MakeTree(argv[2]);
    return 0;
  }
  if (mode == "--make-flat" && argc == 3) {
    MakeFlat(argv[2]);
    return 0;
  }
  auto ws = OpenForTest(argc > 2 ? argv[2] : "");
  if (!ws) {
    std::fprintf(stderr, "%s\n", ws.error().message().c_str());
    return 1;
  }
  if (mode == "--search" && argc == 4) {
    auto r = ws->Search(argv[3], 500);
    if (!r) return 1;
    std::printf("%zu\n", r->size());
    return 0;
  }
  if (mode == "--list" && argc == 4) {
    auto r = ws->List(argv[3]);
    if (!r) return 1;
    std::printf("%zu\n", r->size());
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

}  // namespace
}  // namespace vesk::workspace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], "--make-", 7) == 0)
    return vesk::workspace::OneShot(argc, argv);
  if (argc > 1 && (std::strcmp(argv[1], "--search") == 0 || std::strcmp(argv[1], "--list") == 0 ||
                   std::strcmp(argv[1], "--write-vs") == 0)) {
    return vesk::workspace::OneShot(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
