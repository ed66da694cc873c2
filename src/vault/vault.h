// The private-mode vault key: one random 32-byte data key, kept on disk only sealed with
// a key derived from the user's passphrase, in `vault.key` (84 bytes, mode 0600):
//
//   "VESKVLT1" | salt (16) | AES-GCM nonce (12) | sealed data key (32) | GCM tag (16)
//
// The sealing key is PBKDF2-HMAC-SHA256(passphrase, salt, 600000 iterations, 32 bytes).
// The file is written once and never replaced: Create writes a flushed temporary file and
// links it into place, so a key that exists (or appears meanwhile) is never overwritten,
// and creations in this process run one at a time. Derived keys are wiped after use.
//
// Create and Unlock take a noticeable time (the derivation); run them on the request's
// own task. A Vault is not shared between threads without the caller's own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace vesk::vault {

inline const ErrorCode kErrWrongPassphrase{
    "could not unlock: wrong passphrase or damaged key file"};

inline constexpr int kIterations = 600000;

// An unlocked data key, held in memory only. Move-only; wiped on Lock and on destruction.
class Vault {
 public:
  Vault() = default;
  ~Vault();
  Vault(Vault&& o) noexcept;
  Vault& operator=(Vault&& o) noexcept;
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Overwrites every byte of the data key with zero and drops it. The zeroed buffer stays
  // with the vault until it is destroyed, so a former view of Key() reads zeros.
  void Lock();
  bool Unlocked() const { return !dek_.empty(); }
  // The data key bytes (empty after Lock).
  std::string_view Key() const {
    return std::string_view(reinterpret_cast<const char*>(dek_.data()), dek_.size());
  }

  // AES-256-GCM with the data key: a fresh nonce, then ciphertext and tag.
  Result<std::string> Seal(std::string_view plaintext) const;
  Result<std::string> Open(std::string_view sealed) const;

 private:
  friend Result<Vault> Create(const std::string& dir, std::string_view passphrase);
  // The same in the folder held open (the data directory), judged by whoever holds it: the file
  // is made and linked beneath its descriptor, and nothing is walked or made.
  Result<Vault> CreateIn(const HeldDir& dir, std::string_view passphrase);
  friend Result<Vault> CreateIn(const HeldDir& dir, std::string_view passphrase);
  friend Result<Vault> Unlock(const std::string& dir, std::string_view passphrase);
  friend Result<Vault> UnlockIn(const HeldDir& dir, std::string_view passphrase);
  // The same beneath the folder held open (the data directory), judged by whoever holds it and
  // shown by its path with links resolved: the key file is walked and read beneath it.
  Result<Vault> UnlockIn(const HeldDir& dir, std::string_view passphrase);
  // The key file's content (or why it could not be read), opened with the passphrase.
  static Result<Vault> UnlockFile(Result<std::string> file, std::string_view passphrase);
  explicit Vault(std::string_view key);
  std::vector<uint8_t> dek_;
};

// The glob of the temporary name vault.key is written under, beside it.
inline constexpr const char* kTempGlob = "vault.key.??????.tmp";

// The folder joined with "vault.key", cleaned as a path join does ("a//b/../c" -> "a/c/vault.key").
std::string KeyPath(const std::string& dir);
// Makes a new data key and its file; refuses a passphrase under 8 bytes and an existing file.
// The folder is walked as the kernel resolves it (safe::Walk: every folder and link on the way,
// and the folder itself, root's or the user's and written by nobody else; its problems, one a
// line, are the error), made (0700) where missing beneath the folders that passed, and the file
// is made beneath the folder held open, never by its path.
Result<Vault> Create(const std::string& dir, std::string_view passphrase);
// The same in the folder held open (the data directory), judged by whoever holds it: the file
// is made and linked beneath its descriptor, and nothing is walked or made.
Result<Vault> CreateIn(const HeldDir& dir, std::string_view passphrase);
// Opens the key file with the passphrase (kErrWrongPassphrase when it does not open).
Result<Vault> Unlock(const std::string& dir, std::string_view passphrase);
// The same beneath the folder held open (the data directory), judged by whoever holds it and
// shown by its path with links resolved: the key file is walked and read beneath it.
Result<Vault> UnlockIn(const HeldDir& dir, std::string_view passphrase);
// Whether the key file can be looked up.
bool Exists(const std::string& dir);
// The same beneath the folder held open.
bool ExistsIn(const HeldDir& dir);

// The building blocks: AES-256-GCM under a 32-byte key (nonce, then ciphertext and tag),
// and PBKDF2-HMAC-SHA256.
Result<std::string> SealWithKey(std::string_view key, std::string_view plaintext);
Result<std::string> OpenWithKey(std::string_view key, std::string_view sealed);
Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                 size_t length);

}  // namespace vesk::vault
