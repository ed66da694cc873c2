/*
 * Validates a video request, reads its transcript, gathers a silence list and computes the kept
 * segments. It then turns them into either a render plan with its ffmpeg arguments
 * (PrepareWithDetector) or SRT text (Subtitles). Both operations go through ComputeCut, which
 * reads the transcript before it asks for silences, so the two outputs of one request rest on the
 * same kept segments. PrepareWithDetector checks required fields, the path rule and the executor
 * before any read. Subtitles requires only the transcript and leaves source and output to
 * Plan::Validate. No state is kept between calls.
 */
#include "videoplan/videoplan.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vesk::videoplan {

namespace {

// Shared by SilenceList and PrepareWithDetector, so a missing detector reads the same whichever
// check meets it first.
const char kNoExecutor[] = "silence detection was requested but no executor is available";

// The quoted path goes into the message: field source with "/data/in.mp4" gives: source must be
// workspace-relative, got "/data/in.mp4".
Error NotRelative(std::string_view field, std::string_view path) {
  return Error(fmt::format("{} must be workspace-relative, got {}", field, text::Quote(path)));
}

// The silence list of a request: the given one, or what the probe of the source finds.
vesk::Result<std::vector<video::Segment>> SilenceList(const Request& req,
                                                      const video::CutOptions& opts,
                                                      const SilenceDetector& detector) {
  // Without detection the given list is used as it is, or none at all; once detection is on, a
  // given list is ignored.
  if (!req.detect_silences) return req.silences.value_or(std::vector<video::Segment>{});
  if (!detector) return Fail(kNoExecutor);
  // The probe hands the source to ffmpeg: never as an option or a protocol.
  if (text::IsOptionOrProtocolLike(req.source)) return Fail(NotRelative("source", req.source));
  auto out = detector(video::SilenceArgs(req.source, opts.silence_noise_db, opts.silence_min_sec));
  if (!out) return Fail(out.error().Wrap("silence probe failed"));
  // The media duration closes a silence that starts but never ends: with Duration 00:00:10.00 and
  // a last silence_start of 9.5, the list gains 9.5-10.
  double length = video::ParseMediaDuration(*out);
  return video::ParseSilenceDetect(*out, length);
}

// Whitespace-only counts as blank, so " " or "\t" fails a required check and passes Rel.
bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// What both operations compute from a request: its transcript, the silence list used
// and the kept segments (possibly none).
struct Cut {
  video::Transcript transcript;
  std::vector<video::Segment> silences;
  std::vector<video::Segment> kept;
};

// The transcript is read before the silence list, so a missing transcript is reported ahead of a
// probe failure or a missing detector. The kept list may come back empty, and each caller refuses
// that with its own message.
vesk::Result<Cut> ComputeCut(const workspace::Workspace& ws, const SilenceDetector& detector,
                             const Request& req, const video::CutOptions& opts) {
  Cut cut;
  auto transcript = ReadTranscript(ws, req);
  if (!transcript) return Fail(transcript.error());
  cut.transcript = std::move(*transcript);
  auto silences = SilenceList(req, opts, detector);
  if (!silences) return Fail(silences.error());
  cut.silences = std::move(*silences);
  cut.kept = video::BuildKeepSegmentsMinusSilences(cut.transcript.cues, cut.silences, opts);
  return cut;
}

}  // namespace

// The plan is nested as its own JSON object, and argv becomes an array of strings in command
// order.
Json Result::ToJson() const {
  Json j = Json::object();
  j["plan"] = plan.ToJson();
  Json args = Json::array();
  for (const std::string& a : argv) args.push_back(a);
  j["argv"] = std::move(args);
  j["cues_total"] = cues_total;
  j["dropped_fillers"] = dropped_fillers;
  j["duration_sec"] = duration_sec;
  j["language"] = language;
  j["silences"] = silences;
  j["silence_sec"] = silence_sec;
  return j;
}

Status Rel(std::string_view field, std::string_view path) {
  // Blank passes because whether a field is required is checked by the caller, not by the path
  // rule.
  if (Blank(path)) return Ok();
  // Only the first character is tested, so " /x" passes while "/x" and "\x" fail.
  if (path[0] == '/' || path[0] == '\\') return Fail(NotRelative(field, path));
  // Climbing is matched on forward slashes: "..", "../x" and "a/../../b" fail, while "clips/.."
  // and "..\x" pass.
  if (path == ".." || path.starts_with("../") || path.find("/../") != std::string_view::npos) {
    return Fail(fmt::format("{} must stay inside the workspace, got {}", field, text::Quote(path)));
  }
  // ffmpeg would read these as an option or through a protocol instead of a file.
  if (text::IsOptionOrProtocolLike(path)) return Fail(NotRelative(field, path));
  return Ok();
}

vesk::Result<video::CutOptions> CutOptions(const Request& req) {
  video::CutOptions o = video::DefaultCutOptions();
  // A present fillers list replaces the default even when it is empty, and then no cue counts as
  // filler.
  if (req.fillers) o.fillers = *req.fillers;
  if (req.drop_filler_only) o.drop_filler_only = *req.drop_filler_only;
  if (req.merge_gap_sec) o.merge_gap_sec = *req.merge_gap_sec;
  if (req.min_segment_sec) o.min_segment_sec = *req.min_segment_sec;
  if (req.padding_sec) o.padding_sec = *req.padding_sec;
  if (req.silence_noise_db) o.silence_noise_db = *req.silence_noise_db;
  if (req.silence_min_sec) o.silence_min_sec = *req.silence_min_sec;
  if (req.min_cue_sec) o.min_cue_sec = *req.min_cue_sec;
  // silence_noise_db is left out of this check, so a threshold of either sign passes, e.g. -40 or
  // 5.
  if (o.merge_gap_sec < 0 || o.min_segment_sec < 0 || o.padding_sec < 0 || o.silence_min_sec < 0 ||
      o.min_cue_sec < 0) {
    return Fail("cut options must not be negative");
  }
  return o;
}

