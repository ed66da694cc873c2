/*
 * Tests the planner against a temporary workspace that holds a five-cue whisper.cpp transcript.
 * They cover required fields, the path rule, cut option limits, transcript read and parse
 * failures, given versus detected silences, when a transition survives, and that Subtitles agrees
 * with PrepareWithDetector. Detectors are fakes that record each argument vector in calls_ and
 * return a fixed standard-error text. The last test instead runs the installed ffmpeg to make,
 * probe and render a real clip. Expected segments show the default padding as 0.08 on each side of
 * a kept cue.
 */
#include "videoplan/videoplan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.h"
#include "video/run_program_for_test.h"
#include "workspace/workspace_testing.h"

namespace vesk::videoplan {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using video::Segment;

// Cues: 1-2 "Hello", 2.5-2.8 "um", 4-6 "world", 3-1 "uh" (backwards), 7-9 "again".
constexpr const char* kTranscript = R"({
  "result": {"language": "en"},
  "transcription": [
    {"offsets": {"from": 1000, "to": 2000}, "text": " Hello"},
    {"offsets": {"from": 2500, "to": 2800}, "text": "um"},
    {"offsets": {"from": 4000, "to": 6000}, "text": "world"},
    {"offsets": {"from": 3000, "to": 1000}, "text": "Uh."},
    {"offsets": {"from": 7000, "to": 9000}, "text": "again"}
  ]})";

// Each test gets a fresh workspace under a temporary directory, with t.json already written.
class VideoPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace is built here only after OpenForTest succeeds, so it is held in an optional
    // and reached through ws_->.
    auto ws = workspace::OpenForTest(dir_.Join("ws"));
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
    Put("t.json", kTranscript);
  }

  // A failed ASSERT inside a helper returns from the helper only; the calling test goes on.
  void Put(const std::string& rel, const std::string& data) {
    ASSERT_TRUE(ws_->Write(rel, data)) << rel;
  }

  // A request whose three paths pass Rel, with everything else at its default.
  Request Req() {
    Request r;
    r.source = "raw/in.mp4";
    r.transcript = "t.json";
    r.output = "out/cut.mp4";
    return r;
  }

  // A detector that records its calls and answers with `output`.
  SilenceDetector Fake(std::string output) {
    // The lambda captures this to append to calls_, so it must not outlive the fixture; output is
    // captured by copy.
    return [this, output](const std::vector<std::string>& argv) -> vesk::Result<std::string> {
      calls_.push_back(argv);
      return output;
    };
  }

  testing::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
  // The argument vector of each detector call, in call order.
  std::vector<std::vector<std::string>> calls_;
};

TEST_F(VideoPlanTest, PlansTheCutWithCounters) {
  auto r = PrepareWithDetector(*ws_, nullptr, Req());
  ASSERT_TRUE(r) << r.error().message();
  // "um" and the backwards "Uh." leave no segment, and each kept cue grows by 0.08 on each side.
  EXPECT_EQ(
      r->plan.segments,
      (std::vector<Segment>{{1 - 0.08, 2 + 0.08}, {4 - 0.08, 6 + 0.08}, {7 - 0.08, 9 + 0.08}}));
  // cues_total counts all five cues, kept or not.
  EXPECT_EQ(r->cues_total, 5);
  EXPECT_EQ(r->dropped_fillers, 2);  // "um" and the backwards "Uh."
  EXPECT_EQ(r->language, "en");
  // No silences were given and detection is off, so both silence counters are 0.
  EXPECT_EQ(r->silences, 0);
  EXPECT_EQ(r->duration_sec, r->plan.OutputDuration());
  EXPECT_EQ(r->argv, *video::BuildFFmpegArgs(r->plan));
  std::string js = json::Write(r->ToJson());
  // The written JSON lists its keys in the order ToJson sets them, with the plan first.
  EXPECT_THAT(js, StartsWith(R"({"plan":{"source":"raw/in.mp4","segments":[{"start_sec":0.92,)"
                             R"("end_sec":2.08},{"start_sec":3.92,)"));
  EXPECT_THAT(js, HasSubstr(R"("output":"out/cut.mp4"},"argv":["ffmpeg","-hide_banner",)"));
  EXPECT_THAT(js,
              HasSubstr(R"("out/cut.mp4"],"cues_total":5,"dropped_fillers":2,"duration_sec":)"));
  EXPECT_THAT(js, HasSubstr(R"(,"language":"en","silences":0,"silence_sec":0})"));

  Request no_drop = Req();
  // Turning drop_filler_only off zeroes the counter, since counting happens only under that
  // option.
  no_drop.drop_filler_only = false;
  r = PrepareWithDetector(*ws_, nullptr, no_drop);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped_fillers, 0);

  Request no_fillers = Req();
  // An empty filler list is present, so it replaces the defaults and nothing counts as filler.
  no_fillers.fillers = std::vector<std::string>{};
  r = PrepareWithDetector(*ws_, nullptr, no_fillers);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dropped_fillers, 0);
  EXPECT_EQ(r->plan.segments.size(), 3u);  // "um" is 0.3 s: dropped by the minimum anyway
}

