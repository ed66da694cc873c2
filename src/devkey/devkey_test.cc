/*
 * Drives LoadOrCreate against real files in a temporary folder, checking file size and mode, exact
 * error texts for damaged, unreadable and unwritable files, and that a failed write leaves nothing
 * behind. Signatures are checked apart from the code under test by Verify, which calls OpenSSL
 * directly. A published Ed25519 vector and short or absent keys pin what Sign, Public and
 * Fingerprint return.
 */
#include "devkey/devkey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/temp_dir.h"

namespace vesk::devkey {
namespace {

using vesk::testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits, so results compare directly with 0600 and 0700.
  return st.st_mode & 0777;
}

// Verifies with OpenSSL directly from the public key text.
bool Verify(const std::string& public_b64, const std::string& msg, const std::string& sig_b64) {
  // Uses the shared strict decoder, not the key-file reader.
  auto pub = crypto::Base64Decode(public_b64);
  auto sig = crypto::Base64Decode(sig_b64);
  if (!pub || !sig) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A null pkey stops the chain before the context is used; both free calls accept null.
  bool ok = pkey && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(DevkeyTest, FirstStartCreatesAndNextStartLoadsTheSameKey) {
  TempDir dir;
  std::string path = dir.Join("a/b/device.key");
  auto key = LoadOrCreate(path);
  ASSERT_TRUE(key) << key.error().message();
  std::string content = dir.ReadFile("a/b/device.key");
  // 88 base64 characters for 64 bytes plus one "\n".
  ASSERT_EQ(content.size(), 89u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(key->Public().size(), 44u);
  EXPECT_EQ(key->Public().back(), '=');
  EXPECT_EQ(key->Fingerprint().size(), 16u);
  EXPECT_EQ(key->path(), path);
  // The file is the seed then the public half; the public text is that half.
  auto raw = crypto::Base64Decode(content.substr(0, 88));
  ASSERT_TRUE(raw);
  EXPECT_EQ(crypto::Base64Encode(raw->substr(32)), key->Public());

  auto again = LoadOrCreate(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Public(), key->Public());
  EXPECT_EQ(again->Fingerprint(), key->Fingerprint());
  // The second start reads the file without rewriting it.
  EXPECT_EQ(dir.ReadFile("a/b/device.key"), content);
  // Nothing but the key is left in its folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("a/b"))) {
    names.push_back(e.path().filename().string());
  }
  // The temporary file is gone once the key has been linked into place.
  EXPECT_EQ(names, std::vector<std::string>{"device.key"});
}

TEST(DevkeyTest, ModeIsForcedToExactly0600) {
  TempDir dir;
  std::string path = dir.Join("device.key");
  ASSERT_TRUE(LoadOrCreate(path));
  // Modes wider, narrower and with execute set are all forced back.
  for (mode_t m : {0644, 0400, 0700}) {
    ASSERT_EQ(::chmod(path.c_str(), m), 0);
    ASSERT_TRUE(LoadOrCreate(path));
    EXPECT_EQ(ModeOf(path), 0600u) << std::oct << m;
  }
}

TEST(DevkeyTest, DamagedFilesAreRefusedWithTheirTexts) {
  TempDir dir;
  std::string seed32 = crypto::Base64Encode(std::string(32, 'k'));
  std::string full = crypto::Base64Encode(std::string(64, 'k'));
  // Cutting at the first '=' leaves 86 symbols with no padding.
  std::string unpadded = full.substr(0, full.find('='));
  // Each case pairs a file's text with the cause it must report; the break after character 40
  // shifts later offsets by one, so the last two symbols sit at 85 and 86 and the text, ending
  // mid-quantum, is named at 85.
  struct Case {
    std::string content;
    std::string cause;
  } cases[] = {
      {"", "expected 64 key bytes, found 0"},
      {" \n\t \n", "expected 64 key bytes, found 0"},
      {seed32 + "\n", "expected 64 key bytes, found 32"},
      {unpadded + "\n", "not base64: illegal base64 data at input byte 84"},
      {"@@@@" + full, "not base64: illegal base64 data at input byte 0"},
      {full.substr(0, 40) + "\n" + full.substr(40, 46),
       "not base64: illegal base64 data at input byte 85"},
      {full + "=", "not base64: illegal base64 data at input byte 88"},
      {full.substr(0, 87) + "A", "not base64: illegal base64 data at input byte 86"},
  };
  for (const Case& c : cases) {
    std::string path = dir.WriteFile("device.key", c.content);
    auto key = LoadOrCreate(path);
    ASSERT_FALSE(key) << c.cause;
    // Moved aside, kept, for a new key; the start shows what to do and nothing more.
    EXPECT_EQ(key.error().message(), "device key at " + path + " is unreadable: " + c.cause +
                                         "; move it aside: mv -T " + path + " " + path +
                                         ".old (the device will then need pairing again: a new " +
                                         "device.key is a key the platform does not know)");
    EXPECT_TRUE(key.error().Is(kErrNoKey));
    // A refused file is left exactly as it was.
    EXPECT_EQ(dir.ReadFile("device.key"), c.content) << "a damaged key is never replaced";
  }
}

TEST(DevkeyTest, SurroundingSpaceAndInnerLineBreaksAreAccepted) {
  TempDir dir;
  std::string priv(64, '\0');
  // Bytes i * 7 give 64 different values, so swapped halves would show.
  for (int i = 0; i < 64; ++i) priv[i] = static_cast<char>(i * 7);
  std::string b64 = crypto::Base64Encode(priv);
  // Blank lines, spaces and a CRLF inside the text must all be skipped.
  std::string path = dir.WriteFile(
      "device.key", "\n\n  " + b64.substr(0, 40) + "\r\n" + b64.substr(40) + "  \n\n");
  auto key = LoadOrCreate(path);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->Public(), crypto::Base64Encode(priv.substr(32)));
}

TEST(DevkeyTest, UnreadableFileIsAnErrorAndNoKeyIsMade) {
  TempDir dir;
  std::string path = dir.Join("device.key");
  // A folder at the key's path is a read error, not a missing file, so nothing is created.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto key = LoadOrCreate(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "cannot read device key at " + path + ": read " + path + ": is a directory");
  EXPECT_EQ(key.error().sys_errno(), EISDIR);

  auto empty = LoadOrCreate("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "device key path is required");
}

TEST(DevkeyTest, CreateFailuresLeaveNoKeyFile) {
  TempDir dir;
  // The parent is a dangling link: the file is missing, the folder cannot be made.
  ASSERT_EQ(::symlink("nowhere/deeper", dir.Join("link").c_str()), 0);
  auto bad_dir = LoadOrCreate(dir.Join("link/device.key"));
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().message().rfind("cannot prepare the key directory: ", 0), 0u)
      << bad_dir.error().message();
  // Root is not held back by permission bits, so the read-only folder case only runs for others.
  if (::geteuid() != 0) {
    ASSERT_EQ(::mkdir(dir.Join("ro").c_str(), 0500), 0);
    auto ro = LoadOrCreate(dir.Join("ro/device.key"));
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().message().rfind("cannot create the device key: ", 0), 0u);
  }
}

