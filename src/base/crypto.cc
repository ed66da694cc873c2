/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, random bytes and constant-time comparison, and encodes
 * hex and base64 by hand. Sha256Hasher owns one EVP_MD_CTX through its State. Copies duplicate
 * that context, and Final digests a copy, so the running hash can keep taking Update calls. One
 * Encode and one Decode serve both base64 forms, told apart by the alphabet and by whether '='
 * padding is written and required.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace vesk::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d;
  unsigned int len = 0;
  // EVP_Digest writes the 32-byte digest straight into the array.
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}

Sha256Hasher::Sha256Hasher(const Sha256Hasher& o) : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(s_->ctx, o.s_->ctx);
}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& o) {
  if (this != &o) EVP_MD_CTX_copy_ex(s_->ctx, o.s_->ctx);
  return *this;
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

Sha256Digest Sha256Hasher::Final() {
  // Finalizing a copy leaves s_->ctx open. Final can therefore be called again after more Update
  // calls, each time giving the hash of everything fed so far.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, s_->ctx);
  Sha256Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, d.data(), &len);
  EVP_MD_CTX_free(copy);
  return d;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest d;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len);
  return d;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Asking for zero bytes skips RAND_bytes and returns an empty string; otherwise any result but 1
  // is a failure.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random source failed");
  }
  return out;
}

namespace {
const char kHexDigits[] = "0123456789abcdef";
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first, so byte 0xa7 becomes "a7".
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

std::string HexEncode(const Sha256Digest& d) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd length fails before any byte is read. Both letter cases are accepted, so "aF" gives
  // byte 0xaf.
  if (hex.size() % 2) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return Fail("encoding/hex: invalid byte");
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void Encode(std::string& out, std::string_view in, const char* alphabet, bool pad) {
  // Every started group of three bytes yields four characters, so 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  // Each full group packs three bytes into a 24-bit value, which is cut into four 6-bit alphabet
  // indexes.
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A tail of one byte gives two characters plus "==" when padding, and a tail of two gives three
  // plus "=". For "hello" (5 bytes), one full group makes "aGVs", and the tail of 2 makes "bG8=".
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
}

Result<std::string> Decode(std::string_view in, const char* alphabet, bool pad) {
  int8_t table[256];
  std::memset(table, -1, sizeof table);
  // Bytes outside the alphabet, '=' included, stay -1 and fail at their own position.
  for (int k = 0; k < 64; ++k) table[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);
  auto bad = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  size_t i = 0;
  while (i < in.size()) {
    uint32_t v = 0;
    int got = 0;
    size_t start = i;
    for (; got < 4 && i < in.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(in[i]);
      // '=' ends the group early; the padding checks below decide whether it is legal there.
      if (c == '=') break;
      if (table[c] < 0) return bad(i);
      v = (v << 6) | static_cast<uint32_t>(table[c]);
      ++got;
    }
    // A full group gives three bytes. A shorter group is the last one, and a group of fewer than
    // two characters carries under 8 bits, so it fails at the offending byte or at the spot where
    // the missing character should be.
    if (got == 4) {
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v);
      continue;
    }
    // A short final quantum.
    if (got < 2) return bad(i < in.size() ? i : start + got);
    size_t pads = 0;
    if (pad) {
      // A group of two characters needs "==", a group of three needs "=", and nothing may follow.
      // "aGVsbG8=aGVs" therefore fails at byte 8.
      size_t need = 4 - got;
      while (i < in.size() && in[i] == '=' && pads < need) {
        ++i;
        ++pads;
      }
      if (pads != need) return bad(i);
      if (i != in.size()) return bad(i);
    } else if (i != in.size()) {
      return bad(i);
    }
    // The bits of the last character that fall below the decoded bytes must be zero, so each byte
    // string has exactly one text. "aGVsbG9=" fails here, while "aGVsbG8=" gives "hello".
    if (got == 2) {
      v <<= 12;
      if ((v & 0xFFFF) != 0) return bad(start + 1);
      out += static_cast<char>(v >> 16);
    } else {
      v <<= 6;
      if ((v & 0xFF) != 0) return bad(start + 2);
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8);
    }
    // A short group is always the last one, so decoding stops here.
    break;
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Encode(out, bytes, kStd, true);
  return out;
}
void Base64Append(std::string& out, std::string_view bytes) { Encode(out, bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  Encode(out, bytes, kUrl, false);
  return out;
}
Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrl, false); }

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Inputs of different lengths return at once; only equal-length inputs have their content
  // compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk::crypto
