/*
 * Validates a transcription request and turns it into argument vectors without running anything.
 * Plan checks for blank fields, refused paths and the model text, then resolves the source and the
 * output folder in the workspace and takes the first engine. It adds an ffmpeg extraction step
 * unless the source already ends in ".wav", and finally the engine step that TranscribeArgv
 * builds. FindModel supplies the whisper.cpp model when none is named. Every failure returns an
 * Error, and no partial Result is ever returned.
 */
#include "transcribe/transcribe.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "mediapath/mediapath.h"

namespace vesk::transcribe {
namespace {

constexpr char kCapability[] = "exec.sandboxed";

// Gives messages of the form "path must stay inside the workspace: source", which
// Is(kErrOutsideWorkspace) matches.
tl::unexpected<Error> OutsideError(std::string_view field) {
  return Fail(Error::Wrapf(kErrOutsideWorkspace, Error(std::string(field))));
}

// The extension of the last "/"-separated element, from its last ".", or "".
std::string_view Ext(std::string_view p) {
  // Scans backward and stops at '/', so a dot in a folder name never counts. For example, "a.b/c"
  // gives "", "out/my..take.wav" gives ".wav", and ".bashrc" gives ".bashrc".
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

// The engine's command line and the transcript path.
vesk::Result<std::pair<std::vector<std::string>, std::string>> TranscribeArgv(
    const workspace::Workspace& ws, const Request& req, const std::string& engine,
    const std::string& out_dir, const std::string& audio) {
  std::string language(text::TrimSpace(req.language));
  if (engine == "whisper-cli" || engine == "whisper-cpp") {
    std::string model(text::TrimSpace(req.model));
    // A blank model falls back to the models folder. If that folder has no .bin file either, the
    // result is kErrNeedModel.
    if (model.empty()) model = FindModel(ws);
    if (model.empty()) return Fail(kErrNeedModel);
    std::string base = text::JoinPath(out_dir, "transcript");
    // "-of" takes the path without an extension, and the transcript path is that base plus
    // ".json". For example, "out/transcript" gives "out/transcript.json".
    std::vector<std::string> argv = {engine, "-m", model, "-f", audio, "-oj", "-of", base};
    if (!language.empty()) {
      argv.push_back("-l");
      argv.push_back(language);
    }
    return std::pair{std::move(argv), base + ".json"};
  }
  if (engine == "whisper") {
    std::string model(text::TrimSpace(req.python_model));
    if (model.empty()) model = "base";
    std::string base = text::BaseName(audio);
    // The transcript is named after the audio's file stem. For example, "out/my..take.wav" has
    // stem "my..take" and gives "out/my..take.json".
    std::string stem = base.substr(0, base.size() - Ext(base).size());
    std::vector<std::string> argv = {"whisper",         audio,  "--model",      model,
                                     "--output_format", "json", "--output_dir", out_dir};
    if (!language.empty()) {
      argv.push_back("--language");
      argv.push_back(language);
    }
    return std::pair{std::move(argv), text::JoinPath(out_dir, stem + ".json")};
  }
  // Engine names are compared exactly, so "Whisper" fails with ": \"Whisper\"" appended to
  // kErrNoEngine.
  return Fail(Error::Wrapf(kErrNoEngine, Error(text::Quote(engine))));
}

}  // namespace

Json Step::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["capability"] = capability;
  j["argv"] = argv;
  if (!output.empty()) j["output"] = output;
  return j;
}

Json Result::ToJson() const {
  Json j = Json::object();
  j["steps"] = Json::array();
  for (const Step& s : steps) j["steps"].push_back(s.ToJson());
  j["transcript"] = transcript;
  j["engine"] = engine;
  j["audio"] = audio;
  return j;
}

vesk::Result<Result> Plan(const workspace::Workspace& ws, const Request& req) {
  // The checks run in order and the first failure wins. Blank fields come first, then the textual
  // refusals, and workspace resolution comes last.
  if (text::TrimSpace(req.source).empty()) return Fail(kErrSourceRequired);
  if (text::TrimSpace(req.output_dir).empty()) return Fail(kErrOutputDirRequired);
  if (mediapath::Refused(req.source)) return OutsideError("source");
  if (mediapath::Refused(req.output_dir)) return OutsideError("output_dir");
  std::string_view model = text::TrimSpace(req.model);
  // Both checks use the trimmed model because that is what goes into argv. An absolute model skips
  // the option/protocol check and is passed as it is.
  if (mediapath::Climbs(model)) return Fail(kErrModelDotDot);
  if (!mediapath::IsAbsolute(model) && text::IsOptionOrProtocolLike(model))
    return OutsideError("model");

  if (auto r = ws.Resolve(req.source); !r) return Fail(r.error().Wrap("resolve source"));
  // Backslashes become slashes, then leading and trailing slashes are cut. For example, "a\\b\\"
  // gives "a/b" and "out/" gives "out".
  std::string out_dir = mediapath::Slashed(req.output_dir);
  size_t first = out_dir.find_first_not_of('/');
  size_t last = out_dir.find_last_not_of('/');
  out_dir = first == std::string::npos ? "" : out_dir.substr(first, last - first + 1);
  // Only the success of Resolve matters here; the argv keeps the workspace-relative out_dir.
  if (auto r = ws.Resolve(out_dir); !r) return Fail(r.error().Wrap("resolve output_dir"));

  // Only the first engine counts. A blank first entry is refused even when a valid one follows it.
  if (req.engines.empty() || text::TrimSpace(req.engines.front()).empty()) {
    return Fail(kErrNoEngine);
  }
  Result res;
  res.engine = std::string(text::TrimSpace(req.engines.front()));

  // The extracted audio must land in the output folder: a plain file name only, and the
  // joined path must not read as an ffmpeg option or protocol (an output folder of "."
  // leaves the name alone at the front).
  std::string audio_name = req.audio_name.empty() ? "audio.wav" : req.audio_name;
  // The name must be a plain file name with no separator of either kind, and "." and ".." are
  // refused.
  if (audio_name == "." || audio_name == ".." ||
      audio_name.find_first_of("/\\") != std::string::npos) {
    return OutsideError("audio_name");
  }

  // The extension is compared case-insensitively, so "talk.WAV" is read directly, with no
  // extraction step and no ffmpeg permission needed.
  if (text::EqualFold(Ext(req.source), ".wav")) {
    res.audio = req.source;
  } else {
    if (!req.ffmpeg_allowed) return Fail(kErrNeedFFmpeg);
    res.audio = text::JoinPath(out_dir, audio_name);
    if (text::IsOptionOrProtocolLike(res.audio)) return OutsideError("audio_name");
    res.steps.push_back(
        Step{.id = "extract",
             .capability = kCapability,
             .argv = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-i", req.source, "-vn", "-ac",
                      "1", "-ar", "16000", "-c:a", "pcm_s16le", res.audio},
             .output = res.audio});
  }

  auto argv = TranscribeArgv(ws, req, res.engine, out_dir, res.audio);
  if (!argv) return Fail(argv.error());
  // The engine's transcript path becomes both Result.transcript and the output of the last step.
  res.transcript = argv->second;
  res.steps.push_back(Step{.id = "transcribe",
                           .capability = kCapability,
                           .argv = std::move(argv->first),
                           .output = res.transcript});
  return res;
}

std::string FindModel(const workspace::Workspace& ws) {
  auto entries = ws.List("models");
  // A "models" folder that cannot be listed or does not exist gives "", just as an empty one does.
  if (!entries) return "";
  std::vector<std::string> names;
  for (const workspace::Entry& e : *entries) {
    if (!e.dir && text::EqualFold(Ext(e.name), ".bin")) names.push_back(e.name);
  }
  if (names.empty()) return "";
  // Byte order, so "A.BIN" comes before "b.bin". Folders are excluded even when their name ends in
  // ".bin".
  return "models/" + *std::min_element(names.begin(), names.end());
}

}  // namespace vesk::transcribe
