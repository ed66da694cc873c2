// JSON for the wire, the files and the dashboard.
//
// Reading uses nlohmann-json. Writing uses our own small writer, because what this
// program's peers and files expect is Go's encoding/json output, which no library
// produces: "<", ">", "&", U+2028 and U+2029 escaped, one \ufffd per invalid UTF-8
// byte, shortest round-trip floats with Go's choice between plain and exponent
// forms, objects in the order they were built.
//
// The one DOM type is vesk::Json (nlohmann::ordered_json): records are built in their
// declared order; name-to-value sets (maps) must be written with ascending byte-ordered
// keys: build them with SortedObject() or call SortKeys() before writing.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk {

using Json = nlohmann::ordered_json;

namespace json {

// The deepest nesting of arrays and objects that Parse accepts; the outermost array or
// object is level 1. Copying, writing, sorting and rendering a value recurse once per
// level, so every JSON text from outside (link messages, dashboard bodies, the settings,
// allow-list and job files, MCP lines) goes through Parse, and nothing deeper than this
// ever reaches that code.
inline constexpr int kMaxDepth = 1000;

// Parses one JSON text. Invalid UTF-8 inside the text becomes U+FFFD first. Trailing
// content after the value is an error. Errors read "invalid JSON: <detail>"; a text
// nested deeper than kMaxDepth is refused before any value is built ("invalid JSON:
// nesting deeper than 1000 levels").
Result<Json> Parse(std::string_view text);

// As Parse, for the first JSON value of the text only: whatever follows it is not looked
// at (a reply whose body may carry more).
Result<Json> ParseFirst(std::string_view text);

struct WriteOptions {
  int indent = 0;           // 0: compact; 2: two-space indentation with newlines (MarshalIndent)
  bool escape_html = true;  // "<" ">" "&" as \u003c \u003e \u0026
};

// Writes the value in Go's form. No trailing newline.
std::string Write(const Json& value, const WriteOptions& opts = {});
inline std::string WriteIndented(const Json& value) { return Write(value, {.indent = 2}); }
// Like Write, but a number that JSON cannot carry (NaN, an infinity) is refused, as Go's
// encoder refuses it: "json: unsupported value: NaN" ("+Inf", "-Inf"). Write itself keeps
// printing such a number as null.
Result<std::string> WriteFinite(const Json& value, const WriteOptions& opts = {});

// Appends the JSON string form of `s` (quotes included) to `out`.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
// How many bytes AppendString (escaping HTML) spends on the character at s[i]; `n` gets
// its length in `s` (an invalid byte is a character of its own).
size_t EscapedSize(std::string_view s, size_t i, size_t* n);
// The JSON number form of a double: shortest round trip; no exponent for magnitudes
// in [1e-6, 1e21), otherwise "1e-7" / "1e+21". Not-finite values give "null".
std::string FormatNumber(double v);

// Sorts an object's keys (recursively when `deep`) in ascending byte order.
void SortKeys(Json& value, bool deep = false);
// An object from a sorted map.
Json SortedObject(const std::map<std::string, Json>& members);

// Reads record members the way this program's peers expect: a member name matches
// exactly first, then without regard to letter case; null counts as missing; unknown
// members are ignored; a wrong JSON type is an error; integer members refuse
// fractions (1.5, 1.0), exponent forms (1e3) and values out of range.
//
//   json::Fields f(obj);
//   std::string path; int64_t limit = 0;
//   f.String("path", path); f.Int("limit", limit);
//   if (!f.ok()) return Fail(f.error());
//
// Each getter returns true when the member was present (and of the right type) and
// leaves `out` unchanged otherwise. The first type error is kept.
class Fields {
 public:
  explicit Fields(const Json& object);

  // The member's value, or nullptr when absent or null (or when the value is not an object).
  const Json* Find(std::string_view name) const;

  bool String(std::string_view name, std::string& out);
  bool Int(std::string_view name, int64_t& out);
  bool Int(std::string_view name, int& out);
  bool Double(std::string_view name, double& out);
  bool Bool(std::string_view name, bool& out);
  bool StringList(std::string_view name, std::vector<std::string>& out);
  bool Object(std::string_view name, const Json*& out);
  bool Array(std::string_view name, const Json*& out);

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  Status status() const;

 private:
  void TypeError(std::string_view name, const Json& v, std::string_view want);
  const Json& object_;
  std::optional<Error> error_;
};

// Strict integer reading of one value (the rules above).
bool AsInt64(const Json& v, int64_t& out);
// Go's JSON type names: "string", "number", "bool", "array", "object", "null".
const char* TypeName(const Json& v);

}  // namespace json
}  // namespace vesk
