#include "server/ledger.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "journal/ledger_scan.h"

namespace vesk::server::internal {
namespace scan = journal::internal;
namespace {

constexpr size_t kScanBuffer = 256 * 1024;
constexpr size_t kHashChunk = 1 << 20;

scan::ReadAtFn FdReader(int fd, uint64_t limit = UINT64_MAX) {
  return [fd, limit](char* buf, size_t n, uint64_t off) -> ssize_t {
    if (off >= limit) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, limit - off));
    for (;;) {
      ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
      if (r >= 0) return r;
      if (errno != EINTR) return -errno;
    }
  };
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx NewSha256() {
  MdCtx c(EVP_MD_CTX_new());
  EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  return c;
}

// Feeds bytes [from, to) of fd into ctx; the errno of a failed read, or 0.
int HashRange(int fd, EVP_MD_CTX* ctx, uint64_t from, uint64_t to, std::vector<char>& buf) {
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
    ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(from));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return EIO;  // the file shrank while it was read
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(r));
    from += static_cast<uint64_t>(r);
  }
  return 0;
}

std::array<unsigned char, 32> Snapshot(EVP_MD_CTX* ctx) {
  std::array<unsigned char, 32> out{};
  MdCtx copy(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(copy.get(), ctx);
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &len);
  return out;
}

// True when a "\n" follows `from` in the file.
bool HasNewlineAfter(int fd, uint64_t from) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::pread(fd, buf, sizeof buf, static_cast<off_t>(from));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<size_t>(r))) return true;
    from += static_cast<uint64_t>(r);
  }
}

}  // namespace

journal::VerifyResult ChainCache::Verify(const std::string& path, journal::View* fallback) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) {
    std::lock_guard<std::mutex> g(mu_);
    valid_ = false;
    return {-1, fd.error()};
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return {-1, Error::Os("stat", path, errno)};
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::lock_guard<std::mutex> g(mu_);
  std::vector<char> buf(kHashChunk);
  MdCtx sha = NewSha256();
  uint64_t start = 0;
  int64_t index = 0;
  std::string expected = "genesis";
  if (valid_ && st.st_dev == dev_ && st.st_ino == ino_ && size >= offset_) {
    if (int err = HashRange(fd->get(), sha.get(), 0, offset_, buf)) {
      valid_ = false;
      return {-1, Error::Os("read", path, err)};
    }
    if (Snapshot(sha.get()) == prefix_digest_) {
      start = offset_;
      index = entries_;
      expected = last_hash_;
    } else {
      sha = NewSha256();
    }
  }

  // The chain check of journal::internal::CheckChain, from `start`.
  scan::ByteStream s(FdReader(fd->get()), start, kScanBuffer);
  scan::ChainHasher hasher;
  std::string field;
  auto feed = [&](std::string_view piece) { hasher.Update(piece); };
  uint64_t safe_offset = start;
  int64_t safe_entries = index;
  std::string safe_hash = expected;
  int64_t bad = -1;
  uint64_t bad_at = 0;
  for (;;) {
    int c = s.Peek();
    if (c < 0) break;
    if (c == '\n') {
      s.Next();
      if (safe_offset == s.pos() - 1) safe_offset = s.pos();
      continue;
    }
    const uint64_t line_start = s.pos();
    scan::RawLine raw;
    bool good = scan::ParseLine(s, raw);
    if (!good && s.error()) break;
    if (good) {
      good = scan::DecodeField(s, raw, scan::kPrev, field, expected.size()) && field == expected;
    }
    if (good) {
      hasher.Begin();
      hasher.Update(expected);
      for (scan::Field f : {scan::kTime, scan::kAction, scan::kDetail, scan::kDecision}) {
        hasher.Update("|");
        scan::DecodeSpan(s, raw, f, feed);
      }
      std::string hex = hasher.HexFinal();
      good = scan::DecodeField(s, raw, scan::kHash, field, hex.size()) && field == hex;
      if (good) expected = std::move(hex);
    }
    if (s.error()) break;
    if (!good) {
      bad = index;
      bad_at = line_start;
      break;
    }
    ++index;
    if (s.Peek() == '\n') {
      s.Next();
      if (safe_offset == line_start) {
        safe_offset = s.pos();
        safe_entries = index;
        safe_hash = expected;
      }
    }
  }
  if (int err = s.error()) {
    valid_ = false;
    return {-1, Error::Os("read", path, err)};
  }

  if (int err = HashRange(fd->get(), sha.get(), start, safe_offset, buf)) {
    valid_ = false;
    return {-1, Error::Os("read", path, err)};
  }
  valid_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = safe_offset;
  entries_ = safe_entries;
  last_hash_ = safe_hash;
  prefix_digest_ = Snapshot(sha.get());

  if (bad >= 0 && fallback && !HasNewlineAfter(fd->get(), bad_at)) {
    // The last line has no end yet: it may be an entry being written right now.
    return fallback->Verify();
  }
  return {bad, std::nullopt};
}

std::vector<journal::Entry> TailEntries(const std::string& path, int n) {
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return {};
  const int f = fd->get();

  std::vector<journal::Entry> out;  // newest first while collecting
  auto take = [&](uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    size_t buf_size = static_cast<size_t>(std::clamp<uint64_t>(end - begin + 1, 64, 64 * 1024));
    scan::ByteStream s(FdReader(f, end), begin, buf_size);
    scan::RawLine raw;
    if (!scan::ParseLine(s, raw)) return;
    journal::Entry e;
    scan::DecodeField(s, raw, scan::kTime, e.time);
    scan::DecodeField(s, raw, scan::kAction, e.action);
    scan::DecodeField(s, raw, scan::kDetail, e.detail);
    scan::DecodeField(s, raw, scan::kDecision, e.decision);
    scan::DecodeField(s, raw, scan::kPrev, e.prev);
    scan::DecodeField(s, raw, scan::kHash, e.hash);
    out.push_back(std::move(e));
  };

  std::vector<char> block(64 * 1024);
  uint64_t line_end = static_cast<uint64_t>(st.st_size);
  uint64_t pos = line_end;  // bytes before pos are still to be scanned
  while (pos > 0 && (n <= 0 || out.size() < static_cast<size_t>(n))) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), pos));
    uint64_t from = pos - want;
    ssize_t r;
    do {
      r = ::pread(f, block.data(), want, static_cast<off_t>(from));
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(want)) return {};
    for (size_t i = want; i-- > 0;) {
      if (block[i] != '\n') continue;
      take(from + i + 1, line_end);
      line_end = from + i;
      if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
    }
    pos = from;
  }
  if (pos == 0 && (n <= 0 || out.size() < static_cast<size_t>(n))) take(0, line_end);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace vesk::server::internal
