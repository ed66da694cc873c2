/*
 * Tests the agent's configuration layer: where the data directory, config.json and the default
 * workspace lie for a given HOME and TMPDIR, how folders for data and workspaces are judged, made
 * and held while refusing anything another account could change, and how config.json is loaded,
 * filled, saved and shared between threads. The helpers at the top give a test its own HOME (Home,
 * ScopedEnv), build folders with an exact mode and owner (MakeFolder, SharedGroup), and count
 * saves by watching renames into the data directory with inotify (SaveCounter). Cases that hand
 * files to another account are added, or the whole test runs, only when the process is root.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/safe_folder.h"
#include "base/text.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"

namespace vesk::config {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  // Reads the old value before changing it, so the destructor can put it back; an empty old_ means
  // the variable was unset. name_ keeps the pointer, not a copy, so the name must outlive the
  // object; every use in this file passes a string literal.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into old_ at once, because a later setenv may replace the storage the pointer from
    // getenv refers to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores in reverse order of construction, so nested scopes for one name unwind correctly: in
  // TheDefaultWorkspaceIsHeldToItWithAHomeOrWithout the inner scope unsets HOME and hands back the
  // original value before the outer one sets it again.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home folder of its own for one test.
struct Home {
  // Declared before home because members are built in declaration order and home reads dir.path();
  // on destruction HOME is restored first, then the folder is removed.
  TempDir dir;
  ScopedEnv home{"HOME", dir.path()};
  // The same folder Dir() gives under this HOME, as the first table in ConfigPaths shows for a
  // HOME with no trailing slash.
  std::string data() const { return dir.Join(".orvelvesk"); }
  std::string file() const { return dir.Join(".orvelvesk/config.json"); }
  // Dereferences ReadFile's result directly, so it is only called once the file exists.
  std::string Read() const { return *ReadFile(file()); }
  void Write(const std::string& content) const { dir.WriteFile(".orvelvesk/config.json", content); }
};

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a folder made 0700 compares equal to 0700u.
mode_t ModeOf(const std::string& path) { return Stat(path)->st_mode & 07777; }

// Gives bare names, not paths, in directory_iterator order, which is unspecified; the callers only
// compare against empty or one-element lists, so the order never matters.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  return names;
}

// Counts the renames that put config.json in place (one per save).
class SaveCounter {
 public:
  // IN_NONBLOCK lets Count's read loop end when no event is queued instead of waiting. Only
  // renames after construction are seen, so the counter is made after any save that should not be
  // counted.
  explicit SaveCounter(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watching the moves out of the temporary names too keeps two renames into place
    // from being merged into one event.
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~SaveCounter() { close(fd_); }
  // Drains every queued event and returns a running total, so a second call adds only what
  // happened since the first.
  int Count() {
    // Aligned for inotify_event so the cast below reads aligned fields; a read that finds nothing
    // queued returns -1 under IN_NONBLOCK, which ends the outer loop.
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof(buf))) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Moves out of a temporary name arrive as IN_MOVED_FROM and are skipped; only renames onto
        // the name config.json count as saves.
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::string(e->name) == "config.json") {
          count_++;
        }
        // Each record is the fixed header followed by len bytes of padded name, so this step lands
        // on the next record in the buffer.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// With a HOME, the data directory is a hidden folder in it and TMPDIR is ignored (second case); an
// empty or unset HOME counts as none, and then both folders go under TMPDIR, or /tmp when TMPDIR
// is unset or empty, with no leading dot. A trailing slash is dropped: TMPDIR /var/tmp/x/ gives
// /var/tmp/x/orvelvesk.
TEST(ConfigPaths, FollowTheEnvironment) {
  struct Case {
    std::optional<std::string> home, tmpdir;
    const char* dir;
    const char* workspace;
  };
  const Case cases[] = {
      {"/home/ada", std::nullopt, "/home/ada/.orvelvesk", "/home/ada/OrvelVesk"},
      {"/home/ada/", "/var/tmp", "/home/ada/.orvelvesk", "/home/ada/OrvelVesk"},
      {"", std::nullopt, "/tmp/orvelvesk", "/tmp/OrvelVesk"},
      {"", "", "/tmp/orvelvesk", "/tmp/OrvelVesk"},
      {std::nullopt, "/var/tmp/x/", "/var/tmp/x/orvelvesk", "/var/tmp/x/OrvelVesk"},
  };
  for (const Case& c : cases) {
    // The table has no case names, so the expected data directory labels a failure; the third and
    // fourth cases share one label.
    SCOPED_TRACE(c.dir);
    // Both scopes live for one iteration only, so every case starts from the environment the test
    // began with; nullopt unsets the variable.
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(Dir(), c.dir);
    EXPECT_EQ(DefaultWorkspace(), c.workspace);
    EXPECT_EQ(Path(), std::string(c.dir) + "/config.json");
  }
}

// A folder at `path` with exactly `mode`, owned by `uid` (root only; -1 keeps the owner).
void MakeFolder(const std::string& path, mode_t mode, int uid = -1) {
  // mkdir's mode is reduced by the umask, so the exact mode is set afterwards with chmod, which
  // ignores it. An ASSERT here returns from this helper only; the calling test carries on.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  // The same id is given as owner and group; handing a folder to another account needs root.
  if (uid >= 0) {
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
  }
}

// Gives `path` to the group "nogroup", which no account but nobody has: group write by it is
// write by another account. Root only.
void SharedGroup(const std::string& path) {
  // An owner of (uid_t)-1 tells chown to leave the owner as it is, so only the group changes.
  ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), 65534), 0) << path;
}

// How a folder of that group with `mode` names its writers: the group and its members on this
// machine.
std::string SharedGroupWriters(mode_t mode) {
  // Only the file type, mode and group are filled in, the rest stays zero, so the expected text is
  // whatever safe::OtherWriters reports for that group on this machine rather than a string fixed
  // in the test.
  struct stat st = {};
  st.st_mode = S_IFDIR | mode;
  st.st_gid = 65534;
  return safe::OtherWriters(st, {});
}

// tmp's own path may pass through a link, so expected results are built from its resolved form:
// EnsureOwnFolder gives back the real path, makes each missing level (here a and data), and leaves
// the new folder empty and 0700.
TEST(ConfigOwnFolder, MissingIsCreatedPrivateAndLinksLeadToTheirFolder) {
  TempDir tmp;
  const std::string real = *EvalSymlinks(tmp.path());
  auto made = EnsureOwnFolder(tmp.Join("a/data"), "the data directory");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, real + "/a/data");
  EXPECT_EQ(ModeOf(*made), 0700u);
  EXPECT_TRUE(Entries(*made).empty());
  // An existing folder of ours keeps its mode, as long as only we may write it.
  MakeFolder(tmp.Join("mine"), 0755);
  ASSERT_EQ(::symlink(tmp.Join("mine").c_str(), tmp.Join("link").c_str()), 0);
  EXPECT_EQ(*EnsureOwnFolder(tmp.Join("link"), "the data directory"), real + "/mine");
  EXPECT_EQ(ModeOf(tmp.Join("mine")), 0755u);
  EXPECT_TRUE(CheckOwnFolder(tmp.Join("link"), "the data directory"));
  EXPECT_FALSE(CheckOwnFolder(tmp.Join("none"), "the data directory"));
  EXPECT_FALSE(PathExists(tmp.Join("none")));
}

// Runs every case twice, with HOME set and unset, because the advice for a path that cannot be
// fixed with chmod ends with ", or set HOME" only when there is no HOME.
TEST(ConfigOwnFolder, RefusesWhatOthersCanChange) {
  const bool root = ::geteuid() == 0;
  for (bool home : {false, true}) {
    TempDir tmp;
    ScopedEnv h("HOME", home ? std::optional<std::string>(tmp.path()) : std::nullopt);
    const std::string p = tmp.Join("d");
    struct Case {
      std::function<void()> make;
      std::string error;
    };
    // The ending of messages for what chmod cannot change, a file in the folder's place or a
    // folder of another owner: the user is told to rename it with mv -T.
    const std::string aside =
        "move it aside: mv -T " + p + " " + p + ".old" + (home ? "" : ", or set HOME");
    std::vector<Case> cases = {
        {[&] { MakeFolder(p, 0777); },
         "the data directory " + p + " can be written by other users (mode 0777); run chmod go-w " +
             p},
        {[&] { MakeFolder(p, 01777); },
         "the data directory " + p + " can be written by other users (mode 1777); run chmod go-w " +
             p},
        {[&] {
           // The link at p is reported under its own name but with the mode of the folder it leads
           // to.
           MakeFolder(tmp.Join("open"), 0777);
           ASSERT_EQ(::symlink(tmp.Join("open").c_str(), p.c_str()), 0);
         },
         "the data directory " + p + " can be written by other users (mode 0777); run chmod go-w " +
             p},
        {[&] { tmp.WriteFile("d", "x"); },
         "the data directory " + p + " is not a directory; " + aside},
    };
    // Needs root: a folder writable through a group that another account belongs to, and a folder
    // owned by another account.
    if (root) {
      cases.push_back({[&] {
                         MakeFolder(p, 0720);
                         SharedGroup(p);
                       },
                       "the data directory " + p + " can be written by " +
                           SharedGroupWriters(0720) + "; run chmod go-w " + p});
      cases.push_back({[&] { MakeFolder(p, 0700, 65534); },
                       "the data directory " + p + " belongs to another user " +
                           safe::OwnerText(testing::kNobody) + "; " + aside});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      // The cases reuse p and open, so both are cleared first; remove_all removes a link itself
      // without following it.
      std::filesystem::remove_all(p);
      std::filesystem::remove_all(tmp.Join("open"));
      c.make();
      // stat follows links, so for the link case this records the target folder, whose mode and
      // owner must not change either.
      struct stat before;
      ASSERT_EQ(::stat(p.c_str(), &before), 0);
      auto checked = EnsureOwnFolder(p, "the data directory");
      // EnsureOwnFolder and CheckOwnFolder must give word for word the same message.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      EXPECT_EQ(CheckOwnFolder(p, "the data directory").error().message(), c.error);
      // Left exactly as it was.
      struct stat after;
      ASSERT_EQ(::stat(p.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      // Only a folder can be listed; the case with a file at p skips this.
      if (S_ISDIR(after.st_mode)) {
        EXPECT_TRUE(Entries(p).empty());
      }
    }
  }
}

// A folder is refused when any folder above it can be changed by another account, except a sticky
// one, where others cannot rename our entries. A link in such a folder is judged by where it
// stands as well as where it leads: in w (0777) it is refused, in a sticky folder it is accepted
// and the folder it leads to, ours-st, is given back.
TEST(ConfigOwnFolder, EveryFolderAboveMustBeSafeBeforeAnythingIsMade) {
  const bool root = ::geteuid() == 0;
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path());
  const std::string real = *EvalSymlinks(tmp.path());
  // Both ends are names under tmp; the link stores tmp's unresolved path.
  const auto link = [&](const std::string& to, const std::string& name) {
    ASSERT_EQ(::symlink(tmp.Join(to).c_str(), tmp.Join(name).c_str()), 0);
  };
  // Builds the shared middle of the message. For example writable("open", "other users (mode
  // 0777)") gives "<real>/open can be written by other users (mode 0777), so the data directory
  // below it is not safe; run chmod go-w <real>/open".
  const auto unsafe = [](const std::string& folder, const std::string& why) {
    return folder + why + ", so the data directory below it is not safe; ";
  };
  const auto writable = [&](const std::string& folder, const std::string& writers) {
    return unsafe(real + "/" + folder, " can be written by " + writers) + "run chmod go-w " + real +
           "/" + folder;
  };
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string path;   // the data directory asked for, under tmp
    std::string error;  // empty: accepted
    std::string made;   // when accepted: the path given back, under the resolved tmp
  };
  std::vector<Case> cases = {
      {"below a sticky folder that anybody may write", [&] { MakeFolder(tmp.Join("s"), 01777); },
       "s/d", "", "s/d"},
      {"through a link, the folder it leads to is checked",
       [&] {
         MakeFolder(tmp.Join("open"), 0777);
         link("open", "l");
       },
       "l/d", writable("open", "other users (mode 0777)"), ""},
      {"a link of ours in a folder others may write, to a folder of ours",
       [&] {
         MakeFolder(tmp.Join("w"), 0777);
         MakeFolder(tmp.Join("ours-w"), 0700);
         link("ours-w", "w/d");
       },
       "w/d", writable("w", "other users (mode 0777)"), ""},
      {"a link of ours in a sticky folder, to a folder of ours",
       [&] {
         MakeFolder(tmp.Join("st"), 01777);
         MakeFolder(tmp.Join("ours-st"), 0700);
         link("ours-st", "st/d");
       },
       "st/d", "", "ours-st"},
      {"through a link to a sticky folder",
       [&] {
         MakeFolder(tmp.Join("t"), 01777);
         link("t", "lt");
       },
       "lt/d", "", "t/d"},
  };
  // Needs root to change groups and owners. Note that the folder-above messages name the resolved
  // path, while the link-of-another-user message names the path as given under tmp.
  if (root) {
    cases.push_back({"below a group-writable folder, two levels up",
                     [&] {
                       MakeFolder(tmp.Join("g"), 0770);
                       SharedGroup(tmp.Join("g"));
                       // The unsafe folder is two levels up, so the check walks every folder above
                       // the one asked for, not only its parent.
                       MakeFolder(tmp.Join("g/mine"), 0700);
                     },
                     "g/mine/d", writable("g", SharedGroupWriters(0770)), ""});
    // Root's group on Debian has no other account: umask 002's group write is ours alone.
    cases.push_back({"below folders writable by the owner's private group, itself one too",
                     [&] {
                       MakeFolder(tmp.Join("pg"), 02775);
                       MakeFolder(tmp.Join("pg/d"), 0775);
                     },
                     "pg/d", "", "pg/d"});
    cases.push_back(
        {"below a folder of another user",
         [&] { MakeFolder(tmp.Join("other"), 0755, testing::kNobody); }, "other/d",
         unsafe(real + "/other", " is owned by another user " + safe::OwnerText(testing::kNobody)) +
             "set HOME to your own home folder",
         ""});
    cases.push_back({"an existing folder of ours below a folder of another user",
                     [&] {
                       MakeFolder(tmp.Join("other2"), 0755, testing::kNobody);
                       MakeFolder(tmp.Join("other2/d"), 0700);
                     },
                     "other2/d",
                     unsafe(real + "/other2",
                            " is owned by another user " + safe::OwnerText(testing::kNobody)) +
                         "set HOME to your own home folder",
                     ""});
    cases.push_back(
        {"a link made by another user to a folder of ours",
         [&] {
           MakeFolder(tmp.Join("ours"), 0700);
           link("ours", "theirs");
           // lchown changes the owner of the link itself, not of the folder it leads to.
           ASSERT_EQ(::lchown(tmp.Join("theirs").c_str(), testing::kNobody, testing::kNobody), 0);
         },
         "theirs",
         "the data directory " + tmp.Join("theirs") + " is a link made by another user " +
             safe::OwnerText(testing::kNobody) + "; move it aside: mv -T " + tmp.Join("theirs") +
             " " + tmp.Join("theirs") + ".old",
         ""});
  }
  // All cases share one tmp and HOME but use distinct names, so folders left from earlier cases do
  // not interfere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string p = tmp.Join(c.path);
    // Recorded first so a refusal can be shown to have made nothing below an unsafe folder.
    const bool existed = PathExists(p);
    auto checked = EnsureOwnFolder(p, "the data directory");
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_EQ(*checked, real + "/" + c.made);
      EXPECT_TRUE(CheckOwnFolder(p, "the data directory"));
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.error);
    EXPECT_EQ(PathExists(p), existed) << "nothing is made below a folder that is not safe";
    // CheckOwnFolder is compared only where the path existed: on a missing one it fails for that
    // reason instead, as in the first test.
    if (existed) {
      EXPECT_EQ(CheckOwnFolder(p, "the data directory").error().message(), c.error);
    }
  }
}

// Each case gets a fresh private folder d0, d1, …, plants entries in it, and expects EnsureDataDir
// and CheckDataDir to accept it or to fail with the same message, which lists one problem per line
// in the order of their paths.
TEST(ConfigDataDir, EveryEntryAndJobRecordMustBeOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir tmp;
  const std::string real = *EvalSymlinks(tmp.path());
  // lchown so that a link is given away itself, not the file it leads to.
  const auto give = [](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), testing::kNobody, testing::kNobody), 0) << path;
  };
  const std::string theirs = tmp.WriteFile("theirs.json", "{}");
  give(theirs);
  // A file named `name` in the data directory `d`, to give to another user.
  const auto theirs_in = [&](const std::string& d, const std::string& name) {
    // WriteFile takes names relative to tmp, so tmp's path and the following slash are cut from d:
    // a d of <tmp>/d3 gives "d3/config.json".
    return tmp.WriteFile(d.substr(tmp.path().size() + 1) + "/" + name, "{}");
  };
  const std::string ours = tmp.WriteFile("ours.json", "{}");
  // Builds jobs/a.json and returns its path, so give(record(d)) hands a job record to another
  // account.
  const auto record = [](const std::string& d) {
    EXPECT_TRUE(MkdirAll(d + "/jobs"));
    EXPECT_TRUE(WriteFileInPlace(d + "/jobs/a.json", "{}"));
    return d + "/jobs/a.json";
  };
  struct Case {
    std::string what;
    std::function<void(const std::string& dir)> plant;
    std::string error;  // "%D" stands for the data directory's own path; empty: accepted
  };
  const std::vector<Case> cases = {
      {"our own files, a link to one, and job records",
       [&](const std::string& d) {
         ASSERT_EQ(::symlink(ours.c_str(), (d + "/policy.json").c_str()), 0);
         record(d);
       },
       ""},
      {"a job record of another user", [&](const std::string& d) { give(record(d)); },
       "%D/jobs/a.json belongs to another user " + safe::OwnerText(testing::kNobody) +
           "; remove it: rm %D/jobs/a.json"},
      // Removing it makes a new device id; a name another account chose is quoted in the
      // command, or where it holds a control character, named with no command.
      {"a config.json of another user",
       [&](const std::string& d) { give(theirs_in(d, "config.json")); },
       "%D/config.json belongs to another user " + safe::OwnerText(testing::kNobody) +
           "; remove it: rm %D/config.json (the device will then need pairing again: a new " +
           "config.json gets a new device id)"},
      {"files of another user named to run commands",
       [&](const std::string& d) {
         give(theirs_in(d, "a b;cd;x"));
         give(theirs_in(d, "c\nd"));
       },
       "%D/a b;cd;x belongs to another user " + safe::OwnerText(testing::kNobody) +
           "; remove it: rm '%D/a b;cd;x'\n%D/c\\nd belongs to another user " +
           safe::OwnerText(testing::kNobody) +
           "; its name holds control characters; remove it by hand"},
      {"a link to a file of another user",
       [&](const std::string& d) {
         ASSERT_EQ(::symlink(theirs.c_str(), (d + "/policy.json").c_str()), 0);
       },
       "%D/policy.json leads to " + real + "/theirs.json, which belongs to another user " +
           safe::OwnerText(testing::kNobody) + "; remove the link %D/policy.json"},
      {"a link of another user to a file of ours",
       [&](const std::string& d) {
         ASSERT_EQ(::symlink(ours.c_str(), (d + "/policy.json").c_str()), 0);
         give(d + "/policy.json");
       },
       "%D/policy.json belongs to another user " + safe::OwnerText(testing::kNobody) +
           "; remove it: rm %D/policy.json"},
      // Ours, but still open to others: they may have opened it while the data directory
      // was, or may swap what a link leads to.
      {"a file of ours that others may write",
       [&](const std::string& d) {
         ASSERT_TRUE(WriteFileInPlace(d + "/config.json", "{}"));
         ASSERT_EQ(::chmod((d + "/config.json").c_str(), 0666), 0);
       },
       "%D/config.json can be written by other users (mode 0666); " +
           safe::ReplaceAdvice("%D/config.json")},
      {"a folder of ours that others may write",
       [&](const std::string& d) { MakeFolder(d + "/jobs", 0777); },
       "%D/jobs can be written by other users (mode 0777); run chmod go-w %D/jobs"},
      {"a link to a file of ours that others may write",
       [&](const std::string& d) {
         const std::string target = tmp.Join("open-file.json");
         ASSERT_EQ(::chmod(tmp.WriteFile("open-file.json", "{}").c_str(), 0606), 0);
         ASSERT_EQ(::symlink(target.c_str(), (d + "/policy.json").c_str()), 0);
       },
       "%D/policy.json leads to " + real +
           "/open-file.json, which can be written by other users (mode 0606); " +
           safe::ReplaceAdvice(real + "/open-file.json")},
      {"a link to a file of ours in a folder others may write",
       [&](const std::string& d) {
         MakeFolder(tmp.Join("open"), 0777);
         const std::string target = tmp.WriteFile("open/policy.json", "{}");
         ASSERT_EQ(::symlink(target.c_str(), (d + "/policy.json").c_str()), 0);
       },
       real + "/open can be written by other users (mode 0777), so what %D/policy.json leads to " +
           "below it is not safe; run chmod go-w " + real + "/open"},
      {"an editor's lock link, which leads into the data directory itself",
       [&](const std::string& d) {
         // The link's target is relative, so it resolves inside the private folder d, where no
         // other account can create it; unlike the dangling link into a sticky folder below, this
         // is accepted.
         ASSERT_EQ(::symlink("ann@host.4242:1700000000", (d + "/.#policy.json").c_str()), 0);
       },
       ""},
      // A sticky bit stops renames, not new names: another account could make the file first.
      {"a link that leads nowhere, into a sticky folder others may write",
       [&](const std::string& d) {
         MakeFolder(tmp.Join("sticky"), 01777);
         ASSERT_EQ(::symlink(tmp.Join("sticky/x.json").c_str(), (d + "/policy.json").c_str()), 0);
       },
       "%D/policy.json leads to " + real + "/sticky/x.json, which does not exist yet, in " + real +
           "/sticky, which can be written by other users (mode 1777); remove the link " +
           "%D/policy.json"},
      {"a link that leads nowhere, through a missing folder in a sticky folder",
       [&](const std::string& d) {
         MakeFolder(tmp.Join("sticky2"), 01777);
         ASSERT_EQ(::symlink(tmp.Join("sticky2/gone/x.json").c_str(), (d + "/policy.json").c_str()),
                   0);
       },
       "%D/policy.json leads to " + real + "/sticky2/gone/x.json, which does not exist yet, in " +
           real + "/sticky2, which can be written by other users (mode 1777); remove the link " +
           "%D/policy.json"},
      {"several problems, each named",
       [&](const std::string& d) {
         give(record(d));
         ASSERT_TRUE(WriteFileInPlace(d + "/config.json", "{}"));
         ASSERT_EQ(::chmod((d + "/config.json").c_str(), 0666), 0);
         ASSERT_TRUE(WriteFileInPlace(d + "/policy.json", "{}"));
         ASSERT_EQ(::chmod((d + "/policy.json").c_str(), 0646), 0);
       },
       "%D/config.json can be written by other users (mode 0666); " +
           safe::ReplaceAdvice("%D/config.json") + "\n%D/jobs/a.json belongs to another user " +
           safe::OwnerText(testing::kNobody) +
           "; remove it: rm %D/jobs/a.json\n%D/policy.json can be written by other users (mode "
           "0646); " +
           safe::ReplaceAdvice("%D/policy.json")},
      {"a link to a file of ours in a folder of another user",
       [&](const std::string& d) {
         MakeFolder(tmp.Join("their-folder"), 0755, testing::kNobody);
         const std::string target = tmp.WriteFile("their-folder/policy.json", "{}");
         ASSERT_EQ(::symlink(target.c_str(), (d + "/policy.json").c_str()), 0);
       },
       real + "/their-folder is owned by another user " + safe::OwnerText(testing::kNobody) +
           ", so what %D/policy.json " +
           "leads to below it is not safe; remove the link %D/policy.json"},
  };
  // n gives every case its own folder, so links and records planted by one case never reach the
  // next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string d = tmp.Join("d" + std::to_string(n++));
    MakeFolder(d, 0700);
    c.plant(d);
    auto checked = EnsureDataDir(d);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message();
      EXPECT_TRUE(CheckDataDir(d));
      continue;
    }
    ASSERT_FALSE(checked);
    std::string error = c.error;
    // Messages name the data directory by its resolved path: d = <tmp>/d4 gives own = <real>/d4.
    const std::string own = real + d.substr(tmp.path().size());
    // Each pass finds the first remaining %D and replaces it, until none is left; own contains no
    // %D, so the loop ends.
    for (size_t at; (at = error.find("%D")) != std::string::npos;) error.replace(at, 2, own);
    EXPECT_EQ(checked.error().message(), error);
    EXPECT_EQ(CheckDataDir(d).error().message(), checked.error().message());
  }
}

// Names are compared after repeated and trailing slashes are dropped. Without HOME the default
// workspace lies under TMPDIR; once HOME is set, the folder under TMPDIR is no longer the default.
TEST(ConfigOwnFolder, TheDefaultWorkspaceIsHeldToItWithAHomeOrWithout) {
  ScopedEnv tmp("TMPDIR", "/var/tmp");
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(IsDefaultWorkspace("/var/tmp/OrvelVesk"));
    EXPECT_TRUE(IsDefaultWorkspace("/var/tmp//OrvelVesk/"));
    EXPECT_FALSE(IsDefaultWorkspace("/var/tmp/shared"));
  }
  ScopedEnv home("HOME", "/home/ada");
  EXPECT_TRUE(IsDefaultWorkspace("/home/ada/OrvelVesk"));
  EXPECT_FALSE(IsDefaultWorkspace("/var/tmp/OrvelVesk"));
}

// A workspace somebody named is held where the walk that judged it ended: its folders keep
// whatever owner and mode they have, its links must be root's or ours, and a link of ours must
// not lead where another account could have made its target first.
TEST(ConfigHoldFolder, ANamedWorkspaceIsHeldWhereItsWalkEnds) {
  // Named workspaces are held even in folders others may write, unlike the default workspace in
  // the next tests; the shared fixtures are a 0777 share, a sticky folder, a private folder and a
  // plain file.
  const bool root = ::geteuid() == 0;
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Join("home"));
  const std::string real = *EvalSymlinks(tmp.path());
  const auto link = [&](const std::string& to, const std::string& name, int uid = -1) {
    ASSERT_EQ(::symlink(to.c_str(), tmp.Join(name).c_str()), 0);
    if (uid >= 0) {
      ASSERT_EQ(::lchown(tmp.Join(name).c_str(), uid, uid), 0);
    }
  };
  const std::string nobody = safe::OwnerText(testing::kNobody);
  MakeFolder(tmp.Join("share"), 0777);
  MakeFolder(tmp.Join("sticky"), 01777);
  MakeFolder(tmp.Join("private"), 0700);
  tmp.WriteFile("file", "x");
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string path;   // the workspace named, under tmp
    std::string error;  // empty: held
    std::string held;   // when held: the folder held, under the resolved tmp
  };
  // The dots case has no x folder: "x/.." is removed by cleaning the text, so the folder held is
  // share/dots. The two file cases differ: the whole path as given is named for the file itself,
  // the resolved path for a file on the way.
  std::vector<Case> cases = {
      {"a folder in a share others may write", [&] { MakeFolder(tmp.Join("share/ws"), 0777); },
       "share/ws", "", "share/ws"},
      {"missing, below a share", [] {}, "share/new/ws", "", "share/new/ws"},
      {"spelled with dots and repeated slashes", [] {}, "/share//dots/./x/../", "", "share/dots"},
      {"a link of ours to a private folder of ours", [&] { link(tmp.Join("private"), "mine"); },
       "mine", "", "private"},
      {"a link of ours that leads nowhere, into a folder of ours alone",
       [&] { link(tmp.Join("private/none"), "nowhere"); }, "nowhere",
       real + "/nowhere leads to " + real +
           "/private/none, which does not exist; create that folder or remove the link",
       ""},
      {"a link of ours that leads nowhere, into a folder others may write",
       [&] { link(tmp.Join("sticky/none"), "open"); }, "open",
       real + "/open leads to " + real + "/sticky/none, which does not exist yet, in " + real +
           "/sticky, which can be written by other users (mode 1777); remove the link " + real +
           "/open",
       ""},
      {"a file", [] {}, "file", "open " + tmp.Join("file") + ": not a directory", ""},
      {"a file on the way", [] {}, "file/ws", "open " + real + "/file: not a directory", ""},
  };
  // Needs root: a folder of another account is held as it is, but a link of another account, at
  // the end or on the way, is refused even when it leads to a folder of ours.
  if (root) {
    cases.push_back({"another account's folder in a share, shared on purpose",
                     [&] { MakeFolder(tmp.Join("share/team"), 0777, testing::kNobody); },
                     "share/team", "", "share/team"});
    cases.push_back({"a link of another account to a private folder of ours",
                     [&] { link(tmp.Join("private"), "share/theirs", testing::kNobody); },
                     "share/theirs",
                     real + "/share/theirs is a link of another user " + nobody +
                         "; give the folder itself with -workspace",
                     ""});
    cases.push_back({"a link of another account on the way",
                     [&] { link(tmp.Join("private"), "share/via", testing::kNobody); },
                     "share/via/ws",
                     real + "/share/via is a link of another user " + nobody +
                         "; give the folder itself with -workspace",
                     ""});
    cases.push_back({"a link of ours to another account's folder in a share",
                     [&] {
                       MakeFolder(tmp.Join("share/planted"), 0777, testing::kNobody);
                       link(tmp.Join("share/planted"), "to-planted");
                     },
                     "to-planted",
                     real + "/to-planted leads to " + real + "/share/planted, a folder of " +
                         "another user " + nobody + " in " + real + "/share, which can be " +
                         "written by other users (mode 0777); remove the link " + real +
                         "/to-planted",
                     ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // tmp's unresolved path, so held->path shows the cleaned spelling as given while held->real
    // shows the resolved folder.
    const std::string p = tmp.path() + "/" + c.path;
    // Judged without making anything, then held.
    const bool existed = PathExists(p);
    std::vector<std::string> problems;
    // The call with false and a problem list only judges: it must make nothing, and on refusal it
    // reports the same single message the hold does.
    auto judged = HoldFolder(p, Use::kWorkspace, false, &problems);
    EXPECT_EQ(PathExists(p), existed);
    auto held = HoldFolder(p, Use::kWorkspace);
    if (!c.error.empty()) {
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().message(), c.error);
      EXPECT_EQ(problems, std::vector<std::string>{c.error});
      EXPECT_FALSE(judged);
      // A refused hold must not have made anything in the private folder that some links lead to.
      EXPECT_TRUE(fs::is_empty(tmp.Join("private")));
      continue;
    }
    ASSERT_TRUE(judged) << judged.error().message();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->path, text::CleanPath(p));
    EXPECT_EQ(held->real, real + "/" + c.held);
    // The hold keeps an open descriptor; it must refer to the same inode as the resolved folder,
    // not merely carry its name.
    struct stat fd_st, path_st;
    ASSERT_EQ(::fstat(held->fd.get(), &fd_st), 0);
    ASSERT_EQ(::stat((real + "/" + c.held).c_str(), &path_st), 0);
    EXPECT_EQ(fd_st.st_ino, path_st.st_ino);
  }
}

// The default workspace is judged as the default one however it is named.
TEST(ConfigHoldFolder, TheDefaultWorkspaceIsJudgedAsTheDefaultOne) {
  // The default workspace at 0777 is refused whether named as DefaultWorkspace() gives it or with
  // a doubled slash and a trailing "/.", while a named folder at 0777 is held.
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path());
  MakeFolder(tmp.Join("OrvelVesk"), 0777);
  for (const std::string& given : {DefaultWorkspace(), tmp.path() + "//OrvelVesk/."}) {
    auto held = HoldFolder(given, Use::kWorkspace);
    ASSERT_FALSE(held) << given;
    EXPECT_NE(held.error().message().find(" can be written by other users (mode 0777)"),
              std::string::npos)
        << held.error().message();
  }
}

// A workspace spelled another way is judged by what its walk ends on: the default workspace, or
// the folder that holds it with the default's name missing there, is judged as the default one
// (here it is open to others, so refused); any other folder as a named one.
TEST(ConfigHoldFolder, AWalkThatEndsOnTheDefaultWorkspaceIsJudgedAsTheDefault) {
  // up leads to the home folder and alias to the default workspace in it. With the default
  // missing, every case is held and is_default tells which walk ended there; with it present at
  // 0777, the two default cases are refused while up/other and the open share, named ones, are
  // held.
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Join("home"));
  MakeFolder(tmp.Join("home"), 0700);
  MakeFolder(tmp.Join("share"), 0777);
  ASSERT_EQ(::symlink(tmp.Join("home").c_str(), tmp.Join("up").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("home/OrvelVesk").c_str(), tmp.Join("alias").c_str()), 0);
  struct Case {
    std::string given;  // under tmp
    bool is_default;
  };
  const Case cases[] = {
      {"alias", true}, {"up/OrvelVesk", true}, {"up/other", false}, {"share", false}};
  for (bool exists : {false, true}) {
    if (exists) MakeFolder(tmp.Join("home/OrvelVesk"), 0777);
    for (const Case& c : cases) {
      // A link to the default workspace that leads nowhere yet is named as such.
      if (c.given == "alias" && !exists) continue;
      SCOPED_TRACE(c.given + (exists ? ", the default there" : ", the default missing"));
      // false: judged without being made, so home/OrvelVesk stays missing for the first pass.
      auto held = HoldFolder(tmp.Join(c.given), Use::kWorkspace, false);
      if (!c.is_default || !exists) {
        // Missing, it would be made by the default's rule: private.
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_EQ(held->is_default, c.is_default);
        continue;
      }
      ASSERT_FALSE(held);
      EXPECT_NE(held.error().message().find(" can be written by other users (mode 0777)"),
                std::string::npos)
          << held.error().message();
    }
  }
}

// A named workspace that is missing is not made under a name that holds U+FFFD, the mark of a
// name in another encoding damaged on its way.
TEST(ConfigHoldFolder, ANameDamagedOnItsWayIsNotMade) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Join("home"));
  // The bytes are the UTF-8 form of U+FFFD. A missing folder under such a name is refused with
  // advice, and nothing is made, not even the missing parent; once both folders exist, the same
  // name is held.
  const std::string damaged = tmp.Join("caf\xef\xbf\xbd/ws");
  auto held = HoldFolder(damaged, Use::kWorkspace);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "the workspace " + damaged +
                " is not made: its name holds U+FFFD, which stands in for a byte that was not "
                "UTF-8 and was lost on the way; give the folder with -workspace by its own name");
  EXPECT_FALSE(PathExists(tmp.Join("caf\xef\xbf\xbd")));
  // One that exists is the folder of that name.
  MakeFolder(tmp.Join("caf\xef\xbf\xbd"), 0700);
  MakeFolder(damaged, 0700);
  EXPECT_TRUE(HoldFolder(damaged, Use::kWorkspace));
}

// Another thread turns the folder a hold has just made into a link to another folder (it moves
// the folder aside and puts the link in its place), once during each of a hundred holds: nothing
// is ever made where the link leads, and a hold that meets the link says so.
TEST(ConfigHoldFolder, AFolderTurnedIntoALinkWhileItIsMadeIsNamed) {
  // The swapper waits until the hold has made the folder, then renames it aside and puts a link to
  // target in its place. Each of the hundred rounds must either succeed, fail naming the link, or
  // fail finding the name gone between rename and link; target stays empty throughout.
  TempDir dir;
  const std::string made = dir.Join("made");
  const std::string target = dir.Join("target");
  fs::create_directory(target);
  // kArmed lets the swapper act once; kSwapping marks a rename under way; kSwapped marks it done,
  // whether or not the rename succeeded.
  enum { kIdle, kArmed, kSwapping, kSwapped, kStop };
  std::atomic<int> state{kIdle};
  std::thread swapper([&] {
    for (int moved = 0;;) {
      int s = state.load();
      if (s == kStop) return;
      struct stat st;
      // lstat does not follow links, so the swapper acts only on the real folder the hold made,
      // never on its own link from an earlier round.
      if (s != kArmed || ::lstat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Claims the round, so the main thread cannot disarm it while the rename and link are being
      // made.
      if (!state.compare_exchange_strong(s, kSwapping)) continue;
      std::string aside = dir.Join("aside-" + std::to_string(moved++));
      // The link is made only when the rename succeeded, so made never becomes a link while a
      // folder is still there.
      if (::rename(made.c_str(), aside.c_str()) == 0) ::symlink(target.c_str(), made.c_str());
      state = kSwapped;
    }
  });
  const std::string turned = made + " turned into a link while the agent made it";
  // The hold looked in the gap between the rename and the symlink, when nothing stood at the name.
  const std::string gone = "open " + made + ": no such file or directory";  // moved, not yet a link
  for (int i = 0; i < 100; ++i) {
    state = kArmed;
    auto held = HoldFolder(made + "/ws", Use::kWorkspace);
    if (!held) {
      const std::string& error = held.error().message();
      EXPECT_TRUE(error.starts_with(turned) || error == gone) << error;
    }
    // Disarms the round without cutting into a swap. If the state is still kArmed it becomes
    // kIdle; if kSwapped, the exchange fails and the loop ends; if kSwapping, armed is reset to
    // kArmed and the exchange retried until the swapper finishes. A spurious failure of the weak
    // exchange leaves armed at kArmed and simply retries.
    for (int armed = kArmed; !state.compare_exchange_weak(armed, kIdle) && armed != kSwapped;) {
      armed = kArmed;
    }
    state = kIdle;
    // Removes the link or the folder at made without following the link; the aside folders remain
    // in dir until it is removed.
    fs::remove_all(made);
    EXPECT_TRUE(fs::is_empty(target));
  }
  state = kStop;
  swapper.join();
}

// A relative HOME, or TMPDIR without a home, is no home: the folders made from it would lie
// below whatever folder the agent was started in, so both are refused, naming the variable,
// and nothing is made there.
TEST(ConfigOwnFolder, ARelativeHomeOrTemporaryFolderIsRefused) {
  // Starts in an empty folder so any folder made from a relative HOME or TMPDIR would appear
  // there; it must still be empty at the end. A relative HOME is named even when TMPDIR is
  // absolute; with no or an empty HOME, a relative TMPDIR is named.
  TempDir started_in;
  // Saved so the working folder can be restored after the cases.
  const std::string was = *AbsPath(".");
  ASSERT_EQ(::chdir(started_in.path().c_str()), 0);
  struct Case {
    std::optional<std::string> home, tmpdir;
    std::string named, advice;
  };
  const Case cases[] = {
      {"home", std::nullopt, "HOME (home)", "set HOME to"},
      {"./h", "/var/tmp", "HOME (./h)", "set HOME to"},
      {std::nullopt, "tmp", "TMPDIR (tmp)", "set HOME, or TMPDIR to"},
      {"", "t/", "TMPDIR (t/)", "set HOME, or TMPDIR to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    const std::string expected =
        c.named +
        " is a relative path, which names another folder for every folder the agent is started "
        "in; " +
        c.advice + " a folder of your own, as an absolute path";
    // The data directory and the default workspace must be refused with word for word the same
    // message.
    auto data = EnsureDataDir(Dir());
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), expected);
    auto ws = EnsureOwnFolder(DefaultWorkspace(), "the workspace");
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message(), expected);
  }
  EXPECT_TRUE(Entries(started_in.path()).empty());
  ASSERT_EQ(::chdir(was.c_str()), 0);
}

// An empty workspace is accepted; anything not starting from the root is refused, including a
// tilde path, which is not expanded, and ".". The message names config.json inside the data
// directory passed.
TEST(ConfigLoad, ASavedWorkspaceMustBeAbsolute) {
  EXPECT_TRUE(CheckSavedWorkspace("/home/ada/OrvelVesk", "/home/ada/.orvelvesk"));
  EXPECT_TRUE(CheckSavedWorkspace("", "/home/ada/.orvelvesk"));
  for (const char* relative : {"home/ada/OrvelVesk", "~/OrvelVesk", "."}) {
    auto refused = CheckSavedWorkspace(relative, "/home/ada/.orvelvesk");
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().message(),
              "\"workspace\" in /home/ada/.orvelvesk/config.json is relative (" +
                  std::string(relative) +
                  "); write an absolute path there, or start with -workspace and an absolute "
                  "path, which overrides it");
  }
}

TEST(ConfigIdentity, DeviceIdAndHostName) {
  // Sixteen lowercase hex digits after "vesk-"; two calls must differ.
  std::regex id("vesk-[0-9a-f]{16}");
  std::string a = NewDeviceID(), b = NewDeviceID();
  EXPECT_TRUE(std::regex_match(a, id)) << a;
  EXPECT_NE(a, b);
  // One byte is left out of the size given to gethostname so the text always ends with a zero; an
  // empty host name must make Hostname fall back to "unknown-device".
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(Hostname(), host[0] ? std::string(host) : "unknown-device");
}

// A missing file is created with defaults: two-space indent, fields in a fixed order, no newline
// at the end, and paused left out while false; the file is 0600 and its folder 0700, and decoding
// the text gives the loaded record back.
TEST(ConfigLoad, CreatesTheFileWhenMissing) {
  Home home;
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(std::regex_match(loaded->device_id, std::regex("vesk-[0-9a-f]{16}")));
  EXPECT_EQ(loaded->device_name, Hostname());
  EXPECT_EQ(loaded->gateway_url, "wss://gateway.orvelvesk.invalid/ws/vesk");
  EXPECT_EQ(loaded->token, "");
  EXPECT_EQ(loaded->workspace, home.dir.Join("OrvelVesk"));
  EXPECT_EQ(loaded->listen, "127.0.0.1:8787");
  EXPECT_EQ(loaded->portal_url, "https://portal.orvelvesk.invalid/apps/connect/");
  EXPECT_FALSE(loaded->paused);

  std::string content = home.Read();
  EXPECT_EQ(content,
            "{\n"
            "  \"device_id\": \"" +
                loaded->device_id +
                "\",\n"
                "  \"device_name\": \"" +
                loaded->device_name +
                "\",\n"
                "  \"gateway_url\": \"wss://gateway.orvelvesk.invalid/ws/vesk\",\n"
                "  \"token\": \"\",\n"
                "  \"workspace\": \"" +
                loaded->workspace +
                "\",\n"
                "  \"listen\": \"127.0.0.1:8787\",\n"
                "  \"portal_url\": \"https://portal.orvelvesk.invalid/apps/connect/\"\n"
                "}");
  EXPECT_EQ(ModeOf(home.file()), 0600u);
  EXPECT_EQ(ModeOf(home.data()), 0700u);
  EXPECT_EQ(*Config::Decode(content), *loaded);

  // Loading again reads the same record and writes nothing.
  SaveCounter again(home.data());
  EXPECT_EQ(*Load(), *loaded);
  EXPECT_EQ(again.Count(), 0);
}

// Each retired gateway in the file is replaced by the default one, while the device id is kept and
// the unknown "extra" key is dropped. device_name and token stay empty here, as want shows. The
// file is saved once after the gateway step and once after the portal step.
TEST(ConfigLoad, FillsAndReplacesRetiredGateways) {
  for (std::string_view retired : kLegacyGatewayURLs) {
    SCOPED_TRACE(retired);
    Home home;
    home.Write(R"({"device_id": "vesk-00000000000000aa", "gateway_url": ")" + std::string(retired) +
               R"(", "extra": [1, 2]})");
    SaveCounter saves(home.data());
    auto loaded = Load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    Config want;
    want.device_id = "vesk-00000000000000aa";
    want.gateway_url = std::string(kDefaultGatewayURL);
    want.workspace = home.dir.Join("OrvelVesk");
    want.listen = "127.0.0.1:8787";
    want.portal_url = std::string(kDefaultPortalURL);
    EXPECT_EQ(*loaded, want);
    // Saved after the gateway step and again after the portal step.
    EXPECT_EQ(saves.Count(), 2);
    EXPECT_EQ(*Config::Decode(home.Read()), want);
  }
}

// Keys match whatever their case ("DEVICE_NAME", "Token"), a null listen gets the default, and a
// missing device id is made; with both URLs current, none of these fills is saved.
TEST(ConfigLoad, FillsWithoutSavingWhenUrlsAreCurrent) {
  Home home;
  home.Write(R"({"gateway_url": "wss://example.invalid/ws/vesk", "portal_url": "https://p.invalid/",
                 "DEVICE_NAME": "desk", "Token": "t0k", "listen": null})");
  SaveCounter saves(home.data());
  auto loaded = Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->device_name, "desk");
  EXPECT_EQ(loaded->token, "t0k");
  EXPECT_EQ(loaded->listen, "127.0.0.1:8787");
  EXPECT_TRUE(std::regex_match(loaded->device_id, std::regex("vesk-[0-9a-f]{16}")));
  EXPECT_EQ(saves.Count(), 0);

  // Near misses of a retired URL are somebody's real gateway: kept as they are.
  for (const char* url : {"ws://127.0.0.1:8000/ws/vesk/", "WS://127.0.0.1:8000/ws/vesk",
                          "ws://127.0.0.1:8000/WS/VESK"}) {
    Config c = *loaded;
    c.gateway_url = url;
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(Load()->gateway_url, url);
  }
}

// Load(&held) gives back what the file holds once Load's own saves are done, which differs from
// the loaded record when fills stayed in memory.
TEST(ConfigLoad, HeldIsWhatTheFileHolds) {
  // A fresh file holds exactly the loaded record.
  {
    Home home;
    Config held;
    auto loaded = Load(&held);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(held, *loaded);
    EXPECT_EQ(*Config::Decode(home.Read()), held);
  }
  // Fills made in memory only are not held; a replacement that was saved is.
  {
    Home home;
    home.Write(R"({"device_name": "desk", "gateway_url": "ws://127.0.0.1:8000/ws/vesk",
                   "portal_url": "https://p.invalid/"})");
    Config held;
    auto loaded = Load(&held);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(held, *loaded);  // the gateway replacement saved the fills too
    EXPECT_EQ(*Config::Decode(home.Read()), held);
  }
  {
    Home home;
    home.Write(R"({"device_name": "desk", "gateway_url": "wss://example.invalid/ws/vesk",
                   "portal_url": "https://p.invalid/", "paused": true})");
    Config held;
    auto loaded = Load(&held);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_NE(held, *loaded);
    // The device id, workspace and listen were filled in memory only, so the held record keeps the
    // file's empty values, and the paused flag it read.
    EXPECT_EQ(held.device_id, "");
    EXPECT_EQ(held.workspace, "");
    EXPECT_EQ(held.listen, "");
    EXPECT_TRUE(held.paused);
    EXPECT_EQ(*Config::Decode(home.Read()), held);
  }
}

// Every malformed file yields a message that names the file, carries the parser's detail and ends
// with advice, and the file is left exactly as written; a folder in the file's place fails at the
// read with no advice.
TEST(ConfigLoad, Failures) {
  struct Case {
    const char* name;
    const char* content;
    const char* want_error;  // substring
  };
  const Case cases[] = {
      {"empty", "", "invalid JSON"},
      {"not JSON", "{device_id: 1}", "invalid JSON"},
      {"array", "[]", "cannot unmarshal array"},
      {"null", "null", "cannot unmarshal null"},
      {"text", "\"x\"", "cannot unmarshal string"},
      {"wrong type", R"({"paused": "yes"})", "paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.Write(c.content);
    auto loaded = Load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message().find(c.want_error), std::string::npos)
        << loaded.error().message();
    // Named, with what to do: it is kept, corrected or moved aside.
    EXPECT_TRUE(loaded.error().message().starts_with(home.file() + ": "))
        << loaded.error().message();
    EXPECT_TRUE(loaded.error().message().ends_with(
        "; correct it, or move it aside: mv -T " + home.file() + " " + home.file() +
        ".old (the device will then need pairing again: a new config.json gets a new device id)"))
        << loaded.error().message();
    EXPECT_EQ(home.Read(), c.content);  // never replaced
  }

  Home home;
  ASSERT_TRUE(MkdirAll(home.file()));
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "read " + home.file() + ": is a directory");
}

TEST(ConfigSave, LayoutAndEscapes) {
  Config c;
  c.device_id = "vesk-0123456789abcdef";
  c.device_name = "Ada's <laptop> & \"dock\"";
  c.gateway_url = "wss://gw.invalid/ws/vesk";
  c.token = "t";
  c.workspace = "/home/ada/Orvel Vesk";
  c.listen = "127.0.0.1:9000";
  c.paused = true;
  EXPECT_EQ(c.Encode(),
            "{\n"
            "  \"device_id\": \"vesk-0123456789abcdef\",\n"
            "  \"device_name\": \"Ada's \\u003claptop\\u003e \\u0026 \\\"dock\\\"\",\n"
            "  \"gateway_url\": \"wss://gw.invalid/ws/vesk\",\n"
            "  \"token\": \"t\",\n"
            "  \"workspace\": \"/home/ada/Orvel Vesk\",\n"
            "  \"listen\": \"127.0.0.1:9000\",\n"
            "  \"paused\": true\n"
            "}");
  EXPECT_EQ(*Config::Decode(c.Encode()), c);
  c.paused = false;
  EXPECT_EQ(c.Encode().find("paused"), std::string::npos);
}

// config.json keeps a workspace's name as it is, or not at all: a name that is not UTF-8 is
// kept for the default workspace as the empty text, read back as the default, and is not
// written for any other (one U+FFFD per byte would name another folder).
TEST(ConfigSave, AWorkspaceNameThatIsNotUtf8) {
  // HOME holds a byte that is not UTF-8, so the default workspace's name is not UTF-8 either.
  // SavedWorkspace keeps valid UTF-8 as it is, gives "" for the default with or without a trailing
  // slash, and nullopt for another name that is not UTF-8.
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Join("J\xf6rg"));
  const std::string latin1 = tmp.Join("caf\xe9");
  EXPECT_EQ(SavedWorkspace("/home/caf\xc3\xa9"), "/home/caf\xc3\xa9");
  EXPECT_EQ(SavedWorkspace(DefaultWorkspace()), "");
  EXPECT_EQ(SavedWorkspace(DefaultWorkspace() + "/"), "");
  EXPECT_EQ(SavedWorkspace(latin1), std::nullopt);
  Config c = New();
  ASSERT_EQ(c.workspace, DefaultWorkspace());
  // SaveIn and LoadFrom take the data directory explicitly rather than from HOME; the empty text
  // saved for the default reads back as the default.
  ASSERT_TRUE(c.SaveIn(tmp.path()));
  auto loaded = LoadFrom(tmp.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->workspace, DefaultWorkspace());
  // Where SavedWorkspace gives nullopt, Encode writes the workspace as the empty text.
  c.workspace = latin1;
  EXPECT_NE(c.Encode().find("\"workspace\": \"\","), std::string::npos) << c.Encode();
}

// The file is made 0644 and then saved: it comes back 0600, so a save puts a new file in place
// rather than writing into the old one; paused appears only while set.
TEST(ConfigSave, ReplacesTheFileWholeWithMode0600) {
  Home home;
  Config c = *Load();
  ASSERT_EQ(chmod(home.file().c_str(), 0644), 0);
  ASSERT_TRUE(c.SetPaused(true));
  EXPECT_TRUE(c.paused);
  EXPECT_EQ(ModeOf(home.file()), 0600u);
  EXPECT_TRUE(Load()->paused);
  ASSERT_TRUE(c.SetPaused(false));
  EXPECT_EQ(home.Read().find("paused"), std::string::npos);
  EXPECT_FALSE(Load()->paused);

  // Nothing is left beside the file after saves.
  EXPECT_EQ(Entries(home.data()), std::vector<std::string>{"config.json"});
}

// A folder at config.json makes the final rename fail, and the temporary file must be gone
// afterwards. Then HOME moves to a folder where a file sits in the data directory's place: the
// save fails at mkdir, the flag stays set in memory, and Load fails as well.
TEST(ConfigSave, FailuresLeaveNoTemporaryFile) {
  Home home;
  Config c = New();
  // The file's place is taken by a folder: the rename fails.
  ASSERT_TRUE(MkdirAll(home.file()));
  auto st = c.Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(Entries(home.data()), std::vector<std::string>{"config.json"});

  // The data directory's place is taken by a file.
  TempDir other;
  ScopedEnv h("HOME", other.path());
  other.WriteFile(".orvelvesk", "not a folder");
  st = c.SetPaused(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + other.Join(".orvelvesk") + ": not a directory");
  EXPECT_TRUE(c.paused);  // stays set in memory
  auto loaded = Load();
  ASSERT_FALSE(loaded);
}

// Four threads make 25 changes each, even threads toggling paused and odd ones setting tokens, and
// read between changes; fields nobody changes must always read back unchanged.
TEST(ConfigShared, ConcurrentChangesAndReads) {
  TempDir dir;
  Config initial = New();
  Shared shared(initial, dir.path());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t % 2 == 0) {
          EXPECT_TRUE(shared.SetPaused(i % 2 == 0));
        } else {
          EXPECT_TRUE(shared.SetToken("token-" + std::to_string(t) + "-" + std::to_string(i)));
        }
        Config seen = shared.Get();
        EXPECT_EQ(seen.device_id, initial.device_id);
        EXPECT_EQ(shared.gateway_url(), initial.gateway_url);
      }
    });
  }
  // Destroying the jthreads joins them, so every change has finished before the file is compared
  // with the final record.
  threads.clear();
  // The file holds the last change made.
  EXPECT_EQ(*Config::Decode(*ReadFile(dir.Join("config.json"))), shared.Get());
  EXPECT_TRUE(shared.token().starts_with("token-"));

  // A failed save keeps the change in memory and reports the error.
  TempDir bad;
  bad.WriteFile("f", "");
  // The data directory given is a plain file, so every save fails, yet SetPaused and Update must
  // still apply their change in memory and report the failure.
  Shared broken(initial, bad.Join("f"));
  auto st = broken.SetPaused(true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(broken.paused());
  EXPECT_FALSE(broken.Update([](Config& c) { c.token = "x"; }));
  EXPECT_EQ(broken.token(), "x");
}

}  // namespace
}  // namespace vesk::config
