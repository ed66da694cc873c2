/*
 * Runs the journal writer and reader against real files in a temporary folder and checks the entry
 * format and hash chain, tail counts, tamper detection, torn lines, failed appends that must leave
 * the ledger unchanged, running out of descriptors, replaced files, the writer mark, the writer
 * lock, concurrent appends, archiving and the streaming line parser. Each JournalTest has its own
 * TempDir and a FakeClock, so entry times are fixed and move only when a test moves the clock.
 * Tests that change process-wide limits run their body in a forked child through InChild, which
 * returns a text complaint that is empty on success. Tests that need root skip themselves when it
 * is missing.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "journal/ledger_scan.h"
#include "testing/temp_dir.h"

namespace vesk::journal {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t k20260131T093000 = 1769851800;

// Splits on '\n'. A final newline gives no empty last element, so "a\nb\n" and "a\nb" both give
// {"a","b"}, while "a\n\nb" keeps the empty middle line. Tests that care whether the file ends in
// a newline must compare raw bytes instead.
std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    out.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Puts a newline after every line, the last one included, so JoinLines(Lines(x)) ends in a newline
// even when x did not.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Runs `body` in a child process (for process-wide limits) and returns what it reported:
// empty when it ended well, else its complaint.
std::string InChild(const std::function<std::string()>& body) {
  // The pipe carries the child's complaint to the parent; the exit status alone could not carry
  // the text.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    // _exit skips atexit handlers and static destructors, so the child cannot run the parent's
    // test teardown a second time.
    std::string complaint = body();
    (void)!::write(p[1], complaint.data(), complaint.size());
    _exit(complaint.empty() ? 0 : 1);
  }
  ::close(p[1]);
  std::string complaint;
  char buf[512];
  // Reads until EOF. EOF comes only once every write end is closed, which is why the parent closes
  // its own write end first.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) complaint.append(buf, n);
  ::close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ended badly without writing anything, for example one killed by a signal, still
  // yields a complaint.
  if (complaint.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return "the child died with status " + std::to_string(status);
  }
  return complaint;
}

class JournalTest : public ::testing::Test {
 protected:
  // Uses the fixture's clock, so entry times follow clock_ and not the real time.
  std::unique_ptr<Journal> OpenJournal() {
    auto j = Journal::Open(path_, &clock_);
    EXPECT_TRUE(j) << j.error().message();
    return std::move(*j);
  }
  // A ledger of n entries with actions "a1".."an", closed again.
  void WriteLedger(int n) {
    // The clock moves one second after each entry, so entry i is stamped i-1 seconds after the
    // base time. The journal is destroyed on return, which releases the lock for later opens in
    // the same test.
    auto j = OpenJournal();
    for (int i = 1; i <= n; ++i) {
      j->Append("a" + std::to_string(i), "detail " + std::to_string(i), "ok");
      clock_.Advance(std::chrono::seconds(1));
    }
  }
  // A fresh lock-free Reader checks what is on disk, not what the writer holds in memory.
  VerifyResult VerifyNow() { return Reader(path_).Verify(); }

  testing::TempDir dir_;
  std::string path_ = dir_.Join("journal.jsonl");
  FakeClock clock_{FromUnix(k20260131T093000)};
};

TEST_F(JournalTest, NewLedgerAndFirstEntry) {
  auto j = OpenJournal();
  EXPECT_TRUE(std::filesystem::exists(path_));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Both the ledger and its lock file are created with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(j->Tail(0).empty());
  EXPECT_EQ(j->Verify().index, -1);
  EXPECT_TRUE(j->Healthy());

  // The hash is taken over prev|time|action|detail|decision, and the first entry's prev is
  // "genesis". Both entries get the same time because the clock is not advanced between them.
  Entry e = j->Append("agent.start", "workspace=/w gateway=g", "local");
  EXPECT_EQ(e.time, "2026-01-31T09:30:00Z");
  EXPECT_EQ(e.prev, "genesis");
  EXPECT_EQ(e.hash, crypto::Sha256Hex(
                        "genesis|2026-01-31T09:30:00Z|agent.start|workspace=/w gateway=g|local"));
  Entry e2 = j->Append("exec.run", "", "ok");
  EXPECT_EQ(e2.prev, e.hash);
  // The second entry has no "detail" key because its detail is empty. Keys appear in the order
  // time, action, detail, decision, prev, hash.
  EXPECT_EQ(
      dir_.ReadFile("journal.jsonl"),
      "{\"time\":\"2026-01-31T09:30:00Z\",\"action\":\"agent.start\",\"detail\":\"workspace=/w "
      "gateway=g\",\"decision\":\"local\",\"prev\":\"genesis\",\"hash\":\"" +
          e.hash +
          "\"}\n"
          "{\"time\":\"2026-01-31T09:30:00Z\",\"action\":\"exec.run\",\"decision\":\"ok\","
          "\"prev\":\"" +
          e.hash + "\",\"hash\":\"" + e2.hash + "\"}\n");
  EXPECT_TRUE(j->Healthy());
}

TEST_F(JournalTest, EscapesAndInvalidUtf8) {
  auto j = OpenJournal();
  Entry a = j->Append("x", "<a&b>", "");
  // An empty decision still adds a trailing '|' to the hash input.
  EXPECT_EQ(a.hash, crypto::Sha256Hex(a.prev + "|" + a.time + "|x|<a&b>|"));
  // The invalid byte 0xff is replaced by U+FFFD before hashing, and the stored detail carries that
  // replacement.
  Entry b = j->Append("x", std::string("bad\xff") + "\"\\\n\r\t\b\f\x01\x7f\u2028\u2029é", "ok");
  EXPECT_EQ(b.detail, "bad\uFFFD\"\\\n\r\t\b\f\x01\x7f\u2028\u2029é");
  auto lines = Lines(dir_.ReadFile("journal.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"detail\":\"\\u003ca\\u0026b\\u003e\""));
  EXPECT_THAT(lines[0], Not(HasSubstr("decision")));
  EXPECT_THAT(lines[1], HasSubstr("\"detail\":\"bad\uFFFD\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f"
                                  "\\u2028\\u2029é\""));
  auto tail = j->Tail(0);
  ASSERT_EQ(tail.size(), 2u);
  // Tail decodes the escapes back to the original text.
  EXPECT_EQ(tail[0].detail, "<a&b>");
  EXPECT_EQ(tail[1].detail, b.detail);
  EXPECT_EQ(j->Verify().index, -1);
}

TEST_F(JournalTest, TailCounts) {
  WriteLedger(10);
  Reader r(path_);
  auto three = r.Tail(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].action, "a8");
  EXPECT_EQ(three[2].action, "a10");
  // Zero, a negative count and a count beyond the ledger's length all return every entry.
  for (int n : {0, -1, 20, 10}) EXPECT_EQ(r.Tail(n).size(), 10u) << n;
  EXPECT_TRUE(Reader(dir_.Join("missing")).Tail(0).empty());
  // A missing ledger reports index -1 with the error set. Healthy then fails on the error, not on
  // the index.
  VerifyResult missing = Reader(dir_.Join("missing")).Verify();
  EXPECT_EQ(missing.index, -1);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(),
            "open " + dir_.Join("missing") + ": no such file or directory");
  EXPECT_FALSE(Reader(dir_.Join("missing")).Healthy());
}

TEST_F(JournalTest, VerifyFindsTampering) {
  WriteLedger(5);
  const std::string good = dir_.ReadFile("journal.jsonl");
  auto lines = Lines(good);
  // Each case edits a copy of the good five-line ledger and names the expected index of the first
  // bad entry, or -1 when the chain holds.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> change;
    int64_t want;
  };
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
  };
  std::vector<Case> cases = {
      {"detail changed", [&](auto& l) { replace(l[2], "detail 3", "detail X"); }, 2},
      {"time changed", [&](auto& l) { replace(l[1], "09:30:01", "09:30:09"); }, 1},
      {"decision added",
       [&](auto& l) { replace(l[3], "\"decision\":\"ok\"", "\"decision\":\"okay\""); }, 3},
      {"unparsable", [&](auto& l) { l[1].pop_back(); }, 1},
      {"line deleted", [&](auto& l) { l.erase(l.begin() + 2); }, 2},
      {"first deleted", [&](auto& l) { l.erase(l.begin()); }, 0},
      {"last lines deleted", [&](auto& l) { l.resize(3); }, -1},
      {"blank lines",
       [&](auto& l) {
         l.insert(l.begin() + 1, "");
         l.insert(l.begin(), "");
         l.push_back("");
       },
       -1},
      {"whitespace-only line", [&](auto& l) { l.insert(l.begin() + 2, " "); }, 2},
      {"escaped but equal", [&](auto& l) { replace(l[4], "detail 5", "detail\\u00205"); }, -1},
      {"key case", [&](auto& l) { replace(l[0], "\"action\"", "\"ACTION\""); }, -1},
      {"unknown member", [&](auto& l) { replace(l[0], "{", "{\"x\":[1,{\"y\":null}],"); }, -1},
      {"wrong type", [&](auto& l) { replace(l[0], "{", "{\"detail\":1,"); }, 0},
  };
  for (auto& c : cases) {
    // The edits go to a copy, so every case starts from the same five good lines.
    auto changed = lines;
    c.change(changed);
    std::string content = JoinLines(changed);
    dir_.WriteFile("journal.jsonl", content);
    EXPECT_EQ(VerifyNow().index, c.want) << c.what;
    // The streaming check must not depend on where the buffer boundaries fall.
    for (size_t buf : {1, 2, 7, 100}) {
      internal::ChainCheck check = internal::CheckChain(internal::MemoryReader(content), buf);
      EXPECT_EQ(check.index, c.want) << c.what << " buffer " << buf;
    }
    // Resumed where a check of the first k lines ended, it gives the same answer, and a
    // bad entry is named by where its line starts.
    for (size_t k = 0; k <= changed.size(); ++k) {
      std::string prefix = JoinLines({changed.begin(), changed.begin() + k});
      internal::ChainCheck head = internal::CheckChain(internal::MemoryReader(prefix), 7);
      // A prefix that is already bad cannot be resumed from, so it is skipped.
      if (head.index != -1) continue;
      ASSERT_EQ(head.end.offset, prefix.size()) << c.what << " k " << k;
      internal::ChainCheck rest =
          internal::CheckChain(internal::MemoryReader(content), 7, head.end);
      EXPECT_EQ(rest.index, c.want) << c.what << " from line " << k;
      // bad_at is the byte offset where the bad entry's line starts. Indexes count only non-empty
      // lines, which is why the expected text is looked up among them.
      if (rest.index >= 0) {
        std::vector<std::string> nonblank;
        for (const auto& l : changed) {
          if (!l.empty()) nonblank.push_back(l);
        }
        EXPECT_EQ(content.substr(rest.bad_at, nonblank[rest.index].size()), nonblank[rest.index])
            << c.what << " from line " << k;
      }
    }
  }
}

TEST_F(JournalTest, OpenContinuesAfterUnparsableTail) {
  WriteLedger(3);
  auto lines = Lines(dir_.ReadFile("journal.jsonl"));
  const std::string last_good = Reader(path_).Tail(1)[0].hash;
  // Two lines that do not parse follow the three good entries.
  dir_.WriteFile("journal.jsonl", JoinLines(lines) + "{oops\nnot json\n");
  auto j = OpenJournal();
  Entry e = j->Append("next", "", "");
  // Open takes the last hash from the last entry that parses (a3), so the unparsable lines do not
  // break the link.
  EXPECT_EQ(e.prev, last_good);
  EXPECT_EQ(j->Verify().index, 3);
  // Tail leaves out both unparsable lines: a1 to a3 plus the new entry make 4.
  EXPECT_EQ(j->Tail(0).size(), 4u);
}

TEST_F(JournalTest, TornLastLineIsCompletedBeforeTheNextEntry) {
  WriteLedger(2);
  std::string content = dir_.ReadFile("journal.jsonl");
  // The ledger now ends inside a line, as a crash mid-write would leave it.
  dir_.WriteFile("journal.jsonl", content + "{\"time\":\"2026-01-31T09:3");
  {
    auto j = OpenJournal();
    j->Append("after.crash", "", "ok");
    j->Append("again", "", "ok");
  }
  auto lines = Lines(dir_.ReadFile("journal.jsonl"));
  // The fragment keeps a line of its own, so the file holds the two old entries, the fragment and
  // the two new entries.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "{\"time\":\"2026-01-31T09:3");
  auto tail = Reader(path_).Tail(0);
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[2].action, "after.crash");
  EXPECT_EQ(tail[3].action, "again");
  // Tail skips the fragment, and after.crash links to a2, the last entry before it.
  EXPECT_EQ(tail[2].prev, tail[1].hash);
  EXPECT_EQ(VerifyNow().index, 2);  // the torn line itself

  // A complete entry that only lacks its newline still counts and is kept.
  dir_.WriteFile("journal.jsonl", content.substr(0, content.size() - 1));
  auto j = OpenJournal();
  Entry e = j->Append("third", "", "");
  // After the append, Tail(2)[0] is a2, so the new entry linked to it.
  EXPECT_EQ(e.prev, Reader(path_).Tail(2)[0].hash);
  // -1 shows that the writer ended the unterminated entry's line before appending, instead of
  // treating it as torn.
  EXPECT_EQ(j->Verify().index, -1);
}

TEST_F(JournalTest, AppendFailuresAreLoggedAndDoNotAdvanceTheChain) {
  std::filesystem::create_directory(dir_.Join("sub"));
  // The ledger sits in a subfolder, so removing that folder makes reopening at the path fail.
  path_ = dir_.Join("sub/journal.jsonl");
  std::vector<std::string> logged;
  SetLogSinkForTest([&](std::string_view m) { logged.emplace_back(m); });
  auto j = OpenJournal();
  Entry first = j->Append("one", "", "");
  // The path no longer names the writer's file, so the writer tries to reopen it and cannot.
  std::filesystem::remove_all(dir_.Join("sub"));
  Entry lost = j->Append("two", "", "");
  // A lost entry still reports the previous hash, and the chain does not move past it.
  EXPECT_EQ(lost.prev, first.hash);
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  // One failed append logs exactly one line.
  EXPECT_EQ(logged[0], "[VESK] journal: cannot open " + path_ + ": open " + path_ +
                           ": no such file or directory");
  std::filesystem::create_directory(dir_.Join("sub"));
  Entry third = j->Append("three", "", "");
  // The chain picks up from the last entry actually written, not from the lost one.
  EXPECT_EQ(third.prev, first.hash);
}

// In a child process, with the file size limit 40 bytes past the ledger's size: opens the
// ledger, appends an entry that the limit cuts short, hands what was logged to `check`,
// then lifts the limit and appends the entry "after". Returns the child's complaint.
std::string AppendPastTheSizeLimit(
    const std::string& path,
    const std::function<std::string(const std::vector<std::string>& logged)>& check) {
  return InChild([&]() -> std::string {
    std::vector<std::string> logged;
    SetLogSinkForTest([&](std::string_view m) { logged.emplace_back(m); });
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    ::getrlimit(RLIMIT_FSIZE, &lim);
    struct rlimit tight = lim;
    // Forty bytes of room is less than an entry with a 200-byte detail needs, so the write is cut
    // short partway.
    tight.rlim_cur = ReadFile(path)->size() + 40;  // room for part of the next line only
    if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) return "setrlimit failed";
    // No clock is passed, so this journal uses the real clock.
    auto j = Journal::Open(path);
    if (!j) return "open: " + j.error().message();
    Entry lost = (*j)->Append("too.long", std::string(200, 'x'), "ok");
    // check runs while the limit is still in force, so it sees the ledger right after the failure.
    if (std::string c = check(logged); !c.empty()) return c;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    Entry next = (*j)->Append("after", "", "ok");
    // The entry after the lost one must link to what the lost one linked to.
    if (next.prev != lost.prev) return "the chain moved on a lost entry";
    return "";
  });
}

// A write cut short by the file size limit: the writer cuts the file back to its size
// before the entry, so the ledger stays byte for byte as it was, the entry counts as not
// written, and the next entry links to the last one that was.
TEST_F(JournalTest, FailedAppendIsCutBackToTheSizeBeforeIt) {
  WriteLedger(3);
  const std::string before = dir_.ReadFile("journal.jsonl");
  std::string complaint = AppendPastTheSizeLimit(path_, [&](const auto& logged) -> std::string {
    // Byte for byte equal: the partial write was cut back completely.
    if (*ReadFile(path_) != before) return "the ledger changed: " + *ReadFile(path_);
    // One line only; a successful cut-back logs nothing of its own.
    if (logged.size() != 1 || logged[0] != "[VESK] journal: cannot write an entry to " + path_ +
                                               ": write " + path_ + ": file too large") {
      return "logged: " + (logged.empty() ? std::string("nothing") : logged.back());
    }
    return "";
  });
  EXPECT_EQ(complaint, "");
  std::string after = dir_.ReadFile("journal.jsonl");
  ASSERT_EQ(after.substr(0, before.size()), before);
  EXPECT_THAT(after.substr(before.size()), HasSubstr("\"action\":\"after\""));
  // Three old entries plus "after" make four lines, with nothing left between them.
  EXPECT_EQ(Lines(after).size(), 4u);
  EXPECT_EQ(VerifyNow().index, -1);
}

// When the cut-back fails too (here: an append-only file, which may grow but not shrink),
// the torn line stays and the next entry starts on a line of its own, as after a crash.
TEST_F(JournalTest, FailedCutBackLeavesATornLineForTheNextEntry) {
  WriteLedger(2);
  {
    auto fd = OpenFile(path_, O_RDONLY);
    ASSERT_TRUE(fd);
    int flags = 0;
    // The flag is read and set through the descriptor; file systems without such flags cause a
    // skip.
    if (::ioctl(fd->get(), FS_IOC_GETFLAGS, &flags) != 0) {
      GTEST_SKIP() << "this file system keeps no append-only flag: " << ErrnoText(errno);
    }
    // An append-only file may grow but cannot be truncated, so the writer's cut-back fails.
    flags |= FS_APPEND_FL;
    if (::ioctl(fd->get(), FS_IOC_SETFLAGS, &flags) != 0) {
      GTEST_SKIP() << "cannot make the ledger append-only (needs root): " << ErrnoText(errno);
    }
  }
  std::string complaint = AppendPastTheSizeLimit(path_, [&](const auto& logged) -> std::string {
    // The second log line is the failed truncate, which follows the failed write.
    if (logged.size() != 2 || logged[1].find("cannot remove the unfinished entry from " + path_ +
                                             ": truncate " + path_) == std::string::npos) {
      return "logged: " + (logged.empty() ? std::string("nothing") : logged.back());
    }
    return "";
  });
  {
    // The flag is cleared again, since an append-only file cannot be removed when the folder is
    // cleaned up.
    auto fd = OpenFile(path_, O_RDONLY);
    int flags = 0;
    ::ioctl(fd->get(), FS_IOC_GETFLAGS, &flags);
    flags &= ~FS_APPEND_FL;
    ::ioctl(fd->get(), FS_IOC_SETFLAGS, &flags);
  }
  EXPECT_EQ(complaint, "");
  auto lines = Lines(dir_.ReadFile("journal.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  // The fragment is exactly the 40 bytes the size limit left room for.
  EXPECT_EQ(lines[2].size(), 40u);  // the fragment
  EXPECT_THAT(lines[3], HasSubstr("\"action\":\"after\""));
  // Index 2 is the fragment, and "after" on the next line still verifies.
  EXPECT_EQ(VerifyNow().index, 2);
}

// A real full disk: a small tmpfs, filled up, then entries appended until one no longer
// fits. Each failed append leaves the ledger byte-identical; once space is freed the chain
// goes on from the last entry written.
TEST_F(JournalTest, FullDiskLeavesTheLedgerAsItWas) {
  const std::string mnt = dir_.Join("tmpfs");
  ASSERT_TRUE(std::filesystem::create_directory(mnt));
  // A 64 KiB tmpfs fills up quickly.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs to fill (needs root): " << ErrnoText(errno);
  }
  // Detaching in a destructor unmounts even when an ASSERT returns early.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  path_ = mnt + "/journal.jsonl";
  std::vector<std::string> logged;
  SetLogSinkForTest([&](std::string_view m) { logged.emplace_back(m); });
  auto j = OpenJournal();
  j->Append("agent.start", "", "local");
  {
    auto filler = OpenFile(mnt + "/filler", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(filler);
    const std::string block(4096, 'f');
    // Writes until the file system refuses, leaving the ledger no free blocks.
    while (::write(filler->get(), block.data(), block.size()) > 0) {
    }
  }
  // Appends go on inside the ledger's last page, until one needs a new page.
  std::string last_good = j->Tail(1)[0].hash;
  int failed = 0;
  // At most 200 tries, stopping after the third failure.
  for (int i = 0; i < 200 && failed < 3; ++i) {
    const std::string before = ReadFile(path_).value();
    const size_t seen = logged.size();
    Entry e = j->Append("workspace.write", "out/report-" + std::to_string(i) + ".txt", "ok");
    EXPECT_EQ(e.prev, last_good);
    // An append counts as written when it logged nothing; only then does last_good move on.
    if (logged.size() == seen) {
      last_good = e.hash;
      continue;
    }
    ++failed;
    EXPECT_THAT(logged.back(), HasSubstr("no space left on device"));
    // Each failed append must leave the file exactly as it was before.
    ASSERT_EQ(ReadFile(path_).value(), before) << "append " << i << " left bytes behind";
  }
  ASSERT_EQ(failed, 3) << "the disk never filled";
  SetLogSinkForTest(nullptr);
  // Freeing the filler lets the next append succeed, and it links to the last entry written.
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  Entry next = j->Append("agent.stop", "", "local");
  EXPECT_EQ(next.prev, last_good);
  EXPECT_EQ(Reader(path_).Verify().index, -1);
  EXPECT_EQ(j->Tail(1)[0].hash, next.hash);
}

// The writer holds one descriptor: an entry needs no new one, so it is still written when
// the process has none left. When the file at the ledger's path is no longer the one it
// holds, it appends to the new one.
TEST_F(JournalTest, AppendsNeedNoNewDescriptorAndFollowTheFileAtThePath) {
  auto j = OpenJournal();
  j->Append("one", "", "ok");
  std::vector<int> hogs;
  // Duplicates descriptors until the table is full (EMFILE).
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  // Written through the descriptor the writer already holds, with no new one needed.
  j->Append("two", "", "ok");
  // The descriptors are freed before the Readers below need one.
  for (int fd : hogs) ::close(fd);
  EXPECT_EQ(Reader(path_).Tail(0).size(), 2u);
  EXPECT_TRUE(Reader(path_).Healthy());

  // Moved aside: a new ledger appears at the path; the old file is left alone.
  const std::string moved = dir_.ReadFile("journal.jsonl");
  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".old").c_str()), 0);
  // The writer sees that its file is gone from the path and appends to a new ledger there. "three"
  // is that ledger's only entry.
  Entry three = j->Append("three", "", "ok");
  EXPECT_EQ(dir_.ReadFile("journal.jsonl.old"), moved);
  auto now = Reader(path_).Tail(0);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].hash, three.hash);
  // Replaced by a file of its own (a torn line at its end): the next entry starts a line.
  dir_.WriteFile("journal.jsonl.new", "{\"time\":");
  ASSERT_EQ(::rename((path_ + ".new").c_str(), path_.c_str()), 0);
  j->Append("four", "", "ok");
  auto lines = Lines(dir_.ReadFile("journal.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"time\":");
  EXPECT_THAT(lines[1], HasSubstr("\"action\":\"four\""));
}

// The mark: the identity the writer left the file with, and the count of outside changes
// it found before its appends.
TEST_F(JournalTest, MarkFollowsOwnAppendsAndCountsOutsideChanges) {
  auto j = OpenJournal();
  // Stats the path, not the writer's descriptor, so it sees whatever file is at the path now.
  auto identity = [&] {
    struct stat st;
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return FileIdentity::Of(st);
  };
  // Right after Open the mark already holds the file's identity, with no outside changes.
  WriterMark m = j->Mark();
  ASSERT_TRUE(m.left);
  EXPECT_EQ(*m.left, identity());
  EXPECT_EQ(m.outside_changes, 0u);
  for (int i = 0; i < 3; ++i) j->Append("own", "", "ok");
  m = j->Mark();
  EXPECT_EQ(*m.left, identity());
  EXPECT_EQ(m.left->size, static_cast<uint64_t>(dir_.ReadFile("journal.jsonl").size()));
  EXPECT_EQ(m.outside_changes, 0u);

  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"an append by someone else",
       [&] { ASSERT_TRUE(WriteAll(OpenFile(path_, O_WRONLY | O_APPEND)->get(), "\n")); }},
      {"an edit that keeps the size",
       [&] {
         std::string text = dir_.ReadFile("journal.jsonl");
         text[text.find("own")] = 'O';
         ASSERT_TRUE(WriteFileInPlace(path_, text));
       }},
      {"a new file at the path", [&] { dir_.WriteFile("journal.jsonl", ""); }},
  };
  uint64_t count = 0;
  // Each outside change is found at the next own append and counted once. After that append, left
  // is again the file's current identity.
  for (const Case& c : cases) {
    c.change();
    j->Append("own", "", "ok");
    m = j->Mark();
    EXPECT_EQ(m.outside_changes, ++count) << c.what;
    EXPECT_EQ(*m.left, identity()) << c.what;
  }
}

TEST_F(JournalTest, LockKeepsOutASecondWriter) {
  auto j = OpenJournal();
  // Another process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the file on its own and so is refused by the parent's lock.
    auto other = Journal::Open(path_);
    bool right =
        !other && other.error().Is(kErrLocked) &&
        other.error().message() == "another Orvel Vesk process is already using this journal";
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The same process, a second writer.
  EXPECT_FALSE(Journal::Open(path_));
  // A reader needs no lock.
  j->Append("x", "", "");
  EXPECT_EQ(Reader(path_).Tail(0).size(), 1u);
  // Close releases it once.
  j->Close();
  // The second Close does nothing.
  j->Close();
  auto again = Journal::Open(path_);
  EXPECT_TRUE(again);
  // The lock file stays.
  EXPECT_TRUE(std::filesystem::exists(path_ + ".lock"));
}

TEST_F(JournalTest, ConcurrentAppendsKeepTheChain) {
  auto j = OpenJournal();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads with 50 appends each make 200.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) j->Append("t" + std::to_string(t), std::to_string(i), "ok");
    });
  }
  // Destroying the jthreads joins them, so every append has finished before the checks.
  threads.clear();
  EXPECT_EQ(j->Tail(0).size(), 200u);
  // Healthy shows that each entry linked to the one written just before it, despite the
  // interleaving.
  EXPECT_TRUE(j->Healthy());
}

TEST_F(JournalTest, Archive) {
  // Archiving needs a ledger at the path.
  EXPECT_EQ(Archive(path_, &clock_).error().message(), "there is no ledger at " + path_);

  WriteLedger(3);
  const std::string healthy = dir_.ReadFile("journal.jsonl");
  // A ledger that verifies is refused and left untouched.
  EXPECT_EQ(Archive(path_, &clock_).error().message(),
            "this ledger verifies end to end; there is nothing to archive");
  EXPECT_EQ(dir_.ReadFile("journal.jsonl"), healthy);

  std::string broken = healthy;
  broken.replace(broken.find("detail 2"), 8, "detail Z");
  dir_.WriteFile("journal.jsonl", broken);
  {
    // While a writer holds the lock, Archive refuses.
    auto holder = OpenJournal();
    EXPECT_EQ(Archive(path_, &clock_).error().message(),
              "close Orvel Vesk first: another Orvel Vesk process is already using this journal");
  }
  // WriteLedger advanced the clock three seconds, so the clock is set back to the base time to fix
  // the archive name.
  clock_.Set(FromUnix(k20260131T093000));
  auto first = Archive(path_, &clock_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, path_ + ".broken-20260131T093000Z");
  EXPECT_EQ(dir_.ReadFile("journal.jsonl.broken-20260131T093000Z"), broken);
  // An empty ledger takes the old one's place and verifies.
  EXPECT_EQ(dir_.ReadFile("journal.jsonl"), "");
  EXPECT_TRUE(Reader(path_).Healthy());

  // The same second again: "-2", then "-3".
  for (const char* suffix : {"-2", "-3"}) {
    dir_.WriteFile("journal.jsonl", broken);
    auto next = Archive(path_, &clock_);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, path_ + ".broken-20260131T093000Z" + suffix);
  }

  // A ledger that exists but cannot be read is still moved aside.
  std::filesystem::remove(path_);
  // A folder at the ledger's path cannot be read as a ledger. It is still moved aside, and a
  // regular file is made in its place.
  std::filesystem::create_directory(path_);
  auto unreadable = Archive(path_, &clock_);
  ASSERT_TRUE(unreadable) << unreadable.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(*unreadable));
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
}

TEST(ArchiveNoteTest, Texts) {
  EXPECT_EQ(ArchiveNote("/d/journal.jsonl.broken-20260131T093000Z", 2, 7),
            "The broken ledger was NOT repaired. It was moved, unchanged, to:\n"
            "  /d/journal.jsonl.broken-20260131T093000Z\n"
            "The first link that does not hold is at line 3 of 7.\n"
            "The ledger now in place is a NEW chain starting from genesis.\n"
            "It verifies from here on; everything before it lives in the archived file.");
  // With -1 the sentence naming the bad line is left out.
  EXPECT_EQ(ArchiveNote("/x", -1, 0),
            "The broken ledger was NOT repaired. It was moved, unchanged, to:\n  /x\n"
            "The ledger now in place is a NEW chain starting from genesis.\n"
            "It verifies from here on; everything before it lives in the archived file.");
}

TEST(BasisTest, Classes) {
  for (const char* d : {"approved", "denied", "timeout", "refused", "refused by the user"}) {
    EXPECT_EQ(Basis(d), "human") << d;
    EXPECT_TRUE(HumanAsked(d));
  }
  for (const char* d : {"local-ui", "user", "local"}) EXPECT_EQ(Basis(d), "window") << d;
  // Matching is case-sensitive: "Approved" counts as system, not human.
  for (const char* d : {"", "ok", "Approved", "error", "3 matches"}) {
    EXPECT_EQ(Basis(d), "system") << d;
    EXPECT_FALSE(HumanAsked(d));
  }
}

// The line reader against Go's encoding/json reading of an entry record.
TEST(LedgerLineTest, ReadsLikeGo) {
  struct Case {
    std::string line;
    bool parses;
    std::string time;  // the decoded "time" when it parses
  };
  // The object plus 9999 arrays make 10000 levels of nesting, which parse. The object plus 10000
  // arrays make 10001 levels, which are refused.
  const std::string deep_ok =
      "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"time\":\"d\"}";
  const std::string too_deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // A bare null parses with an empty time. Keys match regardless of case and the last one wins,
  // but a null leaves the earlier value. Lone surrogates become U+FFFD, as does each bad UTF-8
  // byte. A raw tab inside a string, trailing text and malformed numbers are refused.
  std::vector<Case> cases = {
      {"{\"time\":\"t\"}", true, "t"},
      {"  {\"time\" : \"t\" , \"prev\":\"p\" }\r", true, "t"},
      {"null", true, ""},
      {"{}", true, ""},
      {"[]", false, ""},
      {"\"x\"", false, ""},
      {"1", false, ""},
      {"{\"TIME\":\"upper\"}", true, "upper"},
      {"{\"Time\":\"a\",\"time\":\"b\"}", true, "b"},
      {"{\"time\":\"a\",\"time\":null}", true, "a"},
      {"{\"time\":1}", false, ""},
      {"{\"time\":true}", false, ""},
      {"{\"time\":{}}", false, ""},
      {"{\"other\":{\"a\":[1,-2.5e+3,true,false,null,\"s\"]},\"time\":\"t\"}", true, "t"},
      {"{\"t\\u0069me\":\"escaped key\"}", true, "escaped key"},
      {"{\"time\":\"\\ud83d\\ude00\"}", true, "\U0001F600"},
      {"{\"time\":\"\\ud83d\"}", true, "\uFFFD"},
      {"{\"time\":\"\\ud83dA\"}", true, "\uFFFDA"},
      {"{\"time\":\"\\ud83d\\n\"}", true, "\uFFFD\n"},
      {"{\"time\":\"\\ud83d\\ud83d\\ude00\"}", true, "\uFFFD\U0001F600"},
      {"{\"time\":\"\\ude00\\ud83d\\ude00\"}", true, "\uFFFD\U0001F600"},
      {"{\"time\":\"\\u00e9\\/\\\\\\\"\\b\\f\\r\\t\"}", true, "é/\\\"\b\f\r\t"},
      {"{\"time\":\"a\xffz\"}", true, "a\uFFFDz"},
      {"{\"time\":\"\xe2\x82z\"}", true, "\uFFFD\uFFFDz"},
      {"{\"time\":\"\xed\xa0\x80\"}", true, "\uFFFD\uFFFD\uFFFD"},
      {"{\"time\":\"\xf0\x9f\x98\x80\xc3\xa9\"}", true, "\U0001F600é"},
      {"{\"time\":\"a\tb\"}", false, ""},
      {"{\"time\":\"\\x\"}", false, ""},
      {"{\"time\":\"\\u12g4\"}", false, ""},
      {"{\"time\":\"t\"} x", false, ""},
      {"{\"time\":\"t\",}", false, ""},
      {"{\"time\" \"t\"}", false, ""},
      {"{\"time\":\"t\"", false, ""},
      {"{\"x\":01}", false, ""},
      {"{\"x\":1.}", false, ""},
      {"{\"x\":-}", false, ""},
      {"{\"x\":1e}", false, ""},
      {"{\"x\":[1,]}", false, ""},
      {"{\"x\":tru}", false, ""},
      {"{\"x\":1E+05,\"time\":\"n\"}", true, "n"},
      {deep_ok, true, "d"},
      {too_deep, false, ""},
  };
  for (const auto& c : cases) {
    // Small buffers make every token span refills, and the largest one holds a whole line.
    for (size_t buf : {1, 2, 3, 5, 64 * 1024}) {
      internal::ByteStream s(internal::MemoryReader(c.line), 0, buf);
      internal::RawLine raw;
      bool ok = internal::ParseLine(s, raw);
      EXPECT_EQ(ok, c.parses) << text::Quote(c.line.substr(0, 80)) << " buffer " << buf;
      if (ok && c.parses) {
        std::string time;
        // DecodeField reads the time field back from the positions the parse recorded.
        EXPECT_TRUE(internal::DecodeField(s, raw, internal::kTime, time));
        EXPECT_EQ(time, c.time) << text::Quote(c.line.substr(0, 80)) << " buffer " << buf;
      }
    }
  }
}

}  // namespace
}  // namespace vesk::journal
