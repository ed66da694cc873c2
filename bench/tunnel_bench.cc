// The tunnel client against the fake gateway over loopback: round trips of a small
// request/reply, and the client's memory, descriptors and threads across reconnects.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "testing/fake_platform/fake_platform.h"
#include "tunnel/tunnel.h"

namespace {

using vesk::testing::FakePlatform;
using vesk::tunnel::Client;
using vesk::tunnel::Message;

struct Harness {
  FakePlatform fp;
  std::unique_ptr<Client> client;
  std::stop_source stop;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  int64_t replies = 0;
  int64_t connects = 0;

  Harness() {
    // The gateway answers every request with a reply carrying its id.
    fp.SetOnMessage([](const std::string& text) -> std::vector<std::string> {
      auto m = vesk::json::Parse(text);
      if (!m || !m->is_object() || m->value("type", "") != "req") return {};
      return {R"({"type":"res","id":)" + vesk::json::Write((*m)["id"]) + "}"};
    });
    client = vesk::tunnel::New(fp.GatewayUrl(), "vesk-bench", "bench", "0.2.0", "dev", "tok");
    client->on_message = [this](Message) {
      {
        std::lock_guard l(mu);
        ++replies;
      }
      cv.notify_all();
    };
    client->on_status = [this](bool connected, const std::string&) {
      if (!connected) return;
      {
        std::lock_guard l(mu);
        ++connects;
      }
      cv.notify_all();
    };
    runner = std::thread([this] { client->Run(vesk::Context(stop.get_token())); });
    WaitConnects(1);
  }
  ~Harness() {
    stop.request_stop();
    client->Reconnect();
    runner.join();
  }
  // Drops the connection and waits for the next one.
  void Cycle() {
    int64_t want;
    {
      std::lock_guard l(mu);
      want = connects + 1;
    }
    client->Reconnect();
    WaitConnects(want);
  }
  void WaitConnects(int64_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return connects >= n; });
  }
};

void BM_RoundTrip(benchmark::State& state) {
  Harness h;
  h.fp.WaitForMessages(1);  // hello
  int64_t id = 0;
  for (auto _ : state) {
    int64_t want;
    {
      std::lock_guard l(h.mu);
      want = h.replies + 1;
    }
    auto st = h.client->Send(Message{{"type", "req"}, {"id", std::to_string(++id)}});
    if (!st) state.SkipWithError(st.error().what());
    std::unique_lock l(h.mu);
    h.cv.wait(l, [&] { return h.replies >= want; });
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("round trips per second = items_per_second");
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->MinTime(2.0);

long RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

long Fds() {
  long n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory itself
}

void BM_ReconnectCycles(benchmark::State& state) {
  Harness h;
  // Warm up: the first cycles allocate what stays for the process (buffers, pools).
  for (int i = 0; i < 20; ++i) h.Cycle();
  long rss0 = RssKb(), fds0 = Fds(), threads0 = Threads();
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) h.Cycle();
  }
  state.counters["rss_kb_before"] = static_cast<double>(rss0);
  state.counters["rss_kb_after"] = static_cast<double>(RssKb());
  state.counters["fds_before"] = static_cast<double>(fds0);
  state.counters["fds_after"] = static_cast<double>(Fds());
  state.counters["threads_before"] = static_cast<double>(threads0);
  state.counters["threads_after"] = static_cast<double>(Threads());
  state.counters["cycles"] = 200.0 * static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReconnectCycles)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
