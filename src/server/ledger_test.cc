#include "server/ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/fs.h"
#include "journal/journal.h"
#include "testing/temp_dir.h"

namespace vesk::server::internal {
namespace {

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Join("journal.jsonl");
    auto j = journal::Journal::Open(path);
    ASSERT_TRUE(j);
    journal = std::move(*j);
  }

  void Append(int n) {
    for (int i = 0; i < n; ++i) {
      journal->Append("act" + std::to_string(count), "detail " + std::to_string(count), "ok");
      ++count;
    }
  }

  std::string Read() { return *ReadFile(path); }
  void Overwrite(const std::string& content) {  // in place: same inode
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // The cached check must agree with the full one.
  void ExpectAgrees(const char* what) {
    journal::VerifyResult full = journal::Reader(path).Verify();
    journal::VerifyResult cached = cache.Verify(path, journal.get());
    EXPECT_EQ(cached.index, full.index) << what;
    EXPECT_EQ(cached.error.has_value(), full.error.has_value()) << what;
  }

  vesk::testing::TempDir dir;
  std::string path;
  std::unique_ptr<journal::Journal> journal;
  ChainCache cache;
  int count = 0;
};

TEST_F(LedgerTest, CachedCheckAgreesWithTheFullOne) {
  ExpectAgrees("empty");
  Append(5);
  ExpectAgrees("five");
  Append(3);
  ExpectAgrees("eight");

  // An in-place edit of an old line between two calls is found at its index.
  std::string text = Read();
  size_t at = text.find("detail 2");
  text[at + 7] = '9';
  Overwrite(text);
  EXPECT_EQ(cache.Verify(path, journal.get()).index, 2);
  EXPECT_EQ(cache.Verify(path, journal.get()).index, 2);  // and again from the cached state
  text[at + 7] = '2';
  Overwrite(text);
  EXPECT_EQ(cache.Verify(path, journal.get()).index, -1);  // repaired

  // A truncated ledger (smaller than the verified offset).
  Overwrite(text.substr(0, text.find('\n') + 1));
  ExpectAgrees("truncated");
  Overwrite(text);
  ExpectAgrees("restored");

  // Blank lines, and a torn last line.
  Overwrite(text + "\n\n");
  ExpectAgrees("blank lines");
  Overwrite(text + "{\"time\":");
  ExpectAgrees("torn tail");
  Overwrite(text + "not json\n");
  EXPECT_EQ(cache.Verify(path, journal.get()).index, 8);

  // A different file at the same path with a valid chain of its own.
  Overwrite(text);
  ExpectAgrees("back");
  journal.reset();
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
  auto j = journal::Journal::Open(path);
  ASSERT_TRUE(j);
  journal = std::move(*j);
  count = 0;
  Append(2);
  ExpectAgrees("new file");
  // The same length and bytes up to the old offset cannot be mistaken: edit the first line.
  std::string fresh = Read();
  fresh[fresh.find("act0") + 3] = '7';
  Overwrite(fresh);
  EXPECT_EQ(cache.Verify(path, journal.get()).index, 0);

  ASSERT_EQ(unlink(path.c_str()), 0);
  auto gone = cache.Verify(path, journal.get());
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->message(), "open " + path + ": no such file or directory");
}

TEST_F(LedgerTest, TailFromTheEndMatchesTheJournal) {
  Append(40);
  std::string text = Read();
  // Blank lines and lines that do not parse are skipped the same way.
  Overwrite(text.substr(0, 300) + "\n" + text.substr(300) + "\ngarbage\n\n{\"action\":\"odd\"}");
  for (int n : {1, 2, 5, 39, 40, 41, 100, 0}) {
    auto want = journal->Tail(n);
    auto got = TailEntries(path, n);
    ASSERT_EQ(got.size(), want.size()) << n;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ToJson(), want[i].ToJson()) << n << " " << i;
    }
  }
  EXPECT_TRUE(TailEntries(dir.Join("none"), 5).empty());
}

}  // namespace
}  // namespace vesk::server::internal
