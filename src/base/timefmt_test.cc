/*
 * Tests that times format as RFC 3339 text in UTC, in the process's local zone with nanoseconds,
 * and through a strftime-style pattern, and that RFC 3339 parsing accepts offsets and rejects
 * malformed text.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace vesk {
namespace {

// Sets TZ for one scope and, on destruction, restores the earlier value or removes TZ if there was
// none; tzset after each change makes the C library reread the zone.
class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

TEST(TimeFmtTest, Forms) {
  Time t = FromUnix(1769851800) + std::chrono::nanoseconds(123456789);  // 2026-01-31T09:30:00Z
  EXPECT_EQ(FormatUtc(t), "2026-01-31T09:30:00Z");
  EXPECT_EQ(FormatUtc(kZeroTime), "0001-01-01T00:00:00Z");
  {
    // POSIX "CET-1" is one hour east of UTC, so 09:30Z prints as 10:30+01:00; the 500 ms case
    // shows trailing zeros of the fraction dropped.
    TzGuard tz("CET-1");
    EXPECT_EQ(FormatLocalNano(t), "2026-01-31T10:30:00.123456789+01:00");
    EXPECT_EQ(FormatLocalNano(FromUnix(1769851800) + std::chrono::milliseconds(500)),
              "2026-01-31T10:30:00.5+01:00");
  }
  {
    TzGuard tz("UTC0");
    EXPECT_EQ(FormatLocalNano(FromUnix(1769851800)), "2026-01-31T09:30:00Z");
  }
  EXPECT_EQ(FormatLocalNano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtcPattern(t, "%Y%m%dT%H%M%SZ"), "20260131T093000Z");
}

TEST(TimeFmtTest, ParseRoundTrip) {
  // 10:30 at +01:00 is 09:30Z, the same second as the formatting test; the half second is not
  // counted by UnixSeconds.
  auto a = ParseRfc3339("2026-01-31T10:30:00.5+01:00");
  ASSERT_TRUE(a);
  EXPECT_EQ(UnixSeconds(*a), 1769851800);
  auto b = ParseRfc3339("2026-01-31T09:30:00Z");
  ASSERT_TRUE(b);
  EXPECT_EQ(FormatUtc(*b), "2026-01-31T09:30:00Z");
  EXPECT_FALSE(ParseRfc3339("2026-01-31 09:30:00"));
  EXPECT_FALSE(ParseRfc3339("2026-13-31T09:30:00Z"));
}

}  // namespace
}  // namespace vesk