// A write that fails part way leaves no key file (and no temporary file) behind, so the
// next start makes a key instead of refusing a half-written one.
TEST(DevkeyTest, FailedWriteLeavesNoPartialKey) {
  TempDir dir;
  std::string path = dir.Join("device.key");
  // Runs in a death-test child because the file-size limit and the ignored signal would otherwise
  // apply to the whole test process.
  auto create_with_tiny_file_limit = [&path] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{10, 10};  // files may not grow past 10 bytes: the write fails with EFBIG
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    auto key = LoadOrCreate(path);
    std::string want = "cannot write the device key: write " + path + ": file too large";
    bool ok = !key && key.error().message() == want;
    if (!ok) fprintf(stderr, "%s\n", key ? "created" : key.error().message().c_str());
    ::_exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(create_with_tiny_file_limit(), ::testing::ExitedWithCode(0), "");
  // Neither a key file nor a temporary file is left.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // With the limit gone, the next start makes a full 89-byte key.
  auto key = LoadOrCreate(path);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(dir.ReadFile("device.key").size(), 89u);
}

TEST(DevkeyTest, SignaturesVerifyWithThePublicKey) {
  TempDir dir;
  auto key = LoadOrCreate(dir.Join("device.key"));
  ASSERT_TRUE(key);
  // An empty text is never signed.
  EXPECT_EQ(key->Sign(""), "");
  std::string sig = key->Sign("abc");
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(Verify(key->Public(), "abc", sig));
  EXPECT_FALSE(Verify(key->Public(), "abd", sig));
  // The text is signed as it is, not decoded first.
  std::string b64_text = "YWJj";
  // The base64-looking text is signed as raw bytes and verifies as such.
  EXPECT_TRUE(Verify(key->Public(), b64_text, key->Sign(b64_text)));
}

TEST(DevkeyTest, RFC8032VectorAndAbsentKeys) {
  // RFC 8032 section 7.1, test 2.
  auto seed = crypto::HexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = crypto::HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  ASSERT_TRUE(seed && pub);
  // Seed plus public key make the 64 private bytes, so this key passes every length check.
  Key key = KeyFromPrivateForTest(*seed + *pub);
  std::string sig = key.Sign(std::string(1, '\x72'));
  auto raw = crypto::Base64Decode(sig);
  ASSERT_TRUE(raw);
  EXPECT_EQ(crypto::HexEncode(*raw),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

  Key absent;
  EXPECT_EQ(absent.Public(), "");
  EXPECT_EQ(absent.Fingerprint(), "");
  EXPECT_EQ(absent.Sign("abc"), "");
  // 63 bytes fail the 64-byte check in Public and Sign even though a key can be built from the
  // first 32.
  Key short_key = KeyFromPrivateForTest(std::string(63, 'x'));
  EXPECT_EQ(short_key.Public(), "");
  EXPECT_EQ(short_key.Fingerprint(), "");
  EXPECT_EQ(short_key.Sign("abc"), "");
}

TEST(DevkeyTest, FingerprintOf) {
  std::string pub = crypto::Base64Encode(std::string(32, '\x01'));
  std::string want = crypto::Sha256Hex(std::string(32, '\x01')).substr(0, 16);
  EXPECT_EQ(FingerprintOf(pub), want);
  EXPECT_EQ(FingerprintOf(pub + "\n"), want);
  EXPECT_EQ(FingerprintOf("  " + pub + " "), want);
  EXPECT_EQ(FingerprintOf("not base64!"), "");
  // Decoded lengths of 31 and 33 are both refused.
  EXPECT_EQ(FingerprintOf(crypto::Base64Encode(std::string(31, 'a'))), "");
  EXPECT_EQ(FingerprintOf(crypto::Base64Encode(std::string(33, 'a'))), "");
  EXPECT_EQ(FingerprintOf(""), "");
  // The tail bits after the last byte are not checked ("...E=" and "...F=" end in the same byte).
  std::string loose = pub;
  // Index 42 is the last symbol before the single '='; only its top 4 bits land in the last byte,
  // and 'E' and 'F' differ only below them.
  ASSERT_EQ(loose[42], 'E');
  loose[42] = 'F';
  EXPECT_EQ(FingerprintOf(loose), want);
}

}  // namespace
}  // namespace vesk::devkey
