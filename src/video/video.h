// Video cut planning: the pure computations behind a cut.
//
// Reads a whisper.cpp JSON transcript into timed cues, turns the cues into the time
// segments of the source that a cut keeps (dropping empty and filler-only cues, joining
// close cues, padding), takes silences out of them, describes the cut as a render plan
// with its ffmpeg command line, and writes SubRip subtitles on the cut's timeline.
//
// Nothing here opens a file or runs a program: callers hand over the transcript's bytes
// and run the probe command lines themselves. Media times are plain doubles compared
// exactly, computed in a fixed order of operations so that the command line, the planned
// length and the subtitles agree to the last bit. Numbers written into ffmpeg arguments
// use the shortest decimal that reads back as the same double, never an exponent.
//
// Thread-safety: stateless; every function may run on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vesk::video {

// ---- Transcript cues and kept segments ----------------------------------------------

inline const ErrorCode kErrNoCues{"transcript has no cues"};

// One timed piece of the transcript.
struct Cue {
  double start_sec = 0;
  double end_sec = 0;
  std::string text;  // trimmed

  Json ToJson() const;  // {"start_sec","end_sec","text"}
};

struct Transcript {
  std::string language;   // trimmed; left out of JSON when empty
  std::vector<Cue> cues;  // file order

  Json ToJson() const;  // {"language"?,"cues"}
};

// A time interval of the source media, in seconds: a kept segment or a silence.
struct Segment {
  double start_sec = 0;
  double end_sec = 0;

  double Duration() const { return end_sec - start_sec; }
  // True when the two share time; segments that only touch do not overlap.
  bool Overlaps(const Segment& o) const { return end_sec > o.start_sec && o.end_sec > start_sec; }
  bool operator==(const Segment&) const = default;

  Json ToJson() const;  // {"start_sec","end_sec"}
};

// The settings of a cut.
struct CutOptions {
  std::vector<std::string> fillers;  // filler words
  bool drop_filler_only = true;      // drop cues made only of filler words
  bool drop_empty = true;            // drop cues whose trimmed text is empty
  double merge_gap_sec = 0.35;       // kept cues at most this far apart are joined
  double min_segment_sec = 0.4;      // shorter joined segments / silence-cut pieces are dropped
  double padding_sec = 0.08;         // added before and after each kept segment
  double silence_noise_db = -30;     // silence probe threshold
  double silence_min_sec = 0.35;     // shortest silence the probe reports
  double min_cue_sec = 0.12;         // shorter subtitle pieces are dropped
};

// The defaults, with a fresh filler list ("hmm", "hmmm", "uh", "um", "mmm", "erm").
CutOptions DefaultCutOptions();

// A set of normalised filler words; looked up with string_view.
struct WordHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// Reads whisper.cpp's JSON output ("result"."language", "transcription"[i]."offsets".
// "from"/"to" in integer milliseconds, "transcription"[i]."text"). Invalid UTF-8 becomes
// U+FFFD per byte. A JSON or type error is returned as the reader gives it; a transcript
// without items fails with kErrNoCues.
Result<Transcript> ParseWhisperJSON(std::string_view data);

// Trimmed, lower-cased, with punctuation stripped from both ends ("(Um…" -> "um").
std::string NormalizeWord(std::string_view word);
// The set of normal forms of `words`, empty forms left out.
WordSet FillerSet(const std::vector<std::string>& words);
// True when every word of `text` with a non-empty normal form is a filler, and there is
// at least one such word.
bool IsFillerOnly(std::string_view text, const WordSet& fillers);

// The segments of the source that a cut keeps, ascending and without overlaps.
std::vector<Segment> BuildKeepSegments(const std::vector<Cue>& cues, const CutOptions& opts);

// Joins a list walked in its order: a segment that starts at most `gap` after the previous
// result's end extends it. Does not sort.
std::vector<Segment> MergeIntervals(const std::vector<Segment>& segments, double gap);

// ---- Silence probes and subtraction ---------------------------------------------------

