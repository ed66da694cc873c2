// Fuzzes the JSON-RPC line reader and the request handling with whole input streams.
// Invariants: serving ends without a crash; every response is one compact JSON object on
// its own line carrying "jsonrpc" "2.0"; no more responses than input lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "mcp/mcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  vesk::mcp::StringInput in(input);
  vesk::mcp::StringOutput out;
  // No workspace, runner or agent: tool calls answer without touching the machine.
  vesk::mcp::Deps deps;
  deps.version = "fuzz";
  vesk::mcp::Server server(deps, &in, &out);
  (void)server.Serve(vesk::Context());
  size_t lines = 1;
  for (char c : input) lines += c == '\n';
  size_t responses = 0;
  for (const std::string& line : vesk::text::Split(out.Text(), "\n")) {
    if (line.empty()) continue;
    ++responses;
    auto parsed = vesk::json::Parse(line);
    if (!parsed || !parsed->is_object() || (*parsed)["jsonrpc"] != "2.0") std::abort();
  }
  if (responses > lines) std::abort();
  return 0;
}
