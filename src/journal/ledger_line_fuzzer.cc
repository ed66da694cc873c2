// Fuzzes the ledger reader. Invariants: the chain check and the entries read do not depend
// on where the read buffer's boundaries fall, and an entry read back from its own encoded
// line is the same entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "journal/ledger_scan.h"

namespace {

using vesk::journal::Entry;
namespace internal = vesk::journal::internal;

std::vector<Entry> ReadAll(const std::string& data, size_t buffer) {
  std::vector<Entry> out;
  internal::ForEachLine(internal::MemoryReader(data), buffer,
                        [&](internal::ByteStream& s, const internal::RawLine& raw) {
                          out.push_back(internal::DecodeEntry(s, raw));
                        });
  return out;
}

bool Same(const Entry& a, const Entry& b) {
  return a.time == b.time && a.action == b.action && a.detail == b.detail &&
         a.decision == b.decision && a.prev == b.prev && a.hash == b.hash;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const int64_t want = internal::CheckChain(internal::MemoryReader(input), 1 << 16).index;
  const std::vector<Entry> entries = ReadAll(input, 1 << 16);
  for (size_t buffer : {1, 3, 17}) {
    if (internal::CheckChain(internal::MemoryReader(input), buffer).index != want) std::abort();
    std::vector<Entry> again = ReadAll(input, buffer);
    if (again.size() != entries.size()) std::abort();
    for (size_t i = 0; i < again.size(); ++i) {
      if (!Same(again[i], entries[i])) std::abort();
    }
  }
  for (const Entry& e : entries) {
    std::vector<Entry> back = ReadAll(vesk::journal::EncodeLine(e) + "\n", 1 << 16);
    if (back.size() != 1 || !Same(back[0], e)) std::abort();
  }
  return 0;
}
