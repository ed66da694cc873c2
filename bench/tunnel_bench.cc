// The tunnel client against the fake gateway over loopback: round trips of a small
// request/reply, and the client's memory, descriptors and threads across reconnects.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The fake gateway in a child process, so that /proc/self shows the client alone.
class ChildGateway {
 public:
  ChildGateway() {
    int ready[2], quit[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(quit, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(quit[1]);
      {
        FakePlatform fp;
        std::string url = fp.GatewayUrl();
        (void)!write(ready[1], url.data(), url.size());
        close(ready[1]);
        char c;
        while (read(quit[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(ready[1]);
    close(quit[0]);
    quit_ = quit[1];
    char buf[256];
    ssize_t n = read(ready[0], buf, sizeof buf);
    close(ready[0]);
    url_.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  ~ChildGateway() {
    close(quit_);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  int quit_ = -1;
  std::string url_;
};

struct Harness {
  // With no URL the gateway is an in-process fake platform.
  explicit Harness(std::string url = "") {
    if (url.empty()) {
      fp = std::make_unique<FakePlatform>();
      url = fp->GatewayUrl();
    }
    Start(url);
  }
  std::unique_ptr<FakePlatform> fp;
  std::unique_ptr<Client> client;
  std::stop_source stop;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  int64_t replies = 0;
  int64_t connects = 0;
  int64_t pauses = 0;

  void Start(const std::string& url) {
    // The gateway answers every request with a reply carrying its id.
    if (fp)
      fp->SetOnMessage([](const std::string& text) -> std::vector<std::string> {
        auto m = vesk::json::Parse(text);
        if (!m || !m->is_object() || m->value("type", "") != "req") return {};
        return {R"({"type":"res","id":)" + vesk::json::Write((*m)["id"]) + "}"};
      });
    client = vesk::tunnel::New(url, "vesk-bench", "bench", "0.2.0", "dev", "tok");
    client->on_message = [this](Message) {
      {
        std::lock_guard l(mu);
        ++replies;
      }
      cv.notify_all();
    };
    client->on_status = [this](bool connected, const std::string& detail) {
      {
        std::lock_guard l(mu);
        connects += connected;
        pauses += detail == "paused";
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
  // Pauses the link and waits until the loop is offline: no connection, no session tasks.
  void Pause() {
    int64_t want;
    {
      std::lock_guard l(mu);
      want = pauses + 1;
    }
    client->SetPaused(true);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return pauses >= want; });
  }
  void Resume() {
    int64_t want;
    {
      std::lock_guard l(mu);
      want = connects + 1;
    }
    client->SetPaused(false);
    WaitConnects(want);
  }
  void WaitConnects(int64_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return connects >= n; });
  }
};

void BM_RoundTrip(benchmark::State& state) {
  Harness h;
  h.fp->WaitForMessages(1);  // hello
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

// A number from /proc/self/status ("VmRSS:" in kB, "Threads:").
long StatusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}
long RssKb() { return StatusField("VmRSS:"); }
long Threads() { return StatusField("Threads:"); }

long Fds() {
  long n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory itself
}

void BM_ReconnectCycles(benchmark::State& state) {
  ChildGateway gateway;
  Harness h(gateway.url());
  // Warm up: the first cycles allocate what stays for the process (buffers, pools).
  for (int i = 0; i < 20; ++i) h.Cycle();
  h.Pause();  // measured while offline, when nothing of a connection is running
  long rss0 = RssKb(), fds0 = Fds(), threads0 = Threads();
  h.Resume();
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) h.Cycle();
  }
  h.Pause();
  state.counters["rss_kb_before"] = static_cast<double>(rss0);
  state.counters["rss_kb_after"] = static_cast<double>(RssKb());
  state.counters["fds_before"] = static_cast<double>(fds0);
  state.counters["fds_after"] = static_cast<double>(Fds());
  state.counters["threads_before"] = static_cast<double>(threads0);
  state.counters["threads_after"] = static_cast<double>(Threads());
  state.counters["cycles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReconnectCycles)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
