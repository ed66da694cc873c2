#include "photoshop/photoshop.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "mediapath/mediapath.h"

namespace vesk::photoshop {
namespace {

constexpr std::array<std::string_view, 6> kImageExts = {".png", ".jpg", ".jpeg",
                                                        ".psd", ".tif", ".tiff"};

tl::unexpected<Error> FailWith(const ErrorCode& code, std::string_view detail) {
  return Fail(Error::Wrapf(code, Error(std::string(detail))));
}

// The lower-cased extension of the last "/"-separated element, from its last "."; empty
// when there is no "." or it starts the name.
std::string ExtOf(std::string_view path) {
  std::string p = mediapath::Slashed(path);
  std::string_view name(p);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::ToLower(name.substr(dot));
}

bool IsImageExt(std::string_view ext) {
  return std::find(kImageExts.begin(), kImageExts.end(), ext) != kImageExts.end();
}

// "<folder of the recipe><stem of the recipe>-edit<image extension of the source or .png>"
std::string DeriveSaveAs(std::string_view recipe, std::string_view source) {
  std::string r = mediapath::Slashed(recipe);
  size_t slash = r.rfind('/');
  std::string folder = slash == std::string::npos ? "" : r.substr(0, slash + 1);
  std::string stem = slash == std::string::npos ? r : r.substr(slash + 1);
  if (size_t dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  std::string ext = ExtOf(source);
  if (!IsImageExt(ext)) ext = ".png";
  return folder + stem + "-edit" + ext;
}

tl::unexpected<Error> GeometryError(std::string_view text) {
  return FailWith(kErrGeometry, text::Quote(text));
}

// Geometry texts are copied into "//" comment lines of the recipe: a line terminator or
// any other control character would end the comment and let the rest run as script.
bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = text::DecodeRune(s, i, &len);
    if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029) return true;
    i += len;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Size {
  std::string width, height;  // digits without leading zeros, or empty
};

vesk::Result<Size> ParseResize(std::string_view text) {
  if (HasControl(text)) return GeometryError(text);
  std::string t = text::ToLower(text::TrimSpace(text));
  size_t x = t.find('x');
  if (x == std::string::npos) return GeometryError(text);
  std::array<std::string, 2> parts = {std::string(text::TrimSpace(t.substr(0, x))),
                                      std::string(text::TrimSpace(t.substr(x + 1)))};
  if (parts[0].empty() && parts[1].empty()) return GeometryError(text);
  for (std::string& p : parts) {
    if (p.empty()) continue;
    if (!AllDigits(p)) return GeometryError(text);
    // A script literal such as 0100 would be read as octal: write plain decimal.
    p.erase(0, std::min(p.find_first_not_of('0'), p.size()));
    if (p.empty()) return GeometryError(text);  // a size of 0 pixels
  }
  return Size{parts[0], parts[1]};
}

struct Box {
  double w = 0, h = 0, x = 0, y = 0;
};

std::optional<double> ParseNumber(std::string_view s) {
  s = text::TrimSpace(s);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

vesk::Result<Box> ParseCrop(std::string_view text) {
  if (HasControl(text)) return GeometryError(text);
  std::vector<std::string> parts = text::Split(text::TrimSpace(text), "+");
  if (parts.size() != 3) return GeometryError(text);
  std::string size = text::ToLower(parts[0]);
  size_t x = size.find('x');
  if (x == std::string::npos) return GeometryError(text);
  auto w = ParseNumber(std::string_view(size).substr(0, x));
  auto h = ParseNumber(std::string_view(size).substr(x + 1));
  auto left = ParseNumber(parts[1]);
  auto top = ParseNumber(parts[2]);
  if (!w || !h || !left || !top || !(*w > 0) || !(*h > 0) || !(*left >= 0) || !(*top >= 0)) {
    return GeometryError(text);
  }
  return Box{*w, *h, *left, *top};
}

std::string JsString(std::string_view s) {
  std::string out;
  json::AppendString(out, s, /*escape_html=*/true);
  return out;
}

std::string UnitValue(std::string_view v) {
  if (text::TrimSpace(v).empty()) return "null";
  return "UnitValue(" + std::string(v) + ", " + JsString("px") + ")";
}

std::string SaveOptions(std::string_view ext) {
  if (ext == ".psd") return "new PhotoshopSaveOptions()";
  if (ext == ".tif" || ext == ".tiff") return "new TiffSaveOptions()";
  if (ext == ".jpg" || ext == ".jpeg") return "new JPEGSaveOptions()";
  return "new PNGSaveOptions()";
}

}  // namespace

Json Result::ToJson() const {
  Json j = Json::object();
  j["script"] = script;
  j["output"] = output;
  j["save_as"] = save_as;
  j["steps"] = steps;
  return j;
}

vesk::Result<Result> Plan(const Request& req) {
  if (text::TrimSpace(req.source).empty()) return Fail(kErrSourceRequired);
  if (text::TrimSpace(req.output).empty()) return Fail(kErrOutputRequired);
  if (text::TrimSpace(req.root).empty()) return Fail(kErrRootRequired);
  if (mediapath::Refused(req.source)) return FailWith(kErrOutsideWorkspace, "source");
  if (mediapath::Refused(req.output)) return FailWith(kErrOutsideWorkspace, "output");
  if (req.source == req.output) return Fail(kErrOverwritesSource);
  if (!text::ToLower(req.output).ends_with(".jsx")) {
    return FailWith(kErrOutsideWorkspace, "a Photoshop recipe is written as .jsx");
  }

  std::string image(text::TrimSpace(req.save_as));
  if (image.empty()) image = DeriveSaveAs(req.output, req.source);
  if (mediapath::IsAbsolute(image) || mediapath::Climbs(image))
    return FailWith(kErrOutsideWorkspace, "save_as");
  if (text::EqualFold(image, req.output)) return Fail(kErrSaveOverRecipe);
  if (text::EqualFold(image, req.source)) return Fail(kErrOverwritesSource);
  std::string ext = ExtOf(image);
  if (!IsImageExt(ext)) return FailWith(kErrNotImageFile, text::Quote(image));

  Result res;
  std::string edits;  // the script lines of the edits, in step order
  if (!text::TrimSpace(req.crop).empty()) {
    auto box = ParseCrop(req.crop);
    if (!box) return Fail(box.error());
    res.steps.push_back("crop to " + req.crop);
    std::string x = mediapath::Decimal(box->x), y = mediapath::Decimal(box->y);
    edits += "    doc.crop([" + x + ", " + y + ", " + x + " + " + mediapath::Decimal(box->w) +
             ", " + y + " + " + mediapath::Decimal(box->h) + "]);\n";
  }
  if (req.rotate != 0) {
    if (!std::isfinite(req.rotate)) return Fail(kErrRotateNotFinite);
    std::string angle = mediapath::Decimal(req.rotate);
    res.steps.push_back("rotate " + angle + " degrees");
    edits += "    doc.rotateCanvas(" + angle + ");\n";
  }
  if (!text::TrimSpace(req.resize).empty()) {
    auto size = ParseResize(req.resize);
    if (!size) return Fail(size.error());
    res.steps.push_back("resize to " + req.resize);
    edits += "    doc.resizeImage(" + UnitValue(size->width) + ", " + UnitValue(size->height) +
             ", null, ResampleMethod.BICUBIC);\n";
  }
  if (req.grayscale) {
    res.steps.push_back("convert to grayscale");
    edits += "    doc.changeMode(ChangeMode.GRAYSCALE);\n";
  }
  if (res.steps.empty()) return Fail(kErrNoOperation);

  std::string root = mediapath::Slashed(req.root);
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto abs = [&root](std::string_view rel) {
    std::string r = mediapath::Slashed(rel);
    r.erase(0, std::min(r.find_first_not_of('/'), r.size()));
    return root + "/" + r;
  };
  std::string abs_source = abs(req.source);
  res.output = abs(req.output);
  res.save_as = abs(image);

  std::string& s = res.script;
  s += "// Orvel Vesk \u2014 Photoshop recipe\n";
  s += "//\n";
  s += "// Read this before running it. It opens the source, applies the steps\n";
  s += "// listed below and saves a NEW file. Your original is never overwritten.\n";
  s += "//\n";
  s += "// To run it: in Photoshop, File > Scripts > Browse... and pick this file.\n";
  s += "//\n";
  for (size_t i = 0; i < res.steps.size(); ++i) {
    s += "//   " + std::to_string(i + 1) + ". " + res.steps[i] + "\n";
  }
  s += "\n#target photoshop\n\n(function () {\n";
  s += "    var veskSource = " + JsString(abs_source) + ";\n";
  s += "    var veskOutput = " + JsString(res.save_as) + ";\n";
  s += "    var doc = app.open(new File(veskSource));\n";
  s += edits;
  s += "    doc.saveAs(new File(veskOutput), " + SaveOptions(ext) + ");\n";
  s += "    // The original stays as it was: the edits are not saved back into it.\n";
  s += "    doc.close(SaveOptions.DONOTSAVECHANGES);\n";
  s += "}());\n";
  return res;
}

}  // namespace vesk::photoshop
