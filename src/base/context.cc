#include "base/context.h"

namespace vesk {

Context Context::WithDeadline(Time deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithStop(std::stop_token other) const {
  Context c = *this;
  if (!c.stop_.stop_possible()) {
    c.stop_ = std::move(other);
  } else {
    c.extra_ = std::move(other);
  }
  return c;
}

std::optional<Error> Context::Err() const {
  if (Canceled()) return Error(kErrCanceled);
  if (Expired()) return Error(kErrDeadlineExceeded);
  return std::nullopt;
}

bool Context::Sleep(Duration d) const {
  Time until = clock_->Now() + std::chrono::duration_cast<Time::duration>(d);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // Both stop tokens end the sleep: watch the second one through a callback.
  std::stop_source merged;
  std::stop_callback cb1(stop_, [&] { merged.request_stop(); });
  std::optional<std::stop_callback<std::function<void()>>> cb2;
  if (extra_.stop_possible()) cb2.emplace(extra_, [&] { merged.request_stop(); });
  clock_->WaitUntil(lock, cv, until, merged.get_token(), [] { return false; });
  return !Done() && clock_->Now() >= until;
}

}  // namespace vesk
