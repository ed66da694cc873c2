// The render plan's rules, its planned length and its ffmpeg command line.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "mediapath/mediapath.h"
#include "video/video.h"

namespace vesk::video {

// Lower-case names accepted for plan.transition. IsSupportedTransition matches against them after
// trimming and lowering, and Validate lists them all, comma-separated, when a name is unknown. The
// matched name goes into the xfade filter's transition option.
const std::vector<std::string_view> kTransitionNames = {
    "fade",       "fadeblack",  "fadewhite",  "fadegrays",  "fadefast",    "fadeslow",
    "dissolve",   "pixelize",   "distance",   "radial",     "wipeleft",    "wiperight",
    "wipeup",     "wipedown",   "wipetl",     "wipetr",     "wipebl",      "wipebr",
    "slideleft",  "slideright", "slideup",    "slidedown",  "smoothleft",  "smoothright",
    "smoothup",   "smoothdown", "circlecrop", "rectcrop",   "circleopen",  "circleclose",
    "vertopen",   "vertclose",  "horzopen",   "horzclose",  "diagtl",      "diagtr",
    "diagbl",     "diagbr",     "hlslice",    "hrslice",    "vuslice",     "vdslice",
    "hblur",      "hlwind",     "hrwind",     "vuwind",     "vdwind",      "coverleft",
    "coverright", "coverup",    "coverdown",  "revealleft", "revealright", "revealup",
    "revealdown", "squeezeh",   "squeezev",   "zoomin",
};

void AppendSec(std::string& out, double v) { mediapath::AppendDecimal(out, v); }

std::string Sec(double v) {
  std::string s;
  AppendSec(s, v);
  return s;
}

namespace {

// Three decimals, with the spellings of non-finite values that the messages use elsewhere.
std::string F3(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.3f}", v);
}

std::string Lowered(std::string_view name) { return text::ToLower(text::TrimSpace(name)); }

// Writes i in base 10. 24 bytes hold the 20 digits of the largest 64-bit value.
void AppendIndex(std::string& out, size_t i) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  out.append(buf.data(), end);
}

// Appends prefix, i, suffix for i = 0 ... n-1.
void AppendLabels(std::string& out, std::string_view prefix, size_t n, std::string_view suffix) {
  for (size_t i = 0; i < n; ++i) {
    out += prefix;
    AppendIndex(out, i);
    out += suffix;
  }
}

// "<in>trim=start=S:end=E,setpts=PTS-STARTPTS" style piece up to (not including) the
// output label.
void AppendTrim(std::string& out, std::string_view in_prefix, size_t i, std::string_view filter,
                const Segment& s, std::string_view rest) {
  out += in_prefix;
  AppendIndex(out, i);
  out += ']';
  out += filter;
  out += "=start=";
  AppendSec(out, s.start_sec);
  out += ":end=";
  AppendSec(out, s.end_sec);
  out += rest;
}

void AppendLabel(std::string& out, std::string_view prefix, size_t i) {
  out += prefix;
  AppendIndex(out, i);
  out += ']';
}

// "[0:v]split=N[vin0]...;[0:a]asplit=N[ain0]...;"
void AppendSplits(std::string& g, size_t n) {
  // A filter output label can feed only one input, so the source stream is copied n times, one
  // [vinI] and one [ainI] per segment. For n = 2 this gives
  // [0:v]split=2[vin0][vin1];[0:a]asplit=2[ain0][ain1];
  g += "[0:v]split=";
  AppendIndex(g, n);
  AppendLabels(g, "[vin", n, "]");
  g += ";[0:a]asplit=";
  AppendIndex(g, n);
  AppendLabels(g, "[ain", n, "]");
  g += ';';
}

// Segment i's video and audio trims, each followed by its filters and output label.
void AppendSegmentPair(std::string& g, size_t i, const Segment& s, std::string_view video_rest,
                       std::string_view video_label, std::string_view audio_rest) {
  AppendTrim(g, "[vin", i, "trim", s, video_rest);
  AppendLabel(g, video_label, i);
  g += ';';
  AppendTrim(g, "[ain", i, "atrim", s, audio_rest);
  AppendLabel(g, "[a", i);
  g += ';';
}

bool EndsWithMp3(std::string_view path) {
  return path.size() >= 4 && text::AsciiLower(path.substr(path.size() - 4)) == ".mp3";
}

// Argument vector for both paths that have video. The filter graph sits at index 7, after ffmpeg,
// -hide_banner, -nostdin, -y, -i, the source and -filter_complex, and Checked is given that index.
// The graph's [vout] and [aout] are encoded with libx264 and AAC into plan.output, and -y
// overwrites an existing file.
std::vector<std::string> VideoArgs(const Plan& plan, std::string graph) {
  return {"ffmpeg",
          "-hide_banner",
          "-nostdin",
          "-y",
          "-i",
          plan.source,
          "-filter_complex",
          std::move(graph),
          "-map",
          "[vout]",
          "-map",
          "[aout]",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-crf",
          "20",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-b:a",
          "160k",
          "-movflags",
          "+faststart",
          plan.output};
}

