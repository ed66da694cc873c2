/*
 * Implements the vault key: a random 32-byte data key, sealed with AES-256-GCM under a key derived
 * from the passphrase by PBKDF2-HMAC-SHA256, and stored after a kind tag and the salt. Create and
 * CreateIn hold the target folder open. MakeKeyFile then draws the data key and salt, derives the
 * sealing key and seals the data key, and WriteOnce links a flushed temporary file into place, so
 * an existing key is never replaced. A process-wide mutex serializes creations. Unlock and
 * UnlockIn read the file and pass it to UnlockFile, which checks the tag, derives the sealing key
 * again and opens the data key. WipeOnExit guards wipe derived keys, data key copies and file
 * contents when their scope ends.
 */
#include "vault/vault.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"

namespace vesk::vault {
namespace {

// Layout sizes: 8 + 16 + 12 + 32 + 16 = 84 bytes for a whole key file.
constexpr std::string_view kKindTag = "VESKVLT1";
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

// Creations in this process, one at a time.
std::mutex& CreateMutex() {
  // A function-local static is built on first use, and that construction is thread-safe, so every
  // caller shares one mutex.
  static std::mutex mu;
  return mu;
}

// Lets unique_ptr free the cipher context on every return path, including the early failures.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Views the same bytes as unsigned char for OpenSSL without copying; there is no terminating zero.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Wipes a string when it goes out of scope.
struct WipeOnExit {
  // Holds a reference, so the guard must be declared after its string and is destroyed before it.
  std::string& s;
  ~WipeOnExit() { crypto::Wipe(s); }
};

// The folder the key is kept in (the data directory), walked as the kernel resolves it (every
// folder and link on the way, and the folder itself, root's or the user's and written by nobody
// else), made (0700) where missing beneath the folders that passed, and held open: the key file
// is made beneath it, never by its path.
Result<UniqueFd> HoldFolder(const std::string& dir) {
  const safe::Wording wording = safe::DataWording("the vault key");
  // Walk gathers every problem it finds. Any problem refuses the creation with all of them joined;
  // otherwise a failed walk gives its own error.
  std::vector<Error> problems;
  auto end =
      safe::Walk(dir, wording, safe::ResolvedHome(), {.judge_end = true, .create = true}, problems);
  if (!problems.empty()) return Fail(safe::JoinProblems(problems));
  if (!end) return Fail(end.error());
  if (!end->exists) return safe::MakeMissing(*end, wording);
  if (!S_ISDIR(end->st.st_mode)) return Fail(Error::Os("open", dir, ENOTDIR));
  // Opening "." beneath the walked descriptor gives a new read-only directory descriptor for that
  // same folder without resolving the path again.
  int fd = ::openat(end->self.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os("open", dir, errno));
  return UniqueFd(fd);
}

// Writes `data` to a fresh flushed temporary file in the folder held by `dir` and links it
// there as `name`, which must not exist yet. The temporary file is always removed. Errors name
// it `path` + ".tmp" (its unique part is of no use to the reader).
Status WriteOnce(int dir, const std::string& name, const std::string& path, std::string_view data) {
  const std::string shown = path + ".tmp";
  std::string tmp;
  int fd = -1;
  // Up to 100 random names are tried. EEXIST moves on to the next name, and any other open error
  // fails at once.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    auto unique = crypto::RandomBytes(3);
    if (!unique) return Fail(unique.error());
    // 3 random bytes make 6 hex characters, the six ? of kTempGlob.
    tmp = name + "." + crypto::HexEncode(*unique) + ".tmp";
    // O_EXCL fails if the name already exists, and O_NOFOLLOW refuses a link left at that name.
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(Error::Os("open", shown, errno));
  }
  // Only reached when all 100 names collided.
  if (fd < 0) return Fail(Error::Os("open", shown, EEXIST));
  UniqueFd file(fd);
  // Unlinks the temporary name on every return, success included. After linkat the key stays under
  // its final name, a second link to the same file. It holds tmp by reference, which outlives it.
  struct Remove {
    int dir;
    const std::string& name;
    ~Remove() { ::unlinkat(dir, name.c_str(), 0); }
  } remove{dir, tmp};
  // Sets exactly 0600 whatever the umask left from the mode given to openat.
  if (::fchmod(fd, 0600) != 0) return Fail(Error::Os("chmod", shown, errno));
  if (auto w = WriteAll(fd, data); !w)
    return Fail(Error::Os("write", shown, w.error().sys_errno()));
  // Flushes before linking, so the content is on disk before the key's name can appear.
  if (::fsync(fd) != 0) return Fail(Error::Os("sync", shown, errno));
  // Releasing first keeps UniqueFd from closing again and lets a close error be reported.
  if (::close(file.release()) != 0) return Fail(Error::Os("close", shown, errno));
  // linkat never replaces an existing name, so a key that exists, or that another process links in
  // meanwhile, makes this fail with EEXIST instead.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) {
    int err = errno;
    if (err == EEXIST) return Fail("a vault key already exists at " + text::Shown(path));
    return Fail(Error::WithCause(
        "link " + text::Shown(shown) + " " + text::Shown(path) + ": " + ErrnoText(err),
        Error::Sys("link", err)));
  }
  ::fsync(dir);
  return Ok();
}

