// Cheap reads of the ledger for the dashboard, which checks the chain on every status
// poll and every ledger view.
//
// ChainCache gives what journal::Journal::Verify gives without reading the whole ledger
// on every call:
// - Callers that arrive while a check runs wait for it and share its result.
// - After a check has passed, a call that finds the file's identity (device, inode, size,
//   mtime and ctime with nanoseconds) equal to what that check saw keeps its result
//   without reading the file.
// - The journal's writer records the identity it leaves the file with after each of its
//   own appends, and counts the times it found the file changed by someone else before an
//   append (journal::WriterMark). When a call finds the file exactly as the writer left
//   it, and the writer has found no outside change since the last passed check, only the
//   lines after the offset that check reached are checked, from the chain state it
//   reached.
// - Anything else gets the full check from the first line: a failed or unreadable last
//   check, growth that the writer did not make (an append by another process), an edit in
//   place (with or without a change of size, followed by an append of ours or not), a file
//   moved, replaced or truncated.
//
// An unchanged identity does not prove unchanged bytes. An outside edit that keeps the
// size and lands within the same timestamp tick as one of our own appends (or as the last
// passed check's view of the file) leaves it as it was; so does a store through a shared
// mapping into a page that an earlier store had already made dirty (the kernel updates the
// times only when a clean page is first written). Both shortcuts are therefore trusted for
// a bounded time only: once the last full check is older than the trust interval (10
// minutes unless the constructor says otherwise), the next call checks the whole file
// whatever the identity says. A clock that went backwards also ends the trust. The
// start-up (the first call of a fresh cache) and the self-check (Journal::Verify) always
// check fully.
//
// The check reads without the journal's lock, up to the size it found. A line still
// being appended can look torn: when the first bad line is unterminated within that size,
// the answer is taken from the journal's own (locked) Verify instead.
//
// TailEntries reads the last n entries from the end of the file backwards, with the
// journal's line rules (empty lines and lines that do not parse are skipped), so its cost
// follows n, not the ledger's length.
//
// Thread-safety: ChainCache's methods may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "journal/journal.h"
#include "journal/ledger_scan.h"

namespace vesk::server::internal {

class ChainCache {
 public:
  static constexpr Duration kTrustFor = std::chrono::minutes(10);

  explicit ChainCache(Duration trust_for = kTrustFor) : trust_for_(trust_for) {}

  // `writer` is the process's journal writer of `path` (may be null: then every call that
  // finds the file changed checks it fully and a torn last line is reported as it is).
  // `now` is the caller's clock, which times the trust in the last full check.
  // The ledger is opened as `ledger` says: beneath the folder it is held in.
  journal::VerifyResult Verify(const HeldFile& ledger, journal::Journal* writer, Time now);
  journal::VerifyResult Verify(const std::string& path, journal::Journal* writer, Time now) {
    return Verify(HeldFile::ByPath(path), writer, now);
  }

 private:
  // One check; only ever run by one caller at a time.
  journal::VerifyResult Check(const HeldFile& ledger, journal::Journal* writer, Time now);

  const Duration trust_for_;

  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  uint64_t finished_ = 0;  // checks completed so far
  journal::VerifyResult shared_;

  // The last passed check, touched only by the running check (handed on through mu_).
  bool passed_ = false;
  journal::FileIdentity seen_;         // the file as that check found it
  journal::internal::ChainPoint end_;  // where it ended
  uint64_t outside_seen_ = 0;          // the writer's count of outside changes before it
  Time full_at_{};                     // when the last passed check from the first line began
};

// The last n entries (n <= 0: all), oldest first; empty when the file cannot be read.
std::vector<journal::Entry> TailEntries(const HeldFile& ledger, int n);
inline std::vector<journal::Entry> TailEntries(const std::string& path, int n) {
  return TailEntries(HeldFile::ByPath(path), n);
}

}  // namespace vesk::server::internal
