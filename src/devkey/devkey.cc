/*
 * Loads, creates and uses the device's Ed25519 key. LoadOrCreate and LoadOrCreateIn both lead into
 * Key::LoadAt. LoadAt either reads the key file, tightens its mode to 0600 and parses it through
 * KeyFromFileText, ParseKeyText and DecodeStd, or, when the file does not exist, draws a random
 * seed, derives the public half with OpenSSL and writes both through WriteNewKeyFile. Every copy
 * of a Key shares one State holding the 64 private bytes and the OpenSSL key built from their
 * first 32. Public, Fingerprint and Sign only read that State, and answer the empty text when it
 * is absent or not 64 bytes long.
 */
#include "devkey/devkey.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/advice.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"

namespace vesk::devkey {
namespace {

// The private bytes are the seed (bytes 0..31) then the public key (bytes 32..63), so Public reads
// the tail from kSeedSize and PkeyFromSeed the head.
constexpr size_t kSeedSize = 32;
constexpr size_t kPrivateSize = 64;
constexpr size_t kSignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Any length other than 32 yields null; Sign checks for that, so a Key over a short private text
// still exists but signs nothing.
PkeyPtr PkeyFromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

// Padded standard base64 as the platform's own tooling reads it: "\r" and "\n" are skipped
// anywhere, the bits after the last full byte are not checked, and an error names the
// offending byte's offset in the text as given ("illegal base64 data at input byte N").
// The shared strict decoder refuses non-canonical tails and counts a missing pad at the
// end of the text, so key files are read with this one.
Result<std::string> DecodeStd(std::string_view src) {
  // Built once on first call: each byte maps to its 6-bit value in the standard alphabet, and
  // every other byte maps to -1, so '=', '\r', '\n' and junk all fall through to the checks below.
  static const auto kMap = [] {
    std::array<int8_t, 256> m;
    m.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k) m[static_cast<uint8_t>(a[k])] = static_cast<int8_t>(k);
    return m;
  }();
  auto bad = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  // Each pass reads one quantum of four symbols and emits up to three bytes; the text ending
  // before a quantum's first symbol ends the decode, so empty input gives an empty result.
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A text ending mid-quantum is reported j bytes back: 86 symbols stop at j == 2 of the
        // 22nd quantum with si 86, naming byte 84.
        return bad(si - static_cast<size_t>(j));
      }
      char in = src[si++];
      int8_t v = kMap[static_cast<uint8_t>(in)];
      if (v >= 0) {
        dbuf[j] = static_cast<uint8_t>(v);
        continue;
      }
      if (newline(in)) {
        // Stepping j back re-runs the same slot, so line breaks take no symbol position but still
        // advance si, which is why error offsets count them.
        --j;
        continue;
      }
      if (in != '=') return bad(si - 1);
      // '=' in slot 0 or 1 is refused; in slot 2 it must be followed, after any line breaks, by a
      // second '='; in slot 3 it stands alone.
      if (j < 2) return bad(si - 1);
      if (j == 2) {
        while (si < src.size() && newline(src[si])) ++si;
        if (si == src.size()) return bad(src.size());
        // With no line break between, this names the lone '=': a text ending "...=A" fails at byte
        // 86.
        if (src[si] != '=') return bad(si - 1);
        ++si;
      }
      while (si < src.size() && newline(src[si])) ++si;
      // Only line breaks may follow the padding; anything else is named at its own offset, so 88
      // valid characters plus one more '=' fail at byte 88.
      if (si < src.size()) return bad(si);
      // dlen becomes the number of real symbols (2 or 3), so dlen - 1 bytes are kept: two symbols
      // give one byte, three give two.
      dlen = j;
      end = true;
      break;
    }
    // Padded slots stay 0 from dbuf's initializer; the low bits of the last real symbol fall below
    // the kept bytes and are dropped unchecked.
    uint32_t val =
        (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    out.append(bytes, static_cast<size_t>(dlen - 1));
    if (end) return out;
  }
}

Result<std::string> ParseKeyText(std::string_view raw) {
  // Trimming first lets the trailing "\n" the writer adds, and blank lines around the text, pass.
  auto decoded = DecodeStd(text::TrimSpace(raw));
  if (!decoded) return Fail(decoded.error().Wrap("not base64"));
  if (decoded->size() != kPrivateSize) {
    size_t n = decoded->size();
    // A decode of the wrong length is wiped; the error reports only the count.
    crypto::Wipe(*decoded);
    return Fail(fmt::format("expected {} key bytes, found {}", kPrivateSize, n));
  }
  return decoded;
}

