// The device's long-lived Ed25519 identity towards the platform, kept in `device.key`.
//
// The file holds the 64 private-key bytes (32-byte seed, then the 32-byte public key) in
// padded standard base64 and one "\n" (89 bytes), mode 0600. LoadOrCreate reads it, forces
// its mode to 0600 and parses it, or makes a new key when the file does not exist. A new
// file is written to a temporary file beside it, flushed and then linked into place, so a
// failed write never leaves a partial key that would block every later start. A file that
// holds no key is refused with what to do about it: moved aside, kept (kErrNoKey).
//
// After loading nothing fails: Public, Fingerprint and Sign answer the empty text for
// anything they cannot serve. A Key is immutable and safe to use from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace vesk::devkey {

class Key {
 public:
  // An absent key: every operation answers the empty text.
  Key() = default;

  // Standard base64 (padded) of the stored public half: 44 characters.
  std::string Public() const;
  // FingerprintOf(Public()).
  std::string Fingerprint() const;
  // The Ed25519 signature of the text's bytes, in padded standard base64 (88 characters);
  // empty for an empty text or an absent key.
  std::string Sign(std::string_view text) const;

  bool present() const { return state_ != nullptr; }
  // The file the key was loaded from or created at.
  const std::string& path() const;

 private:
  struct State;
  friend Result<Key> LoadOrCreate(const std::string& path);
  friend Result<Key> LoadOrCreateIn(const HeldDir& dir);
  // The key file `rel` in the folder `dir`, both looked up from `at`, shown as `path`; with
  // `make_dir`, the folder is made (0700, with parents) when a key is made.
  static Result<Key> LoadAt(int at, const std::string& dir, const std::string& rel,
                            const std::string& path, bool make_dir);
  friend Key KeyFromPrivateForTest(std::string priv);
  friend Result<Key> KeyFromFileText(std::string_view text);
  std::shared_ptr<const State> state_;
};

// A key file that holds no key (garbled, cut short): its error says what to do with it ("...;
// move it aside: mv -T F F.old (the device will then need pairing again: ...)").
inline const ErrorCode kErrNoKey{"the file holds no device key"};

// The glob of the temporary name a new key file is written under, beside the key file.
inline constexpr const char* kTempGlob = ".device.key.??????";

// Loads the key at `path`, or creates it when the file does not exist.
Result<Key> LoadOrCreate(const std::string& path);
// The same for "device.key" in the folder held open (the data directory): read, tightened and
// made beneath its descriptor; errors and path() name it by the folder's shown path.
Result<Key> LoadOrCreateIn(const HeldDir& dir);

// The key held in a key file's text (white space around it ignored, line breaks inside
// skipped): "not base64: ..." or "expected 64 key bytes, found N" when it holds none.
Result<Key> KeyFromFileText(std::string_view text);

// The first 16 lower-case hex digits of SHA-256 over the decoded 32 public-key bytes;
// empty when the (trimmed) text is not padded standard base64 of exactly 32 bytes.
std::string FingerprintOf(std::string_view public_key);

// Test hook: a key over arbitrary private bytes (any length), without a file.
Key KeyFromPrivateForTest(std::string priv);

}  // namespace vesk::devkey
