// The video cut planner's entry: one request in, a render plan with its ffmpeg command
// line (PrepareWithDetector) or the subtitles of that cut (Subtitles) out.
//
// It checks the request's paths and options, reads the whisper.cpp transcript through the
// workspace (Workspace::Read only), optionally probes the source for silences through the
// caller's SilenceDetector, and computes the cut with the video component. It runs no
// program of its own and writes nothing; the source and output paths go into the plan
// exactly as received and are never resolved or opened here. Both operations compute the
// cut the same way, so one request gives subtitles that match its command line.
//
// Thread-safety: stateless; calls may run on many tasks at once. The detector call blocks
// the calling task for as long as the probe runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "video/video.h"
#include "workspace/workspace.h"

namespace vesk::videoplan {

inline const ErrorCode kErrSourceRequired{"source is required"};
inline const ErrorCode kErrTranscriptRequired{"transcript is required"};
inline const ErrorCode kErrOutputRequired{"output is required"};

// The transcript read limit when the request gives none.
inline constexpr int64_t kDefaultMaxBytes = 8388608;

// Runs one probe argument vector (program name first) and returns what the program wrote
// to its standard error, or an error (a non-zero exit included). An empty function means
// no detector is available.
using SilenceDetector = std::function<vesk::Result<std::string>(const std::vector<std::string>&)>;

// One video request. Absent optionals keep the defaults of video::DefaultCutOptions.
struct Request {
  std::string source;      // workspace-relative input media; required by plans
  std::string transcript;  // workspace-relative whisper.cpp JSON; always required
  std::string output;      // workspace-relative file the cut writes; required by plans
  std::optional<std::vector<std::string>> fillers;  // present (even empty) replaces the list
  std::optional<bool> drop_filler_only;
  std::optional<double> merge_gap_sec;
  std::optional<double> min_segment_sec;
  std::optional<double> padding_sec;
  bool audio_only = false;
  int64_t max_bytes = 0;  // transcript read limit; 0 or less means kDefaultMaxBytes
  bool detect_silences = false;
  std::optional<std::vector<video::Segment>> silences;  // used only without detect_silences
  std::optional<double> silence_noise_db;
  std::optional<double> silence_min_sec;
  std::string transition;  // xfade name; empty for none
  double transition_sec = 0;
  std::optional<double> min_cue_sec;
};

// A planned cut.
struct Result {
  video::Plan plan;
  std::vector<std::string> argv;  // the plan's ffmpeg command line
  int64_t cues_total = 0;         // every cue of the transcript
  int64_t dropped_fillers = 0;    // filler-only cues; 0 when drop_filler_only is off
  double duration_sec = 0;        // planned output length
  std::string language;
  int64_t silences = 0;    // intervals in the silence list used (detected or given)
  double silence_sec = 0;  // sum of their positive lengths

  // {"plan","argv","cues_total","dropped_fillers","duration_sec","language","silences",
  //  "silence_sec"}
  Json ToJson() const;
};

// The SRT text of a cut and its planned length.
struct SubtitlesResult {
  std::string srt;
  double duration_sec = 0;
};

// Plans the cut of `req`. `detector` may be empty; it is called only with detect_silences.
vesk::Result<Result> PrepareWithDetector(const workspace::Workspace& ws,
                                         const SilenceDetector& detector, const Request& req);

// The subtitles of the cut that PrepareWithDetector plans for the same request. No path
// rule is applied; only the transcript is required up front.
vesk::Result<SubtitlesResult> Subtitles(const workspace::Workspace& ws,
                                        const SilenceDetector& detector, const Request& req);

// ---- Building blocks (exposed for tests and callers that check paths early) ----------

// The path rule: blank passes; absolute, climbing, option-like ("-x") and protocol-like
// ("file:x", "concat:x") paths fail naming `field`.
Status Rel(std::string_view field, std::string_view path);
// The request's cut options over the defaults; negative lengths are refused.
vesk::Result<video::CutOptions> CutOptions(const Request& req);
// Reads and parses the transcript through the workspace, refusing a partial read.
vesk::Result<video::Transcript> ReadTranscript(const workspace::Workspace& ws, const Request& req);
// The plan of the kept segments; the transition is kept only when it can apply.
video::Plan BuildPlan(const Request& req, const std::vector<video::Segment>& kept);
// Sum of end minus start over the intervals where that is above 0.
double SilenceTotal(const std::vector<video::Segment>& list);

}  // namespace vesk::videoplan
