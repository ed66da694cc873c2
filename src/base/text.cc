/*
 * Decodes and encodes UTF-8, checks and repairs it, renders text for display (Shown, ShownLines,
 * Quote, ShellQuoted), and provides lexical path, case, trimming, glob and splitting helpers.
 * DecodeRune is the shared step under almost every function: it reports a byte that starts no
 * valid sequence as U+FFFD with length 1. Callers tell that apart from a real U+FFFD in the text,
 * which decodes with length 3, by testing both the value and the length. WhatShownEscapes
 * classifies runes the same way Shown escapes them, so the two must change together. The only
 * shared state is the lazily made locale used for non-ASCII lower-casing.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>

namespace vesk::text {

// Needs i < s.size(), since the first byte is read unchecked. Rejects overlong forms (lead bytes
// C0, C1, and E0 or F0 with a too-small second byte), surrogates (ED with a second byte above 9F)
// and values past U+10FFFF (F4 above 8F, leads F5 and up). For example "\xE2\x82\xAC" gives 0x20AC
// with *len 3.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c0 = b(i);
  if (c0 < 0x80) {
    *len = 1;
    return c0;
  }
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && cont(i + 1)) {
      *len = 2;
      return ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n >= 3 && cont(i + 1) && cont(i + 2)) {
      uint8_t c1 = b(i + 1);
      // E0 80 80 would be an overlong zero and ED A0 80 would be the surrogate U+D800, so both
      // fall through to the replacement.
      bool ok = !(c0 == 0xE0 && c1 < 0xA0) && !(c0 == 0xED && c1 > 0x9F);
      if (ok) {
        *len = 3;
        return ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
      }
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint8_t c1 = b(i + 1);
      bool ok = !(c0 == 0xF0 && c1 < 0x90) && !(c0 == 0xF4 && c1 > 0x8F);
      if (ok) {
        *len = 4;
        return ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
               (b(i + 3) & 0x3F);
      }
    }
  }
  *len = 1;
  // A truncated or broken sequence consumes one byte only, so the byte after it gets its own
  // chance: "\xC3A" gives U+FFFD with length 1, then 'A'.
  return 0xFFFD;
}

// Chooses the length from the value's magnitude; for example 0xE9 becomes C3 A9 and 0x20AC becomes
// E2 82 AC.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Only a length-1 U+FFFD fails; a real U+FFFD encoded as EF BF BD passes.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t c = DecodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

// Each undecodable byte becomes EF BF BD, and valid sequences are copied byte for byte: "a\xFFb"
// becomes "a\xEF\xBF\xBDb". Each replacement grows one byte to three, hence the small headroom in
// the reservation.
std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = DecodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Printable in the sense of Go's unicode.IsPrint, close enough for quoting: controls,
// surrogates, non-characters, format characters and separators other than the ASCII space
// are escaped.
bool IsPrintRune(char32_t c) {
  // The order matters: once controls are excluded, the c < 0x7F test accepts all printable ASCII,
  // the space included.
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0xA0) return false;  // C1 controls and no-break space
  if (c == 0xAD) return false;               // soft hyphen
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c == 0xFFFE || c == 0xFFFF) return false;
  if (c > 0x10FFFF) return false;
  // Planes 15 and 16, whose code points start at 0xF0000, are treated as unprintable.
  if (c >= 0xF0000) return false;
  return true;
}

// Lower-case hex digits, indexed by a nibble.
const char kHex[] = "0123456789abcdef";

// The characters of Unicode's general category Cf (format: invisible, such as the bidirectional
// controls that turn the text after them around, zero-width spaces and joiners, the word joiner,
// the byte-order mark and the language tags), and the line and paragraph separators U+2028 and
// U+2029, which some programs break a line at.
bool IsFormatRune(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // The ranges must stay sorted and disjoint, because the loop stops at the first range that
  // begins above c. For 0x2030, the range {0x2028, 0x202E} is passed and {0x2060, ...} begins
  // above it, so the answer is false.
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& r : kFormat) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

}  // namespace

// Reports which kinds of escape Shown would produce for s, using the same tests. Tab, newline and
// carriage return count as control here even though Shown writes them as \t, \n and \r.
EscapedKinds WhatShownEscapes(std::string_view s) {
  EscapedKinds kinds;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) kinds.control = true;
      ++i;
      continue;
    }
    size_t n;
    const char32_t c = DecodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1) {
      kinds.not_utf8 = true;
    } else if (c <= 0x9F) {
      kinds.control = true;
    } else if (IsFormatRune(c)) {
      kinds.format = true;
    }
    i += n;
  }
  return kinds;
}

// Escapes each line separately and keeps the real newlines between them. A trailing '\n' leaves an
// empty last piece, so "a\tb\n" becomes "a\\tb\n".
std::string ShownLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t at = 0;;) {
    const size_t end = s.find('\n', at);
    out += Shown(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    out += '\n';
    at = end + 1;
  }
}

std::string Shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex_byte = [&out](uint8_t b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0x80) {
      size_t n;
      const char32_t c = DecodeRune(s, i, &n);
      if (c == 0xFFFD && n == 1) {
        hex_byte(b);  // not UTF-8
      } else if (c <= 0x9F) {
        out += "\\u00";  // a C1 control (U+009B alone starts an escape sequence)
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (IsFormatRune(c)) {
        // "\u202e", or "\U000e0001" beyond the first plane.
        const int digits = c > 0xFFFF ? 8 : 4;
        out += digits == 8 ? "\\U" : "\\u";
        // For U+202E the digit count is 4, so the shifts are 12, 8, 4 and 0, giving "202e".
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    if (b >= 0x20 && b != 0x7f) {
      out += static_cast<char>(b);
      continue;
    }
    switch (b) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        hex_byte(b);
    }
  }
  return out;
}

// A non-empty word of plain characters that does not start with '=' is returned bare. Everything
// else, the empty string included (which gives ''), is single-quoted, and each ' becomes '\''
// (close the quote, an escaped quote, reopen): "it's" becomes 'it'\''s'.
std::string ShellQuoted(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@%:,=").find(c) != std::string_view::npos;
  };
  if (!s.empty() && s.front() != '=' && std::all_of(s.begin(), s.end(), plain)) {
    return std::string(s);
  }
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t c = DecodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1) {
      uint8_t b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += n;
    // Inside this switch, continue moves on to the next rune and skips the class tests below;
    // break falls through to them.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintRune(c)) {
      AppendRune(out, c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(c >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(c >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

// Works lexically, without touching the file system: empty components and "." are dropped, and
// ".." removes the component before it. Above the root a ".." is dropped, while a relative path
// keeps it: "a/../../b" gives "../b", "/../x" gives "/x", and "a/.." gives ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  // Only a relative path can end up empty here; a rooted one is at least "/".
  if (out.empty()) return ".";
  return out;
}

// Two empty arguments give "" rather than "."; otherwise the result is cleaned: ("a/", "../b")
// gives "b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return CleanPath(s);
}

// Trailing slashes are ignored, so "a/b/" gives "b", "///" gives "/", and "" gives ".".
std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  if (k != std::string_view::npos) p = p.substr(k + 1);
  return std::string(p);
}

// Keeps everything through the last slash, then cleans it: "/a" gives "/", "a/b/" gives "a/b", and
// a path with no slash gives ".".
std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  std::string_view dir = k == std::string_view::npos ? std::string_view() : p.substr(0, k + 1);
  return CleanPath(dir);
}

namespace {

// A UTF-8 aware character-type locale for the wide-character case functions, without
// touching the process's global locale.
locale_t Utf8Locale() {
  // Made once, by thread-safe static initialization, and never freed. If neither "C.UTF-8" nor the
  // environment's locale can be made, the result is null, and LowerRune then leaves non-ASCII
  // unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t LowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = Utf8Locale();
  if (!loc) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

// Simple case folding for EqualFold: the lower-case form, with a few characters whose
// lower-case forms differ but fold together.
char32_t FoldRune(char32_t c) {
  // These runes need an explicit mapping so that they compare equal to their ordinary letters:
  // EqualFold("ſ", "S") folds both sides to 's'.
  switch (c) {
    case 0x212A:
      return 'k';  // KELVIN SIGN
    case 0x017F:
      return 's';  // LATIN SMALL LETTER LONG S
    case 0x212B:
      return 0xE5;  // ANGSTROM SIGN
    case 0x03C2:
      return 0x03C3;  // final sigma
    default:
      return LowerRune(c);
  }
}

}  // namespace

// Undecodable bytes are copied as they are, so the output is as valid as the input. A lowered rune
// may encode to a different number of bytes than the original.
std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    size_t n;
    char32_t c = DecodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1) {
      out += s[i];
    } else {
      AppendRune(out, LowerRune(c));
    }
    i += n;
  }
  return out;
}

// Only A to Z change; bytes 0x80 and above are left untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Compares rune by rune, and both strings must run out together, so EqualFold("Straße", "STRASSE")
// is false.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    char32_t x = DecodeRune(a, i, &n);
    char32_t y = DecodeRune(b, j, &m);
    if (x != y && FoldRune(x) != FoldRune(y)) return false;
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

// The Unicode White_Space set, including NEL (0x85), the no-break space and U+2000 to U+200A.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into s without copying.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t c = DecodeRune(s, start, &n);
    if (!IsSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    size_t n;
    char32_t c = DecodeRune(s, k, &n);
    if (k + n != end) {  // not a whole rune: treat the last byte alone
      k = end - 1;
      c = DecodeRune(s, k, &n);
    }
    if (!IsSpace(c)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

namespace {

// Matches one character class starting after "[" at pattern[p]. Sets `p` past the "]".
// Returns -1 for a malformed class, else 1 on match and 0 on no match.
int MatchClass(std::string_view pat, size_t& p, char32_t ch) {
  // A class is an optional '^' followed by items, each a rune or a lo-hi range, where a backslash
  // escapes the next rune. An unescaped '-' or ']' where an item is expected makes the class
  // malformed, so "[]" is malformed, while "[a-c]" against 'b' gives 1.
  bool negated = false;
  if (p < pat.size() && pat[p] == '^') {
    negated = true;
    ++p;
  }
  bool matched = false;
  int n = 0;
  while (true) {
    if (p >= pat.size()) return -1;
    // A ']' closes the class only after at least one item.
    if (pat[p] == ']' && n > 0) {
      ++p;
      break;
    }
    auto get = [&](char32_t& out) -> bool {
      if (p >= pat.size()) return false;
      if (pat[p] == '\\') {
        ++p;
        if (p >= pat.size()) return false;
      } else if (pat[p] == '-' || pat[p] == ']') {
        return false;
      }
      size_t len;
      out = DecodeRune(pat, p, &len);
      p += len;
      return true;
    };
    char32_t lo, hi;
    if (!get(lo)) return -1;
    hi = lo;
    if (p < pat.size() && pat[p] == '-') {
      ++p;
      if (!get(hi)) return -1;
    }
    if (lo <= ch && ch <= hi) matched = true;
    ++n;
  }
  // Negation flips the result, so "[^a]" against 'a' gives 0.
  return matched != negated ? 1 : 0;
}

// Checks that the rest of a pattern is well formed (so "a[" never matches).
bool WellFormed(std::string_view pat) {
  // Passes 0 as the rune only to walk past classes and detect malformed ones. A trailing lone
  // backslash is malformed too.
  for (size_t p = 0; p < pat.size();) {
    char c = pat[p];
    if (c == '\\') {
      if (p + 1 >= pat.size()) return false;
      p += 2;
    } else if (c == '[') {
      ++p;
      if (MatchClass(pat, p, 0) < 0) return false;
    } else {
      ++p;
    }
  }
  return true;
}

// Backtracks recursively. A run of stars collapses into one, and a star matches any run of runes,
// '/' included. A trailing star matches the rest of the name at once; otherwise every rune
// boundary from i to the end is tried in turn.
bool GlobAt(std::string_view pat, size_t p, std::string_view name, size_t i) {
  while (p < pat.size()) {
    char c = pat[p];
    if (c == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      if (p == pat.size()) return true;
      for (size_t k = i; k <= name.size();) {
        if (GlobAt(pat, p, name, k)) return true;
        if (k == name.size()) break;
        size_t n;
        DecodeRune(name, k, &n);
        k += n;
      }
      return false;
    }
    // A literal, '?' or class each needs one more rune of the name.
    if (i >= name.size()) return false;
    size_t n;
    char32_t ch = DecodeRune(name, i, &n);
    if (c == '?') {
      ++p;
    } else if (c == '[') {
      ++p;
      int r = MatchClass(pat, p, ch);
      if (r != 1) return false;
    } else {
      if (c == '\\') ++p;
      size_t m;
      char32_t pc = DecodeRune(pat, p, &m);
      if (pc != ch) return false;
      p += m;
    }
    i += n;
  }
  return i == name.size();
}

}  // namespace

// Malformed patterns never match, so GlobMatch("a[", "a[") is false, while GlobMatch("*.txt",
// "a.txt") is true.
bool GlobMatch(std::string_view pattern, std::string_view name) {
  if (!WellFormed(pattern)) return false;
  return GlobAt(pattern, 0, name, 0);
}

bool IsOptionOrProtocolLike(std::string_view path) {
  if (!path.empty() && path[0] == '-') return true;
  size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = path[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Splits on ASCII whitespace only and never yields empty fields: "  a\tb  " gives {"a", "b"}, and
// "" gives none. The results are views into s.
std::vector<std::string_view> Fields(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Keeps empty pieces, so n separators give n + 1 pieces: Split("a,,b", ",") gives {"a", "", "b"},
// and "" gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

// For a non-empty sep, Join(Split(s, sep), sep) gives back s.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

}  // namespace vesk::text
