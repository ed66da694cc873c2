#include "consent/consent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace vesk::consent {
namespace {

using std::chrono::seconds;

constexpr Duration kGateTimeout = seconds(300);

struct Fixture {
  FakeClock clock;
  Gate gate{kGateTimeout, &clock};
  Context Forever() { return Context(std::stop_token(), &clock); }
};

// Asks on a task of its own; the answer is read after join().
struct Asker {
  Answer answer;
  std::jthread thread;
  Asker(Gate& gate, Context ctx, std::string kind = "read", std::string path = "notes.txt") {
    thread = std::jthread(
        [this, &gate, ctx, kind, path] { answer = gate.Ask(ctx, kind, path, "a question"); });
  }
  Answer Join() {
    thread.join();
    return answer;
  }
};

std::string OnlyPendingId(const Gate& gate) {
  auto pending = gate.Pending();
  EXPECT_EQ(pending.size(), 1u);
  return pending.empty() ? "" : pending[0].id;
}

TEST(ConsentGate, DecisionReachesAsker) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve);
    Fixture f;
    Asker asker(f.gate, f.Forever(), "write", "out/a.txt");
    f.clock.AwaitWaiters(1);
    std::string id = OnlyPendingId(f.gate);
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_TRUE(f.gate.Decide(id, approve));
    Answer a = asker.Join();
    EXPECT_EQ(a.approved, approve);
    EXPECT_EQ(a.request.id, id);
    EXPECT_EQ(a.request.kind, "write");
    EXPECT_EQ(a.request.path, "out/a.txt");
    EXPECT_EQ(a.request.decision, approve ? "approved" : "denied");
    EXPECT_EQ(a.request.created, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(f.gate.Pending().empty());
    ASSERT_EQ(f.gate.History().size(), 1u);
    EXPECT_EQ(f.gate.History().back(), a.request);
    // The first decision closes it for good.
    EXPECT_FALSE(f.gate.Decide(id, !approve));
    EXPECT_EQ(f.gate.History().size(), 1u);
    EXPECT_EQ(f.gate.History().back().decision, a.request.decision);
  }
}

TEST(ConsentGate, WaitEndsAsTimeout) {
  struct Case {
    const char* name;
    Duration ctx_timeout;  // zero: no deadline of the asker's own
    Duration advance_short, advance_rest;
    bool cancel;
  };
  const Case cases[] = {
      {"gate time-out", Duration::zero(), seconds(299), seconds(1), false},
      {"asker deadline", seconds(60), seconds(59), seconds(1), false},
      {"asker deadline beyond gate time-out", seconds(600), seconds(299), seconds(1), false},
      {"cancelled", Duration::zero(), seconds(10), Duration::zero(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::stop_source stop;
    Context ctx(stop.get_token(), &f.clock);
    if (c.ctx_timeout != Duration::zero()) ctx = ctx.WithTimeout(c.ctx_timeout);
    Asker asker(f.gate, ctx);
    f.clock.AwaitWaiters(1);
    std::string id = OnlyPendingId(f.gate);
    f.clock.Advance(c.advance_short);
    // Not over yet: still open and listed.
    f.clock.AwaitWaiters(1);
    EXPECT_EQ(OnlyPendingId(f.gate), id);
    if (c.cancel) {
      stop.request_stop();
    } else {
      f.clock.Advance(c.advance_rest);
    }
    Answer a = asker.Join();
    EXPECT_FALSE(a.approved);
    EXPECT_EQ(a.request.decision, "timeout");
    EXPECT_TRUE(f.gate.Pending().empty());
    ASSERT_EQ(f.gate.History().size(), 1u);
    EXPECT_EQ(f.gate.History()[0], a.request);
    EXPECT_FALSE(f.gate.Decide(id, true));
    EXPECT_EQ(f.gate.History()[0].decision, "timeout");
  }
}

TEST(ConsentGate, ContextAlreadyEndedClosesAtOnce) {
  Fixture f;
  std::stop_source stop;
  stop.request_stop();
  Answer a = f.gate.Ask(Context(stop.get_token(), &f.clock), "upload", "", "");
  EXPECT_FALSE(a.approved);
  EXPECT_EQ(a.request.decision, "timeout");
  EXPECT_EQ(f.gate.History(), std::vector<Request>{a.request});

  // Likewise a deadline that already passed.
  Context expired = f.Forever().WithDeadline(f.clock.Now() - seconds(1));
  Answer b = f.gate.Ask(expired, "upload", "", "");
  EXPECT_EQ(b.request.decision, "timeout");
  EXPECT_EQ(f.gate.History().size(), 2u);
  EXPECT_NE(a.request.id, b.request.id);
}

TEST(ConsentGate, UnknownIdChangesNothing) {
  Fixture f;
  Asker asker(f.gate, f.Forever());
  f.clock.AwaitWaiters(1);
  std::string id = OnlyPendingId(f.gate);
  EXPECT_FALSE(f.gate.Decide("", true));
  EXPECT_FALSE(f.gate.Decide("000000000000", true));
  EXPECT_FALSE(f.gate.Decide(id.substr(0, 11), true));
  EXPECT_TRUE(f.gate.History().empty());
  EXPECT_EQ(f.gate.Pending().size(), 1u);
  f.gate.Decide(id, false);
  asker.Join();
}

TEST(ConsentGate, PendingAndHistoryAreCopies) {
  Fixture f;
  Asker first(f.gate, f.Forever(), "read", "a.txt");
  Asker second(f.gate, f.Forever(), "read", "b.txt");
  f.clock.AwaitWaiters(2);
  std::vector<Request> pending = f.gate.Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_NE(pending[0].id, pending[1].id);
  std::sort(pending.begin(), pending.end(),
            [](const Request& a, const Request& b) { return a.path < b.path; });

  // Changing the copies does not reach the gate.
  std::vector<Request> scratch = f.gate.Pending();
  scratch[0].decision = "approved";
  scratch[0].kind = "changed";
  for (const Request& r : f.gate.Pending()) {
    EXPECT_EQ(r.decision, "");
    EXPECT_EQ(r.kind, "read");
  }

  ASSERT_TRUE(f.gate.Decide(pending[1].id, true));
  std::vector<Request> history = f.gate.History();
  ASSERT_TRUE(f.gate.Decide(pending[0].id, false));
  // A copy taken earlier keeps what it held.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].path, "b.txt");
  history[0].decision = "denied";

  // Closed in the order of the decisions, each with its own outcome.
  std::vector<Request> now = f.gate.History();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].path, "b.txt");
  EXPECT_EQ(now[0].decision, "approved");
  EXPECT_EQ(now[1].path, "a.txt");
  EXPECT_EQ(now[1].decision, "denied");
  EXPECT_TRUE(second.Join().approved);
  EXPECT_FALSE(first.Join().approved);
}

