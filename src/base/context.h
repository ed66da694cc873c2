// A cancellation context: a stop token plus an optional deadline on a clock, and the
// reason it ended ("context canceled" or "context deadline exceeded"). Cheap to copy.
//
//   std::stop_source src;
//   Context ctx(src.get_token());
//   auto sub = ctx.WithTimeout(std::chrono::seconds(5));
//   ... if (sub.Done()) return Fail(*sub.Err());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace vesk {

inline const ErrorCode kErrCanceled{"context canceled"};
inline const ErrorCode kErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  // Never ends.
  Context() : clock_(&RealClock()) {}
  explicit Context(std::stop_token stop, Clock* clock = &RealClock())
      : stop_(std::move(stop)), clock_(clock) {}

  // A context that also ends at `deadline` (the earlier of both deadlines holds).
  Context WithDeadline(Time deadline) const;
  Context WithTimeout(Duration d) const { return WithDeadline(clock_->Now() + d); }
  // A context that also ends when `other` is requested to stop. Its stop_token() fires
  // when either token does, so waits on it wake at once.
  Context WithStop(std::stop_token other) const;

  const std::stop_token& stop_token() const { return stop_; }
  std::optional<Time> deadline() const { return deadline_; }
  Clock& clock() const { return *clock_; }

  bool Canceled() const { return stop_.stop_requested(); }
  bool Expired() const { return deadline_ && clock_->Now() >= *deadline_; }
  bool Done() const { return Canceled() || Expired(); }
  // Why it ended: kErrCanceled or kErrDeadlineExceeded; nullopt while live.
  std::optional<Error> Err() const;

  // Sleeps until `d` passes or the context ends; true when the full time passed.
  bool Sleep(Duration d) const;

 private:
  struct Merged;
  std::stop_token stop_;
  std::shared_ptr<Merged> merged_;  // keeps the callbacks of WithStop alive
  std::optional<Time> deadline_;
  Clock* clock_;
};

}  // namespace vesk