Result<std::vector<std::string>> Checked(std::vector<std::string> argv, size_t graph_index,
                                         size_t segments) {
  // The graph grows with every segment. One that reaches kMaxFilterGraphBytes is refused with an
  // error built from kErrTooManySegments and the segment count, so no argument vector is returned.
  if (argv[graph_index].size() >= kMaxFilterGraphBytes) {
    return Fail(
        Error::WithCause(fmt::format("{} ({} segments)", kErrTooManySegments.text, segments),
                         Error(kErrTooManySegments)));
  }
  return argv;
}

Result<std::vector<std::string>> BuildTransitionArgs(const Plan& plan) {
  // Reached only from BuildFFmpegArgs after Validate, so there are at least 2 segments, each
  // longer than td, and the name is one of kTransitionNames.
  const std::string name = Lowered(plan.transition);
  const double td = plan.transition_sec;
  const size_t n = plan.segments.size();
  const std::vector<double> offsets = TransitionOffsets(plan);
  std::string g;
  g.reserve(n * 360);
  AppendSplits(g, n);
  for (size_t i = 0; i < n; ++i) {
    // Every segment is given the same pixel format, sample aspect, sample rate and channel layout,
    // so each crossfade joins two streams of the same shape.
    AppendSegmentPair(g, i, plan.segments[i], ",setpts=PTS-STARTPTS,format=yuv420p,setsar=1", "[t",
                      ",asetpts=PTS-STARTPTS,aformat=sample_rates=48000:channel_layouts=stereo");
  }
  // pv and pa hold the label of the stream joined so far. For n = 3 the video chain is
  // [t0][t1]xfade...[vx1], then [vx1][t2]xfade...[vout]. The audio follows the same pattern
  // through [ax1] to [aout].
  std::string pv = "[t0]", pa = "[a0]";
  for (size_t k = 1; k < n; ++k) {
    std::string ov, oa;
    if (k == n - 1) {
      ov = "[vout]";
      oa = "[aout]";
    } else {
      AppendLabel(ov, "[vx", k);
      AppendLabel(oa, "[ax", k);
    }
    g += pv;
    AppendLabel(g, "[t", k);
    g += "xfade=transition=";
    g += name;
    g += ":duration=";
    AppendSec(g, td);
    g += ":offset=";
    AppendSec(g, offsets[k - 1]);
    g += ov;
    g += ';';
    g += pa;
    AppendLabel(g, "[a", k);
    g += "acrossfade=d=";
    AppendSec(g, td);
    g += ":c1=tri:c2=tri";
    g += oa;
    g += ';';
    pv = std::move(ov);
    pa = std::move(oa);
  }
  g.pop_back();  // the last ";"
  return Checked(VideoArgs(plan, std::move(g)), 7, n);
}

}  // namespace

bool Plan::TransitionSet() const { return !text::TrimSpace(transition).empty(); }

Status Plan::Validate() const {
  // The first failure is returned, in this order: the paths, then each segment in turn, then the
  // transition settings.
  if (text::TrimSpace(source).empty()) return Fail(kErrNoSource);
  if (text::TrimSpace(output).empty()) return Fail(kErrNoOutput);
  if (segments.empty()) return Fail(kErrNoSegments);
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (s.start_sec < 0)
      return Fail(fmt::format("segment {}: negative start {}", i, F3(s.start_sec)));
    // Written negated so that a NaN bound also fails.
    if (!(s.start_sec < s.end_sec)) {
      return Fail(Error::Wrapf(
          kErrNonPositiveSegment,
          Error(fmt::format("segment {} ({}-{})", i, F3(s.start_sec), F3(s.end_sec)))));
    }
    // Segments must be sorted by start, and each is checked for overlap only against its
    // predecessor.
    if (i > 0) {
      const Segment& p = segments[i - 1];
      if (s.start_sec < p.start_sec) {
        return Fail(fmt::format("segments out of order at {} ({} < {})", i, F3(s.start_sec),
                                F3(p.start_sec)));
      }
      if (s.Overlaps(p)) {
        return Fail(fmt::format("segments {} and {} overlap ({}-{} and {}-{})", i - 1, i,
                                F3(p.start_sec), F3(p.end_sec), F3(s.start_sec), F3(s.end_sec)));
      }
    }
  }
  if (!TransitionSet()) return Ok();
  const std::string q = text::Quote(transition);
  if (!IsSupportedTransition(transition)) {
    std::string all;
    for (std::string_view n : kTransitionNames) {
      if (!all.empty()) all += ", ";
      all += n;
    }
    return Fail(fmt::format("transition: unknown name {}; supported: {}", q, all));
  }
  if (audio_only) {
    return Fail(
        fmt::format("transition: {} is a visual effect and cannot be used with audio_only", q));
  }
  if (segments.size() < 2) {
    return Fail(fmt::format("transition: {} needs at least 2 segments, this plan has {}", q,
                            segments.size()));
  }
  // Negated so that NaN is refused, as well as zero and negative values.
  if (!(transition_sec > 0)) {
    return Fail(fmt::format("transition: {} needs a positive duration", q));
  }
  // Each segment must last longer than the fade. With segments of 5 and 4 seconds, a
  // transition_sec of 4 is refused on segment 1.
  for (size_t i = 0; i < segments.size(); ++i) {
    double d = segments[i].Duration();
    if (!(d > transition_sec)) {
      return Fail(fmt::format(
          "transition: {}s is not shorter than segment {} ({}s); it would consume it entirely",
          F3(transition_sec), i, F3(d)));
    }
  }
  return Ok();
}

