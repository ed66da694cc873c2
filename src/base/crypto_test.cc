/*
 * Checks SHA-256 and HMAC-SHA-256 against known answers and the copy behaviour of Sha256Hasher.
 * Also checks strict base64 rejection, the URL-safe form, and round trips of random bytes through
 * hex.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace vesk::crypto {
namespace {

TEST(CryptoTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  Sha256Hasher prefix = h;  // the copy keeps the prefix state
  h.Update("bc");
  EXPECT_EQ(HexEncode(h.Final()), Sha256Hex("abc"));
  EXPECT_EQ(HexEncode(prefix.Final()), Sha256Hex("a"));
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(CryptoTest, Base64Strict) {
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  EXPECT_EQ(*Base64Decode(""), "");
  // Each of these breaks one rule: missing padding, extra padding, nonzero unused bits, a space, a
  // one-character group, nothing but padding, data after padding, and a URL-safe character in the
  // standard form.
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aGVsbG9=", "aGV sbG8=", "a===", "====",
                          "aGVsbG8=aGVs", "aG-sbG8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  std::string bin("\xfb\xff\x00\x01", 4);
  EXPECT_EQ(Base64UrlEncode(bin), "-_8AAQ");
  EXPECT_EQ(*Base64UrlDecode("-_8AAQ"), bin);
  // The URL-safe decoder accepts no padding, so a trailing '=' fails.
  EXPECT_FALSE(Base64UrlDecode("-_8AAQ=="));
  EXPECT_EQ(Base64Decode("!").error().message(), "illegal base64 data at input byte 0");
}

TEST(CryptoTest, RandomAndHex) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  // Two independent 32-byte draws are expected to differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*HexDecode(HexEncode(*a)), *a);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_TRUE(ConstantTimeEqual("same", "same"));
  EXPECT_FALSE(ConstantTimeEqual("same", "diff"));
}

}  // namespace
}  // namespace vesk::crypto
