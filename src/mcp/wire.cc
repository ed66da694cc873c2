// Two pieces of the wire that work on JSON text rather than on parsed values: the echoed
// request id, which must come back as the client wrote it (a parsed number would lose its
// digits and its form), and the cut of an oversized tool text, which must know how many
// bytes each character takes once the writer has escaped it.
#include <cstring>

#include "base/text.h"
#include "mcp/mcp.h"

namespace vesk::mcp {

namespace {

bool JsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && JsonSpace(s[i])) ++i;
  return i;
}

// The end of the string that opens at s[i] (the index after its closing quote), or npos.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at s[i], or npos.
size_t ValueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // A number or a literal runs to the next delimiter.
  while (i < s.size() && !JsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The written form of one raw value: white space outside strings dropped; inside strings,
// escapes kept as written, and the bytes the writer escapes everywhere escaped the same way.
std::string Normalize(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool in_string = false;
  for (size_t i = 0; i < v.size();) {
    char c = v[i];
    if (!in_string) {
      if (!JsonSpace(c)) out += c;
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < v.size()) {
      out.append(v.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') {
      out += c;
      in_string = false;
      ++i;
      continue;
    }
    size_t n = 0;
    size_t w = json::EscapedSize(v, i, &n);
    if (w == n) {
      out.append(v.substr(i, n));
    } else {
      // Only "<", ">", "&", U+2028, U+2029 and invalid bytes reach here: a raw control
      // character, quote or backslash cannot stand inside a valid string.
      std::string piece;
      json::AppendString(piece, v.substr(i, n));
      out.append(piece, 1, piece.size() - 2);
    }
    i += n;
  }
  return out;
}

}  // namespace

std::optional<std::string> RawId(std::string_view line) {
  size_t i = SkipSpace(line, 0);
  if (i >= line.size() || line[i] != '{') return std::nullopt;
  i = SkipSpace(line, i + 1);
  std::optional<std::string> id;
  while (i < line.size() && line[i] == '"') {
    size_t key_end = StringEnd(line, i);
    if (key_end == std::string_view::npos) break;
    std::string_view key = line.substr(i, key_end - i);
    i = SkipSpace(line, key_end);
    if (i >= line.size() || line[i] != ':') break;
    i = SkipSpace(line, i + 1);
    size_t value_end = ValueEnd(line, i);
    if (value_end == std::string_view::npos) break;
    // Names are matched as the request decoder matches them; a later member wins.
    auto name = json::Parse(key);
    if (name && name->is_string() && text::EqualFold(name->get_ref<const std::string&>(), "id")) {
      id = Normalize(line.substr(i, value_end - i));
    }
    i = SkipSpace(line, value_end);
    if (i < line.size() && line[i] == ',') i = SkipSpace(line, i + 1);
  }
  return id;
}

std::optional<std::string> FitText(std::string_view text, size_t envelope, size_t limit) {
  if (envelope > limit) return std::nullopt;
  const size_t room = limit - envelope;
  size_t total = 0;
  for (size_t i = 0, n = 0; i < text.size(); i += n) total += json::EscapedSize(text, i, &n);
  if (total <= room) return std::string(text);
  // The note grows with the count it names, so the first character that does not fit
  // with its note ends the longest prefix that does.
  auto note_size = [](size_t kept) {
    return std::strlen("\\n[truncated at ") + std::to_string(kept).size() + std::strlen(" bytes]");
  };
  if (note_size(0) > room) return std::nullopt;
  size_t kept = 0;
  size_t written = 0;
  for (size_t n = 0; kept < text.size(); kept += n) {
    size_t w = json::EscapedSize(text, kept, &n);
    if (written + w + note_size(kept + n) > room) break;
    written += w;
  }
  return std::string(text.substr(0, kept)) + "\n[truncated at " + std::to_string(kept) + " bytes]";
}

}  // namespace vesk::mcp
