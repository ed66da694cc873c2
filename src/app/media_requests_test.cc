/*
 * Drives the media request handlers and their key readers through the dispatcher. MediaTest builds
 * a workspace holding a transcript, a journal, a consent gate timed on a FakeClock, a
 * ScriptedExecutor as the runner, and a policy read under a mutex. Each test sends a message with
 * Run, then checks the last reply, the requests the executor recorded, the gate's history and the
 * journal lines from Ledger. A handler waiting for consent blocks, so DecideNext answers the
 * question from a second thread. The last test swaps in the real runner and real ffmpeg, and skips
 * when ffmpeg is absent.
 */
#include "app/media_requests.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/fs.h"
#include "photoshop/photoshop.h"
#include "testing/temp_dir.h"
#include "transcribe/transcribe.h"
#include "video/run_program_for_test.h"
#include "workspace/workspace_testing.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;

// An executor whose answer the test scripts; records every request.
class ScriptedExecutor : public runner::Executor {
 public:
  // Handlers may call this from several tasks, so the request is recorded under the lock before it
  // is answered; refused calls therefore still show up in `calls`.
  vesk::Result<runner::Result> Run(const Context&, runner::Request req) const override {
    std::lock_guard lock(mu_);
    calls.push_back(req);
    if (!respond) return Fail("refused: no rule for this program");
    return respond(req);
  }
  // The answer the test scripts between requests; left empty, every call fails as a refusal, which
  // the tests use for a runner that does not allow ffmpeg.
  std::function<vesk::Result<runner::Result>(const runner::Request&)> respond;
  // Mutable because Run is const; read only after the requests have finished.
  mutable std::vector<runner::Request> calls;
  mutable std::mutex mu_;
};

// Fills only the exit code, standard error and truncation flag, the three things the silence probe
// looks at.
runner::Result Ran(int exit_code, std::string stderr_text, bool truncated = false) {
  runner::Result r;
  r.exit_code = exit_code;
  r.stderr_text = std::move(stderr_text);
  r.truncated = truncated;
  return r;
}

// Cues hello 0-2 s, um 2-2.5 s, world 3-5 s: without padding or joining, the cut keeps
// 0-2 and 3-5 and is 4 s long.
constexpr const char* kTranscript =
    R"({"result":{"language":"en"},"transcription":[
      {"offsets":{"from":0,"to":2000},"text":" hello"},
      {"offsets":{"from":2000,"to":2500},"text":" um"},
      {"offsets":{"from":3000,"to":5000},"text":" world"}]})";
