/*
 * Tests Plan, which turns an image-edit Request into a command line (argv), the chosen engine, a
 * readable list of operations and a JSON form, without running anything. Each test opens a
 * workspace over a fresh temporary directory holding one source file. It then edits a copy of the
 * Base request and checks either the planned argv and ops or the refusal's message and error code.
 * The last test runs the planned commands with the installed convert and checks the written images
 * with identify, so the planned geometry is compared with real output sizes.
 */
#include "imageedit/imageedit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/json.h"
#include "testing/temp_dir.h"
#include "video/run_program_for_test.h"
#include "workspace/workspace_testing.h"

namespace vesk::imageedit {
namespace {

using ::testing::ElementsAre;

// (Written without an early return: that form trips a false -Wfree-nonheap-object in
// g++ 12.)
std::optional<workspace::Workspace> OpenWorkspace(const std::string& root) {
  // On failure this records a non-fatal test failure with the workspace error's message and
  // returns nullopt, and SetUp then stops the test through its ASSERT.
  auto ws = workspace::OpenForTest(root);
  if (ws) return std::move(*ws);
  ADD_FAILURE() << ws.error().message();
  return std::nullopt;
}

class ImageEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Plan needs the source to exist (see the missing.jpg refusals below), yet planning succeeds
    // although these bytes are not a valid image.
    tmp_.WriteFile("photo.jpg", "not really a jpeg");
    ws_ = OpenWorkspace(tmp_.path());
    ASSERT_TRUE(ws_.has_value());
  }

  // The common request: the planned engine is the first list entry, "magick", and the padded
  // resize " 800x " is planned as "800x", so geometry text is trimmed.
  static Request Base() {
    Request r;
    r.source = "photo.jpg";
    r.output = "out/photo-small.jpg";
    r.engines = {"magick", "convert"};
    r.resize = " 800x ";
    r.strip = true;
    return r;
  }

  testing::TempDir tmp_;
  std::optional<workspace::Workspace> ws_;
};

TEST_F(ImageEditTest, PlansResizeAndStrip) {
  auto res = Plan(*ws_, Base());
  ASSERT_TRUE(res) << res.error().message();
  // -auto-orient always follows the source, ahead of any requested operation, and the output path
  // is always the last argument.
  EXPECT_THAT(res->argv, ElementsAre("magick", "photo.jpg", "-auto-orient", "-resize", "800x",
                                     "-strip", "out/photo-small.jpg"));
  EXPECT_THAT(res->ops, ElementsAre("resize to 800x", "strip metadata (EXIF and GPS)"));
  // The JSON holds argv, engine, output and ops in exactly this key order, so a change to the
  // field set or the order breaks this comparison.
  EXPECT_EQ(json::Write(res->ToJson()),
            R"j({"argv":["magick","photo.jpg","-auto-orient","-resize","800x","-strip",)j"
            R"j("out/photo-small.jpg"],"engine":"magick","output":"out/photo-small.jpg",)j"
            R"j("ops":["resize to 800x","strip metadata (EXIF and GPS)"]})j");
}

// The fields are set in a different order from the plan. Resize, crop, rotate, grayscale, quality
// and strip are always emitted in that order, with grayscale as "-colorspace Gray" and the engine
// " convert " trimmed.
TEST_F(ImageEditTest, EveryOperationInFixedOrder) {
  Request r;
  r.source = "photo.jpg";
  r.output = "edited.png";
  r.engines = {" convert "};
  r.quality = 85;
  r.strip = true;
  r.grayscale = true;
  r.rotate = 12.5;
  r.crop = " 800x600 ";
  r.resize = "50%";
  auto res = Plan(*ws_, r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->engine, "convert");
  // A crop without offsets gets +0+0 so that one image comes out, not numbered tiles.
  EXPECT_THAT(res->argv, ElementsAre("convert", "photo.jpg", "-auto-orient", "-resize", "50%",
                                     "-crop", "800x600+0+0", "-rotate", "12.5", "-colorspace",
                                     "Gray", "-quality", "85", "-strip", "edited.png"));
  EXPECT_THAT(res->ops,
              ElementsAre("resize to 50%", "crop to 800x600", "rotate by 12.5 degrees",
                          "convert to grayscale", "quality 85", "strip metadata (EXIF and GPS)"));
}

