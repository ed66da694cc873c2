/*
 * Tests the capabilities module through its public calls: the base manifest and its exact JSON,
 * engine entries that appear when a program is both on PATH and allowed, lexical matching of allow
 * rules, saving and loading policy.json, the known-program status list and SetAllowed. StubPath
 * replaces PATH with a temporary folder of executable stubs for a test's life, so detection sees
 * only the programs that test names. Allow builds a policy of bare program rules. The file tests
 * compare byte-exact layouts, so they break on any change in key order, indentation or escaping.
 */
#include "capabilities/capabilities.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace vesk::capabilities {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts a folder of stub programs first and alone on PATH for the test's life.
class StubPath {
 public:
  // Stubs are written before PATH is swapped, and the old value is saved, empty when unset, for
  // the destructor. PATH then holds only the stub folder, so no program of the machine itself is
  // found while a StubPath lives.
  explicit StubPath(const std::vector<std::string>& programs) {
    for (const auto& p : programs) AddProgram(p);
    const char* old = std::getenv("PATH");
    saved_ = old ? old : "";
    setenv("PATH", dir_.path().c_str(), 1);
  }
  ~StubPath() { setenv("PATH", saved_.c_str(), 1); }
  // Each stub is a shell script that exits 0. It is made executable with 0755 so a PATH search
  // accepts it, and its full path is returned.
  std::string AddProgram(const std::string& name) {
    std::string path = dir_.WriteFile(name, "#!/bin/sh\nexit 0\n");
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string Path(const std::string& name) const { return dir_.Join(name); }

 private:
  testing::TempDir dir_;
  std::string saved_;
};

// One ExecRule per name, in the given order, with every other rule field left at its default.
Policy Allow(std::vector<std::string> programs) {
  Policy p;
  for (auto& name : programs) p.exec.allow.push_back(ExecRule{.program = name});
  return p;
}

std::vector<std::string> Ids(const std::vector<Capability>& m) {
  std::vector<std::string> ids;
  for (const auto& c : m) ids.push_back(c.id);
  return ids;
}

// Gives a pointer into `m`, valid only while `m` lives. It is nullptr when no entry has the id, so
// the tests that dereference it expect the capability to be present.
const Capability* Find(const std::vector<Capability>& m, const std::string& id) {
  for (const auto& c : m) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Entry names in readdir order, with "." and ".." left out. A folder that cannot be opened gives
// an empty list. The tests use it to show no temporary file is left beside policy.json.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// Pins the seven base capabilities in order and the exact JSON of four of them. Zero limits are
// written out as 0.
TEST(ManifestTest, BaseEntriesInOrderWithExactJson) {
  auto m = Manifest();
  EXPECT_THAT(Ids(m), ElementsAre("fs.list", "fs.stat", "fs.read", "fs.write", "fs.search",
                                  "system.info", "exec.sandboxed"));
  EXPECT_EQ(json::Write(m[0].ToJson()),
            R"j({"id":"fs.list","version":"1","title":"List a workspace folder",)j"
            R"j("consent_class":"none","reversible":true,"resource_class":"io",)j"
            R"j("limits":{"max_runtime_sec":0,"max_output_bytes":0}})j");
  EXPECT_EQ(json::Write(m[2].ToJson()),
            R"j({"id":"fs.read","version":"1","title":"Read a workspace file",)j"
            R"j("consent_class":"per-action","reversible":true,"resource_class":"io",)j"
            R"j("limits":{"max_runtime_sec":0,"max_output_bytes":262144}})j");
  EXPECT_EQ(json::Write(m[5].ToJson()),
            R"j({"id":"system.info","version":"1",)j"
            R"j("title":"This machine's own load, memory, disk and battery",)j"
            R"j("consent_class":"none","reversible":true,"resource_class":"io",)j"
            R"j("limits":{"max_runtime_sec":0,"max_output_bytes":0}})j");
  EXPECT_EQ(json::Write(m[6].ToJson()),
            R"j({"id":"exec.sandboxed","version":"1",)j"
            R"j("title":"Run an allow-listed command (no shell, timeout, output cap)",)j"
            R"j("consent_class":"grant","reversible":false,"resource_class":"cpu",)j"
            R"j("limits":{"max_runtime_sec":300,"max_output_bytes":1048576,"roots":["."]}})j");
  // A fresh copy each call.
  m[0].title = "changed";
  // Changing the returned vector must not change what the next Manifest() call gives.
  EXPECT_EQ(Manifest()[0].title, "List a workspace folder");
}

// With no policy or an empty one, installed programs announce nothing. The result is the seven
// base entries plus images.script at index 7.
TEST(ManifestTest, NoPolicyAnnouncesOnlyBaseAndScriptEvenWithEnginesInstalled) {
  StubPath path({"ffmpeg", "ffprobe", "convert", "pandoc"});
  Policy empty;
  for (const Policy* p : std::vector<const Policy*>{nullptr, &empty}) {
    auto m = ManifestForPolicy(p);
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(json::Write(m[7].ToJson()),
              R"j({"id":"images.script","version":"1",)j"
              R"j("title":"Write a Photoshop recipe (ExtendScript) for a local image",)j"
              R"j("consent_class":"grant","reversible":true,"resource_class":"cpu",)j"
              R"j("limits":{"max_runtime_sec":600,"max_output_bytes":1048576,"roots":["."]}})j");
  }
}

// An engine entry appears only when its program is both installed and allowed.
TEST(ManifestTest, EnginesFollowInstalledAndAllowedPrograms) {
  StubPath path({"ffmpeg", "ffprobe", "convert", "pandoc", "whisper"});

  Policy only_ffmpeg = Allow({"ffmpeg"});
  auto m = ManifestForPolicy(&only_ffmpeg);
  // One allowed video program gives nine entries: video.edit sits between the base entries and
  // images.script, and its meta lists that one engine.
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(json::Write(m[7].ToJson()),
            R"j({"id":"video.edit","version":"1","title":"Cut and join a local video (ffmpeg)",)j"
            R"j("consent_class":"grant","reversible":true,"resource_class":"cpu",)j"
            R"j("limits":{"max_runtime_sec":1800,"max_output_bytes":1048576,"roots":["."]},)j"
            R"j("meta":{"engines":"ffmpeg"}})j");

  // Rules out of list order, a rule for a program that is not installed (soffice) and a
  // rule written with a folder (bin/whisper counts as whisper).
  Policy all = Allow({"convert", "ffprobe", "soffice", "pandoc", "bin/whisper", "ffmpeg"});
  m = ManifestForPolicy(&all);
  // Entries keep a fixed order whatever the rule order. The installed-and-allowed engines of each
  // entry are joined with commas in meta. An allowed program that is not on PATH adds nothing.
  EXPECT_THAT(Ids(m),
              ElementsAre("fs.list", "fs.stat", "fs.read", "fs.write", "fs.search", "system.info",
                          "exec.sandboxed", "documents.convert", "video.edit", "audio.transcribe",
                          "images.edit", "images.script"));
  EXPECT_EQ(Find(m, "video.edit")->meta.at("engines"), "ffmpeg,ffprobe");
  EXPECT_EQ(Find(m, "documents.convert")->meta.at("engines"), "pandoc");
  EXPECT_EQ(Find(m, "documents.convert")->limits.max_runtime_sec, 600);
  EXPECT_EQ(Find(m, "audio.transcribe")->meta.at("engines"), "whisper");
  EXPECT_EQ(Find(m, "audio.transcribe")->limits.max_runtime_sec, 3600);
  EXPECT_EQ(Find(m, "images.edit")->meta.at("engines"), "convert");
  EXPECT_EQ(Find(m, "images.edit")->title, "Edit and convert a local image (ImageMagick)");
  EXPECT_THAT(DetectVideoEngines(&all), ElementsAre("ffmpeg", "ffprobe"));
  EXPECT_THAT(DetectDocumentEngines(&all), ElementsAre("pandoc"));
  EXPECT_THAT(DetectTranscribeEngines(&all), ElementsAre("whisper"));
  EXPECT_THAT(DetectImageEngines(&all), ElementsAre("convert"));
  // Without a policy nothing is detected, even with the stubs installed.
  EXPECT_THAT(DetectImageEngines(nullptr), IsEmpty());
}

TEST(PolicyTest, AllowProgramMatchesPathsLexicallyAndInOrder) {
  StubPath path({"ffmpeg", "ffprobe"});
  const std::string ffmpeg = path.Path("ffmpeg");

  // A full-path rule for another folder does not match the stub's path. Allows compares names
  // only, so it still says yes. Detection goes by path, so it finds nothing.
  Policy elsewhere = Allow({"/opt/ff/ffmpeg"});
  EXPECT_FALSE(elsewhere.AllowProgram(ffmpeg));
  EXPECT_TRUE(elsewhere.Allows("ffmpeg"));  // the dashboard's view compares names only
  EXPECT_THAT(DetectVideoEngines(&elsewhere), IsEmpty());

  Policy p;
  // Rules are tried in list order. The blank rule and the unknown name are passed over. The padded
  // full path matches once trimmed and cleaned, so it wins over the later bare-name rule.
  p.exec.allow = {{.program = "   "},
                  {.program = "nosuch-program"},
                  {.program = " " + path.Path("./ffmpeg") + " ", .max_runtime_sec = 900},
                  {.program = "ffmpeg", .network = true}};
  auto rule = p.AllowProgram(ffmpeg);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->program, " " + path.Path("./ffmpeg") + " ");  // as stored, untrimmed
  EXPECT_EQ(rule->max_runtime_sec, 900);
  // "x/../ffmpeg" cleans lexically to the stub's own path.
  EXPECT_TRUE(p.AllowProgram(path.Path("x/../ffmpeg")));
  EXPECT_FALSE(p.AllowProgram(path.Path("ffprobe")));
  // Allows trims the name it is given: a blank name matches nothing, and a padded name matches the
  // bare rule.
  EXPECT_FALSE(p.Allows("  "));
  EXPECT_FALSE(p.Allows("nosuch"));
  EXPECT_TRUE(p.Allows(" ffmpeg "));

  Policy bare = Allow({"ffmpeg"});
  ASSERT_TRUE(bare.AllowProgram(ffmpeg));
  EXPECT_FALSE(bare.AllowProgram("/usr/bin/ffmpeg"));  // links resolved on neither side
}

// SavePolicy creates the missing folders, writes two-space indented JSON ending in a newline, and
// leaves only policy.json behind.
TEST(PolicyFileTest, SaveWritesTheExactLayoutAndLoadReadsItBack) {
  testing::TempDir tmp;
  const std::string dir = tmp.Join("data/sub");
  Policy p = Allow({"ffmpeg"});
  ASSERT_TRUE(SavePolicy(dir, &p));
  EXPECT_EQ(PolicyPath(dir), dir + "/policy.json");
  EXPECT_EQ(tmp.ReadFile("data/sub/policy.json"),
            "{\n"
            "  \"exec\": {\n"
            "    \"allow\": [\n"
            "      {\n"
            "        \"program\": \"ffmpeg\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
  struct stat st;
  ASSERT_EQ(stat(PolicyPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(Names(dir), ElementsAre("policy.json"));  // no temporary file left

  Policy full;
  full.exec.allow = {{.program = "ffmpeg",
                      .max_runtime_sec = 900,
                      .max_output_bytes = 5000000000,
                      .network = true},
                     {.program = "/usr/bin/a<b>&c"}};
  ASSERT_TRUE(SavePolicy(dir, &full));
  EXPECT_EQ(tmp.ReadFile("data/sub/policy.json"),
            "{\n  \"exec\": {\n    \"allow\": [\n      {\n"
            "        \"program\": \"ffmpeg\",\n"
            "        \"max_runtime_sec\": 900,\n"
            "        \"max_output_bytes\": 5000000000,\n"
            "        \"network\": true\n"
            "      },\n      {\n"
            "        \"program\": \"/usr/bin/a\\u003cb\\u003e\\u0026c\"\n"
            "      }\n    ]\n  }\n}\n");
  auto back = LoadPolicy(dir);  // read afresh, no cache of the earlier file
  ASSERT_TRUE(back) << back.error().message();
  // Round trip: every field of both rules comes back equal.
  EXPECT_EQ(*back, full);

  Policy empty;
  ASSERT_TRUE(SavePolicy(dir, &empty));
  // An empty policy still writes the exec object with an empty allow array.
  EXPECT_EQ(tmp.ReadFile("data/sub/policy.json"), "{\n  \"exec\": {\n    \"allow\": []\n  }\n}\n");
}

TEST(PolicyFileTest, LoadAcceptsMissingFileAndLooseNamesAndRefusesDamage) {
  testing::TempDir tmp;
  // A missing policy.json loads as an empty policy, not as an error.
  auto missing = LoadPolicy(tmp.path());
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->exec.allow, IsEmpty());

  // Keys match whatever their case, unknown keys are ignored, and a null rule loads as a default
  // ExecRule.
  tmp.WriteFile("policy.json",
                R"j({"EXEC":{"Allow":[{"PROGRAM":"ffmpeg","Network":true,"x":1},null]},)j"
                R"j("other":[1,2]})j");
  auto loose = LoadPolicy(tmp.path());
  ASSERT_TRUE(loose) << loose.error().message();
  ASSERT_EQ(loose->exec.allow.size(), 2u);
  EXPECT_EQ(loose->exec.allow[0], (ExecRule{.program = "ffmpeg", .network = true}));
  EXPECT_EQ(loose->exec.allow[1], ExecRule{});

  // Each damaged file covers a different case: truncation, text that is not JSON, a top-level
  // array, an allow that is not an array, a program that is not a string, and a fractional limit.
  // LoadPolicy refuses each one. SetAllowed reads the file first, so it fails too and leaves the
  // bytes unchanged.
  for (const char* damaged :
       {"{\"exec\": {\"allow\": [", "not json", "[]", R"j({"exec":{"allow":"ffmpeg"}})j",
        R"j({"exec":{"allow":[{"program":7}]}})j",
        R"j({"exec":{"allow":[{"max_runtime_sec":1.5}]}})j"}) {
    tmp.WriteFile("policy.json", damaged);
    EXPECT_FALSE(LoadPolicy(tmp.path())) << damaged;
    auto set = SetAllowed(tmp.path(), "ffmpeg", true);
    EXPECT_FALSE(set) << damaged;
    EXPECT_EQ(tmp.ReadFile("policy.json"), damaged);  // left as it was
  }

  // A file written below policy.json makes policy.json a folder, so the read error names it as a
  // directory.
  tmp.WriteFile("unreadable/policy.json/x", "");  // policy.json is a folder
  auto bad = LoadPolicy(tmp.Join("unreadable"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "read " + tmp.Join("unreadable/policy.json") + ": is a directory");
}

// The allow-list is read again on every run: a file that somebody else could have written
// (put there as a link, or opened to others since the start) is not an allow-list.
TEST(PolicyFileTest, LoadRefusesAFileSomebodyElseCouldHaveWritten) {
  // Handing a file to another account with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  testing::TempDir tmp;
  const std::string allow_all = R"j({"exec":{"allow":[{"program":"sh"}]}})j";
  // The file the link case points at. It belongs to another account and holds a rule that would
  // allow sh.
  const std::string theirs = tmp.WriteFile("theirs.json", allow_all);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string value =
      std::string("\2\0\0\0", 4) + std::string("\1\0\7\0\xff\xff\xff\xff", 8) +
      std::string("\2\0\7\0\xfe\xff\0\0", 8) +  // user 65534: rwx
      std::string("\4\0\5\0\xff\xff\xff\xff", 8) + std::string("\x10\0\7\0\xff\xff\xff\xff", 8) +
      std::string("\x20\0\4\0\xff\xff\xff\xff", 8);
  // Each case builds policy.json its own way. An empty refusal means only the shared start of the
  // message is checked.
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> make;
    std::string refusal;  // after the file's path
  };
  const std::vector<Case> cases = {
      {"a link to a file of another user",
       [&](const std::string& file) { ASSERT_EQ(::symlink(theirs.c_str(), file.c_str()), 0); },
       " leads to " + theirs + ", which is a file of another user " +
           safe::OwnerText(65534) + "; remove the link "},
      {"a file others may write",
       [&](const std::string& file) {
         ASSERT_TRUE(WriteFileInPlace(file, allow_all));
         ASSERT_EQ(::chmod(file.c_str(), 0646), 0);
       },
       " can be written by other users (mode 0646); replace it: rm -f "},
      {"a file another account may write through its ACL",
       [&](const std::string& file) {
         ASSERT_TRUE(WriteFileInPlace(file, allow_all));
         ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
         // Sets an access ACL from the raw value above. Where the file system refuses it, the
         // file's group becomes the other account's instead, and the 0664 mode then gives that
         // group write.
         if (::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) !=
             0) {
           ASSERT_EQ(::chown(file.c_str(), 0, 65534), 0);  // no ACLs here: a shared group
         }
       },
       ""},
  };
  // Each case gets its own folder (d0, d1, …), so what one case leaves cannot affect the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp.Join("d" + std::to_string(n++));
    ASSERT_TRUE(MkdirAll(dir));
    const std::string file = dir + "/policy.json";
    c.make(file);
    auto loaded = LoadPolicy(dir);
    ASSERT_FALSE(loaded);
    if (!c.refusal.empty()) {
      EXPECT_THAT(loaded.error().message(), ::testing::StartsWith(file + c.refusal));
    } else {
      // The ACL case checks only this prefix, because the wording of who may write depends on
      // which branch above was taken.
      EXPECT_THAT(loaded.error().message(), ::testing::StartsWith(file + " can be written by "));
    }
  }
}

TEST(PolicyFileTest, FailedSaveKeepsNothingBehind) {
  testing::TempDir tmp;
  // A nil policy is refused before anything is written.
  EXPECT_EQ(SavePolicy(tmp.path(), nullptr).error().message(), "refusing to write a nil policy");

  tmp.WriteFile("policy.json/keep", "");  // a file cannot be renamed over a folder
  Policy p = Allow({"ffmpeg"});
  // Saving writes a hidden ".policy-…tmp" file and renames it over policy.json. When the rename
  // hits the folder, the temporary file is removed, so only that folder remains.
  auto st = SavePolicy(tmp.path(), &p);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("rename " + tmp.path() + "/.policy-"));
  EXPECT_THAT(st.error().message(),
              ::testing::EndsWith(".tmp " + tmp.path() + "/policy.json: is a directory"));
  EXPECT_THAT(Names(tmp.path()), ElementsAre("policy.json"));

