// The job engine: runs a job's steps in order through the command runner, records every
// change in the job's record and reports it as a progress event; cancels, resumes and
// undoes jobs.
#include <fmt/format.h>

#include "base/text.h"
#include "jobs/jobs.h"
#include "jobs/snapshot.h"
#include "workspace/workspace.h"

namespace vesk::jobs {

namespace {
constexpr std::string_view kNoStore = "no job store";
}  // namespace

// One entry of the running registry: a submission or resumption (which Cancel can stop)
// or an undo (which it cannot).
struct JobRunner::Running {
  std::stop_source stop;
  bool undo = false;
};

// Holds an id in the registry; on destruction ends the job's context and frees the id.
class JobRunner::Registration {
 public:
  Registration(JobRunner* engine, std::string id, std::shared_ptr<Running> run, Context ctx)
      : engine_(engine), id_(std::move(id)), run_(std::move(run)), ctx_(std::move(ctx)) {}
  ~Registration() {
    run_->stop.request_stop();
    std::lock_guard lock(engine_->mu_);
    engine_->running_.erase(id_);
  }
  const Context& ctx() const { return ctx_; }

 private:
  JobRunner* engine_;
  std::string id_;
  std::shared_ptr<Running> run_;
  Context ctx_;
};

JobRunner::JobRunner(const workspace::Workspace* ws, const runner::Executor* exec,
                     std::optional<Store> store, Clock* clock)
    : ws_(ws), exec_(exec), store_(std::move(store)), clock_(clock) {}

Result<std::unique_ptr<JobRunner::Registration>> JobRunner::Begin(const Context& ctx,
                                                                  const Job& job, bool undo) {
  auto run = std::make_shared<Running>();
  run->undo = undo;
  // The job's context ends with the caller's, on Cancel, and at the runtime budget, which
  // counts from here on the engine's clock.
  Context jctx = Context(run->stop.get_token(), clock_).WithStop(ctx.stop_token());
  if (auto d = ctx.deadline()) jctx = jctx.WithDeadline(*d);
  if (!undo && job.grant.max_runtime_sec > 0) {
    jctx = jctx.WithTimeout(std::chrono::seconds(job.grant.max_runtime_sec));
  }
  {
    std::lock_guard lock(mu_);
    if (running_.count(job.id) != 0) {
      return vesk::Fail(undo ? std::string(kErrStillRunning) : AlreadyRunning(job.id));
    }
    running_.emplace(job.id, run);
  }
  return std::make_unique<Registration>(this, job.id, std::move(run), std::move(jctx));
}

void JobRunner::Save(Job& job) {
  if (store_) (void)store_->Save(job);  // the job goes on without a durable record
}

void JobRunner::Emit(const Progress& p) {
  if (on_progress_) on_progress_(p);
}

Progress JobRunner::Event(const Job& job, std::string_view state, std::optional<size_t> step,
                          std::string note) const {
  Progress p;
  p.job_id = job.id;
  p.state = std::string(state);
  if (step) {
    p.step_index = static_cast<int64_t>(*step);
    p.step_id = (*job.plan.steps)[*step].id;
  }
  p.steps_done = job.steps_done;
  p.steps_total = static_cast<int64_t>(job.plan.size());
  p.artifacts = job.artifacts;
  p.note = std::move(note);
  return p;
}

void JobRunner::FailAtStart(Job& job, std::string error_text) {
  job.state = std::string(kFailed);
  job.error = error_text;
  Save(job);
  Progress p;
  p.job_id = job.id;
  p.state = job.state;
  p.note = std::move(error_text);
  Emit(p);
}

Status JobRunner::Validate(const Job& job) {
  if (job.grant.Expired(UnixSeconds(clock_->Now()))) return vesk::Fail(kErrGrantExpired);
  if (job.plan.size() == 0) return vesk::Fail("the plan has no steps");
  const auto& steps = *job.plan.steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (text::TrimSpace(s.id).empty()) return vesk::Fail(fmt::format("step {} has no id", i));
    if (!job.grant.AllowsCapability(s.capability)) {
      return vesk::Fail(
          Error::WithCause(fmt::format("step {}: {}", s.id, kErrCapabilityNotGranted.text),
                           Error(kErrCapabilityNotGranted)));
    }
    if (s.capability == "exec.sandboxed" && s.argv.empty()) {
      return vesk::Fail(fmt::format("step {}: exec.sandboxed needs argv", s.id));
    }
    if (!s.output.empty()) {
      if (auto st = job.grant.AllowsOutput(s.output); !st) {
        return vesk::Fail(Error::WithCause(
            fmt::format("step {} output: {}", s.id, st.error().message()), st.error()));
      }
    }
    if (!s.dir.empty() && ws_ != nullptr) {
      if (auto r = ws_->Resolve(s.dir); !r) {
        return vesk::Fail(
            Error::WithCause(fmt::format("step {} dir: {}", s.id, r.error().message()), r.error()));
      }
    }
  }
  return Ok();
}

