// Pairing links typed or passed on the command line, and the platform's reply bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pair/pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto code = vesk::pair::CodeFromLink(text); code && code->empty()) __builtin_trap();
  (void)vesk::pair::HTTPBase(text);
  (void)vesk::pair::ParseMintReply(text);
  (void)vesk::pair::ParseEnrollReply(text);
  (void)vesk::pair::ToUpper(text);
  return 0;
}