// "a/b/device.key" gives "a/b", "device.key" gives "." and "/device.key" gives "/".
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes ".device.key.XXXXXX" (six letters or digits) in the folder `dir` (looked up from `at`),
// as mkostemp does, without following a link: its name in `tmp`.
Result<UniqueFd> MakeTempKeyFile(int at, const std::string& dir, std::string& tmp) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Only EEXIST leads to another name; any other open error returns at once, and 100 collisions in
  // a row end as EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto rnd = crypto::RandomBytes(6);
    if (!rnd) return Fail(rnd.error());
    tmp = dir + "/.device.key.";
    // sizeof kChars - 1 drops the terminating NUL, so each random byte picks one of 62 characters.
    for (unsigned char c : *rnd) tmp += kChars[c % (sizeof kChars - 1)];
    // O_EXCL means an existing entry at that name, link or not, is never opened.
    int fd = ::openat(at, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) return Fail(Error::Sys("open", errno));
  }
  return Fail(Error::Sys("open", EEXIST));
}

// Writes `content` to a fresh temporary file in the folder `dir` (looked up from `at`), flushes
// it and links it into place as `rel` (shown as `path`), which must not exist. The temporary
// file is always removed.
Status WriteNewKeyFile(int at, const std::string& dir, const std::string& rel,
                       const std::string& path, const std::string& content) {
  std::string tmp;
  auto made = MakeTempKeyFile(at, dir, tmp);
  // Errors name the key file itself: the temporary file is only how it is made.
  if (!made) {
    // The temporary open's errno is reported against the key file's shown path.
    return Fail(
        Error::Os("open", path, made.error().sys_errno()).Wrap("cannot create the device key"));
  }
  UniqueFd file = std::move(*made);
  const int fd = file.get();
  // Runs on every exit once the temporary file exists: on failure it drops the partial file, on
  // success the temporary name after linkat has given the data its real one.
  auto remove_tmp = [&] { ::unlinkat(at, tmp.c_str(), 0); };
  // The creation mode is narrowed by the umask, so 0600 is set explicitly.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    remove_tmp();
    return Fail(Error::Os("chmod", path, err).Wrap("cannot create the device key"));
  }
  if (auto w = WriteAll(fd, content); !w) {
    remove_tmp();
    return Fail(
        Error::Os("write", path, w.error().sys_errno()).Wrap("cannot write the device key"));
  }
  // The data is flushed before the real name exists, so that name never points at unflushed
  // content.
  if (::fsync(fd) != 0) {
    int err = errno;
    remove_tmp();
    return Fail(Error::Os("sync", path, err).Wrap("cannot finish the device key"));
  }
  // release hands the descriptor to close so a close error can be reported and UniqueFd does not
  // close it again.
  if (::close(file.release()) != 0) {
    int err = errno;
    remove_tmp();
    return Fail(Error::Os("close", path, err).Wrap("cannot finish the device key"));
  }
  // Unlike a rename, linkat fails with EEXIST when rel already exists, so a key already at rel is
  // never replaced.
  if (::linkat(at, tmp.c_str(), at, rel.c_str(), 0) != 0) {
    int err = errno;
    remove_tmp();
    // Reads as the exclusive create it stands for: "open <path>: file exists".
    return Fail(Error::Os("open", path, err).Wrap("cannot create the device key"));
  }
  remove_tmp();
  // Flushes the folder so the new name is recorded; a failure here is ignored because the key is
  // already in place.
  UniqueFd folder(::openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  return Ok();
}

}  // namespace

// Held through shared_ptr<const State> by every copy of a Key; pkey may be null, and the
// destructor wipes priv when the last copy goes.
struct Key::State {
  std::string path;
  std::string priv;
  PkeyPtr pkey;
  ~State() { crypto::Wipe(priv); }
};

const std::string& Key::path() const {
  // Gives an absent key a lasting object to return a reference to.
  static const std::string kEmpty;
  return state_ ? state_->path : kEmpty;
}

std::string Key::Public() const {
  // Encodes the stored bytes 32..63 as read, not a half derived again from the seed.
  if (!state_ || state_->priv.size() != kPrivateSize) return "";
  return crypto::Base64Encode(std::string_view(state_->priv).substr(kSeedSize));
}

std::string Key::Fingerprint() const {
  if (!state_) return "";
  // Goes through the base64 text and back, so it equals FingerprintOf over the published public
  // key.
  return FingerprintOf(Public());
}

std::string Key::Sign(std::string_view text) const {
  if (!state_ || state_->priv.size() != kPrivateSize || !state_->pkey || text.empty()) return "";
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest here and the one-shot EVP_DigestSign
  // over the whole text.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1) {
    return "";
  }
  unsigned char sig[kSignatureSize];
  size_t len = sizeof sig;
  if (EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1 ||
      len != kSignatureSize) {
    return "";
  }
  return crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string FingerprintOf(std::string_view public_key) {
  auto raw = DecodeStd(text::TrimSpace(public_key));
  if (!raw || raw->size() != 32) return "";
  return crypto::HexEncode(crypto::Sha256(*raw)).substr(0, 16);
}

Key KeyFromPrivateForTest(std::string priv) {
  Key k;
  auto state = std::make_shared<Key::State>();
  // The seed view is cut to at most 32 bytes; a shorter input leaves pkey null, while priv keeps
  // every byte given.
  state->pkey = PkeyFromSeed(std::string_view(priv).substr(0, std::min(priv.size(), kSeedSize)));
  state->priv = std::move(priv);
  k.state_ = std::move(state);
  return k;
}

