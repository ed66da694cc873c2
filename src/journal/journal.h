// The journal: the append-only, hash-chained ledger of every action that changes the
// machine or the link, runs a program, or asks for or records consent.
//
// One writer per process (Journal), holding an exclusive flock on "<path>.lock" for its
// life; any process may read and verify through the lock-free Reader. The ledger and its
// lock are opened as regular files only: anything else at their paths (a FIFO, say) is
// refused, never waited on.
//
// The writer keeps one descriptor open for its appends, so an entry never needs a new one
// (a process short of descriptors still journals); it reopens when the file at the ledger's
// path is no longer the one it holds. Before each append it notes the file's size; a failed
// or short write is cut back to that size, so a failed append leaves the ledger exactly as
// it was. Only when that cut-back fails too is the torn line completed by the next entry.
//
// Around each append the writer also keeps the file's identity (FileIdentity): right after
// each of its own appends it records it, and before the next one it notes whether the file
// still has it. Mark() hands both out, so that a reader can tell "only our own appends since
// I last looked" from "someone else touched the file" as far as the identity shows a touch
// (see FileIdentity for the changes it misses).
//
// Thread-safety: Journal's methods may be called from any thread (one mutex serialises
// appends and reads); Reader is stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace vesk::journal {

inline const ErrorCode kErrLocked{"another Orvel Vesk process is already using this journal"};

// Which file the ledger is and, as the file system recorded it, when it last changed. Equal
// identities do not prove equal bytes: a change that keeps the size leaves the identity as
// it was when it lands within one timestamp tick of the file system, or when it is a store
// through a shared mapping into a page that was already dirty (the times are updated only
// when a clean page is first written). Readers that skip reading on an equal identity must
// still read the whole file from time to time.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;

  static FileIdentity Of(const struct stat& st);
  bool SameFile(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What the writer knows of its file: the identity it left the file with (after its last
// own append, or at opening; empty while it holds no descriptor) and how many times it has
// found, before an append, that the file no longer had that identity.
struct WriterMark {
  std::optional<FileIdentity> left;
  uint64_t outside_changes = 0;
};

struct Entry {
  std::string time;
  std::string action;
  std::string detail;    // left out of JSON when empty
  std::string decision;  // left out of JSON when empty
  std::string prev;
  std::string hash;

  Json ToJson() const;
};

// The result of a chain check: index -1 when the whole chain holds, else the 0-based
// index of the first bad entry; error set only when the file cannot be read.
struct VerifyResult {
  int64_t index = -1;
  std::optional<Error> error;
};

// What other components need to write entries. Append never fails towards the caller.
class Appender {
 public:
  virtual ~Appender() = default;
  virtual Entry Append(std::string_view action, std::string_view detail,
                       std::string_view decision) = 0;
};

// What read-only views need (the self-check, the MCP server, the dashboard).
class View {
 public:
  virtual ~View() = default;
  virtual std::vector<Entry> Tail(int n) = 0;
  virtual VerifyResult Verify() = 0;
  bool Healthy() {
    auto r = Verify();
    return !r.error && r.index == -1;
  }
};

class Journal : public Appender, public View {
 public:
  // Takes the lock ("another Orvel Vesk process is already using this journal"), creates
  // the ledger when missing and finds the last hash.
  // Entry times come from `clock` (the real clock when null).
  static Result<std::unique_ptr<Journal>> Open(const std::string& path, Clock* clock = nullptr);
  // The same for a ledger in a folder held open (the data directory): the lock, the ledger
  // and every later reopening of it are opened beneath the folder's descriptor.
  static Result<std::unique_ptr<Journal>> Open(const HeldFile& ledger, Clock* clock = nullptr);
  ~Journal() override;

  Entry Append(std::string_view action, std::string_view detail,
               std::string_view decision) override;
  std::vector<Entry> Tail(int n) override;
  VerifyResult Verify() override;
  // Releases the file lock once; later calls do nothing.
  void Close();
  WriterMark Mark();

  const std::string& path() const { return path_; }
  // The ledger as it is opened: beneath the folder it is held in, when it is.
  const HeldFile& file() const { return file_; }

 private:
  Journal() = default;
  // Makes sure fd_ is the file now at path_, reopening when it is not; false (logged) when
  // it cannot be opened. `held` gets the file's status as it stands (nullopt when it cannot
  // be read). Under mu_.
  bool HoldCurrentFile(std::optional<struct stat>& held);
  // Records the identity of the file behind fd_ as the one this writer left. Under mu_.
  void RecordLeft();
  // Cuts the file back to `size` (its size before a failed append; -1 when unknown), or,
  // when that fails, leaves the torn line to be completed by the next entry. Under mu_.
  void CutBack(off_t size);

  std::mutex mu_;
  HeldFile file_;
  std::string path_;
  std::string last_ = "genesis";
  bool torn_ = false;  // the file ends inside a line: complete it before the next entry
  Clock* clock_ = nullptr;
  UniqueFd lock_;
  UniqueFd fd_;  // the ledger, open for appending
  std::optional<FileIdentity> left_;
  uint64_t outside_changes_ = 0;
};

class Reader : public View {
 public:
  explicit Reader(std::string path) : file_(HeldFile::ByPath(std::move(path))) {}
  explicit Reader(HeldFile ledger) : file_(std::move(ledger)) {}
  std::vector<Entry> Tail(int n) override;
  VerifyResult Verify() override;
  const std::string& path() const { return file_.path; }

 private:
  HeldFile file_;
};

inline Reader OpenRead(std::string path) { return Reader(std::move(path)); }

// Moves a ledger aside as "<path>.broken-YYYYMMDDTHHMMSSZ" (then "-2", "-3", ...).
// The archive time comes from `clock` (the real clock when null).
Result<std::string> Archive(const std::string& path, Clock* clock = nullptr);
// The same for a ledger in a folder held open: looked at, locked, renamed and made again
// beneath its descriptor. Gives the archived file, in the same folder.
Result<HeldFile> ArchiveIn(const HeldFile& ledger, Clock* clock = nullptr);
std::string ArchiveNote(const std::string& archived, int64_t bad_index, int64_t count);

// "human", "window" or "system", by the decision text alone.
std::string Basis(std::string_view decision);
bool HumanAsked(std::string_view decision);

// Helpers shared with tests and the dashboard's incremental verification.
std::string HashInput(const Entry& e);
std::string EncodeLine(const Entry& e);  // compact JSON, no newline

}  // namespace vesk::journal
