/*
 * Tests the vault: creating and unlocking with the passphrase, refusing damaged and foreign files,
 * a fresh salt, nonce and key per file, one winner among concurrent creations, wiping on Lock, and
 * byte-for-byte agreement of the file format with Node's crypto module in both directions. It also
 * checks path joining, refusal of folders others may write, cleanup after a failed write, and the
 * cipher and derivation building blocks. Each test works in its own TempDir.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "testing/temp_dir.h"

namespace vesk::vault {
namespace {

using vesk::testing::TempDir;

// Lists the entry names of a folder, used to show that no temporary file is left beside the key.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// Keeps only the permission bits; the EXPECT makes a failed stat fail the test.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// Runs a Node script with the given environment; returns its standard output.
std::string Node(const std::string& script,
                 const std::vector<std::pair<std::string, std::string>>& env) {
  // Values and script are wrapped in single quotes, so neither may contain one. Standard error is
  // merged, so a Node error shows up in the compared output.
  std::string cmd;
  for (const auto& [k, v] : env) cmd += k + "='" + v + "' ";
  cmd += "node -e '" + script + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(VaultTest, CreateSealsAKeyThatUnlocksOnlyWithThePassphrase) {
  TempDir tmp;
  const std::string dir = tmp.Join("data/dir");
  EXPECT_FALSE(Exists(dir));
  // Seven bytes, one under the minimum, and nothing is made.
  auto short_pass = Create(dir, "1234567");
  ASSERT_FALSE(short_pass);
  EXPECT_EQ(short_pass.error().message(), "passphrase must be at least 8 characters");
  EXPECT_FALSE(Exists(dir));

  auto v = Create(dir, "12345678");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(Exists(dir));
  EXPECT_TRUE(v->Unlocked());
  ASSERT_EQ(v->Key().size(), 32u);
  const std::string path = KeyPath(dir);
  EXPECT_EQ(path, dir + "/vault.key");
  std::string file = tmp.ReadFile("data/dir/vault.key");
  // The 84-byte layout from the header.
  ASSERT_EQ(file.size(), 84u);
  EXPECT_EQ(file.substr(0, 8), "VESKVLT1");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Both folders made on the way get 0700.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.Join("data")), 0700u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"vault.key"});

  auto again = Unlock(dir, "12345678");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Key(), v->Key());

  auto wrong = Unlock(dir, "12345679");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrWrongPassphrase));
  EXPECT_EQ(wrong.error().message(), "could not unlock: wrong passphrase or damaged key file");

  // An existing key is never replaced.
  auto twice = Create(dir, "another passphrase");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "a vault key already exists at " + path);
  // The refused creation left the file byte for byte as it was.
  EXPECT_EQ(tmp.ReadFile("data/dir/vault.key"), file);
}

TEST(VaultTest, PassphraseLengthCountsBytes) {
  TempDir tmp;
  // Eight bytes in four characters; the byte count meets the minimum.
  const std::string four_two_byte = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // "éééé"
  auto v = Create(tmp.path(), four_two_byte);
  ASSERT_TRUE(v) << v.error().message();
  auto u = Unlock(tmp.path(), four_two_byte);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Key(), v->Key());
}

TEST(VaultTest, DamagedFilesAreRefused) {
  TempDir tmp;
  const std::string dir = tmp.path();
  ASSERT_TRUE(Create(dir, "correct horse"));
  const std::string good = tmp.ReadFile("vault.key");

  // Offsets 8 and 23 are the first and last salt bytes, 24 the first nonce byte, 40 and 67 inside
  // and at the end of the sealed key, 68 and 83 the first and last tag bytes. A flipped salt bit
  // changes the derived key; any other flip breaks authentication. Every case reports a wrong
  // passphrase.
  for (size_t at : {8u, 23u, 24u, 40u, 67u, 68u, 83u}) {  // salt, nonce, sealed key, tag
    std::string bad = good;
    bad[at] ^= 0x01;
    tmp.WriteFile("vault.key", bad);
    auto u = Unlock(dir, "correct horse");
    ASSERT_FALSE(u) << at;
    EXPECT_TRUE(u.error().Is(kErrWrongPassphrase)) << at << ": " << u.error().message();
  }
  // Fifty bytes pass the 36-byte minimum, so this fails authentication rather than the format
  // check.
  tmp.WriteFile("vault.key", good.substr(0, 50));  // cut short after the nonce
  auto cut = Unlock(dir, "correct horse");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kErrWrongPassphrase));

  for (const std::string& not_vault :
       {good.substr(0, 35), "VESKVLT2" + good.substr(8), std::string()}) {
    tmp.WriteFile("vault.key", not_vault);
    auto u = Unlock(dir, "correct horse");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "key file is not a Orvel Vesk vault");
  }

  TempDir empty;
  auto missing = Unlock(empty.path(), "correct horse");
  ASSERT_FALSE(missing);
  // A missing file keeps its read error and is not turned into a wrong passphrase.
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(),
            "open " + KeyPath(empty.path()) + ": no such file or directory");
}

TEST(VaultTest, TwoFilesWithOnePassphraseShareNothing) {
  TempDir a, b;
  auto va = Create(a.path(), "same passphrase");
  auto vb = Create(b.path(), "same passphrase");
  ASSERT_TRUE(va && vb);
  std::string fa = a.ReadFile("vault.key"), fb = b.ReadFile("vault.key");
  // Offsets 8–23 hold the salt, 24–35 the nonce, and 36 onward the sealed key and tag.
  EXPECT_NE(fa.substr(8, 16), fb.substr(8, 16));    // salt
  EXPECT_NE(fa.substr(24, 12), fb.substr(24, 12));  // nonce
  EXPECT_NE(fa.substr(36), fb.substr(36));          // sealed key and tag
  EXPECT_NE(va->Key(), vb->Key());
}

TEST(VaultTest, ConcurrentCreatesLeaveTheReportedKey) {
  TempDir tmp;
  std::optional<Result<Vault>> r1, r2;
  {
    // Each jthread joins when the block ends, so both results are set before the asserts.
    std::jthread t1([&] { r1.emplace(Create(tmp.path(), "passphrase one")); });
    std::jthread t2([&] { r2.emplace(Create(tmp.path(), "passphrase two")); });
  }
  ASSERT_TRUE(r1 && r2);
  ASSERT_NE(r1->has_value(), r2->has_value()) << "exactly one create wins";
  const Result<Vault>& winner = r1->has_value() ? *r1 : *r2;
  const Result<Vault>& loser = r1->has_value() ? *r2 : *r1;
  EXPECT_EQ(loser.error().message(), "a vault key already exists at " + KeyPath(tmp.path()));
  // The winner's passphrase opens the file and gives the winner's key, and no temporary file
  // remains.
  auto opened = Unlock(tmp.path(), r1->has_value() ? "passphrase one" : "passphrase two");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Key(), winner->Key());
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"vault.key"});
}

TEST(VaultTest, LockWipesTheKey) {
  TempDir tmp;
  auto v = Create(tmp.path(), "12345678");
  ASSERT_TRUE(v);
  // The pointer stays valid after Lock, because Lock keeps the buffer and only zeroes it.
  const char* bytes = v->Key().data();
  ASSERT_NE(std::string(bytes, 32), std::string(32, '\0'));
  v->Lock();
  EXPECT_EQ(std::string(bytes, 32), std::string(32, '\0'));
  EXPECT_FALSE(v->Unlocked());
  EXPECT_TRUE(v->Key().empty());
  v->Lock();  // locking an empty vault is harmless
  // Sealing with the empty key fails the key size check.
  auto sealed = v->Seal("x");
  EXPECT_FALSE(sealed);
}

TEST(VaultTest, FileFormatMatchesAnIndependentReading) {
  TempDir tmp;
  const std::string pass = "n0de can read this";
  auto v = Create(tmp.path(), pass);
  ASSERT_TRUE(v);
  // Node's crypto decrypts our file.
  const std::string read_script =
      "const c=require(\"crypto\"),fs=require(\"fs\");const b=fs.readFileSync(process.env.F);"
      "if(b.length!==84||b.subarray(0,8).toString()!==\"VESKVLT1\")throw new Error(\"format\");"
      "const k=c.pbkdf2Sync(Buffer.from(process.env.P),b.subarray(8,24),600000,32,\"sha256\");"
      "const "
      "d=c.createDecipheriv(\"aes-256-gcm\",k,b.subarray(24,36));d.setAuthTag(b.subarray(68,84));"
      "process.stdout.write(Buffer.concat([d.update(b.subarray(36,68)),d.final()]).toString("
      "\"hex\"));";
  // Node parses the file by the documented offsets, derives the key with 600000 iterations and
  // prints the data key in hex.
  EXPECT_EQ(Node(read_script, {{"F", KeyPath(tmp.path())}, {"P", pass}}),
            crypto::HexEncode(v->Key()));

  // And we open a file that Node sealed.
  TempDir other;
  const std::string dek_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string write_script =
      "const c=require(\"crypto\"),fs=require(\"fs\");const "
      "s=c.randomBytes(16),n=c.randomBytes(12);"
      "const k=c.pbkdf2Sync(Buffer.from(process.env.P),s,600000,32,\"sha256\");"
      "const e=c.createCipheriv(\"aes-256-gcm\",k,n);"
      "const ct=Buffer.concat([e.update(Buffer.from(process.env.K,\"hex\")),e.final()]);"
      "fs.writeFileSync(process.env.F,Buffer.concat([Buffer.from(\"VESKVLT1\"),s,n,ct,e.getAuthTag("
      ")]));";
  // Empty output means the script threw nothing.
  EXPECT_EQ(Node(write_script, {{"F", KeyPath(other.path())}, {"P", pass}, {"K", dek_hex}}), "");
  auto u = Unlock(other.path(), pass);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(crypto::HexEncode(u->Key()), dek_hex);
}

TEST(VaultTest, KeyPathJoinsAndCleans) {
  EXPECT_EQ(KeyPath("/data"), "/data/vault.key");
  EXPECT_EQ(KeyPath("/data/"), "/data/vault.key");
  // The doubled slash, the ".." and the trailing "." are all cleaned away.
  EXPECT_EQ(KeyPath("/a//b/../c/."), "/a/c/vault.key");
  EXPECT_EQ(KeyPath("rel"), "rel/vault.key");
  EXPECT_EQ(KeyPath(""), "vault.key");
}

// The key is made only beneath folders nobody else may change: one that others may write, on
// the way or as the folder itself, refuses the creation, named, and nothing is made in it.
TEST(VaultTest, CreateRefusesAFolderOthersMayChange) {
  TempDir tmp;
  const std::string open = tmp.Join("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod after mkdir gives 0777, which mkdir alone could lose to the umask.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // Once as a folder on the way and once as the folder itself.
  for (const std::string& dir : {open + "/data", open}) {
    auto v = Create(dir, "passphrase");
    ASSERT_FALSE(v) << dir;
    EXPECT_NE(v.error().message().find(open + " can be written by other users (mode 0777)"),
              std::string::npos)
        << v.error().message();
  }
  EXPECT_TRUE(Names(open).empty());
}

// A write that fails part way leaves neither a key file nor a temporary file.
TEST(VaultTest, FailedWriteLeavesNothing) {
  TempDir tmp;
  std::string dir = tmp.Join("data");
  // Runs in the EXPECT_EXIT child, so the limit and the signal setting do not touch the test
  // process.
  auto create_with_tiny_file_limit = [&dir] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{10, 10};  // files may not grow past 10 bytes: the write fails with EFBIG
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    auto v = Create(dir, "passphrase");
    // The error names the path plus ".tmp", not the random temporary name.
    std::string want = "write " + KeyPath(dir) + ".tmp: file too large";
    bool ok = !v && v.error().message() == want;
    if (!ok) fprintf(stderr, "%s\n", v ? "created" : v.error().message().c_str());
    ::_exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(create_with_tiny_file_limit(), ::testing::ExitedWithCode(0), "");
  // Names would throw on a missing folder, so this also shows the child made the folder and left
  // it empty.
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_FALSE(Exists(dir));
}

TEST(VaultTest, BuildingBlocks) {
  // RFC 7914 section 11 vectors for PBKDF2-HMAC-SHA256.
  auto p1 = Pbkdf2Sha256("passwd", "salt", 1, 64);
  ASSERT_TRUE(p1);
  EXPECT_EQ(crypto::HexEncode(*p1),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  auto p2 = Pbkdf2Sha256("Password", "NaCl", 80000, 64);
  ASSERT_TRUE(p2);
  EXPECT_EQ(crypto::HexEncode(*p2),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");

  std::string key(32, 'k');
  auto sealed = SealWithKey(key, "hello");
  ASSERT_TRUE(sealed);
  // Nonce, five bytes of ciphertext, then the tag.
  EXPECT_EQ(sealed->size(), 12u + 5u + 16u);
  auto opened = OpenWithKey(key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "hello");
  // Eleven bytes, one short of a nonce.
  auto short_input = OpenWithKey(key, "12345678901");
  ASSERT_FALSE(short_input);
  EXPECT_EQ(short_input.error().message(), "ciphertext too short");
  // Another key fails authentication.
  EXPECT_FALSE(OpenWithKey(std::string(32, 'x'), *sealed));
}

}  // namespace
}  // namespace vesk::vault