Result<Key> LoadOrCreate(const std::string& path) {
  if (path.empty()) return Fail("device key path is required");
  // The lookup starts at the current directory, so path serves as both lookup and shown name, and
  // the folder may be made.
  return Key::LoadAt(AT_FDCWD, ParentDir(path), path, path, true);
}

Result<Key> LoadOrCreateIn(const HeldDir& dir) {
  const std::string name = "device.key";
  // With dir.fd set, the folder is "." beneath dir.at() and is never made; otherwise the folder's
  // path is used and may be made.
  return Key::LoadAt(dir.at(), dir.fd ? "." : dir.path, dir.Rel(name), dir.Shown(name), !dir.fd);
}

Result<Key> Key::LoadAt(int at, const std::string& dir, const std::string& rel,
                        const std::string& path, bool make_dir) {
  auto content = ReadFileAt(at, rel, path);
  // Only a missing file leads to creation; any other read error, such as a directory at the path,
  // is returned, so an existing file is never replaced.
  if (!content && content.error().IsNotExist()) {
    // A new identity: 32 random seed bytes and the public key that follows from them.
    auto seed = crypto::RandomBytes(kSeedSize);
    if (!seed) return Fail(seed.error().Wrap("cannot generate a device key"));
    PkeyPtr pkey = PkeyFromSeed(*seed);
    unsigned char pub[32];
    size_t pub_len = sizeof pub;
    // The derived public key must be exactly 32 bytes before it is appended to the seed.
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1 || pub_len != 32) {
      crypto::Wipe(*seed);
      return Fail("cannot generate a device key: ed25519 key derivation failed");
    }
    auto state = std::make_shared<Key::State>();
    state->path = path;
    state->priv = std::move(*seed);
    state->priv.append(reinterpret_cast<const char*>(pub), pub_len);
    state->pkey = std::move(pkey);
    // The folder is made only after a key has been derived, so a failed random draw leaves no
    // folder; on failure here, dropping state wipes priv.
    if (make_dir) {
      if (auto m = MkdirAll(dir, 0700); !m) {
        return Fail(m.error().Wrap("cannot prepare the key directory"));
      }
    }
    // 88 base64 characters for 64 bytes plus "\n" make the 89-byte file; the text is wiped
    // whatever the write's outcome.
    std::string file_text = crypto::Base64Encode(state->priv) + "\n";
    auto written = WriteNewKeyFile(at, dir, rel, path, file_text);
    crypto::Wipe(file_text);
    if (!written) return Fail(written.error());
    Key key;
    key.state_ = std::move(state);
    return key;
  }
  if (!content) {
    // Errors coded kErrNotAFile are returned as they are; every other one gets the "cannot read
    // device key at" prefix.
    if (content.error().Is(kErrNotAFile)) return Fail(content.error());
    return Fail(
        content.error().Wrap(fmt::format("cannot read device key at {}", text::Shown(path))));
  }
  struct stat st;
  if (::fstatat(at, rel.c_str(), &st, 0) != 0) {
    int err = errno;
    crypto::Wipe(*content);
    return Fail(Error::Os("stat", path, err).Wrap("cannot stat device key"));
  }
  // Only the permission bits are compared, so 0644, 0400 and 0700 are all set to exactly 0600,
  // before parsing, so even a file that is then refused is tightened.
  if ((st.st_mode & 0777) != 0600 && ::fchmodat(at, rel.c_str(), 0600, 0) != 0) {
    int err = errno;
    crypto::Wipe(*content);
    return Fail(
        Error::Os("chmod", path, err)
            .Wrap(fmt::format("device key at {} is readable by others and cannot be tightened",
                              text::Shown(path))));
  }
  auto key = KeyFromFileText(*content);
  crypto::Wipe(*content);
  if (!key) {
    // Not a key the agent wrote: moved aside, kept, for a new one.
    const std::string aside = safe::MoveAsideAdvice(path).value_or("move it aside");
    // The text names the file and what to do with it, while the cause kErrNoKey lets callers test
    // with Is; the file itself is left untouched.
    return Fail(Error::WithCause(
        key.error()
                .Wrap(fmt::format("device key at {} is unreadable", text::Shown(path)))
                .message() +
            "; " + text::Shown(aside) + std::string(advice::kNewDeviceKey),
        Error(kErrNoKey)));
  }
  // The cast happens before the Key leaves this function, while only this call holds the State.
  auto state = std::const_pointer_cast<Key::State>(key->state_);
  state->path = path;
  return key;
}

Result<Key> KeyFromFileText(std::string_view text) {
  auto priv = ParseKeyText(text);
  if (!priv) return Fail(priv.error());
  auto state = std::make_shared<Key::State>();
  // Sign uses the key derived here from bytes 0..31, while Public reports the stored bytes 32..63.
  state->pkey = PkeyFromSeed(std::string_view(*priv).substr(0, kSeedSize));
  state->priv = std::move(*priv);
  Key key;
  key.state_ = std::move(state);
  return key;
}

}  // namespace vesk::devkey
