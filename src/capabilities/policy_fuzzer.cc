// Reads arbitrary bytes as policy.json content: reading never crashes, and a policy that
// reads back is written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "capabilities/capabilities.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk;
  auto value = json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto policy = capabilities::Policy::FromJson(*value);
  if (!policy) return 0;
  auto again = json::Parse(json::WriteIndented(policy->ToJson()) + "\n");
  if (!again) std::abort();
  auto back = capabilities::Policy::FromJson(*again);
  if (!back || !(*back == *policy)) std::abort();
  return 0;
}
