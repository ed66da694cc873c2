// Photoshop recipe writer: turns a request to edit a workspace image (crop, rotate,
// resize, grayscale) into an ExtendScript recipe (".jsx") that the user runs in Adobe
// Photoshop. The recipe opens the source, applies the edits in that fixed order, saves a
// new image and closes the document without saving it. Nothing here starts Photoshop or
// touches a file: Plan returns the recipe text with its absolute paths and one
// plain-language line per edit.
//
// Every value from the request reaches the script only as a JSON string literal (paths),
// as a number this code formatted (crop box, angle, resize sizes), or inside a "//"
// comment line after being checked to hold no line terminator or control character, so
// no request can end a string or a comment and add script of its own.
//
// Thread-safety: stateless; Plan may run on any number of threads.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vesk::photoshop {

inline const ErrorCode kErrSourceRequired{"source is required"};
inline const ErrorCode kErrOutputRequired{"output is required"};
inline const ErrorCode kErrNoOperation{
    "no operation was requested: name at least one of resize, crop, rotate or grayscale"};
inline const ErrorCode kErrOverwritesSource{
    "the output would overwrite the source; the original is never modified"};
inline const ErrorCode kErrSaveOverRecipe{
    "the saved image must be a different file from the recipe: a recipe cannot save over "
    "itself"};
inline const ErrorCode kErrNotImageFile{
    "the saved image must be an image file (png, jpg, jpeg, psd, tif, tiff, bmp, gif or "
    "webp), not a script"};
inline const ErrorCode kErrOutsideWorkspace{"path must stay inside the workspace"};
inline const ErrorCode kErrGeometry{
    "geometry must look like 1920x1080, 1920x, x1080 or 800x600+100+50"};
inline const ErrorCode kErrRootRequired{
    "the workspace root is required: Photoshop cannot resolve a relative path"};
inline const ErrorCode kErrRotateNotFinite{"rotate must be a finite number of degrees"};

struct Request {
  std::string source;   // workspace-relative source image
  std::string output;   // workspace-relative recipe path, ending in ".jsx"
  std::string save_as;  // workspace-relative image the recipe saves; derived when blank
  std::string root;     // absolute workspace root; supplied by the caller
  std::string resize;   // "1920x1080", "1920x" or "x1080" (pixels)
  std::string crop;     // "800x600+100+50" (pixels)
  double rotate = 0;    // canvas rotation in degrees; 0 means none
  bool grayscale = false;
};

struct Result {
  std::string script;              // the recipe text
  std::string output;              // absolute path of the recipe
  std::string save_as;             // absolute path of the image the recipe saves
  std::vector<std::string> steps;  // one plain-language line per edit, in edit order

  // {"script","output","save_as","steps"} in this order.
  Json ToJson() const;
};

vesk::Result<Result> Plan(const Request& req);

}  // namespace vesk::photoshop