// A clock that lets a test act in the gap between the end of a wait and the asker
// closing its request.
class GapClock : public FakeClock {
 public:
  std::function<void()> in_gap;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Time deadline,
                 std::stop_token stop, const std::function<bool()>& pred) override {
    bool r = FakeClock::WaitUntil(lock, cv, deadline, stop, pred);
    if (in_gap) {
      lock.unlock();
      in_gap();
      lock.lock();
    }
    return r;
  }
};

// The wait has already ended (deadline passed) when the user's decision lands: the
// decision stands, and the asker answers with it.
TEST(ConsentGate, DecisionAfterTheWaitEndedButBeforeItClosed) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve);
    GapClock clock;
    Gate gate(kGateTimeout, &clock);
    bool decided = false;
    clock.in_gap = [&] {
      auto pending = gate.Pending();
      ASSERT_EQ(pending.size(), 1u);
      decided = gate.Decide(pending[0].id, approve);
    };
    Context ctx = Context(std::stop_token(), &clock).WithDeadline(clock.Now());
    Answer a = gate.Ask(ctx, "read", "notes.txt", "");
    EXPECT_TRUE(decided);
    EXPECT_EQ(a.approved, approve);
    EXPECT_EQ(a.request.decision, approve ? "approved" : "denied");
    EXPECT_EQ(gate.History(), std::vector<Request>{a.request});
  }
}

