#include "photoshop/photoshop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace vesk::photoshop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Request Base() {
  Request r;
  r.source = "photos/a.jpg";
  r.output = "out/a.jsx";
  r.root = "/home/u/W";
  r.crop = "800x600+100+50";
  return r;
}

TEST(PhotoshopTest, CropRecipe) {
  auto res = Plan(Base());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->output, "/home/u/W/out/a.jsx");
  EXPECT_EQ(res->save_as, "/home/u/W/out/a-edit.jpg");
  EXPECT_THAT(res->steps, ElementsAre("crop to 800x600+100+50"));
  EXPECT_EQ(res->script,
            "// Orvel Vesk \u2014 Photoshop recipe\n"
            "//\n"
            "// Read this before running it. It opens the source, applies the steps\n"
            "// listed below and saves a NEW file. Your original is never overwritten.\n"
            "//\n"
            "// To run it: in Photoshop, File > Scripts > Browse... and pick this file.\n"
            "//\n"
            "//   1. crop to 800x600+100+50\n"
            "\n"
            "#target photoshop\n"
            "\n"
            "(function () {\n"
            "    var veskSource = \"/home/u/W/photos/a.jpg\";\n"
            "    var veskOutput = \"/home/u/W/out/a-edit.jpg\";\n"
            "    var doc = app.open(new File(veskSource));\n"
            "    doc.crop([100, 50, 100 + 800, 50 + 600]);\n"
            "    doc.saveAs(new File(veskOutput), new JPEGSaveOptions());\n"
            "    // The original stays as it was: the edits are not saved back into it.\n"
            "    doc.close(SaveOptions.DONOTSAVECHANGES);\n"
            "}());\n");
  EXPECT_EQ(json::Write(res->ToJson()).substr(0, 10), R"({"script":)");
}

TEST(PhotoshopTest, StepsInFixedOrder) {
  Request r = Base();
  r.crop = " 10.5x20+0+0 ";
  r.grayscale = true;
  r.resize = "1920x";
  r.rotate = 90;
  r.save_as = "out/b.PSD";
  auto res = Plan(r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(res->steps, ElementsAre("crop to  10.5x20+0+0 ", "rotate 90 degrees",
                                      "resize to 1920x", "convert to grayscale"));
  EXPECT_THAT(res->script, HasSubstr("//   1. crop to  10.5x20+0+0 \n"
                                     "//   2. rotate 90 degrees\n"
                                     "//   3. resize to 1920x\n"
                                     "//   4. convert to grayscale\n"));
  EXPECT_THAT(res->script,
              HasSubstr("    var doc = app.open(new File(veskSource));\n"
                        "    doc.crop([0, 0, 0 + 10.5, 0 + 20]);\n"
                        "    doc.rotateCanvas(90);\n"
                        "    doc.resizeImage(UnitValue(1920, \"px\"), null, null, "
                        "ResampleMethod.BICUBIC);\n"
                        "    doc.changeMode(ChangeMode.GRAYSCALE);\n"
                        "    doc.saveAs(new File(veskOutput), new PhotoshopSaveOptions());\n"));
}

TEST(PhotoshopTest, ResizeSizesAreWrittenAsPlainDecimals) {
  struct Case {
    std::string resize;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {" X1080 ", "UnitValue(1080, \"px\")"},
           {"0100x007", "doc.resizeImage(UnitValue(100, \"px\"), UnitValue(7, \"px\"), null"},
           {" 640 x 480 ", "doc.resizeImage(UnitValue(640, \"px\"), UnitValue(480, \"px\")"},
           {"x 0720", "doc.resizeImage(null, UnitValue(720, \"px\"), null"}}) {
    Request r = Base();
    r.crop = "";
    r.resize = c.resize;
    auto res = Plan(r);
    ASSERT_TRUE(res) << c.resize;
    EXPECT_THAT(res->script, HasSubstr(c.line)) << c.resize;
    EXPECT_THAT(res->steps, ElementsAre("resize to " + c.resize));
  }
}

