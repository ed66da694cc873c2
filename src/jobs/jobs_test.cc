// The job record, its grant checks and the store.
#include "jobs/jobs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "jobs/jobs_testing.h"
#include "jobs/names.h"
#include "testing/temp_dir.h"

namespace vesk::jobs {
namespace {

using testing::Does;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vesk::testing::TempDir;

// A named fixture over testing::EngineFixture; its exec_, dir_, store_ and engine_ members are
// used by the last test.
class NamesEngineTest : public testing::EngineFixture {};

// Letters, digits, '_' and '-' pass, up to 128 characters; at 129 characters, or with a slash,
// dot, space, non-ASCII byte, or when empty, the id is refused.
TEST(JobIDTest, Rules) {
  EXPECT_TRUE(ValidJobID("job_1-A"));
  EXPECT_TRUE(ValidJobID(std::string(128, 'a')));
  for (std::string bad :
       {std::string("a/b"), std::string("a.b"), std::string(), std::string(129, 'a'),
        std::string("j\xc3\xa9"), std::string("a b"), std::string("..")}) {
    EXPECT_FALSE(ValidJobID(bad)) << bad;
  }
}

TEST(NormTest, Forms) {
  // Whitespace is trimmed, a backslash becomes a slash, a leading slash is dropped and ".." is
  // resolved: "/a\b/../c" gives "a/c". Parents above the root vanish, and "", " / " and "." all
  // become empty.
  EXPECT_EQ(Norm("  /a\\b/../c \t"), "a/c");
  EXPECT_EQ(Norm("../../x"), "x");
  EXPECT_EQ(Norm("out//sub/./a.mp4"), "out/sub/a.mp4");
  EXPECT_EQ(Norm(""), "");
  EXPECT_EQ(Norm(" / "), "");
  EXPECT_EQ(Norm("."), "");
}

// Paths are normalized before they are checked. "out" itself is refused, "outx" refused (the
// prefix must end at a folder boundary), "out/../raw/a.mp4" is refused as "raw/a.mp4", and
// "out/a.mp4" is refused because it is a granted source. The blank source blocks nothing.
TEST(GrantTest, AllowsOutput) {
  Grant g;
  g.output_dir = "out";
  g.sources = {"out/a.mp4", " "};
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{"out/b.mp4", true},
               {"out/sub/a.mp4", true},
               {"out", false},
               {"outx/a.mp4", false},
               {"out/../raw/a.mp4", false},
               {"out/a.mp4", false},
               {"", false},
               {"/out/c", true},
               {"out\\d", true}};
  for (const auto& c : cases) {
    auto st = g.AllowsOutput(c.path);
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    if (!st) {
      // Every refusal carries kErrOutputNotGranted, so callers can tell it from other errors.
      EXPECT_TRUE(st.error().Is(kErrOutputNotGranted));
    }
  }
  // An output folder that normalizes to empty grants nothing at all, rather than every path.
  for (std::string dir : {"", "  ", "/", "."}) {
    g.output_dir = dir;
    EXPECT_FALSE(g.AllowsOutput("x/y")) << dir;
    EXPECT_FALSE(g.AllowsOutput("out/b")) << dir;
  }
}

TEST(GrantTest, CapabilityAndExpiry) {
  Grant g;
  // With no capabilities set, nothing is allowed; entries in the grant are trimmed before they are
  // compared.
  EXPECT_FALSE(g.AllowsCapability("exec.sandboxed"));
  g.capabilities = std::vector<std::string>{" exec.sandboxed "};
  EXPECT_TRUE(g.AllowsCapability("exec.sandboxed"));
  EXPECT_FALSE(g.AllowsCapability(" exec.sandboxed"));  // the asked capability is not trimmed
  // With no expiry set the grant never expires. With expiry 100, second 100 is still valid and 101
  // is expired: expiry is strictly after the stored second.
  EXPECT_FALSE(g.Expired(100));
  g.expires_at_unix = 100;
  EXPECT_FALSE(g.Expired(100));
  EXPECT_TRUE(g.Expired(101));
}

TEST(JobTest, StepResultsAndArtifacts) {
  Job j;
  // Setting index 3 on an empty list grows it to four, with empty results filling indexes 1 and 2.
  j.SetStepResult(0, {"a", "done", 0, ""});
  j.SetStepResult(3, {"d", "failed", 2, "x"});
  ASSERT_EQ(j.step_results.size(), 4u);
  EXPECT_EQ(j.step_results[1].id, "");
  EXPECT_EQ(j.step_results[2].state, "");
  EXPECT_EQ(j.step_results[3].exit_code, 2);
  j.AddArtifact({"out/a", 5, "s1"});
  j.AddArtifact({"out/b", 7, "s1"});
  // A repeated path replaces the earlier artifact in place, so out/a stays first with 9 bytes, two
  // artifacts remain, and the total is 9 + 7 = 16.
  j.AddArtifact({"out/a", 9, "s2"});
  ASSERT_EQ(j.artifacts.size(), 2u);
  EXPECT_EQ(j.artifacts[0].bytes, 9);
  EXPECT_EQ(j.ArtifactsBytes(), 16);

  // A failed job with 2 of 3 steps done is resumable and undoable but not cancelable. With all 3
  // done it is no longer resumable, and an unknown state is cancelable but not undoable.
  j.plan.steps = std::vector<Step>(3);
  j.state = "failed";
  j.steps_done = 2;
  EXPECT_TRUE(j.Resumable());
  EXPECT_TRUE(j.Undoable());
  EXPECT_FALSE(j.Cancelable());
  j.steps_done = 3;
  EXPECT_FALSE(j.Resumable());
  j.state = "weird";
  EXPECT_TRUE(j.Cancelable());
  EXPECT_FALSE(j.Undoable());
}

// Encode writes two-space indented JSON without a trailing newline. Absent steps and capabilities
// come out as null, while state, steps_done and both times are always written.
TEST(JobJsonTest, ExactFormAndNulls) {
  auto bare = Job::Decode(R"({"id":"j1"})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Encode(),
            "{\n"
            "  \"id\": \"j1\",\n"
            "  \"plan\": {\n"
            "    \"steps\": null\n"
            "  },\n"
            "  \"grant\": {\n"
            "    \"capabilities\": null\n"
            "  },\n"
            "  \"state\": \"\",\n"
            "  \"steps_done\": 0,\n"
            "  \"created_at_unix\": 0,\n"
            "  \"updated_at_unix\": 0\n"
            "}");

  // Empty lists that were present come back as [], not null, so absent and empty stay distinct
  // through a round trip.
  auto empty = Job::Decode(R"({"id":"j1","plan":{"steps":[]},"grant":{"capabilities":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->Encode(), ::testing::HasSubstr("\"steps\": []"));
  EXPECT_THAT(empty->Encode(), ::testing::HasSubstr("\"capabilities\": []"));