// Makes a new data key and its file `path` beneath the folder held by `dir` (not O_PATH: the
// new name is flushed): gives the data key, for the caller to wipe.
Result<std::string> MakeKeyFile(int dir, const std::string& path, std::string_view passphrase);

}  // namespace

Vault::Vault(std::string_view key) : dek_(key.begin(), key.end()) {}

// Wipes the whole capacity, so bytes left behind by Lock's clear or by growth are covered too.
Vault::~Vault() { crypto::Wipe(dek_.data(), dek_.capacity()); }

// Clearing the source leaves it reporting Unlocked() as false.
Vault::Vault(Vault&& o) noexcept : dek_(std::move(o.dek_)) { o.dek_.clear(); }

Vault& Vault::operator=(Vault&& o) noexcept {
  if (this != &o) {
    // Wipes this vault's own key before taking the other's buffer.
    crypto::Wipe(dek_.data(), dek_.capacity());
    dek_ = std::move(o.dek_);
    o.dek_.clear();
  }
  return *this;
}

void Vault::Lock() {
  crypto::Wipe(dek_.data(), dek_.size());
  dek_.clear();  // keeps the (zeroed) buffer; freed with the vault
}

// A locked vault has an empty key, so SealWithKey refuses it on the size check; Open does the
// same.
Result<std::string> Vault::Seal(std::string_view plaintext) const {
  return SealWithKey(Key(), plaintext);
}

Result<std::string> Vault::Open(std::string_view sealed) const {
  return OpenWithKey(Key(), sealed);
}

std::string KeyPath(const std::string& dir) {
  // An empty folder gives the bare name, resolved against the current folder.
  return dir.empty() ? "vault.key" : text::CleanPath(dir + "/vault.key");
}

bool Exists(const std::string& dir) {
  struct stat st;
  // stat follows links; any failure, a permission error included, gives false.
  return ::stat(KeyPath(dir).c_str(), &st) == 0;
}

Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length) {
  // Counts under 1 are refused before OpenSSL is called. The sizes are cast to int for OpenSSL.
  if (iterations < 1) return Fail("pbkdf2: iteration count must be positive");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return Fail("pbkdf2: derivation failed");
  }
  return out;
}

Result<std::string> SealWithKey(std::string_view key, std::string_view plaintext) {
  if (key.size() != kKeySize)
    return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  auto nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  // GCM ciphertext has the plaintext's length, so the tag goes right after it. For 5 bytes the
  // result is 12 + 5 + 16 = 33 bytes.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(*nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plaintext.size()) != 1) {
    // Wipes any partial ciphertext before failing.
    crypto::Wipe(out);
    return Fail("cipher: encryption failed");
  }
  return out;
}

Result<std::string> OpenWithKey(std::string_view key, std::string_view sealed) {
  if (key.size() != kKeySize)
    return Fail("crypto/aes: invalid key size " + std::to_string(key.size()));
  // Under 12 bytes gets its own message; 12 to 27 bytes cannot hold a tag and fail as an
  // authentication error.
  if (sealed.size() < kNonceSize) return Fail("ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return Fail("cipher: message authentication failed");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // The tag is copied, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1) {
    crypto::Wipe(out);
    return Fail("cipher: message authentication failed");
  }
  return out;
}

Result<Vault> Create(const std::string& dir, std::string_view passphrase) {
  // The length is counted in bytes, not characters.
  if (passphrase.size() < 8) return Fail("passphrase must be at least 8 characters");
  // The lock is held across holding the folder and writing the file. Creations in other processes
  // are stopped only by linkat.
  std::lock_guard<std::mutex> lock(CreateMutex());
  // An empty folder is walked as "." while the key path stays the bare name.
  auto held = HoldFolder(dir.empty() ? "." : dir);
  if (!held) return Fail(held.error());
  auto dek = MakeKeyFile(held->get(), KeyPath(dir), passphrase);
  if (!dek) return Fail(dek.error());
  // The guard wipes the returned string after Vault has copied the key into its own buffer.
  WipeOnExit wipe_dek{*dek};
  return Vault(*dek);
}