TEST_F(VideoPlanTest, Refusals) {
  // Starts from the valid Req() and applies a single change.
  auto with = [&](auto fn) {
    Request r = Req();
    fn(r);
    return r;
  };
  struct Case {
    Request req;
    std::string want;
  };
  // Each case fails at the first check it reaches, so the order of checks in PrepareWithDetector
  // decides the message.
  const Case cases[] = {
      {Request{}, "source is required"},
      {with([](Request& r) {
         // Both source and transcript are blank; the source is checked first.
         r.source = " ";
         r.transcript = "";
       }),
       "source is required"},
      {with([](Request& r) { r.transcript = "\t"; }), "transcript is required"},
      {with([](Request& r) { r.output = ""; }), "output is required"},
      {with([](Request& r) { r.source = "/data/in.mp4"; }),
       R"(source must be workspace-relative, got "/data/in.mp4")"},
      {with([](Request& r) { r.transcript = "\\t.json"; }),
       R"(transcript must be workspace-relative, got "\\t.json")"},
      {with([](Request& r) { r.output = "../out.mp4"; }),
       R"(output must stay inside the workspace, got "../out.mp4")"},
      {with([](Request& r) { r.output = "clips/../../out.mp4"; }),
       R"(output must stay inside the workspace, got "clips/../../out.mp4")"},
      {with([](Request& r) { r.output = "-f"; }), R"(output must be workspace-relative, got "-f")"},
      {with([](Request& r) { r.source = "concat:a.mp4|b.mp4"; }),
       R"(source must be workspace-relative, got "concat:a.mp4|b.mp4")"},
      {with([](Request& r) { r.output = "file:x.mp4"; }),
       R"(output must be workspace-relative, got "file:x.mp4")"},
      {with([](Request& r) { r.padding_sec = -0.1; }), "cut options must not be negative"},
      {with([](Request& r) { r.min_cue_sec = -1; }), "cut options must not be negative"},
      {with([](Request& r) {
         // With detection on and no detector, the executor check wins over the missing transcript,
         // because PrepareWithDetector runs it before reading.
         r.detect_silences = true;
         r.transcript = "missing.json";
       }),
       "silence detection was requested but no executor is available"},
      {with([](Request& r) { r.transcript = "missing.json"; }),
       "read transcript: open " + dir_.Join("ws") + "/missing.json: no such file or directory"},
      {with([](Request& r) {
         // These words become the only fillers, and "um" and the backwards "Uh." give no segment
         // either, so nothing is kept.
         r.fillers = {{"hello", "world", "again"}};
       }),
       "the plan would keep nothing; check the cut options"},
      {with([](Request& r) {
         // The unknown name is caught only when the ffmpeg arguments are built, after the cut has
         // been computed.
         r.transition = "swirl";
         r.transition_sec = 0.5;
       }),
       "transition: unknown name \"swirl\"; supported: fade, fadeblack"},
  };
  // StartsWith leaves room for any text after the expected message.
  for (const Case& c : cases) {
    auto r = PrepareWithDetector(*ws_, nullptr, c.req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
  // cases[14] is the missing transcript; the wrapped error still reports not-exist.
  auto missing = PrepareWithDetector(*ws_, nullptr, cases[14].req);
  EXPECT_TRUE(missing.error().IsNotExist());
  // The error keeps its code, so callers can match it with Is rather than by its text.
  EXPECT_TRUE(PrepareWithDetector(*ws_, nullptr, Request{}).error().Is(kErrSourceRequired));
}

TEST_F(VideoPlanTest, PathRule) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"  ", true},
      {"clips/..", true},
      {"a/..", true},
      {"..\\x", true},
      {" /x", true},
      {"Meeting 10:30.mp4", true},
      {":x.mp4", true},
      {"a b:c.mp4", true},
      {"/x", false},
      {"\\x", false},
      {"..", false},
      {"../x", false},
      {"a/../../b", false},
      {"-i", false},
      {"pipe:1", false},
      {"http://h/x", false},
      {"a+b.c-d:x", false},
      {"C:x", false},
  };
  // Only pass or fail is compared here, not the message.
  for (auto [path, ok] : cases) EXPECT_EQ(bool(Rel("source", path)), ok) << path;
}