  const std::string full =
      "{\n"
      "  \"id\": \"j2\",\n"
      "  \"plan\": {\n"
      "    \"steps\": [\n"
      "      {\n"
      "        \"id\": \"s1\",\n"
      "        \"capability\": \"exec.sandboxed\",\n"
      "        \"argv\": [\n"
      "          \"sh\",\n"
      "          \"-c\",\n"
      "          \"echo \\u003ca\\u003e \\u0026\"\n"
      "        ],\n"
      "        \"dir\": \"raw\",\n"
      "        \"output\": \"out/a.txt\",\n"
      "        \"timeout_sec\": 5\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"grant\": {\n"
      "    \"capabilities\": [\n"
      "      \"exec.sandboxed\"\n"
      "    ],\n"
      "    \"sources\": [\n"
      "      \"raw/a\"\n"
      "    ],\n"
      "    \"output_dir\": \"out\",\n"
      "    \"max_runtime_sec\": 10,\n"
      "    \"max_disk_bytes\": 100,\n"
      "    \"expires_at_unix\": 1900000000\n"
      "  },\n"
      "  \"state\": \"failed\",\n"
      "  \"steps_done\": 1,\n"
      "  \"step_results\": [\n"
      "    {\n"
      "      \"id\": \"s1\",\n"
      "      \"state\": \"failed\",\n"
      "      \"exit_code\": -1,\n"
      "      \"error\": \"boom\"\n"
      "    }\n"
      "  ],\n"
      "  \"artifacts\": [\n"
      "    {\n"
      "      \"path\": \"out/a.txt\",\n"
      "      \"bytes\": 3,\n"
      "      \"step_id\": \"s1\"\n"
      "    }\n"
      "  ],\n"
      "  \"error\": \"boom\",\n"
      "  \"undone\": true,\n"
      "  \"undo_at_unix\": 7,\n"
      "  \"created_at_unix\": 5,\n"
      "  \"updated_at_unix\": 6\n"
      "}";
  auto j = Job::Decode(full);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->Encode(), full);
}