vesk::Result<video::Transcript> ReadTranscript(const workspace::Workspace& ws, const Request& req) {
  // A limit of 0 or below means the default of 8388608 bytes.
  const int64_t limit = req.max_bytes > 0 ? req.max_bytes : kDefaultMaxBytes;
  auto read = ws.Read(req.transcript, limit);
  if (!read) return Fail(read.error().Wrap("read transcript"));
  // A truncated read would hand clipped JSON to the parser, so it is refused with the limit named;
  // a 9000000-byte file under the default fails here.
  if (read->truncated) {
    return Fail(fmt::format("transcript is larger than {} bytes; refusing a partial read", limit));
  }
  auto t = video::ParseWhisperJSON(read->data);
  if (!t) return Fail(t.error().Wrap("parse transcript"));
  return t;
}

video::Plan BuildPlan(const Request& req, const std::vector<video::Segment>& kept) {
  video::Plan p;
  p.source = req.source;
  p.segments = kept;
  p.output = req.output;
  p.audio_only = req.audio_only;
  // The transition is carried only when there are at least two segments to join and the output has
  // video; otherwise transition and transition_sec keep the Plan defaults. The name itself is not
  // checked here.
  if (!req.transition.empty() && kept.size() >= 2 && !req.audio_only) {
    p.transition = req.transition;
    p.transition_sec = req.transition_sec;
  }
  return p;
}

double SilenceTotal(const std::vector<video::Segment>& list) {
  double total = 0;
  for (const video::Segment& s : list) {
    // Intervals whose end is not after their start add nothing, and overlaps are not merged, so
    // {1,3} and {2,4} total 4.
    double d = s.end_sec - s.start_sec;
    if (d > 0) total += d;
  }
  return total;
}

vesk::Result<Result> PrepareWithDetector(const workspace::Workspace& ws,
                                         const SilenceDetector& detector, const Request& req) {
  // Required fields are checked in the order source, transcript, output, so an empty Request
  // reports the source.
  if (Blank(req.source)) return Fail(kErrSourceRequired);
  if (Blank(req.transcript)) return Fail(kErrTranscriptRequired);
  if (Blank(req.output)) return Fail(kErrOutputRequired);
  for (auto [field, path] : {std::pair<std::string_view, std::string_view>{"source", req.source},
                             {"transcript", req.transcript},
                             {"output", req.output}}) {
    if (auto st = Rel(field, path); !st) return Fail(st.error());
  }
  auto opts = CutOptions(req);
  if (!opts) return Fail(opts.error());
  // Checked before ComputeCut, so a missing executor is reported before the transcript is read;
  // Subtitles has no such early check.
  if (req.detect_silences && !detector) return Fail(kNoExecutor);
  auto cut = ComputeCut(ws, detector, req, *opts);
  if (!cut) return Fail(cut.error());
  // Refused before any plan or argument vector is built.
  if (cut->kept.empty()) return Fail("the plan would keep nothing; check the cut options");

  Result r;
  r.plan = BuildPlan(req, cut->kept);
  auto argv = video::BuildFFmpegArgs(r.plan);
  if (!argv) return Fail(argv.error());
  r.argv = std::move(*argv);
  // Counts every cue whose trimmed text is filler-only, whether or not it falls in a kept segment;
  // the test transcript gives 2, for "um" and "Uh.".
  if (opts->drop_filler_only) {
    const video::WordSet fillers = video::FillerSet(opts->fillers);
    for (const video::Cue& c : cut->transcript.cues) {
      if (video::IsFillerOnly(text::TrimSpace(c.text), fillers)) ++r.dropped_fillers;
    }
  }
  r.cues_total = static_cast<int64_t>(cut->transcript.cues.size());
  r.duration_sec = r.plan.OutputDuration();
  // The language is moved out last, after the loop above has finished reading the cues.
  r.language = std::move(cut->transcript.language);
  r.silences = static_cast<int64_t>(cut->silences.size());
  r.silence_sec = SilenceTotal(cut->silences);
  return r;
}

vesk::Result<SubtitlesResult> Subtitles(const workspace::Workspace& ws,
                                        const SilenceDetector& detector, const Request& req) {
  // Source and output are not required here; an empty one fails in plan.Validate instead, and no
  // Rel check applies.
  if (Blank(req.transcript)) return Fail(kErrTranscriptRequired);
  auto opts = CutOptions(req);
  if (!opts) return Fail(opts.error());
  auto cut = ComputeCut(ws, detector, req, *opts);
  if (!cut) return Fail(cut.error());
  if (cut->kept.empty()) {
    return Fail("the plan would keep nothing, so there is nothing to subtitle");
  }
  video::Plan plan = BuildPlan(req, cut->kept);
  if (auto st = plan.Validate(); !st) return Fail(st.error());
  // The transition length reaches BuildSRT only when the plan still carries a transition, so a
  // transition that was dropped (one segment, or audio only) shifts no cue.
  const double td = plan.TransitionSet() ? plan.transition_sec : 0;
  auto srt = video::BuildSRT(cut->transcript.cues, cut->kept, *opts, td);
  if (!srt) return Fail(srt.error());
  return SubtitlesResult{std::move(*srt), plan.OutputDuration()};
}

}  // namespace vesk::videoplan
