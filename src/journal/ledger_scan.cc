/*
 * Parses ledger lines as JSON objects with a hand-written scanner over ByteStream, a forward
 * reader that fills a fixed buffer from a ReadAtFn at absolute offsets. ParseLine validates one
 * line and records, for each known field, only a Span of stream offsets. DecodeSpan and
 * DecodeField later turn a span into decoded text, taken from the buffer while it is still there
 * or read again through a second stream. ScanLines runs ParseLine and SkipLine over each line and
 * hands the results to a callback. CheckChain uses it to verify the prev and hash links with
 * ChainHasher's SHA-256, and ForEachLine uses it to pass each parsed line on.
 */
#include "journal/ledger_scan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vesk::journal::internal {
namespace {

constexpr int kMaxDepth = 10000;  // Go's limit on nesting
// Indexed by Field, so the order here must stay that of the enum from kTime to kHash; MatchKey
// returns the index it finds as the field number.
constexpr std::string_view kFieldNames[kFieldCount] = {"time",     "action", "detail",
                                                       "decision", "prev",   "hash"};

// Newline is not whitespace here, so skipping whitespace never crosses into the next line.
bool IsWs(int c) { return c == ' ' || c == '\t' || c == '\r'; }

void SkipWs(ByteStream& s) {
  while (IsWs(s.Peek())) s.Next();
}

// Consumes c only on a match and leaves the stream untouched otherwise; the cast makes bytes above
// 0x7F compare with Peek()'s unsigned value, and Peek()'s -1 at the end never matches.
bool Expect(ByteStream& s, char c) {
  if (s.Peek() != static_cast<unsigned char>(c)) return false;
  s.Next();
  return true;
}

bool Literal(ByteStream& s, std::string_view word) {
  for (char c : word) {
    if (!Expect(s, c)) return false;
  }
  return true;
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Scans a string from its opening quote to past its closing quote, checking the escapes.
bool ScanString(ByteStream& s, Span& span) {
  // begin is the offset just after the opening quote and end is the offset of the closing quote,
  // so the span holds the raw contents with their escapes.
  if (!Expect(s, '"')) return false;
  span.begin = s.pos();
  span.plain = true;
  for (;;) {
    // Scans the buffered window directly; when it runs out with no stop byte, Advance reaches its
    // end and the next Peek refills.
    std::string_view w = s.Window();
    size_t i = 0;
    for (; i < w.size(); ++i) {
      auto b = static_cast<unsigned char>(w[i]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      if (b >= 0x80) span.plain = false;
    }
    s.Advance(i);
    int c = s.Peek();
    if (c < 0x20) return false;  // end of data, read error or a raw control character
    if (c == '"') {
      span.end = s.pos();
      s.Next();
      return true;
    }
    if (c == '\\') {
      span.plain = false;
      s.Next();
      // Only the escape's shape is checked here; Decode relies on this check to find complete
      // escapes later.
      int e = s.Peek();
      if (e < 0) return false;
      s.Next();
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u':
          for (int k = 0; k < 4; ++k) {
            if (HexValue(s.Peek()) < 0) return false;
            s.Next();
          }
          break;
        default:
          return false;
      }
    }
  }
}

// Checks number syntax without keeping the value. After a leading 0 no digits are read, so for
// "01" it stops at '1', which the caller then rejects as not a separator.
bool ScanNumber(ByteStream& s) {
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  if (s.Peek() == '-') s.Next();
  int c = s.Peek();
  if (c == '0') {
    s.Next();
  } else if (c >= '1' && c <= '9') {
    while (digit(s.Peek())) s.Next();
  } else {
    return false;
  }
  // A fraction and an exponent each need at least one digit, so "1." and "1e+" fail.
  if (s.Peek() == '.') {
    s.Next();
    if (!digit(s.Peek())) return false;
    while (digit(s.Peek())) s.Next();
  }
  c = s.Peek();
  if (c == 'e' || c == 'E') {
    s.Next();
    c = s.Peek();
    if (c == '+' || c == '-') s.Next();
    if (!digit(s.Peek())) return false;
    while (digit(s.Peek())) s.Next();
  }
  return true;
}

// Skips one JSON value of any shape; `depth` is the nesting depth around it.
bool SkipValue(ByteStream& s, int depth) {
  // Open containers are tracked in a fixed bitset rather than by recursion, so deep input cannot
  // exhaust the call stack; bit top-1 says whether '}' or ']' closes the innermost one.
  std::bitset<kMaxDepth + 1> is_object;  // the open containers, innermost last
  int top = 0;
  Span ignored;
  for (;;) {
    // A value.
    int c = s.Peek();
    bool done = true;
    switch (c) {
      case '{':
      case '[':
        // With depth 1, as ParseObjectMembers passes it, at most 9999 containers can be open: a
        // push at top 9999 gives 1 + 9999 + 1 = 10001 and fails.
        if (depth + top + 1 > kMaxDepth) return false;
        is_object[top++] = c == '{';
        s.Next();
        SkipWs(s);
        // An empty container is pushed and popped at once, so done stays true and the loop below
        // continues or closes its parent.
        if (s.Peek() == (c == '{' ? '}' : ']')) {
          s.Next();
          --top;
        } else if (c == '{') {
          if (!ScanString(s, ignored)) return false;
          SkipWs(s);
          if (!Expect(s, ':')) return false;
          SkipWs(s);
          // done false sends the loop back to scan the member's value, or the array's first
          // element, as the next value.
          done = false;
        } else {
          done = false;
        }
        break;
      case '"':
        if (!ScanString(s, ignored)) return false;
        break;
      case 't':
        if (!Literal(s, "true")) return false;
        break;
      case 'f':
        if (!Literal(s, "false")) return false;
        break;
      case 'n':
        if (!Literal(s, "null")) return false;
        break;
      default:
        if (!ScanNumber(s)) return false;
    }
    if (!done) continue;
    // After a value: close containers or move to the next member.
    for (;;) {
      if (top == 0) return true;
      SkipWs(s);
      c = s.Peek();
      if (c == ',') {
        s.Next();
        SkipWs(s);
        if (is_object[top - 1]) {
          if (!ScanString(s, ignored)) return false;
          SkipWs(s);
          if (!Expect(s, ':')) return false;
          SkipWs(s);
        }
        break;
      }
      // Anything other than a comma or the matching closer, including the end of data, fails the
      // value.
      if (c != (is_object[top - 1] ? '}' : ']')) return false;
      s.Next();
      --top;
    }
  }
}

// Decoding of string contents with Go's rules, over memory or over a stream.
struct MemCursor {
  // Both cursors offer done, peek and next, so Decode and its helpers are written once as
  // templates; MemCursor walks bytes still in the buffer.
  const char* p;
  const char* end;
  bool done() const { return p == end; }
  int peek() const { return static_cast<unsigned char>(*p); }
  void next() { ++p; }
};

struct StreamCursor {
  ByteStream& s;
  uint64_t end;
  // Ends at the span's end offset or when the stream yields no byte, so a short or failed re-read
  // stops decoding.
  bool done() { return s.pos() >= end || s.Peek() < 0; }
  int peek() { return s.Peek(); }
  void next() { s.Next(); }
};

// Collects decoded output into chunks of about 4096 bytes before handing them to the sink; the
// destructor flushes the rest.
class Emitter {
 public:
  explicit Emitter(const Sink& sink) : sink_(sink) {}
  ~Emitter() { Flush(); }
  void Byte(char c) {
    buf_ += c;
    if (buf_.size() >= 4096) Flush();
  }
  void Rune(char32_t r) {
    text::AppendRune(buf_, r);
    if (buf_.size() >= 4096) Flush();
  }
  void Flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  // Held by reference, so the Sink passed in must outlive the Emitter.
  const Sink& sink_;
  std::string buf_;
};

template <typename C>
int Read4Hex(C& c) {
  int v = 0;
  for (int k = 0; k < 4 && !c.done(); ++k) {
    int h = HexValue(c.peek());
    if (h < 0) return -1;
    v = v * 16 + h;
    c.next();
  }
  return v;
}

template <typename C>
void SimpleEscape(int e, Emitter& out) {
  switch (e) {
    case 'b':
      out.Byte('\b');
      break;
    case 'f':
      out.Byte('\f');
      break;
    case 'n':
      out.Byte('\n');
      break;
    case 'r':
      out.Byte('\r');
      break;
    case 't':
      out.Byte('\t');
      break;
    default:
      out.Byte(static_cast<char>(e));  // " \ /
  }
}

template <typename C>
void DecodeEscapedU(C& c, Emitter& out) {
  int u = Read4Hex(c);
  for (;;) {
    if (u < 0xD800 || u > 0xDFFF) {
      out.Rune(static_cast<char32_t>(u));
      return;
    }
    // A low surrogate alone, or a high one with no escape after it, is unpaired and gives U+FFFD;
    // the bytes after it are left for Decode.
    if (u >= 0xDC00 || c.done() || c.peek() != '\\') {
      out.Rune(0xFFFD);
      return;
    }
    // A high surrogate followed by another escape.
    c.next();
    int e = c.peek();
    c.next();
    if (e != 'u') {
      out.Rune(0xFFFD);
      SimpleEscape<C>(e, out);
      return;
    }
    int u2 = Read4Hex(c);
    if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
      out.Rune(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
               (static_cast<char32_t>(u2) - 0xDC00));
      return;
    }
    out.Rune(0xFFFD);
    u = u2;  // decoded afresh, as if it came first
  }
}

// One UTF-8 sequence; each byte of an invalid or cut sequence becomes U+FFFD.
template <typename C>
void DecodeUtf8(C& c, Emitter& out) {
  int b0 = c.peek();
  c.next();
  int need;
  // lo and hi bound the next continuation byte. The first one is narrowed for E0, ED, F0 and F4,
  // which rejects overlong forms, encoded surrogates and code points above U+10FFFF; each later
  // one must be 80 to BF.
  int lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a sequence, so they give one U+FFFD and only that
    // byte is consumed.
    out.Rune(0xFFFD);
    return;
  }
  char seq[4] = {static_cast<char>(b0)};
  int got = 0;
  while (got < need && !c.done()) {
    int b = c.peek();
    // The out-of-range byte is not consumed, so the next step decodes it afresh.
    if (b < lo || b > hi) break;
    seq[++got] = static_cast<char>(b);
    c.next();
    lo = 0x80;
    hi = 0xBF;
  }
  if (got == need) {
    for (int k = 0; k <= need; ++k) out.Byte(seq[k]);
    return;
  }
  // E2 82 41 gives two U+FFFD, for E2 and 82, and the next step turns 41 into 'A'.
  for (int k = 0; k <= got; ++k) out.Rune(0xFFFD);
}

