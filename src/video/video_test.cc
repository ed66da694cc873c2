/*
 * Tests the pure cut computations: transcript reading, filler detection, kept-segment building,
 * probe parsing, silence subtraction, plan validation, ffmpeg argument building and SubRip
 * writing. Most tests are case tables whose expected values are worked by hand from values that
 * are exact in binary, so comparisons use EXPECT_EQ and not a tolerance. The helpers Segs, Cues
 * and MakePlan build inputs compactly, and plans default to raw/in.mp4 and out/cut.mp4. Validation
 * errors are also checked through BuildFFmpegArgs, which must refuse the same plan with the same
 * message.
 */
#include "video/video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::video {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the given order and does no checks, so tests can pass unsorted, backward or NaN intervals.
std::vector<Segment> Segs(std::initializer_list<std::pair<double, double>> list) {
  std::vector<Segment> out;
  for (auto [a, b] : list) out.push_back({a, b});
  return out;
}

// The text is stored as given, untrimmed, so tests can feed padded, blank or filler text straight
// to the segment and subtitle builders.
std::vector<Cue> Cues(std::initializer_list<std::tuple<double, double, const char*>> list) {
  std::vector<Cue> out;
  for (auto [a, b, t] : list) out.push_back({a, b, t});
  return out;
}

// ---- Transcript reading -------------------------------------------------------------

TEST(ParseWhisperJSON, ReadsCuesLanguageAndIgnoresOtherKeys) {
  // Keys match case-insensitively ("Transcription", "OFFSETS", "From"). An item without offsets
  // gets 0-0, a null item or null fields give an empty cue, and unknown keys are ignored. The
  // backward cue 3000-2000 is read as it is, and dropping it is left to BuildKeepSegments.
  auto t = ParseWhisperJSON(R"({
    "systeminfo": "x", "model": {"type": "base"},
    "result": {"language": "  en \n"},
    "Transcription": [
      {"timestamps": {"from": "00:00:01,500"}, "offsets": {"from": 1500, "to": 2250},
       "text": "  Hello there "},
      {"OFFSETS": {"From": 3000, "to": 2000}, "text": "backwards"},
      {"text": "no offsets"},
      null,
      {"offsets": null, "text": null, "tokens": [1, 2, 3]}
    ]})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->language, "en");
  // Five cues: the null item and the item whose fields are all null still count.
  ASSERT_EQ(t->cues.size(), 5u);
  EXPECT_EQ(t->cues[0].start_sec, 1.5);
  EXPECT_EQ(t->cues[0].end_sec, 2.25);
  EXPECT_EQ(t->cues[0].text, "Hello there");
  EXPECT_EQ(t->cues[1].start_sec, 3.0);
  EXPECT_EQ(t->cues[1].end_sec, 2.0);
  EXPECT_EQ(t->cues[2].start_sec, 0.0);
  EXPECT_EQ(t->cues[2].end_sec, 0.0);
  EXPECT_EQ(t->cues[2].text, "no offsets");
  EXPECT_EQ(t->cues[3].text, "");
  EXPECT_EQ(t->cues[4].text, "");
  // The language comes first, and the times print in shortest form, 1.5 and 2.25.
  EXPECT_THAT(json::Write(t->ToJson()),
              StartsWith(R"({"language":"en","cues":[{"start_sec":1.5,"end_sec":2.25,"text":)"));
}

// With both "Text" and "text" in one item, the exact spelling wins; the top-level "TEXT" plays no
// part. Offsets are milliseconds, so "from": 1 gives 0.001 s.
TEST(ParseWhisperJSON, ExactKeyWinsOverCaseInsensitiveOne) {
  auto t = ParseWhisperJSON(
      R"({"TEXT":"x","transcription":[{"Text":"upper","text":"exact","offsets":{"from":1,"to":2}}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cues[0].text, "exact");
  EXPECT_EQ(t->cues[0].start_sec, 0.001);
}

// Each invalid byte becomes its own U+FFFD: the lone lead byte before the space and each of the
// two following bytes.
TEST(ParseWhisperJSON, InvalidUtf8BecomesReplacementCharacters) {
  auto t = ParseWhisperJSON(
      "{\"result\":{\"language\":\"e\xff\"},\"transcription\":[{\"text\":\"caf\xc3 \xfe\xfe "
      "ok\"}]}");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->language, "e\xef\xbf\xbd");
  EXPECT_EQ(t->cues[0].text, "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd ok");
}