// Zero padding, joining gap and minimum length leave the cut as exactly the kept cues, 0-2 s and
// 3-5 s, so the planned length is 4.00 s.
constexpr const char* kTightCut =
    R"("transcript":"talk.json","padding_sec":0,"merge_gap_sec":0,"min_segment_sec":0)";

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("ws/talk.json", kTranscript);
    auto w = workspace::OpenForTest(dir_.Join("ws"));
    ASSERT_TRUE(w) << w.error().message();
    ws_ = std::make_unique<workspace::Workspace>(*w);
    auto j = journal::Journal::Open(dir_.Join("journal.jsonl"));
    ASSERT_TRUE(j) << j.error().message();
    journal_ = std::move(*j);
    // The gate times questions on clock_, so a question expires only when a test advances the
    // clock.
    gate_ = std::make_unique<consent::Gate>(300s, &clock_);
    // Replies arrive from the handler's task, so they are collected under mu_.
    deps_.send = [this](const Json& m) -> Status {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(m);
      return Ok();
    };
    deps_.journal = journal_.get();
    deps_.ws = ws_.get();
    deps_.gate = gate_.get();
    deps_.runner = &exec_;
    deps_.tasks = &tasks_;
    deps_.clock = &clock_;
    // Read on every call, so an Allow between two requests changes which engines the next request
    // finds.
    deps_.current_policy = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return policy_;
    };
  }
  // Stops and joins the tasks before the members they use are destroyed.
  void TearDown() override { tasks_.StopAndJoin(); }

  // Replaces the whole allow-list rather than adding to it.
  void Allow(std::vector<std::string> programs) {
    std::lock_guard<std::mutex> lock(mu_);
    policy_.exec.allow.clear();
    for (auto& p : programs) policy_.exec.allow.push_back({.program = p});
  }
  std::vector<Json> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // An empty Json when nothing has been sent yet.
  Json LastReply() {
    auto s = Sent();
    return s.empty() ? Json() : s.back();
  }
  // Flattens each journal entry to action|detail|decision, so a test can compare whole entries by
  // index.
  std::vector<std::string> Ledger() {
    std::vector<std::string> out;
    for (const auto& e : journal_->Tail(0)) {
      out.push_back(e.action + "|" + e.detail + "|" + e.decision);
    }
    return out;
  }
  // Answers the next consent question from another thread.
  std::jthread DecideNext(bool approve) {
    // Polls the gate every millisecond and answers only the first pending question. Leaving the
    // caller's scope requests a stop and joins, so the poll also ends when no question ever came.
    return std::jthread([this, approve](std::stop_token st) {
      while (!st.stop_requested()) {
        auto p = gate_->Pending();
        if (!p.empty()) {
          gate_->Decide(p.front().id, approve);
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // The ASSERT returns from this helper only, not from the calling test.
  void Run(const std::string& json_text) {
    auto m = json::Parse(json_text);
    ASSERT_TRUE(m) << json_text;
    Dispatch(deps_, *m);
  }

  testing::TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<workspace::Workspace> ws_;
  std::unique_ptr<journal::Journal> journal_;
  std::unique_ptr<consent::Gate> gate_;
  ScriptedExecutor exec_;
  TaskGroup tasks_;
  DispatchDeps deps_;
  // Guards sent_ and policy_, which both the test thread and the handler tasks touch.
  std::mutex mu_;
  std::vector<Json> sent_;
  capabilities::Policy policy_;
};

// An integer counts as a float but not as a bool, and a numeric string is no float. StrList keeps
// the empty string and drops 3 and null; an object is no list at all.
TEST(MediaReaders, KeysCountOnlyWithTheirType) {
  auto m = json::Parse(R"({"f":1.5,"i":3,"s":"1.5","b":true,"n":null,"e":[],
                           "l":["a","",3,null,"b"],"o":{"x":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(OptFloat(*m, "f"), 1.5);
  EXPECT_EQ(OptFloat(*m, "i"), 3.0);
  EXPECT_EQ(OptFloat(*m, "s"), std::nullopt);
  EXPECT_EQ(OptFloat(*m, "n"), std::nullopt);
  EXPECT_EQ(OptBool(*m, "b"), true);
  EXPECT_EQ(OptBool(*m, "i"), std::nullopt);
  EXPECT_EQ(StrList(*m, "l"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(StrList(*m, "e"), std::vector<std::string>{});
  EXPECT_EQ(StrList(*m, "o"), std::nullopt);
  EXPECT_EQ(StrList(*m, "missing"), std::nullopt);
}

// Traced: {5,2} is dropped (start after end), "x" is no object, a string "4" is no number, and
// {7,7} fails start < end. Only {1,3} and {8.5,9} remain. An object under the key is absent, while
// an empty array is present and empty.
TEST(MediaReaders, SilenceListKeepsOrderedIntervalsOnly) {
  auto m = json::Parse(R"({"a":[{"start_sec":5,"end_sec":2},{"start_sec":1,"end_sec":3},"x",
                                 {"start_sec":"4","end_sec":6},{"start_sec":7,"end_sec":7},
                                 {"start_sec":8.5,"end_sec":9}],
                           "o":{"start_sec":1,"end_sec":3},"e":[]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(SilenceList(*m, "a"), (std::vector<video::Segment>{{1, 3}, {8.5, 9}}));
  EXPECT_EQ(SilenceList(*m, "o"), std::nullopt);
  EXPECT_EQ(SilenceList(*m, "e"), std::vector<video::Segment>{});
}

// Keys of the wrong type fall back to their defaults: a string transition_sec gives 0 and a string
// padding_sec stays unset. A max_bytes of 1e300 is held at the int64 maximum, 4096.9 truncates to
// 4096, -5 is kept, and an absent key gives 0. An empty fillers array stays present, unlike a
// missing one.
TEST(MediaReaders, VideoRequestFields) {
  auto m = json::Parse(R"({"source":"in.mp4","transcript":"t.json","output":"out.mp4",
      "fillers":[],"drop_filler_only":false,"merge_gap_sec":0.5,"audio_only":true,
      "max_bytes":1e300,"detect_silences":true,"silence_noise_db":-40,"transition":"fade",
      "transition_sec":"1","min_cue_sec":0.2,"padding_sec":"0.1"})");
  ASSERT_TRUE(m);
  videoplan::Request r = VideoRequest(*m);
  EXPECT_EQ(r.source, "in.mp4");
  EXPECT_EQ(r.fillers, std::vector<std::string>{});
  EXPECT_EQ(r.drop_filler_only, false);
  EXPECT_EQ(r.merge_gap_sec, 0.5);
  EXPECT_EQ(r.padding_sec, std::nullopt);
  EXPECT_EQ(r.min_segment_sec, std::nullopt);
  EXPECT_TRUE(r.audio_only);
  EXPECT_EQ(r.max_bytes, std::numeric_limits<int64_t>::max());  // held, not overflowed
  EXPECT_TRUE(r.detect_silences);
  EXPECT_EQ(r.silences, std::nullopt);
  EXPECT_EQ(r.silence_noise_db, -40);
  EXPECT_EQ(r.transition, "fade");
  EXPECT_EQ(r.transition_sec, 0);
  EXPECT_EQ(r.min_cue_sec, 0.2);
  for (auto [text, want] : std::vector<std::pair<const char*, int64_t>>{
           {R"({"max_bytes":4096.9})", 4096}, {R"({"max_bytes":-5})", -5}, {R"({})", 0}}) {
    EXPECT_EQ(VideoRequest(*json::Parse(text)).max_bytes, want) << text;
  }
  EXPECT_EQ(VideoRequest(*json::Parse("{}")).fillers, std::nullopt);
}

// Only a dot in the last path component counts: "out.final/cut" gains ".srt", a bare ".mp4" name
// becomes ".srt", and "cut.tar.mp4" loses only ".mp4".
TEST(MediaReaders, SubtitlePathReplacesTheLastExtension) {
  for (auto [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"out/cut.mp4", "out/cut.srt"},
                                                        {"out/cut", "out/cut.srt"},
                                                        {"out.final/cut", "out.final/cut.srt"},
                                                        {"out/.mp4", "out/.srt"},
                                                        {"cut.tar.mp4", "cut.tar.srt"},
                                                        {"cut", "cut.srt"}}) {
    EXPECT_EQ(SubtitlePath(in), want) << in;
  }
}

// The probe is an exec.sandboxed request with an empty dir, a 300-second limit and no write
// directory. Its standard error comes back untouched on success.
TEST_F(MediaTest, SilenceProbeRunsThroughTheRunner) {
  auto probe = SilenceProbe(exec_);
  exec_.respond = [](const runner::Request&) { return Ran(0, "  diag\n"); };
  auto ok = probe({"ffmpeg", "-i", "x"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "  diag\n");  // standard error as captured
  ASSERT_EQ(exec_.calls.size(), 1u);
  const runner::Request& req = exec_.calls[0];
  EXPECT_EQ(req.capability, "exec.sandboxed");
  EXPECT_EQ(req.argv, (std::vector<std::string>{"ffmpeg", "-i", "x"}));
  EXPECT_EQ(req.dir, "");
  EXPECT_EQ(req.timeout_sec, 300);
  EXPECT_EQ(req.write_dir, "");

  struct Case {
    vesk::Result<runner::Result> outcome;
    std::string want;
  };
  std::vector<Case> cases;
  // On failure the standard error is trimmed into the message. A truncated output fails even with
  // exit 0, and a refusal is passed on word for word.
  cases.push_back({Ran(1, "\n x: No such file \n"), "silence probe exited 1: x: No such file"});
  cases.push_back({Ran(-1, "slow"), "silence probe exited -1: slow"});  // the time-out
  cases.push_back({Ran(0, "silence_start: 1\n", true), "silence probe output was truncated"});
  cases.push_back({Fail("refused: program not allowed"), "refused: program not allowed"});
  for (auto& c : cases) {
    // The lambda holds c by reference; this is fine because the probe runs before the loop moves
    // on to the next case.
    exec_.respond = [&](const runner::Request&) { return c.outcome; };
    auto r = probe({"ffmpeg"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The given silence at 4-4.5 s lies inside the kept 3-5 s span and splits it. The segments become
// 0-2, 3-4 and 4.5-5, that is 2 + 1 + 0.5 = 3.5 s, and the filler "um" is dropped. The data keys
// come back sorted.
TEST_F(MediaTest, VideoPlanRepliesTheResultAndJournalsAfter) {
  Run(std::string(R"({"type":"video_plan","id":"v1","source":"talk.mp4","output":"cut.mp4",)") +
      kTightCut + R"(,"silences":[{"start_sec":4,"end_sec":4.5}]})");
  Json r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> keys;
  for (auto it = r["data"].begin(); it != r["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"argv", "cues_total", "dropped_fillers", "duration_sec",
                                            "language", "plan", "silence_sec", "silences"}));
  EXPECT_EQ(r["data"]["cues_total"], 3);
  EXPECT_EQ(r["data"]["dropped_fillers"], 1);
  EXPECT_EQ(r["data"]["silences"], 1);
  EXPECT_EQ(r["data"]["duration_sec"], 3.5);
  EXPECT_EQ(r["data"]["plan"]["segments"].size(), 3u);
  EXPECT_TRUE(exec_.calls.empty());  // no probe without detect_silences

  // Detected silences come from the probe of the source.
  exec_.respond = [](const runner::Request&) {
    return Ran(0, "Duration: 00:00:06.00, start\nsilence_start: 0.5\nsilence_end: 1.5\n");
  };
  Run(std::string(R"({"type":"video_plan","id":"v2","source":"talk.mp4","output":"cut.mp4",)") +
      kTightCut + R"(,"detect_silences":true,"silence_min_sec":0.3})");
  r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["silences"], 1);
  EXPECT_EQ(r["data"]["silence_sec"], 1);
  ASSERT_EQ(exec_.calls.size(), 1u);
  EXPECT_EQ(exec_.calls[0].argv[4], "talk.mp4");
  EXPECT_EQ(exec_.calls[0].argv[6], "silencedetect=noise=-30dB:d=0.3");

  // The probe's refusal comes back prefixed "silence probe failed: ". An absolute source is
  // refused before any probe runs.
  exec_.respond = nullptr;  // the runner refuses ffmpeg
  Run(R"({"type":"video_plan","id":"v3","source":"talk.mp4","output":"cut.mp4",
          "transcript":"talk.json","detect_silences":true})");
  EXPECT_EQ(LastReply()["error"], "silence probe failed: refused: no rule for this program");
  Run(R"({"type":"video_plan","id":"v4","source":"/etc/passwd","output":"cut.mp4",
          "transcript":"talk.json"})");
  EXPECT_EQ(LastReply()["error"], R"(source must be workspace-relative, got "/etc/passwd")");

  // Every request is journaled with its source as the detail, failures included, and only after
  // the reply.
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[0], "video.plan|talk.mp4|3 segment(s), 1 filler cue(s) dropped, 1 pause(s) cut");
  EXPECT_EQ(ledger[1], "video.plan|talk.mp4|3 segment(s), 1 filler cue(s) dropped, 1 pause(s) cut");
  EXPECT_EQ(ledger[2],
            "video.plan|talk.mp4|silence probe failed: refused: no rule for this program");
  EXPECT_EQ(ledger[3],
            R"(video.plan|/etc/passwd|source must be workspace-relative, got "/etc/passwd")");
}

// A message without an output is refused without any journal entry. Each bad output below is
// refused before any probe or consent question: an absolute path, an option-like name, a protocol
// prefix, and one escaping the workspace.
TEST_F(MediaTest, SubtitlesRefuseBadOutputsBeforeAnyProbe) {
  Run(R"({"type":"video_subtitles","id":"s1","transcript":"talk.json"})");
  EXPECT_EQ(LastReply()["error"], "video_subtitles needs the output path of the cut");
  EXPECT_TRUE(Ledger().empty());
  exec_.respond = [](const runner::Request&) { return Ran(0, "Duration: 00:00:04.00,"); };
  for (const char* out : {"/etc/passwd", "-y", "concat:a.mp4", "../up.mp4"}) {
    Json m = *json::Parse(R"({"type":"video_subtitles","id":"s2","transcript":"talk.json"})");
    m["output"] = out;
    Dispatch(deps_, m);
    EXPECT_EQ(LastReply()["ok"], false) << out;
    EXPECT_NE(LastReply()["error"].get<std::string>().find("output must"), std::string::npos)
        << LastReply().dump();
  }
  EXPECT_TRUE(exec_.calls.empty());
  EXPECT_TRUE(gate_->History().empty());
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[0],
            R"(video.subtitles|/etc/passwd|output must be workspace-relative, got "/etc/passwd")");
}

// The duration probe reads the rendered output, not the source. 4.25 s against the planned 4.00 s
// differs by exactly the 0.25 s tolerance and still passes. The file gets two lines, hello and
// world, at out/cut.srt beside the cut.
TEST_F(MediaTest, SubtitlesMatchTheCutOnDiskWithinAQuarterSecond) {
  std::string measured = "00:00:04.25";
  exec_.respond = [&](const runner::Request&) {
    return Ran(0, "Input #0\n  Duration: " + measured + ", start: 0.000000, bitrate: 1 kb/s\n");
  };
  const std::string msg =
      std::string(
          R"({"type":"video_subtitles","id":"s","source":"talk.mp4","output":"out/cut.mp4",)") +
      kTightCut + "}";
  {
    // The scope ends the answering thread once the request has returned.
    auto decider = DecideNext(true);
    Run(msg);
  }
  Json r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string srt = dir_.ReadFile("ws/out/cut.srt");
  EXPECT_EQ(json::Write(r["data"]),
            R"({"bytes":)" + std::to_string(srt.size()) + R"(,"lines":2,"path":"out/cut.srt"})");
  EXPECT_EQ(srt.rfind("1\n00:00:00,000 --> 00:00:02,000\nhello\n\n2\n", 0), 0u) << srt;
  ASSERT_EQ(exec_.calls.size(), 1u);
  EXPECT_EQ(exec_.calls[0].argv, video::DurationArgs("out/cut.mp4"));
  auto asked = gate_->History().back();
  EXPECT_EQ(asked.kind, "write");
  EXPECT_EQ(asked.path, "out/cut.srt");
  EXPECT_EQ(asked.detail, "write 2 subtitle line(s) next to the cut video");

  // 0.26 s over the plan exceeds the tolerance, so nothing is asked or written.
  measured = "00:00:04.26";
  Run(msg);
  EXPECT_EQ(LastReply()["error"],
            "the cut on disk is 4.26s but these arguments produce a 4.00s cut, so the subtitles "
            "would sit 0.26s from the words; re-run with the same arguments used for the cut "
            "(including detect_silences and the transition)");
  // A length that cannot be read stops the subtitles the same way a refused probe does.
  measured = "N/A";
  Run(msg);
  EXPECT_EQ(LastReply()["error"],
            "cannot time the subtitles against the cut: could not read the length of out/cut.mp4");
  exec_.respond = nullptr;
  Run(msg);
  EXPECT_EQ(LastReply()["error"],
            "cannot time the subtitles against the cut: refused: no rule for this program");
  // A missing transcript fails before the output is measured; its error starts with "read
  // transcript: ".
  Run(R"({"type":"video_subtitles","id":"s","output":"cut.mp4","transcript":"missing.json"})");
  EXPECT_EQ(LastReply()["error"].get<std::string>().rfind("read transcript: ", 0), 0u);

  // An approval is journaled under the subtitle path; length refusals and measuring failures are
  // journaled under the cut's path with a short reason.
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 5u);
  EXPECT_EQ(ledger[0], "video.subtitles|out/cut.srt|approved");
  EXPECT_EQ(ledger[1], "video.subtitles|out/cut.mp4|refused: the file is 4.26s, the plan is 4.00s");
  EXPECT_EQ(ledger[2],
            "video.subtitles|out/cut.mp4|cannot measure: could not read the length of out/cut.mp4");
  EXPECT_EQ(ledger[3],
            "video.subtitles|out/cut.mp4|cannot measure: refused: no rule for this program");
  EXPECT_EQ(ledger[4].rfind("video.subtitles|missing.json|read transcript: ", 0), 0u);
}

// An explicit "srt" replaces the derived path, and timeout_ms shortens how long the gate waits.
// Both a denial and a time-out leave no file.
TEST_F(MediaTest, SubtitlesAskBeforeWriting) {
  exec_.respond = [](const runner::Request&) { return Ran(0, "Duration: 00:00:04.00,"); };
  const std::string msg =
      std::string(R"({"type":"video_subtitles","id":"s","source":"talk.mp4","output":"cut.mp4",)") +
      kTightCut + R"(,"srt":"subs/final.srt","timeout_ms":1000})";
  {
    auto decider = DecideNext(false);
    Run(msg);
  }
  EXPECT_EQ(LastReply()["error"], "refused: the user did not approve writing the subtitles");
  // The handler blocks in the gate, so it runs on its own thread. AwaitWaiters(1) makes sure it is
  // waiting before the clock moves the 1 s that closes the question.
  std::jthread t([&] { Run(msg); });
  clock_.AwaitWaiters(1);
  clock_.Advance(1s);
  t.join();
  EXPECT_EQ(LastReply()["error"],
            "the user did not answer in time, so writing the subtitles did not run; the question "
            "was closed in their Orvel Vesk window");
  EXPECT_FALSE(PathExists(ws_->Root() + "/subs/final.srt"));
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0], "video.subtitles|subs/final.srt|denied");
  EXPECT_EQ(ledger[1], "video.subtitles|subs/final.srt|timeout");
}

// With nothing allowed no engine is found; allowing convert lets the same message plan with it.
// Quality 85.9 shows up as "85" in the second op, a string quality adds no op, and only the plan
// is returned, so no image is written.
TEST_F(MediaTest, ImagePlansUseTheEnginesAllowedNow) {
  dir_.WriteFile("ws/photo.png", "png");
  const char* msg = R"({"type":"image_plan","id":"i","source":"photo.png","output":"out/p.jpg",
                        "resize":"800x","quality":85.9})";
  Run(msg);
  EXPECT_EQ(LastReply()["error"], "no image engine is available on this device");
  Allow({"convert"});
  Run(msg);
  Json r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["engine"], "convert");
  EXPECT_EQ(r["data"]["argv"][0], "convert");
  EXPECT_EQ(r["data"]["output"], "out/p.jpg");
  std::vector<std::string> ops = r["data"]["ops"];
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_NE(ops[1].find("85"), std::string::npos);
  Run(R"({"type":"image_plan","id":"i","source":"photo.png","output":"out/p.jpg",
          "resize":"800x","quality":"85"})");
  EXPECT_EQ(LastReply()["data"]["ops"].size(), 1u);  // a string is no quality at all
  EXPECT_FALSE(PathExists(ws_->Root() + "/out/p.jpg"));
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[0], "image.plan|photo.png|no image engine is available on this device");
  // The plan's journal detail is the engine followed by its ops joined by commas.
  EXPECT_EQ(ledger[1], "image.plan|photo.png|convert: " + ops[0] + ", " + ops[1]);
}