TEST(JobJsonTest, ReadingRules) {
  // Names matched without regard to case, unknown members ignored, null as missing.
  auto j = Job::Decode(
      R"({"ID":"x","Plan":{"Steps":[{"Id":"s","ARGV":["a"]},null]},"extra":1,"error":null,
          "Grant":{"Output_Dir":"out","capabilities":null},"steps_done":2})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->id, "x");
  // The null step entry still counts, so the plan holds two steps.
  ASSERT_EQ(j->plan.size(), 2u);
  EXPECT_THAT((*j->plan.steps)[0].argv, ElementsAre("a"));
  EXPECT_EQ(j->grant.output_dir, "out");
  EXPECT_FALSE(j->grant.capabilities.has_value());
  EXPECT_EQ(j->steps_done, 2);

  // Refused inputs: a root that is not an object, wrong member types, a fraction where an integer
  // is due, and truncated text.
  for (std::string bad :
       {R"([])", R"({"id":5})", R"({"plan":{"steps":{}}})", R"({"plan":{"steps":["s"]}})",
        R"({"steps_done":1.5})", R"({"grant":{"capabilities":"x"}})", R"({"undone":"yes"})", "{"}) {
    EXPECT_FALSE(Job::Decode(bad)) << bad;
  }
}

// What a snapshot holds is kept whole, identities with all 64 bits; a record without it (one
// written before it was kept) reads as one that says nothing.
TEST(JobJsonTest, WhatTheSnapshotHolds) {
  // ~uint64_t{0} is the largest 64-bit value; it survives the round trip only if device and inode
  // numbers are kept as whole integers.
  Job job;
  job.id = "s";
  job.snapshot.emplace();
  job.snapshot->copies = {{"out/a.txt", 65534, "", 0, 0, 0, 0, 0, 0},
                          {"raw/b", 0, "raw/real-b", ~uint64_t{0}, 7, 10, 11, 12, 0644}};
  job.snapshot->links = {{"raw/b", "real-b"}};
  job.snapshot->AddFolder({"out", 2049, ~uint64_t{0}, 1000, 0755});
  job.snapshot->AddFolder({"", 2049, 2, -1, 0});
  // AddFolder keeps the first entry for a path, so this one is dropped: two folders remain, and
  // "out" keeps dev 2049.
  job.snapshot->AddFolder({"out", 1, 1, -1, 0});  // recorded once
  auto back = Job::Decode(job.Encode());
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->snapshot);
  ASSERT_EQ(back->snapshot->copies.size(), 2u);
  EXPECT_EQ(back->snapshot->copies[0].path, "out/a.txt");
  EXPECT_EQ(back->snapshot->copies[0].uid, 65534);
  const SnapshotCopy& b = back->snapshot->copies[1];
  EXPECT_EQ(std::tie(b.real, b.dev, b.ino, b.size, b.mtime_ns, b.ctime_ns, b.mode),
            std::make_tuple(std::string("raw/real-b"), ~uint64_t{0}, uint64_t{7}, int64_t{10},
                            int64_t{11}, int64_t{12}, uint32_t{0644}));
  // Followed holds only for the link target that was recorded.
  EXPECT_TRUE(back->snapshot->Followed("raw/b", "real-b"));
  EXPECT_FALSE(back->snapshot->Followed("raw/b", "elsewhere"));
  ASSERT_EQ(back->snapshot->folders.size(), 2u);
  const FolderId* out = back->snapshot->Folder("out");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->dev, 2049u);
  EXPECT_EQ(out->ino, ~uint64_t{0});
  EXPECT_EQ(out->uid, 1000);
  EXPECT_EQ(out->mode, 0755u);
  EXPECT_EQ(back->snapshot->Folder("")->uid, -1);
  EXPECT_EQ(back->snapshot->Folder("raw"), nullptr);

  // A record with no snapshot member decodes with no snapshot, while a snapshot whose copies are
  // not a list fails the decode.
  auto old = Job::Decode(R"({"id":"o","state":"done"})");
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->snapshot);
  EXPECT_FALSE(Job::Decode(R"({"snapshot":{"copies":"x"}})"));

  // A member that does not say what the snapshot holds is damaged, and stays so when saved.
  auto damaged = Job::Decode(R"({"id":"d","snapshot":{"folders":[]}})");
  ASSERT_TRUE(damaged);
  ASSERT_TRUE(damaged->snapshot);
  EXPECT_TRUE(damaged->snapshot->damaged);
  EXPECT_TRUE(Job::Decode(damaged->Encode())->snapshot->damaged);
  EXPECT_FALSE(back->snapshot->damaged);
}

