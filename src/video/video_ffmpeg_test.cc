// The planned command lines run with the real ffmpeg: the rendered cut must be as long as
// the plan says, and the probe's output must be readable by our parsers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "testing/temp_dir.h"
#include "video/run_program_for_test.h"
#include "video/video.h"

namespace vesk::video {
namespace {

class FfmpegTest : public ::testing::Test {
 protected:
  // Skips rather than fails when either program is missing or not executable, so the suite still
  // passes where ffmpeg is not installed; every test here runs ffmpeg, and the render test also
  // runs ffprobe.
  void SetUp() override {
    if (access(kFfmpeg, X_OK) != 0 || access(kFfprobe, X_OK) != 0) {
      GTEST_SKIP() << "ffmpeg is not installed";
    }
  }

  // A 10-second clip: a test picture at 25 frames a second and a 440 Hz tone.
  void MakeClip() {
    // Every run below works in dir_.path() and the plans name raw/ and out/ paths relative to it,
    // so both directories must exist before ffmpeg is asked to write into them.
    ASSERT_TRUE(MkdirAll(dir_.Join("raw")));
    ASSERT_TRUE(MkdirAll(dir_.Join("out")));
    // Both generated inputs last 10 seconds, so -shortest leaves a 10-second clip, longer than the
    // latest segment end used in the plans (9.5).
    RunResult r =
        RunProgram(kFfmpeg, {"ffmpeg",    "-hide_banner",
                             "-nostdin",  "-y",
                             "-f",        "lavfi",
                             "-i",        "testsrc=size=160x120:rate=25:duration=10",
                             "-f",        "lavfi",
                             "-i",        "sine=frequency=440:sample_rate=48000:duration=10",
                             "-c:v",      "libx264",
                             "-preset",   "ultrafast",
                             "-pix_fmt",  "yuv420p",
                             "-c:a",      "aac",
                             "-ac",       "2",
                             "-shortest", "raw/in.mp4"},
                   dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Asks ffprobe for the container duration alone, printed as a bare number, and reads it with
  // strtod. A failed probe records a non-fatal failure, and output that holds no number reads as
  // 0.
  double ProbeDuration(const std::string& rel) {
    RunResult r = RunProgram(kFfprobe,
                             {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                              "default=noprint_wrappers=1:nokey=1", rel},
                             dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return std::strtod(r.out.c_str(), nullptr);
  }

  // Index 0 of the planned vector is the program name, while the binary itself is passed
  // separately as kFfmpeg. The probed length must match OutputDuration within 0.05 s, so a wrong
  // offset or a missed join shows as a length error.
  void RenderAndCheck(const Plan& plan) {
    auto argv = BuildFFmpegArgs(plan);
    ASSERT_TRUE(argv) << argv.error().message();
    ASSERT_EQ((*argv)[0], "ffmpeg");
    RunResult r = RunProgram(kFfmpeg, *argv, dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(PathExists(dir_.Join(plan.output)));
    double got = ProbeDuration(plan.output);
    EXPECT_NEAR(got, plan.OutputDuration(), 0.05) << plan.output << " " << plan.transition;
  }

  testing::TempDir dir_;
};

TEST_F(FfmpegTest, PlannedCommandLinesRenderThePlannedLength) {
  ASSERT_NO_FATAL_FAILURE(MakeClip());
  // No transition: 2 + 3 = 5 seconds.
  Plan plain{"raw/in.mp4", {{1, 3}, {5, 8}}, "out/plain.mp4", false, "", 0};
  RenderAndCheck(plain);

  // The name carries spaces and capitals to show they are accepted. One 0.5 s join gives 5 - 0.5 =
  // 4.5 seconds.
  Plan fade{"raw/in.mp4", {{1, 3}, {5, 8}}, "out/fade.mp4", false, " Fade ", 0.5};
  RenderAndCheck(fade);

  // Two joins: 2 + 3 + 2.5 - 2 * 0.5 = 6.5 seconds.
  Plan dissolve{"raw/in.mp4", {{0.5, 2.5}, {3, 6}, {7, 9.5}}, "out/dissolve.mp4", false, "dissolve",
                0.5};
  RenderAndCheck(dissolve);

  // Audio-only output in two containers, 2 + 3.25 = 5.25 seconds each; the upper-case extension
  // checks that the mp3 codec choice ignores case.
  for (const char* out : {"out/voice.m4a", "out/voice.MP3"}) {
    Plan audio{"raw/in.mp4", {{0.5, 2.5}, {4, 7.25}}, out, true, "", 0};
    RenderAndCheck(audio);
  }
}

// The tone is multiplied by not(between(t,2,3.5)), so the 6-second file is silent from 2 to 3.5 s;
// the commas inside the expression are escaped so the filter option parser does not split it
// there.
TEST_F(FfmpegTest, SilenceProbeFindsTheGap) {
  RunResult r =
      RunProgram(kFfmpeg,
                 {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                  "aevalsrc=exprs=0.5*sin(2*PI*440*t)*not(between(t\\,2\\,3.5)):s=48000:d=6",
                  "-c:a", "aac", "tone gap.m4a"},
                 dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  CutOptions o = DefaultCutOptions();
  std::vector<std::string> argv =
      SilenceArgs("tone gap.m4a", o.silence_noise_db, o.silence_min_sec);
  r = RunProgram(kFfmpeg, argv, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // Both the Duration line and the silencedetect lines are read from r.err. The length is also
  // passed to ParseSilenceDetect, which uses it to close a silence still open at the end.
  double length = ParseMediaDuration(r.err);
  EXPECT_NEAR(length, 6, 0.05);
  std::vector<Segment> silences = ParseSilenceDetect(r.err, length);
  ASSERT_EQ(silences.size(), 1u) << r.err;
  EXPECT_NEAR(silences[0].start_sec, 2, 0.05);
  EXPECT_NEAR(silences[0].end_sec, 3.5, 0.05);

  // The plain probe decodes to the null muxer and yields the same Duration line, without the
  // silence filter.
  r = RunProgram(kFfmpeg, DurationArgs("tone gap.m4a"), dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NEAR(ParseMediaDuration(r.err), 6, 0.05);
}

}  // namespace
}  // namespace vesk::video
