// The four plan tools: adapters from a client's arguments to a media planner's request,
// with what only this machine knows added (the engines installed and allowed, whether
// ffmpeg may run, the workspace root, the silence probe). They never forward, never ask
// and write nothing; the plan comes back as indented JSON.
#include "imageedit/imageedit.h"
#include "mcp/mcp.h"
#include "photoshop/photoshop.h"
#include "transcribe/transcribe.h"
#include "videoplan/videoplan.h"

namespace vesk::mcp {

namespace {

// The result record with its top-level members in ascending name order; the records
// inside keep their own order.
ToolResult PlanBlock(Json value) {
  json::SortKeys(value);
  return JsonBlock(value);
}

}  // namespace

ToolResult Server::ToolVideoPlan(const Json& args) {
  if (!deps_.ws || !deps_.silence_probe) {
    return {
        "video planning is unavailable in this build: the workspace or the local pause probe "
        "is not wired",
        true};
  }
  videoplan::Request req;
  req.source = Str(args, "source");
  req.transcript = Str(args, "transcript");
  req.output = Str(args, "output");
  // Always a given list: without "fillers" no cue counts as filler-only.
  req.fillers = StrList(args, "fillers");
  req.merge_gap_sec = OptFloat(args, "merge_gap_sec");
  req.min_segment_sec = OptFloat(args, "min_segment_sec");
  req.padding_sec = OptFloat(args, "padding_sec");
  req.audio_only = Boolean(args, "audio_only");
  req.detect_silences = Boolean(args, "detect_silences");
  req.silence_noise_db = OptFloat(args, "silence_noise_db");
  req.silence_min_sec = OptFloat(args, "silence_min_sec");
  req.transition = Str(args, "transition");
  req.transition_sec = Num(args, "transition_sec");
  req.min_cue_sec = OptFloat(args, "min_cue_sec");
  auto plan = videoplan::PrepareWithDetector(*deps_.ws, deps_.silence_probe, req);
  if (!plan) return {"video plan refused: " + plan.error().message(), true};
  return PlanBlock(plan->ToJson());
}

ToolResult Server::ToolImagePlan(const Json& args) {
  if (!deps_.ws) return {"the workspace is not available", true};
  std::vector<std::string> engines;
  if (deps_.image_engines) engines = deps_.image_engines();
  if (engines.empty()) {
    return {
        "no image engine is installed AND allowed by the user's policy, so no plan can be "
        "built",
        true};
  }
  imageedit::Request req;
  req.source = Str(args, "source");
  req.output = Str(args, "output");
  req.resize = Str(args, "resize");
  req.crop = Str(args, "crop");
  req.engines = std::move(engines);
  req.rotate = Num(args, "rotate");
  req.grayscale = Boolean(args, "grayscale");
  req.strip = Boolean(args, "strip");
  if (auto q = OptFloat(args, "quality")) req.quality = Trunc(*q);
  auto plan = imageedit::Plan(*deps_.ws, req);
  if (!plan) return {"image plan refused: " + plan.error().message(), true};
  return PlanBlock(plan->ToJson());
}

ToolResult Server::ToolTranscribePlan(const Json& args) {
  if (!deps_.ws) {
    return {"transcription planning is unavailable in this build: the workspace is not wired",
            true};
  }
  std::vector<std::string> engines;
  if (deps_.transcribe_engines) engines = deps_.transcribe_engines();
  if (engines.empty()) {
    return {
        "no transcription engine is installed AND allowed by the user's policy, so no plan "
        "can be built",
        true};
  }
  transcribe::Request req;
  req.source = Str(args, "source");
  req.output_dir = Str(args, "output_dir");
  req.engines = std::move(engines);
  req.ffmpeg_allowed = deps_.ffmpeg_allowed && deps_.ffmpeg_allowed();
  req.model = Str(args, "model");
  req.python_model = Str(args, "python_model");
  req.language = Str(args, "language");
  req.audio_name = Str(args, "audio_name");
  auto plan = transcribe::Plan(*deps_.ws, req);
  if (!plan) return {"transcription plan refused: " + plan.error().message(), true};
  return PlanBlock(plan->ToJson());
}

ToolResult Server::ToolPhotoshopPlan(const Json& args) {
  if (!deps_.ws) return {"the workspace is not available", true};
  photoshop::Request req;
  req.source = Str(args, "source");
  req.output = Str(args, "output");
  req.save_as = Str(args, "save_as");
  req.resize = Str(args, "resize");
  req.crop = Str(args, "crop");
  req.root = deps_.ws->Root();
  req.rotate = Num(args, "rotate");
  req.grayscale = Boolean(args, "grayscale");
  auto plan = photoshop::Plan(req);
  if (!plan) return {"Photoshop script refused: " + plan.error().message(), true};
  return PlanBlock(plan->ToJson());
}

}  // namespace vesk::mcp