TEST(ProgressTest, Json) {
  // Members are step_index 1, steps_done 1, steps_total 3; the output is compact, and the empty
  // step_id, artifacts list and note are omitted.
  Progress p{"j", "running", 1, "s2", 1, 3, {}, ""};
  EXPECT_EQ(
      json::Write(p.ToJson()),
      R"({"job_id":"j","state":"running","step_index":1,"step_id":"s2","steps_done":1,"steps_total":3})");
  p.step_id.clear();
  // The artifact's empty step_id is left out of its object too.
  p.artifacts = {{"out/a", 4, ""}};
  p.note = "x";
  EXPECT_EQ(
      json::Write(p.ToJson()),
      R"({"job_id":"j","state":"running","step_index":1,"steps_done":1,"steps_total":3,"artifacts":[{"path":"out/a","bytes":4}],"note":"x"})");
}

class StoreTest : public ::testing::Test {
 protected:
  // dir_ and clock_ are declared before store_, so both exist when this initializer opens the
  // store; the fake clock makes updated_at_unix predictable.
  StoreTest() : store_(*Store::Open(dir_.Join("data/jobs"), &clock_)) {}
  TempDir dir_;
  FakeClock clock_;
  Store store_;
};

// The store folder is 0700 and each record 0600. A record's text is exactly Encode's output, and
// after a save only the one record file remains, with no temporary left.
TEST_F(StoreTest, SaveWritesPrivateWholeFile) {
  struct stat st;
  ASSERT_EQ(::stat(store_.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Job j = testing::MakeJob("job_1-A", {testing::MakeStep("s1", {"true"})});
  j.created_at_unix = 42;
  ASSERT_TRUE(store_.Save(j));
  EXPECT_EQ(j.updated_at_unix, UnixSeconds(clock_.Now()));
  std::string path = store_.dir() + "/job_1-A.json";
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, j.Encode());
  EXPECT_NE(text->back(), '\n');

  auto back = store_.Load("job_1-A");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), j.Encode());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_.dir()), {}), 1);
}

