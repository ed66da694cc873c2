/*
 * Converts between Time, the platform's timespec and Unix seconds, and writes and reads the RFC
 * 3339 text forms. Each formatter first splits a Time into whole seconds, rounded down, plus a
 * nanosecond remainder. It then has gmtime_r or localtime_r break the seconds into calendar
 * fields; only FormatLocalNano prints the remainder. ParseRfc3339 checks the fixed date-time head,
 * an optional fraction and a zone, then rebuilds the instant with timegm less the zone offset.
 */
#include "base/timefmt.h"

#include <time.h>

#include <cstdio>

namespace vesk {

Time FromTimespec(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

Time FromUnix(int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

int64_t UnixSeconds(Time t) {
  auto d = t.time_since_epoch();
  // floor rounds toward negative infinity, so half a second before the epoch gives -1, not 0.
  auto s = std::chrono::floor<std::chrono::seconds>(d);
  return s.count();
}

namespace {

// Because of floor, nanos always lies in [0, 1e9): -1.25 s splits into secs -2 and nanos
// 750000000.
void Split(Time t, time_t* secs, long* nanos) {
  auto d = t.time_since_epoch();
  auto s = std::chrono::floor<std::chrono::seconds>(d);
  *secs = static_cast<time_t>(s.count());
  *nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(d - s).count());
}

}  // namespace

std::string FormatUtc(Time t) {
  // The zero time is caught before any conversion and written as its fixed text rather than as
  // whatever date Time::min() would break down to.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  time_t secs;
  long nanos;
  Split(t, &secs, &nanos);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatLocalNano(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  time_t secs;
  long nanos;
  Split(t, &secs, &nanos);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  // Zero padding keeps leading zeros and the trailing ones are stripped: 120000000 prints as
  // ".12", 5 as ".000000005".
  if (nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09ld", nanos);
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  // tm_gmtoff is seconds east of UTC, set by localtime_r: 19800 gives "+05:30" and -18000 gives
  // "-05:00".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string FormatUtcPattern(Time t, const char* pattern) {
  time_t secs;
  long nanos;
  Split(t, &secs, &nanos);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[128];
  // strftime returns 0 when the result does not fit in 128 bytes, which yields an empty string.
  size_t n = strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [&]() { return Fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int Y, M, D, h, m, sec;
  // The shortest accepted form, "YYYY-MM-DDThh:mm:ssZ", is 20 characters.
  if (s.size() < 20) return bad();
  std::string head(s.substr(0, 19));
  char t;
  // sscanf's %d accepts signs and shorter fields, so the separators are also checked at their
  // fixed positions.
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &Y, &M, &D, &t, &h, &m, &sec) != 7 ||
      (t != 'T' && t != 't') || head[4] != '-' || head[7] != '-' || head[13] != ':' ||
      head[16] != ':') {
    return bad();
  }
  size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    // Digits past the ninth are consumed but dropped, so a longer fraction is truncated to
    // nanoseconds.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: ".5" reads as 5 and becomes 500000000.
    while (digits < 9) {
      nanos *= 10;
      ++digits;
    }
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2) return bad();
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Each field is checked only against its own range; a seconds value of 60 is allowed.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  struct tm tm = {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // Subtracting the offset turns local time into UTC: 10:30 at +01:00 becomes 09:30.
  time_t secs = timegm(&tm) - offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

}  // namespace vesk
