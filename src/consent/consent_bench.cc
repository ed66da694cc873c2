// Throughput of the consent gate: full Ask/Decide round trips with several askers
// waiting at once and one decider, as the dashboard would serve them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "consent/consent.h"

namespace vesk::consent {
namespace {

void BM_AskDecideRoundTrip(benchmark::State& state) {
  const int askers = static_cast<int>(state.range(0));
  constexpr int kPerAsker = 200;
  int64_t total = 0;
  for (auto _ : state) {
    Gate gate(std::chrono::seconds(300));
    std::atomic<int> done{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < askers; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < kPerAsker; ++k) gate.Ask(Context(), "read", "a.txt", "");
        done++;
      });
    }
    while (done.load() < askers) {
      for (const Request& r : gate.Pending()) gate.Decide(r.id, true);
    }
    threads.clear();
    total += int64_t{askers} * kPerAsker;
  }
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_AskDecideRoundTrip)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The cost of the dashboard's listing while many questions are open.
void BM_PendingWithOpenRequests(benchmark::State& state) {
  const int open = static_cast<int>(state.range(0));
  Gate gate(std::chrono::seconds(300));
  std::stop_source stop;
  std::vector<std::jthread> threads;
  for (int i = 0; i < open; ++i) {
    threads.emplace_back([&] { gate.Ask(Context(stop.get_token()), "read", "a.txt", ""); });
  }
  while (gate.Pending().size() < static_cast<size_t>(open)) std::this_thread::yield();
  for (auto _ : state) benchmark::DoNotOptimize(gate.Pending());
  stop.request_stop();
  threads.clear();
}
BENCHMARK(BM_PendingWithOpenRequests)->Arg(16)->Arg(256);

}  // namespace
}  // namespace vesk::consent

BENCHMARK_MAIN();
