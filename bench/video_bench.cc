// Video cut planning end to end on a two-hour transcript: read the whisper.cpp JSON and
// the silence probe's output, keep segments, subtract silences, build the plan and its
// ffmpeg command line, count fillers and write the SRT.
//
//   BM_PlanTwoHours      2,000 cues, 1,000 silences, 600 kept segments (goal: < 10 ms)
//   BM_RefuseTooLong     two hours cut into 1,000 pieces: the graph cannot be one argument
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "video/video.h"

namespace {

using namespace vesk::video;

struct Input {
  std::string transcript;
  std::string probe;
};

// Cues come in clusters of five (2 s each, 0.2 s apart) every `slot` seconds; every other
// cluster ends with a filler cue. `inside` clusters in every `every` get a pause cut out of
// their middle; the remaining silences fall between clusters.
Input Make(int clusters, double slot, int silences_inside, int between) {
  Input in;
  std::string& t = in.transcript;
  t = R"({"systeminfo":"AVX = 1","model":{"type":"base"},"result":{"language":"en"},"transcription":[)";
  char buf[256];
  bool first = true;
  for (int c = 0; c < clusters; ++c) {
    for (int k = 0; k < 5; ++k) {
      long from = static_cast<long>(c * slot * 1000) + k * 2200;
      long to = from + 2000;
      const char* text = (k == 4 && c % 2 == 1) ? " Uh." : " and this is what we said next";
      std::snprintf(
          buf, sizeof buf,
          R"(%s{"timestamps":{"from":"x","to":"y"},"offsets":{"from":%ld,"to":%ld},"text":"%s"})",
          first ? "" : ",", from, to, text);
      t += buf;
      first = false;
    }
  }
  t += "]}";

  std::string& p = in.probe;
  std::snprintf(buf, sizeof buf, "  Duration: %02d:%02d:%05.2f, start: 0.000000, bitrate: 1 kb/s\n",
                static_cast<int>(clusters * slot / 3600),
                static_cast<int>(clusters * slot / 60) % 60,
                clusters * slot - 60 * static_cast<int>(clusters * slot / 60));
  p += buf;
  auto silence = [&](double a, double b) {
    std::snprintf(buf, sizeof buf,
                  "size=N/A time=00:00:01.00 bitrate=N/A speed=900x\r[silencedetect @ 0x55d4] "
                  "silence_start: %.5f\n[silencedetect @ 0x55d4] silence_end: %.5f | "
                  "silence_duration: %.5f\n",
                  a, b, b - a);
    p += buf;
  };
  for (int c = 0; c < clusters; ++c) {
    double base = c * slot;
    if (c < silences_inside) silence(base + 5.0, base + 5.5);
    silence(base + 11.5, base + 12.5);
    if (between > 1) silence(base + 14.0, base + 15.5);
  }
  return in;
}

struct Outcome {
  size_t kept = 0;
  size_t srt = 0;
  bool refused = false;
};

Outcome PlanOnce(const Input& in) {
  Outcome o;
  auto t = ParseWhisperJSON(in.transcript);
  if (!t) return o;
  CutOptions opts = DefaultCutOptions();
  double length = ParseMediaDuration(in.probe);
  std::vector<Segment> silences = ParseSilenceDetect(in.probe, length);
  std::vector<Segment> kept = BuildKeepSegmentsMinusSilences(t->cues, silences, opts);
  Plan plan{"raw/talk.mp4", kept, "out/talk-cut.mp4", false, "", 0};
  auto argv = BuildFFmpegArgs(plan);
  o.refused = !argv;
  WordSet fillers = FillerSet(opts.fillers);
  int dropped = 0;
  for (const Cue& c : t->cues) dropped += IsFillerOnly(vesk::text::TrimSpace(c.text), fillers);
  benchmark::DoNotOptimize(dropped);
  benchmark::DoNotOptimize(plan.OutputDuration());
  if (argv) {
    auto srt = BuildSRT(t->cues, kept, opts, 0);
    if (srt) o.srt = srt->size();
  }
  o.kept = kept.size();
  return o;
}

void Run(benchmark::State& state, const Input& in, bool want_refused) {
  Outcome first = PlanOnce(in);
  if (first.refused != want_refused) {
    state.SkipWithError("unexpected outcome of the generated input");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PlanOnce(in));
  state.counters["kept"] = static_cast<double>(first.kept);
  state.counters["srt_bytes"] = static_cast<double>(first.srt);
  state.counters["transcript_kB"] = static_cast<double>(in.transcript.size()) / 1000;
}

// 400 clusters of 5 cues every 18 s (2 hours); 200 pauses inside clusters and 800
// between them: 1,000 silences, 600 kept segments.
void BM_PlanTwoHours(benchmark::State& state) {
  static const Input in = Make(400, 18, 200, 2);
  Run(state, in, false);
}
BENCHMARK(BM_PlanTwoHours)->Unit(benchmark::kMillisecond);

// Two hours of 500 clusters every 14.4 s with a pause inside each: 2,500 cues, 1,000
// silences, 1,000 kept segments; the graph is too long for one argument and the plan is
// refused (no SRT is written).
void BM_RefuseTooLong(benchmark::State& state) {
  static const Input in = Make(500, 14.4, 500, 1);
  Run(state, in, true);
}
BENCHMARK(BM_RefuseTooLong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