// Copies the job's files aside and applies the disk budget to the bytes copied; a failure
// fails the job at its start. The record says whether the snapshot is whole.
Status JobRunner::TakeSnapshot(Job& job) {
  // Whole only once both the copy and the budget passed: a copy stopped at the budget is
  // taken again (and refused again) by a resumption.
  job.snapshot_incomplete = true;
  job.snapshot.reset();
  int64_t copied = 0;
  SnapshotRecord record;
  if (ws_ != nullptr) {
    if (auto st = snapshot::Take(*ws_, job, job.grant.max_disk_bytes, copied, &record); !st) {
      FailAtStart(job, "snapshot: " + st.error().message());
      return st;
    }
  }
  if (job.grant.max_disk_bytes > 0 && copied > job.grant.max_disk_bytes) {
    std::string text = fmt::format("snapshots exceeded the granted disk budget ({} > {} bytes)",
                                   copied, job.grant.max_disk_bytes);
    FailAtStart(job, text);
    return vesk::Fail(std::move(text));
  }
  job.snapshot_incomplete = false;
  job.snapshot = std::move(record);
  return Ok();
}

Status JobRunner::CheckSnapshot(Job& job) {
  if (ws_ == nullptr) return Ok();
  if (auto st = snapshot::Verify(*ws_, job, ""); !st) {
    FailAtStart(job, "snapshot: " + st.error().message());
    return st;
  }
  return Ok();
}

Status JobRunner::Submit(const Context& ctx, Job& job) {
  if (IsTerminal(job.state)) {
    return vesk::Fail(fmt::format("job {} is already {}", job.id, job.state));
  }
  if (!ValidJobID(job.id)) return vesk::Fail(kErrInvalidJobID);
  auto reg = Begin(ctx, job, /*undo=*/false);
  if (!reg) return vesk::Fail(reg.error());

  if (auto st = Validate(job); !st) {
    FailAtStart(job, st.error().message());
    return st;
  }
  if (auto st = TakeSnapshot(job); !st) return st;
  return Run((*reg)->ctx(), job, 0);
}

Status JobRunner::Resume(const Context& ctx, std::string_view id, Job* out) {
  if (!store_) return vesk::Fail(std::string(kNoStore));
  if (!ValidJobID(id)) return vesk::Fail(kErrInvalidJobID);
  auto loaded = store_->Load(id);
  if (!loaded) return vesk::Fail(loaded.error());
  Job& job = *loaded;
  // A record left "queued" or "running" by a run that ended without saving its outcome
  // (a full disk) is interrupted; one that this engine runs is refused below.
  if ((job.state == kQueued || job.state == kRunning) && !IsRunning(id)) {
    job.state = std::string(kInterrupted);
  }
  if (!job.Resumable()) {
    return vesk::Fail(fmt::format("job {} is {} with {}/{} steps done and cannot be resumed",
                                  job.id, job.state, job.steps_done, job.plan.size()));
  }
  auto reg = Begin(ctx, job, /*undo=*/false);
  if (!reg) return vesk::Fail(reg.error());
  // The snapshot of the first run stays the one an undo restores; one that can no longer be
  // trusted (its folder another account's) refuses the resumption before anything changes.
  if (auto st = job.snapshot_incomplete ? TakeSnapshot(job) : CheckSnapshot(job); !st) {
    if (out != nullptr) *out = job;
    return st;
  }
  job.state = std::string(kRunning);
  job.error.clear();
  Save(job);
  Emit(Event(job, kRunning, std::nullopt, "resuming"));
  Status st = Run((*reg)->ctx(), job, job.steps_done);
  if (out != nullptr) *out = job;
  return st;
}

std::string AlreadyRunning(std::string_view id) {
  return fmt::format("job {} is already running", id);
}

bool JobRunner::IsRunning(std::string_view id) {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.find(id) != running_.end();
}

bool JobRunner::Cancel(std::string_view id) {
  std::shared_ptr<Running> run;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end() || it->second->undo) return false;
    run = it->second;
  }
  run->stop.request_stop();
  return true;
}

Status JobRunner::StepFailed(Job& job, size_t i, const Error& err) {
  job.state = std::string(kFailed);
  job.error = err.message();
  Save(job);
  Emit(Event(job, kFailed, i, job.error));
  return vesk::Fail(err);
}

