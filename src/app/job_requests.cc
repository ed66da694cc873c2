#include "app/job_requests.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace vesk::app {

namespace {

const char kNoStore[] = "the jobs store is unavailable on this device";

// The job ids that the gateway's tasks are running on each engine (a submission, a
// resumption or an undo), from the request's acceptance until the engine returns, so that
// a resubmission between acceptance and the engine's own registration is refused too;
// claiming before the save keeps a resubmission from overwriting the record of the job
// that still runs under that id.
class GatewayRuns {
 public:
  static GatewayRuns& Get() {
    static GatewayRuns* runs = new GatewayRuns;  // lives as long as any job task
    return *runs;
  }

  // Marks one more run of `id`; a submission only when none is marked.
  bool Claim(const jobs::JobRunner* engine, const std::string& id, bool submission) {
    std::lock_guard lock(mu_);
    Marks& m = runs_[{engine, id}];
    if (submission && m.runs > 0) return false;
    ++m.runs;
    if (submission) ++m.submissions;
    return true;
  }

  // True when any run of `id` is marked.
  bool Any(const jobs::JobRunner* engine, const std::string& id) {
    std::lock_guard lock(mu_);
    return runs_.count({engine, id}) != 0;
  }

  // True while a submission of `id` is marked: from its acceptance, which may come before
  // the engine has registered it, until the engine returns.
  bool Submitting(const jobs::JobRunner* engine, const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = runs_.find({engine, id});
    return it != runs_.end() && it->second.submissions > 0;
  }

  void Release(const jobs::JobRunner* engine, const std::string& id, bool submission) {
    std::lock_guard lock(mu_);
    auto it = runs_.find({engine, id});
    if (it == runs_.end()) return;
    if (submission) --it->second.submissions;
    if (--it->second.runs <= 0) runs_.erase(it);
  }

 private:
  struct Marks {
    int runs = 0;
    int submissions = 0;
  };
  std::mutex mu_;
  std::map<std::pair<const jobs::JobRunner*, std::string>, Marks> runs_;
};

// One marked run, released once: when the engine returns, or when the work never starts.
class RunClaim {
 public:
  RunClaim(const jobs::JobRunner* engine, std::string id, bool submission)
      : engine_(engine), id_(std::move(id)), submission_(submission) {}
  ~RunClaim() { Release(); }
  RunClaim(const RunClaim&) = delete;
  RunClaim& operator=(const RunClaim&) = delete;
  void Release() {
    if (!released_.exchange(true)) GatewayRuns::Get().Release(engine_, id_, submission_);
  }

 private:
  const jobs::JobRunner* engine_;
  std::string id_;
  bool submission_;
  std::atomic<bool> released_{false};
};

std::shared_ptr<RunClaim> Claim(const DispatchDeps& d, const std::string& id, bool submission) {
  if (!GatewayRuns::Get().Claim(d.engine, id, submission)) return nullptr;
  return std::make_shared<RunClaim>(d.engine, id, submission);
}

// Starts the worker of an accepted request on a task of the dispatcher's group.
Status StartWorker(const DispatchDeps& d, std::function<void()> work) {
  if (!d.tasks) return Fail("unavailable");
  d.tasks->Reap();
  return d.tasks->Start([work = std::move(work)](std::stop_token) { work(); });
}

Json PathList(const std::vector<std::string>& paths) {
  if (paths.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& p : paths) a.push_back(p);
  return a;
}

}  // namespace

bool GatewayHolds(const jobs::JobRunner* engine, const std::string& id) {
  return GatewayRuns::Get().Any(engine, id);
}

std::optional<jobs::Job> DecodeJob(const Json* job) {
  if (!job || !job->is_object()) return std::nullopt;
  // The same reader as stored records, over the record as it would be written out.
  auto decoded = jobs::Job::Decode(json::Write(*job));
  if (!decoded || decoded->id.empty()) return std::nullopt;
  return std::move(*decoded);
}

void JobSubmit(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::optional<jobs::Job> sent = DecodeJob(Member(msg, "job"));
  if (!sent) return reply.Error("job.submit needs a well-formed job object with an id");
  if (!d.store) return reply.Error(kNoStore);
  if (!d.engine) return reply.Error("unavailable");

  // Only what the platform decides is kept; the device's own account of a run starts
  // afresh, so no artifact list it did not record can reach a later undo.
  auto job = std::make_shared<jobs::Job>();
  job->id = sent->id;
  job->plan = std::move(sent->plan);
  job->grant = std::move(sent->grant);
  job->created_at_unix = sent->created_at_unix;
  job->state = std::string(jobs::kQueued);
  // Until the engine has the snapshot whole: a run that stops before (kill -9, a full
  // disk that also keeps its outcome from being saved) leaves a record that a resumption
  // snapshots first.
  job->snapshot_incomplete = true;

  // Runs the gateway started are claimed from acceptance on; a run started elsewhere
  // (the dashboard) is known to the engine.
  auto claim = d.engine->IsRunning(job->id) ? nullptr : Claim(d, job->id, /*submission=*/true);
  if (!claim) return reply.Error(jobs::AlreadyRunning(job->id));
  if (auto st = d.store->Save(*job); !st) {
    claim->Release();
    return reply.Error("could not persist the job: " + st.error().message());
  }
  d.journal->Append("job.submit", job->id, "accepted");
  reply.Data(json::SortedObject({{"job_id", job->id}, {"state", "queued"}}));

  jobs::JobRunner* engine = d.engine;
  journal::Appender* journal = d.journal;
  Status started = StartWorker(d, [engine, journal, job, claim] {
    Status st = engine->Submit(Context(), *job);
    claim->Release();
    std::string detail = st ? job->id : job->id + ": " + st.error().message();
    journal->Append("job.finished", detail, job->state);
  });
  if (!started) {
    claim->Release();
    Logf("could not start a task for job {}: {}", text::Shown(job->id), started.error().message());
    d.journal->Append("job.finished", job->id + ": " + started.error().message(), job->state);
  }
}