template <typename C>
void Decode(C& c, Emitter& out) {
  while (!c.done()) {
    int b = c.peek();
    if (b == '\\') {
      c.next();
      int e = c.peek();
      c.next();
      if (e == 'u') {
        DecodeEscapedU(c, out);
      } else {
        SimpleEscape<C>(e, out);
      }
    } else if (b < 0x80) {
      out.Byte(static_cast<char>(b));
      c.next();
    } else {
      DecodeUtf8(c, out);
    }
  }
}

bool DecodeRawSpan(ByteStream& s, const Span& span, Sink sink) {
  if (span.end <= span.begin) return true;
  if (const char* p = s.Buffered(span.begin, span.end)) {
    // A plain span's bytes are already its decoded text, so they go to the sink as one piece
    // straight from the buffer.
    if (span.plain) {
      sink(std::string_view(p, span.end - span.begin));
      return true;
    }
    MemCursor c{p, p + (span.end - span.begin)};
    Emitter out(sink);
    Decode(c, out);
    return true;
  }
  // The span has left the buffer: read it again.
  ByteStream again(s.reader(), span.begin, 64 * 1024);
  StreamCursor c{again, span.end};
  {
    Emitter out(sink);
    if (span.plain) {
      while (!c.done()) {
        std::string_view w = again.Window();
        size_t n = std::min<uint64_t>(w.size(), span.end - again.pos());
        // The flush keeps the order of output; the window then goes to the sink directly, cut at
        // span.end.
        out.Flush();
        sink(w.substr(0, n));
        again.Advance(n);
      }
    } else {
      Decode(c, out);
    }
  }
  // The Emitter is gone by here, so its output has reached the sink. Success needs no read error
  // and the whole span read.
  return again.error() == 0 && again.pos() >= span.end;
}

