// Time values and their text forms. Records use RFC 3339 in UTC with whole seconds;
// search hits use the local time with up to nine fraction digits; job records use Unix
// seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk {

using Time = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The zero time (year 1, January 1, 00:00:00 UTC), written 0001-01-01T00:00:00Z.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

Time FromTimespec(const struct timespec& ts);
Time FromUnix(int64_t seconds);
int64_t UnixSeconds(Time t);

// 2026-01-31T09:30:00Z (fraction dropped).
std::string FormatUtc(Time t);
// 2026-01-31T10:30:00.123456789+01:00, trailing fraction zeros dropped, "Z" when the local
// offset is zero.
std::string FormatLocalNano(Time t);
// RFC 3339 with or without fraction and with "Z" or an offset.
Result<Time> ParseRfc3339(std::string_view s);
// 20060102T150405Z style stamp in UTC (for archive names and the like): format given as
// strftime pattern, evaluated in UTC.
std::string FormatUtcPattern(Time t, const char* strftime_pattern);

}  // namespace vesk