// "ffmpeg -hide_banner -nostdin -i <source> -af silencedetect=noise=<N>dB:d=<D> -f null -".
std::vector<std::string> SilenceArgs(std::string_view source, double noise_db, double min_sec);
// "ffmpeg -hide_banner -nostdin -i <path> -f null -".
std::vector<std::string> DurationArgs(std::string_view path);

// The media length from ffmpeg's "Duration: HH:MM:SS.ss" line; 0 when none is found.
double ParseMediaDuration(std::string_view output);
// The silences of silencedetect's "silence_start:"/"silence_end:" lines, joined; a silence
// still open at the end runs to `media_sec` when that is after its start.
std::vector<Segment> ParseSilenceDetect(std::string_view output, double media_sec);
// The number right after the first `key` in `line` (leading white space skipped).
bool SilenceToken(std::string_view line, std::string_view key, double* out);

// The parts of the kept segments (ascending) outside every silence, each at least
// `min_piece` long when that is above 0.
std::vector<Segment> SubtractSilences(const std::vector<Segment>& kept,
                                      const std::vector<Segment>& silences, double min_piece);
// BuildKeepSegments, then SubtractSilences with opts.min_segment_sec when silences is
// non-empty.
std::vector<Segment> BuildKeepSegmentsMinusSilences(const std::vector<Cue>& cues,
                                                    const std::vector<Segment>& silences,
                                                    const CutOptions& opts);

// ---- Cut plan and render command ------------------------------------------------------

inline const ErrorCode kErrNoSource{"plan has no source"};
inline const ErrorCode kErrNoOutput{"plan has no output"};
inline const ErrorCode kErrNoSegments{"plan has no segments to keep"};
inline const ErrorCode kErrNonPositiveSegment{"segment has a non-positive duration"};
inline const ErrorCode kErrTooManySegments{
    "the cut has too many segments for one ffmpeg command line"};

// Linux refuses one argument of this many bytes or more (MAX_ARG_STRLEN, terminator
// included), so a longer filter graph could never run.
inline constexpr size_t kMaxFilterGraphBytes = 131072;

// The xfade transitions a plan may name, in the order the refusal message lists them.
extern const std::vector<std::string_view> kTransitionNames;

// A render plan: what to cut from where to where. Paths are workspace-relative and go
// into the command line exactly as given.
struct Plan {
  std::string source;
  std::vector<Segment> segments;  // output order
  std::string output;
  bool audio_only = false;
  std::string transition;  // as given; set when not blank
  double transition_sec = 0;

  // The first broken rule, or Ok.
  Status Validate() const;
  // Sum of the segment durations, minus one transition per join when one is set.
  double OutputDuration() const;
  bool TransitionSet() const;

  // {"source","segments","output","audio_only"?,"transition"?,"transition_sec"?}
  Json ToJson() const;
};

// True for one of kTransitionNames after trimming and lower-casing.
bool IsSupportedTransition(std::string_view name);
// The N-1 xfade offsets of a plan with N segments.
std::vector<double> TransitionOffsets(const Plan& plan);
// The output length with one transition per join.
double TransitionDuration(const Plan& plan);

// The ffmpeg argument vector that renders a valid plan (the validation error otherwise).
// A filter graph too long for one argument fails with kErrTooManySegments.
Result<std::vector<std::string>> BuildFFmpegArgs(const Plan& plan);

// A number as written into ffmpeg arguments: shortest round trip, never an exponent
// (3 -> "3", 0.0000001 -> "0.0000001").
std::string Sec(double v);
// Appends Sec(v).
void AppendSec(std::string& out, double v);

// ---- Subtitle writer ------------------------------------------------------------------

inline const ErrorCode kErrNoKeptSegments{"no kept segments to subtitle"};

// SubRip text of the kept cues on the timeline of the cut that the same kept segments and
// transition length (0 for none) render. Fails with kErrNoKeptSegments, or kErrNoCues
// when no block is written.
Result<std::string> BuildSRT(const std::vector<Cue>& cues, const std::vector<Segment>& kept,
                             const CutOptions& opts, double transition_sec);
// "HH:MM:SS,mmm"; negative and NaN count as 0; hours do not wrap.
std::string SrtTime(double seconds);

}  // namespace vesk::video