TEST(PhotoshopTest, PathsAndSaveOptions) {
  struct Case {
    std::string output, save_as, source;
    std::string want_save_as, want_options;
  };
  for (const Case& c : std::vector<Case>{
           {"out/fix.jsx", "", "photos/a.JPG", "/r/out/fix-edit.jpg", "new JPEGSaveOptions()"},
           {"out/fix.JSX", "", "photos/a.raw", "/r/out/fix-edit.png", "new PNGSaveOptions()"},
           {"fix.jsx", "", "a.tiff", "/r/fix-edit.tiff", "new TiffSaveOptions()"},
           {"o.d\\.fix.jsx", "", "a", "/r/o.d/.fix-edit.png", "new PNGSaveOptions()"},
           {"x.jsx", " keep/b.TIF ", "a.png", "/r/keep/b.TIF", "new TiffSaveOptions()"},
           {"x.jsx", "b.jpeg", "a.png", "/r/b.jpeg", "new JPEGSaveOptions()"},
       }) {
    Request r = Base();
    r.root = "/r";
    r.output = c.output;
    r.save_as = c.save_as;
    r.source = c.source;
    auto res = Plan(r);
    ASSERT_TRUE(res) << c.output << " " << res.error().message();
    EXPECT_EQ(res->save_as, c.want_save_as);
    EXPECT_THAT(res->script, HasSubstr("doc.saveAs(new File(veskOutput), " + c.want_options));
  }
  // A root written with backslashes and a trailing one gives single "/" separators.
  Request r = Base();
  r.root = "C:\\Users\\u\\W\\";
  r.source = "photos\\a.jpg";
  auto res = Plan(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->output, "C:/Users/u/W/out/a.jsx");
  EXPECT_EQ(res->save_as, "C:/Users/u/W/out/a-edit.jpg");
  EXPECT_THAT(res->script, HasSubstr("var veskSource = \"C:/Users/u/W/photos/a.jpg\";"));
}

