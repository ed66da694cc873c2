// Cheap reads of the ledger for the dashboard, which checks the chain on every status
// poll and every ledger view.
//
// ChainCache gives exactly what journal::Journal::Verify gives, without parsing the whole
// ledger each time: it remembers how far the chain was verified (a byte offset at a line
// boundary, the number of entries before it and the last hash), the SHA-256 of the file's
// bytes up to that offset and the file's identity (device and inode). The next check
// re-hashes that prefix (no JSON parsing) and verifies only the lines after it when hash,
// identity and a size no smaller than the offset all hold; otherwise it starts over from
// the first line. An in-place edit of an old line changes the prefix hash, so it is found
// at its index as by a full check.
//
// The check reads without the journal's lock. A line still being appended can look torn;
// when the first bad line is the unterminated last one, the answer is taken from the
// journal's own (locked) Verify instead.
//
// TailEntries reads the last n entries from the end of the file backwards, with the
// journal's line rules (empty lines and lines that do not parse are skipped), so its cost
// follows n, not the ledger's length.
//
// Thread-safety: ChainCache's methods may be called from any thread (one mutex).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "journal/journal.h"

namespace vesk::server::internal {

class ChainCache {
 public:
  // `fallback` is consulted for a torn last line (may be null).
  journal::VerifyResult Verify(const std::string& path, journal::View* fallback);

 private:
  std::mutex mu_;
  bool valid_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t offset_ = 0;                            // verified bytes, ending at a line boundary
  int64_t entries_ = 0;                            // entries in those bytes
  std::string last_hash_;                          // hash of the last of them ("genesis" when none)
  std::array<unsigned char, 32> prefix_digest_{};  // SHA-256 of bytes [0, offset_)
};

// The last n entries (n <= 0: all), oldest first; empty when the file cannot be read.
std::vector<journal::Entry> TailEntries(const std::string& path, int n);

}  // namespace vesk::server::internal