// A crop that is no geometry is refused before any consent question. A denied recipe is not
// written. An approved one is written and reports save_as as an absolute path under the workspace
// root.
TEST_F(MediaTest, RecipesAreWrittenOnlyAfterApproval) {
  Run(R"({"type":"image_script","id":"p","source":"photo.png","output":"r/edit.jsx",
          "crop":"big"})");
  std::string geometry = LastReply()["error"];
  EXPECT_EQ(geometry.rfind(photoshop::kErrGeometry.text, 0), 0u) << geometry;
  EXPECT_TRUE(gate_->History().empty());
  const char* msg = R"({"type":"image_script","id":"p","source":"photo.png",
                        "output":"r/edit.jsx","grayscale":true,"rotate":90})";
  {
    auto decider = DecideNext(false);
    Run(msg);
  }
  EXPECT_EQ(LastReply()["error"], "refused: the user did not approve writing the recipe");
  EXPECT_FALSE(PathExists(ws_->Root() + "/r/edit.jsx"));
  {
    auto decider = DecideNext(true);
    Run(msg);
  }
  Json r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::vector<std::string> keys;
  for (auto it = r["data"].begin(); it != r["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "save_as", "steps"}));
  EXPECT_EQ(r["data"]["path"], "r/edit.jsx");
  std::string save_as = r["data"]["save_as"];
  EXPECT_EQ(save_as.rfind(ws_->Root() + "/", 0), 0u);
  std::string script = dir_.ReadFile("ws/r/edit.jsx");
  EXPECT_NE(script.find("photo.png"), std::string::npos);
  auto asked = gate_->History().back();
  EXPECT_EQ(asked.path, "r/edit.jsx");
  EXPECT_EQ(asked.detail,
            "write a Photoshop recipe for photo.png that saves the edited image as " + save_as);
  std::vector<std::string> steps = r["data"]["steps"];
  ASSERT_EQ(steps.size(), 2u);
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[0], "image.script|photo.png|" + geometry);
  EXPECT_EQ(ledger[1], "image.script|photo.png|denied");
  EXPECT_EQ(ledger[2], "image.script|photo.png|" + steps[0] + ", " + steps[1]);
}