// An invalid id fails before anything changes: no file is written, updated_at_unix stays 0, and
// "../x" never reaches data/x.json.
TEST_F(StoreTest, InvalidIdsTouchNothing) {
  for (std::string id : {"a/b", "../x", "", "a.b"}) {
    Job j;
    j.id = id;
    auto st = store_.Save(j);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kErrInvalidJobID));
    EXPECT_EQ(st.error().message(), "invalid job id");
    EXPECT_EQ(j.updated_at_unix, 0);
    EXPECT_TRUE(store_.Load(id).error().Is(kErrInvalidJobID));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_.dir()), {}), 0);
  EXPECT_FALSE(PathExists(dir_.Join("data/x.json")));
}

// All returns records sorted by created_at_unix, a(10), c(20), b(30). It skips other files,
// unparsable JSON, invalid ids, in-progress .tmp saves and a folder named like a record.
TEST_F(StoreTest, AllSkipsWhatIsNotARecord) {
  for (auto [id, created] : {std::pair{"b", 30}, {"a", 10}, {"c", 20}}) {
    Job j;
    j.id = id;
    j.created_at_unix = created;
    ASSERT_TRUE(store_.Save(j));
  }
  dir_.WriteFile("data/jobs/notes.txt", "hello");
  dir_.WriteFile("data/jobs/y.json", "{not json");
  dir_.WriteFile("data/jobs/bad.id.json", R"({"id":"bad.id"})");
  dir_.WriteFile("data/jobs/d.json.0123.tmp", R"({"id":"d"})");  // a save in progress
  ASSERT_TRUE(MkdirAll(dir_.Join("data/jobs/x.json")));
  auto all = store_.All();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& j : *all) ids.push_back(j.id);
  EXPECT_THAT(ids, ElementsAre("a", "c", "b"));

  // Open fails when a path component is a file, and All fails when the folder has been removed
  // after opening.
  EXPECT_FALSE(Store::Open(dir_.Join("data/jobs/notes.txt/sub")));
  auto missing = *Store::Open(dir_.Join("gone"));
  std::filesystem::remove(dir_.Join("gone"));
  EXPECT_FALSE(missing.All());
}

TEST_F(StoreTest, RecoverMarksInFlightRecords) {
  for (auto [id, state] : {std::pair{"q", "queued"},
                           {"r", "running"},
                           {"d", "done"},
                           {"w", "weird"},
                           {"c", "cancelled"}}) {
    Job j;
    j.id = id;
    j.state = state;
    ASSERT_TRUE(store_.Save(j));
  }
  // queued, running and the unknown "weird" become interrupted and are counted (3); done and
  // cancelled are left as they were.
  auto n = store_.Recover();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  for (auto [id, state] : {std::pair{"q", "interrupted"},
                           {"r", "interrupted"},
                           {"d", "done"},
                           {"w", "interrupted"},
                           {"c", "cancelled"}}) {
    auto j = store_.Load(id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, state) << id;
    if (j->state == "interrupted") {
      EXPECT_EQ(j->error, "agent restarted while the job was in flight");
    }
  }
}

// Each writer uses an error of a different length (1000 to 1300 bytes), so a record mixed from two
// saves would fail to load. A missing file is tolerated because the reader may start before the
// first save.
TEST_F(StoreTest, ConcurrentSavesOfOneIdStayWhole) {
  // Two writers of one id (the gateway's handler and a still-running job) never share a
  // temporary file, and a reader always sees a whole record.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        Job j = testing::MakeJob("same", {testing::MakeStep("s", {"true"})});
        j.error = std::string(1000 + w * 100, 'x');
        if (!store_.Save(j)) ++bad;
      }
    });
  }
  std::jthread reader([&] {
    while (!stop) {
      auto j = store_.Load("same");
      if (!j && !j.error().IsNotExist()) ++bad;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(store_.dir()), {}), 1);
}

