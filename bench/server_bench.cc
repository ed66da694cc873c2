// Dashboard server benchmarks.
//
//   BM_JournalView: GET "/api/journal?n=100" (what the page asks every 5 seconds) over a
//   1,000,000-entry ledger, one keep-alive connection; BM_JournalViewReference does the
//   same work the plain way (Journal::Verify and Journal::Tail, each parsing the whole
//   ledger) in the same process, as the yardstick.
//   BM_VerifyLedger: the incremental chain check alone (what a status poll pays).
//   BM_ConsentList: GET "/api/consent" with 3 open and 20 closed questions, one
//   keep-alive connection.
//
// One-shot modes for bench/server_consent_wrk.sh and bench/status_vs.sh:
//   server_bench --serve-consent PORTFILE   serves the consent list until stdin closes
//   server_bench --make-ledger FILE N       writes a valid ledger of N entries
//   server_bench --status-poll FILE POLLERS MODE ROUNDS
//       serves a dashboard over the ledger FILE, whose status callback reports the chain
//       check as the agent's does, and times GET "/api/status" from POLLERS keep-alive
//       connections that poll together, ROUNDS times. Before each round MODE does:
//       "idle" nothing, "append" one append of ours, "outside" a touch of the file by
//       someone else (which forces the full check). Prints the median and the slowest
//       poll, beside one full chain check (journal::Reader::Verify) of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/task.h"
#include "base/timefmt.h"
#include "consent/consent.h"
#include "journal/journal.h"
#include "server/server.h"
#include "server/test_client.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

namespace vesk::server {
namespace {

constexpr int kLedgerEntries = 1000000;

// A valid ledger of n entries, written in one go.
bool WriteLedger(const std::string& path, int n) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return false;
  std::string out;
  journal::Entry e;
  e.prev = "genesis";
  for (int i = 0; i < n; ++i) {
    e.time = FormatUtc(FromUnix(1769851800 + i));
    e.action = i % 2 ? "exec.run" : "consent.read";
    e.detail = "inbox/clip-" + std::to_string(i) + ".mp4 -> out/clip.mp4";
    e.decision = i % 2 ? "ok" : "approved";
    e.hash = crypto::Sha256Hex(journal::HashInput(e));
    out += journal::EncodeLine(e);
    out += '\n';
    e.prev = e.hash;
    if (out.size() > (4 << 20)) {
      if (!WriteAll(fd->get(), out)) return false;
      out.clear();
    }
  }
  return static_cast<bool>(WriteAll(fd->get(), out));
}

// A served Server over a temporary workspace and a ledger: a new one of `ledger_entries`,
// or the given file.
struct Served {
  explicit Served(int ledger_entries, std::string ledger = {}) {
    if (ledger.empty()) ledger = dir.Join("journal.jsonl");
    if (ledger_entries > 0 && !WriteLedger(ledger, ledger_entries)) std::abort();
    ws = std::make_unique<workspace::Workspace>(*workspace::OpenForTest(dir.Join("ws")));
    auto opened = journal::Journal::Open(ledger);
    if (!opened) std::abort();
    journal = std::move(*opened);
    gate = std::make_unique<consent::Gate>(std::chrono::seconds(300));
    srv.WS = ws.get();
    srv.Journal = journal.get();
    srv.Gate = gate.get();
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    (void)tasks.Start([this](std::stop_token) { (void)srv.Serve(); });
  }
  ~Served() {
    srv.Shutdown(std::chrono::seconds(3));
    tasks.StopAndJoin();
  }

  // Leaves `open` questions waiting and `closed` ones decided.
  void AddQuestions(int open, int closed) {
    for (int i = 0; i < open + closed; ++i) {
      (void)askers.Start([this, i](std::stop_token st) {
        gate->Ask(Context(st), "read", "inbox/file-" + std::to_string(i) + ".pdf",
                  "a local AI client wants to read a file");
      });
    }
    while (gate->Pending().size() < static_cast<size_t>(open + closed)) std::this_thread::yield();
    auto pending = gate->Pending();
    for (int i = 0; i < closed; ++i) gate->Decide(pending[i].id, i % 2 == 0);
  }