// Gives the Field whose name the decoded key equals, trying exact matches before case-folded ones,
// or -1. "TIME" matches no name exactly and folds to kTime.
int MatchKey(ByteStream& s, const Span& key) {
  constexpr size_t kMaxKey = 32;  // longer decoded names cannot fold to a field name
  std::string name;
  bool too_long = false;
  auto collect = [&](std::string_view piece) {
    if (too_long || name.size() + piece.size() > kMaxKey) {
      too_long = true;
      return;
    }
    name.append(piece);
  };
  DecodeRawSpan(s, key, collect);
  if (too_long) return -1;
  for (int f = 0; f < kFieldCount; ++f) {
    if (name == kFieldNames[f]) return f;
  }
  for (int f = 0; f < kFieldCount; ++f) {
    if (text::EqualFold(name, kFieldNames[f])) return f;
  }
  return -1;
}

// Expects the stream on '{'. A known field's string value overwrites its span, so with two
// "action" members the later one is kept.
bool ParseObjectMembers(ByteStream& s, RawLine& out) {
  s.Next();  // {
  SkipWs(s);
  if (s.Peek() == '}') {
    s.Next();
    return true;
  }
  for (;;) {
    Span key;
    if (!ScanString(s, key)) return false;
    SkipWs(s);
    if (!Expect(s, ':')) return false;
    SkipWs(s);
    int f = MatchKey(s, key);
    int c = s.Peek();
    if (f < 0) {
      // Unknown members are skipped whatever their shape, at depth 1 for the enclosing object.
      if (!SkipValue(s, 1)) return false;
    } else if (c == '"') {
      if (!ScanString(s, out.fields[f])) return false;
      out.set[f] = true;
    } else if (c == 'n') {
      if (!Literal(s, "null")) return false;  // null leaves the field as it was
    } else {
      return false;  // a field of the wrong type
    }
    SkipWs(s);
    c = s.Peek();
    // A trailing comma before '}' fails, because the loop then expects a key string.
    if (c != '}' && c != ',') return false;
    s.Next();
    if (c == '}') return true;
    SkipWs(s);
  }
}

}  // namespace

