/*
 * Table-driven checks of the path tests and the decimal form. Each path row states the expected
 * IsAbsolute, Climbs and Refused results, and the decimal rows fix the shortest exponent-free
 * text.
 */
#include "mediapath/mediapath.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk::mediapath {
namespace {

TEST(MediaPath, Tests) {
  struct Case {
    const char* path;
    bool absolute, climbs, refused;
  };
  // Edge rows: a leading space keeps " /x" from being absolute, a colon after a space or a slash
  // or at the start is not taken as a protocol, and ".." glued to other characters does not climb.
  const Case cases[] = {
      {"clip.mp4", false, false, false},
      {"a/b/c.wav", false, false, false},
      {"", false, false, false},
      {"/data/x", true, false, true},
      {"\\x", true, false, true},
      {" /x", false, false, false},
      {"..", false, true, true},
      {"../x", false, true, true},
      {"..\\x", false, true, true},
      {"a/../../x", false, true, true},
      {"a\\..\\b", false, true, true},
      {"a/..", false, false, false},  // left to the workspace's confinement
      {"..x/y", false, false, false},
      {"my..take.wav", false, false, false},
      {"-i", false, false, true},
      {"http://h/x", false, false, true},
      {"ephemeral:photo.jpg", false, false, true},
      {"png:-", false, false, true},
      {"Meeting 10:30.mp4", false, false, false},
      {"a/b:c", false, false, false},
      {":x", false, false, false},
  };
  // Streaming the path into each expectation names the failing row, since all rows share one test.
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolute(c.path), c.absolute) << c.path;
    EXPECT_EQ(Climbs(c.path), c.climbs) << c.path;
    EXPECT_EQ(Refused(c.path), c.refused) << c.path;
  }
  EXPECT_EQ(Slashed("a\\b/c\\"), "a/b/c/");
}

TEST(MediaPath, DecimalIsShortestWithoutExponent) {
  // 0.1 + 0.2 needs all 17 significant digits to round-trip, 1e21 is printed in full with no
  // exponent, and negative zero keeps its sign as "-0".
  const std::pair<double, const char*> cases[] = {
      {3, "3"},
      {8, "8"},
      {-90, "-90"},
      {12.5, "12.5"},
      {0.35, "0.35"},
      {0.0000001, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(Decimal(v), want) << want;
  // The largest double prints as 309 integer digits with no fraction, which the 400-byte buffer in
  // AppendDecimal must hold.
  EXPECT_EQ(Decimal(std::numeric_limits<double>::max()).size(), 309u);
  std::string s = "x=";
  AppendDecimal(s, 1.5);
  EXPECT_EQ(s, "x=1.5");
}

}  // namespace
}  // namespace vesk::mediapath
