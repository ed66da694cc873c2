// Transcription planner: turns a request to transcribe a workspace audio or video file
// into one or two command steps (an optional 16 kHz mono WAV extraction with ffmpeg, then
// a speech-to-text run of whisper.cpp or the `whisper` command line that writes a JSON
// transcript). It runs no program and writes nothing: it checks the paths, picks the
// engine and the model and builds the argument vectors, whose paths stay
// workspace-relative for a run whose working folder is the workspace root.
//
// Paths are refused before anything is resolved: an absolute path (first character "/"
// or "\"), one that climbs ("..", "../x", "x/../y", backslashes counted as "/"), and one
// that a program would read as an option or a protocol ("-x", "http:x"). The extracted
// audio's name must be a plain file name. Engines and the ffmpeg permission come from the
// caller (what is installed and allowed), never from the request.
//
// Thread-safety: stateless; Plan and FindModel may run on any number of threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workspace/workspace.h"

namespace vesk::transcribe {

inline const ErrorCode kErrSourceRequired{"source is required"};
inline const ErrorCode kErrOutputDirRequired{"output_dir is required"};
inline const ErrorCode kErrNoEngine{"no transcription engine is available on this device"};
inline const ErrorCode kErrNeedModel{
    "whisper.cpp needs a model: put a *.bin in models/ or name one with model"};
inline const ErrorCode kErrNeedFFmpeg{
    "the source is not a WAV; converting it needs ffmpeg, which this device does not allow"};
inline const ErrorCode kErrOutsideWorkspace{"path must stay inside the workspace"};
inline const ErrorCode kErrModelDotDot{"model path must not contain '..'"};

struct Request {
  std::string source;      // workspace-relative audio or video file
  std::string output_dir;  // workspace-relative folder for the WAV and the transcript
  // Installed and allowed engines in order of preference ("whisper-cli", "whisper",
  // "whisper-cpp"); only the first is used. Filled by the caller.
  std::vector<std::string> engines;
  bool ffmpeg_allowed = false;  // the caller's statement that ffmpeg may run
  std::string model;            // whisper.cpp model; empty: first *.bin in "models"
  std::string python_model;     // model name for `whisper`; empty: "base"
  std::string language;         // handed to the engine when not blank
  std::string audio_name;       // extracted WAV's file name; empty: "audio.wav"
};

// One planned command.
struct Step {
  std::string id;          // "extract" or "transcribe"
  std::string capability;  // always "exec.sandboxed"
  std::vector<std::string> argv;
  std::string output;  // workspace-relative file the step writes

  // {"id","capability","argv","output"?}
  Json ToJson() const;
};

struct Result {
  std::vector<Step> steps;  // "extract" (non-WAV source only), then "transcribe"
  std::string transcript;   // workspace-relative JSON transcript of the last step
  std::string engine;       // the first engine, trimmed
  std::string audio;        // the WAV the engine reads

  // {"steps","transcript","engine","audio"} in this order (sort the keys for a map form).
  Json ToJson() const;
};

// Plans the transcription. The workspace only confines the source and the output folder
// and finds a model; nothing is opened besides the "models" listing.
vesk::Result<Result> Plan(const workspace::Workspace& ws, const Request& req);

// "models/<name>" of the first (byte order) non-folder entry of the workspace folder
// "models" whose extension is ".bin" in any letter case; "" when there is none or the
// folder cannot be listed.
std::string FindModel(const workspace::Workspace& ws);

}  // namespace vesk::transcribe