  tmp.WriteFile("file", "x");
  // A path below a regular file cannot be made into a folder, so saving fails.
  EXPECT_FALSE(SavePolicy(tmp.Join("file/sub"), &p));
}

// Pins the eleven known programs in a fixed order, which Status follows index for index.
TEST(ProgramsTest, KnownProgramsAndStatus) {
  auto known = KnownPrograms();
  std::vector<std::string> names;
  for (const auto& p : known) names.push_back(p.name);
  EXPECT_THAT(names,
              ElementsAre("soffice", "libreoffice", "pandoc", "pdftotext", "ffmpeg", "ffprobe",
                          "whisper-cli", "whisper", "whisper-cpp", "magick", "convert"));
  EXPECT_EQ(known[3].vertical, "documents");
  EXPECT_EQ(known[3].purpose, "Read and convert documents");
  EXPECT_EQ(known[5].purpose, "Cut, join and export video");
  EXPECT_EQ(known[8].purpose, "Turn speech into text");
  EXPECT_EQ(known[10].purpose, "Resize, crop and convert images");

  StubPath path({"ffmpeg", "convert"});
  // "installed" comes from PATH and "allowed" from a name comparison. A full-path rule for another
  // folder still marks the program allowed. An allowed program missing from PATH is shown as
  // allowed but not installed.
  Policy p = Allow({"/opt/ff/ffmpeg", "magick"});
  auto status = Status(&p);
  ASSERT_EQ(status.size(), 11u);
  EXPECT_EQ(json::Write(status[4].ToJson()),
            R"j({"name":"ffmpeg","vertical":"video","purpose":"Cut, join and export video",)j"
            R"j("installed":true,"allowed":true})j");
  EXPECT_FALSE(status[9].installed);  // magick
  EXPECT_TRUE(status[9].allowed);
  EXPECT_TRUE(status[10].installed);  // convert
  EXPECT_FALSE(status[10].allowed);
  // With no policy nothing is allowed.
  EXPECT_FALSE(Status(nullptr)[4].allowed);
}

