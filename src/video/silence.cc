// Silence and length probes (command lines and output readers) and silence subtraction.
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "video/video.h"

namespace vesk::video {

// Builds a command line that decodes the source, runs ffmpeg's silencedetect filter on its audio
// and discards the output through the null muxer. ParseSilenceDetect reads the filter's report
// from the log. noise_db is written before a literal dB.
std::vector<std::string> SilenceArgs(std::string_view source, double noise_db, double min_sec) {
  std::string filter = "silencedetect=noise=";
  AppendSec(filter, noise_db);
  filter += "dB:d=";
  AppendSec(filter, min_sec);
  return {"ffmpeg", "-hide_banner", "-nostdin", "-i",   std::string(source),
          "-af",    filter,         "-f",       "null", "-"};
}

// The same decode-and-discard run without a filter. Its log has the Duration line that
// ParseMediaDuration reads.
std::vector<std::string> DurationArgs(std::string_view path) {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-i", std::string(path), "-f", "null", "-"};
}

namespace {

// Calls fn(line) for each line of `text` split at line feeds.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  // Using <= gives one last empty line after a trailing line feed, and one empty call for empty
  // text. fn returns false to stop early.
  while (i <= text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) nl = text.size();
    if (!fn(text.substr(i, nl - i))) return;
    i = nl + 1;
  }
}

// A whole text as one decimal floating-point number (optional sign).
bool ParseFloat(std::string_view s, double* out) {
  // std::from_chars rejects a leading plus, so it is removed here, and a second sign after it is
  // refused. The whole text must be consumed, so 1.5s fails.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

double ParseMediaDuration(std::string_view output) {
  double answer = 0;
  ForEachLine(output, [&](std::string_view line) {
    // Example: "Duration: 00:01:02.50, start: 0.000000" is cut at the comma to 00:01:02.50. That
    // splits at exactly two colons into 0, 1 and 2.50, which gives (0 * 60 + 1) * 60 + 2.5 = 62.5.
    // A value without colons, such as N/A, is skipped.
    size_t k = line.find("Duration:");
    if (k == std::string_view::npos) return true;
    std::string_view v = text::TrimSpace(line.substr(k + 9));
    size_t cut = v.find_first_of(", \t");
    if (cut != std::string_view::npos) v = v.substr(0, cut);
    size_t c1 = v.find(':');
    if (c1 == std::string_view::npos) return true;
    size_t c2 = v.find(':', c1 + 1);
    if (c2 == std::string_view::npos || v.find(':', c2 + 1) != std::string_view::npos) return true;
    double h, m, s;
    if (!ParseFloat(v.substr(0, c1), &h) || !ParseFloat(v.substr(c1 + 1, c2 - c1 - 1), &m) ||
        !ParseFloat(v.substr(c2 + 1), &s)) {
      return true;
    }
    double total = (h * 60 + m) * 60 + s;
    // The first positive total ends the scan. If there is none, the result stays 0.
    if (total > 0) {
      answer = total;
      return false;
    }
    return true;
  });
  return answer;
}

bool SilenceToken(std::string_view line, std::string_view key, double* out) {
  size_t k = line.find(key);
  if (k == std::string_view::npos) return false;
  // Only a numeric prefix is read, so text may follow it: "silence_end: 12.5 | silence_duration:
  // 3.2" gives 12.5. An e counts only when digits follow it, so 1e gives 1. A point or sign with
  // no digit fails.
  std::string_view s = text::TrimSpace(line.substr(k + key.size()));
  // The longest prefix of the form [+-]digits[.digits][(e|E)[+-]digits].
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      i = j;
    }
  }
  return ParseFloat(s.substr(0, i), out);
}

std::vector<Segment> ParseSilenceDetect(std::string_view output, double media_sec) {
  std::vector<Segment> found;
  // A start opens a silence, and a later start replaces it. An end closes it only if the end is
  // after the start, and an end with nothing open is ignored.
  bool open = false;
  double start = 0;
  ForEachLine(output, [&](std::string_view line) {
    double v;
    if (SilenceToken(line, "silence_start:", &v)) {
      open = true;
      start = v;
    } else if (SilenceToken(line, "silence_end:", &v)) {
      if (open && v > start) found.push_back({start, v});
      open = false;
    }
    return true;
  });
  // A silence still open when the log ends runs to media_sec, if that lies after its start.
  if (open && media_sec > start) found.push_back({start, media_sec});
  return MergeIntervals(found, 0);
}

namespace {

// Drops intervals with a NaN bound or a duration not above 0.
std::vector<Segment> Compact(std::vector<Segment> list) {
  // Written negated so that a NaN difference is also dropped.
  std::erase_if(list, [](const Segment& s) { return !(s.end_sec - s.start_sec > 0); });
  return list;
}

}  // namespace

std::vector<Segment> SubtractSilences(const std::vector<Segment>& kept,
                                      const std::vector<Segment>& silences, double min_piece) {
  std::vector<Segment> clean = Compact(silences);
  std::stable_sort(clean.begin(), clean.end(),
                   [](const Segment& a, const Segment& b) { return a.start_sec < b.start_sec; });
  // Joined with gap 0, the silences are disjoint with strictly ascending starts and ends,
  // so the ones that end at or before a kept segment's start form a prefix to skip.
  const std::vector<Segment> sil = MergeIntervals(clean, 0);
  std::vector<Segment> pieces;
  pieces.reserve(kept.size() + sil.size());
  // Example: kept [0, 10] with silences [2, 3] and [5, 6]. The walk emits [0, 2], moves c to 3,
  // emits [3, 5] and moves c to 6, and the tail [6, 10] follows.
  for (const Segment& k : kept) {
    double c = k.start_sec;
    auto it = std::partition_point(sil.begin(), sil.end(),
                                   [&](const Segment& s) { return s.end_sec <= k.start_sec; });
    for (; it != sil.end(); ++it) {
      const Segment& s = *it;
      if (s.start_sec >= k.end_sec) break;  // and every later one
      if (s.start_sec > c) pieces.push_back({c, std::min(s.start_sec, k.end_sec)});
      if (s.end_sec > c) c = s.end_sec;
      if (c >= k.end_sec) break;
    }
    if (k.end_sec > c) pieces.push_back({c, k.end_sec});
  }
  // Pieces from neighbouring kept segments that now touch are joined before short ones are
  // removed. A min_piece that is zero, negative or NaN keeps every piece.
  std::vector<Segment> out = MergeIntervals(Compact(std::move(pieces)), 0);
  if (!(min_piece > 0)) return out;
  std::erase_if(out, [&](const Segment& s) { return s.Duration() < min_piece; });
  return out;
}

std::vector<Segment> BuildKeepSegmentsMinusSilences(const std::vector<Cue>& cues,
                                                    const std::vector<Segment>& silences,
                                                    const CutOptions& opts) {
  std::vector<Segment> kept = BuildKeepSegments(cues, opts);
  if (silences.empty()) return kept;
  // min_segment_sec also serves as the smallest piece kept after subtraction.
  return SubtractSilences(kept, silences, opts.min_segment_sec);
}

}  // namespace vesk::video
