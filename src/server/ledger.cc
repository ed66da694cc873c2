/*
 * Serves the dashboard's ledger reads. ChainCache::Verify lets one check run at a time; callers
 * that arrive meanwhile wait and share its result. Check picks one of three paths: reuse the last
 * passed result, scan only the lines past the saved chain point, or scan from the first line. The
 * fields describing the last passed check carry over between calls and are touched only by the one
 * running check. TailEntries walks the file backwards in 64 KiB blocks and decodes each line it
 * passes.
 */
#include "server/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fs.h"
#include "journal/ledger_scan.h"

namespace vesk::server::internal {
namespace scan = journal::internal;
namespace {

constexpr size_t kScanBuffer = 256 * 1024;

// The reader never reads at or past `limit`, so a ledger growing during a scan is read only up to
// the size found. EINTR is retried and any other failure is returned as a negative errno.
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

// True when a "\n" lies in the bytes [from, to) of the file.
bool HasNewlineIn(int fd, uint64_t from, uint64_t to) {
  char buf[64 * 1024];
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, to - from));
    ssize_t r = ::pread(fd, buf, want, static_cast<off_t>(from));
    if (r < 0 && errno == EINTR) continue;
    // A read error or an early end of file answers false, as if no newline were there.
    if (r <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<size_t>(r))) return true;
    from += static_cast<uint64_t>(r);
  }
  return false;
}

}  // namespace

journal::VerifyResult ChainCache::Verify(const HeldFile& ledger, journal::Journal* writer,
                                         Time now) {
  std::unique_lock<std::mutex> lk(mu_);
  // The waiter records the finished count and wakes once it changes, then returns that check's
  // result instead of running its own.
  if (running_) {
    const uint64_t running = finished_;
    done_.wait(lk, [&] { return finished_ != running; });
    return shared_;
  }
  running_ = true;
  // The lock is dropped during the check so other callers can queue; running_ keeps a second check
  // from starting.
  lk.unlock();
  journal::VerifyResult r = Check(ledger, writer, now);
  lk.lock();
  shared_ = r;
  ++finished_;
  running_ = false;
  done_.notify_all();
  return r;
}

journal::VerifyResult ChainCache::Check(const HeldFile& ledger, journal::Journal* writer,
                                        Time now) {
  const std::string& path = ledger.path;
  // The writer's mark is taken before the file is looked at: an outside change that the
  // writer notices later raises its count past the one kept here.
  journal::WriterMark mark;
  if (writer) mark = writer->Mark();
  // The shortcuts below stand on the last passed check, and only while its full check
  // from the first line is recent (see the header comment).
  const bool was_passed =
      std::exchange(passed_, false) && now >= full_at_ && now - full_at_ <= trust_for_;
  struct stat st;
  if (was_passed && ::fstatat(ledger.at(), ledger.rel.c_str(), &st, 0) == 0 &&
      journal::FileIdentity::Of(st) == seen_) {  // unchanged: no need to even open it
    passed_ = true;
    return {-1, std::nullopt};
  }

  auto fd = OpenRegularFileAt(ledger.at(), ledger.rel, path, O_RDONLY);
  if (!fd) return {-1, fd.error()};
  if (::fstat(fd->get(), &st) != 0) return {-1, Error::Os("stat", path, errno)};
  const journal::FileIdentity found = journal::FileIdentity::Of(st);

  scan::ChainPoint from;
  if (was_passed) {
    if (found == seen_) {
      passed_ = true;
      return {-1, std::nullopt};
    }
    // Resuming from end_ needs four things: the file exactly as the writer left it, no new outside
    // change counted, the same file, and no shrink below where the last check ended.
    const bool only_our_appends = mark.left && found == *mark.left &&
                                  mark.outside_changes == outside_seen_ && found.SameFile(seen_) &&
                                  found.size >= end_.offset;
    if (only_our_appends) from = end_;
  }
  // Only a scan from offset 0 renews full_at_.
  const bool full = from.offset == 0;

  scan::ChainCheck check = scan::CheckChain(FdReader(fd->get(), found.size), kScanBuffer, from);
  if (check.read_errno) return {-1, Error::Os("read", path, check.read_errno)};
  // A negative index means no bad line; the state needed for the next resumption is kept.
  if (check.index < 0) {
    passed_ = true;
    seen_ = found;
    end_ = std::move(check.end);
    outside_seen_ = mark.outside_changes;
    if (full) full_at_ = now;
    return {-1, std::nullopt};
  }
  // If no newline follows the start of the first bad line, that line may still be mid-append, so
  // the writer's locked Verify answers instead.
  if (writer && !HasNewlineIn(fd->get(), check.bad_at, found.size)) {
    // The last line has no end yet: it may be an entry being written right now.
    return writer->Verify();
  }
  return {check.index, std::nullopt};
}

std::vector<journal::Entry> TailEntries(const HeldFile& ledger, int n) {
  auto fd = OpenRegularFileAt(ledger.at(), ledger.rel, ledger.path, O_RDONLY);
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return {};
  const int f = fd->get();

  std::vector<journal::Entry> out;  // newest first while collecting
  auto take = [&](uint64_t begin, uint64_t end) {
    if (begin >= end) return;
    // The buffer holds the line plus one byte, clamped to between 64 bytes and 64 KiB.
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
    // A short read, as from a file that shrank meanwhile, gives up with an empty result.
    if (r != static_cast<ssize_t>(want)) return {};
    // Each newline found going backwards ends the previous line, whose text runs from just after
    // it to line_end.
    for (size_t i = want; i-- > 0;) {
      if (block[i] != '\n') continue;
      take(from + i + 1, line_end);
      line_end = from + i;
      if (n > 0 && out.size() >= static_cast<size_t>(n)) break;
    }
    pos = from;
  }
  // The first line has no newline before it, so it is taken only once the scan reaches offset 0.
  if (pos == 0 && (n <= 0 || out.size() < static_cast<size_t>(n))) take(0, line_end);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace vesk::server::internal
