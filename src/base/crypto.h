// Hashes, MACs, random bytes and base64 over OpenSSL 3. Base64 is our own: OpenSSL's
// EVP decoder accepts wrong padding and stray characters, and callers need strict
// standard (RFC 4648 §4) and URL-safe unpadded (§5) forms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256. Copyable (the state is duplicated), so a prefix hash can be kept.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(const Sha256Hasher& o);
  Sha256Hasher& operator=(const Sha256Hasher& o);
  ~Sha256Hasher();
  void Update(std::string_view data);
  Sha256Digest Final();  // does not disturb the running state
 private:
  struct State;
  std::unique_ptr<State> s_;
};

Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Cryptographically secure random bytes.
Result<std::string> RandomBytes(size_t n);

std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& d);
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// The same text, appended to `out`.
void Base64Append(std::string& out, std::string_view bytes);
// Strict: standard alphabet, exact padding, no white space. Error "illegal base64 data at input
// byte N".
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string Base64UrlEncode(std::string_view bytes);
Result<std::string> Base64UrlDecode(std::string_view text);

// Overwrites memory that held a secret.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

// Constant-time comparison.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vesk::crypto