  vesk::testing::TempDir dir;
  std::unique_ptr<workspace::Workspace> ws;
  std::unique_ptr<journal::Journal> journal;
  std::unique_ptr<consent::Gate> gate;
  Server srv;
  TaskGroup askers;
  TaskGroup tasks;
};

Served& LedgerServer() {
  static Served s(kLedgerEntries);  // removed at exit with its temporary folder
  return s;
}

void BM_JournalView(benchmark::State& state) {
  Served& s = LedgerServer();
  testing::Client c(s.srv.Port());
  for (auto _ : state) {
    auto r = c.Do("GET", "/api/journal?n=100");
    if (r.status != 200 || r.body.find("\"verify_first_bad\":-1") == std::string::npos) {
      state.SkipWithError("bad reply");
      break;
    }
  }
}
BENCHMARK(BM_JournalView)->Unit(benchmark::kMillisecond)->MinTime(3);

// What each status poll pays for the "journal_ok" flag.
void BM_VerifyLedger(benchmark::State& state) {
  Served& s = LedgerServer();
  for (auto _ : state) {
    auto check = s.srv.VerifyLedger();
    if (check.error || check.index != -1) {
      state.SkipWithError("the ledger does not verify");
      break;
    }
  }
}
BENCHMARK(BM_VerifyLedger)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_JournalViewReference(benchmark::State& state) {
  Served& s = LedgerServer();
  for (auto _ : state) {
    auto check = s.journal->Verify();
    auto rows = s.journal->Tail(100);
    benchmark::DoNotOptimize(check.index);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_JournalViewReference)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ConsentList(benchmark::State& state) {
  static Served s(0);
  static bool asked = (s.AddQuestions(3, 20), true);
  (void)asked;
  testing::Client c(s.srv.Port());
  for (auto _ : state) {
    auto r = c.Do("GET", "/api/consent");
    if (r.status != 200) {
      state.SkipWithError("bad reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsentList)->Unit(benchmark::kMicrosecond);

int ServeConsent(const char* port_file) {
  Served s(0);
  s.AddQuestions(3, 20);
  {
    std::ofstream out(port_file);
    out << s.srv.Port() << "\n";
  }
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int StatusPoll(const std::string& ledger, int pollers, const std::string& mode, int rounds) {
  if (pollers < 1 || rounds < 1 || (mode != "idle" && mode != "append" && mode != "outside")) {
    std::fprintf(stderr, "usage: --status-poll FILE POLLERS idle|append|outside ROUNDS\n");
    return 2;
  }
  std::vector<double> full;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (journal::Reader(ledger).Verify().index != -1) {
      std::fprintf(stderr, "the ledger does not verify\n");
      return 1;
    }
    full.push_back(MsSince(t0));
  }

  Served served(0, ledger);
  Server& srv = served.srv;
  srv.StatusFn = [&srv] {  // set before the first request
    Status st;
    auto r = srv.VerifyLedger();
    st.JournalOK = !r.error && r.index == -1;
    return st;
  };

  std::vector<std::unique_ptr<testing::Client>> clients;
  for (int i = 0; i < pollers; ++i)
    clients.push_back(std::make_unique<testing::Client>(srv.Port()));
  auto poll = [](testing::Client& c) {
    auto r = c.Do("GET", "/api/status");
    return r.status == 200 && r.body.find("\"journal_ok\":true") != std::string::npos;
  };
  if (!poll(*clients[0])) return 1;  // the first check of a fresh cache is a full one

  std::vector<std::vector<double>> took(pollers);
  std::atomic<bool> bad{false};
  std::barrier start(pollers, [&]() noexcept {
    if (mode == "append") {
      served.journal->Append("exec.run", "[\"ffmpeg\",\"-i\",\"inbox/a.mp4\"]", "ok");
    } else if (mode == "outside") {
      ::utimensat(AT_FDCWD, ledger.c_str(), nullptr, 0);
    }
  });
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < pollers; ++p) {
      threads.emplace_back([&, p] {
        for (int r = 0; r < rounds; ++r) {
          start.arrive_and_wait();
          auto t0 = std::chrono::steady_clock::now();
          if (!poll(*clients[p])) bad = true;
          took[p].push_back(MsSince(t0));
        }
      });
    }
  }
  if (bad) {
    std::fprintf(stderr, "a poll failed or reported a broken chain\n");
    return 1;
  }
  std::vector<double> all;
  for (auto& t : took) all.insert(all.end(), t.begin(), t.end());
  std::printf("pollers %d, %-7s median %8.3f ms, slowest %8.3f ms; one full check %8.3f ms\n",
              pollers, mode.c_str(), Median(all), *std::max_element(all.begin(), all.end()),
              Median(full));
  return 0;
}

}  // namespace
}  // namespace vesk::server

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve-consent") == 0) {
    return vesk::server::ServeConsent(argv[2]);
  }
  if (argc == 4 && std::strcmp(argv[1], "--make-ledger") == 0) {
    return vesk::server::WriteLedger(argv[2], std::atoi(argv[3])) ? 0 : 1;
  }
  if (argc == 6 && std::strcmp(argv[1], "--status-poll") == 0) {
    return vesk::server::StatusPoll(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
