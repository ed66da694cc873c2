#include "consent/consent.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>

#include "base/crypto.h"

namespace vesk::consent {

// An open request's answer box: one flag, set at most once by Decide.
struct Gate::Waiter {
  Request request;  // guarded by Gate::mu_
  std::mutex mu;
  std::condition_variable_any cv;
  bool answered = false;  // guarded by mu
};

Json Request::ToJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  if (!path.empty()) j["path"] = path;
  if (!detail.empty()) j["detail"] = detail;
  j["created"] = created;
  if (!decision.empty()) j["decision"] = decision;
  return j;
}

Json ToJson(const std::vector<Request>& requests) {
  Json a = Json::array();
  for (const Request& r : requests) a.push_back(r.ToJson());
  return a;
}

Gate::Gate(Duration timeout, Clock* clock) : timeout_(timeout), clock_(clock) {}

// Six random bytes in hex. Should the random source ever fail, the id is derived from a
// process-wide counter and the time instead: it must still be unique among open
// requests, which the caller checks.
std::string Gate::NewId() {
  if (auto bytes = crypto::RandomBytes(6)) return crypto::HexEncode(*bytes);
  static std::atomic<uint64_t> counter{0};
  std::string seed = fmt::format("{}-{}-{}", counter.fetch_add(1), static_cast<const void*>(this),
                                 clock_->Now().time_since_epoch().count());
  return crypto::Sha256Hex(seed).substr(0, 12);
}

Answer Gate::Ask(const Context& ctx, std::string kind, std::string path, std::string detail) {
  auto waiter = std::make_shared<Waiter>();
  const Time now = clock_->Now();
  Request& req = waiter->request;
  req.kind = std::move(kind);
  req.path = std::move(path);
  req.detail = std::move(detail);
  req.created = FormatUtc(now);

  std::string id;
  for (;;) {
    id = NewId();
    std::lock_guard<std::mutex> lock(mu_);
    if (open_.count(id) != 0) continue;
    req.id = id;
    open_.emplace(id, waiter);
    break;
  }

  Time deadline = now + timeout_;
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  {
    std::unique_lock<std::mutex> lock(waiter->mu);
    clock_->WaitUntil(lock, waiter->cv, deadline, ctx.stop_token(),
                      [&] { return waiter->answered || ctx.Canceled(); });
  }

  // Whoever takes the request out of `open_` first decides how it closed; the answer is
  // read from the closed request itself, so it cannot disagree with the history.
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(id);
    if (it != open_.end() && it->second == waiter) {
      open_.erase(it);
      req.decision = std::string(kTimeout);
      history_.push_back(req);
    }
    answer.request = req;
  }
  answer.approved = answer.request.decision == kApproved;
  return answer;
}

bool Gate::Decide(std::string_view id, bool approve) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(std::string(id));
    if (it == open_.end()) return false;
    waiter = std::move(it->second);
    open_.erase(it);
    waiter->request.decision = std::string(approve ? kApproved : kDenied);
    history_.push_back(waiter->request);
  }
  {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->answered = true;
  }
  waiter->cv.notify_all();
  return true;
}

std::vector<Request> Gate::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Request> out;
  out.reserve(open_.size());
  for (const auto& [id, waiter] : open_) out.push_back(waiter->request);
  return out;
}

std::vector<Request> Gate::History() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

}  // namespace vesk::consent
