/*
 * Tests Plan and FindModel against a real workspace rooted in a fresh TempDir for each test.
 * Base() gives a request that plans successfully. Each test changes a few fields and checks the
 * resulting steps, argv, paths, or the error's code and message. Files and folders are created
 * only where the model search or the symlink escape needs them. Plan writes nothing, and a source
 * such as clip.mp4 plans without existing.
 */
#include "transcribe/transcribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/json.h"
#include "testing/temp_dir.h"
#include "workspace/workspace_testing.h"

namespace vesk::transcribe {
namespace {

using ::testing::ElementsAre;

// (Written without an early return: that form trips a false -Wfree-nonheap-object in
// g++ 12.)
std::optional<workspace::Workspace> OpenWorkspace(const std::string& root) {
  // On failure the error is recorded and nullopt returned, so SetUp's ASSERT ends the test before
  // ws_ is dereferenced.
  auto ws = workspace::OpenForTest(root);
  if (ws) return std::move(*ws);
  ADD_FAILURE() << ws.error().message();
  return std::nullopt;
}

// tmp_ is declared before ws_, so the folder exists before the workspace opens on it and outlives
// it.
class TranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = OpenWorkspace(tmp_.path());
    ASSERT_TRUE(ws_.has_value());
  }

  // A request that plans: clip.mp4 into out/ with whisper-cli and ffmpeg allowed.
  Request Base() const {
    Request r;
    r.source = "clip.mp4";
    r.output_dir = "out/";
    r.engines = {"whisper-cli", "whisper"};
    r.ffmpeg_allowed = true;
    // An explicit model means most tests need no models folder. Tests of the model search clear
    // this field.
    r.model = "models/m.bin";
    return r;
  }

  testing::TempDir tmp_;
  std::optional<workspace::Workspace> ws_;
};

TEST_F(TranscribeTest, WavSourceIsReadDirectly) {
  Request r = Base();
  // An upper-case ".WAV" still counts as WAV, and with ffmpeg disallowed the plan proves that no
  // extraction is needed.
  r.source = "talk.WAV";
  r.output_dir = "out";
  r.ffmpeg_allowed = false;
  // An output_dir without a trailing slash gives the same "out/transcript" base as "out/" would.
  auto res = Plan(*ws_, r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->steps.size(), 1u);
  EXPECT_EQ(res->steps[0].id, "transcribe");
  EXPECT_EQ(res->audio, "talk.WAV");
  EXPECT_THAT(res->steps[0].argv, ElementsAre("whisper-cli", "-m", "models/m.bin", "-f", "talk.WAV",
                                              "-oj", "-of", "out/transcript"));
}

TEST_F(TranscribeTest, ExtractsThenRunsWhisperCppWithFoundModel) {
  tmp_.WriteFile("models/ggml-base.bin", "model");
  Request r = Base();
  r.model = "";
  auto res = Plan(*ws_, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->engine, "whisper-cli");
  EXPECT_EQ(res->audio, "out/audio.wav");
  EXPECT_EQ(res->transcript, "out/transcript.json");
  // The JSON text fixes the key order of both Result and Step, plus the exact ffmpeg arguments for
  // 16 kHz mono 16-bit PCM.
  EXPECT_EQ(json::Write(res->ToJson()),
            R"({"steps":[{"id":"extract","capability":"exec.sandboxed","argv":["ffmpeg",)"
            R"("-hide_banner","-nostdin","-y","-i","clip.mp4","-vn","-ac","1","-ar","16000",)"
            R"("-c:a","pcm_s16le","out/audio.wav"],"output":"out/audio.wav"},)"
            R"({"id":"transcribe","capability":"exec.sandboxed","argv":["whisper-cli","-m",)"
            R"("models/ggml-base.bin","-f","out/audio.wav","-oj","-of","out/transcript"],)"
            R"("output":"out/transcript.json"}],"transcript":"out/transcript.json",)"
            R"("engine":"whisper-cli","audio":"out/audio.wav"})");

  // The same request, now without ffmpeg permission, fails because clip.mp4 is not WAV. The
  // message is the bare code text, with no wrapping.
  r.ffmpeg_allowed = false;
  auto refused = Plan(*ws_, r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNeedFFmpeg));
  EXPECT_EQ(refused.error().message(), kErrNeedFFmpeg.text);
}

