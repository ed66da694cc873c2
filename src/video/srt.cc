// SubRip subtitles on the timeline of a cut.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "video/video.h"

namespace vesk::video {

namespace {

void AppendPadded(std::string& out, int64_t v, int width) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  for (int pad = width - static_cast<int>(end - buf.data()); pad > 0; --pad) out += '0';
  out.append(buf.data(), end);
}

void AppendSrtTime(std::string& out, double seconds) {
  if (!(seconds >= 0)) seconds = 0;
  double ms_f = std::round(seconds * 1000);
  // Far beyond any media length; keeps the conversion defined.
  int64_t ms = ms_f < 9.0e18 ? static_cast<int64_t>(ms_f) : static_cast<int64_t>(9.0e18);
  int64_t h = ms / 3600000;
  ms %= 3600000;
  int64_t m = ms / 60000;
  ms %= 60000;
  int64_t s = ms / 1000;
  ms %= 1000;
  AppendPadded(out, h, 2);
  out += ':';
  AppendPadded(out, m, 2);
  out += ':';
  AppendPadded(out, s, 2);
  out += ',';
  AppendPadded(out, ms, 3);
}

// One subtitle candidate on the output timeline.
struct Piece {
  double start;
  double end;
  std::string_view text;
};

}  // namespace

std::string SrtTime(double seconds) {
  std::string s;
  AppendSrtTime(s, seconds);
  return s;
}

Result<std::string> BuildSRT(const std::vector<Cue>& cues, const std::vector<Segment>& kept,
                             const CutOptions& opts, double transition_sec) {
  if (kept.empty()) return Fail(kErrNoKeptSegments);
  const double td = transition_sec < 0 ? 0 : transition_sec;
  std::vector<double> offsets(kept.size());
  double sum = 0;
  for (size_t j = 0; j < kept.size(); ++j) {
    double o = sum - static_cast<double>(j) * td;
    offsets[j] = o < 0 ? 0 : o;
    sum += kept[j].Duration();
  }

  // With the kept segments disjoint and ascending (as a cut's are) and a non-negative
  // minimum, only the segments that reach a cue can give a piece, so a cue's walk can
  // start at the first segment that ends at or after its start and stop at the first that
  // starts after its end. Any other input is walked in full.
  bool ordered = opts.min_cue_sec >= 0;
  for (size_t j = 0; ordered && j < kept.size(); ++j) {
    ordered = kept[j].start_sec <= kept[j].end_sec &&
              (j == 0 || kept[j - 1].end_sec <= kept[j].start_sec);
  }

  const WordSet fillers = FillerSet(opts.fillers);
  std::vector<Piece> pieces;
  pieces.reserve(cues.size() + kept.size());
  for (const Cue& cue : cues) {
    std::string_view t = text::TrimSpace(cue.text);
    if (t.empty()) continue;
    if (opts.drop_filler_only && IsFillerOnly(t, fillers)) continue;
    size_t j = 0, end = kept.size();
    if (ordered && !std::isnan(cue.start_sec) && !std::isnan(cue.end_sec)) {
      j = std::partition_point(kept.begin(), kept.end(),
                               [&](const Segment& s) { return s.end_sec < cue.start_sec; }) -
          kept.begin();
    }
    for (; j < end; ++j) {
      const Segment& s = kept[j];
      if (ordered && s.start_sec > cue.end_sec) break;
      double a = std::max(cue.start_sec, s.start_sec);
      double b = std::min(cue.end_sec, s.end_sec);
      if (b - a < opts.min_cue_sec) continue;
      pieces.push_back({offsets[j] + (a - s.start_sec), offsets[j] + (b - s.start_sec), t});
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& x, const Piece& y) { return x.start < y.start; });

  std::string out;
  out.reserve(pieces.size() * 64);
  double prev_end = 0;
  int64_t n = 0;
  for (const Piece& p : pieces) {
    double start = std::max(p.start, prev_end);
    if (p.end - start < opts.min_cue_sec) continue;
    ++n;
    AppendPadded(out, n, 1);
    out += '\n';
    AppendSrtTime(out, start);
    out += " --> ";
    AppendSrtTime(out, p.end);
    out += '\n';
    out += p.text;
    out += "\n\n";
    prev_end = p.end;
  }
  if (n == 0) return Fail(kErrNoCues);
  return out;
}

}  // namespace vesk::video
