// The consent gate: the questions put to the user before the agent acts for someone
// else, and the wait for the answers.
//
// An asker calls Ask on its own task; the request is listed by Pending at once and
// the call blocks until the user decides it (Decide, from the dashboard), the asker's
// context ends (its deadline or its cancellation), or the gate's own time-out runs out.
// A wait that ends without a decision closes the request as "timeout"; a cancelled wait
// is no different. Whatever the timing, the answer Ask returns is the decision the
// closed request carries (and History shows): "approved" answers true, anything else
// false. A closed request never changes again.
//
// The gate's time-out and the asker's deadline are both measured on the gate's clock
// (the context's deadline is read as a time on that clock), so tests advance a
// FakeClock instead of sleeping.
//
// Thread-safety: every method may be called from any thread, by any number of askers
// at once. The gate's lock is held only for short map and list changes, never while an
// asker waits and never while a decision is handed over.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace vesk::consent {

// Decisions a closed request can carry.
inline constexpr std::string_view kApproved = "approved";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kTimeout = "timeout";

// One question. JSON keys in field order; "path", "detail" and "decision" are left out
// when empty.
struct Request {
  std::string id;        // 12 lower-case hex digits
  std::string kind;      // what is asked for ("read", "write", "upload", ...)
  std::string path;      // the workspace path concerned, optional
  std::string detail;    // a sentence for the user, optional
  std::string created;   // UTC, RFC 3339 with whole seconds
  std::string decision;  // empty while open; "approved", "denied" or "timeout"

  Json ToJson() const;
  bool operator==(const Request&) const = default;
};

// A list of requests as a JSON array (always an array, also when empty).
Json ToJson(const std::vector<Request>& requests);

// What Ask returns: the answer and the request as it was closed.
struct Answer {
  bool approved = false;
  Request request;
};

class Gate {
 public:
  // The time-out is the longest wait of one request (300 seconds in the agent).
  explicit Gate(Duration timeout, Clock* clock = &RealClock());
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Registers a question and blocks until it is decided, `ctx` ends or the time-out
  // passes. A context that has already ended registers the request and closes it as
  // "timeout" at once.
  Answer Ask(const Context& ctx, std::string kind, std::string path, std::string detail);

  // Closes the open request `id` with "approved" or "denied" and wakes its asker.
  // False, changing nothing, when no open request has this id.
  bool Decide(std::string_view id, bool approve);

  // Copies of the open requests, in no defined order.
  std::vector<Request> Pending() const;
  // Copies of every closed request, oldest first. Never trimmed.
  std::vector<Request> History() const;

  Duration timeout() const { return timeout_; }

 private:
  struct Waiter;

  std::string NewId();

  const Duration timeout_;
  Clock* const clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> open_;
  std::vector<Request> history_;
};

}  // namespace vesk::consent