void JobCancel(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string id = StrArg(msg, "job_id");
  if (id.empty()) return reply.Error("job.cancel needs job_id");
  if (!d.engine) return reply.Error("unavailable");
  bool cancelled = d.engine->Cancel(id);
  d.journal->Append("job.cancel", id, cancelled ? "cancelling" : "not-running");
  reply.Data(json::SortedObject({{"job_id", id}, {"cancelled", cancelled}}));
}

void JobResume(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string id = StrArg(msg, "job_id");
  if (id.empty()) return reply.Error("job.resume needs job_id");
  if (!d.store) return reply.Error(kNoStore);
  if (!d.engine) return reply.Error("unavailable");
  d.journal->Append("job.resume", id, "requested");
  reply.Data(json::SortedObject({{"job_id", id}, {"resuming", true}}));

  auto claim = Claim(d, id, /*submission=*/false);
  jobs::JobRunner* engine = d.engine;
  journal::Appender* journal = d.journal;
  Status started = StartWorker(d, [engine, journal, id, claim] {
    // A submission accepted here that the engine has not registered yet still counts as
    // running: its stored record is "queued" and would otherwise read as interrupted.
    Status st = GatewayRuns::Get().Submitting(engine, id) ? Status(Fail(jobs::AlreadyRunning(id)))
                                                          : engine->Resume(Context(), id);
    claim->Release();
    std::string outcome = st ? "done" : st.error().message();
    journal->Append("job.resumed", id + ": " + outcome, outcome);
  });
  if (!started) {
    claim->Release();
    d.journal->Append("job.resumed", id + ": " + started.error().message(),
                      started.error().message());
  }
}

void JobUndo(const DispatchDeps& d, const Json& msg, Replier& reply) {
  std::string id = StrArg(msg, "job_id");
  if (id.empty()) return reply.Error("job.undo needs job_id");
  if (!d.engine) return reply.Error("unavailable");
  d.journal->Append("job.undo", id, "requested");
  reply.Data(json::SortedObject({{"job_id", id}, {"undoing", true}}));

  auto claim = Claim(d, id, /*submission=*/false);
  jobs::JobRunner* engine = d.engine;
  journal::Appender* journal = d.journal;
  std::function<Status(const Json&)> send = d.send;
  auto work = [engine, journal, send, id, claim] {
    jobs::UndoResult result{id, {}, {}, {}};
    Status st = GatewayRuns::Get().Submitting(engine, id)  // as for a resumption
                    ? Status(Fail(std::string(jobs::kErrStillRunning)))
                    : engine->Undo(id, result);
    claim->Release();
    std::map<std::string, Json> out{{"type", "job.undone"}, {"job_id", id}};
    if (!st) {
      out["ok"] = false;
      out["error"] = st.error().message();
      journal->Append("job.undo", id + ": " + st.error().message(), "refused");
    } else {
      out["ok"] = true;
      out["removed"] = PathList(result.removed);
      out["restored"] = PathList(result.restored);
      if (!result.made_again.empty()) out["made_again"] = PathList(result.made_again);
      journal->Append(
          "job.undo", id,
          fmt::format("removed={} restored={}", result.removed.size(), result.restored.size()));
    }
    if (send) (void)send(json::SortedObject(out));
  };
  if (Status started = StartWorker(d, work); !started) {
    claim->Release();
    d.journal->Append("job.undo", id + ": " + started.error().message(), "refused");
  }
}

std::function<void(const jobs::Progress&)> ForwardJobProgress(
    std::function<Status(const Json&)> send) {
  return [send = std::move(send)](const jobs::Progress& p) {
    if (!send) return;
    (void)send(json::SortedObject({{"type", "job.progress"}, {"progress", p.ToJson()}}));
    if (!jobs::IsTerminal(p.state)) return;
    std::map<std::string, Json> done{
        {"type", "job.done"}, {"job_id", p.job_id}, {"state", p.state}, {"note", p.note}};
    if (!p.artifacts.empty()) {
      Json a = Json::array();
      for (const auto& art : p.artifacts) a.push_back(art.ToJson());
      done["artifacts"] = std::move(a);
    }
    (void)send(json::SortedObject(done));
  };
}

}  // namespace vesk::app
