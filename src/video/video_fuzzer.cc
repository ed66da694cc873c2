// Feeds arbitrary bytes to the transcript reader and, when they parse, through the cut
// computations that consume its cues.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "video/video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = vesk::video::ParseWhisperJSON(in);
  if (!t) return 0;
  vesk::video::CutOptions opts = vesk::video::DefaultCutOptions();
  auto kept = vesk::video::BuildKeepSegments(t->cues, opts);
  (void)vesk::video::BuildSRT(t->cues, kept, opts, 0.25);
  vesk::video::Plan plan{"in.mp4", kept, "out.mp4", false, "fade", 0.25};
  (void)vesk::video::BuildFFmpegArgs(plan);
  (void)vesk::video::ParseSilenceDetect(in, 10);
  (void)vesk::video::ParseMediaDuration(in);
  return 0;
}