TEST(ProgramsTest, SetAllowedEditsRulesForOneProgram) {
  testing::TempDir tmp;
  const std::string dir = tmp.path();
  // Names are trimmed but must match a known program exactly, case included. Control characters
  // are escaped in the refusal.
  EXPECT_EQ(SetAllowed(dir, " ", true).error().message(), "no program given");
  EXPECT_EQ(SetAllowed(dir, "FFmpeg", true).error().message(),
            "\"FFmpeg\" is not a program Orvel Vesk can run");
  EXPECT_EQ(SetAllowed(dir, "bad\nname", true).error().message(),
            "\"bad\\nname\" is not a program Orvel Vesk can run");

  Policy start;
  start.exec.allow = {{.program = "pandoc"},
                      {.program = "/opt/ff/ffmpeg", .max_runtime_sec = 900},
                      {.program = "convert"},
                      {.program = " bin/ffmpeg"}};
  ASSERT_TRUE(SavePolicy(dir, &start));

  // Allowing removes every rule for the same program name, whatever its folder or padding, and
  // drops its limits with it. It then appends one bare rule; other rules keep their order.
  auto allowed = SetAllowed(dir, "ffmpeg ", true);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(allowed->exec.allow,
            (std::vector<ExecRule>{
                {.program = "pandoc"}, {.program = "convert"}, {.program = "ffmpeg"}}));
  EXPECT_EQ(*LoadPolicy(dir), *allowed);

  // Denying removes that program's rule and leaves the other programs' rules in place.
  auto denied = SetAllowed(dir, "ffmpeg", false);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->exec.allow,
            (std::vector<ExecRule>{{.program = "pandoc"}, {.program = "convert"}}));
  ASSERT_TRUE(SetAllowed(dir, "pandoc", false));
  ASSERT_TRUE(SetAllowed(dir, "convert", false));
  // Denying the last rule leaves a file with an empty allow array; the file is not deleted.
  EXPECT_EQ(tmp.ReadFile("policy.json"), "{\n  \"exec\": {\n    \"allow\": []\n  }\n}\n");
}

}  // namespace
}  // namespace vesk::capabilities