// Every name a record holds comes back byte for byte, through the text and through the store; a
// UTF-8 name is written as it always was, and only another one gets its bytes beside it.
TEST_F(StoreTest, EveryNameOfARecordComesBackByteForByte) {
  // Each name is stored as an artifact, a snapshot copy and a snapshot folder, so all three paths
  // through Encode are checked.
  const std::string names[] = {
      "src/caf\xe9.txt",           // Latin-1
      "d\xff\xfe/x",               // bytes that are never UTF-8, in a folder's name
      "a/\xed\xa0\x80",            // an encoded surrogate
      "a/cut\xf0\x9f",             // a sequence cut short
      "src/real\xEF\xBF\xBD.txt",  // U+FFFD itself
      "src/na\xc3\xafve.txt",      // UTF-8
  };
  Job j = testing::MakeJob("names", {testing::MakeStep("s1", {"true"})});
  j.snapshot.emplace();
  for (const auto& n : names) {
    j.artifacts.push_back({n, 1, "s1"});
    SnapshotCopy copy;
    copy.path = n;
    copy.uid = 7;
    j.snapshot->copies.push_back(copy);
    j.snapshot->AddFolder({n, 1, 2});
  }
  ASSERT_TRUE(store_.Save(j));
  const std::string text = j.Encode();
  // A name that is not UTF-8 is written with U+FFFD in place of each bad byte, followed by
  // path_hex holding its raw bytes. A valid UTF-8 name gets no path_hex.
  EXPECT_THAT(text, ::testing::HasSubstr("\"path\": \"src/caf\\ufffd.txt\",\n"
                                         "        \"path_hex\": \"7372632f636166e92e747874\",\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("6e61c3af7665")));  // naïve: text alone
  auto all = store_.All();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // Decoding the text, loading from the store and listing with All must each give back the exact
  // bytes and the same encoded text.
  for (const Job& back : {*Job::Decode(text), *store_.Load("names"), all->front()}) {
    ASSERT_TRUE(back.snapshot);
    ASSERT_EQ(back.artifacts.size(), std::size(names));
    ASSERT_EQ(back.snapshot->copies.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); ++i) {
      EXPECT_EQ(back.artifacts[i].path, names[i]);
      EXPECT_EQ(back.snapshot->copies[i].path, names[i]);
      EXPECT_TRUE(back.snapshot->copies[i].exact) << names[i];
      const FolderId* f = back.snapshot->Folder(names[i]);
      ASSERT_NE(f, nullptr) << names[i];
      EXPECT_EQ(f->path, names[i]);
    }
    EXPECT_EQ(back.Encode(), text);
  }
}

// A name an older version wrote (each byte that is not UTF-8 as U+FFFD, nothing beside it) is read
// as one that may stand for such bytes, and written again as it was; bytes beside a name that are
// not the hex of a name it shows are damaged, and ignored.
TEST(JobJsonTest, ANameOfAnOlderVersionIsKnownForWhatItIs) {
  // A record without path_hex: a name holding U+FFFD is read as inexact, while a plain ASCII name
  // is exact. A path_hex that is not hex, or that does not match the shown name, is ignored and
  // leaves the name inexact.
  auto old = Job::Decode(R"({"id":"o","snapshot":{
      "copies":[{"path":"src/caf\ufffd.txt","uid":1},{"path":"src/a.txt","uid":1},
                {"path":"x\ufffd","path_hex":"zz","uid":1},
                {"path":"y\ufffd","path_hex":"7aff","uid":1}],
      "folders":[{"path":"d\ufffd","dev":1,"ino":2}]}})");
  ASSERT_TRUE(old) << old.error().message();
  const auto& copies = old->snapshot->copies;
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[0].path, "src/caf\xEF\xBF\xBD.txt");
  EXPECT_FALSE(copies[0].exact);
  EXPECT_TRUE(copies[1].exact);
  EXPECT_FALSE(copies[2].exact);
  EXPECT_EQ(copies[3].path, "y\xEF\xBF\xBD");
  EXPECT_FALSE(copies[3].exact);
  // Inexact names are written back without path_hex, as they were read.
  EXPECT_THAT(old->Encode(), ::testing::Not(::testing::HasSubstr("_hex")));
  // Its folder is found under the name whole, for its identity to be compared.
  const FolderId* d = old->snapshot->Folder("d\xe9");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ino, 2u);
  // A folder recorded whole stands for no other name.
  Job now;
  now.snapshot.emplace();
  // A folder recorded exactly matches only its own bytes; the U+FFFD is not widened to other
  // bytes.
  now.snapshot->AddFolder({"d\xEF\xBF\xBD", 1, 2});
  auto back = Job::Decode(now.Encode());
  ASSERT_TRUE(back);
  EXPECT_NE(back->snapshot->Folder("d\xEF\xBF\xBD"), nullptr);
  EXPECT_EQ(back->snapshot->Folder("d\xe9"), nullptr);
  // A path_hex that is not a string fails the whole decode.
  EXPECT_FALSE(Job::Decode(R"({"snapshot":{"copies":[{"path":"a","path_hex":5}]}})"));
}

