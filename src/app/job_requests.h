// The platform's job requests ("job.submit", "job.cancel", "job.resume", "job.undo") and
// the forwarding of the job engine's progress over the link ("job.progress", "job.done").
//
// Each request is journalled, then answered, then (submit, resume, undo) its work starts
// on a task of its own in the dispatcher's task group, so the platform always hears the
// acceptance before any progress of that run. Jobs run under a context that nothing
// cancels: only "job.cancel" (JobRunner::Cancel) stops one. The engine reports the run's
// course through its progress callback (ForwardJobProgress); an undo's outcome is sent as
// "job.undone".
//
// A submitted record keeps only what the platform decides (id, plan, grant, creation
// time); everything the device records about a run is reset, so a forged artifact list
// can never make a later undo delete a file. A submit for a job that the gateway's tasks
// are still running (a submission, a resumption or an undo of that id) is refused before
// anything is saved, so the running job's record is never overwritten.
//
// Thread-safety: every function may run on any number of tasks at once.
#pragma once

#include <functional>
#include <optional>

#include "app/dispatch.h"
#include "jobs/jobs.h"

namespace vesk::app {

// Handlers of the dispatcher's table, each called on the message's task.
void JobSubmit(const DispatchDeps& d, const Json& msg, Replier& reply);
void JobCancel(const DispatchDeps& d, const Json& msg, Replier& reply);
void JobResume(const DispatchDeps& d, const Json& msg, Replier& reply);
void JobUndo(const DispatchDeps& d, const Json& msg, Replier& reply);

// True while a job task that the gateway started (a submission, a resumption or an undo)
// holds `id`: from the acceptance, before the engine has registered the run, until the
// task ends.
bool GatewayHolds(const jobs::JobRunner* engine, const std::string& id);

// The "job" member as a job record: written out and read back with the reader of stored
// records (names matched without regard to case, whole numbers only). nullopt when the
// member is not an object, does not read as a record, or has an empty id.
std::optional<jobs::Job> DecodeJob(const Json* job);

// The engine's progress callback: sends {"type":"job.progress","progress":event} for
// every event, and {"type":"job.done","job_id","state","note","artifacts"?} after a
// terminal one. Send failures are ignored (the event is lost, the job goes on).
std::function<void(const jobs::Progress&)> ForwardJobProgress(
    std::function<Status(const Json&)> send);

}  // namespace vesk::app
