// The platform's media requests: a video cut plan ("video_plan"), subtitles for a cut
// already rendered ("video_subtitles"), a transcription plan ("transcribe_plan"), an
// ImageMagick edit ("image_plan") and a Photoshop recipe ("image_script").
//
// The planners run nothing and write nothing; these handlers turn a message into the
// planner's request, detect the usable engines afresh under the allow-list of the moment,
// reply, and journal after the reply. Only the recipe and the subtitle file are written,
// each after the user approved it in the consent gate. The one program these requests run
// is ffmpeg's probe (silences and lengths), through the confined runner like any other
// command (SilenceProbe).
//
// Thread-safety: every function may run on any number of tasks at once; nothing is kept
// between calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "runner/runner.h"
#include "video/video.h"
#include "videoplan/videoplan.h"

namespace vesk::app {

// The longest a probe may run.
inline constexpr int64_t kProbeTimeoutSec = 300;
// The most the rendered cut may differ from the planned length before subtitles are
// refused, in seconds (exactly this much still passes).
inline constexpr double kSubtitleTolerance = 0.25;

// Handlers of the dispatcher's table, each called on the message's task.
void ImagePlan(const DispatchDeps& d, const Json& msg, Replier& reply);
void ImageScript(const DispatchDeps& d, const Json& msg, Replier& reply);
void VideoPlan(const DispatchDeps& d, const Json& msg, Replier& reply);
void VideoSubtitles(const DispatchDeps& d, const Json& msg, Replier& reply);
void TranscribePlan(const DispatchDeps& d, const Json& msg, Replier& reply);

// Key readers beside those of the dispatcher: a key counts only with the expected type.
std::optional<double> OptFloat(const Json& msg, const char* key);
std::optional<bool> OptBool(const Json& msg, const char* key);
// The array's string elements in order; an empty array is a present, empty list.
std::optional<std::vector<std::string>> StrList(const Json& msg, const char* key);
// The array's objects whose "start_sec" and "end_sec" are numbers with start < end; other
// elements are dropped. Absent unless the key holds an array.
std::optional<std::vector<video::Segment>> SilenceList(const Json& msg, const char* key);

// The video plan request carried by a message's keys.
videoplan::Request VideoRequest(const Json& msg);

// The silence detector over the runner: runs the probe's argument vector as an
// "exec.sandboxed" command in the workspace root for at most 300 seconds and returns the
// program's standard error. A refusal is returned unchanged; a non-zero exit (-1 after
// the time-out) fails "silence probe exited %d: %s", and output cut at the runner's cap
// fails "silence probe output was truncated" (later silences would be lost). `exec` must
// outlive the detector.
videoplan::SilenceDetector SilenceProbe(const runner::Executor& exec);

// The length of a rendered file in seconds, measured with ffmpeg through `detector`.
vesk::Result<double> CutDurationOnDisk(const videoplan::SilenceDetector& detector,
                                       const std::string& path);

// Where the subtitles of `output` go: its last extension replaced by ".srt" (appended
// when it has none).
std::string SubtitlePath(const std::string& output);

}  // namespace vesk::app
