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
// One-shot mode for bench/server_consent_wrk.sh:
//   server_bench --serve-consent PORTFILE   serves the consent list until stdin closes
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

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

// A served Server over a temporary workspace and ledger.
struct Served {
  explicit Served(int ledger_entries) {
    if (ledger_entries > 0 && !WriteLedger(dir.Join("journal.jsonl"), ledger_entries)) std::abort();
    ws = std::make_unique<workspace::Workspace>(*workspace::Workspace::Open(dir.Join("ws")));
    journal = std::move(*journal::Journal::Open(dir.Join("journal.jsonl")));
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

}  // namespace
}  // namespace vesk::server

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve-consent") == 0) {
    return vesk::server::ServeConsent(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