// A crop that already has offsets is kept as given. Otherwise it gains "+0+0", and a bare width
// also gains "x": "300" becomes "300x+0+0" and "12.5%" becomes "12.5%x+0+0". Uppercase X counts as
// the separator, "300!" and "%" pass through untouched, and the ops text keeps the request's crop
// unchanged.
TEST_F(ImageEditTest, CropOffsetsAndAngles) {
  struct Case {
    std::string crop;
    std::string planned;
  };
  for (const Case& c : std::vector<Case>{{"800x600+10+5", "800x600+10+5"},
                                         {"800X600", "800X600+0+0"},
                                         {"800x600-10-10", "800x600-10-10"},
                                         {"50%x50%", "50%x50%+0+0"},
                                         {"300", "300x+0+0"},
                                         {"12.5%", "12.5%x+0+0"},
                                         {"300!", "300!"},
                                         {"%", "%"}}) {
    Request r = Base();
    r.resize = "";
    r.strip = false;
    r.crop = c.crop;
    auto res = Plan(*ws_, r);
    ASSERT_TRUE(res) << c.crop;
    EXPECT_THAT(res->argv, ElementsAre("magick", "photo.jpg", "-auto-orient", "-crop", c.planned,
                                       "out/photo-small.jpg"));
    EXPECT_THAT(res->ops, ElementsAre("crop to " + c.crop));
  }
  // Angles are printed in plain decimal with no exponent or trailing zeros, so 1e-7 becomes
  // "0.0000001" and 1e21 its full 22 digits, while negative angles keep their sign.
  for (auto [angle, text] :
       std::vector<std::pair<double, std::string>>{{-90, "-90"},
                                                   {90, "90"},
                                                   {0.1, "0.1"},
                                                   {1e-7, "0.0000001"},
                                                   {1e21, "1000000000000000000000"}}) {
    Request r = Base();
    r.resize = "";
    r.strip = false;
    r.rotate = angle;
    auto res = Plan(*ws_, r);
    ASSERT_TRUE(res) << text;
    EXPECT_THAT(res->argv, ElementsAre("magick", "photo.jpg", "-auto-orient", "-rotate", text,
                                       "out/photo-small.jpg"));
    EXPECT_THAT(res->ops, ElementsAre("rotate by " + text + " degrees"));
  }
  Request r = Base();
  r.resize = "";
  r.strip = false;
  // 100 is accepted, while 0 and 101 are refused below as out of range.
  r.quality = 100;
  auto res = Plan(*ws_, r);
  ASSERT_TRUE(res);
  EXPECT_THAT(res->argv, ElementsAre("magick", "photo.jpg", "-auto-orient", "-quality", "100",
                                     "out/photo-small.jpg"));
  EXPECT_THAT(res->ops, ElementsAre("quality 100"));
  r.output = "Photo.jpg";  // letter case counts: a different file
  EXPECT_TRUE(Plan(*ws_, r));
}

