// The data directory is held from its check on: once the folder the check walked to is held, a
// folder renamed away and another put at its path (or a link there to another folder) changes
// nothing about where the settings, the device key, the ledger, the job records, the allow-list
// and the vault key are written. Each component is opened over the held folder before the swap
// and writes after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "capabilities/capabilities.h"
#include "config/config.h"
#include "devkey/devkey.h"
#include "jobs/jobs.h"
#include "jobs/jobs_testing.h"
#include "journal/journal.h"
#include "testing/temp_dir.h"
#include "vault/vault.h"

namespace vesk::app {
namespace {

using vesk::testing::TempDir;

// What lies in a folder, by name, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The data directory at `path`, judged and held as the agent holds it.
HeldDir Hold(const std::string& path) {
  auto held = config::HoldFolder(path, config::Use::kDataDir);
  EXPECT_TRUE(held) << held.error().message();
  if (!held) return {};
  EXPECT_TRUE(held->fd.valid());
  return HeldDir{std::make_shared<const UniqueFd>(std::move(held->fd)), held->real};
}

// One component: `open` runs over the held folder before the swap and gives the write, which
// runs after it; `made` is the name the write makes in the data directory.
struct Row {
  std::string component;
  std::function<std::function<Status()>(const HeldDir&)> open;
  std::string made;
};

std::vector<Row> Rows() {
  return {
      {"config.json saved",
       [](const HeldDir& d) {
         return std::function<Status()>([d] { return config::New().SaveIn(d); });
       },
       "config.json"},
      {"config.json saved by the live settings",
       [](const HeldDir& d) {
         auto shared = std::make_shared<config::Shared>(config::New(), d);
         return std::function<Status()>([shared] { return shared->SetPaused(true); });
       },
       "config.json"},
      {"device.key made",
       [](const HeldDir& d) {
         return std::function<Status()>([d]() -> Status {
           auto key = devkey::LoadOrCreateIn(d);
           if (!key) return Fail(key.error());
           return Ok();
         });
       },
       "device.key"},
      {"ledger appended",
       [](const HeldDir& d) {
         std::shared_ptr<journal::Journal> j = *journal::Journal::Open(d.File("journal.jsonl"));
         // The file the writer holds is removed: the append opens it again, beneath the folder.
         (void)::unlinkat(d.at(), "journal.jsonl", 0);
         return std::function<Status()>([j] {
           j->Append("agent.start", "x", "local");
           return j->Verify().error ? Status(Fail("unreadable")) : Ok();
         });
       },
       "journal.jsonl"},
      {"job record saved",
       [](const HeldDir& d) {
         auto store = std::make_shared<jobs::Store>(*jobs::Store::OpenIn(d, "jobs"));
         return std::function<Status()>([store]() -> Status {
           jobs::Job job =
               jobs::testing::MakeJob("job-1", {jobs::testing::MakeStep("s", {"true"})});
           if (auto st = store->Save(job); !st) return st;
           if (auto back = store->Load("job-1"); !back) return Fail(back.error());
           return Ok();
         });
       },
       "jobs"},
      {"allow-list saved",
       [](const HeldDir& d) {
         return std::function<Status()>([d]() -> Status {
           auto p = capabilities::SetAllowedIn(d, "ffmpeg", true);
           if (!p) return Fail(p.error());
           return Ok();
         });
       },
       "policy.json"},
      {"vault key made and unlocked",
       [](const HeldDir& d) {
         return std::function<Status()>([d]() -> Status {
           auto v = vault::CreateIn(d, "a passphrase");
           if (!v) return Fail(v.error());
           if (!vault::ExistsIn(d)) return Fail("not seen");
           auto again = vault::UnlockIn(d, "a passphrase");
           if (!again) return Fail(again.error());
           return Ok();
         });
       },
       "vault.key"},
  };
}

// How the data directory's path is made to lead elsewhere after the hold.
struct Swap {
  std::string name;
  std::function<void(const std::string& path, const std::string& elsewhere)> apply;
};

TEST(HeldDataDirTest, WritesLandInTheHeldFolderWhateverItsPathLeadsToLater) {
  const std::vector<Swap> swaps = {
      {"renamed, another folder made in its place",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       }},
      {"renamed, a link to another folder put in its place",
       [](const std::string& path, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
  };
  for (const Swap& swap : swaps) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(row.component + "; data directory " + swap.name);
      TempDir t;
      const std::string path = t.Join("data");
      const std::string moved = t.Join("moved");
      const std::string elsewhere = t.Join("elsewhere");
      ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
      const HeldDir held = Hold(path);
      ASSERT_TRUE(held.fd);
      auto write = row.open(held);

      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
      swap.apply(path, elsewhere);
      auto st = write();
      ASSERT_TRUE(st) << st.error().message();

      const auto there = Names(moved);
      EXPECT_NE(std::find(there.begin(), there.end(), row.made), there.end());
      EXPECT_EQ(Names(path), std::vector<std::string>{});
      EXPECT_EQ(Names(elsewhere), std::vector<std::string>{});
    }
  }
}

// Read beneath the held folder, a record or key still counts only while nobody else may change
// what is in that folder: a chmod since the check is seen at the next read.
TEST(HeldDataDirTest, ReadsJudgeTheHeldFolderAsItStandsNow) {
  TempDir t;
  const HeldDir held = Hold(t.Join("data"));
  ASSERT_TRUE(held.fd);
  const std::string* real = &held.path;
  ASSERT_TRUE(vault::CreateIn(held, "a passphrase"));
  auto store = jobs::Store::OpenIn(held, "jobs");
  ASSERT_TRUE(store);
  jobs::Job job = jobs::testing::MakeJob("job-1", {jobs::testing::MakeStep("s", {"true"})});
  ASSERT_TRUE(store->Save(job));

  ASSERT_EQ(::chmod(real->c_str(), 0777), 0);
  auto unlocked = vault::UnlockIn(held, "a passphrase");
  ASSERT_FALSE(unlocked);
  EXPECT_NE(unlocked.error().message().find(*real + " can be written by other users (mode 0777)"),
            std::string::npos)
      << unlocked.error().message();

  ASSERT_EQ(::chmod(real->c_str(), 0700), 0);
  ASSERT_EQ(::chmod(store->dir().c_str(), 0777), 0);
  auto loaded = store->Load("job-1");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("can be written by other users (mode 0777)"),
            std::string::npos)
      << loaded.error().message();
  EXPECT_EQ(store->All()->size(), 0u);
}

}  // namespace
}  // namespace vesk::app