// A document with no items, including null, a missing key and an empty array, fails with
// kErrNoCues. Syntax and type errors keep the reader's own message and are not kErrNoCues. Offsets
// must be integers, so 1500.5, 2e3, 1500.0 and a value beyond 64 bits are type errors.
TEST(ParseWhisperJSON, Failures) {
  struct Case {
    const char* doc;
    const char* want;  // prefix of the message
    bool no_cues;
  };
  const Case cases[] = {
      {"{}", "transcript has no cues", true},
      {"null", "transcript has no cues", true},
      {R"({"transcription":null})", "transcript has no cues", true},
      {R"({"transcription":[]})", "transcript has no cues", true},
      {R"({"result":{"language":"en"}})", "transcript has no cues", true},
      {"", "invalid JSON", false},
      {"{", "invalid JSON", false},
      {R"({"transcription":[]} x)", "invalid JSON", false},
      {R"([])", "json: cannot unmarshal array", false},
      {R"({"transcription":[{"offsets":{"from":1500.5,"to":2000}}]})",
       "json: cannot unmarshal number 1500.5", false},
      {R"({"transcription":[{"offsets":{"from":1500,"to":2e3}}]})", "json: cannot unmarshal",
       false},
      {R"({"transcription":[{"offsets":{"from":1500.0,"to":2000}}]})", "json: cannot unmarshal",
       false},
      {R"({"transcription":[{"offsets":{"from":99999999999999999999,"to":2000}}]})",
       "json: cannot unmarshal", false},
      {R"({"transcription":[{"offsets":{"from":"1500","to":2000}}]})",
       "json: cannot unmarshal string", false},
      {R"({"transcription":[{"text":5}]})", "json: cannot unmarshal number", false},
      {R"({"transcription":[{"offsets":[]}]})", "json: cannot unmarshal array", false},
      {R"({"transcription":["x"]})", "json: cannot unmarshal string", false},
      {R"({"transcription":{}})", "json: cannot unmarshal object", false},
      {R"({"result":5,"transcription":[{"text":"a"}]})", "json: cannot unmarshal number", false},
      {R"({"result":{"language":1},"transcription":[{"text":"a"}]})", "json: cannot unmarshal",
       false},
      // A type error wins over the missing cues.
      {R"({"result":[],"transcription":[]})", "json: cannot unmarshal array", false},
  };
  for (const Case& c : cases) {
    auto t = ParseWhisperJSON(c.doc);
    ASSERT_FALSE(t) << c.doc;
    EXPECT_THAT(t.error().message(), StartsWith(c.want)) << c.doc;
    EXPECT_EQ(t.error().Is(kErrNoCues), c.no_cues) << c.doc;
  }
}

// ---- Words and fillers --------------------------------------------------------------

TEST(NormalizeWord, StripsPunctuationAtBothEndsOnly) {
  // Only leading and trailing punctuation goes, including multi-byte marks such as the ellipsis
  // and dashes, while inner hyphens and apostrophes stay. Lower-casing covers non-ASCII letters.
  // In the last case the period is stripped, and the invalid byte before it then stops the
  // stripping, so it stays.
  const std::pair<const char*, const char*> cases[] = {
      {"Um.", "um"},
      {"UH,", "uh"},
      {"(erm)", "erm"},
      {"\xe2\x80\xa6um\xe2\x80\xa6", "um"},     // …um…
      {"\xe2\x80\x94Hmm!\xe2\x80\x93", "hmm"},  // —Hmm!–
      {"  \"'[{um}]'\"  ", "um"},
      {"um-hmm", "um-hmm"},
      {"o'clock", "o'clock"},
      {"...", ""},
      {"", ""},
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},  // ÉTÉ -> été
      {"um\xff.", "um\xff"},                       // an invalid last byte stops the stripping
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormalizeWord(in), want) << in;
}