TEST(PhotoshopTest, Refusals) {
  const std::string outside = kErrOutsideWorkspace.text;
  const std::string geometry = std::string(kErrGeometry.text) + ": ";
  struct Case {
    std::function<void(Request&)> change;
    const ErrorCode* code;
    std::string message;
  };
  const Case cases[] = {
      {[](Request& r) { r.source = ""; }, &kErrSourceRequired, kErrSourceRequired.text},
      {[](Request& r) { r.output = " "; }, &kErrOutputRequired, kErrOutputRequired.text},
      {[](Request& r) {
         r.root = " ";
         r.source = "/etc/x.jpg";
       },
       &kErrRootRequired, kErrRootRequired.text},
      {[](Request& r) { r.source = "/etc/x.jpg"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "a/../../x.jpg"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "-x.jpg"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.output = "..\\a.jsx"; }, &kErrOutsideWorkspace, outside + ": output"},
      {[](Request& r) { r.output = "file:a.jsx"; }, &kErrOutsideWorkspace, outside + ": output"},
      {[](Request& r) { r.output = r.source = "a.jsx"; }, &kErrOverwritesSource,
       kErrOverwritesSource.text},
      {[](Request& r) { r.output = "out/a.txt"; }, &kErrOutsideWorkspace,
       outside + ": a Photoshop recipe is written as .jsx"},
      {[](Request& r) { r.save_as = "../b.png"; }, &kErrOutsideWorkspace, outside + ": save_as"},
      {[](Request& r) { r.save_as = "/b.png"; }, &kErrOutsideWorkspace, outside + ": save_as"},
      {[](Request& r) { r.save_as = "out/A.JSX"; }, &kErrSaveOverRecipe, kErrSaveOverRecipe.text},
      {[](Request& r) { r.save_as = "PHOTOS/A.JPG"; }, &kErrOverwritesSource,
       kErrOverwritesSource.text},
      {[](Request& r) { r.save_as = "out/b.gif"; }, &kErrNotImageFile,
       std::string(kErrNotImageFile.text) + ": \"out/b.gif\""},
      {[](Request& r) { r.save_as = "out/.png"; }, &kErrNotImageFile,
       std::string(kErrNotImageFile.text) + ": \"out/.png\""},
      {[](Request& r) { r.crop = ""; }, &kErrNoOperation, kErrNoOperation.text},
      {[](Request& r) { r.resize = "x"; }, &kErrGeometry, geometry + "\"x\""},
      {[](Request& r) { r.resize = "1920x1080x2"; }, &kErrGeometry, geometry + "\"1920x1080x2\""},
      {[](Request& r) { r.resize = "1920.5x"; }, &kErrGeometry, geometry + "\"1920.5x\""},
      {[](Request& r) { r.resize = "1920"; }, &kErrGeometry, geometry + "\"1920\""},
      {[](Request& r) { r.resize = "00x"; }, &kErrGeometry, geometry + "\"00x\""},
      {[](Request& r) { r.resize = "640x0"; }, &kErrGeometry, geometry + "\"640x0\""},
      {[](Request& r) { r.resize = "-1x"; }, &kErrGeometry, geometry + "\"-1x\""},
      {[](Request& r) { r.crop = "800x600+100"; }, &kErrGeometry, geometry + "\"800x600+100\""},
      {[](Request& r) { r.crop = "0x600+0+0"; }, &kErrGeometry, geometry + "\"0x600+0+0\""},
      {[](Request& r) { r.crop = "800x600+-1+0"; }, &kErrGeometry, geometry + "\"800x600+-1+0\""},
      {[](Request& r) { r.crop = "800600+1+0"; }, &kErrGeometry, geometry + "\"800600+1+0\""},
      {[](Request& r) { r.crop = "800xa+1+0"; }, &kErrGeometry, geometry + "\"800xa+1+0\""},
      {[](Request& r) { r.crop = "1e400x600+0+0"; }, &kErrGeometry, geometry + "\"1e400x600+0+0\""},
      {[](Request& r) { r.crop = "infx600+0+0"; }, &kErrGeometry, geometry + "\"infx600+0+0\""},
      {[](Request& r) { r.crop = "nanx600+0+0"; }, &kErrGeometry, geometry + "\"nanx600+0+0\""},
      // Geometry texts land in comment lines: nothing may end the comment.
      {[](Request& r) { r.crop = "1x1+0+0\nalert(1)"; }, &kErrGeometry,
       geometry + "\"1x1+0+0\\nalert(1)\""},
      {[](Request& r) { r.crop = "1x1+0+0\r"; }, &kErrGeometry, geometry + "\"1x1+0+0\\r\""},
      {[](Request& r) { r.crop = "1x1+0+0\t"; }, &kErrGeometry, geometry + "\"1x1+0+0\\t\""},
      {[](Request& r) { r.resize = "100x\u2028app.quit()"; }, &kErrGeometry,
       geometry + "\"100x\\u2028app.quit()\""},
      {[](Request& r) { r.resize = "\u2029100x"; }, &kErrGeometry, geometry + "\"\\u2029100x\""},
      {[](Request& r) { r.resize = "100x\x7f"; }, &kErrGeometry, geometry + "\"100x\\x7f\""},
      {[](Request& r) { r.rotate = std::numeric_limits<double>::quiet_NaN(); },
       &kErrRotateNotFinite, kErrRotateNotFinite.text},
  };
  for (const Case& c : cases) {
    Request r = Base();
    c.change(r);
    auto res = Plan(r);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error().message(), c.message);
    EXPECT_TRUE(res.error().Is(*c.code)) << c.message;
  }
  Request r = Base();
  r.crop = "800.5x600+0+0";
  EXPECT_TRUE(Plan(r));
}