Status JobRunner::FinishInterrupted(const Context& jctx, Job& job, size_t i) {
  Error why = jctx.Err().value_or(Error(kErrCanceled));
  bool budget = why.Is(kErrDeadlineExceeded);
  std::string state(budget ? kFailed : kCancelled);
  std::string note = budget ? "runtime budget exceeded" : "cancelled";
  job.SetStepResult(i, StepResult{(*job.plan.steps)[i].id, state, 0, note});
  job.state = state;
  job.error = note;
  Save(job);
  Emit(Event(job, state, i, note));
  return vesk::Fail(why);
}

Status JobRunner::Run(const Context& jctx, Job& job, int64_t start) {
  const size_t total = job.plan.size();
  size_t first = static_cast<size_t>(std::clamp<int64_t>(start, 0, static_cast<int64_t>(total)));
  job.state = std::string(kRunning);
  job.steps_done = static_cast<int64_t>(first);
  Save(job);
  Emit(Event(job, kRunning, std::nullopt, ""));

  for (size_t i = first; i < total; ++i) {
    const Step step = (*job.plan.steps)[i];
    if (jctx.Done()) return FinishInterrupted(jctx, job, i);
    Emit(Event(job, kRunning, i, "running " + step.id));

    Result<runner::Result> outcome = vesk::Fail("no executor configured");
    if (exec_ != nullptr) {
      outcome = exec_->Run(jctx, runner::Request{step.capability, step.argv, step.dir,
                                                 step.timeout_sec, job.grant.output_dir});
      if (!outcome) {
        outcome = vesk::Fail(Error::WithCause(
            fmt::format("step {}: {}", step.id, outcome.error().message()), outcome.error()));
      }
    }
    if (jctx.Done()) return FinishInterrupted(jctx, job, i);
    if (!outcome) {
      job.SetStepResult(i, StepResult{step.id, std::string(kFailed), 0, outcome.error().message()});
      return StepFailed(job, i, outcome.error());
    }
    if (outcome->exit_code != 0) {
      std::string line = FirstLine(outcome->stderr_text);
      job.SetStepResult(i, StepResult{step.id, std::string(kFailed), outcome->exit_code, line});
      return StepFailed(
          job, i, Error(fmt::format("step {} exited {}: {}", step.id, outcome->exit_code, line)));
    }
    if (!step.output.empty() && ws_ != nullptr) {
      if (auto info = ws_->Stat(step.output)) {
        job.AddArtifact(Artifact{step.output, info->size, step.id});
        // The folders the step made on the way to its output, for the undo to find again.
        if (job.snapshot) snapshot::NoteFolders(*ws_, step.output, *job.snapshot);
        int64_t bytes = job.ArtifactsBytes();
        if (job.grant.max_disk_bytes > 0 && bytes > job.grant.max_disk_bytes) {
          return StepFailed(
              job, i,
              Error(fmt::format("outputs exceeded the granted disk budget ({} > {} bytes)", bytes,
                                job.grant.max_disk_bytes)));
        }
      }
    }
    job.SetStepResult(i, StepResult{step.id, std::string(kDone), 0, ""});
    job.steps_done = static_cast<int64_t>(i + 1);
    Save(job);
    Emit(Event(job, kRunning, i, "done " + step.id));
  }

  job.state = std::string(kDone);
  job.error.clear();
  Save(job);
  Emit(Event(job, kDone, std::nullopt, ""));
  return Ok();
}

Status JobRunner::Undo(std::string_view id, UndoResult& result) {
  result = UndoResult{std::string(id), {}, {}, {}};
  if (!store_) return vesk::Fail(std::string(kNoStore));
  if (!ValidJobID(id)) return vesk::Fail(kErrInvalidJobID);
  Job probe;
  probe.id = std::string(id);
  // Held for the whole undo, so the job cannot start, resume or be undone meanwhile.
  auto reg = Begin(Context(), probe, /*undo=*/true);
  if (!reg) return vesk::Fail(reg.error());

  auto loaded = store_->Load(id);
  if (!loaded) return vesk::Fail(loaded.error());
  Job& job = *loaded;
  if (job.undone) return Ok();
  // The id is held here, so no run of it is in flight in this engine: a record still
  // "queued" or "running" was left so by a run that could not save its outcome.
  if (job.state == kQueued || job.state == kRunning) job.state = std::string(kInterrupted);

  // The whole snapshot and the folders on the way are checked before anything is removed: a
  // snapshot that lacks a copy, or a folder that is not the one the job used, stops the undo
  // here, since what the job overwrote would otherwise be removed as if the job had made it, or
  // another folder written into.
  if (ws_ != nullptr) {
    if (auto st = snapshot::Undo(*ws_, job, result); !st) return st;
  }

  job.undone = true;
  job.undo_at_unix = UnixSeconds(clock_->Now());
  job.updated_at_unix = job.undo_at_unix;
  Save(job);
  Emit(Event(job, job.state, std::nullopt, "undone"));
  return Ok();
}

}  // namespace vesk::jobs