ByteStream::ByteStream(ReadAtFn read, uint64_t start, size_t buffer_size)
    : read_(std::move(read)), buf_(buffer_size ? buffer_size : 1), buf_off_(start) {
  cur_ = end_ = buf_.data();
}

bool ByteStream::Fill() {
  if (eof_) return false;
  // The refill starts at the current position and drops earlier bytes, which is why Buffered can
  // miss an earlier span.
  buf_off_ = pos();
  cur_ = end_ = buf_.data();
  ssize_t n = read_(buf_.data(), buf_.size(), buf_off_);
  // A read of 0 or an error sets eof_, so later Peeks return -1 without calling the reader again;
  // a negative count is stored as its errno.
  if (n <= 0) {
    eof_ = true;
    if (n < 0) error_ = static_cast<int>(-n);
    return false;
  }
  end_ = buf_.data() + n;
  return true;
}

// With buf_off_ 100 and 50 bytes filled, [120, 140) gives the buffer start plus 20 and [90, 110)
// gives nullptr.
const char* ByteStream::Buffered(uint64_t begin, uint64_t end) const {
  uint64_t have = static_cast<uint64_t>(end_ - buf_.data());
  if (begin < buf_off_ || end > buf_off_ + have) return nullptr;
  return buf_.data() + (begin - buf_off_);
}

bool ParseLine(ByteStream& s, RawLine& out) {
  // Resetting out clears set, so fields of an earlier line do not carry over.
  out = RawLine{};
  SkipWs(s);
  int c = s.Peek();
  if (c == '{') {
    if (!ParseObjectMembers(s, out)) return false;
  } else if (c == 'n') {
    if (!Literal(s, "null")) return false;  // Go reads null into a record as nothing
  } else {
    return false;
  }
  SkipWs(s);
  c = s.Peek();
  // A line that ends at the end of data counts only when that end is not a read error.
  return c == '\n' || (c < 0 && s.error() == 0);
}

void SkipLine(ByteStream& s) {
  for (;;) {
    std::string_view w = s.Window();
    // When no '\n' is buffered, the whole window is consumed and Peek refills or reports the end.
    if (const void* nl = std::memchr(w.data(), '\n', w.size())) {
      s.Advance(static_cast<const char*>(nl) - w.data() + 1);
      return;
    }
    s.Advance(w.size());
    if (s.Peek() < 0) return;
  }
}

bool DecodeSpan(ByteStream& s, const RawLine& line, Field f, Sink sink) {
  if (!line.set[f]) return true;
  return DecodeRawSpan(s, line.fields[f], sink);
}

bool DecodeField(ByteStream& s, const RawLine& line, Field f, std::string& out, size_t max_len) {
  out.clear();
  bool fits = true;
  // Once a piece would pass max_len, fits stays false and later pieces are dropped. With max_len 7
  // and pieces of 4 and 5 bytes, out keeps 4 bytes and the result is false.
  auto collect = [&](std::string_view piece) {
    if (!fits || out.size() + piece.size() > max_len) {
      fits = false;
      return;
    }
    out.append(piece);
  };
  bool ok = DecodeSpan(s, line, f, collect);
  return ok && fits;
}