TEST_F(TranscribeTest, EngineCommandLines) {
  Request r = Base();
  // Both the engine and the language are trimmed. "my..take.wav" is still a plain file name, and
  // Ext uses only the last dot, so the stem is "my..take".
  r.engines = {" whisper "};
  r.language = " de ";
  r.audio_name = "my..take.wav";
  auto res = Plan(*ws_, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->engine, "whisper");
  EXPECT_THAT(res->steps[1].argv,
              ElementsAre("whisper", "out/my..take.wav", "--model", "base", "--output_format",
                          "json", "--output_dir", "out", "--language", "de"));
  EXPECT_EQ(res->transcript, "out/my..take.json");

  r.engines = {"whisper-cpp"};
  r.python_model = "small";
  r.audio_name = "";
  // The backslashes become "a/b". An empty audio_name falls back to "audio.wav", and python_model
  // has no effect on whisper-cpp.
  r.output_dir = "a\\b\\";
  res = Plan(*ws_, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(res->steps[1].argv,
              ElementsAre("whisper-cpp", "-m", "models/m.bin", "-f", "a/b/audio.wav", "-oj", "-of",
                          "a/b/transcript", "-l", "de"));

  // With the language cleared, no "--language" is added. The transcript is named from the audio's
  // stem, giving "a/b/audio.json".
  r.engines = {"whisper"};
  r.language = "";
  res = Plan(*ws_, r);
  ASSERT_TRUE(res);
  EXPECT_THAT(res->steps[1].argv, ElementsAre("whisper", "a/b/audio.wav", "--model", "small",
                                              "--output_format", "json", "--output_dir", "a/b"));
  EXPECT_EQ(res->transcript, "a/b/audio.json");

  // An absolute model is taken as it is.
  r.engines = {"whisper-cli"};
  // The surrounding spaces are trimmed. Because the model is absolute, the option/protocol check
  // is skipped and the path is not resolved in the workspace.
  r.model = " /opt/models/ggml.bin ";
  res = Plan(*ws_, r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->steps[1].argv[2], "/opt/models/ggml.bin");
}

TEST_F(TranscribeTest, FindModelTakesFirstBinFileInByteOrder) {
  // The first check runs before any models folder exists, so both FindModel and a Plan without a
  // model fail.
  EXPECT_EQ(FindModel(*ws_), "");  // no "models" folder
  Request r = Base();
  r.model = "";
  auto res = Plan(*ws_, r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kErrNeedModel));

  tmp_.WriteFile("models/b.bin", "");
  // "A.BIN" (0x41) sorts before "b.bin" (0x62), and the case-insensitive extension match accepts
  // it.
  tmp_.WriteFile("models/A.BIN", "");
  tmp_.WriteFile("models/0.txt", "");
  // A folder named "0.bin" would sort first if folders were counted; "0.txt" is skipped for its
  // extension.
  ASSERT_EQ(mkdir(tmp_.Join("models/0.bin").c_str(), 0700), 0);
  EXPECT_EQ(FindModel(*ws_), "models/A.BIN");
}