// A stand-in whisper.cpp on the search path, so the transcription engine is "installed".
class PathWithWhisper {
 public:
  // Puts an executable whisper-cli first on PATH for the object's lifetime and restores the old
  // PATH afterwards; PATH is process-wide.
  explicit PathWithWhisper(const testing::TempDir& dir) {
    std::string bin = dir.Join("bin");
    std::string tool = dir.WriteFile("bin/whisper-cli", "#!/bin/sh\n");
    // Without the execute bit a search of PATH would not find the tool.
    chmod(tool.c_str(), 0755);
    const char* old = getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", (bin + ":" + old_).c_str(), 1);
  }
  ~PathWithWhisper() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The engine must be both found on PATH and allowed. whisper-cli alone still lacks ffmpeg, and
// allowing ffprobe is enough to supply it. A model is placed under models/, and the plan starts
// with an "extract" step.
TEST_F(MediaTest, TranscriptionPlanTakesFfmpegFromEitherVideoEngine) {
  PathWithWhisper path(dir_);
  dir_.WriteFile("ws/models/base.en.bin", "m");
  const char* msg = R"({"type":"transcribe_plan","id":"t","source":"talk.mp4",
                        "output_dir":"transcripts"})";
  Run(msg);
  EXPECT_EQ(LastReply()["error"], transcribe::kErrNoEngine.text);
  Allow({"whisper-cli"});
  Run(msg);
  EXPECT_EQ(LastReply()["error"], transcribe::kErrNeedFFmpeg.text);
  Allow({"whisper-cli", "ffprobe"});
  Run(msg);
  Json r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(json::Write(r["data"]["steps"][0]["id"]), R"("extract")");
  std::vector<std::string> keys;
  for (auto it = r["data"].begin(); it != r["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "engine", "steps", "transcript"}));
  auto ledger = Ledger();
  ASSERT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger[2], "audio.plan|talk.mp4|whisper-cli, 2 step(s)");
}

