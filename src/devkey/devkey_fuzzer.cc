// Key-file text and public-key text from disk or the wire.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devkey/devkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = vesk::devkey::KeyFromFileText(text);
  if (key) {
    (void)key->Public();
    (void)key->Fingerprint();
    (void)key->Sign("nonce");
  }
  (void)vesk::devkey::FingerprintOf(text);
  return 0;
}
