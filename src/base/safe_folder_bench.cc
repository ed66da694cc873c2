// What the chain rule costs per folder: a walk (safe::Walk) down a chain of private (0700)
// folders, which needs an open and an fstat each, against the same chain where every folder is
// group-writable and carries an ACL (setfacl -m u:root:rwx -m g:root:rwx, write by root only),
// which adds the ACL look-up (one lgetxattr and the parse) and the group's answer (kept between
// calls). The difference per folder is the look-up's own cost:
//   (BM_ChainWithAcl - BM_ChainPrivate) / kDepth
// A filesystem without POSIX ACLs skips BM_ChainWithAcl with a message.
//
// BM_ChainOwnGroup walks a chain of 0775 folders of the effective user's own group (as umask
// 002 makes them), whose answer needs the whole account list once; BM_ChainOwnGroupAfterPause
// times one such walk 6 s after the last, past the few seconds an answer is kept for accounts
// from a directory service (bench/accounts_vs.sh runs both with many local accounts).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/safe_folder.h"
#include "testing/temp_dir.h"

namespace {

using namespace vesk;

constexpr int kDepth = 8;

const safe::Wording kWording{.what = "bench",
                             .below = "",
                             .not_ours = [](const std::string&) { return std::string(); },
                             .elsewhere = [](const std::string&) { return std::string(); },
                             .lead = "",
                             .unreachable = nullptr};

// The walk's verdict on `path`: every folder on the way judged, the end included.
vesk::Status WalkChain(const std::string& path, const std::string& home) {
  std::vector<vesk::Error> problems;
  auto end = safe::Walk(path, kWording, home, {.judge_end = true}, problems);
  if (!end) return vesk::Fail(end.error());
  if (!problems.empty()) return vesk::Fail(problems.front());
  return vesk::Ok();
}

// user::rwx user:root:rwx group::rwx group:root:rwx mask::rwx other::r-x
std::string RootAcl() {
  return safe::EncodeAcl({{safe::kAclUserObj, 7, 0xffffffff},
                          {safe::kAclUser, 7, 0},
                          {safe::kAclGroupObj, 7, 0xffffffff},
                          {safe::kAclGroup, 7, 0},
                          {safe::kAclMask, 7, 0xffffffff},
                          {safe::kAclOther, 5, 0xffffffff}});
}

enum class Kind { kPrivate, kWithAcl, kOwnGroup };

// `kDepth` nested folders below a fresh temporary folder; the deepest one's path.
std::string Chain(const testing::TempDir& dir, Kind kind, bool* ok) {
  std::string p = dir.path();
  const std::string acl = RootAcl();
  *ok = true;
  for (int i = 0; i < kDepth; ++i) {
    p += "/f";
    if (::mkdir(p.c_str(), 0700) != 0) std::abort();
    if (kind == Kind::kPrivate) continue;
    ::chmod(p.c_str(), 0775);
    if (::lchown(p.c_str(), static_cast<uid_t>(-1), ::getegid()) != 0) std::abort();
    if (kind == Kind::kOwnGroup) continue;
    if (::setxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      *ok = false;
    }
  }
  return p;
}

void Run(benchmark::State& state, Kind kind, std::chrono::seconds pause = {}) {
  testing::TempDir dir;
  bool ok = true;
  const std::string deepest = Chain(dir, kind, &ok);
  if (!ok) {
    state.SkipWithError("this filesystem keeps no POSIX ACLs");
    return;
  }
  // Only the folders made here: the chain starts at the temporary folder.
  const std::string home = dir.path();
  if (auto st = WalkChain(deepest, home); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (pause.count() == 0) {
      benchmark::DoNotOptimize(WalkChain(deepest, home));
      continue;
    }
    std::this_thread::sleep_for(pause);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(WalkChain(deepest, home));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["folders"] = kDepth + 1;
}

void BM_ChainPrivate(benchmark::State& state) { Run(state, Kind::kPrivate); }
void BM_ChainWithAcl(benchmark::State& state) { Run(state, Kind::kWithAcl); }
void BM_ChainOwnGroup(benchmark::State& state) { Run(state, Kind::kOwnGroup); }
void BM_ChainOwnGroupAfterPause(benchmark::State& state) {
  Run(state, Kind::kOwnGroup, std::chrono::seconds(6));
}

BENCHMARK(BM_ChainPrivate);
BENCHMARK(BM_ChainWithAcl);
BENCHMARK(BM_ChainOwnGroup);
BENCHMARK(BM_ChainOwnGroupAfterPause)->Iterations(3)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
