// Image edit planner: turns a request to edit a workspace image (resize, crop, rotate,
// grayscale, quality, strip metadata) into one ImageMagick command line that writes a new
// image and never touches the source. It runs nothing: the command line is run later as
// a sandboxed command whose working folder is the workspace root, so its paths stay
// workspace-relative.
//
// Paths are refused before anything is resolved: an absolute path (first character "/"
// or "\"), one that climbs ("..", "../x", "x/../y", backslashes counted as "/"), and one
// that ImageMagick would read as an option or a coder ("-x", "msl:x", "ephemeral:x").
// A crop geometry given without offsets ("800x600") is planned as "800x600+0+0" (a bare
// width such as "300" or "50%" as "300x+0+0"), so that ImageMagick writes the one
// requested image rather than numbered tiles. The engines
// come from the caller (what is installed and allowed), never from the request.
//
// Thread-safety: stateless; Plan may run on any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workspace/workspace.h"

namespace vesk::imageedit {

inline const ErrorCode kErrSourceRequired{"source is required"};
inline const ErrorCode kErrOutputRequired{"output is required"};
inline const ErrorCode kErrNoOperation{
    "no operation was requested: name at least one of resize, crop, rotate, grayscale or "
    "strip"};
inline const ErrorCode kErrOverwritesSource{
    "the output would overwrite the source; the original is never modified"};
inline const ErrorCode kErrOutsideWorkspace{"path must stay inside the workspace"};
inline const ErrorCode kErrNoImageEngine{"no image engine is available on this device"};
inline const ErrorCode kErrSourceNotFound{"the source image was not found in the workspace"};
inline const ErrorCode kErrQualityRange{"quality must be between 1 and 100"};
inline const ErrorCode kErrRotateNotFinite{"rotate must be a finite number of degrees"};

struct Request {
  std::string source;  // workspace-relative source image
  std::string output;  // workspace-relative image to write
  // Installed and allowed engines in order ("magick", then "convert"); only the first is
  // used. Filled by the caller.
  std::vector<std::string> engines;
  std::string resize;  // ImageMagick geometry, passed on trimmed
  std::string crop;    // ImageMagick geometry, passed on trimmed (offsets added when absent)
  double rotate = 0;   // degrees; 0 means none
  bool grayscale = false;
  bool strip = false;
  std::optional<int64_t> quality;  // 1 to 100 when given
};

struct Result {
  std::vector<std::string> argv;  // the ImageMagick command line, program first
  std::string engine;             // the first engine, trimmed
  std::string output;             // the requested output, unchanged
  std::vector<std::string> ops;   // one plain-language line per requested operation

  // {"argv","engine","output","ops"} in this order.
  Json ToJson() const;
};

// Plans the edit. Reads the source's file information through the workspace and
// confines the output; writes nothing.
vesk::Result<Result> Plan(const workspace::Workspace& ws, const Request& req);

// The operation lines of a request, in the fixed order resize, crop, rotate, grayscale,
// quality, strip.
std::vector<std::string> Describe(const Request& req);

}  // namespace vesk::imageedit