TEST_F(TranscribeTest, Refusals) {
  // Refusals read as this text followed by ": " and the field name.
  const std::string outside = kErrOutsideWorkspace.text;
  struct Case {
    std::function<void(Request&)> change;
    const ErrorCode* code;
    std::string message;
  };
  // Each case changes one or two fields of a request that otherwise plans, so the expected error
  // is the first check that the change trips.
  const Case cases[] = {
      {[](Request& r) { r.source = " "; }, &kErrSourceRequired, "source is required"},
      {[](Request& r) { r.output_dir = "\t"; }, &kErrOutputDirRequired, "output_dir is required"},
      {[](Request& r) { r.source = "/data/clip.mp4"; }, &kErrOutsideWorkspace,
       outside + ": source"},
      {[](Request& r) { r.source = "\\clip.mp4"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "..\\clip.mp4"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "a/../../clip.mp4"; }, &kErrOutsideWorkspace,
       outside + ": source"},
      {[](Request& r) { r.source = "-i.mp4"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "https://example.com/a.mp4"; }, &kErrOutsideWorkspace,
       outside + ": source"},
      {[](Request& r) { r.source = "concat:a.wav|b.wav"; }, &kErrOutsideWorkspace,
       outside + ": source"},
      {[](Request& r) { r.output_dir = "/tmp"; }, &kErrOutsideWorkspace, outside + ": output_dir"},
      {[](Request& r) { r.output_dir = ".."; }, &kErrOutsideWorkspace, outside + ": output_dir"},
      {[](Request& r) { r.output_dir = "-y"; }, &kErrOutsideWorkspace, outside + ": output_dir"},
      {[](Request& r) { r.output_dir = "file:out"; }, &kErrOutsideWorkspace,
       outside + ": output_dir"},
      {[](Request& r) { r.model = "../m.bin"; }, &kErrModelDotDot,
       "model path must not contain '..'"},
      // The model goes into the command line trimmed, so it is tested trimmed.
      {[](Request& r) { r.model = " ../m.bin"; }, &kErrModelDotDot,
       "model path must not contain '..'"},
      {[](Request& r) { r.model = "models\\..\\..\\m.bin"; }, &kErrModelDotDot,
       "model path must not contain '..'"},
      {[](Request& r) { r.model = "-m.bin"; }, &kErrOutsideWorkspace, outside + ": model"},
      {[](Request& r) { r.model = "\t-m.bin"; }, &kErrOutsideWorkspace, outside + ": model"},
      {[](Request& r) { r.model = "https://example.com/m.bin"; }, &kErrOutsideWorkspace,
       outside + ": model"},
      {[](Request& r) { r.audio_name = "../a.wav"; }, &kErrOutsideWorkspace,
       outside + ": audio_name"},
      {[](Request& r) { r.audio_name = "sub\\a.wav"; }, &kErrOutsideWorkspace,
       outside + ": audio_name"},
      {[](Request& r) { r.audio_name = ".."; }, &kErrOutsideWorkspace, outside + ": audio_name"},
      {[](Request& r) { r.audio_name = "."; }, &kErrOutsideWorkspace, outside + ": audio_name"},
      {[](Request& r) {
         // With output folder "." the joined path is the bare name "pipe:1", which reads as an
         // ffmpeg protocol. It is refused after the plain-name check has passed.
         r.output_dir = ".";
         r.audio_name = "pipe:1";
       },
       &kErrOutsideWorkspace, outside + ": audio_name"},
      {[](Request& r) { r.engines = {}; }, &kErrNoEngine, kErrNoEngine.text},
      {[](Request& r) {
         // The blank first engine is refused even though "whisper" follows it.
         r.engines = {"  ", "whisper"};
       },
       &kErrNoEngine, kErrNoEngine.text},
      {[](Request& r) { r.engines = {"Whisper"}; }, &kErrNoEngine,
       std::string(kErrNoEngine.text) + ": \"Whisper\""},
  };
  // Each case must fail with exactly the listed message, and Is must match its code.
  for (const Case& c : cases) {
    Request r = Base();
    c.change(r);
    auto res = Plan(*ws_, r);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_TRUE(res.error().Is(*c.code)) << c.message;
  }
}

TEST_F(TranscribeTest, PathsPassedThroughASymlinkOutOfTheWorkspaceAreRefused) {
  testing::TempDir elsewhere;
  // The symlink inside the workspace points at a separate TempDir, which lies outside the
  // workspace.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), tmp_.Join("link").c_str()), 0);
  Request r = Base();
  r.output_dir = "link/out";
  auto res = Plan(*ws_, r);
  ASSERT_FALSE(res);
  // The escape is found by resolution, not by the textual checks, and the error is wrapped with
  // the field's context.
  EXPECT_EQ(res.error().message(), "resolve output_dir: path escapes workspace");
  EXPECT_TRUE(res.error().Is(workspace::kErrEscapes));

  r = Base();
  r.source = "link/clip.mp4";
  res = Plan(*ws_, r);
  ASSERT_FALSE(res);
  // A source through the same link fails the same way; here only the message is checked.
  EXPECT_EQ(res.error().message(), "resolve source: path escapes workspace");
}

}  // namespace
}  // namespace vesk::transcribe
