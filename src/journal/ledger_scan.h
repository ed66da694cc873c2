// Reading the ledger a line at a time, in bounded memory.
//
// The ledger is read the way Go's encoding/json reads each line into an entry record:
// the whole line must be one valid JSON value (depth at most 10000); a top-level null is an
// empty entry, any other non-object is not an entry; member names match the six fields
// ignoring case ("TIME" sets the time); a later duplicate member wins, null leaves a
// field as it was, and a number, bool, array or object for a field makes the line not
// parse; unknown members of any shape are ignored. String values are decoded with Go's
// rules: each invalid UTF-8 byte and each unpaired surrogate escape becomes U+FFFD.
//
// The scanner never holds a whole line: it records where each field's text lies in the
// file and decodes it afterwards from its buffer, or re-reads it when it has already left
// the buffer. So a chain check of any ledger runs in constant memory. Written by hand
// because a DOM parser holds the whole line and is several times slower on this path.
//
// Thread-safety: none; one scanner per read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "journal/journal.h"

namespace vesk::journal::internal {

// Reads up to n bytes at offset off into buf: the count, 0 at the end, -errno on failure.
using ReadAtFn = std::function<ssize_t(char* buf, size_t n, uint64_t off)>;

// A forward byte stream over a ReadAtFn with a fixed buffer.
class ByteStream {
 public:
  ByteStream(ReadAtFn read, uint64_t start, size_t buffer_size);

  // The next byte, or -1 at the end of the data or after a read error.
  int Peek() {
    if (cur_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(*cur_);
  }
  void Next() { ++cur_; }  // only after Peek() >= 0
  uint64_t pos() const { return buf_off_ + static_cast<uint64_t>(cur_ - buf_.data()); }
  // The buffered bytes from pos() on (possibly none).
  std::string_view Window() const { return {cur_, static_cast<size_t>(end_ - cur_)}; }
  void Advance(size_t n) { cur_ += n; }
  // The bytes [begin, end) when they are all still in the buffer, else nullptr.
  const char* Buffered(uint64_t begin, uint64_t end) const;
  // The errno of a failed read, or 0.
  int error() const { return error_; }
  const ReadAtFn& reader() const { return read_; }

 private:
  bool Fill();

  ReadAtFn read_;
  std::vector<char> buf_;
  uint64_t buf_off_;
  const char* cur_;
  const char* end_;
  bool eof_ = false;
  int error_ = 0;
};

// Where a string value lies in the stream (between its quotes).
struct Span {
  uint64_t begin = 0;
  uint64_t end = 0;
  bool plain = false;  // no escapes and only ASCII: the bytes are the decoded text
};

enum Field { kTime, kAction, kDetail, kDecision, kPrev, kHash, kFieldCount };

struct RawLine {
  std::array<Span, kFieldCount> fields;
  std::array<bool, kFieldCount> set{};
};

// Parses one line from the stream's position up to (not including) the next "\n" or the
// end. On success the stream stands at the "\n" or the end. On failure it stands somewhere
// inside the line: call SkipLine.
bool ParseLine(ByteStream& s, RawLine& out);
// Moves past the next "\n" (or to the end).
void SkipLine(ByteStream& s);

// Receives decoded bytes (a non-owning callable reference, cheap to pass).
class Sink {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cv_t<F>, Sink>) Sink(F& f)  // NOLINT: implicit on purpose
      : obj_(&f), call_([](void* o, std::string_view piece) { (*static_cast<F*>(o))(piece); }) {}
  void operator()(std::string_view piece) const { call_(obj_, piece); }

 private:
  void* obj_;
  void (*call_)(void*, std::string_view);
};
// Decodes a span recorded by ParseLine from the same stream (re-reading it when needed).
// Returns false only when a re-read fails.
bool DecodeSpan(ByteStream& s, const RawLine& line, Field f, Sink sink);
// Decodes into a string, giving up (false) once it would exceed max_len bytes.
bool DecodeField(ByteStream& s, const RawLine& line, Field f, std::string& out,
                 size_t max_len = SIZE_MAX);

// Where a chain check stands: the byte offset it has read up to, the entries before it
// and the hash that the next entry must name as "prev".
struct ChainPoint {
  uint64_t offset = 0;
  int64_t entries = 0;
  std::string last = "genesis";
};

// The chain check: index -1 when every entry links and hashes, else the 0-based index of
// the first bad entry (empty lines not counted), which starts at byte bad_at; read_errno
// set when the data could not be read. Started from `from` (a point a previous check
// reached, at a line boundary) it checks only what follows it; `end` is where a check
// that holds ends.
struct ChainCheck {
  int64_t index = -1;
  int read_errno = 0;
  uint64_t bad_at = 0;
  ChainPoint end;
};
ChainCheck CheckChain(const ReadAtFn& read, size_t buffer_size, ChainPoint from = {});

// Calls `each` for every line that parses, in order. Returns the errno of a failed read, or 0.
int ForEachLine(const ReadAtFn& read, size_t buffer_size,
                const std::function<void(ByteStream&, const RawLine&)>& each);

// The entry a parsed line holds.
Entry DecodeEntry(ByteStream& s, const RawLine& raw);

// Reads from memory (tests, fuzzers, benchmarks); `data` must outlive the reader.
ReadAtFn MemoryReader(std::string_view data);

// SHA-256 of the ledger's hash input, fed piece by piece; the context is reused.
class ChainHasher {
 public:
  ChainHasher();
  ~ChainHasher();
  ChainHasher(const ChainHasher&) = delete;
  ChainHasher& operator=(const ChainHasher&) = delete;
  void Begin();
  void Update(std::string_view data);
  std::string HexFinal();  // 64 lower-case hex digits

 private:
  void* ctx_;
};

}  // namespace vesk::journal::internal