TEST_F(VideoPlanTest, TranscriptFailures) {
  // Valid JSON however much padding follows, so only the size can decide.
  std::string big = R"({"transcription":[{"offsets":{"from":0,"to":1000},"text":"hi"}]})";
  // Padded to 9000000 bytes, above the default limit of 8388608.
  big.append(9000000 - big.size(), ' ');
  Put("big.json", big);
  Request r = Req();
  r.transcript = "big.json";
  auto res = PrepareWithDetector(*ws_, nullptr, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "transcript is larger than 8388608 bytes; refusing a partial read");
  // A larger limit admits the same file, which shows the refusal came from size alone.
  r.max_bytes = 10000000;
  EXPECT_TRUE(PrepareWithDetector(*ws_, nullptr, r));
  // An explicit small limit is the one named in the message.
  r.max_bytes = 100;
  EXPECT_EQ(PrepareWithDetector(*ws_, nullptr, r).error().message(),
            "transcript is larger than 100 bytes; refusing a partial read");

  Put("empty.json", R"({"transcription":[]})");
  r = Req();
  r.transcript = "empty.json";
  res = PrepareWithDetector(*ws_, nullptr, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "parse transcript: transcript has no cues");
  // The cue-less transcript fails parsing, and the video::kErrNoCues code survives the "parse
  // transcript" wrap.
  EXPECT_TRUE(res.error().Is(video::kErrNoCues));

  // A fractional offset fails the JSON parse.
  Put("bad.json", R"({"transcription":[{"offsets":{"from":1500.5}}]})");
  r.transcript = "bad.json";
  EXPECT_THAT(PrepareWithDetector(*ws_, nullptr, r).error().message(),
              StartsWith("parse transcript: json: cannot unmarshal number 1500.5"));
}

TEST_F(VideoPlanTest, SilencesGivenOrDetected) {
  Request r = Req();
  // Overlapping intervals are counted as given: 2 intervals and 2 + 2 = 4 seconds.
  r.silences = std::vector<Segment>{{1, 3}, {2, 4}};
  auto res = PrepareWithDetector(*ws_, nullptr, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->silences, 2);
  EXPECT_EQ(res->silence_sec, 4);
  // 0.92-2.08 loses 1-4; 3.92-6.08 loses 3.92-4.
  EXPECT_EQ(res->plan.segments, (std::vector<Segment>{{4, 6 + 0.08}, {7 - 0.08, 9 + 0.08}}));

  // Detection replaces the given list entirely.
  r.detect_silences = true;
  r.silence_noise_db = -40;
  r.silence_min_sec = 0.5;
  // The fake output holds a 10 s duration, one closed silence 5-5.5 and one left open at 9.5; the
  // open one runs to 10, so 2 intervals total 1 s.
  res = PrepareWithDetector(*ws_,
                            Fake("  Duration: 00:00:10.00, start: 0.000000\n"
                                 "[silencedetect @ 0x1] silence_start: 5\n"
                                 "[silencedetect @ 0x1] silence_end: 5.5 | silence_duration: 0.5\n"
                                 "[silencedetect @ 0x1] silence_start: 9.5\n"),
                            r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], video::SilenceArgs("raw/in.mp4", -40, 0.5));
  // Index 6 of the probe arguments holds the silencedetect filter with the noise threshold and
  // minimum length.
  EXPECT_EQ(calls_[0][6], "silencedetect=noise=-40dB:d=0.5");
  EXPECT_EQ(res->silences, 2);
  EXPECT_EQ(res->silence_sec, 1);
  // With the given list gone, Hello is kept again and world is split around 5-5.5.
  EXPECT_EQ(res->plan.segments,
            (std::vector<Segment>{
                {1 - 0.08, 2 + 0.08}, {4 - 0.08, 5}, {5.5, 6 + 0.08}, {7 - 0.08, 9 + 0.08}}));

  // Any threshold is accepted, a positive one too.
  r.silence_noise_db = 5;
  // A positive threshold passes CutOptions, and an empty probe output is still accepted.
  ASSERT_TRUE(PrepareWithDetector(*ws_, Fake(""), r));
  EXPECT_EQ(calls_.back()[6], "silencedetect=noise=5dB:d=0.5");

  // The detector's own error text is kept behind the "silence probe failed" prefix.
  SilenceDetector failing = [](const std::vector<std::string>&) -> vesk::Result<std::string> {
    return Fail("silence probe exited 1: boom");
  };
  EXPECT_EQ(PrepareWithDetector(*ws_, failing, r).error().message(),
            "silence probe failed: silence probe exited 1: boom");
}