// A decision and the end of the wait arrive at the same moment: whichever closes the
// request, the asker's answer is the recorded decision, and Decide reports true exactly
// when its decision is the one recorded.
TEST(ConsentGate, DecisionAtTheDeadlineNeverDisagrees) {
  int approved = 0, timed_out = 0;
  for (int round = 0; round < 300; ++round) {
    Fixture f;
    std::stop_source stop;
    Context ctx = Context(stop.get_token(), &f.clock).WithTimeout(seconds(60));
    Asker asker(f.gate, ctx);
    f.clock.AwaitWaiters(1);
    std::string id = OnlyPendingId(f.gate);

    std::barrier start(round % 3 == 2 ? 3 : 2);
    bool decided = false;
    std::jthread decider([&] {
      start.arrive_and_wait();
      decided = f.gate.Decide(id, true);
    });
    std::jthread ender([&] {
      start.arrive_and_wait();
      f.clock.Advance(seconds(60));
    });
    std::jthread canceller;
    if (round % 3 == 2) {
      canceller = std::jthread([&] {
        start.arrive_and_wait();
        stop.request_stop();
      });
    }
    decider.join();
    ender.join();
    if (canceller.joinable()) canceller.join();
    Answer a = asker.Join();

    ASSERT_TRUE(a.request.decision == "approved" || a.request.decision == "timeout")
        << a.request.decision;
    EXPECT_EQ(a.approved, a.request.decision == "approved");
    EXPECT_EQ(decided, a.request.decision == "approved");
    ASSERT_EQ(f.gate.History().size(), 1u);
    EXPECT_EQ(f.gate.History()[0], a.request);
    EXPECT_TRUE(f.gate.Pending().empty());
    (a.approved ? approved : timed_out)++;
  }
  // Both outcomes are legitimate; the point is that they never disagree.
  RecordProperty("approved", approved);
  RecordProperty("timed_out", timed_out);
}

// Many askers at once, decided, denied and timed out concurrently.
TEST(ConsentGate, ManyAskersEachGetTheirOwnRecordedDecision) {
  constexpr int kAskers = 48;
  Fixture f;
  std::vector<std::unique_ptr<Asker>> askers;
  for (int i = 0; i < kAskers; ++i) {
    Context ctx = f.Forever();
    if (i % 4 == 3) ctx = ctx.WithTimeout(seconds(30));
    askers.push_back(std::make_unique<Asker>(f.gate, ctx, "read", "f" + std::to_string(i)));
  }
  f.clock.AwaitWaiters(kAskers);
  std::vector<Request> pending = f.gate.Pending();
  ASSERT_EQ(pending.size(), static_cast<size_t>(kAskers));
  std::set<std::string> ids;
  for (const Request& r : pending) ids.insert(r.id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kAskers));

  // Four deciders work through every request (approve by even index, deny by odd),
  // racing each other on the same ids and the clock reaching the askers' deadlines.
  std::vector<std::jthread> workers;
  std::atomic<int> accepted{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (const Request& r : pending) {
        int index = std::stoi(r.path.substr(1));
        if (f.gate.Decide(r.id, index % 2 == 0)) accepted++;
      }
    });
  }
  workers.emplace_back([&] { f.clock.Advance(seconds(30)); });
  workers.clear();  // joins
  f.clock.Advance(kGateTimeout);

  std::set<std::string> answered;
  for (int i = 0; i < kAskers; ++i) {
    Answer a = askers[i]->Join();
    EXPECT_EQ(a.approved, a.request.decision == "approved");
    if (i % 4 != 3) {
      // No deadline of their own: only a decision could close them before the gate's
      // time-out, and every one was decided.
      EXPECT_EQ(a.request.decision, i % 2 == 0 ? "approved" : "denied") << i;
    }
    answered.insert(a.request.id);
  }
  EXPECT_EQ(answered, ids);
  std::vector<Request> history = f.gate.History();
  ASSERT_EQ(history.size(), static_cast<size_t>(kAskers));
  int decided = 0;
  for (const Request& r : history) {
    EXPECT_EQ(askers[std::stoi(r.path.substr(1))]->answer.request, r);
    if (r.decision != "timeout") decided++;
  }
  EXPECT_EQ(decided, accepted.load());
  EXPECT_TRUE(f.gate.Pending().empty());
}

TEST(ConsentRequest, JsonShape) {
  Request r;
  r.id = "0a1b2c3d4e5f";
  r.kind = "read";
  r.created = "2026-01-01T00:00:00Z";
  EXPECT_EQ(json::Write(r.ToJson()),
            R"({"id":"0a1b2c3d4e5f","kind":"read","created":"2026-01-01T00:00:00Z"})");
  r.path = "a<b>.txt";
  r.detail = "x & y";
  r.decision = "approved";
  EXPECT_EQ(json::Write(r.ToJson()),
            R"({"id":"0a1b2c3d4e5f","kind":"read","path":"a\u003cb\u003e.txt",)"
            R"("detail":"x \u0026 y","created":"2026-01-01T00:00:00Z","decision":"approved"})");
  EXPECT_EQ(json::Write(ToJson(std::vector<Request>{})), "[]");
}

}  // namespace
}  // namespace vesk::consent
