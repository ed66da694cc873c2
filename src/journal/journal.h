// The journal: the append-only, hash-chained ledger of every action that changes the
// machine or the link, runs a program, or asks for or records consent.
//
// One writer per process (Journal), holding an exclusive flock on "<path>.lock" for its
// life; any process may read and verify through the lock-free Reader.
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
  ~Journal() override;

  Entry Append(std::string_view action, std::string_view detail,
               std::string_view decision) override;
  std::vector<Entry> Tail(int n) override;
  VerifyResult Verify() override;
  // Releases the file lock once; later calls do nothing.
  void Close();

  const std::string& path() const { return path_; }

 private:
  Journal() = default;
  std::mutex mu_;
  std::string path_;
  std::string last_ = "genesis";
  bool torn_ = false;  // the file ends inside a line: complete it before the next entry
  Clock* clock_ = nullptr;
  UniqueFd lock_;
};

class Reader : public View {
 public:
  explicit Reader(std::string path) : path_(std::move(path)) {}
  std::vector<Entry> Tail(int n) override;
  VerifyResult Verify() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Reader OpenRead(std::string path) { return Reader(std::move(path)); }

// Moves a ledger aside as "<path>.broken-YYYYMMDDTHHMMSSZ" (then "-2", "-3", ...).
// The archive time comes from `clock` (the real clock when null).
Result<std::string> Archive(const std::string& path, Clock* clock = nullptr);
std::string ArchiveNote(const std::string& archived, int64_t bad_index, int64_t count);

// "human", "window" or "system", by the decision text alone.
std::string Basis(std::string_view decision);
bool HumanAsked(std::string_view decision);

// Helpers shared with tests and the dashboard's incremental verification.
std::string HashInput(const Entry& e);
std::string EncodeLine(const Entry& e);  // compact JSON, no newline

}  // namespace vesk::journal