Result<Vault> CreateIn(const HeldDir& dir, std::string_view passphrase) {
  // Without a descriptor this falls back to the path-based Create.
  if (!dir.fd) return Create(dir.path, passphrase);
  if (passphrase.size() < 8) return Fail("passphrase must be at least 8 characters");
  std::lock_guard<std::mutex> lock(CreateMutex());
  // Listable, so that the new name can be flushed.
  auto held = OpenListable(dir.at(), dir.path);
  if (!held) return Fail(held.error());
  auto dek = MakeKeyFile(held->get(), KeyPath(dir.path), passphrase);
  if (!dek) return Fail(dek.error());
  WipeOnExit wipe_dek{*dek};
  return Vault(*dek);
}

bool ExistsIn(const HeldDir& dir) {
  struct stat st;
  // Looks up the key's name beneath the held folder, following links.
  return ::fstatat(dir.at(), dir.Rel(text::BaseName(KeyPath(dir.path))).c_str(), &st, 0) == 0;
}

namespace {

Result<std::string> MakeKeyFile(int dir, const std::string& path, std::string_view passphrase) {
  const std::string name = text::BaseName(path);
  struct stat st;
  // Checks first without following links, so even a dangling link at the name refuses; WriteOnce's
  // linkat still guards against a key appearing after this check.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail("a vault key already exists at " + text::Shown(path));
  auto dek = crypto::RandomBytes(kKeySize);
  if (!dek) return Fail(dek.error());
  WipeOnExit wipe_dek{*dek};
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt) return Fail(salt.error());
  auto kek = Pbkdf2Sha256(passphrase, *salt, kIterations, kKeySize);
  if (!kek) return Fail(kek.error());
  WipeOnExit wipe_kek{*kek};
  auto sealed = SealWithKey(*kek, *dek);
  if (!sealed) return Fail(sealed.error());
  // 8 + 16 + (12 + 32 + 16) = 84 bytes.
  std::string file = std::string(kKindTag) + *salt + *sealed;
  WipeOnExit wipe_file{file};
  if (auto w = WriteOnce(dir, name, path, file); !w) return Fail(w.error());
  // The caller gets the data key and must wipe it, as Create and CreateIn do.
  std::string out = std::move(*dek);
  return out;
}

}  // namespace

Result<Vault> Unlock(const std::string& dir, std::string_view passphrase) {
  // The read result, content or error, is passed on; UnlockFile reports a read error unchanged.
  return Vault::UnlockFile(safe::ReadOwnFile(KeyPath(dir)), passphrase);
}

Result<Vault> UnlockIn(const HeldDir& dir, std::string_view passphrase) {
  if (!dir.fd) return Unlock(dir.path, passphrase);
  // The folder was walked to by whoever holds it; it and the key file are judged as read.
  auto folder = safe::OwnFolder::Adopt(dir.at(), dir.path, dir.path, KeyPath(dir.path));
  if (!folder) return Fail(folder.error());
  return Vault::UnlockFile(folder->Read(text::BaseName(KeyPath(dir.path))), passphrase);
}

Result<Vault> Vault::UnlockFile(Result<std::string> file, std::string_view passphrase) {
  if (!file) return Fail(file.error());
  WipeOnExit wipe_file{*file};
  // Under 36 bytes (tag, salt and nonce) or a different tag means not a vault. From 36 to 83 bytes
  // the file goes on and fails authentication, so it reads as a wrong passphrase.
  if (file->size() < kKindTag.size() + kSaltSize + kNonceSize ||
      std::string_view(*file).substr(0, kKindTag.size()) != kKindTag) {
    return Fail("key file is not a Orvel Vesk vault");
  }
  std::string_view salt = std::string_view(*file).substr(kKindTag.size(), kSaltSize);
  auto kek = Pbkdf2Sha256(passphrase, salt, kIterations, kKeySize);
  if (!kek) return Fail(kek.error());
  WipeOnExit wipe_kek{*kek};
  auto dek = OpenWithKey(*kek, std::string_view(*file).substr(kKindTag.size() + kSaltSize));
  // Every opening failure becomes kErrWrongPassphrase, so a wrong passphrase cannot be told apart
  // from damage to the salt, nonce, sealed key or tag.
  if (!dek) return Fail(kErrWrongPassphrase);
  WipeOnExit wipe_dek{*dek};
  return Vault(*dek);
}

}  // namespace vesk::vault
