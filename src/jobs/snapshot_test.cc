// Snapshots taken at submission and the undo that puts them back, on a real workspace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "testing/caps.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"

namespace vesk::jobs {
namespace {

using testing::Does;
using ::testing::ElementsAre;
using testing::EventLog;
using testing::Exits;
using testing::FakeExecutor;
using ::testing::IsEmpty;
using testing::MakeJob;
using testing::MakeStep;
using vesk::testing::TempDir;

class SnapshotTest : public testing::EngineFixture {
 protected:
  std::string Abs(const std::string& rel) { return ws_.Root() + "/" + rel; }
  void Put(const std::string& rel, const std::string& data) { dir_.WriteFile("ws/" + rel, data); }
  std::string Get(const std::string& rel) { return dir_.ReadFile("ws/" + rel); }
  bool Exists(const std::string& rel) {
    struct stat st;
    return ::lstat(Abs(rel).c_str(), &st) == 0;
  }
  bool IsLink(const std::string& rel) {
    struct stat st;
    return ::lstat(Abs(rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Abs(rel).c_str()), 0) << rel;
  }
  // Every file under the job's snapshot folder.
  std::vector<std::string> Snapshot(const std::string& id) {
    std::vector<std::string> out;
    std::string base = Abs(".vesk-snapshots/" + id);
    if (!PathExists(base)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(base)) {
      if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), base).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SnapshotTest, UndoRemovesNewOutputsAndRestoresSources) {
  Put("raw/a.mp4", "original clip");
  ASSERT_EQ(::chmod(Abs("raw/a.mp4").c_str(), 0640), 0);
  exec_.Set("render", Does([&] { Put("out/new.mp4", "rendered"); }));
  Job job = MakeJob("j7", {MakeStep("s1", {"render"}, "out/new.mp4")});
  job.grant.sources = {"raw/a.mp4"};
  ASSERT_TRUE(engine_.Submit(Context(), job));
  EXPECT_THAT(Snapshot("j7"), ElementsAre("raw/a.mp4"));
  ASSERT_EQ(job.artifacts.size(), 1u);
  EXPECT_EQ(job.artifacts[0].bytes, 8);

  struct stat st;
  ASSERT_EQ(::stat(Abs(".vesk-snapshots/j7/raw").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Abs(".vesk-snapshots/j7/raw/a.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the original's, inside the private folder

  Put("raw/a.mp4", "changed later");
  log_.events.clear();
  UndoResult r;
  ASSERT_TRUE(engine_.Undo("j7", r));
  EXPECT_EQ(r.job_id, "j7");
  EXPECT_THAT(r.removed, ElementsAre("out/new.mp4"));
  EXPECT_THAT(r.restored, ElementsAre("raw/a.mp4"));
  EXPECT_FALSE(Exists("out/new.mp4"));
  EXPECT_EQ(Get("raw/a.mp4"), "original clip");
  ASSERT_EQ(log_.events.size(), 1u);
  EXPECT_EQ(log_.events[0].p.state, "done");
  EXPECT_EQ(log_.events[0].p.note, "undone");
  EXPECT_EQ(log_.events[0].p.artifacts.size(), 1u);
  auto stored = store_.Load("j7");
  EXPECT_TRUE(stored->undone);
  EXPECT_EQ(stored->artifacts.size(), 1u);  // the record keeps what the job made
  EXPECT_EQ(Snapshot("j7").size(), 1u);     // and the snapshot stays

  // A second undo changes nothing and says nothing.
  Put("raw/a.mp4", "changed again");
  Put("out/new.mp4", "made again");
  log_.events.clear();
  UndoResult again;
  ASSERT_TRUE(engine_.Undo("j7", again));
  EXPECT_EQ(again.job_id, "j7");
  EXPECT_THAT(again.removed, IsEmpty());
  EXPECT_THAT(again.restored, IsEmpty());
  EXPECT_EQ(Get("raw/a.mp4"), "changed again");
  EXPECT_EQ(Get("out/new.mp4"), "made again");
  EXPECT_TRUE(log_.events.empty());
}

TEST_F(SnapshotTest, SnapshotFoldersOfTheUsersOwnAreClosedToOthers) {
  // Made by hand, or by a umask that leaves them readable: the copies would show to everyone.
  ASSERT_EQ(::mkdir(Abs(".vesk-snapshots").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Abs(".vesk-snapshots/j8").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Abs(".vesk-snapshots").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Abs(".vesk-snapshots/j8").c_str(), 0755), 0);
  Put("raw/a.mp4", "original clip");
  exec_.Set("render", Does([&] { Put("out/new.mp4", "rendered"); }));
  Job job = MakeJob("j8", {MakeStep("s1", {"render"}, "out/new.mp4")});
  job.grant.sources = {"raw/a.mp4"};
  ASSERT_TRUE(engine_.Submit(Context(), job));
  EXPECT_THAT(Snapshot("j8"), ElementsAre("raw/a.mp4"));
  for (const char* rel : {".vesk-snapshots", ".vesk-snapshots/j8"}) {
    struct stat st;
    ASSERT_EQ(::stat(Abs(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
  }
}

TEST_F(SnapshotTest, OverwrittenOutputComesBackByteForByte) {
  std::string before = *crypto::RandomBytes(3 * 1024 * 1024 + 17);
  Put("out/report.bin", before);
  ASSERT_EQ(::chmod(Abs("out/report.bin").c_str(), 0644), 0);
  exec_.Set("overwrite", Does([&] { Put("out/report.bin", "short"); }));
  Job job = MakeJob("ow", {MakeStep("s1", {"overwrite"}, "out/report.bin")});
  ASSERT_TRUE(engine_.Submit(Context(), job));
  EXPECT_EQ(Get("out/report.bin"), "short");

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("ow", r));
  EXPECT_THAT(r.removed, IsEmpty());
  EXPECT_THAT(r.restored, ElementsAre("out/report.bin"));
  EXPECT_TRUE(Get("out/report.bin") == before);
  struct stat st;
  ASSERT_EQ(::stat(Abs("out/report.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the user's file keeps its mode
}

// An agent run as root keeps the owner and group of the files an undo puts back, and gives
// a snapshot copy that replaces an earlier one its original's, set-id bits included.
TEST_F(SnapshotTest, RestoreAndSnapshotKeepTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another owner needs root";
  constexpr uid_t kNobody = 65534;
  auto own = [&](const std::string& rel, mode_t mode) {
    ASSERT_EQ(::chown(Abs(rel).c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(Abs(rel).c_str(), mode), 0);
  };
  auto expect_owned = [&](const std::string& rel, mode_t mode) {
    struct stat st;
    ASSERT_EQ(::stat(Abs(rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << rel;
    EXPECT_EQ(st.st_gid, kNobody) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  };
  Put("out/tool", "v1");
  own("out/tool", 04755);
  Put(".vesk-snapshots/own/out/tool", "left by an earlier job of this id");
  own(".vesk-snapshots/own/out/tool", 0640);
  exec_.Set("rewrite", Does([&] { Put("out/tool", "v2"); }));  // in place: same owner
  Job job = MakeJob("own", {MakeStep("s1", {"rewrite"}, "out/tool")});
  ASSERT_TRUE(engine_.Submit(Context(), job));
  EXPECT_EQ(Get(".vesk-snapshots/own/out/tool"), "v1");
  expect_owned(".vesk-snapshots/own/out/tool", 04755);

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("own", r));
  EXPECT_THAT(r.restored, ElementsAre("out/tool"));
  EXPECT_EQ(Get("out/tool"), "v1");
  expect_owned("out/tool", 04755);
}

using Attrs = std::tuple<uid_t, gid_t, mode_t>;  // owner, group, permission bits

// The snapshot keeps each original's owner, group and mode, and the undo gives them back
// whatever the job left in its place: the file edited in place, a new 0644 one, or none.
// Run as root, the originals belong to another account.
TEST_F(SnapshotTest, UndoPutsBackTheOwnerGroupAndMode) {
  const bool root = ::geteuid() == 0;
  const Attrs original{root ? 65534 : ::geteuid(), root ? 65534 : ::getegid(), 0640};
  auto attrs_of = [&](const std::string& rel) -> Attrs {
    struct stat st;
    EXPECT_EQ(::lstat(Abs(rel).c_str(), &st), 0) << rel;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
  };
  const std::vector<std::string> files = {"out/deleted.txt", "out/edited.txt", "out/new.txt"};
  for (const auto& rel : files) {
    Put(rel, "original " + rel);
    ASSERT_EQ(::chown(Abs(rel).c_str(), std::get<0>(original), std::get<1>(original)), 0);
    ASSERT_EQ(::chmod(Abs(rel).c_str(), std::get<2>(original)), 0);
  }
  exec_.Set("change", Does([&] {
              Put("out/edited.txt", "edited");
              ASSERT_TRUE(std::filesystem::remove(Abs("out/new.txt")));
              Put("out/new.txt", "new");
              ASSERT_EQ(::chmod(Abs("out/new.txt").c_str(), 0644), 0);
              ASSERT_TRUE(std::filesystem::remove(Abs("out/deleted.txt")));
            }));
  Job job = MakeJob("am", {MakeStep("s1", {"change"})});
  job.grant.sources = files;
  ASSERT_TRUE(engine_.Submit(Context(), job));
  ASSERT_EQ(attrs_of("out/new.txt"), Attrs(::geteuid(), ::getegid(), 0644));

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("am", r));
  EXPECT_EQ(r.restored, files);
  for (const auto& rel : files) {
    EXPECT_EQ(Get(rel), "original " + rel);
    EXPECT_EQ(attrs_of(rel), original) << rel;
  }

  // An agent that may not give files away (a thread without CAP_CHOWN) keeps its copy of
  // another account's file as its own: without the set-group-ID bit and the group's bits,
  // which went with the group, and the undo gives back no more than that.
  if (!root) return;
  Put("out/theirs.txt", "theirs");
  ASSERT_EQ(::chown(Abs("out/theirs.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(Abs("out/theirs.txt").c_str(), 02660), 0);
  exec_.Set("drop", Does([&] { ASSERT_TRUE(std::filesystem::remove(Abs("out/theirs.txt"))); }));
  Job drop = MakeJob("nc", {MakeStep("s1", {"drop"})});
  drop.grant.sources = {"out/theirs.txt"};
  std::thread([&] {
    ASSERT_TRUE(vesk::testing::DropEffectiveCapability(CAP_CHOWN));
    ASSERT_TRUE(engine_.Submit(Context(), drop));
  }).join();
  ASSERT_TRUE(engine_.Undo("nc", r));
  EXPECT_EQ(Get("out/theirs.txt"), "theirs");
  EXPECT_EQ(attrs_of("out/theirs.txt"), Attrs(::geteuid(), ::getegid(), 0600));
}

// An agent that is not root (here a thread without CAP_CHOWN and the file-access
// overrides) reads another account's file through its group; its copy is its own with the
// original's bits, which deny the owner reading, and the undo still puts the file back.
TEST_F(SnapshotTest, ACopyThatDeniesItsOwnerReadingIsStillPutBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's file needs root";
  Put("out/group.txt", "read through the group");
  ASSERT_EQ(::chown(Abs("out/group.txt").c_str(), 65534, ::getegid()), 0);
  ASSERT_EQ(::chmod(Abs("out/group.txt").c_str(), 0040), 0);
  exec_.Set("drop", Does([&] { ASSERT_TRUE(std::filesystem::remove(Abs("out/group.txt"))); }));
  Job job = MakeJob("gr", {MakeStep("s1", {"drop"})});
  job.grant.sources = {"out/group.txt"};
  UndoResult r;
  std::thread([&] {
    for (int cap : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      ASSERT_TRUE(vesk::testing::DropEffectiveCapability(cap));
    }
    ASSERT_TRUE(engine_.Submit(Context(), job));
    ASSERT_TRUE(engine_.Undo("gr", r));
  }).join();
  EXPECT_THAT(r.restored, ElementsAre("out/group.txt"));
  EXPECT_EQ(Get("out/group.txt"), "read through the group");
  struct stat st;
  ASSERT_EQ(::stat(Abs("out/group.txt").c_str(), &st), 0);
  EXPECT_EQ(Attrs(st.st_uid, st.st_gid, st.st_mode & 07777), Attrs(0, ::getegid(), 0040));
  ASSERT_EQ(::stat(Abs(".vesk-snapshots/gr/out/group.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0040u);  // the copy's bits as they were
}

// Records written before snapshots were recorded, whose snapshot is read as it stands.
void ForgetWhatTheSnapshotHolds(Store& store, const std::string& id) {
  auto job = store.Load(id);
  ASSERT_TRUE(job);
  job->snapshot.reset();
  ASSERT_TRUE(store.Save(*job));
}

// A snapshot taken before copies carried their originals' attributes (no "<id>.kept"
// beside its folder, every copy 0600 and the agent's, its record older still) undoes as it
// always did: a file in its place keeps its owner, group and mode, and a missing one comes back
// 0600.
TEST_F(SnapshotTest, AnOlderSnapshotLeavesOwnersAndModesAsTheyWere) {
  const bool root = ::geteuid() == 0;
  Job job = MakeJob("old", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"out/gone.txt", "out/there.txt"};
  ASSERT_TRUE(engine_.Submit(Context(), job));  // nothing to copy: neither is there yet
  ForgetWhatTheSnapshotHolds(store_, "old");
  for (const char* rel : {"out/gone.txt", "out/there.txt"}) {
    Put(std::string(".vesk-snapshots/old/") + rel, std::string("copy of ") + rel);
    ASSERT_EQ(::chmod(Abs(std::string(".vesk-snapshots/old/") + rel).c_str(), 0600), 0);
  }
  Put("out/there.txt", "changed");
  ASSERT_EQ(::chown(Abs("out/there.txt").c_str(), root ? 65534 : ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(Abs("out/there.txt").c_str(), 0644), 0);

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("old", r));
  EXPECT_THAT(r.restored, ElementsAre("out/gone.txt", "out/there.txt"));
  EXPECT_EQ(Get("out/gone.txt"), "copy of out/gone.txt");
  EXPECT_EQ(Get("out/there.txt"), "copy of out/there.txt");
  struct stat st;
  ASSERT_EQ(::stat(Abs("out/there.txt").c_str(), &st), 0);
  EXPECT_EQ(Attrs(st.st_uid, st.st_gid, st.st_mode & 07777),
            Attrs(root ? 65534 : ::geteuid(), ::getegid(), 0644));
  ASSERT_EQ(::stat(Abs("out/gone.txt").c_str(), &st), 0);
  EXPECT_EQ(Attrs(st.st_uid, st.st_gid, st.st_mode & 07777), Attrs(::geteuid(), ::getegid(), 0600));
  EXPECT_FALSE(Exists(".vesk-snapshots/old.kept"));
}

// Copies are trusted to carry their originals' owners and modes only where this process
// marked them so itself: where the record beside the folder is not the agent's, a
// set-user-ID file of another account's comes back as the agent's own 0600 file. (A folder
// of another account's, or one others may write, is not used at all: see below; and a job
// record that says what its snapshot holds refuses such a copy: see further below.) The
// records here are older than that.
TEST_F(SnapshotTest, CopiesWithoutTheAgentsRecordCarryNoOwnerOrMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's set-user-ID copy needs root";
  constexpr uid_t kNobody = 65534;
  const struct {
    const char* id;
    std::function<void(const std::string& id)> spoil;
    Attrs restored;
  } cases[] = {
      {"trusted", [](const std::string&) {}, Attrs(kNobody, kNobody, 04755)},
      {"theirrecord",
       [&](const std::string& id) {
         ASSERT_EQ(::chown(Abs(".vesk-snapshots/" + id + ".kept").c_str(), kNobody, kNobody), 0);
       },
       Attrs(0, ::getegid(), 0600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string rel = std::string("out/") + c.id;
    Put(rel, "original");
    exec_.Set("drop", Does([&] { ASSERT_TRUE(std::filesystem::remove(Abs(rel))); }));
    Job job = MakeJob(c.id, {MakeStep("s1", {"drop"})});
    job.grant.sources = {rel};
    ASSERT_TRUE(engine_.Submit(Context(), job));
    ForgetWhatTheSnapshotHolds(store_, c.id);
    // The copy, as another account would plant it: its own program, set-user-ID.
    const std::string copy = Abs(".vesk-snapshots/" + std::string(c.id) + "/" + rel);
    Put(".vesk-snapshots/" + std::string(c.id) + "/" + rel, "planted");
    ASSERT_EQ(::chown(copy.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
    c.spoil(c.id);

    UndoResult r;
    ASSERT_TRUE(engine_.Undo(c.id, r));
    EXPECT_THAT(r.restored, ElementsAre(rel));
    struct stat st;
    ASSERT_EQ(::stat(Abs(rel).c_str(), &st), 0);
    EXPECT_EQ(Attrs(st.st_uid, st.st_gid, st.st_mode & 07777), c.restored);
  }
}

// A snapshot folder is used only while it is the agent's own and nobody else may write it.
// One that another account made first (in a workspace others may write) or put in the place
// of the agent's, or one that others may write, is never used: an undo puts nothing back from
// it and removes nothing, a submission copies nothing into it and a resumption runs nothing;
// each is refused naming the folder and its owner.
TEST_F(SnapshotTest, ASnapshotFolderNotTheAgentsOwnAndClosedIsNeverUsed) {
  constexpr uid_t kNobody = 65534;
  const std::string not_used = ", so snapshots are neither kept in it nor taken from it; ";
  auto theirs = [&](const std::string& rel) {
    return Abs(rel) + " is owned by another user " + safe::OwnerText(kNobody) + not_used +
           "move it aside: mv -T " + Abs(rel) + " " + Abs(rel) + ".old";
  };
  auto writable = [&](const std::string& rel, const std::string& who) {
    return Abs(rel) + " can be written by " + who + not_used + "run chmod go-w " + Abs(rel) +
           ", then check what it holds (another account could have changed it)";
  };
  auto open = [&](const std::string& rel) { return writable(rel, "other users (mode 0777)"); };
  auto chown = [&](const std::string& rel) {
    ASSERT_EQ(::lchown(Abs(rel).c_str(), kNobody, kNobody), 0) << rel;
  };
  auto chmod = [&](const std::string& rel) { ASSERT_EQ(::chmod(Abs(rel).c_str(), 0777), 0); };
  const std::string snaps = ".vesk-snapshots";
  const bool root = ::geteuid() == 0;  // to give a folder to another account
  // As setfacl -m u:nobody:rwx would leave a folder: the mode's group bits are the mask.
  const std::string acl = safe::EncodeAcl({{safe::kAclUserObj, 7, 0xffffffff},
                                           {safe::kAclUser, 7, kNobody},
                                           {safe::kAclGroupObj, 0, 0xffffffff},
                                           {safe::kAclMask, 7, 0xffffffff},
                                           {safe::kAclOther, 0, 0xffffffff}});
  auto set_acl = [&](const std::string& rel) {
    return ::setxattr(Abs(rel).c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  };
  const bool acls = MkdirAll(Abs("probe")) && set_acl("probe");  // the filesystem keeps ACLs
  const struct {
    const char* name;
    bool runs;
    std::function<void(const std::string& id)> spoil;  // after the copies were planted
    std::function<std::string(const std::string& id)> refusal;
  } cases[] = {
      {"theirs", root, [&](const std::string&) { chown(snaps); },
       [&](const std::string&) { return theirs(snaps); }},
      {"jobtheirs", root, [&](const std::string& id) { chown(snaps + "/" + id); },
       [&](const std::string& id) { return theirs(snaps + "/" + id); }},
      {"open", true, [&](const std::string&) { chmod(snaps); },
       [&](const std::string&) { return open(snaps); }},
      {"jobopen", true, [&](const std::string& id) { chmod(snaps + "/" + id); },
       [&](const std::string& id) { return open(snaps + "/" + id); }},
      {"jobacl", acls, [&](const std::string& id) { ASSERT_TRUE(set_acl(snaps + "/" + id)); },
       [&](const std::string& id) {
         return writable(snaps + "/" + id, "user " + safe::SystemNames().UserName(kNobody) +
                                               " (uid 65534) through its ACL");
       }},
      {"link", root,
       [&](const std::string&) {
         if (IsLink(snaps)) return;
         ASSERT_EQ(::rename(Abs(snaps).c_str(), Abs("aside").c_str()), 0);
         Link(Abs("aside"), snaps);
         chown(snaps);
       },
       [&](const std::string&) {
         return Abs(snaps) + " is a link of another user " + safe::OwnerText(kNobody) + not_used +
                "remove it: rm " + Abs(snaps);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    std::filesystem::remove_all(Abs(snaps));
    std::filesystem::remove_all(Abs("aside"));
    auto plant = [&](const std::string& id) {
      for (const char* rel : {"/raw/a.txt", "/raw/planted.sh", "/out/new.txt"}) {
        Put(snaps + "/" + id + rel, "planted");
      }
      c.spoil(id);
    };
    Put("raw/a.txt", "original");
    exec_.Set("edit", Does([&] {
                Put("raw/a.txt", "edited");
                Put("out/new.txt", "new");
              }));

    const std::string done = std::string(c.name) + "u";
    Job job = MakeJob(done, {MakeStep("s1", {"edit"}, "out/new.txt")});
    job.grant.sources = {"raw/a.txt"};
    ASSERT_TRUE(engine_.Submit(Context(), job));
    plant(done);
    UndoResult r;
    auto st = engine_.Undo(done, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.refusal(done) +
                                        "; out/new.txt, raw/a.txt stay as the job left them; "
                                        "nothing was undone");
    EXPECT_THAT(r.removed, IsEmpty());
    EXPECT_THAT(r.restored, IsEmpty());
    EXPECT_EQ(Get("raw/a.txt"), "edited");
    EXPECT_EQ(Get("out/new.txt"), "new");
    EXPECT_FALSE(Exists("raw/planted.sh"));
    EXPECT_FALSE(store_.Load(done)->undone);

    const std::string next = std::string(c.name) + "s";
    plant(next);
    const size_t ran = exec_.Requests().size();
    Job refused = MakeJob(next, {MakeStep("s1", {"edit"})});
    refused.grant.sources = {"raw/a.txt"};
    st = engine_.Submit(Context(), refused);
    ASSERT_FALSE(st);
    EXPECT_EQ(refused.error, "snapshot: " + c.refusal(next));
    EXPECT_EQ(Get(snaps + "/" + next + "/raw/a.txt"), "planted");
    st = engine_.Resume(Context(), next);
    ASSERT_FALSE(st);
    EXPECT_EQ(store_.Load(next)->error, "snapshot: " + c.refusal(next));
    EXPECT_EQ(Get(snaps + "/" + next + "/raw/a.txt"), "planted");
    EXPECT_EQ(exec_.Requests().size(), ran);
  }
}

// An undo puts back what the job's own snapshot holds of its sources and outputs as
// recorded, and no other name found in its folder.
TEST_F(SnapshotTest, AnUndoPutsBackOnlyTheJobsOwnNames) {
  Put("raw/a.txt", "original");
  Put("raw/dir/b.txt", "b");
  exec_.Set("edit", Does([&] { Put("raw/a.txt", "edited"); }));
  Job job = MakeJob("on", {MakeStep("s1", {"edit"})});
  job.grant.sources = {"raw/a.txt", "raw/dir"};
  ASSERT_TRUE(engine_.Submit(Context(), job));
  for (const char* rel : {"raw/a.txt.sh", "raw/dirt/c.txt", "out/x.txt"}) {
    Put(".vesk-snapshots/on/" + std::string(rel), "not the job's");
  }
  UndoResult r;
  ASSERT_TRUE(engine_.Undo("on", r));
  EXPECT_THAT(r.restored, ElementsAre("raw/a.txt", "raw/dir/b.txt"));
  EXPECT_EQ(Get("raw/a.txt"), "original");
  for (const char* rel : {"raw/a.txt.sh", "raw/dirt/c.txt", "out/x.txt"}) EXPECT_FALSE(Exists(rel));
}

// A snapshot that cannot be read whole is an undo that cannot be made: its folder is a
// link, or a folder in it cannot be opened by an agent that is not root (here a thread
// without the file-access overrides). Nothing is removed, nothing is restored, and the job
// stays not undone, so that the user's file the job overwrote is not deleted as if the job
// had made it; once the folder is back the undo puts the file back.
TEST_F(SnapshotTest, AnUnreadableSnapshotFolderStopsTheUndoBeforeAnythingIsRemoved) {
  struct Case {
    const char* folder;
    bool linked;        // else closed (mode 000)
    std::string error;  // after the folder's absolute path
  };
  const std::string kStays = "; out/deep/report.txt stays as the job left it; nothing was undone";
  // A link in the place of a folder inside the snapshot would hide the copies it held.
  for (const Case& c : {Case{".vesk-snapshots", true, ": not a directory"},
                        Case{".vesk-snapshots/ul", true, ": not a directory"},
                        Case{".vesk-snapshots/ul/out/deep", false, ": permission denied"},
                        Case{".vesk-snapshots/ul/out/deep", true, ""}}) {
    SCOPED_TRACE(c.folder);
    std::filesystem::remove_all(Abs(".vesk-snapshots"));
    std::filesystem::remove_all(Abs("aside"));
    Put("out/deep/report.txt", "the user's");
    exec_.Set("overwrite", Does([&] { Put("out/deep/report.txt", "the job's"); }));
    Job job = MakeJob("ul", {MakeStep("s1", {"overwrite"}, "out/deep/report.txt")});
    ASSERT_TRUE(engine_.Submit(Context(), job));
    if (c.linked) {
      ASSERT_EQ(::rename(Abs(c.folder).c_str(), Abs("aside").c_str()), 0);
      Link(Abs("aside"), c.folder);
    } else {
      ASSERT_EQ(::chmod(Abs(c.folder).c_str(), 0), 0);
    }
    auto undo = [&](UndoResult& r) {
      Status st;
      std::thread([&] {
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
          ASSERT_TRUE(vesk::testing::DropEffectiveCapability(cap));
        }
        st = engine_.Undo("ul", r);
      }).join();
      return st;
    };

    UndoResult r;
    auto st = undo(r);
    ASSERT_FALSE(st);
    // A link in the place of a folder of the copies hides the copy the record names.
    EXPECT_EQ(st.error().message(), c.error.empty()
                                        ? "the snapshot of job ul lacks out/deep/report.txt (" +
                                              Abs(".vesk-snapshots/ul") + ")" + kStays
                                        : "open " + Abs(c.folder) + c.error + kStays);
    EXPECT_THAT(r.removed, IsEmpty());
    EXPECT_THAT(r.restored, IsEmpty());
    EXPECT_EQ(Get("out/deep/report.txt"), "the job's");
    EXPECT_FALSE(store_.Load("ul")->undone);

    if (c.linked) {
      ASSERT_EQ(::unlink(Abs(c.folder).c_str()), 0);
      ASSERT_EQ(::rename(Abs("aside").c_str(), Abs(c.folder).c_str()), 0);
    } else {
      ASSERT_EQ(::chmod(Abs(c.folder).c_str(), 0700), 0);
    }
    ASSERT_TRUE(undo(r)) << st.error().message();
    EXPECT_THAT(r.restored, ElementsAre("out/deep/report.txt"));
    EXPECT_EQ(Get("out/deep/report.txt"), "the user's");
  }
}

TEST_F(SnapshotTest, SourceFolderKeepsFilesOnly) {
  Put("raw/proj/b.txt", "b");
  Put("raw/proj/a/x.txt", "x");
  Put("secret.txt", "inside but not named");
  ASSERT_TRUE(MkdirAll(Abs("raw/proj/empty/deeper")));
  Link("../../secret.txt", "raw/proj/link-in");
  Link("/etc/hostname", "raw/proj/link-out");
  Link("a", "raw/proj/link-dir");
  ASSERT_EQ(::mkfifo(Abs("raw/proj/pipe").c_str(), 0600), 0);

  Job job = MakeJob("walk", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"raw/proj", " ", "raw/proj/", "missing/file"};
  ASSERT_TRUE(engine_.Submit(Context(), job)) << job.error;
  EXPECT_THAT(Snapshot("walk"), ElementsAre("raw/proj/a/x.txt", "raw/proj/b.txt"));

  Put("raw/proj/b.txt", "changed");
  UndoResult r;
  ASSERT_TRUE(engine_.Undo("walk", r));
  EXPECT_THAT(r.restored, ElementsAre("raw/proj/a/x.txt", "raw/proj/b.txt"));
  EXPECT_EQ(Get("raw/proj/b.txt"), "b");
  EXPECT_TRUE(IsLink("raw/proj/link-in"));
}

TEST_F(SnapshotTest, SourceThatIsItselfALink) {
  Put("raw/real.mp4", "real bytes");
  Put("raw/dir/f", "f");
  Link("real.mp4", "raw/clip-link");
  Link("/etc/hostname", "raw/out-link");
  Link("dir", "raw/dir-link");
  Link("nowhere", "raw/dangling");
  ASSERT_EQ(::mkfifo(Abs("raw/fifo").c_str(), 0600), 0);

  Job job = MakeJob("ln", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"raw/clip-link", "raw/out-link", "raw/dir-link", "raw/dangling", "raw/fifo"};
  ASSERT_TRUE(engine_.Submit(Context(), job)) << job.error;
  // What a link leads to inside the workspace is kept under the link's own path; everything else
  // is skipped.
  EXPECT_THAT(Snapshot("ln"), ElementsAre("raw/clip-link", "raw/dir-link/f"));
  std::string kept;
  ASSERT_TRUE(ReadFile(Abs(".vesk-snapshots/ln/raw/clip-link")).map([&](auto s) { kept = s; }));
  EXPECT_EQ(kept, "real bytes");
}

TEST_F(SnapshotTest, RestoreReplacesAPlantedLinkInsteadOfFollowingIt) {
  Put("raw/a.mp4", "the user's original");
  Put("out/report.txt", "report v1");
  exec_.Set("plant", Does([&] {
              std::filesystem::remove(Abs("out/report.txt"));
              Link("../raw/a.mp4", "out/report.txt");
              Link("../raw/a.mp4", "out/new-link");
            }));
  Job job = MakeJob(
      "pl", {MakeStep("s1", {"plant"}, "out/report.txt"), MakeStep("s2", {"ok"}, "out/new-link")});
  ASSERT_TRUE(engine_.Submit(Context(), job));

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("pl", r));
  EXPECT_THAT(r.removed, ElementsAre("out/new-link"));
  EXPECT_THAT(r.restored, ElementsAre("out/report.txt"));
  EXPECT_FALSE(IsLink("out/report.txt"));
  EXPECT_EQ(Get("out/report.txt"), "report v1");
  EXPECT_FALSE(Exists("out/new-link"));
  EXPECT_EQ(Get("raw/a.mp4"), "the user's original");
}

TEST_F(SnapshotTest, SnapshotReplacesWhatWasPlantedInItsFolder) {
  // Left in the snapshot folder by a run that could write there: a hard link to the
  // user's original, a FIFO and a link. The copy replaces each; none is written through
  // or opened (a FIFO would block the job for good).
  Put("raw/a.jpg", "the user's original");
  Put("raw/b.jpg", "b");
  Put("raw/c.jpg", "c");
  ASSERT_TRUE(MkdirAll(Abs(".vesk-snapshots/hp/raw")));
  ASSERT_EQ(::link(Abs("raw/a.jpg").c_str(), Abs(".vesk-snapshots/hp/raw/a.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo(Abs(".vesk-snapshots/hp/raw/b.jpg").c_str(), 0600), 0);
  Link("../../../raw/a.jpg", ".vesk-snapshots/hp/raw/c.jpg");

  Job job = MakeJob("hp", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"raw/a.jpg", "raw/b.jpg", "raw/c.jpg"};
  ASSERT_TRUE(engine_.Submit(Context(), job)) << job.error;
  EXPECT_EQ(Get("raw/a.jpg"), "the user's original");
  EXPECT_EQ(Get(".vesk-snapshots/hp/raw/a.jpg"), "the user's original");
  EXPECT_EQ(Get(".vesk-snapshots/hp/raw/b.jpg"), "b");
  EXPECT_FALSE(IsLink(".vesk-snapshots/hp/raw/c.jpg"));
  EXPECT_EQ(Get(".vesk-snapshots/hp/raw/c.jpg"), "c");
  struct stat st;
  ASSERT_EQ(::stat(Abs("raw/a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(SnapshotTest, RestoreNeverWritesThroughALinkedFolder) {
  Put("out/sub/r.txt", "v1");
  exec_.Set("swap", Does([&] {
              std::filesystem::remove_all(Abs("out/sub"));
              Link("../raw", "out/sub");
            }));
  Job job = MakeJob("pf", {MakeStep("s1", {"swap"}, "out/sub/r.txt")});
  ASSERT_TRUE(engine_.Submit(Context(), job));

  UndoResult r;
  auto st = engine_.Undo("pf", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      Abs("out/sub") +
          " is a link that job pf's snapshot did not follow (it was made or pointed elsewhere "
          "since), so out/sub/r.txt is not put back; out/sub/r.txt stays as the job left it; "
          "nothing "
          "was undone");
  EXPECT_THAT(r.restored, IsEmpty());
  EXPECT_FALSE(Exists("raw/r.txt"));
  EXPECT_FALSE(store_.Load("pf")->undone);
}

TEST_F(SnapshotTest, UndoNeverDeletesOriginalsOrSnapshots) {
  Put("raw/a.mp4", "original");
  Put("inbox/b.pdf", "mail");
  Put(".vesk-snapshots/other/keep", "other job's copy");
  struct Case {
    std::string output_dir;
    std::string artifact;
  } cases[] = {{"raw", "raw/a.mp4"},
               {"inbox", "inbox/b.pdf"},
               {".vesk-snapshots", ".vesk-snapshots/other/keep"},
               {"out", "out/../raw/a.mp4"}};
  int n = 0;
  for (const auto& c : cases) {
    Job job = MakeJob("pr" + std::to_string(n++), {MakeStep("s1", {"ok"})});
    job.state = "done";
    job.grant.output_dir = c.output_dir;
    job.artifacts = {{c.artifact, 8, "s1"}};
    job.snapshot.emplace();
    ASSERT_TRUE(store_.Save(job));
    UndoResult r;
    ASSERT_TRUE(engine_.Undo(job.id, r));
    EXPECT_THAT(r.removed, IsEmpty()) << c.artifact;
  }
  EXPECT_EQ(Get("raw/a.mp4"), "original");
  EXPECT_EQ(Get("inbox/b.pdf"), "mail");
  EXPECT_EQ(Get(".vesk-snapshots/other/keep"), "other job's copy");
}

TEST_F(SnapshotTest, UndoWithoutSnapshotRemovesOutputsOnly) {
  exec_.Set("make", Does([&] {
              Put("out/one.txt", "1");
              ASSERT_TRUE(MkdirAll(Abs("out/folder")));
            }));
  Job job =
      MakeJob("ns", {MakeStep("s1", {"make"}, "out/one.txt"), MakeStep("s2", {"ok"}, "out/folder"),
                     MakeStep("s3", {"ok"}, "out/none")});
  ASSERT_TRUE(engine_.Submit(Context(), job));
  EXPECT_FALSE(Exists(".vesk-snapshots/ns"));
  ASSERT_EQ(job.artifacts.size(), 2u);  // a missing output adds none

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("ns", r));
  EXPECT_THAT(r.removed, ElementsAre("out/one.txt"));
  EXPECT_THAT(r.restored, IsEmpty());
  EXPECT_TRUE(Exists("out/folder"));  // folders stay
}

TEST_F(SnapshotTest, DiskBudgets) {
  Put("raw/ten", "0123456789");
  Job one = MakeJob("d1", {MakeStep("s1", {"ok"})});
  one.grant.sources = {"raw/ten"};
  one.grant.max_disk_bytes = 5;
  auto st = engine_.Submit(Context(), one);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshots exceeded the granted disk budget (10 > 5 bytes)");
  EXPECT_EQ(one.error, st.error().message());
  EXPECT_THAT(Snapshot("d1"), ElementsAre("raw/ten"));  // the copy stays
  EXPECT_TRUE(exec_.Requests().empty());
  // The record says the snapshot is not whole, so a resumption takes it again and meets
  // the budget again, running nothing.
  EXPECT_TRUE(store_.Load("d1")->snapshot_incomplete);
  st = engine_.Resume(Context(), "d1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "snapshots exceeded the granted disk budget (10 > 5 bytes)");
  EXPECT_TRUE(exec_.Requests().empty());

  // The copy stops after the file that crosses the budget; that file is kept whole.
  Put("raw/four", "4444");
  Put("raw/three", "333");
  Job two = MakeJob("d2", {MakeStep("s1", {"ok"})});
  two.grant.sources = {"raw/four", "raw/ten", "raw/three"};
  two.grant.max_disk_bytes = 5;
  st = engine_.Submit(Context(), two);
  EXPECT_EQ(st.error().message(), "snapshots exceeded the granted disk budget (14 > 5 bytes)");
  EXPECT_THAT(Snapshot("d2"), ElementsAre("raw/four", "raw/ten"));

  // Outputs: the artifact stays listed, the step is not counted as done.
  exec_.Set("big", Does([&] { Put("out/big", "0123456789"); }));
  Job three = MakeJob("d3", {MakeStep("s1", {"big"}, "out/big")});
  three.grant.max_disk_bytes = 5;
  log_.events.clear();
  st = engine_.Submit(Context(), three);
  EXPECT_EQ(st.error().message(), "outputs exceeded the granted disk budget (10 > 5 bytes)");
  EXPECT_EQ(three.state, "failed");
  EXPECT_EQ(three.steps_done, 0);
  EXPECT_THAT(three.step_results, IsEmpty());
  ASSERT_EQ(three.artifacts.size(), 1u);
  EXPECT_EQ(log_.events.back().p.state, "failed");
  EXPECT_EQ(log_.events.back().p.step_id, "s1");
  EXPECT_EQ(log_.events.back().p.artifacts.size(), 1u);
}

TEST_F(SnapshotTest, SnapshotErrorsFailTheSubmission) {
  Link("/etc", "escape");
  Job job = MakeJob("se", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"escape/passwd"};
  auto st = engine_.Submit(Context(), job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "path escapes workspace");
  EXPECT_EQ(job.error, "snapshot: path escapes workspace");
  EXPECT_EQ(log_.Events().back().note, "snapshot: path escapes workspace");

  // Naming the snapshot folder as a source copies nothing into itself.
  Put(".vesk-snapshots/x/y", "y");
  Job self = MakeJob("self", {MakeStep("s1", {"ok"})});
  self.grant.sources = {".vesk-snapshots"};
  ASSERT_TRUE(engine_.Submit(Context(), self));
  EXPECT_THAT(Snapshot("self"), IsEmpty());
}

TEST_F(SnapshotTest, ASnapshotCutShortIsNotedAndTakenAgainOnResume) {
  Put("raw/a.txt", "alpha");
  Put("raw/b.txt", "bravo");
  // The copy of b.txt cannot take its place (a folder stands there).
  std::filesystem::create_directories(Abs(".vesk-snapshots/sc/raw/b.txt/in-the-way"));
  Job job = MakeJob("sc", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"raw/a.txt", "raw/b.txt"};
  auto st = engine_.Submit(Context(), job);
  ASSERT_FALSE(st);
  EXPECT_EQ(job.error,
            "snapshot: open " + Abs(".vesk-snapshots/sc/raw/b.txt") + ": is a directory");
  auto stored = store_.Load("sc");
  EXPECT_TRUE(stored->snapshot_incomplete);
  EXPECT_EQ(stored->state, "failed");
  EXPECT_THAT(stored->Encode(), ::testing::HasSubstr("\"snapshot_incomplete\": true"));
  EXPECT_TRUE(exec_.Requests().empty());

  // Still in the way: the resumption fails the same way and runs nothing.
  st = engine_.Resume(Context(), "sc");
  ASSERT_FALSE(st);
  EXPECT_TRUE(store_.Load("sc")->snapshot_incomplete);
  EXPECT_TRUE(exec_.Requests().empty());

  std::filesystem::remove_all(Abs(".vesk-snapshots/sc/raw/b.txt"));
  ASSERT_TRUE(engine_.Resume(Context(), "sc"));
  stored = store_.Load("sc");
  EXPECT_EQ(stored->state, "done");
  EXPECT_FALSE(stored->snapshot_incomplete);
  EXPECT_THAT(stored->Encode(), ::testing::Not(::testing::HasSubstr("snapshot_incomplete")));
  EXPECT_THAT(Snapshot("sc"), ElementsAre("raw/a.txt", "raw/b.txt"));
  EXPECT_EQ(Get(".vesk-snapshots/sc/raw/b.txt"), "bravo");
}

TEST_F(SnapshotTest, AQueuedRecordThatNothingRunsIsResumedAsInterruptedWithItsSnapshot) {
  // What a run leaves when neither its snapshot nor its outcome could be saved.
  Put("raw/a.txt", "alpha");
  Job job = MakeJob("q1", {MakeStep("s1", {"ok"})});
  job.grant.sources = {"raw/a.txt"};
  job.state = "queued";
  job.snapshot_incomplete = true;
  ASSERT_TRUE(store_.Save(job));
  log_.events.clear();
  ASSERT_TRUE(engine_.Resume(Context(), "q1"));
  EXPECT_EQ(store_.Load("q1")->state, "done");
  EXPECT_THAT(Snapshot("q1"), ElementsAre("raw/a.txt"));
  EXPECT_EQ(log_.Events().front().note, "resuming");
}

TEST_F(SnapshotTest, UndoSkipsTemporaryFilesAndNamesWhatItCouldNotRestore) {
  Put("raw/a.txt", "alpha");
  Put("raw/b.txt", "bravo");
  Put("raw/c.txt", "charlie");
  exec_.Set("edit", Does([&] {
              Put("raw/a.txt", "A");
              Put("raw/c.txt", "C");
            }));
  Job job = MakeJob("ur", {MakeStep("s1", {"edit"})});
  job.grant.sources = {"raw"};
  ASSERT_TRUE(engine_.Submit(Context(), job));
  // A copy that kill -9 cut short, and a folder where two originals belong.
  Put(".vesk-snapshots/ur/raw/.b.txt.vesk-tmp-0123456789abcdef", "br");
  ASSERT_TRUE(std::filesystem::remove(Abs("raw/b.txt")));
  std::filesystem::create_directories(Abs("raw/b.txt/x"));
  ASSERT_TRUE(std::filesystem::remove(Abs("raw/c.txt")));
  std::filesystem::create_directories(Abs("raw/c.txt/x"));

  // Found before anything is put back: nothing is.
  UndoResult r;
  auto st = engine_.Undo("ur", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            Abs("raw/b.txt") +
                " is a folder now, so raw/b.txt is not put back; raw/a.txt, raw/b.txt, raw/c.txt "
                "stay as the job left them; nothing was undone");
  EXPECT_THAT(r.restored, IsEmpty());
  EXPECT_EQ(Get("raw/a.txt"), "A");
  EXPECT_FALSE(store_.Load("ur")->undone);

  std::filesystem::remove_all(Abs("raw/b.txt"));
  std::filesystem::remove_all(Abs("raw/c.txt"));
  ASSERT_TRUE(engine_.Undo("ur", r));
  EXPECT_THAT(r.restored, ElementsAre("raw/a.txt", "raw/b.txt", "raw/c.txt"));
  EXPECT_EQ(Get("raw/a.txt"), "alpha");
  EXPECT_EQ(Get("raw/b.txt"), "bravo");
  EXPECT_EQ(Get("raw/c.txt"), "charlie");
  EXPECT_FALSE(Exists("raw/.b.txt.vesk-tmp-0123456789abcdef"));
}

// The record says what the snapshot holds: a copy that is gone, or that is not the agent's own
// file any more, refuses the undo (and a resumption) before anything is removed or put back,
// and the undo works once the copy is back. A record written before snapshots were recorded
// whose snapshot is gone is refused too, unless its snapshot never was whole (no step ran).
TEST_F(SnapshotTest, ASnapshotThatLacksWhatItsRecordSaysIsNeverTakenForAnEmptyOne) {
  const std::string copy = ".vesk-snapshots/lk/out/report.txt";
  const std::string holds = "the snapshot of job lk holds ";
  const std::string in_place = " in place of its copy of out/report.txt (" + Abs(copy) +
                               "); out/report.txt stays as the job left it; nothing was undone";
  const struct {
    const char* name;
    bool runs;
    std::function<void()> spoil;
    std::string refusal;
  } cases[] = {
      {"removed", true, [] {},
       "the snapshot of job lk lacks out/report.txt (" + Abs(".vesk-snapshots/lk") +
           "); out/report.txt stays as the job left it; nothing was undone"},
      {"a link", true, [&] { Link("/etc/hostname", copy); }, holds + "a link" + in_place},
      {"a folder", true, [&] { ASSERT_TRUE(MkdirAll(Abs(copy))); }, holds + "a folder" + in_place},
      {"theirs", ::geteuid() == 0,
       [&] {
         Put(copy, "planted");
         ASSERT_EQ(::chown(Abs(copy).c_str(), 65534, 65534), 0);
       },
       holds + "a file of another user " + safe::OwnerText(65534) + in_place},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.runs) continue;
    std::filesystem::remove_all(Abs(".vesk-snapshots"));
    Put("out/report.txt", "the user's");
    exec_.Set("overwrite", Does([&] { Put("out/report.txt", "the job's"); }));
    Job job = MakeJob("lk", {MakeStep("s1", {"overwrite"}, "out/report.txt")});
    ASSERT_TRUE(engine_.Submit(Context(), job));
    ASSERT_TRUE(std::filesystem::remove(Abs(copy)));
    c.spoil();

    UndoResult r;
    auto st = engine_.Undo("lk", r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.refusal);
    EXPECT_THAT(r.removed, IsEmpty());
    EXPECT_THAT(r.restored, IsEmpty());
    EXPECT_EQ(Get("out/report.txt"), "the job's");
    EXPECT_FALSE(store_.Load("lk")->undone);

    std::filesystem::remove_all(Abs(copy));
    Put(copy, "the user's");
    ASSERT_TRUE(engine_.Undo("lk", r));
    EXPECT_THAT(r.restored, ElementsAre("out/report.txt"));
    EXPECT_EQ(Get("out/report.txt"), "the user's");
  }

  // A resumption checks as the undo does, and runs nothing.
  Put("raw/a.txt", "alpha");
  exec_.Set("fails", Exits(1));
  Job resumed = MakeJob("rs", {MakeStep("s1", {"fails"}), MakeStep("s2", {"ok"})});
  resumed.grant.sources = {"raw/a.txt"};
  ASSERT_FALSE(engine_.Submit(Context(), resumed));
  ASSERT_TRUE(std::filesystem::remove(Abs(".vesk-snapshots/rs/raw/a.txt")));
  exec_.Set("fails", Exits(0));
  const size_t ran = exec_.Requests().size();
  auto st = engine_.Resume(Context(), "rs");
  ASSERT_FALSE(st);
  EXPECT_EQ(store_.Load("rs")->error,
            "snapshot: the snapshot of job rs lacks raw/a.txt (" + Abs(".vesk-snapshots/rs") + ")");
  EXPECT_EQ(exec_.Requests().size(), ran);

  // Older records without a snapshot folder: one whose "<id>.kept" shows it copied something is
  // refused, naming the outputs it leaves; one that copied nothing (or never was whole) has its
  // outputs removed.
  struct Old {
    const char* id;
    bool incomplete, marked;
  };
  for (const Old& o : {Old{"oi", true, false}, Old{"on", false, false}, Old{"ow", false, true}}) {
    SCOPED_TRACE(o.id);
    Job old = MakeJob(o.id, {MakeStep("s1", {"ok"}, "out/old.txt")});
    old.state = "done";
    old.snapshot_incomplete = o.incomplete;
    old.artifacts = {Artifact{"out/old.txt", 3, "s1"}};
    ASSERT_TRUE(store_.Save(old));
    Put("out/old.txt", "old");
    if (o.marked) Put(std::string(".vesk-snapshots/") + o.id + ".kept", "");
    UndoResult r;
    st = engine_.Undo(old.id, r);
    if (!o.marked) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_FALSE(Exists("out/old.txt"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "the snapshot of job ow is missing (" + Abs(".vesk-snapshots/ow") +
                    "); out/old.txt stays as the job left it; check by hand; nothing was undone");
      EXPECT_EQ(Get("out/old.txt"), "old");
    }
  }
}

// An undo removes and writes only in the folders the job used where others could have put
// another in their place: a folder on the way that is another by the undo (exchanged with another
// folder, here of the user's) in a folder others may write refuses it, naming the folder, with
// nothing removed from or written into the folder that has its name, whether the folder was there
// before the job (a source's) or made by a step (an output's). Put back, the undo works.
TEST_F(SnapshotTest, AnUndoTouchesNoFolderButTheOnesTheJobUsed) {
  for (const char* folder : {"out/kept", "out/made"}) {
    SCOPED_TRACE(folder);
    std::filesystem::remove_all(Abs("out"));
    Put("out/kept/r.txt", "the user's");
    Put("out/other/r.txt", "other");
    Put("out/other/a.txt", "other a");
    exec_.Set("work", Does([&] {
                Put("out/kept/r.txt", "the job's");
                Put("out/made/a.txt", "made");
              }));
    const std::string id = std::string("ex") + (folder[4] == 'k' ? "k" : "m");
    Job job = MakeJob(id, {MakeStep("s1", {"work"}, "out/made/a.txt")});
    job.grant.sources = {"out/kept/r.txt"};
    ASSERT_TRUE(engine_.Submit(Context(), job));
    ASSERT_EQ(::chmod(Abs("out").c_str(), 0777), 0);
    auto exchange = [&] {
      ASSERT_EQ(::renameat2(AT_FDCWD, Abs(folder).c_str(), AT_FDCWD, Abs("out/other").c_str(),
                            RENAME_EXCHANGE),
                0);
    };
    exchange();

    UndoResult r;
    auto st = engine_.Undo(id, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              Abs(folder) + " is not the folder job " + id +
                  " used (it was moved or replaced since the job's snapshot); out/kept/r.txt, "
                  "out/made/a.txt stay as the job left them; nothing was undone");
    EXPECT_EQ(Get(std::string(folder) + "/r.txt"), "other");
    EXPECT_EQ(Get(std::string(folder) + "/a.txt"), "other a");
    EXPECT_FALSE(store_.Load(id)->undone);

    exchange();
    ASSERT_TRUE(engine_.Undo(id, r));
    EXPECT_THAT(r.removed, ElementsAre("out/made/a.txt"));
    EXPECT_THAT(r.restored, ElementsAre("out/kept/r.txt"));
    EXPECT_EQ(Get("out/kept/r.txt"), "the user's");
    EXPECT_EQ(Get("out/other/a.txt"), "other a");
  }
}

// A record older than the agent's record of the folders a job used cannot tell whether a
// folder on the way is the one the job used: where another account could have put another in
// its place (a folder others may write holds it), the undo is refused, naming both.
TEST_F(SnapshotTest, AnOlderRecordIsNotUndoneThroughAFolderOthersMayWrite) {
  Put("out/pub/mine/r.txt", "the user's");
  exec_.Set("edit", Does([&] { Put("out/pub/mine/r.txt", "the job's"); }));
  Job job = MakeJob("op", {MakeStep("s1", {"edit"})});
  job.grant.sources = {"out/pub/mine/r.txt"};
  ASSERT_TRUE(engine_.Submit(Context(), job));
  ForgetWhatTheSnapshotHolds(store_, "op");
  ASSERT_EQ(::chmod(Abs("out/pub").c_str(), 0777), 0);

  UndoResult r;
  auto st = engine_.Undo("op", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      Abs("out/pub") + " can be written by other users (mode 0777), so " + Abs("out/pub/mine") +
          " may not be the folder job op used (its record, older than the agent's record of "
          "the folders a job used, cannot tell); if " +
          Abs("out/pub/mine") + " holds only what job op made, run chmod +t " + Abs("out/pub") +
          " (or chmod go-w " + Abs("out/pub") +
          " if nobody else needs to write in it), then undo the job again; out/pub/mine/r.txt "
          "stays as the job left it; nothing was undone");
  EXPECT_EQ(Get("out/pub/mine/r.txt"), "the job's");

  // Either command of the advice lets the undo through, and the sticky bit keeps the others'
  // access to the folder.
  for (mode_t mode : {01777, 0755}) {
    ASSERT_EQ(::chmod(Abs("out/pub").c_str(), mode), 0);
    Put("out/pub/mine/r.txt", "the job's");
    ASSERT_TRUE(engine_.Undo("op", r)) << std::oct << mode;
    EXPECT_EQ(Get("out/pub/mine/r.txt"), "the user's");
    auto again = store_.Load("op");  // to be undone once more
    ASSERT_TRUE(again);
    again->undone = false;
    ASSERT_TRUE(store_.Save(*again));
  }
}

// The workspace's file system may be numbered anew between a job and its undo (a restart, a
// drive mounted again): the folders are the same ones, and the undo works.
TEST_F(SnapshotTest, AnUndoAfterTheWorkspacesDeviceWasNumberedAnew) {
  Put("out/deep/r.txt", "the user's");
  exec_.Set("edit", Does([&] { Put("out/deep/r.txt", "the job's"); }));
  Job job = MakeJob("dn", {MakeStep("s1", {"edit"}, "out/deep/r.txt")});
  ASSERT_TRUE(engine_.Submit(Context(), job));
  auto stored = store_.Load("dn");
  ASSERT_TRUE(stored && stored->snapshot);
  for (auto& f : stored->snapshot->folders) f.dev += 4096;
  ASSERT_TRUE(store_.Save(*stored));

  UndoResult r;
  ASSERT_TRUE(engine_.Undo("dn", r));
  EXPECT_THAT(r.restored, ElementsAre("out/deep/r.txt"));
  EXPECT_EQ(Get("out/deep/r.txt"), "the user's");
}

// What fails after the first change (here a folder that cannot be written, where a file belongs)
// leaves the job undoable, and the reply names what is undone and what is not; a second undo
// finishes the work, finding the output removed already.
TEST_F(SnapshotTest, AnUndoCutShortIsFinishedByTheNext) {
  Put("raw/a.txt", "alpha");
  Put("raw/ro/b.txt", "bravo");
  exec_.Set("edit", Does([&] {
              Put("raw/a.txt", "A");
              Put("raw/ro/b.txt", "B");
              Put("out/new.txt", "new");
            }));
  Job job = MakeJob("cs", {MakeStep("s1", {"edit"}, "out/new.txt")});
  job.grant.sources = {"raw/a.txt", "raw/ro/b.txt"};
  ASSERT_TRUE(engine_.Submit(Context(), job));
  ASSERT_EQ(::chmod(Abs("raw/ro").c_str(), 0555), 0);
  UndoResult r;
  Status st;
  std::thread([&] {
    ASSERT_TRUE(vesk::testing::DropEffectiveCapability(CAP_DAC_OVERRIDE));
    st = engine_.Undo("cs", r);
  }).join();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::MatchesRegex("the undo of job cs is not finished: raw/ro/b.txt was not "
                                      "undone \\(.*permission denied\\); undone so far: "
                                      "out/new.txt, raw/a.txt; undo the job again to finish"));
  EXPECT_THAT(r.removed, ElementsAre("out/new.txt"));
  EXPECT_EQ(Get("raw/a.txt"), "alpha");
  EXPECT_EQ(Get("raw/ro/b.txt"), "B");
  EXPECT_FALSE(store_.Load("cs")->undone);

  ASSERT_EQ(::chmod(Abs("raw/ro").c_str(), 0755), 0);
  ASSERT_TRUE(engine_.Undo("cs", r));
  EXPECT_THAT(r.removed, IsEmpty());
  EXPECT_THAT(r.restored, ElementsAre("raw/a.txt", "raw/ro/b.txt"));
  EXPECT_EQ(Get("raw/ro/b.txt"), "bravo");
  EXPECT_TRUE(store_.Load("cs")->undone);
}

// A source the job did not touch is left as it is: its inode, hard links and times.
TEST_F(SnapshotTest, AnUntouchedSourceIsLeftAsItIs) {
  Put("raw/same.txt", "same");
  Put("raw/edited.txt", "before");
  ASSERT_EQ(::link(Abs("raw/same.txt").c_str(), Abs("raw/same-link.txt").c_str()), 0);
  exec_.Set("edit", Does([&] { Put("raw/edited.txt", "after!"); }));
  Job job = MakeJob("ut", {MakeStep("s1", {"edit"})});
  job.grant.sources = {"raw/same.txt", "raw/edited.txt"};
  struct stat before;
  ASSERT_EQ(::stat(Abs("raw/same.txt").c_str(), &before), 0);
  ASSERT_TRUE(engine_.Submit(Context(), job));
  UndoResult r;
  ASSERT_TRUE(engine_.Undo("ut", r));
  EXPECT_THAT(r.restored, ElementsAre("raw/edited.txt", "raw/same.txt"));
  EXPECT_EQ(Get("raw/edited.txt"), "before");
  struct stat after;
  ASSERT_EQ(::stat(Abs("raw/same.txt").c_str(), &after), 0);
  EXPECT_EQ(
      std::tie(after.st_ino, after.st_nlink, after.st_ctim.tv_nsec, after.st_mtim.tv_nsec),
      std::tie(before.st_ino, before.st_nlink, before.st_ctim.tv_nsec, before.st_mtim.tv_nsec));
}

// The user's own links and folders a step rebuilds, in a folder only the user may write: each
// job is undone whole, the links left as links; where the snapshot's way is not there any more
// (a link pointed elsewhere), the undo refuses before it changes anything.
TEST_F(SnapshotTest, TheUsersLinksAndRebuiltFoldersAreUndone) {
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> sources;
    std::string output;
    std::function<void()> step;
    std::string refusal;  // empty: undone
  };
  const std::vector<Case> cases = {
      {"a link named as an output",
       [&] {
         Put("out/l1/v3.txt", "V3");
         Link("v3.txt", "out/l1/current.txt");
       },
       {},
       "out/l1/current.txt",
       [&] { Put("out/l1/v3.txt", "job"); },
       ""},
      {"a folder link on the way",
       [&] {
         Put("out/l2/proj/a.txt", "A");
         Link("out/l2/proj", "l2cur");
       },
       {"l2cur/a.txt"},
       "out/l2/proj/n.txt",
       [&] {
         Put("out/l2/proj/a.txt", "job");
         Put("out/l2/proj/n.txt", "new");
       },
       ""},
      {"a folder moved over its own",
       [&] { Put("out/l3/f/a.txt", "A"); },
       {"out/l3/f"},
       "out/l3/f/b.txt",
       [&] {
         Put("out/l3/f.new/a.txt", "job");
         Put("out/l3/f.new/b.txt", "b");
         std::filesystem::remove_all(Abs("out/l3/f"));
         std::filesystem::rename(Abs("out/l3/f.new"), Abs("out/l3/f"));
       },
       ""},
      {"a link pointed elsewhere by the step",
       [&] {
         Put("out/l4/proj/a.txt", "A");
         Put("out/l4/other/a.txt", "other");
         Link("out/l4/proj", "l4cur");
       },
       {"l4cur/a.txt"},
       "",
       [&] {
         Put("out/l4/proj/a.txt", "job");
         std::filesystem::remove(Abs("l4cur"));
         Link("out/l4/other", "l4cur");
       },
       "l4cur is a link that job l4's snapshot did not follow (it was made or pointed elsewhere "
       "since), so l4cur/a.txt is not put back; l4cur/a.txt stays as the job left it; nothing was "
       "undone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "l" + std::to_string(++n);
    c.before();
    auto tree = [&] {
      std::map<std::string, std::string> t;
      for (const char* top : {"out", "l2cur", "l4cur"}) {
        if (!Exists(top)) continue;
        t[top] = IsLink(top) ? "-> " + std::filesystem::read_symlink(Abs(top)).string() : "";
        if (IsLink(top)) continue;
        for (auto& e : std::filesystem::recursive_directory_iterator(Abs(top))) {
          const std::string rel = std::filesystem::relative(e.path(), ws_.Root()).string();
          t[rel] = e.is_symlink()     ? "-> " + std::filesystem::read_symlink(e.path()).string()
                   : e.is_directory() ? "folder"
                                      : Get(rel);
        }
      }
      return t;
    };
    const auto before = tree();
    exec_.Set("step", Does(c.step));
    Job job = MakeJob(id, {MakeStep("s1", {"step"}, c.output)});
    job.grant.sources = c.sources;
    ASSERT_TRUE(engine_.Submit(Context(), job));
    const auto changed = tree();
    UndoResult r;
    auto st = engine_.Undo(id, r);
    if (c.refusal.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(tree(), before);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), Abs(c.refusal));
      EXPECT_EQ(tree(), changed);
    }
  }
}

}  // namespace
}  // namespace vesk::jobs