// The six defaults have six distinct normal forms. "um-hmm" and "umm" are not in the set. Words
// like "..." normalise to nothing and are skipped, so "um ... uh" is filler-only, but they cannot
// make a text filler-only on their own.
TEST(IsFillerOnly, Table) {
  const WordSet fillers = FillerSet(DefaultCutOptions().fillers);
  EXPECT_EQ(fillers.size(), 6u);
  const std::pair<const char*, bool> cases[] = {
      {"um uh", true},
      {"Um... UH,", true},
      {"(erm)\t\n hmm", true},
      {"um okay", false},
      {"um-hmm", false},
      {"umm", false},
      {"...", false},
      {"", false},
      {"   ", false},
      {"um ... uh", true},
      {"\xe2\x80\xa6um\xe2\x80\xa6", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(IsFillerOnly(text, fillers), want) << text;
  // With an empty set, no text is filler-only.
  EXPECT_FALSE(IsFillerOnly("um", FillerSet({})));
  // FillerSet normalises its inputs and drops empty forms; the lookup takes a string_view through
  // the transparent hash, without building a std::string.
  EXPECT_TRUE(FillerSet({"...", "", " Like! "}).contains(std::string_view("like")));
  EXPECT_EQ(FillerSet({"...", ""}).size(), 0u);
}

TEST(DefaultCutOptions, Values) {
  // Pins every default; the worked examples below rely on padding 0.08, merge_gap 0.35,
  // min_segment 0.4 and min_cue 0.12.
  CutOptions o = DefaultCutOptions();
  EXPECT_THAT(o.fillers, ElementsAre("hmm", "hmmm", "uh", "um", "mmm", "erm"));
  EXPECT_TRUE(o.drop_filler_only);
  EXPECT_TRUE(o.drop_empty);
  EXPECT_EQ(o.merge_gap_sec, 0.35);
  EXPECT_EQ(o.min_segment_sec, 0.4);
  EXPECT_EQ(o.padding_sec, 0.08);
  EXPECT_EQ(o.silence_noise_db, -30);
  EXPECT_EQ(o.silence_min_sec, 0.35);
  EXPECT_EQ(o.min_cue_sec, 0.12);
}

// ---- Kept segments ------------------------------------------------------------------

CutOptions NoPad() {
  // Padding off, so the expected segments equal the cue times exactly.
  CutOptions o = DefaultCutOptions();
  o.padding_sec = 0;
  return o;
}

TEST(BuildKeepSegments, DropsEmptyFillerAndBackwardCues) {
  auto cues = Cues({{1, 2, "hello"},
                    {3, 4, "um, uh"},
                    {5, 6, "  "},
                    {8, 7, "backwards"},
                    {9, 9, "zero"},
                    {10, 11, "..."}});
  // Dropped: the filler-only cue, the blank cue, the backward 8-7 and the zero-length 9-9. "..."
  // is neither empty nor filler-only, so 10-11 stays. Every gap is above 0.35 s, so nothing joins.
  EXPECT_EQ(BuildKeepSegments(cues, NoPad()), Segs({{1, 2}, {10, 11}}));

  CutOptions keep_all = NoPad();
  keep_all.drop_empty = false;
  keep_all.drop_filler_only = false;
  // With both drops off, the filler cue and the blank cue stay, but the backward and zero-length
  // cues are still dropped.
  EXPECT_EQ(BuildKeepSegments(cues, keep_all), Segs({{1, 2}, {3, 4}, {5, 6}, {10, 11}}));

  CutOptions no_fillers = NoPad();
  no_fillers.fillers.clear();
  // With no filler words, "um, uh" is ordinary text, while drop_empty still drops the blank cue.
  EXPECT_EQ(BuildKeepSegments(cues, no_fillers), Segs({{1, 2}, {3, 4}, {10, 11}}));

  EXPECT_TRUE(BuildKeepSegments(Cues({{1, 2, "um"}, {3, 4, ""}}), NoPad()).empty());
  EXPECT_TRUE(BuildKeepSegments({}, NoPad()).empty());
}

TEST(BuildKeepSegments, SortsStablyAndMergesOnExactDoubles) {
  CutOptions o = NoPad();
  // Gap 0.25 and no length minimum. 2.25 - 2.0 is exactly 0.25 in doubles, so the first pair
  // joins; 2.5 - 2.0 = 0.5 does not.
  o.merge_gap_sec = 0.25;
  o.min_segment_sec = 0;
  EXPECT_EQ(BuildKeepSegments(Cues({{1.0, 2.0, "a"}, {2.25, 3.0, "b"}}), o), Segs({{1, 3}}));
  EXPECT_EQ(BuildKeepSegments(Cues({{1.0, 2.0, "a"}, {2.5, 3.0, "b"}}), o),
            Segs({{1, 2}, {2.5, 3}}));
  // 2.35 - 2.0 is a little more than 0.35.
  EXPECT_EQ(BuildKeepSegments(Cues({{1.0, 2.0, "a"}, {2.35, 3.0, "b"}}), NoPad()),
            Segs({{1, 2}, {2.35, 3}}));
  // Out of order in the file; overlapping cues always join; a contained cue keeps the end.
  EXPECT_EQ(BuildKeepSegments(
                Cues({{5, 6, "c"}, {1, 4, "a"}, {2, 3, "b"}, {10, 12, "d"}, {9, 10.5, "e"}}), o),
            Segs({{1, 4}, {5, 6}, {9, 12}}));
  // Equal starts keep their file order: the first one's end counts first.
  EXPECT_EQ(BuildKeepSegments(Cues({{1, 3, "a"}, {1, 2, "b"}}), o), Segs({{1, 3}}));
}

// With a minimum of 0.5, a segment exactly 0.5 long stays and one 0.4375 long is dropped.
TEST(BuildKeepSegments, MinimumLengthAndPadding) {
  CutOptions o = NoPad();
  o.min_segment_sec = 0.5;
  EXPECT_EQ(BuildKeepSegments(Cues({{2.0, 2.5, "a"}}), o), Segs({{2, 2.5}}));
  EXPECT_TRUE(BuildKeepSegments(Cues({{2.0, 2.4375, "a"}}), o).empty());

  // Default padding: a start near 0 is raised to 0, the end is not limited.
  EXPECT_EQ(BuildKeepSegments(Cues({{0.05, 1.0, "a"}, {5.0, 6.0, "b"}}), DefaultCutOptions()),
            Segs({{0, 1.0 + 0.08}, {5.0 - 0.08, 6.0 + 0.08}}));

  // Padding makes segments touch: they become one.
  CutOptions p = DefaultCutOptions();
  // The gap 2.125 - 2.0 = 0.125 is above merge_gap 0.1. Padding by 0.0625 brings the two ends to
  // 2.0625 each, so they touch and form one segment 0.9375-3.0625.
  p.merge_gap_sec = 0.1;
  p.padding_sec = 0.0625;
  EXPECT_EQ(BuildKeepSegments(Cues({{1.0, 2.0, "a"}, {2.125, 3.0, "b"}}), p),
            Segs({{0.9375, 3.0625}}));
}

// Each segment is compared only with the last result. 2-3 is 0 after 1-2 and extends it; 3.5-4 is
// 0.5 away and starts a new one. In the unsorted case, 1-2 starts before 5-6 ends, a negative gap,
// so it is absorbed and the end stays 6.
TEST(MergeIntervals, WalksInGivenOrderWithoutSorting) {
  EXPECT_TRUE(MergeIntervals({}, 1).empty());
  EXPECT_EQ(MergeIntervals(Segs({{1, 2}, {2, 3}, {3.5, 4}}), 0), Segs({{1, 3}, {3.5, 4}}));
  EXPECT_EQ(MergeIntervals(Segs({{5, 6}, {1, 2}}), 0), Segs({{5, 6}}));  // negative gap joins
}

// ---- Probes -------------------------------------------------------------------------

TEST(Sec, ShortestFixedForm) {
  // Fixed notation with the fewest digits that read back as the same double: 0.1 + 0.2 needs 17
  // significant digits, and 1e21 is written out in full.
  const std::pair<double, const char*> cases[] = {
      {3, "3"},
      {1.5, "1.5"},
      {0.0000001, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.5, "12.5"},
      {8, "8"},
      {-30, "-30"},
      {0.35, "0.35"},
      {-42.5, "-42.5"},
      {1e21, "1000000000000000000000"},
      {3.4800000000000004, "3.4800000000000004"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(Sec(v), want);
}

TEST(ProbeArgs, Vectors) {
  CutOptions o = DefaultCutOptions();
  // The path with a space stays one argument. Thresholds go through Sec, so -30 and 0.35 have no
  // trailing zeros.
  EXPECT_THAT(SilenceArgs("raw/a b.mp4", o.silence_noise_db, o.silence_min_sec),
              ElementsAre("ffmpeg", "-hide_banner", "-nostdin", "-i", "raw/a b.mp4", "-af",
                          "silencedetect=noise=-30dB:d=0.35", "-f", "null", "-"));
  EXPECT_EQ(SilenceArgs("x", -42.5, 1)[6], "silencedetect=noise=-42.5dB:d=1");
  EXPECT_THAT(DurationArgs("out/cut.mp4"), ElementsAre("ffmpeg", "-hide_banner", "-nostdin", "-i",
                                                       "out/cut.mp4", "-f", "null", "-"));
}

// Only an HH:MM:SS.ss value with three fields counts, so "N/A", two-field and four-field times are
// passed over. With a zero duration and a later 3-second one, 3 is returned. A plus sign, a
// missing space and a trailing carriage return are all accepted.
TEST(ParseMediaDuration, Table) {
  const std::pair<const char*, double> cases[] = {
      {"Input #0\n  Duration: 00:01:02.50, start: 0.000000, bitrate: 128 kb/s\n", 62.5},
      {"  Duration: N/A, bitrate: N/A\n  Duration: 01:00:00.25, start\n", 3600.25},
      {"Duration: 00:00:00.00, start: 0\nDuration: 00:00:03.00\n", 3},
      {"Duration: 00:03.00\nDuration: 1:2:3:4\n", 0},
      {"no such line", 0},
      {"", 0},
      {"Duration:00:00:02.5\r", 2.5},
      {"Duration: +00:00:01.5 x", 1.5},
  };
  for (auto [out, want] : cases) EXPECT_EQ(ParseMediaDuration(out), want) << out;
}

// The value is a floating-point prefix of what follows the key: an exponent is taken (1e1x gives
// 10), a dangling "e" is left off (7e gives 7), and a leading dot is accepted. A bare sign, a
// letter or a missing key fails.
TEST(SilenceToken, ReadsTheNumberAfterTheKey) {
  double v = 0;
  EXPECT_TRUE(SilenceToken("[silencedetect @ 0x1] silence_end: 2.5 | silence_duration: 1",
                           "silence_end:", &v));
  EXPECT_EQ(v, 2.5);
  EXPECT_TRUE(SilenceToken("silence_start: -0.00133", "silence_start:", &v));
  EXPECT_EQ(v, -0.00133);
  EXPECT_TRUE(SilenceToken("silence_start:1e1x", "silence_start:", &v));
  EXPECT_EQ(v, 10);
  EXPECT_TRUE(SilenceToken("silence_start: 7e", "silence_start:", &v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(SilenceToken("silence_start: .5", "silence_start:", &v));
  EXPECT_EQ(v, 0.5);
  EXPECT_FALSE(SilenceToken("silence_start: x", "silence_start:", &v));
  EXPECT_FALSE(SilenceToken("silence_start: -", "silence_start:", &v));
  EXPECT_FALSE(SilenceToken("nothing", "silence_start:", &v));
}

// A silence_end pairs with the last open silence_start. A second start replaces an unmatched first
// one, an end with no open start is ignored, and the pair 4-4 gives nothing. An open start closes
// at the given length only when that is after it. Touching silences join, and a silence found
// later that starts before the previous one ended is absorbed, as in MergeIntervals.
TEST(ParseSilenceDetect, Table) {
  struct Case {
    const char* out;
    double length;
    std::vector<Segment> want;
  };
  const Case cases[] = {
      {"[silencedetect @ 0x5] silence_start: 1.5\n"
       "[silencedetect @ 0x5] silence_end: 2.5 | silence_duration: 1\n",
       0, Segs({{1.5, 2.5}})},
      // A progress line ended by a carriage return comes first on the line.
      {"size=N/A time=00:00:01.00 bitrate=N/A\r[silencedetect @ 0x5] silence_start: 1.5\n"
       "frame=1\r[silencedetect @ 0x5] silence_end: 2.5 | silence_duration: 1\r\n",
       0, Segs({{1.5, 2.5}})},
      {"silence_start: 1\nsilence_start: 2\nsilence_end: 3\n", 0, Segs({{2, 3}})},
      {"silence_end: 3\nsilence_start: 4\nsilence_end: 4\nsilence_end: 5\n", 0, {}},
      {"silence_start: 58\n", 60, Segs({{58, 60}})},
      {"silence_start: 58\n", 0, {}},
      {"silence_start: 58\n", 58, {}},
      {"silence_start: 1\nsilence_end: 2\nsilence_start: 2\nsilence_end: 3\n", 0, Segs({{1, 3}})},
      {"silence_start: 5\nsilence_end: 6\nsilence_start: 1\nsilence_end: 2\n", 0,
       Segs({{5, 6}})},  // found order; the later interval starts before the earlier's end
      {"", 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSilenceDetect(c.out, c.length), c.want) << c.out;
}

// ---- Subtraction --------------------------------------------------------------------

TEST(SubtractSilences, Table) {
  struct Case {
    std::vector<Segment> kept;
    std::vector<Segment> silences;
    double min;
    std::vector<Segment> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Silences that only touch a kept segment (0-1, 5-6) cut nothing. With a minimum of 0.4, the
  // 0.25 s pieces left around 1.25-4.75 are dropped, and with 0 they stay. The unsorted 4-4.5 and
  // 2-2.5 still cut in time order. In the mixed case, 2-3, 2.5-4 and 4-5 together remove 2-5,
  // while 7-7, the backward 8-6 and the NaN intervals remove nothing. A silence across a gap trims
  // both neighbours.
  const Case cases[] = {
      {Segs({{1, 5}}), Segs({{2, 3}}), 0.4, Segs({{1, 2}, {3, 5}})},
      {Segs({{1, 5}}), Segs({{0, 1.25}}), 0.4, Segs({{1.25, 5}})},
      {Segs({{1, 5}}), Segs({{4.75, 6}}), 0.4, Segs({{1, 4.75}})},
      {Segs({{1, 5}}), Segs({{0, 6}}), 0.4, {}},
      {Segs({{1, 5}}), Segs({{0, 1}}), 0.4, Segs({{1, 5}})},
      {Segs({{1, 5}}), Segs({{5, 6}}), 0.4, Segs({{1, 5}})},
      {Segs({{1, 5}}), Segs({{1.25, 4.75}}), 0.4, {}},
      {Segs({{1, 5}}), Segs({{1.25, 4.75}}), 0, Segs({{1, 1.25}, {4.75, 5}})},
      {Segs({{1, 5}}), Segs({{4, 4.5}, {2, 2.5}}), 0.4, Segs({{1, 2}, {2.5, 4}, {4.5, 5}})},
      // A piece exactly as long as the minimum stays.
      {Segs({{1, 5}}), Segs({{1.5, 4.5}}), 0.5, Segs({{1, 1.5}, {4.5, 5}})},
      // Overlapping, touching, empty and NaN silences.
      {Segs({{0, 10}}), Segs({{2, 3}, {2.5, 4}, {4, 5}, {7, 7}, {8, 6}, {nan, 9}, {9, nan}}), 0,
       Segs({{0, 2}, {5, 10}})},
      // Several kept segments; silences spanning gaps between them.
      {Segs({{0, 2}, {3, 5}, {6, 8}}), Segs({{1.5, 3.5}, {5.5, 5.75}, {7, 9}}), 0,
       Segs({{0, 1.5}, {3.5, 5}, {6, 7}})},
  };
  for (const Case& c : cases) EXPECT_EQ(SubtractSilences(c.kept, c.silences, c.min), c.want);
}

TEST(BuildKeepSegmentsMinusSilences, EmptySilencesLeaveKeptSegments) {
  auto cues = Cues({{1.0, 2.0, "a"}, {3.0, 6.0, "b"}});
  // Default padding makes the kept segments 0.92-2.08 and 2.92-6.08. In the second check, the
  // 2.9-3.2 silence also moves the second segment's start to 3.2, so the pieces are 0.8 s and 1.08
  // s, both above min_segment_sec.
  CutOptions o = DefaultCutOptions();
  EXPECT_EQ(BuildKeepSegmentsMinusSilences(cues, {}, o), BuildKeepSegments(cues, o));
  // 2.92-6.08 minus 4-5, then 0.92-2.08 untouched.
  EXPECT_EQ(BuildKeepSegmentsMinusSilences(cues, Segs({{4, 5}, {2.9, 3.2}}), o),
            Segs({{1.0 - 0.08, 2.0 + 0.08}, {3.2, 4}, {5, 6.0 + 0.08}}));
}

// ---- Plan rules ---------------------------------------------------------------------

Plan MakePlan(std::vector<Segment> segs) {
  // Valid apart from its segments: source and output are set, there is no transition and it is not
  // audio-only.
  Plan p;
  p.source = "raw/in.mp4";
  p.output = "out/cut.mp4";
  p.segments = std::move(segs);
  return p;
}

// The comma-separated list that the unknown-name message must end with, in kTransitionNames order.
std::string AllTransitions() {
  std::string s;
  for (auto n : kTransitionNames) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

TEST(PlanValidate, RulesInOrder) {
  EXPECT_EQ(kTransitionNames.size(), 58u);
  struct Case {
    Plan plan;
    std::string want;  // "" for valid
  };
  // Applies fn to a copy of the plan and returns the copy, so a case can change one field inline.
  auto with = [](Plan p, auto fn) {
    fn(p);
    return p;
  };
  auto tr = [&](std::vector<Segment> segs, std::string name, double sec, bool audio = false) {
    Plan p = MakePlan(std::move(segs));
    p.transition = std::move(name);
    p.transition_sec = sec;
    p.audio_only = audio;
    return p;
  };
  // A source of only white space counts as missing, and it is reported before the empty segment
  // list. Touching segments pass, and equal starts count as overlap, not disorder. The unknown
  // name is reported before the audio-only rule, and messages quote the name as given. Segment 1
  // is 0.5 s, equal to the transition, so the plan is refused. A blank name with a length means no
  // transition.
  const Case cases[] = {
      {with(MakePlan({}), [](Plan& p) { p.source = " \t"; }), "plan has no source"},
      {with(MakePlan({}), [](Plan& p) { p.output = ""; }), "plan has no output"},
      {MakePlan({}), "plan has no segments to keep"},
      {MakePlan(Segs({{0, 2}, {2, 4}})), ""},
      {MakePlan(Segs({{0, 2}, {1.5, 4}})),
       "segments 0 and 1 overlap (0.000-2.000 and 1.500-4.000)"},
      {MakePlan(Segs({{3, 4}, {1, 2}})), "segments out of order at 1 (1.000 < 3.000)"},
      {MakePlan(Segs({{1, 2}, {1, 3}})), "segments 0 and 1 overlap (1.000-2.000 and 1.000-3.000)"},
      {MakePlan(Segs({{-0.1, 2}})), "segment 0: negative start -0.100"},
      {MakePlan(Segs({{0, 1}, {2, 3}, {4, 4}})),
       "segment has a non-positive duration: segment 2 (4.000-4.000)"},
      {tr(Segs({{0, 2}, {3, 5}}), " FADE ", 0.5), ""},
      {tr(Segs({{0, 2}, {3, 5}}), "sparkle", 0.5, true),
       "transition: unknown name \"sparkle\"; supported: " + AllTransitions()},
      {tr(Segs({{0, 2}, {3, 5}}), "Fade", 0.5, true),
       "transition: \"Fade\" is a visual effect and cannot be used with audio_only"},
      {tr(Segs({{0, 2}}), "fade", 0.5),
       "transition: \"fade\" needs at least 2 segments, this plan has 1"},
      {tr(Segs({{0, 2}, {3, 5}}), "fade", 0), "transition: \"fade\" needs a positive duration"},
      {tr(Segs({{0, 1}, {2, 2.5}}), "fade", 0.5),
       "transition: 0.500s is not shorter than segment 1 (0.500s); it would consume it entirely"},
      {tr(Segs({{0, 2}, {3, 5}}), "  ", 0.5), ""},
  };
  for (const Case& c : cases) {
    auto st = c.plan.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.want;
      EXPECT_EQ(st.error().message(), c.want);
      // The argument builder must refuse each invalid plan with exactly the same message.
      auto args = BuildFFmpegArgs(c.plan);
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error().message(), c.want);
    }
  }
  // A backward segment also falls under the non-positive-duration code; Is checks the code and
  // ignores the appended detail.
  auto st = MakePlan(Segs({{2, 1}})).Validate();
  EXPECT_TRUE(st.error().Is(kErrNonPositiveSegment));
  EXPECT_TRUE(MakePlan({}).Validate().error().Is(kErrNoSegments));
}

// ---- Command lines ------------------------------------------------------------------

constexpr const char* kVideoGraph =
    "[0:v]split=2[vin0][vin1];[0:a]asplit=2[ain0][ain1];"
    "[vin0]trim=start=1:end=3,setpts=PTS-STARTPTS[v0];"
    "[ain0]atrim=start=1:end=3,asetpts=PTS-STARTPTS[a0];"
    "[vin1]trim=start=5:end=8,setpts=PTS-STARTPTS[v1];"
    "[ain1]atrim=start=5:end=8,asetpts=PTS-STARTPTS[a1];"
    "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vout][aout]";

TEST(BuildFFmpegArgs, WorkedExampleWithoutTransition) {
  // The source is split once per segment. Each copy is trimmed and its timestamps reset to start
  // at 0, then the pieces are concatenated. OutputDuration is 2 + 3 = 5.
  Plan p = MakePlan(Segs({{1, 3}, {5, 8}}));
  auto args = BuildFFmpegArgs(p);
  ASSERT_TRUE(args);
  EXPECT_THAT(
      *args, ElementsAre("ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", "raw/in.mp4",
                         "-filter_complex", kVideoGraph, "-map", "[vout]", "-map", "[aout]", "-c:v",
                         "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart", "out/cut.mp4"));
  EXPECT_EQ(p.OutputDuration(), 5);

  // Audio-only drops the video branch and every video encoder and mp4 option; an .m4a output gets
  // AAC.
  p.audio_only = true;
  p.output = "out/cut.m4a";
  args = BuildFFmpegArgs(p);
  ASSERT_TRUE(args);
  EXPECT_THAT(*args, ElementsAre("ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", "raw/in.mp4",
                                 "-filter_complex",
                                 "[0:a]asplit=2[ain0][ain1];"
                                 "[ain0]atrim=start=1:end=3,asetpts=PTS-STARTPTS[a0];"
                                 "[ain1]atrim=start=5:end=8,asetpts=PTS-STARTPTS[a1];"
                                 "[a0][a1]concat=n=2:v=0:a=1[aout]",
                                 "-map", "[aout]", "-c:a", "aac", "-b:a", "160k", "out/cut.m4a"));
  // An mp3 extension in any letter case switches the codec to libmp3lame. The audio vector has 15
  // elements, with the codec at index 11 and the output last.
  for (const char* mp3 : {"out/cut.mp3", "out/CUT.Mp3"}) {
    p.output = mp3;
    args = BuildFFmpegArgs(p);
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 15u);
    EXPECT_EQ((*args)[11], "libmp3lame");
    EXPECT_EQ((*args)[14], mp3);
  }
  // Only the final extension decides the codec.
  p.output = "out/cut.mp3.m4a";
  EXPECT_EQ((*BuildFFmpegArgs(p))[11], "aac");

  // One segment still splits; numbers keep their shortest form.
  p = MakePlan(Segs({{0.1 + 0.2, 12.5}}));
  // Index 7 is the filter graph: it follows ffmpeg, -hide_banner, -nostdin, -y, -i, the source and
  // -filter_complex.
  EXPECT_EQ((*BuildFFmpegArgs(p))[7],
            "[0:v]split=1[vin0];[0:a]asplit=1[ain0];"
            "[vin0]trim=start=0.30000000000000004:end=12.5,setpts=PTS-STARTPTS[v0];"
            "[ain0]atrim=start=0.30000000000000004:end=12.5,asetpts=PTS-STARTPTS[a0];"
            "[v0][a0]concat=n=1:v=1:a=1[vout][aout]");
}

TEST(BuildFFmpegArgs, WorkedExampleWithTransition) {
  // With a transition, each video piece gets format=yuv420p,setsar=1 and each audio piece 48 kHz
  // stereo before the joins. The xfade offset is the first segment's length minus the transition,
  // 2 - 0.5 = 1.5, and acrossfade uses the same duration. ToJson keeps the name untrimmed, exactly
  // as given.
  Plan p = MakePlan(Segs({{1, 3}, {5, 8}}));
  p.transition = " Fade ";
  p.transition_sec = 0.5;
  auto args = BuildFFmpegArgs(p);
  ASSERT_TRUE(args);
  ASSERT_EQ(args->size(), 27u);
  EXPECT_EQ((*args)[7],
            "[0:v]split=2[vin0][vin1];[0:a]asplit=2[ain0][ain1];"
            "[vin0]trim=start=1:end=3,setpts=PTS-STARTPTS,format=yuv420p,setsar=1[t0];"
            "[ain0]atrim=start=1:end=3,asetpts=PTS-STARTPTS,aformat=sample_rates=48000:"
            "channel_layouts=stereo[a0];"
            "[vin1]trim=start=5:end=8,setpts=PTS-STARTPTS,format=yuv420p,setsar=1[t1];"
            "[ain1]atrim=start=5:end=8,asetpts=PTS-STARTPTS,aformat=sample_rates=48000:"
            "channel_layouts=stereo[a1];"
            "[t0][t1]xfade=transition=fade:duration=0.5:offset=1.5[vout];"
            "[a0][a1]acrossfade=d=0.5:c1=tri:c2=tri[aout]");
  EXPECT_EQ((*args)[26], "out/cut.mp4");
  EXPECT_EQ(p.OutputDuration(), 4.5);
  EXPECT_EQ(json::Write(p.ToJson()),
            R"({"source":"raw/in.mp4","segments":[{"start_sec":1,"end_sec":3},)"
            R"({"start_sec":5,"end_sec":8}],"output":"out/cut.mp4","transition":" Fade ",)"
            R"("transition_sec":0.5})");
}

TEST(BuildFFmpegArgs, ThreeSegmentTransitionChain) {
  // Offsets build up on the output timeline: 2 - 0.5 = 1.5, then 1.5 + 3 - 0.5 = 4. The total is 2
  // + 3 + 2.5 - 2 * 0.5 = 6.5. Joins before the last write to vx1 and ax1, the last writes to vout
  // and aout, and the graph ends without a separator.
  Plan p = MakePlan(Segs({{0, 2}, {3, 6}, {7, 9.5}}));
  p.transition = "dissolve";
  p.transition_sec = 0.5;
  EXPECT_THAT(TransitionOffsets(p), ElementsAre(1.5, 4));
  EXPECT_EQ(p.OutputDuration(), 6.5);
  EXPECT_EQ(TransitionDuration(p), 6.5);
  std::string g = (*BuildFFmpegArgs(p))[7];
  EXPECT_THAT(g, HasSubstr("[t0][t1]xfade=transition=dissolve:duration=0.5:offset=1.5[vx1];"
                           "[a0][a1]acrossfade=d=0.5:c1=tri:c2=tri[ax1];"
                           "[vx1][t2]xfade=transition=dissolve:duration=0.5:offset=4[vout];"
                           "[ax1][a2]acrossfade=d=0.5:c1=tri:c2=tri[aout]"));
  EXPECT_NE(g.back(), ';');

  // A length without a name renders plainly and does not count.
  p.transition = " ";
  p.transition_sec = 0.25;
  EXPECT_EQ(p.OutputDuration(), 7.5);
  EXPECT_THAT((*BuildFFmpegArgs(p))[7], HasSubstr("concat=n=3:v=1:a=1"));
  // ToJson leaves out audio_only and the transition fields when they are unset.
  EXPECT_EQ(
      json::Write(MakePlan(Segs({{0, 1}})).ToJson()),
      R"({"source":"raw/in.mp4","segments":[{"start_sec":0,"end_sec":1}],"output":"out/cut.mp4"})");
}

TEST(BuildFFmpegArgs, RefusesAGraphTooLongForOneArgument) {
  // Segment times with many digits (1000.125 + 3i) give each segment a similar number of graph
  // bytes, so the graph grows about linearly with the count. Audio with a transition is skipped
  // because Validate refuses a visual transition for audio_only.
  auto plan_of = [](int n, bool audio, bool transition) {
    Plan p = MakePlan({});
    for (int i = 0; i < n; ++i) p.segments.push_back({1000.125 + i * 3, 1001.625 + i * 3});
    p.audio_only = audio;
    if (transition) {
      p.transition = "fade";
      p.transition_sec = 0.25;
    }
    return p;
  };
  for (bool audio : {false, true}) {
    for (bool transition : {false, true}) {
      if (audio && transition) continue;
      // Find the first count that no longer fits; the one below it must plan.
      int lo = 2, hi = 4000;  // lo plans, hi is refused
      ASSERT_TRUE(BuildFFmpegArgs(plan_of(lo, audio, transition)));
      auto refused = BuildFFmpegArgs(plan_of(hi, audio, transition));
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().Is(kErrTooManySegments));
      EXPECT_EQ(refused.error().message(),
                "the cut has too many segments for one ffmpeg command line (4000 segments)");
      // lo always plans and hi is always refused; the conditional assigns mid to whichever bound
      // matches the result, so the loop ends with hi the first refused count.
      while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        (BuildFFmpegArgs(plan_of(mid, audio, transition)) ? lo : hi) = mid;
      }
      int n = hi;
      size_t last = (*BuildFFmpegArgs(plan_of(lo, audio, transition)))[7].size();
      // The last accepted graph must be under kMaxFilterGraphBytes and within 400 bytes of it, so
      // the refusal follows the byte limit and not a fixed segment cap.
      EXPECT_LT(last, kMaxFilterGraphBytes);
      EXPECT_GT(last + 400, kMaxFilterGraphBytes);
      // Audio-only graphs have fewer filters per segment, so more segments fit.
      EXPECT_GT(n, audio ? 1000 : 300) << audio << transition;
    }
  }
}

TEST(IsSupportedTransition, TrimsAndLowerCases) {
  // Names match after trimming and lower-casing; the empty name is not a transition.
  EXPECT_TRUE(IsSupportedTransition(" ZoomIn\t"));
  EXPECT_TRUE(IsSupportedTransition("squeezev"));
  EXPECT_FALSE(IsSupportedTransition("swirl"));
  EXPECT_FALSE(IsSupportedTransition(""));
}

// ---- Subtitles ----------------------------------------------------------------------

const std::vector<Segment> kKept = Segs({{0.25, 2.25}, {5.25, 7.25}});

TEST(BuildSRT, WorkedExamples) {
  // kKept maps source 0.25-2.25 to output 0-2 and 5.25-7.25 to 2-4. Cue 0.5-2.0 becomes 0.25-1.75,
  // the "um" cue is filler and dropped, and 5.5-7.0 becomes 2.25-3.75 with its text trimmed.
  auto cues =
      Cues({{0.5, 2.0, "Welcome back"}, {2.25, 2.5, "um"}, {5.5, 7.0, " Thanks for watching "}});
  auto srt = BuildSRT(cues, kKept, DefaultCutOptions(), 0);
  ASSERT_TRUE(srt);
  EXPECT_EQ(*srt,
            "1\n00:00:00,250 --> 00:00:01,750\nWelcome back\n\n"
            "2\n00:00:02,250 --> 00:00:03,750\nThanks for watching\n\n");

  // With a 0.5 s transition, the second segment starts at 2 - 0.5 = 1.5 on the output, so its cue
  // moves to 1.75-3.25.
  srt = BuildSRT(cues, kKept, DefaultCutOptions(), 0.5);
  EXPECT_EQ(*srt,
            "1\n00:00:00,250 --> 00:00:01,750\nWelcome back\n\n"
            "2\n00:00:01,750 --> 00:00:03,250\nThanks for watching\n\n");

  // The first cue now runs to the segment end and maps to 0.25-2.0. That ends after the second
  // block's 1.75 start, so the second block starts at 2.0 and does not overlap it.
  cues[0].end_sec = 2.25;
  srt = BuildSRT(cues, kKept, DefaultCutOptions(), 0.5);
  EXPECT_EQ(*srt,
            "1\n00:00:00,250 --> 00:00:02,000\nWelcome back\n\n"
            "2\n00:00:02,000 --> 00:00:03,250\nThanks for watching\n\n");

  // A cue across both segments gives two blocks.
  srt = BuildSRT(Cues({{1.0, 6.0, "long"}}), kKept, DefaultCutOptions(), 0);
  // Source 1.0-2.25 maps to 0.75-2.0, and 5.25-6.0 maps to 2.0-2.75; both pieces keep the cue's
  // text.
  EXPECT_EQ(*srt,
            "1\n00:00:00,750 --> 00:00:02,000\nlong\n\n2\n00:00:02,000 --> 00:00:02,750\nlong\n\n");

  // A negative transition counts as none.
  EXPECT_EQ(*BuildSRT(cues, kKept, DefaultCutOptions(), -1),
            *BuildSRT(cues, kKept, DefaultCutOptions(), 0));
}

TEST(BuildSRT, MinimumCueAndErrors) {
  CutOptions o = DefaultCutOptions();
  // The cue clipped to kept time is 2.2-2.25, only 0.05 s, under min_cue_sec 0.12. No block
  // remains, so the error is kErrNoCues.
  auto srt = BuildSRT(Cues({{2.2, 2.5, "short"}}), kKept, o, 0);
  ASSERT_FALSE(srt);
  EXPECT_TRUE(srt.error().Is(kErrNoCues));
  EXPECT_EQ(srt.error().message(), "transcript has no cues");

  o.min_cue_sec = 0;
  // With no minimum, a cue that only touches the first segment's end still gives a zero-length
  // block at 2.0.
  EXPECT_EQ(*BuildSRT(Cues({{2.25, 2.5, "touch"}}), kKept, o, 0),
            "1\n00:00:02,000 --> 00:00:02,000\ntouch\n\n");

  // An empty kept list fails before any cue is looked at.
  srt = BuildSRT(Cues({{1, 2, "x"}}), {}, DefaultCutOptions(), 0);
  ASSERT_FALSE(srt);
  EXPECT_EQ(srt.error().message(), "no kept segments to subtitle");

  // Empty and filler-only cues never make blocks; drop_empty does not matter here.
  o = DefaultCutOptions();
  o.drop_empty = false;
  EXPECT_FALSE(BuildSRT(Cues({{0.5, 2, " "}, {0.5, 2, "Um."}}), kKept, o, 0));
  // Turning drop_filler_only off lets the filler cue through, and its text keeps its case and
  // punctuation.
  o.drop_filler_only = false;
  EXPECT_EQ(*BuildSRT(Cues({{0.5, 2, "Um."}}), kKept, o, 0),
            "1\n00:00:00,250 --> 00:00:01,750\nUm.\n\n");
}

TEST(BuildSRT, UnorderedSegmentsAreWalkedInFull) {
  // Given out of order, the segments still map by their listed position.
  auto srt = BuildSRT(Cues({{0.5, 2.0, "a"}, {5.5, 7.0, "b"}}), Segs({{5.25, 7.25}, {0.25, 2.25}}),
                      DefaultCutOptions(), 0);
  ASSERT_TRUE(srt);
  // The first listed segment, 5.25-7.25, takes output 0-2, so cue b is numbered first and cue a
  // lands at 2.25-3.75.
  EXPECT_EQ(*srt, "1\n00:00:00,250 --> 00:00:01,750\nb\n\n2\n00:00:02,250 --> 00:00:03,750\na\n\n");
}

TEST(SrtTime, Table) {
  // Milliseconds are rounded: 0.0004 gives 0, 0.0025 gives 3, and 59.9995 carries into a whole
  // minute. Hours do not wrap, so 360000 s shows 100 hours.
  const std::pair<double, const char*> cases[] = {
      {3661.5, "01:01:01,500"},       {0.0004, "00:00:00,000"},  {0.0025, "00:00:00,003"},
      {59.9995, "00:01:00,000"},      {360000, "100:00:00,000"}, {-1, "00:00:00,000"},
      {std::nan(""), "00:00:00,000"}, {0, "00:00:00,000"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(SrtTime(v), want) << v;
}

}  // namespace
}  // namespace vesk::video
