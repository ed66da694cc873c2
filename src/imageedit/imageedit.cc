#include "imageedit/imageedit.h"

#include <cmath>
#include <string_view>

#include "base/text.h"
#include "mediapath/mediapath.h"

namespace vesk::imageedit {
namespace {

tl::unexpected<Error> FailWith(const ErrorCode& code, std::string_view detail) {
  return Fail(Error::Wrapf(code, Error(std::string(detail))));
}

// The comparison form of a path: "\" as "/", rooted, lexically cleaned.
std::string Clean(std::string_view p) { return text::CleanPath("/" + mediapath::Slashed(p)); }

// ImageMagick cuts an image into numbered tiles when a crop geometry has a size but no
// offset; "+0+0" asks for the one region at the top left instead. A bare width ("300",
// "12.5%") means width by full height ("50%": half of each), which is what "300x" and
// "50%x" say, so it gets "x+0+0" and the region is the first of the tiles. Any other form
// without an "x" (flags such as "!" or "@") is left as given: an offset appended to it
// changes its meaning or makes it invalid.
std::string CropGeometry(std::string_view g) {
  if (g.find_first_of("+-") != std::string_view::npos) return std::string(g);
  if (g.find_first_of("xX") != std::string_view::npos) return std::string(g) + "+0+0";
  std::string_view number = g.ends_with('%') ? g.substr(0, g.size() - 1) : g;
  if (!number.empty() && number.find_first_not_of("0123456789.") == std::string_view::npos) {
    return std::string(g) + "x+0+0";
  }
  return std::string(g);
}

}  // namespace

std::vector<std::string> Describe(const Request& req) {
  std::vector<std::string> ops;
  std::string_view resize = text::TrimSpace(req.resize);
  std::string_view crop = text::TrimSpace(req.crop);
  if (!resize.empty()) ops.push_back("resize to " + std::string(resize));
  if (!crop.empty()) ops.push_back("crop to " + std::string(crop));
  if (req.rotate != 0) ops.push_back("rotate by " + mediapath::Decimal(req.rotate) + " degrees");
  if (req.grayscale) ops.push_back("convert to grayscale");
  if (req.quality) ops.push_back("quality " + std::to_string(*req.quality));
  if (req.strip) ops.push_back("strip metadata (EXIF and GPS)");
  return ops;
}

Json Result::ToJson() const {
  Json j = Json::object();
  j["argv"] = argv;
  j["engine"] = engine;
  j["output"] = output;
  j["ops"] = ops;
  return j;
}

vesk::Result<Result> Plan(const workspace::Workspace& ws, const Request& req) {
  if (text::TrimSpace(req.source).empty()) return Fail(kErrSourceRequired);
  if (text::TrimSpace(req.output).empty()) return Fail(kErrOutputRequired);
  if (mediapath::Refused(req.source)) return FailWith(kErrOutsideWorkspace, "source");
  if (mediapath::Refused(req.output)) return FailWith(kErrOutsideWorkspace, "output");
  if (Clean(req.source) == Clean(req.output)) return Fail(kErrOverwritesSource);
  if (req.engines.empty() || text::TrimSpace(req.engines.front()).empty()) {
    return Fail(kErrNoImageEngine);
  }
  if (req.quality && (*req.quality < 1 || *req.quality > 100)) return Fail(kErrQualityRange);
  if (!std::isfinite(req.rotate)) return Fail(kErrRotateNotFinite);

  Result res;
  res.ops = Describe(req);
  if (res.ops.empty()) return Fail(kErrNoOperation);
  if (!ws.Stat(req.source)) return FailWith(kErrSourceNotFound, req.source);
  if (auto r = ws.Resolve(req.output); !r) return Fail(r.error().Wrap("resolve output"));

  res.engine = std::string(text::TrimSpace(req.engines.front()));
  res.output = req.output;
  std::vector<std::string>& argv = res.argv;
  argv = {res.engine, req.source, "-auto-orient"};
  if (std::string_view g = text::TrimSpace(req.resize); !g.empty()) {
    argv.insert(argv.end(), {"-resize", std::string(g)});
  }
  if (std::string_view g = text::TrimSpace(req.crop); !g.empty()) {
    argv.insert(argv.end(), {"-crop", CropGeometry(g)});
  }
  if (req.rotate != 0) argv.insert(argv.end(), {"-rotate", mediapath::Decimal(req.rotate)});
  if (req.grayscale) argv.insert(argv.end(), {"-colorspace", "Gray"});
  if (req.quality) argv.insert(argv.end(), {"-quality", std::to_string(*req.quality)});
  if (req.strip) argv.push_back("-strip");
  argv.push_back(req.output);
  return res;
}

}  // namespace vesk::imageedit