TEST_F(VideoPlanTest, TransitionKeptOnlyWhereItApplies) {
  Request r = Req();
  // The name is stored as given, capital F included, and the planned length then matches
  // TransitionDuration.
  r.transition = "Fade";
  r.transition_sec = 0.5;
  auto res = PrepareWithDetector(*ws_, nullptr, r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->plan.transition, "Fade");
  EXPECT_EQ(res->duration_sec, video::TransitionDuration(res->plan));

  // Audio-only output drops both the transition name and its length, and its argument vector has
  // 15 entries.
  r.audio_only = true;
  r.output = "out/cut.m4a";
  res = PrepareWithDetector(*ws_, nullptr, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->plan.transition, "");
  EXPECT_EQ(res->plan.transition_sec, 0);
  EXPECT_EQ(res->argv.size(), 15u);
  EXPECT_THAT(json::Write(res->plan.ToJson()), HasSubstr(R"("audio_only":true})"));

  // A one-cue transcript keeps one segment, so even the unknown "swirl" is dropped before it could
  // be rejected, and the length is the padded cue 0.92-3.08, 2.16 s.
  Put("one.json", R"({"transcription":[{"offsets":{"from":1000,"to":3000},"text":"only"}]})");
  r = Req();
  r.transcript = "one.json";
  r.transition = "swirl";
  r.transition_sec = 0.5;
  res = PrepareWithDetector(*ws_, nullptr, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->plan.transition, "");
  EXPECT_EQ(res->duration_sec, (3 + 0.08) - (1 - 0.08));
}

TEST_F(VideoPlanTest, SubtitlesMatchThePlan) {
  Request r = Req();
  // The same request goes to both calls, with a transition, so the subtitle times must follow the
  // planned output.
  r.transition = "fade";
  r.transition_sec = 0.5;
  auto plan = PrepareWithDetector(*ws_, nullptr, r);
  auto subs = Subtitles(*ws_, nullptr, r);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(subs) << subs.error().message();
  EXPECT_EQ(subs->duration_sec, plan->duration_sec);
  // Hello at 1-2 lies 0.08 after its segment start of 0.92, so it runs 00:00:00,080 to 1,080; each
  // later cue here starts where the previous one ended.
  EXPECT_EQ(subs->srt,
            "1\n00:00:00,080 --> 00:00:01,080\nHello\n\n"
            "2\n00:00:01,080 --> 00:00:02,740\nworld\n\n"
            "3\n00:00:02,740 --> 00:00:04,400\nagain\n\n");
}

TEST_F(VideoPlanTest, SubtitleRefusals) {
  Request r = Req();
  // Source and output are not required up front, so plan.Validate reports their absence in its own
  // words.
  r.source = "";
  EXPECT_EQ(Subtitles(*ws_, nullptr, r).error().message(), "plan has no source");
  r = Req();
  r.output = "  ";
  EXPECT_EQ(Subtitles(*ws_, nullptr, r).error().message(), "plan has no output");
  r = Req();
  r.transcript = "";
  EXPECT_TRUE(Subtitles(*ws_, nullptr, r).error().Is(kErrTranscriptRequired));

  // No path rule of its own: an absolute source is planned as received.
  r = Req();
  r.source = "/abs/in.mp4";
  EXPECT_TRUE(Subtitles(*ws_, nullptr, r));

  // Without a detector the transcript is read first.
  r = Req();
  r.detect_silences = true;
  r.transcript = "missing.json";
  EXPECT_THAT(Subtitles(*ws_, nullptr, r).error().message(), StartsWith("read transcript: open "));
  // Once the transcript reads, the missing detector is what fails.
  r.transcript = "t.json";
  EXPECT_EQ(Subtitles(*ws_, nullptr, r).error().message(),
            "silence detection was requested but no executor is available");

  // A source ffmpeg would read as an option or protocol never reaches the probe.
  for (const char* bad : {"-i", "concat:a|b", "pipe:0"}) {
    r.source = bad;
    EXPECT_EQ(Subtitles(*ws_, Fake(""), r).error().message(),
              "source must be workspace-relative, got \"" + std::string(bad) + "\"");
  }
  EXPECT_TRUE(calls_.empty());

  r = Req();
  // The same all-filler cut as in Refusals, with the Subtitles wording of the refusal.
  r.fillers = {{"hello", "world", "again"}};
  EXPECT_EQ(Subtitles(*ws_, nullptr, r).error().message(),
            "the plan would keep nothing, so there is nothing to subtitle");
}

