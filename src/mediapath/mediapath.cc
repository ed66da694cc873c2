/*
 * Implements the path tests and number formatting declared in the header. Refused combines the
 * absolute, climbing and option-or-protocol tests, and Climbs runs its match on the Slashed copy
 * so that "\" counts as "/". Decimal is a wrapper over AppendDecimal, which prints a double in
 * fixed form with std::to_chars.
 */
#include "mediapath/mediapath.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"

namespace vesk::mediapath {

std::string Slashed(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool IsAbsolute(std::string_view path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

bool Climbs(std::string_view path) {
  std::string s = Slashed(path);
  // The match is on whole ".." segments, so "..x/y" and "my..take.wav" pass, and "a/.." passes
  // because no "/" follows its dots.
  return s == ".." || s.starts_with("../") || s.find("/../") != std::string::npos;
}

bool Refused(std::string_view path) {
  return IsAbsolute(path) || Climbs(path) || text::IsOptionOrProtocolLike(path);
}

void AppendDecimal(std::string& out, double v) {
  // The fixed form of the largest double has 309 digits before the point.
  std::array<char, 400> buf;
  // With fixed form and no precision, to_chars writes the shortest digits that read back as the
  // same double; if it fails, nothing is appended and `out` is left as it was.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec == std::errc()) out.append(buf.data(), end);
}

std::string Decimal(double v) {
  std::string s;
  AppendDecimal(s, v);
  return s;
}

}  // namespace vesk::mediapath
