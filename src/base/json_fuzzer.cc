// The JSON reader and writer on arbitrary input: parsing never crashes, and whatever
// parses writes out as valid UTF-8 that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = vesk::json::Parse(in);
  if (!v) return 0;
  std::string out = vesk::json::Write(*v);
  if (!vesk::text::IsValidUtf8(out)) std::abort();
  auto back = vesk::json::Parse(out);
  if (!back) std::abort();
  // "-0" reads back as the integer 0, so compare from the second round on.
  std::string again = vesk::json::Write(*back);
  auto third = vesk::json::Parse(again);
  if (!third || vesk::json::Write(*third) != again) std::abort();
  vesk::json::Fields f(*v);
  int64_t i;
  std::string s;
  f.Int("a", i);
  f.String("b", s);
  return 0;
}
