/*
 * Reads and writes JSON through the nlohmann library. Parsing first scans brackets to refuse deep
 * nesting, then hands the text to the library and trims its exception text into "invalid JSON:
 * ...". Writing walks the value itself so strings, numbers and indentation follow the rules here,
 * either leniently (non-finite numbers as null) or refusing them. Fields reads named members of an
 * object with a case-insensitive fallback, recording only the first type mismatch for status() to
 * report.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "base/text.h"

namespace vesk::json {
namespace {

// True when the brackets of `text` outside strings nest deeper than `limit`; with
// `first_only`, only up to the end of the first array or object. Bytes of invalid UTF-8 are
// never brackets, quotes or backslashes, so the raw text will do.
bool NestsDeeperThan(std::string_view text, int limit, bool first_only) {
  // Counts depth outside strings: with limit 2, "[[[" reaches 3 and returns true, while "[[]][[]]"
  // with first_only stops after the first "]]" at depth 0.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      if (--depth == 0 && first_only) return false;
    }
  }
  return false;
}

Result<Json> ParseText(std::string_view text, bool first_only) {
  // The scan runs before the library's recursive parser sees the text.
  if (NestsDeeperThan(text, kMaxDepth, first_only)) {
    return Fail("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  std::string clean = text::ToValidUtf8(text);
  try {
    // parse requires the whole text to be one value; reading from a stream takes the first value
    // and ignores what follows.
    if (!first_only) return Json::parse(clean);
    Json value;
    std::istringstream in(std::move(clean));
    in >> value;
    return value;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the readable part.
    size_t k = what.find("] ");
    if (k != std::string::npos) what = what.substr(k + 2);
    return Fail("invalid JSON: " + what);
  }
}

}  // namespace

Result<Json> Parse(std::string_view text) { return ParseText(text, false); }

Result<Json> ParseFirst(std::string_view text) { return ParseText(text, true); }

namespace {

const char kHex[] = "0123456789abcdef";

void AppendIndent(std::string& out, int indent, int depth) {
  out += '\n';
  // indent 2 at depth 3 gives six spaces.
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// `refused` is null for the lenient writer; otherwise the first number that JSON cannot
// carry is named there (Go's text) and writing goes on, its output to be thrown away.
void WriteValue(std::string& out, const Json& v, const WriteOptions& o, int depth,
                std::string* refused) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Only the first refused number is kept; later ones leave it unchanged.
      if (refused && !std::isfinite(d) && refused->empty()) {
        *refused = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                               : d > 0       ? "+Inf"
                                                                             : "-Inf");
      }
      // Still written, as null, so the lenient output stays well-formed.
      out += FormatNumber(d);
      return;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), o.escape_html);
      return;
    // Binary values have no JSON form and write as null.
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // With indent, each element starts its own line one level deeper, and the closing bracket
        // returns to this value's depth.
        if (o.indent) AppendIndent(out, o.indent, depth + 1);
        WriteValue(out, e, o, depth + 1, refused);
      }
      if (o.indent) AppendIndent(out, o.indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (o.indent) AppendIndent(out, o.indent, depth + 1);
        AppendString(out, it.key(), o.escape_html);
        out += o.indent ? ": " : ":";
        WriteValue(out, it.value(), o, depth + 1, refused);
      }
      if (o.indent) AppendIndent(out, o.indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      bool html = escape_html && (b == '<' || b == '>' || b == '&');
      // Printable ASCII other than quote, backslash and, when escaping HTML, < > & is copied as
      // is.
      if (b >= 0x20 && b != '"' && b != '\\' && !html) {
        out += static_cast<char>(b);
      } else {
        switch (b) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t c = text::DecodeRune(s, i, &n);
    if (c == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // U+2028 and U+2029 are escaped, as JavaScript treats them as line ends.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

size_t EscapedSize(std::string_view s, size_t i, size_t* n) {
  uint8_t b = static_cast<uint8_t>(s[i]);
  if (b < 0x80) {
    *n = 1;
    if (b == '<' || b == '>' || b == '&') return 6;
    if (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' || b == '\b' || b == '\f') {
      return 2;
    }
    return b < 0x20 ? 6 : 1;
  }
  char32_t c = text::DecodeRune(s, i, n);
  if ((c == 0xFFFD && *n == 1) || c == 0x2028 || c == 0x2029) return 6;
  return *n;
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Scientific form is used only below 1e-6 or from 1e21 up, zero excepted. to_chars without a
  // precision gives the shortest text that reads back exactly, so 0.1 gives "0.1" and 1e21 gives
  // "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    size_t n = s.size();
    // Only a two-digit negative exponent with a leading zero is shortened; "1.5e-10" and positive
    // exponents are left alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

std::string Write(const Json& value, const WriteOptions& opts) {
  std::string out;
  WriteValue(out, value, opts, 0, nullptr);
  return out;
}

Result<std::string> WriteFinite(const Json& value, const WriteOptions& opts) {
  std::string out;
  std::string refused;
  WriteValue(out, value, opts, 0, &refused);
  // The text already written is dropped.
  if (!refused.empty()) return Fail(refused);
  return out;
}

void SortKeys(Json& value, bool deep) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, Json>> members;
    // Members are moved out, sorted by key bytes and inserted into a fresh object in that order;
    // with deep, nested objects, also those inside arrays, are sorted the same way.
    for (auto it = value.begin(); it != value.end(); ++it) {
      members.emplace_back(it.key(), std::move(it.value()));
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json sorted = Json::object();
    for (auto& [k, v] : members) {
      if (deep) SortKeys(v, true);
      sorted[k] = std::move(v);
    }
    value = std::move(sorted);
  } else if (deep && value.is_array()) {
    for (auto& e : value) SortKeys(e, true);
  }
}

Json SortedObject(const std::map<std::string, Json>& members) {
  Json out = Json::object();
  // std::map iterates in key order, so members are inserted sorted.
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool AsInt64(const Json& v, int64_t& out) {
  // The library counts unsigned values as integers too, hence the exclusion; an unsigned above
  // INT64_MAX and any float, even 3.0, give false.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

Fields::Fields(const Json& object) : object_(object) {}

const Json* Fields::Find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(std::string(name));
  // An exact key wins; otherwise the first key equal under text::EqualFold in iteration order. A
  // null member reads as absent, leaving the output unchanged.
  if (it != object_.end()) return it->is_null() ? nullptr : &*it;
  for (auto jt = object_.begin(); jt != object_.end(); ++jt) {
    if (text::EqualFold(jt.key(), name)) return jt->is_null() ? nullptr : &*jt;
  }
  return nullptr;
}

void Fields::TypeError(std::string_view name, const Json& v, std::string_view want) {
  // Only the first mismatch is recorded; later getters still run and return false.
  if (error_) return;
  error_ = Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into field " +
                 std::string(name) + " of type " + std::string(want));
}

bool Fields::String(std::string_view name, std::string& out) {
  const Json* v = Find(name);
  if (!v) return false;
  if (!v->is_string()) {
    TypeError(name, *v, "string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool Fields::Int(std::string_view name, int64_t& out) {
  const Json* v = Find(name);
  if (!v) return false;
  int64_t x;
  if (!AsInt64(*v, x)) {
    // A number that is not a fitting integer, such as 3.5, gives "json: cannot unmarshal number
    // 3.5 into field n of type int64".
    if (v->is_number()) {
      if (!error_) {
        error_ = Error("json: cannot unmarshal number " + v->dump() + " into field " +
                       std::string(name) + " of type int64");
      }
    } else {
      TypeError(name, *v, "int64");
    }
    return false;
  }
  out = x;
  return true;
}

bool Fields::Int(std::string_view name, int& out) {
  int64_t x = 0;
  if (!Int(name, x)) return false;
  // Where int is 32 bits, 3000000000 fits int64 but fails here with type int.
  if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
    if (!error_) {
      error_ = Error("json: cannot unmarshal number " + std::to_string(x) + " into field " +
                     std::string(name) + " of type int");
    }
    return false;
  }
  out = static_cast<int>(x);
  return true;
}

bool Fields::Double(std::string_view name, double& out) {
  const Json* v = Find(name);
  if (!v) return false;
  if (!v->is_number()) {
    TypeError(name, *v, "float64");
    return false;
  }
  // get<double> converts integer members too, so 3 reads as 3.0.
  out = v->get<double>();
  return true;
}

bool Fields::Bool(std::string_view name, bool& out) {
  const Json* v = Find(name);
  if (!v) return false;
  if (!v->is_boolean()) {
    TypeError(name, *v, "bool");
    return false;
  }
  out = v->get<bool>();
  return true;
}

bool Fields::StringList(std::string_view name, std::vector<std::string>& out) {
  const Json* v = Find(name);
  if (!v) return false;
  if (!v->is_array()) {
    TypeError(name, *v, "[]string");
    return false;
  }
  // Built apart so out stays untouched when an element is not a string; that element's error still
  // names the field.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      TypeError(name, e, "string");
      return false;
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

bool Fields::Object(std::string_view name, const Json*& out) {
  const Json* v = Find(name);
  if (!v) return false;
  if (!v->is_object()) {
    TypeError(name, *v, "object");
    return false;
  }
  // out points into the object Fields was built on.
  out = v;
  return true;
}

bool Fields::Array(std::string_view name, const Json*& out) {
  const Json* v = Find(name);
  if (!v) return false;
  if (!v->is_array()) {
    TypeError(name, *v, "array");
    return false;
  }
  out = v;
  return true;
}

Status Fields::status() const {
  // Reports the first error recorded by any getter, or success.
  if (error_) return Fail(*error_);
  return Ok();
}

}  // namespace vesk::json
