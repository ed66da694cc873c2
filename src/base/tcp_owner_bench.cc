// How long the owner of a peer's socket takes to find, once per accepted connection of the
// dashboard: by the socket diagnostics (the usual path) and by the TCP tables (the fallback),
// with 1 and 1,000 other connections open on this machine (the tables are walked row by row).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "base/tcp_owner.h"

namespace vesk {
namespace {

// A listener on 127.0.0.1 with `count` connections to it, both ends held.
struct Connections {
  UniqueFd listener;
  std::vector<UniqueFd> clients, accepted;

  explicit Connections(int count) {
    listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(listener.get(), 128);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len);
    for (int i = 0; i < count; ++i) {
      clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
      accepted.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
};

template <typename Lookup>
void Owner(benchmark::State& state, Lookup lookup) {
  Connections c(static_cast<int>(state.range(0)));
  auto peer = IpEndpoint::OfSocket(c.accepted[0].get(), true);
  auto self = IpEndpoint::OfSocket(c.accepted[0].get(), false);
  if (!peer || !self) {
    state.SkipWithError("no loopback connection");
    return;
  }
  for (auto _ : state) {
    auto owner = lookup(*peer, *self);
    if (!owner || *owner != geteuid()) {
      state.SkipWithError(owner ? "another owner" : owner.error().message().c_str());
      return;
    }
  }
}

void BM_SocketOwnerByDiag(benchmark::State& state) {
  Owner(state, [](const IpEndpoint& p, const IpEndpoint& s) { return SocketOwnerByDiag(p, s); });
}
BENCHMARK(BM_SocketOwnerByDiag)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SocketOwnerByTables(benchmark::State& state) {
  Owner(state, [](const IpEndpoint& p, const IpEndpoint& s) { return SocketOwnerByTables(p, s); });
}
BENCHMARK(BM_SocketOwnerByTables)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