// The whole path with real ffmpeg under the real runner: a tone, a second of silence and a
// tone; the probe finds the gap, the plan cuts it, the rendered cut gets its subtitles.
TEST_F(MediaTest, RealProbeFindsTheGapAndTimesTheCut) {
  // Builds a 3 s, 16 kHz clip that is a tone except for silence between 1 and 2 s.
  if (!PathExists(video::kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed";
  auto gen = video::RunProgram(
      video::kFfmpeg,
      {"ffmpeg", "-hide_banner", "-nostdin", "-f", "lavfi", "-i",
       "aevalsrc=if(between(t\\,1\\,2)\\,0\\,sin(440*2*PI*t)):s=16000:d=3", "clip.wav"},
      ws_->Root());
  ASSERT_EQ(gen.status, 0) << gen.err;
  dir_.WriteFile("ws/clip.json",
                 R"({"transcription":[{"offsets":{"from":0,"to":3000},"text":"one two"}]})");
  // A real runner whose policy allows only ffmpeg, so the probes are confined and journaled like
  // any command.
  runner::Runner real;
  real.ws = ws_.get();
  real.journal = journal_.get();
  real.policy = capabilities::Policy{};
  real.policy->exec.allow.push_back({.program = "ffmpeg"});
  deps_.runner = &real;

  // The same fields serve the plan and the subtitles, so the subtitle request recomputes the plan
  // that produced the rendered length.
  const std::string req = R"("source":"clip.wav","transcript":"clip.json","output":"cut.m4a",
                             "audio_only":true,"detect_silences":true,"silence_min_sec":0.5)";
  Run(R"({"type":"video_plan","id":"v",)" + req + "}");
  Json r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["silences"], 1);
  EXPECT_NEAR(r["data"]["silence_sec"].get<double>(), 1.0, 0.05);
  auto segments = r["data"]["plan"]["segments"];
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_NEAR(segments[0]["end_sec"].get<double>(), 1.0, 0.05);
  EXPECT_NEAR(segments[1]["start_sec"].get<double>(), 2.0, 0.05);

  // The render runs directly, outside the dispatcher and the runner.
  std::vector<std::string> argv = r["data"]["argv"];
  auto render = video::RunProgram(video::kFfmpeg, argv, ws_->Root());
  ASSERT_EQ(render.status, 0) << render.err;
  {
    auto decider = DecideNext(true);
    Run(R"({"type":"video_subtitles","id":"s",)" + req + "}");
  }
  r = LastReply();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["data"]["path"], "cut.srt");
  EXPECT_TRUE(PathExists(ws_->Root() + "/cut.srt"));
  // The one 0-3 s cue spans the removed gap, so it becomes two subtitle lines.
  EXPECT_EQ(r["data"]["lines"], 2);  // the cue is split by the cut
  // Each probe is an ordinary confined run: its confinement, then its outcome.
  int runs = 0;
  for (const auto& e : Ledger()) runs += e.rfind("exec.run|", 0) == 0;
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vesk::app
