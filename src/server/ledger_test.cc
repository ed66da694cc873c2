#include "server/ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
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

  // Outside edits are only seen when they leave a trace in the file's identity; a change
  // within the same timestamp tick as the last look at the file is the cache's known
  // limit. So wait until the file system's clock has moved on from the ledger's times.
  void NextTick() {
    struct stat ledger;
    ASSERT_EQ(::stat(path.c_str(), &ledger), 0);
    const std::string probe = dir.Join("tick");
    for (;;) {
      dir.WriteFile("tick", "x");
      struct stat st;
      ASSERT_EQ(::stat(probe.c_str(), &st), 0);
      if (st.st_ctim.tv_sec != ledger.st_ctim.tv_sec ||
          st.st_ctim.tv_nsec != ledger.st_ctim.tv_nsec) {
        return;
      }
    }
  }

  // Changes one character of the line that holds `marker`, keeping the file's size.
  void EditInPlace(const std::string& marker, char to) {
    NextTick();
    std::string text = Read();
    size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    text[at + marker.size() - 1] = to;
    Overwrite(text);
  }

  // A check through `c` (the fixture's cache unless said) at the fake clock's time.
  journal::VerifyResult Cached(ChainCache& c) { return c.Verify(path, journal.get(), clock.Now()); }
  journal::VerifyResult Cached() { return Cached(cache); }

  // The cached check must agree with the full one.
  void ExpectAgrees(const char* what) {
    journal::VerifyResult full = journal::Reader(path).Verify();
    journal::VerifyResult cached = Cached();
    EXPECT_EQ(cached.index, full.index) << what;
    EXPECT_EQ(cached.error.has_value(), full.error.has_value()) << what;
  }

  vesk::testing::TempDir dir;
  std::string path;
  std::unique_ptr<journal::Journal> journal;
  FakeClock clock;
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
  NextTick();
  std::string text = Read();
  size_t at = text.find("detail 2");
  text[at + 7] = '9';
  Overwrite(text);
  EXPECT_EQ(Cached().index, 2);
  EXPECT_EQ(Cached().index, 2);  // and again from the cached state
  NextTick();
  text[at + 7] = '2';
  Overwrite(text);
  EXPECT_EQ(Cached().index, -1);  // repaired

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
  EXPECT_EQ(Cached().index, 8);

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
  NextTick();
  std::string fresh = Read();
  fresh[fresh.find("act0") + 3] = '7';
  Overwrite(fresh);
  EXPECT_EQ(Cached().index, 0);

  ASSERT_EQ(unlink(path.c_str()), 0);
  auto gone = Cached();
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->message(), "open " + path + ": no such file or directory");
}

// The ways the file can change after a check has passed, each followed by the cached
// check: only our own appends may be checked from the offset reached; everything else
// must be found as the full check finds it.
TEST_F(LedgerTest, OutsideChangesGetTheFullCheck) {
  Append(6);
  ASSERT_EQ(Cached().index, -1);

  // Our own appends: only the new lines are read, and they are checked.
  Append(2);
  ExpectAgrees("our appends");

  // An edit of an old line followed by an append of ours: the writer saw the file changed
  // before its append, so the check starts from the first line again.
  EditInPlace("detail 1", '7');
  Append(1);
  EXPECT_EQ(Cached().index, 1);
  EditInPlace("detail 7", '1');
  EXPECT_EQ(Cached().index, -1);
  Append(1);
  ExpectAgrees("repaired, then ours");

  // An edit that keeps the size, with the modification time put back as it was: the
  // change time still tells.
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EditInPlace("detail 3", '8');
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(Cached().index, 3);
  EditInPlace("detail 8", '3');
  EXPECT_EQ(Cached().index, -1);

  // Another process edits an old line in place and appends a well-formed entry behind the
  // last one: the file grew, but not by our hand.
  NextTick();
  std::vector<journal::Entry> all = journal->Tail(0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string text = *ReadFile(path);
    size_t at = text.find("detail 4");
    text[at + 7] = '0';
    journal::Entry e;
    e.time = all.back().time;
    e.action = "forged";
    e.prev = all.back().hash;
    e.hash = crypto::Sha256Hex(journal::HashInput(e));
    text += journal::EncodeLine(e) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY);
    bool ok =
        fd >= 0 && ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Cached().index, 4);
  ExpectAgrees("after the other process");
}

// Another process edits line 1 through a shared mapping whose page an earlier store had
// already made dirty: the kernel updates no times for that store, so the file keeps the
// identity that the last check saw, and our appends after it look like our own alone.
// Neither shortcut may stand for longer than the trust interval.
TEST_F(LedgerTest, AnEditThatKeepsTheIdentityIsFoundWhenTheTrustRunsOut) {
  ChainCache short_trust(std::chrono::minutes(1));
  Append(4);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd held(fd);
  const std::string text = Read();
  void* mem = ::mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* bytes = static_cast<char*>(mem);
  // Dirties the page without changing it; the writer notices the new times at its next
  // append, and the check after it reads the whole file.
  *static_cast<volatile char*>(bytes) = bytes[0];
  Append(1);
  ASSERT_EQ(Cached(short_trust).index, -1);

  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const size_t at = text.find("detail 0") + 7;
  bytes[at] = '9';
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(::munmap(mem, text.size()), 0);
  ASSERT_EQ(Read()[at], '9');
  // Without a writeback of the page in between (a sync(2) somewhere on the machine), the
  // store left no trace in the identity; with one, the check finds it at once anyway.
  const bool traceless = journal::FileIdentity::Of(before) == journal::FileIdentity::Of(after);

  Append(2);  // the writer finds the file as it left it
  clock.Advance(std::chrono::seconds(30));
  const int64_t early = Cached(short_trust).index;
  if (!traceless) {
    EXPECT_EQ(early, 0);
  }
  clock.Advance(std::chrono::seconds(31));
  EXPECT_EQ(Cached(short_trust).index, 0);
  EXPECT_EQ(Cached(short_trust).index, 0);
}

// Status polls run at once while entries are appended: every caller gets the answer of a
// check, and every answer is that the chain holds.
TEST_F(LedgerTest, ConcurrentCallersShareTheCheck) {
  Append(200);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 8; ++i) {
    pollers.emplace_back([&] {
      while (!stop.load()) {
        auto r = Cached();
        if (r.error || r.index != -1) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) journal->Append("busy", std::to_string(i), "ok");
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(bad.load(), 0);
  ExpectAgrees("after the burst");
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
