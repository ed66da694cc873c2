/*
 * Keeps an append-only ledger of JSON lines in which each entry carries the hash of the one before
 * it. Journal::Open takes an exclusive, non-blocking flock on a "<ledger>.lock" file beside the
 * ledger, then scans the ledger for its last hash. Each Append first checks that the path still
 * names the file it holds, and reopens it if not, counting every such outside change. Tail and
 * Verify scan the file under the writer's mutex; Reader does the same without the lock. ArchiveIn
 * moves a ledger that fails verification aside and puts an empty one in its place.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "journal/ledger_scan.h"

namespace vesk::journal {
namespace {

// Size of each read the line scanner makes, for tailing, verifying and finding the last hash
// alike.
constexpr size_t kScanBuffer = 256 * 1024;

// Decisions that Basis reports as "human"; each must match exactly and case counts.
const char* const kHumanDecisions[] = {"approved", "denied", "timeout", "refused",
                                       "refused by the user"};
// Decisions that Basis reports as "window"; every other non-empty decision is "system".
const char* const kWindowDecisions[] = {"local-ui", "user", "local"};

// Reads at an absolute offset, so several scans never disturb a shared file position. EINTR is
// retried; any other failure comes back as a negative errno and the end of the file as 0.
internal::ReadAtFn FdReader(int fd) {
  return [fd](char* buf, size_t n, uint64_t off) -> ssize_t {
    for (;;) {
      ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
      if (r >= 0) return r;
      if (errno != EINTR) return -errno;
    }
  };
}

// The lock of `ledger`: an exclusive flock on "<ledger>.lock" beside it, held while the
// descriptor is open.
Result<UniqueFd> LockExclusive(const HeldFile& ledger) {
  // The lock lives on its own file, not on the ledger. LOCK_NB makes a second opener fail at once
  // with kErrLocked instead of waiting, and EINTR is retried.
  const HeldFile lock = ledger.WithSuffix(".lock");
  auto fd = OpenRegularFileAt(lock.at(), lock.rel, lock.path, O_RDWR | O_CREAT, 0600);
  if (!fd) return Fail("cannot open the journal lock: " + fd.error().message());
  int r;
  do {
    r = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(kErrLocked);
  return std::move(*fd);
}

std::vector<Entry> TailFile(const HeldFile& file, int n) {
  auto fd = OpenRegularFileAt(file.at(), file.rel, file.path, O_RDONLY);
  if (!fd) return {};
  std::deque<Entry> kept;
  int err = internal::ForEachLine(FdReader(fd->get()), kScanBuffer,
                                  [&](internal::ByteStream& s, const internal::RawLine& raw) {
                                    kept.push_back(internal::DecodeEntry(s, raw));
                                    if (n > 0 && kept.size() > static_cast<size_t>(n)) {
                                      kept.pop_front();
                                    }
                                  });
  if (err) return {};
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

// An index of -1 with no error means the whole chain holds, which is how ArchiveIn reads it. A
// failed open also gives -1, but with the error set.
VerifyResult VerifyFile(const HeldFile& file) {
  auto fd = OpenRegularFileAt(file.at(), file.rel, file.path, O_RDONLY);
  if (!fd) return {-1, fd.error()};
  internal::ChainCheck check = internal::CheckChain(FdReader(fd->get()), kScanBuffer);
  if (check.read_errno) return {-1, Error::Os("read", file.path, check.read_errno)};
  return {check.index, std::nullopt};
}

// Only creates the file if it is missing, without truncating it. ArchiveIn passes O_EXCL so that a
// file already at the path makes this fail.
Status CreateEmpty(const HeldFile& file, int extra_flags) {
  auto fd =
      OpenRegularFileAt(file.at(), file.rel, file.path, O_WRONLY | O_CREAT | extra_flags, 0600);
  if (!fd) return Fail(fd.error());
  if (::close(fd->release()) < 0) return Fail(Error::Os("close", file.path, errno));
  return Ok();
}

// rename(2) within one folder that never replaces an existing file where the file system
// allows it.
int RenameNoReplace(const HeldFile& from, const HeldFile& to) {
  // Where the file system rejects RENAME_NOREPLACE (EINVAL) or the call is missing (ENOSYS), this
  // falls back to renameat, which may replace the target. Returns an errno so that callers can
  // test for EEXIST.
  if (::renameat2(from.at(), from.rel.c_str(), to.at(), to.rel.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::renameat(from.at(), from.rel.c_str(), to.at(), to.rel.c_str()) == 0 ? 0 : errno;
}

std::string RenameError(const std::string& from, const std::string& to, int err) {
  return "rename " + text::Shown(from) + " " + text::Shown(to) + ": " + ErrnoText(err);
}

}  // namespace

Json Entry::ToJson() const {
  Json j = Json::object();
  j["time"] = time;
  j["action"] = action;
  if (!detail.empty()) j["detail"] = detail;
  if (!decision.empty()) j["decision"] = decision;
  j["prev"] = prev;
  j["hash"] = hash;
  return j;
}

// The fields, prev first, are joined by "|"; the reserve counts those four separators. Append
// hashes this string to get the entry's hash.
std::string HashInput(const Entry& e) {
  std::string s;
  s.reserve(e.prev.size() + e.time.size() + e.action.size() + e.detail.size() + e.decision.size() +
            4);
  s.append(e.prev).append("|").append(e.time).append("|").append(e.action).append("|");
  s.append(e.detail).append("|").append(e.decision);
  return s;
}

// Writes the fields in the same order as ToJson and leaves out an empty detail or decision. It
// ends without a newline; Append adds it.
std::string EncodeLine(const Entry& e) {
  std::string out;
  out.reserve(160 + e.action.size() + e.detail.size() + e.decision.size());
  out += "{\"time\":";
  json::AppendString(out, e.time);
  out += ",\"action\":";
  json::AppendString(out, e.action);
  if (!e.detail.empty()) {
    out += ",\"detail\":";
    json::AppendString(out, e.detail);
  }
  if (!e.decision.empty()) {
    out += ",\"decision\":";
    json::AppendString(out, e.decision);
  }
  out += ",\"prev\":";
  json::AppendString(out, e.prev);
  out += ",\"hash\":";
  json::AppendString(out, e.hash);
  out += '}';
  return out;
}

// Device and inode say which file it is; size, mtime and ctime change with any write to it.
// Comparing against left_ therefore shows whether someone else touched the file since this
// writer's last append.
FileIdentity FileIdentity::Of(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_sec = st.st_mtim.tv_sec;
  id.mtime_nsec = st.st_mtim.tv_nsec;
  id.ctime_sec = st.st_ctim.tv_sec;
  id.ctime_nsec = st.st_ctim.tv_nsec;
  return id;
}

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path, Clock* clock) {
  return Open(HeldFile::ByPath(path), clock);
}

// The lock is taken before the scan, so no other Journal appends while the last hash is read.
// last_ takes the hash of the last line that has a non-empty one. If the ledger is missing, it is
// created empty and last_ keeps its default. On any failure here the lock is dropped along with
// the result.
Result<std::unique_ptr<Journal>> Journal::Open(const HeldFile& ledger, Clock* clock) {
  const std::string& path = ledger.path;
  auto lock = LockExclusive(ledger);
  if (!lock) return Fail(lock.error());
  std::unique_ptr<Journal> j(new Journal());
  j->file_ = ledger;
  j->path_ = path;
  j->clock_ = clock ? clock : &RealClock();

  auto fd = OpenRegularFileAt(ledger.at(), ledger.rel, path, O_RDONLY);
  if (!fd) {
    if (!fd.error().IsNotExist()) return Fail(fd.error());
    if (auto made = CreateEmpty(ledger, 0); !made) return Fail(made.error());
  } else {
    std::string hash;
    int err = internal::ForEachLine(
        FdReader(fd->get()), kScanBuffer,
        [&](internal::ByteStream& s, const internal::RawLine& raw) {
          if (internal::DecodeField(s, raw, internal::kHash, hash) && !hash.empty()) {
            j->last_ = hash;
          }
        });
    if (err) return Fail(Error::Os("read", path, err));
  }
  j->lock_ = std::move(*lock);
  // The append descriptor. When it cannot be had now (a ledger that may not be written),
  // the opening still succeeds and each append tries again and logs why it could not.
  std::lock_guard<std::mutex> g(j->mu_);
  // With nothing held yet, HoldCurrentFile always counts an outside change, hence the reset to 0
  // on the next lines.
  std::optional<struct stat> held;
  j->HoldCurrentFile(held);
  j->outside_changes_ = 0;
  return j;
}

Journal::~Journal() = default;

// Releases the flock only; the append descriptor stays open.
void Journal::Close() {
  std::lock_guard<std::mutex> g(mu_);
  lock_.Reset();
}

// Returns the identity this writer last left the file in, together with the outside-change count,
// for later comparison.
WriterMark Journal::Mark() {
  std::lock_guard<std::mutex> g(mu_);
  return {left_, outside_changes_};
}

// Called after every append attempt. Once the descriptor is gone or fstat fails, nothing is
// recorded, so the next Append counts an outside change.
void Journal::RecordLeft() {
  struct stat st;
  if (fd_.valid() && ::fstat(fd_.get(), &st) == 0) {
    left_ = FileIdentity::Of(st);
  } else {
    left_.reset();
  }
}

// Keeps the held descriptor only while the path (links followed) still resolves to the same device
// and inode. Otherwise it reopens for appending and fills `held` with the fresh file's stat. It
// returns false only when that open fails.
bool Journal::HoldCurrentFile(std::optional<struct stat>& held) {
  struct stat at_path, st;
  if (fd_.valid() && ::fstatat(file_.at(), file_.rel.c_str(), &at_path, 0) == 0 &&
      ::fstat(fd_.get(), &st) == 0 && at_path.st_dev == st.st_dev && at_path.st_ino == st.st_ino) {
    held = st;
    return true;
  }
  // None held yet, or the file was moved, removed or replaced: whatever is at the path now
  // is not what this writer left.
  fd_.Reset();
  left_.reset();
  ++outside_changes_;
  auto fd = OpenRegularFileAt(file_.at(), file_.rel, path_, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!fd) {
    Logf("[VESK] journal: cannot open {}: {}", path_, fd.error().message());
    return false;
  }
  fd_ = std::move(*fd);
  // An append cut short (by a crash, or a failed cut-back) leaves the file ending inside a
  // line; the next entry must start on a line of its own or both would be lost in one
  // unreadable line.
  torn_ = false;
  held.reset();
  left_.reset();
  if (::fstat(fd_.get(), &st) == 0) {
    held = st;
    left_ = FileIdentity::Of(st);
    char last = 0;
    // A last byte other than '\n' means the previous append was cut short.
    if (st.st_size > 0 && ::pread(fd_.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      torn_ = true;
    }
  }
  return true;
}

Entry Journal::Append(std::string_view action, std::string_view detail, std::string_view decision) {
  std::lock_guard<std::mutex> g(mu_);
  Entry e;
  e.time = FormatUtc(clock_->Now());
  e.action = text::ToValidUtf8(action);
  e.detail = text::ToValidUtf8(detail);
  e.decision = text::ToValidUtf8(decision);
  e.prev = last_;
  // The hash is computed before any write, and the entry is returned even if it was never written.
  // last_ advances only after a complete write, so an entry that was not written never becomes the
  // next entry's prev.
  e.hash = crypto::Sha256Hex(HashInput(e));

  // The file as it stands before this entry (its size for a cut-back).
  std::optional<struct stat> before;
  if (!HoldCurrentFile(before)) return e;
  std::string line;
  if (torn_) line = "\n";
  line += EncodeLine(e);
  line += '\n';

  // Counts the file as changed from outside when its state before this write differs from what
  // this writer left, or when either is unknown.
  if (!before || !left_ || FileIdentity::Of(*before) != *left_) ++outside_changes_;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as EIO, so the loop cannot spin forever.
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      Logf("[VESK] journal: cannot write an entry to {}: {}", path_,
           Error::Os("write", path_, err).message());
      // Only a partial write needs cutting back, to the size before the entry; when that size is
      // unknown, CutBack gets -1 and only logs.
      if (done > 0) CutBack(before ? before->st_size : -1);
      RecordLeft();
      return e;
    }
    done += static_cast<size_t>(n);
  }
  torn_ = false;
  last_ = e.hash;
  RecordLeft();
  return e;
}

// Truncates to the size before the failed entry, retrying on EINTR. If that fails or the size is
// unknown, torn_ makes the next Append start with "\n", so the fragment ends on a line of its own.
void Journal::CutBack(off_t size) {
  if (size >= 0) {
    int r;
    do {
      r = ::ftruncate(fd_.get(), size);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    Logf("[VESK] journal: cannot remove the unfinished entry from {}: {}", path_,
         Error::Os("truncate", path_, errno).message());
  } else {
    Logf(
        "[VESK] journal: cannot remove the unfinished entry from {}: its size before the "
        "entry is not known",
        path_);
  }
  torn_ = true;  // the next entry completes the torn line instead
}

// Holding mu_ keeps a tail from interleaving with an Append by the same writer.
std::vector<Entry> Journal::Tail(int n) {
  std::lock_guard<std::mutex> g(mu_);
  return TailFile(file_, n);
}

VerifyResult Journal::Verify() {
  std::lock_guard<std::mutex> g(mu_);
  return VerifyFile(file_);
}

std::vector<Entry> Reader::Tail(int n) { return TailFile(file_, n); }

VerifyResult Reader::Verify() { return VerifyFile(file_); }

Result<std::string> Archive(const std::string& path, Clock* clock) {
  auto archived = ArchiveIn(HeldFile::ByPath(path), clock);
  if (!archived) return Fail(archived.error());
  return archived->path;
}

// Refuses when there is no ledger, or when a Journal holds the lock, or when the chain verifies
// end to end. The aside name is "<ledger>.broken-<UTC stamp>", followed by "-2", "-3" and so on
// while a name is already taken. A name found free by lstat can still be lost to a race; EEXIST
// from the rename moves on to the next suffix.
Result<HeldFile> ArchiveIn(const HeldFile& ledger, Clock* clock) {
  const std::string& path = ledger.path;
  struct stat st;
  if (::fstatat(ledger.at(), ledger.rel.c_str(), &st, 0) < 0) {
    return Fail("there is no ledger at " + text::Shown(path));
  }
  auto lock = LockExclusive(ledger);
  if (!lock)
    return Fail(
        Error::WithCause("close Orvel Vesk first: " + lock.error().message(), lock.error()));
  VerifyResult check = Reader(ledger).Verify();
  if (!check.error && check.index == -1) {
    return Fail("this ledger verifies end to end; there is nothing to archive");
  }
  Time now = (clock ? clock : &RealClock())->Now();
  const HeldFile base = ledger.WithSuffix(".broken-" + FormatUtcPattern(now, "%Y%m%dT%H%M%SZ"));
  HeldFile aside = base;
  for (int n = 2;; ++n) {
    struct stat taken;
    if (::fstatat(aside.at(), aside.rel.c_str(), &taken, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno != ENOENT) {
        return Fail("the ledger could not be moved aside: " +
                    Error::Os("lstat", aside.path, errno).message());
      }
      int err = RenameNoReplace(ledger, aside);
      if (err == 0) break;
      if (err != EEXIST) {
        return Fail("the ledger could not be moved aside: " + RenameError(path, aside.path, err));
      }
    }
    aside = base.WithSuffix("-" + std::to_string(n));
  }
  // O_EXCL means a file that appeared at the path meanwhile is never reused. On failure the
  // archived file is moved back without replacing anything, and the lock is held until return.
  if (auto made = CreateEmpty(ledger, O_EXCL); !made) {
    RenameNoReplace(aside, ledger);
    return Fail("a fresh ledger could not be created: " + made.error().message());
  }
  return aside;
}

// bad_index counts from 0, so the +1 gives a line number; a negative index leaves that sentence
// out.
std::string ArchiveNote(const std::string& archived, int64_t bad_index, int64_t count) {
  std::string note = fmt::format(
      "The broken ledger was NOT repaired. It was moved, unchanged, to:\n  {}\n", archived);
  if (bad_index >= 0) {
    note += fmt::format("The first link that does not hold is at line {} of {}.\n", bad_index + 1,
                        count);
  }
  note += "The ledger now in place is a NEW chain starting from genesis.\n";
  note += "It verifies from here on; everything before it lives in the archived file.";
  return note;
}

// An empty or unlisted decision counts as "system".
std::string Basis(std::string_view decision) {
  if (decision.empty()) return "system";
  for (const char* d : kHumanDecisions) {
    if (decision == d) return "human";
  }
  for (const char* d : kWindowDecisions) {
    if (decision == d) return "window";
  }
  return "system";
}

// True only for the decisions listed in kHumanDecisions.
bool HumanAsked(std::string_view decision) { return Basis(decision) == "human"; }

}  // namespace vesk::journal