TEST_F(ImageEditTest, Refusals) {
  const std::string outside = kErrOutsideWorkspace.text;
  struct Case {
    std::function<void(Request&)> change;
    const ErrorCode* code;
    std::string message;
  };
  // Several cases carry two faults, and the one reported fixes the order of the checks. A missing
  // output is reported before the source's containment, and the source before the output. A
  // missing engine comes before a bad quality. Both the quality and the no-operation checks come
  // before the source's existence.
  const Case cases[] = {
      {[](Request& r) { r.source = " "; }, &kErrSourceRequired, "source is required"},
      {[](Request& r) {
         r.output = "";
         r.source = "/x.jpg";
       },
       &kErrOutputRequired, "output is required"},
      {[](Request& r) {
         // Both paths are outside the workspace here; only the source is named, so the source is
         // checked first.
         r.source = "../photo.jpg";
         r.output = "/out.jpg";
       },
       &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "/photo.jpg"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "a\\..\\..\\photo.jpg"; }, &kErrOutsideWorkspace,
       outside + ": source"},
      {[](Request& r) { r.source = "-write.jpg"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.source = "ephemeral:photo.jpg"; }, &kErrOutsideWorkspace,
       outside + ": source"},
      {[](Request& r) { r.source = "msl:photo.jpg"; }, &kErrOutsideWorkspace, outside + ": source"},
      {[](Request& r) { r.output = "https://example.com/x.jpg"; }, &kErrOutsideWorkspace,
       outside + ": output"},
      {[](Request& r) { r.output = "png:-"; }, &kErrOutsideWorkspace, outside + ": output"},
      {[](Request& r) { r.output = "\\out.jpg"; }, &kErrOutsideWorkspace, outside + ": output"},
      {[](Request& r) { r.output = "out/../../x.jpg"; }, &kErrOutsideWorkspace,
       outside + ": output"},
      {[](Request& r) { r.output = "./photo.jpg"; }, &kErrOverwritesSource,
       kErrOverwritesSource.text},
      {[](Request& r) { r.output = ".\\photo.jpg"; }, &kErrOverwritesSource,
       kErrOverwritesSource.text},
      {[](Request& r) { r.output = ".//photo.jpg"; }, &kErrOverwritesSource,
       kErrOverwritesSource.text},
      {[](Request& r) {
         r.engines = {};
         r.quality = 0;
       },
       &kErrNoImageEngine, kErrNoImageEngine.text},
      {[](Request& r) {
         // A blank engine entry is refused even though a usable one follows it.
         r.engines = {" ", "convert"};
       },
       &kErrNoImageEngine, kErrNoImageEngine.text},
      {[](Request& r) {
         r.quality = 0;
         r.source = "missing.jpg";
       },
       &kErrQualityRange, kErrQualityRange.text},
      {[](Request& r) { r.quality = 101; }, &kErrQualityRange, kErrQualityRange.text},
      {[](Request& r) {
         // A blank resize, no strip and a zero rotation leave no operation, so rotate 0 counts as
         // no rotation at all.
         r.resize = " ";
         r.strip = false;
         r.rotate = 0;
         r.source = "missing.jpg";
       },
       &kErrNoOperation, kErrNoOperation.text},
      {[](Request& r) { r.source = "missing.jpg"; }, &kErrSourceNotFound,
       std::string(kErrSourceNotFound.text) + ": missing.jpg"},
      {[](Request& r) { r.rotate = std::numeric_limits<double>::infinity(); }, &kErrRotateNotFinite,
       kErrRotateNotFinite.text},
  };
  // Parent steps, absolute or backslash-rooted paths, a leading dash and a "prefix:" form are all
  // refused as outside the workspace, with ": source" or ": output" naming the path. "./", ".\"
  // and ".//" in front of the source's name are refused as overwriting it, so those forms are
  // normalized before the comparison.
  for (const Case& c : cases) {
    Request r = Base();
    c.change(r);
    auto res = Plan(*ws_, r);
    ASSERT_FALSE(res) << c.message;
    EXPECT_EQ(res.error().message(), c.message);
    // Both the exact message and the error code are checked.
    EXPECT_TRUE(res.error().Is(*c.code)) << c.message;
  }
}

// "link" points to a directory outside the workspace. Plan resolves the output through the
// workspace, so the escape is reported with a "resolve output: " prefix and still carries
// workspace::kErrEscapes.
TEST_F(ImageEditTest, OutputThroughASymlinkOutOfTheWorkspaceIsRefused) {
  testing::TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), tmp_.Join("link").c_str()), 0);
  Request r = Base();
  r.output = "link/x.jpg";
  auto res = Plan(*ws_, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "resolve output: path escapes workspace");
  EXPECT_TRUE(res.error().Is(workspace::kErrEscapes));
}

// The planned command lines run with Debian's ImageMagick. The first `convert` on PATH
// may be something else, so the program is called by its full path.
constexpr char kConvert[] = "/usr/bin/convert";
constexpr char kIdentify[] = "/usr/bin/identify";