// The copy an older version's record names without the bytes that are not UTF-8 is taken only
// when the snapshot holds exactly one file it may be: each U+FFFD one such byte, or itself.
TEST(FindRecordedCopyTest, FindsTheOneCopyItMayBeAndRefusesWhereItCannotTell) {
  // An exact record returns its own path. Otherwise each U+FFFD may stand for one non-UTF-8 byte
  // or for itself, and the one matching regular file is returned; with no match the recorded path
  // comes back. Two or more matches are refused, listing the candidates sorted with their bytes
  // escaped, and the last argument is appended to the message.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string name;
    std::vector<std::string> files;  // in the snapshot; "name/" for a folder
    std::string recorded;
    bool exact;
    std::string want;  // the path found, or the refusal
  } cases[] = {
      {"unique",
       {"src/caf\xe9.txt", "src/cafe.txt"},
       "src/caf" + r + ".txt",
       false,
       "src/caf\xe9.txt"},
      {"one byte each", {"\xe9\xe9.txt", "\xe9.txt"}, r + r + ".txt", false, "\xe9\xe9.txt"},
      {"in a folder's name",
       {"d\xe9/a.txt", "d\xe8/b.txt"},
       "d" + r + "/a.txt",
       false,
       "d\xe9/a.txt"},
      {"none: as recorded",
       {"src/other.txt"},
       "src/caf" + r + ".txt",
       false,
       "src/caf" + r + ".txt"},
      {"a folder is no copy",
       {"caf\xe9.txt/", "caf\xe8.txt"},
       "caf" + r + ".txt",
       false,
       "caf\xe8.txt"},
      {"recorded whole",
       {"caf\xe9.txt", "caf" + r + ".txt"},
       "caf" + r + ".txt",
       true,
       "caf" + r + ".txt"},
      {"two",
       {"src/caf\xe9.txt", "src/caf\xe8.txt"},
       "src/caf" + r + ".txt",
       false,
       "the snapshot of job j holds 2 copies that its record's src/caf" + r +
           ".txt may name (the record, written by an earlier version, has U+FFFD in place of "
           "each byte of a name that is not UTF-8): SNAP/src/caf\\xe8.txt, SNAP/src/caf\\xe9.txt"
           "; nothing was undone"},
      {"U+FFFD itself, or a byte",
       {"caf\xe9.txt", "caf" + r + ".txt"},
       "caf" + r + ".txt",
       false,
       "the snapshot of job j holds 2 copies that its record's caf" + r +
           ".txt may name (the record, written by an earlier version, has U+FFFD in place of "
           "each byte of a name that is not UTF-8): SNAP/caf\\xe9.txt, SNAP/caf" +
           r + ".txt; nothing was undone"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) {
      if (f.back() == '/') {
        std::filesystem::create_directories(dir.Join(f));
      } else {
        dir.WriteFile(f, "copy");
      }
    }
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    SnapshotCopy recorded;
    recorded.path = c.recorded;
    recorded.exact = c.exact;
    auto found = FindRecordedCopy(fd.get(), dir.path(), "j", recorded, "; nothing was undone");
    std::string got = found ? *found : found.error().message();
    // Replaces the temp folder's path with SNAP so the expected messages do not depend on where
    // the test runs.
    auto at = got.find(dir.path());
    while (at != std::string::npos) {
      got.replace(at, dir.path().size(), "SNAP");
      at = got.find(dir.path());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A job over a source folder whose names are not all UTF-8 is undone from its stored record, as
// this version writes it and as an older one wrote it; where that older record cannot tell which
// copy it names, the undo refuses and changes nothing.
TEST_F(NamesEngineTest, AJobOverNamesThatAreNotUtf8IsUndoneFromItsRecord) {
  const std::string latin1 = "src/caf\xe9.txt", utf8 = "src/na\xc3\xafve.txt";
  // The fake step overwrites both the Latin-1 and the UTF-8 file, so Undo must restore each from
  // the snapshot.
  exec_.Set("rewrite", Does([&] {
              dir_.WriteFile("ws/" + latin1, "the job's");
              dir_.WriteFile("ws/" + utf8, "the job's");
            }));
  // The first pass undoes from the record as saved. The second strips path_hex first, so the
  // Latin-1 copy's name becomes inexact.
  for (const bool older : {false, true}) {
    const std::string id = older ? "older" : "now";
    dir_.WriteFile("ws/" + latin1, "the user's");
    dir_.WriteFile("ws/" + utf8, "the user's");
    Job job = testing::MakeJob(id, {testing::MakeStep("s1", {"rewrite"})});
    job.grant.sources = {"src"};
    ASSERT_TRUE(engine_.Submit(Context(), job));
    ASSERT_EQ(dir_.ReadFile("ws/" + latin1), "the job's");
    const std::string stray = dir_.Join("ws/.vesk-snapshots/" + id + "/src/caf\xe8.txt");
    if (older) {
      // The record as an older version wrote it: the same, without the bytes beside the names.
      const std::string file = *store_.Path(id);
      std::string text = *ReadFile(file), kept;
      // Each path_hex sits on its own line after its path, so dropping those lines leaves a record
      // without hex bytes; the check after the write confirms it still loads.
      for (const auto& line : text::Split(text, "\n")) {
        if (line.find("_hex\"") == std::string::npos) kept += (kept.empty() ? "" : "\n") + line;
      }
      ASSERT_TRUE(WriteFileAtomic(file, kept));
      ASSERT_FALSE(store_.Load(id)->snapshot->copies[0].exact);
      // A second file in the snapshot that its name may stand for.
      ASSERT_TRUE(WriteFileAtomic(stray, "another"));
      UndoResult refused;
      auto st = engine_.Undo(id, refused);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(),
                  ::testing::StartsWith("the snapshot of job older holds 2 copies that its "
                                        "record's src/caf\xEF\xBF\xBD.txt may name"));
      EXPECT_THAT(refused.restored, IsEmpty());
      EXPECT_EQ(dir_.ReadFile("ws/" + latin1), "the job's");
      // With the stray file gone, only one copy matches, and the undo below succeeds in both
      // passes.
      ASSERT_EQ(::unlink(stray.c_str()), 0);
    }
    UndoResult r;
    auto st = engine_.Undo(id, r);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(r.restored, ::testing::UnorderedElementsAre(latin1, utf8)) << id;
    EXPECT_EQ(dir_.ReadFile("ws/" + latin1), "the user's") << id;
    EXPECT_EQ(dir_.ReadFile("ws/" + utf8), "the user's") << id;
  }
}

}  // namespace
}  // namespace vesk::jobs
