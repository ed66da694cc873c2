// Test helpers for the job engine: a scripted stand-in for the command runner and
// small builders of job records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "runner/runner.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace/workspace_testing.h"

namespace vesk::jobs::testing {

// What the fake runner does for one program name (argv[0]).
struct FakeProgram {
  int exit_code = 0;
  std::string stderr_text;
  std::optional<std::string> refuse;  // returned as the runner's error
  bool block = false;                 // waits until the run's context ends, then exits -1
  std::function<void()> effect;       // runs first (writes the step's output, ...)
};

inline FakeProgram Exits(int code, std::string stderr_text = "") {
  FakeProgram p;
  p.exit_code = code;
  p.stderr_text = std::move(stderr_text);
  return p;
}
inline FakeProgram Refuses(std::string error) {
  FakeProgram p;
  p.refuse = std::move(error);
  return p;
}
inline FakeProgram Blocks() {
  FakeProgram p;
  p.block = true;
  return p;
}
inline FakeProgram Does(std::function<void()> effect) {
  FakeProgram p;
  p.effect = std::move(effect);
  return p;
}

class FakeExecutor : public runner::Executor {
 public:
  void Set(const std::string& program, FakeProgram p) {
    std::lock_guard lock(mu_);
    programs_[program] = std::move(p);
  }
  std::vector<runner::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Runs currently blocked in a program.
  int Blocked() const { return blocked_.load(); }

  vesk::Result<runner::Result> Run(const Context& ctx, runner::Request req) const override {
    FakeProgram p;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      auto it = programs_.find(req.argv.empty() ? "" : req.argv[0]);
      if (it != programs_.end()) p = it->second;
    }
    if (p.effect) p.effect();
    if (p.refuse) return vesk::Fail(*p.refuse);
    runner::Result r;
    r.argv = req.argv;
    r.dir = req.dir;
    r.exit_code = p.exit_code;
    r.stderr_text = p.stderr_text;
    if (p.block) {
      ++blocked_;
      ctx.Sleep(std::chrono::hours(24));
      --blocked_;
      r.exit_code = -1;
      r.timed_out = ctx.Expired();
    }
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, FakeProgram> programs_;
  mutable std::vector<runner::Request> requests_;
  mutable std::atomic<int> blocked_{0};
};

inline Step MakeStep(std::string id, std::vector<std::string> argv, std::string output = "") {
  Step s;
  s.id = std::move(id);
  s.capability = "exec.sandboxed";
  s.argv = std::move(argv);
  s.output = std::move(output);
  return s;
}

inline Job MakeJob(std::string id, std::vector<Step> steps) {
  Job j;
  j.id = std::move(id);
  j.plan.steps = std::move(steps);
  j.grant.capabilities = std::vector<std::string>{"exec.sandboxed"};
  j.grant.output_dir = "out";
  j.state = std::string(kQueued);
  return j;
}

// Records every event together with the stored record's state at that moment.
struct EventLog {
  struct Seen {
    Progress p;
    std::string stored_state;
    int64_t stored_steps_done = -1;
  };
  std::mutex mu;
  std::vector<Seen> events;

  std::function<void(const Progress&)> Callback(const Store* store) {
    return [this, store](const Progress& p) {
      Seen s{p, "", -1};
      if (store != nullptr) {
        if (auto j = store->Load(p.job_id)) {
          s.stored_state = j->state;
          s.stored_steps_done = j->steps_done;
        }
      }
      std::lock_guard lock(mu);
      events.push_back(std::move(s));
    };
  }
  std::vector<Progress> Events() {
    std::lock_guard lock(mu);
    std::vector<Progress> out;
    for (auto& s : events) out.push_back(s.p);
    return out;
  }
};

// A workspace that must open (out of line of the fixture's constructor, where GCC 12
// mistakes the destruction of the moved-from result for a free of a non-heap object).
[[gnu::noinline]] inline workspace::Workspace OpenWorkspace(const std::string& root) {
  auto ws = workspace::OpenForTest(root);
  if (!ws) throw std::runtime_error(ws.error().message());
  return std::move(*ws);
}

// An engine over a fresh workspace and store, with the fake runner and a fake clock;
// every event is logged with the stored record's state at that moment.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture()
      : ws_(OpenWorkspace(dir_.Join("ws"))),
        store_(*Store::Open(dir_.Join("jobs"), &clock_)),
        engine_(&ws_, &exec_, store_, &clock_) {
    engine_.SetOnProgress(log_.Callback(&store_));
  }

  vesk::testing::TempDir dir_;
  FakeClock clock_;
  workspace::Workspace ws_;
  Store store_;
  FakeExecutor exec_;
  JobRunner engine_;
  EventLog log_;
};

}  // namespace vesk::jobs::testing