namespace {

// Walks the non-empty lines of the stream: each(parsed, raw, start) is called once per
// line, with the offset where it starts, and returns false to stop. Returns the errno of a
// failed read, or 0.
template <typename F>
int ScanLines(ByteStream& s, F each) {
  for (;;) {
    int c = s.Peek();
    if (c < 0) break;
    // Empty lines are skipped without a callback, so they are not counted as entries.
    if (c == '\n') {
      s.Next();
      continue;
    }
    const uint64_t start = s.pos();
    RawLine raw;
    bool parsed = ParseLine(s, raw);
    // A line cut by a read error is not passed to each; the scan ends and returns the errno.
    if (s.error()) break;  // the line was cut by a failed read
    if (!each(parsed, raw, start)) return 0;
    if (parsed) {
      if (s.Peek() == '\n') s.Next();
    } else {
      // A failed parse leaves the stream inside the line, so the rest of the line is skipped.
      SkipLine(s);
    }
  }
  return s.error();
}

}  // namespace

ChainCheck CheckChain(const ReadAtFn& read, size_t buffer_size, ChainPoint from) {
  ByteStream s(read, from.offset, buffer_size);
  ChainHasher hasher;
  ChainCheck out;
  // Starts as from.last and becomes each verified entry's hash, which the next entry's prev must
  // equal.
  std::string& expected = from.last;
  std::string field;
  int64_t index = from.entries;
  bool broken = false;
  auto feed = [&](std::string_view piece) { hasher.Update(piece); };
  int err = ScanLines(s, [&](bool parsed, const RawLine& raw, uint64_t start) {
    auto bad = [&] {
      broken = true;
      out.bad_at = start;
      return false;
    };
    // prev is decoded with expected's length as the limit, so a longer prev fails early without
    // being held in full.
    if (!parsed || !DecodeField(s, raw, kPrev, field, expected.size()) || field != expected) {
      return bad();
    }
    // For prev "genesis", time "t", action "a", an absent detail and decision "d", the hash input
    // is "genesis|t|a||d".
    hasher.Begin();
    hasher.Update(expected);
    for (Field f : {kTime, kAction, kDetail, kDecision}) {
      hasher.Update("|");
      DecodeSpan(s, raw, f, feed);
    }
    std::string hex = hasher.HexFinal();
    // The stored hash must equal the hex digest exactly; a longer one exceeds the limit and fails.
    if (!DecodeField(s, raw, kHash, field, hex.size()) || field != hex) return bad();
    expected = std::move(hex);
    ++index;
    return true;
  });
  // A read error gives index -1 with read_errno set, so index -1 alone does not mean the chain
  // holds.
  if (err) return {-1, err, 0, {}};
  if (broken) {
    // index counts from.entries plus the entries that passed, which is the index of the bad entry.
    out.index = index;
    return out;
  }
  // This end point can start a later check at the offset, count and last hash reached here.
  out.end = {s.pos(), index, std::move(expected)};
  return out;
}

int ForEachLine(const ReadAtFn& read, size_t buffer_size,
                const std::function<void(ByteStream&, const RawLine&)>& each) {
  ByteStream s(read, 0, buffer_size);
  return ScanLines(s, [&](bool parsed, const RawLine& raw, uint64_t) {
    // Lines that fail to parse are skipped and the scan continues.
    if (parsed) each(s, raw);
    return true;
  });
}

Entry DecodeEntry(ByteStream& s, const RawLine& raw) {
  // DecodeField's results are not checked; with no length limit, a field whose re-read fails holds
  // what was decoded before the failure.
  Entry e;
  DecodeField(s, raw, kTime, e.time);
  DecodeField(s, raw, kAction, e.action);
  DecodeField(s, raw, kDetail, e.detail);
  DecodeField(s, raw, kDecision, e.decision);
  DecodeField(s, raw, kPrev, e.prev);
  DecodeField(s, raw, kHash, e.hash);
  return e;
}

ReadAtFn MemoryReader(std::string_view data) {
  return [data](char* buf, size_t n, uint64_t off) -> ssize_t {
    // An offset at or past the end reads 0, which ByteStream takes as the end of data.
    if (off >= data.size()) return 0;
    size_t k = std::min<size_t>(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    return static_cast<ssize_t>(k);
  };
}

namespace {
const EVP_MD* Sha256Md() {
  // Fetched on first use by a static local initialization and kept for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

ChainHasher::ChainHasher() : ctx_(EVP_MD_CTX_new()) {}
ChainHasher::~ChainHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void ChainHasher::Begin() {
  // Re-initialises the same context for each entry, so one ChainHasher serves a whole check.
  EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr);
}

void ChainHasher::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string ChainHasher::HexFinal() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per digest byte, high nibble first: byte 0x3A gives "3a", and SHA-256's 32 bytes
  // give 64 digits.
  std::string hex(2 * n, '0');
  for (unsigned i = 0; i < n; ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace vesk::journal::internal
