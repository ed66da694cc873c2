// Inbound gateway data on arbitrary bytes: decoding never crashes, a decoded message is
// always an object, and its wire form ends in one "\n" and decodes back to an object with
// the top-level keys in ascending byte order and no raw "<", ">" or "&".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/tunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = vesk::tunnel::DecodeMessage(in);
  if (!m) return 0;
  if (!m->is_object()) std::abort();
  std::string wire = vesk::tunnel::EncodeMessage(*m);
  if (wire.empty() || wire.back() != '\n' || wire.find_first_of("<>&") != std::string::npos) {
    std::abort();
  }
  auto back = vesk::tunnel::DecodeMessage(std::string_view(wire).substr(0, wire.size() - 1));
  if (!back || back->size() != m->size()) std::abort();
  const std::string* prev = nullptr;
  for (auto it = back->begin(); it != back->end(); ++it) {
    if (prev && !(*prev < it.key())) std::abort();
    prev = &it.key();
  }
  return 0;
}