double Plan::OutputDuration() const {
  // With a transition, each join overlaps two segments by transition_sec. Without one, the lengths
  // simply add up.
  if (TransitionSet()) return TransitionDuration(*this);
  double total = 0;
  for (const Segment& s : segments) total += s.Duration();
  return total;
}

double TransitionDuration(const Plan& plan) {
  double total = 0;
  for (const Segment& s : plan.segments) total += s.Duration();
  // Returning early keeps size() - 1 from wrapping around on an empty plan. Example: durations 5,
  // 4 and 6 with transition_sec 1 give 15 - 2 * 1 = 13.
  if (plan.segments.empty()) return total;
  return total - static_cast<double>(plan.segments.size() - 1) * plan.transition_sec;
}

// Entry k-1 is where the k-th crossfade starts on the joined stream: the lengths of segments
// 0..k-1 minus k fades. Durations 5, 4, 6 with transition_sec 1 give 5 - 1 = 4 and 9 - 2 = 7. The
// first join lasts 5 + 4 - 1 = 8 seconds, so the second fade starts 1 second before its end. Fewer
// than 2 segments give an empty list.
std::vector<double> TransitionOffsets(const Plan& plan) {
  std::vector<double> out;
  if (plan.segments.size() < 2) return out;
  out.reserve(plan.segments.size() - 1);
  double sum = 0;
  for (size_t k = 1; k < plan.segments.size(); ++k) {
    sum += plan.segments[k - 1].Duration();
    out.push_back(sum - static_cast<double>(k) * plan.transition_sec);
  }
  return out;
}

bool IsSupportedTransition(std::string_view name) {
  const std::string n = Lowered(name);
  for (std::string_view t : kTransitionNames) {
    if (t == n) return true;
  }
  return false;
}

Json Plan::ToJson() const {
  Json j = Json::object();
  j["source"] = source;
  Json segs = Json::array();
  for (const Segment& s : segments) segs.push_back(s.ToJson());
  j["segments"] = std::move(segs);
  j["output"] = output;
  // Fields left at their defaults are omitted, so a plain cut serializes to source, segments and
  // output only.
  if (audio_only) j["audio_only"] = true;
  if (!transition.empty()) j["transition"] = transition;
  if (transition_sec != 0) j["transition_sec"] = transition_sec;
  return j;
}

Result<std::vector<std::string>> BuildFFmpegArgs(const Plan& plan) {
  // Validation comes first, so every builder below can index segments and offsets without further
  // checks.
  if (auto st = plan.Validate(); !st) return Fail(st.error());
  if (plan.TransitionSet()) return BuildTransitionArgs(plan);
  const size_t n = plan.segments.size();
  std::string g;
  // For audio only, the same split and trim steps run on the audio stream alone, and concat joins
  // them with no video output. For n = 2 the graph ends in [a0][a1]concat=n=2:v=0:a=1[aout].
  if (plan.audio_only) {
    g.reserve(n * 110);
    g += "[0:a]asplit=";
    AppendIndex(g, n);
    AppendLabels(g, "[ain", n, "]");
    g += ';';
    for (size_t i = 0; i < n; ++i) {
      AppendTrim(g, "[ain", i, "atrim", plan.segments[i], ",asetpts=PTS-STARTPTS");
      AppendLabel(g, "[a", i);
      g += ';';
    }
    AppendLabels(g, "[a", n, "]");
    g += "concat=n=";
    AppendIndex(g, n);
    g += ":v=0:a=1[aout]";
    // The encoder follows the output's extension: libmp3lame for .mp3 in any letter case, AAC
    // otherwise.
    std::string codec = EndsWithMp3(plan.output) ? "libmp3lame" : "aac";
    return Checked(
        {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", plan.source, "-filter_complex",
         std::move(g), "-map", "[aout]", "-c:a", std::move(codec), "-b:a", "160k", plan.output},
        7, n);
  }
  g.reserve(n * 220);
  AppendSplits(g, n);
  for (size_t i = 0; i < n; ++i) {
    AppendSegmentPair(g, i, plan.segments[i], ",setpts=PTS-STARTPTS", "[v",
                      ",asetpts=PTS-STARTPTS");
  }
  // concat takes each segment's video and audio as a pair, so the labels are interleaved as
  // [v0][a0][v1][a1] and not grouped by kind.
  for (size_t i = 0; i < n; ++i) {
    AppendLabel(g, "[v", i);
    AppendLabel(g, "[a", i);
  }
  g += "concat=n=";
  AppendIndex(g, n);
  g += ":v=1:a=1[vout][aout]";
  return Checked(VideoArgs(plan, std::move(g)), 7, n);
}

}  // namespace vesk::video
