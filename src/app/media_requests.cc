/*
 * Handles the media planning requests: image plan, image recipe script, video plan, video
 * subtitles and transcription plan. Each handler reads its arguments from the message, detects
 * engines against the allow-list at that moment, runs a planner, and then replies and journals;
 * failures go through Refuse. The two handlers that write a file check WriteAdmits before asking
 * consent, and ask consent before writing. SilenceProbe turns the runner into a detector that
 * returns the probe program's stderr; the video handlers use it both to find silences and to
 * measure a cut's length.
 */
#include "app/media_requests.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "capabilities/capabilities.h"
#include "imageedit/imageedit.h"
#include "photoshop/photoshop.h"
#include "transcribe/transcribe.h"

namespace vesk::app {

namespace {

// Replies the error, then journals it as the decision.
void Refuse(const DispatchDeps& d, Replier& reply, std::string_view action,
            const std::string& detail, const Error& error) {
  // The reply goes first, then the ledger records the error message as the decision; callers
  // return right after.
  reply.Error(error.message());
  d.journal->Append(action, detail, error.message());
}

// A planner's result as reply data: its members in name order.
Json ReplyData(Json result) {
  // Sorted so that the reply's members come out in name order.
  json::SortKeys(result);
  return result;
}

// The allow-list of this moment; engines are detected against it on every request.
std::optional<capabilities::Policy> CurrentPolicy(const DispatchDeps& d) {
  // No getter gives nullopt, which PolicyPtr turns into a null pointer for the detectors.
  if (!d.current_policy) return std::nullopt;
  return d.current_policy();
}

const capabilities::Policy* PolicyPtr(const std::optional<capabilities::Policy>& p) {
  return p ? &*p : nullptr;
}

videoplan::SilenceDetector Detector(const DispatchDeps& d) {
  // Without a runner there is no detector, and CutDurationOnDisk then fails with "unavailable".
  if (!d.runner) return nullptr;
  return SilenceProbe(*d.runner);
}

// A whole number from the message's number, truncated toward zero and held within int64.
int64_t Int64Toward0(double v) {
  // NaN gives 0. The ±9.2e18 cutoffs lie just inside the int64 range, so the cast below cannot
  // overflow. For example, 3.9 gives 3 and -3.9 gives -3.
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

// Non-overlapping occurrences of the blank line that ends every subtitle block.
int64_t CountBlocks(std::string_view srt) {
  int64_t n = 0;
  // Each search resumes two characters past the last hit, so "\n\n\n\n" counts as 2. A final block
  // without a trailing blank line is not counted.
  for (size_t at = srt.find("\n\n"); at != std::string_view::npos; at = srt.find("\n\n", at + 2)) {
    ++n;
  }
  return n;
}

}  // namespace

std::optional<double> OptFloat(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  // A non-number, such as the string "1", is treated as absent.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> OptBool(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::vector<std::string>> StrList(const Json& msg, const char* key) {
  return StringSlice(msg, key);
}

std::optional<std::vector<video::Segment>> SilenceList(const Json& msg, const char* key) {
  const Json* v = Member(msg, key);
  // A non-array gives nullopt. Entries without two numbers are skipped, and spans with start_sec
  // >= end_sec are dropped, so [{start 2, end 1}] yields an empty list rather than nullopt.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<video::Segment> out;
  for (const Json& e : *v) {
    const Json* start = Member(e, "start_sec");
    const Json* end = Member(e, "end_sec");
    if (!start || !end || !start->is_number() || !end->is_number()) continue;
    video::Segment s{start->get<double>(), end->get<double>()};
    if (s.start_sec < s.end_sec) out.push_back(s);
  }
  return out;
}

videoplan::Request VideoRequest(const Json& msg) {
  videoplan::Request r;
  r.source = StrArg(msg, "source");
  r.transcript = StrArg(msg, "transcript");
  r.output = StrArg(msg, "output");
  r.fillers = StrList(msg, "fillers");
  r.drop_filler_only = OptBool(msg, "drop_filler_only");
  r.merge_gap_sec = OptFloat(msg, "merge_gap_sec");
  r.min_segment_sec = OptFloat(msg, "min_segment_sec");
  r.padding_sec = OptFloat(msg, "padding_sec");
  r.audio_only = BoolArg(msg, "audio_only");
  // A missing or non-numeric max_bytes arrives as whatever FloatArg yields and is then truncated
  // toward zero.
  r.max_bytes = Int64Toward0(FloatArg(msg, "max_bytes"));
  r.detect_silences = BoolArg(msg, "detect_silences");
  r.silences = SilenceList(msg, "silences");
  r.silence_noise_db = OptFloat(msg, "silence_noise_db");
  r.silence_min_sec = OptFloat(msg, "silence_min_sec");
  r.transition = StrArg(msg, "transition");
  r.transition_sec = FloatArg(msg, "transition_sec");
  r.min_cue_sec = OptFloat(msg, "min_cue_sec");
  return r;
}

videoplan::SilenceDetector SilenceProbe(const runner::Executor& exec) {
  // Captures exec by reference, so the executor must outlive the detector. Only stderr is
  // returned, which is where the probe's diagnostics and length line are read from.
  return [&exec](const std::vector<std::string>& argv) -> vesk::Result<std::string> {
    runner::Request req;
    req.capability = runner::kCapability;
    req.argv = argv;
    req.timeout_sec = kProbeTimeoutSec;
    auto r = exec.Run(Context(), std::move(req));
    if (!r) return Fail(r.error());
    // A nonzero exit fails with the code and the trimmed stderr.
    if (r->exit_code != 0) {
      return Fail(fmt::format("silence probe exited {}: {}", r->exit_code,
                              text::TrimSpace(r->stderr_text)));
    }
    // A cut diagnostic would silently lose the later silences (and the length line).
    if (r->truncated) return Fail("silence probe output was truncated");
    return std::move(r->stderr_text);
  };
}

vesk::Result<double> CutDurationOnDisk(const videoplan::SilenceDetector& detector,
                                       const std::string& path) {
  if (!detector) return Fail("unavailable");
  auto out = detector(video::DurationArgs(path));
  if (!out) return Fail(out.error());
  // !(length > 0) also rejects a NaN length.
  double length = video::ParseMediaDuration(*out);
  if (!(length > 0)) return Fail(fmt::format("could not read the length of {}", path));
  return length;
}

std::string SubtitlePath(const std::string& output) {
  // The extension is replaced only when its dot lies in the last path component. For example,
  // "out/cut.mp4" gives "out/cut.srt", "out.v/cut" gives "out.v/cut.srt", and "cut" gives
  // "cut.srt".
  size_t slash = output.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = output.rfind('.');
  if (dot == std::string::npos || dot < base) return output + ".srt";
  return output.substr(0, dot) + ".srt";
}

void ImagePlan(const DispatchDeps& d, const Json& msg, Replier& reply) {
  if (!d.ws) return reply.Error("unavailable");
  imageedit::Request req;
  req.source = StrArg(msg, "source");
  req.output = StrArg(msg, "output");
  req.resize = StrArg(msg, "resize");
  req.crop = StrArg(msg, "crop");
  req.rotate = FloatArg(msg, "rotate");
  req.grayscale = BoolArg(msg, "grayscale");
  req.strip = BoolArg(msg, "strip");
  req.quality = OptInt(msg, "quality");
  // Engines are detected per request, so a policy change takes effect on the next plan.
  req.engines = capabilities::DetectImageEngines(PolicyPtr(CurrentPolicy(d)));
  auto r = imageedit::Plan(*d.ws, req);
  if (!r) return Refuse(d, reply, "image.plan", req.source, r.error());
  reply.Data(ReplyData(r->ToJson()));
  d.journal->Append("image.plan", req.source, r->engine + ": " + text::Join(r->ops, ", "));
}

void ImageScript(const DispatchDeps& d, const Json& msg, Replier& reply) {
  if (!d.ws) return reply.Error("unavailable");
  photoshop::Request req;
  req.source = StrArg(msg, "source");
  req.output = StrArg(msg, "output");
  req.save_as = StrArg(msg, "save_as");
  req.resize = StrArg(msg, "resize");
  req.crop = StrArg(msg, "crop");
  req.rotate = FloatArg(msg, "rotate");
  req.grayscale = BoolArg(msg, "grayscale");
  req.root = d.ws->Root();
  auto plan = photoshop::Plan(req);
  if (!plan) return Refuse(d, reply, "image.script", req.source, plan.error());
  // No question for a write that no answer can let through.
  if (auto admitted = d.ws->WriteAdmits(req.output); !admitted) {
    return Refuse(d, reply, "image.script", req.source, admitted.error());
  }
  // Consent comes after the admit check; a refusal replies with the decision's message and
  // journals the decision.
  auto answer = AskConsent(d, msg, "write", req.output,
                           "write a Photoshop recipe for " + req.source +
                               " that saves the edited image as " + plan->save_as);
  if (!answer.approved) {
    reply.Error(ConsentRefusal(answer.request.decision, "writing the recipe"));
    d.journal->Append("image.script", req.source, answer.request.decision);
    return;
  }
  auto written = d.ws->Write(req.output, plan->script);
  if (!written) return Refuse(d, reply, "image.script", req.source, written.error());
  Json steps = Json::array();
  for (const auto& s : plan->steps) steps.push_back(s);
  reply.Data(json::SortedObject(
      {{"path", req.output}, {"save_as", plan->save_as}, {"steps", std::move(steps)}}));
  d.journal->Append("image.script", req.source, text::Join(plan->steps, ", "));
}

void VideoPlan(const DispatchDeps& d, const Json& msg, Replier& reply) {
  if (!d.ws) return reply.Error("unavailable");
  videoplan::Request req = VideoRequest(msg);
  // The detector may be null, and the planner receives it as is.
  auto r = videoplan::PrepareWithDetector(*d.ws, Detector(d), req);
  if (!r) return Refuse(d, reply, "video.plan", req.source, r.error());
  reply.Data(ReplyData(r->ToJson()));
  d.journal->Append("video.plan", req.source,
                    fmt::format("{} segment(s), {} filler cue(s) dropped, {} pause(s) cut",
                                r->plan.segments.size(), r->dropped_fillers, r->silences));
}

void VideoSubtitles(const DispatchDeps& d, const Json& msg, Replier& reply) {
  if (!d.ws) return reply.Error("unavailable");
  videoplan::Request req = VideoRequest(msg);
  // The cut's path is required because the subtitles are timed against that file.
  if (req.output.empty()) return reply.Error("video_subtitles needs the output path of the cut");
  // The output is handed to ffmpeg to be measured: the planner's rule keeps it a file of
  // the workspace, never an option, a protocol or a path outside.
  if (auto st = videoplan::Rel("output", req.output); !st) {
    return Refuse(d, reply, "video.subtitles", req.output, st.error());
  }
  auto subs = videoplan::Subtitles(*d.ws, Detector(d), req);
  if (!subs) return Refuse(d, reply, "video.subtitles", req.transcript, subs.error());
  // Measures the cut on disk with the same probe, so the subtitles match what was actually
  // rendered.
  auto measured = CutDurationOnDisk(Detector(d), req.output);
  if (!measured) {
    const std::string& e = measured.error().message();
    reply.Error("cannot time the subtitles against the cut: " + e);
    d.journal->Append("video.subtitles", req.output, "cannot measure: " + e);
    return;
  }
  const double planned = subs->duration_sec;
  const double diff = std::fabs(*measured - planned);
  // For example, a 60.5s file against a 60.0s plan gives a diff of 0.5, refused only when it
  // exceeds kSubtitleTolerance.
  if (diff > kSubtitleTolerance) {
    reply.Error(fmt::format(
        "the cut on disk is {:.2f}s but these arguments produce a {:.2f}s cut, so the "
        "subtitles would sit {:.2f}s from the words; re-run with the same arguments used for "
        "the cut (including detect_silences and the transition)",
        *measured, planned, diff));
    d.journal->Append(
        "video.subtitles", req.output,
        fmt::format("refused: the file is {:.2f}s, the plan is {:.2f}s", *measured, planned));
    return;
  }
  // An explicit srt argument wins; otherwise the path sits next to the cut.
  std::string srt_path = StrArg(msg, "srt");
  if (srt_path.empty()) srt_path = SubtitlePath(req.output);
  // Counted before consent so that the prompt can state how many lines will be written.
  const int64_t lines = CountBlocks(subs->srt);
  if (auto admitted = d.ws->WriteAdmits(srt_path); !admitted) {
    return Refuse(d, reply, "video.subtitles", srt_path, admitted.error());
  }
  auto answer = AskConsent(d, msg, "write", srt_path,
                           fmt::format("write {} subtitle line(s) next to the cut video", lines));
  if (!answer.approved) {
    reply.Error(ConsentRefusal(answer.request.decision, "writing the subtitles"));
    d.journal->Append("video.subtitles", srt_path, answer.request.decision);
    return;
  }
  auto written = d.ws->Write(srt_path, subs->srt);
  if (!written) return Refuse(d, reply, "video.subtitles", srt_path, written.error());
  reply.Data(json::SortedObject(
      {{"path", srt_path}, {"bytes", static_cast<int64_t>(subs->srt.size())}, {"lines", lines}}));
  d.journal->Append("video.subtitles", srt_path, "approved");
}

void TranscribePlan(const DispatchDeps& d, const Json& msg, Replier& reply) {
  if (!d.ws) return reply.Error("unavailable");
  transcribe::Request req;
  req.source = StrArg(msg, "source");
  req.output_dir = StrArg(msg, "output_dir");
  req.model = StrArg(msg, "model");
  req.python_model = StrArg(msg, "python_model");
  req.language = StrArg(msg, "language");
  req.audio_name = StrArg(msg, "audio_name");
  // Each detection reads the allow-list as it stands at that moment.
  req.engines = capabilities::DetectTranscribeEngines(PolicyPtr(CurrentPolicy(d)));
  // Transcription may use the video tool only when at least one video engine is detected.
  req.ffmpeg_allowed = !capabilities::DetectVideoEngines(PolicyPtr(CurrentPolicy(d))).empty();
  auto r = transcribe::Plan(*d.ws, req);
  // A planner error is refused and journaled under audio.plan; success journals the engine and its
  // step count.
  if (!r) return Refuse(d, reply, "audio.plan", req.source, r.error());
  reply.Data(ReplyData(r->ToJson()));
  d.journal->Append("audio.plan", req.source,
                    fmt::format("{}, {} step(s)", r->engine, r->steps.size()));
}

}  // namespace vesk::app