// ExtendScript is ECMAScript 3; a recipe must parse as JavaScript once its "#target"
// preprocessor line is gone, and running it against a stand-in for Photoshop's object
// model must hand Photoshop exactly the planned paths and numbers.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs node with the given arguments (test paths only: no quoting needed) and collects
// its output through a file in `tmp`.
Outcome RunNode(const testing::TempDir& tmp, const std::string& args) {
  std::string out = tmp.Join("node.out");
  int status = std::system(("node " + args + " >" + out + " 2>&1").c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, tmp.ReadFile("node.out")};
}

std::string WithoutTarget(const std::string& script) {
  const std::string line = "#target photoshop\n";
  std::string s = script;
  size_t at = s.find(line);
  if (at != std::string::npos) s.erase(at, line.size());
  return s;
}

constexpr char kStandIn[] = R"JS(
var calls = [];
function File(p) { this.path = p; }
function UnitValue(v, u) { return {value: v, unit: u}; }
function JPEGSaveOptions() { this.kind = "jpeg"; }
function PNGSaveOptions() { this.kind = "png"; }
function TiffSaveOptions() { this.kind = "tiff"; }
function PhotoshopSaveOptions() { this.kind = "psd"; }
var ResampleMethod = {BICUBIC: "bicubic"};
var ChangeMode = {GRAYSCALE: "grayscale"};
var SaveOptions = {DONOTSAVECHANGES: "dontsave"};
var doc = {
  crop: function (b) { calls.push(["crop", b]); },
  rotateCanvas: function (a) { calls.push(["rotate", a]); },
  resizeImage: function (w, h, r, m) { calls.push(["resize", w, h, r, m]); },
  changeMode: function (m) { calls.push(["mode", m]); },
  saveAs: function (f, o) { calls.push(["save", f.path, o.kind]); },
  close: function (o) { calls.push(["close", o]); }
};
var app = {open: function (f) { calls.push(["open", f.path]); return doc; }};
)JS";

TEST(PhotoshopTest, RecipesAreScriptsThatDoWhatTheStepsSay) {
  testing::TempDir tmp;
  if (RunNode(tmp, "--version").status != 0) GTEST_SKIP() << "node is not installed";
  // Hostile but legal names: quotes, backslashes turned to "/", a script end tag, line and
  // paragraph separators, a newline and a comment opener all stay inside string literals.
  Request r;
  r.root = "/home/u/W\"; app.quit(); \"";
  r.source = "in/a\"b\\c</script>\u2028\u2029\n*/x.png";
  r.output = "out/r.jsx";
  r.save_as = "out/é \u2028 ok.tif";
  r.crop = "800.5x600+1.25+0";
  r.rotate = -12.5;
  r.resize = "0640x";
  r.grayscale = true;
  auto res = Plan(r);
  ASSERT_TRUE(res) << res.error().message();

  std::string js = WithoutTarget(res->script);
  tmp.WriteFile("recipe.js", js);
  Outcome check = RunNode(tmp, "--check " + tmp.Join("recipe.js"));
  EXPECT_EQ(check.status, 0) << check.out;

  tmp.WriteFile("run.js",
                std::string(kStandIn) + js + "\nprocess.stdout.write(JSON.stringify(calls));\n");
  Outcome run = RunNode(tmp, tmp.Join("run.js"));
  ASSERT_EQ(run.status, 0) << run.out;
  auto calls = json::Parse(run.out);
  ASSERT_TRUE(calls) << run.out;
  Json want = Json::array(
      {Json::array({"open", "/home/u/W\"; app.quit(); \"/in/a\"b/c</script>\u2028\u2029\n*/x.png"}),
       Json::array({"crop", Json::array({1.25, 0, 801.75, 600})}), Json::array({"rotate", -12.5}),
       Json::array(
           {"resize", Json::object({{"value", 640}, {"unit", "px"}}), nullptr, nullptr, "bicubic"}),
       Json::array({"mode", "grayscale"}),
       Json::array({"save", "/home/u/W\"; app.quit(); \"/out/é \u2028 ok.tif", "tiff"}),
       Json::array({"close", "dontsave"})});
  EXPECT_EQ(json::Write(*calls), json::Write(want));
}

}  // namespace
}  // namespace vesk::photoshop
