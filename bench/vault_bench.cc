// Passphrase derivation of the vault key (PBKDF2-HMAC-SHA256, 600,000 iterations, 32 bytes)
// against the `openssl kdf` command with the same parameters, measured in the same run.
// The command's figure includes starting the process (a few milliseconds).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cctype>
#include <string>

#include "base/crypto.h"
#include "vault/vault.h"

namespace {

const std::string kPass = "correct horse battery";
const std::string kSalt = "0123456789abcdef";

void BM_VaultDerive(benchmark::State& state) {
  for (auto _ : state) {
    auto key = vesk::vault::Pbkdf2Sha256(kPass, kSalt, vesk::vault::kIterations, 32);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_VaultDerive)->Unit(benchmark::kMillisecond)->Iterations(10);

std::string OpensslKdf(int iterations = vesk::vault::kIterations) {
  std::string cmd = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:'" + kPass +
                    "' -kdfopt hexsalt:" + vesk::crypto::HexEncode(kSalt) +
                    " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

void BM_OpensslKdfCommand(benchmark::State& state) {
  // Same answer first: the command prints colon-separated upper-case hex.
  std::string want = vesk::crypto::HexEncode(
      *vesk::vault::Pbkdf2Sha256(kPass, kSalt, vesk::vault::kIterations, 32));
  std::string got;
  for (char c : OpensslKdf()) {
    if (std::isxdigit(static_cast<unsigned char>(c)))
      got.push_back(static_cast<char>(std::tolower(c)));
  }
  if (got != want) state.SkipWithError("openssl kdf gave another key");
  for (auto _ : state) benchmark::DoNotOptimize(OpensslKdf());
}
BENCHMARK(BM_OpensslKdfCommand)->Unit(benchmark::kMillisecond)->Iterations(10);

// The command's own start-up cost (one iteration), to read the figures above net of it.
void BM_OpensslKdfCommandStartup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OpensslKdf(1));
}
BENCHMARK(BM_OpensslKdfCommandStartup)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