// Runs a program by its full path (argv[0]) in `dir`.
video::RunResult RunIn(const std::string& dir, const std::vector<std::string>& argv) {
  // argv[0] serves as both the program path and the first argument, so argv must not be empty.
  return video::RunProgram(argv[0], argv, dir);
}

TEST_F(ImageEditTest, PlansRunWithImageMagick) {
  if (access(kConvert, X_OK) != 0 || access(kIdentify, X_OK) != 0) {
    GTEST_SKIP() << "ImageMagick is not installed";
  }
  // The source is a 640x480 gradient, and the expected sizes follow from it. Crop 300x200+400+300
  // keeps only 640−400=240 by 480−300=180. "300" keeps the full height of 480, "50%" gives
  // 320x240, and a 90 degree turn gives 480x640.
  ASSERT_EQ(
      RunIn(tmp_.path(), {kConvert, "-size", "640x480", "gradient:red-blue", "in.png"}).status, 0);
  struct Case {
    std::function<void(Request&)> set;
    std::string output;
    std::string identified;  // width height format colorspace quality
  };
  const Case cases[] = {
      {[](Request& r) { r.resize = "320x"; }, "out/small.png", "320 240 PNG sRGB"},
      {[](Request& r) { r.crop = "300x200"; }, "out/crop.png", "300 200 PNG sRGB"},
      {[](Request& r) { r.crop = "300x200+400+300"; }, "out/corner.png", "240 180 PNG sRGB"},
      {[](Request& r) { r.crop = "300"; }, "out/strip.png", "300 480 PNG sRGB"},
      {[](Request& r) { r.crop = "50%"; }, "out/quarter.png", "320 240 PNG sRGB"},
      {[](Request& r) { r.rotate = 90; }, "out/turned.png", "480 640 PNG sRGB"},
      {[](Request& r) { r.grayscale = true; }, "out/gray.png", "640 480 PNG Gray"},
      {[](Request& r) {
         r.quality = 40;
         r.strip = true;
       },
       "out/q.jpg", "640 480 JPEG sRGB 40"},
      {[](Request& r) {
         r.resize = "50%";
         r.crop = "100x100";
         r.rotate = -90;
         r.grayscale = true;
         // Resize 50% gives 320x240, then the 100x100 crop and the −90 degree turn leave 100x100.
         r.quality = 90;
       },
       "all.jpg", "100 100 JPEG Gray 90"},
  };
  for (const Case& c : cases) {
    Request r;
    r.source = "in.png";
    r.output = c.output;
    r.engines = {"convert"};
    c.set(r);
    auto res = Plan(*ws_, r);
    ASSERT_TRUE(res) << res.error().message();
    std::vector<std::string> argv = res->argv;
    // The plan names the engine bare, and the full path replaces it so that the intended binary
    // runs.
    argv[0] = kConvert;
    // The folder is made by the first case; the EEXIST of later cases is accepted.
    ASSERT_EQ(mkdir(tmp_.Join("out").c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(RunIn(tmp_.path(), argv).status, 0) << c.output;
    std::string format = "%w %h %m %[colorspace]";
    // Quality (%Q) is asked for only with JPEG outputs, which is why only the .jpg cases list a
    // fifth field.
    if (c.output.ends_with(".jpg")) format += " %Q";
    video::RunResult id = RunIn(tmp_.path(), {kIdentify, "-format", format, c.output});
    ASSERT_EQ(id.status, 0) << c.output;
    EXPECT_EQ(id.out, c.identified) << c.output;
  }
  // Exactly the requested files were written: no numbered crop tiles.
  auto listed = ws_->List("out");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  // The names are sorted because List's order is not relied on. all.jpg was written at the
  // workspace root, so it does not appear in this listing.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("corner.png", "crop.png", "gray.png", "q.jpg", "quarter.png",
                                 "small.png", "strip.png", "turned.png"));
}

}  // namespace
}  // namespace vesk::imageedit
