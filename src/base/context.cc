/*
 * Derives narrowed contexts from a base one. WithDeadline keeps the earlier of two deadlines, and
 * WithStop joins two stop tokens through a shared Merged record. Err and Sleep read the resulting
 * token and deadline on the context's clock.
 */
#include "base/context.h"

namespace vesk {

Context Context::WithDeadline(Time deadline) const {
  Context c = *this;
  // A deadline can only tighten. Asking for 5 s on a context already due in 3 s keeps the 3 s
  // deadline.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

// Both tokens feed one stop source; the callbacks live as long as any copy of the context.
struct Context::Merged {
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> first;
  std::optional<std::stop_callback<std::function<void()>>> second;
  // parent keeps the callbacks of an earlier merge alive, so after chained WithStop calls the
  // first token still fires the newest source.
  std::shared_ptr<Merged> parent;
};

Context Context::WithStop(std::stop_token other) const {
  Context c = *this;
  // An empty token can never stop, so `other` replaces it without building a merge.
  if (!c.stop_.stop_possible()) {
    c.stop_ = std::move(other);
    return c;
  }
  auto m = std::make_shared<Merged>();
  m->parent = merged_;
  std::stop_source src = m->source;
  m->first.emplace(stop_, std::function<void()>([src]() mutable { src.request_stop(); }));
  m->second.emplace(std::move(other), std::function<void()>([src]() mutable { src.request_stop(); }));
  c.stop_ = m->source.get_token();
  c.merged_ = std::move(m);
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
  clock_->WaitUntil(lock, cv, until, stop_, [] { return false; });
  // Returns true only when neither a stop nor the context's deadline cut the sleep short. A 10 s
  // sleep under a deadline 3 s away wakes at the deadline, finds the context Expired, and returns
  // false.
  return !Done() && clock_->Now() >= until;
}

}  // namespace vesk