// The whole path with the real ffmpeg: probe a tone-silence-tone clip through a detector,
// render the planned command line, and compare the result with the planned length.
TEST_F(VideoPlanTest, RealProbeAndRender) {
  // Skipped where the ffmpeg binary is not executable.
  if (access(video::kFfmpeg, X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string root = ws_->Root();
  // Makes an 8 s clip under raw/ whose 440 Hz tone is muted from 3 to 4.5 s by the
  // not(between(...)) factor, giving one real silence.
  auto gen = video::RunProgram(
      video::kFfmpeg,
      {"ffmpeg",
       "-hide_banner",
       "-nostdin",
       "-y",
       "-f",
       "lavfi",
       "-i",
       "testsrc=size=160x120:rate=25:duration=8",
       "-f",
       "lavfi",
       "-i",
       "aevalsrc=exprs=0.5*sin(2*PI*440*t)*not(between(t\\,3\\,4.5)):s=48000:c=stereo:d=8",
       "-c:v",
       "libx264",
       "-preset",
       "ultrafast",
       "-pix_fmt",
       "yuv420p",
       "-c:a",
       "aac",
       "-shortest",
       "raw/talk.mp4"},
      root);
  ASSERT_EQ(gen.status, 0) << gen.err;
  // The first cue spans the muted stretch, so only silence detection can split it.
  Put("talk.json", R"({"transcription":[
      {"offsets":{"from":500,"to":6000},"text":"one long sentence over a pause"},
      {"offsets":{"from":6200,"to":7500},"text":"and the end"}]})");

  // Returns standard error, where the probe output is written, and turns a non-zero exit into an
  // error, as SilenceDetector requires.
  SilenceDetector detector =
      [&](const std::vector<std::string>& argv) -> vesk::Result<std::string> {
    auto r = video::RunProgram(video::kFfmpeg, argv, root);
    if (r.status != 0) return Fail("silence probe exited " + std::to_string(r.status));
    return r.err;
  };
  Request r;
  r.source = "raw/talk.mp4";
  r.transcript = "talk.json";
  r.output = "out/talk-cut.mp4";
  r.detect_silences = true;
  auto plan = PrepareWithDetector(*ws_, detector, r);
  ASSERT_TRUE(plan) << plan.error().message();
  // One silence of about 1.5 s, from 3 to 4.5, splits the plan into two segments at its edges.
  EXPECT_EQ(plan->silences, 1);
  EXPECT_NEAR(plan->silence_sec, 1.5, 0.05);
  ASSERT_EQ(plan->plan.segments.size(), 2u);
  EXPECT_NEAR(plan->plan.segments[0].end_sec, 3, 0.05);
  EXPECT_NEAR(plan->plan.segments[1].start_sec, 4.5, 0.05);

  // Runs the planned arguments, then checks the rendered file's probed length against the plan to
  // within 0.05 s.
  auto rendered = video::RunProgram(video::kFfmpeg, plan->argv, root);
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  auto probe = video::RunProgram(video::kFfmpeg, video::DurationArgs(r.output), root);
  EXPECT_NEAR(video::ParseMediaDuration(probe.err), plan->duration_sec, 0.05);

  // The same detector probes again for the subtitles, and their planned length matches the render
  // plan.
  auto subs = Subtitles(*ws_, detector, r);
  ASSERT_TRUE(subs) << subs.error().message();
  EXPECT_EQ(subs->duration_sec, plan->duration_sec);
  // The first cue starts at 0.5 and its segment at 0.42 after padding, so it opens 0.08 into the
  // output.
  EXPECT_THAT(subs->srt, StartsWith("1\n00:00:00,080 --> "));
}

}  // namespace
}  // namespace vesk::videoplan
