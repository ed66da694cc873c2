/*
 * Implements the dashboard's actions as free functions over one ActionDeps, which carries
 * non-owned pointers to the settings, the tunnel link, the journal, the job store and engine, the
 * runner, and the update and vault state. A null pointer turns the action that needs it into an
 * "unavailable" answer, a fallback or a skipped step. InstallActions binds each action into the
 * server record through a pointer to that ActionDeps, so the record must not outlive it.
 * UpdateState and VaultKeyHolder are the only shared mutable state here; each sits behind its own
 * mutex, held only for a copy or a swap. The update check runs once at start and then on a fixed
 * six-hour schedule in UpdateCheckLoop; a successful apply starts one more check on the task
 * group.
 */
#include "app/actions.h"

#include <algorithm>
#include <chrono>

#include "app/job_requests.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "capabilities/capabilities.h"

namespace vesk::app {

namespace {

using namespace std::chrono_literals;

// Period between published-build checks; UpdateCheckLoop adds it to the previous deadline, so a
// slow fetch does not push later checks back.
constexpr auto kUpdateEvery = 6h;

// Reply body of the Json-returning actions (PauseAction, VaultAction) when they refuse: they
// answer with this instead of failing a Result.
Json OkFalse(const std::string& error) {
  Json r = Json::object();
  r["error"] = error;
  r["ok"] = false;
  return r;
}

// Copies a list of paths into a JSON array; an empty list gives [] rather than null, so replies
// always carry an array.
Json Strings(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// One row per program reported by capabilities::Status for the given policy, as both the
// allow-list view and the reply after a change show it.
Json ProgramRows(const capabilities::Policy& policy) {
  Json rows = Json::array();
  for (const auto& row : capabilities::Status(&policy)) rows.push_back(row.ToJson());
  return rows;
}

// Journals nothing when no appender was given, so every action can call this unconditionally.
void Journal(const ActionDeps& d, std::string_view action, std::string_view detail,
             std::string_view decision) {
  if (d.journal) d.journal->Append(action, detail, decision);
}

// Without live settings, falls back to config::Dir(), the same directory HeldDataDir falls back
// to.
std::string DataDir(const ActionDeps& d) { return d.cfg ? d.cfg->dir() : config::Dir(); }
// The same as held by the live settings: what is written there is written beneath it.
HeldDir HeldDataDir(const ActionDeps& d) {
  // Without live settings there is no holder, so the HeldDir pairs a null first member with
  // config::Dir().
  return d.cfg ? d.cfg->held_dir() : HeldDir{nullptr, config::Dir()};
}

// A copy of the settings taken once per call, so an action reads one consistent snapshot; without
// live settings it is a default-constructed Config.
config::Config Settings(const ActionDeps& d) { return d.cfg ? d.cfg->Get() : config::Config{}; }

}  // namespace

// ---- UpdateState and VaultKeyHolder

std::string UpdateState::Latest() const {
  // The mutex lets the update task and request tasks call Latest and Set at once; Latest returns a
  // copy, never a reference into the guarded string.
  std::lock_guard<std::mutex> lock(mu_);
  return latest_;
}

// Stores the stamp as given, including an empty one from a failed fetch, which clears the previous
// stamp.
void UpdateState::Set(std::string stamp) {
  std::lock_guard<std::mutex> lock(mu_);
  latest_ = std::move(stamp);
}

// Locks the previously held vault before replacing it, so a second unlock does not leave the
// earlier key held in memory.
void VaultKeyHolder::Hold(vault::Vault v) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_) held_->Lock();
  held_ = std::move(v);
}

// With nothing held this only resets an empty optional, which repeated locks and the destructor
// rely on.
void VaultKeyHolder::Drop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_) held_->Lock();
  held_.reset();
}

// True only between a Hold and the next Drop; the destructor also goes through Drop.
bool VaultKeyHolder::Unlocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.has_value();
}

// ---- Status and updates

void CheckForUpdate(const ActionDeps& d) {
  // The gateway comes from a fresh settings snapshot on every check, so a changed gateway applies
  // from the next period.
  const std::string gateway = Settings(d).gateway_url;
  // Runs with no lock held; the result is stored whatever it is, and the tests show an unreachable
  // platform yields an empty stamp.
  std::string published = update::Fetch(gateway, d.fetch_timeout, d.transport);
  if (d.updates) d.updates->Set(published);
  // update::Outdated compares the two stamps; the tests show a "dev" build never counts as
  // outdated and an empty published stamp never triggers the warning.
  if (update::Outdated(d.build, published)) {
    // The journal entry is written before the log line; the tests wait for both.
    Journal(d, "agent.outdated", "local=" + d.build + " published=" + published, "warn");
    Logf("this build ({}) is older than the published one ({}) \xe2\x80\x94 update: {}", d.build,
         text::Shown(published), update::Page(gateway));
  }
}

void UpdateCheckLoop(const ActionDeps& d, std::stop_token stop) {
  // The first check runs immediately, before the first sleep.
  CheckForUpdate(d);
  // Deadlines advance by a fixed step from the first one: a loop started at T wakes at T+6h, then
  // T+12h, however long each fetch took.
  Time next = d.clock->Now() + kUpdateEvery;
  // SleepUntil returns false once stop is requested, which ends the loop without a further check.
  while (d.clock->SleepUntil(next, stop)) {
    CheckForUpdate(d);
    next += kUpdateEvery;
  }
}

// Assembles the dashboard status from one settings snapshot and the live components; fields whose
// source is missing keep their defaults.
server::Status BuildStatus(const ActionDeps& d) {
  const config::Config cfg = Settings(d);
  server::Status s;
  if (d.link) {
    s.Connected = d.link->Connected();
    s.LastError = d.link->LastError();
    s.Unlinked = d.link->Unlinked();
  }
  s.Gateway = cfg.gateway_url;
  s.DeviceID = cfg.device_id;
  s.DeviceName = cfg.device_name;
  s.Workspace = d.workspace_root;
  s.Listen = cfg.listen;
  // Without a ledger check function the journal is reported unhealthy rather than assumed fine.
  s.JournalOK = d.journal_ok ? d.journal_ok() : false;
  s.Build = d.build;
  s.UpdateURL = update::Page(cfg.gateway_url);
  if (d.updates) {
    s.LatestBuild = d.updates->Latest();
    s.UpdateAvailable = update::Outdated(d.build, d.updates->Latest());
  }
  // Existence is checked on disk under the held data directory on every call, not cached.
  s.VaultExists = vault::ExistsIn(HeldDataDir(d));
  s.VaultUnlocked = d.vault_keys && d.vault_keys->Unlocked();
  if (d.link) s.UpdateRequired = d.link->UpdateRequired();
  s.UpdatePlan = update::PlanFor(d.machine).note;
  s.UpdateKind = update::PlanFor(d.machine).kind;
  s.Paused = cfg.paused;
  // Paired means a token is saved; an empty token means not paired.
  s.Paired = !cfg.token.empty();
  s.PortalURL = cfg.portal_url;
  return s;
}

Result<Json> UpdateAction(const ActionDeps& d, const std::string& action) {
  // An empty action is treated as "status".
  if (action.empty() || action == "status") {
    update::Plan plan = update::PlanFor(d.machine);
    Json r = Json::object();
    r["current"] = d.build;
    r["kind"] = plan.kind;
    // Empty before the first check ends, or when no UpdateState was given.
    r["latest"] = d.updates ? d.updates->Latest() : std::string();
    r["ok"] = true;
    r["plan"] = plan.note;
    return r;
  }
  if (action == "apply") {
    // Journalled before anything else, so the request is on record even when the plan turns out
    // unable to install.
    Journal(d, "agent.update.apply", "requested from the local UI", "local");
    // Blocks on d.clock before applying; the tests release it by advancing the fake clock half a
    // second.
    update::CheckAfterApply(*d.clock);
    update::Applied applied = update::Apply(d.machine);
    Json r = Json::object();
    // The tests show that for a plan that cannot install, no command is run; the reply repeats the
    // note as both error and output.
    if (!update::CanInstall(applied.plan)) {
      // Nothing was installed: the plan's note says what the user can do instead.
      r["error"] = applied.plan.note;
      r["ok"] = false;
      r["output"] = applied.plan.note;
      return r;
    }
    // A failed install reports the command's output beside the error and starts no re-check.
    if (applied.error) {
      r["error"] = applied.error->message();
      r["ok"] = false;
      r["output"] = applied.output;
      return r;
    }
    // Finished tasks are reaped first so the group does not keep completed re-checks; the lambda
    // holds its own copy of d, whose pointers must still outlive the task.
    if (d.tasks) {
      d.tasks->Reap();
      (void)d.tasks->Start([d](std::stop_token) { CheckForUpdate(d); });
    }
    r["message"] = "Updated. Close the app and open it again to run the new version.";
    r["ok"] = true;
    r["output"] = applied.output;
    return r;
  }
  // Any other action fails the Result instead of answering ok:false; Quote wraps the action in
  // double quotes, as the tests expect.
  return Fail("unknown update action " + text::Quote(action));
}

// ---- Jobs, allow-list, share, command, reconnect

std::string MimeFor(std::string_view path) {
  // An empty type from the extension table falls back to the generic binary type.
  std::string type = server::TypeByExtension(path);
  return type.empty() ? "application/octet-stream" : type;
}

Result<std::string> ShareToPlatform(const ActionDeps& d, const std::string& path,
                                    const std::string& note, const std::string& data,
                                    bool truncated) {
  // The id is the clock's time since the epoch in nanoseconds: a clock at 42 ns gives "share-42".
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d.clock->Now().time_since_epoch());
  std::string id = "share-" + std::to_string(nanos.count());
  // Without a link the reply is "not connected"; the tests show the same text from a link that
  // exists but has not connected, so SendText reports it too.
  if (!d.link) return Fail("not connected");
  // The whole message is built as one string and sent as text; a failed send passes its error
  // through unchanged.
  if (auto st = d.link->SendText(ToPlatformText(id, path, note, data, truncated)); !st) {
    return Fail(st.error());
  }
  return id;
}

std::string ToPlatformText(const std::string& id, const std::string& path, const std::string& note,
                           std::string_view data, bool truncated) {
  // Every member but the file's: its text opens with "{", and "data_base64" sorts before
  // each of its names.
  Json rest = Json::object();
  // Keys are written in the order json::Write chooses; the tests show it is alphabetical, which
  // the splice below depends on.
  rest["filename"] = text::BaseName(path);
  rest["id"] = id;
  rest["mimetype"] = MimeFor(path);
  rest["note"] = note;
  rest["path"] = path;
  rest["truncated"] = truncated;
  rest["type"] = "to_platform";
  // rest has seven members, so tail is never "{}": it always opens with "{" followed by a member.
  const std::string tail = json::Write(rest);
  constexpr std::string_view kHead = "{\"data_base64\":\"";
  std::string text;
  // Exact final size: base64 of n bytes takes (n+2)/3*4 characters (4 bytes give 8); the 2 covers
  // the closing quote and the comma, and tail.size() covers tail without its "{" plus the newline.
  text.reserve(kHead.size() + (data.size() + 2) / 3 * 4 + 2 + tail.size());
  text += kHead;
  crypto::Base64Append(text, data);  // base64 needs no JSON escapes
  text += "\",";
  // Starting at index 1 drops tail's own "{", so its members continue the object opened by kHead
  // and its "}" closes it.
  text.append(tail, 1);
  // Ends with a newline like tunnel::EncodeMessage's text; the tests compare the two byte for
  // byte.
  text += '\n';
  return text;
}

server::JobView JobViewOf(const jobs::Job& job) {
  server::JobView v;
  v.ID = job.id;
  std::vector<std::string> names;
  // A plan without steps gives no names, and the title falls back to the job id.
  if (job.plan.steps) {
    for (const auto& step : *job.plan.steps) {
      // A step is named by its id, or by its capability when the id is empty; a step with neither
      // is skipped.
      const std::string& name = step.id.empty() ? step.capability : step.id;
      if (!name.empty()) names.push_back(name);
    }
  }
  v.Title = text::Join(names, " + ");
  if (v.Title.empty()) v.Title = job.id;
  v.State = job.state;
  // Progress is steps done over the plan's size, e.g. "1/2"; an empty plan shows "0/0".
  v.Progress = std::to_string(job.steps_done) + "/" + std::to_string(job.plan.size());
  for (const auto& a : job.artifacts) v.Artifacts.push_back(a.path);
  v.Undoable = job.Undoable();
  v.Cancelable = job.Cancelable();
  v.Undone = job.undone;
  // The Unix seconds are formatted in UTC at a fixed width, so sorting the strings below orders
  // rows by time.
  v.UpdatedAt = FormatUtc(FromUnix(job.updated_at_unix));
  v.Note = job.error;
  return v;
}

Result<std::optional<std::vector<server::JobView>>> ListJobViews(const ActionDeps& d) {
  // No store gives an empty optional, which the dashboard tells apart from a failed read.
  if (!d.store) return std::optional<std::vector<server::JobView>>();
  auto all = d.store->All();
  if (!all) return Fail(all.error());
  std::vector<server::JobView> rows;
  rows.reserve(all->size());
  for (auto& job : *all) {
    // A record left "queued" or "running" by a run that ended without saving its outcome
    // (a full disk) is shown as resume and undo treat it: interrupted. Read again after the
    // checks, so a run that ended meanwhile shows its own outcome.
    if (d.engine && (job.state == jobs::kQueued || job.state == jobs::kRunning) &&
        !d.engine->IsRunning(job.id) && !GatewayHolds(d.engine, job.id)) {
      // A failed re-read keeps the listed record; either way the change to interrupted stays in
      // this row and is never saved.
      auto again = d.store->Load(job.id);
      if (again) job = std::move(*again);
      if (job.state == jobs::kQueued || job.state == jobs::kRunning) {
        job.state = std::string(jobs::kInterrupted);
      }
    }
    rows.push_back(JobViewOf(job));
  }
  // Newest first by the formatted stamp; the sort is stable, so records within the same second
  // keep the store's order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  return std::optional<std::vector<server::JobView>>(std::move(rows));
}

Result<Json> UndoJobLocal(const ActionDeps& d, const std::string& id) {
  // Checked before any journal entry; a refused undo is returned as it came and journals nothing.
  if (!d.engine) return Fail("undo is unavailable: this device has no job store");
  jobs::UndoResult result;
  if (auto st = d.engine->Undo(id, result); !st) return Fail(st.error());
  Journal(d, "job.undo.local", id, "user");
  Json r = Json::object();
  r["id"] = id;
  r["removed"] = Strings(result.removed);
  r["restored"] = Strings(result.restored);
  // made_again is left out of the reply when the undo made nothing again.
  if (!result.made_again.empty()) r["made_again"] = Strings(result.made_again);
  r["status"] = "ok";
  return r;
}

Result<Json> CancelJobLocal(const ActionDeps& d, const std::string& id) {
  // The checks run in this order: store present, record found, not terminal, then the engine
  // accepts the stop; only an accepted stop is journalled.
  if (!d.store || !d.engine) return Fail("stop is unavailable: this device has no job store");
  auto job = d.store->Load(id);
  if (!job) return Fail("no job " + id + " on this device");
  if (jobs::IsTerminal(job->state)) return Fail("that job already finished (" + job->state + ")");
  // A non-terminal record that no run holds is refused here, so a stop never edits a stored record
  // directly.
  if (!d.engine->Cancel(id)) return Fail("that job is not running right now (" + job->state + ")");
  Journal(d, "job.cancel.local", id, "user");
  Json r = Json::object();
  r["id"] = id;
  // "cancelling", not "cancelled": the engine ends the run and saves the outcome afterwards.
  r["status"] = "cancelling";
  return r;
}

Result<Json> RunAgentExec(const ActionDeps& d, const Context& ctx,
                          const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& write_dir, int64_t timeout_sec) {
  if (!d.runner) return Fail("command execution is unavailable on this device");
  runner::Request req;
  // Every local run uses the sandboxed capability, whatever program argv names.
  req.capability = runner::kCapability;
  req.argv = argv;
  req.dir = dir;
  req.timeout_sec = timeout_sec;
  req.write_dir = write_dir;
  auto result = d.runner->Run(ctx, std::move(req));
  // A refusal from the executor, such as a program outside the allow-list, comes back as the
  // error.
  if (!result) return Fail(result.error());
  return result->ToJson();
}

Status AdmitAgentExec(const ActionDeps& d, const std::vector<std::string>& argv) {
  if (!d.runner) return Ok();  // RunAgentExec says why nothing runs
  // Only the capability and argv are checked, so the answer does not depend on dir, write_dir or
  // timeout.
  return d.runner->Admits(runner::Request{.capability = runner::kCapability, .argv = argv});
}

Result<Json> PolicyView(const ActionDeps& d) {
  const std::string dir = DataDir(d);
  // A malformed policy file fails the view instead of showing defaults.
  auto policy = capabilities::LoadPolicy(dir);
  if (!policy) return Fail(policy.error());
  Json r = Json::object();
  r["path"] = capabilities::PolicyPath(dir);
  r["programs"] = ProgramRows(*policy);
  return r;
}

Result<Json> SetProgramAllowed(const ActionDeps& d, const std::string& program, bool allow) {
  // Saved under the held data directory; an unknown program or an unreadable file fails here,
  // before anything is announced or journalled.
  auto policy = capabilities::SetAllowedIn(HeldDataDir(d), program, allow);
  if (!policy) return Fail(policy.error());
  Json manifest = Json::array();
  for (const auto& c : capabilities::ManifestForPolicy(&*policy)) manifest.push_back(c.ToJson());
  // Without a link the announce counts as failed and is journalled as such.
  vesk::Status announced =
      d.link ? d.link->Announce(std::move(manifest)) : vesk::Status(Fail("not connected"));
  // A failed announce does not fail the action: the file is already saved, so the reply stays ok
  // and the failure is only journalled with its message.
  if (!announced) {
    Journal(d, "policy.announce.failed", program, announced.error().message());
  } else {
    Journal(d, "policy.announce", program, "local");
  }
  Json r = Json::object();
  r["ok"] = true;
  r["programs"] = ProgramRows(*policy);
  return r;
}

void ReconnectTunnel(const ActionDeps& d) {
  // Journalled whether or not a link exists or a connection is open.
  Journal(d, "tunnel.reconnect", "manual", "local");
  if (d.link) d.link->Reconnect();
}

// ---- Pairing, pause, private mode

vesk::Status PairFromDashboard(const ActionDeps& d, const std::string& code) {
  if (!d.cfg) return Fail("pairing is unavailable on this device");
  // Enrolment uses the gateway, device id and name of one settings snapshot.
  const config::Config cfg = d.cfg->Get();
  auto token = pair::Enroll(cfg.gateway_url, code, cfg.device_id, cfg.device_name, d.public_key,
                            d.transport);
  if (!token) return Fail(token.error());
  // A failed save returns before the link gets the token and before journalling; the tests show
  // the settings keep the token in memory anyway.
  if (auto st = d.cfg->SetToken(*token); !st) return st;
  if (d.link) {
    // The token is set before Reconnect so the next dial presents it.
    d.link->SetToken(*token);
    d.link->Reconnect();
  }
  Journal(d, "device.paired", "paired from the local UI", "ok");
  return Ok();
}

Result<server::PairCode> MintPairingCode(const ActionDeps& d) {
  const config::Config cfg = Settings(d);
  // An unpaired device sends an empty token, which the tests show pair::MintCode refuses.
  auto minted = pair::MintCode(cfg.gateway_url, cfg.token, d.transport);
  if (!minted) return Fail(minted.error());
  return server::PairCode{minted->code, pair::HTTPBase(cfg.gateway_url), minted->expires_in};
}

Json PauseAction(const ActionDeps& d, const std::string& action) {
  if (action == "status") {
    // Status needs no settings: without them it reports not paused.
    return Json{{"ok", true}, {"paused", d.cfg && d.cfg->paused()}};
  }
  // Action names are matched exactly, so "Pause" is unknown; this is checked before the settings
  // are.
  if (action != "pause" && action != "resume") return OkFalse("unknown action: " + action);
  if (!d.cfg) return OkFalse("pause is unavailable on this device");
  const bool paused = action == "pause";
  // The save result is held back until the link and the log have followed the flag.
  vesk::Status saved = d.cfg->SetPaused(paused);
  // The link follows the flag in memory even when the file could not be written.
  if (d.link) d.link->SetPaused(paused);
  LogLine(paused
              ? "Orvel Vesk paused \xe2\x80\x94 the device is no longer reachable from the platform"
              : "Orvel Vesk resumed");
  // On a failed save the flag stays set in memory and the link stays paused; only the reply
  // reports the error.
  if (!saved) return OkFalse(saved.error().message());
  return Json{{"ok", true}, {"paused", paused}};
}

Json VaultAction(const ActionDeps& d, const std::string& action, const std::string& passphrase) {
  // The same HeldDir serves the existence check and both create and unlock.
  const HeldDir dir = HeldDataDir(d);
  // Reports existence on disk and whether a key is held, read again after each action.
  auto reply = [&] {
    return Json{{"exists", vault::ExistsIn(dir)},
                {"ok", true},
                {"unlocked", d.vault_keys && d.vault_keys->Unlocked()}};
  };
  if (action == "status") return reply();
  if (action == "create" || action == "unlock") {
    const bool create = action == "create";
    const std::string entry = create ? "private.create" : "private.unlock";
    // Checked before any key derivation, so a device without a holder never uses the passphrase.
    if (!d.vault_keys) return OkFalse("private mode is unavailable on this device");
    // Create fails on too short a passphrase (the tests show a minimum of 8 characters); unlock
    // fails on a wrong one.
    auto v = create ? vault::CreateIn(dir, passphrase) : vault::UnlockIn(dir, passphrase);
    if (!v) {
      // Why, never the passphrase: the vault's errors do not hold it.
      Journal(d, entry, "refused: " + v.error().message(), "failed");
      return OkFalse(v.error().message());
    }
    d.vault_keys->Hold(std::move(*v));
    Journal(d, entry, create ? "vault key created on this device" : "unlocked on this device",
            "ok");
    return reply();
  }
  if (action == "lock") {
    // Locking without a holder, or with nothing held, still journals and replies, so repeated
    // locks each leave an entry.
    if (d.vault_keys) d.vault_keys->Drop();
    Journal(d, "private.lock", "key dropped from memory", "ok");
    return reply();
  }
  // Unknown actions answer ok:false and journal nothing.
  return OkFalse("unknown action: " + action);
}

void InstallActions(const ActionDeps& d, server::Server& srv) {
  // The lambdas capture this pointer rather than a copy, so they see later changes to d, and d
  // must outlive srv.
  const ActionDeps* p = &d;
  srv.StatusFn = [p] { return BuildStatus(*p); };
  srv.Reconnect = [p] { ReconnectTunnel(*p); };
  srv.Share = [p](const std::string& path, const std::string& note, const std::string& data,
                  bool truncated) { return ShareToPlatform(*p, path, note, data, truncated); };
  // VaultAction and PauseAction return bare Json; the explicit Result<Json> return type wraps it
  // to match the record's function type.
  srv.Vault = [p](const std::string& action, const std::string& passphrase) -> Result<Json> {
    return VaultAction(*p, action, passphrase);
  };
  srv.Pair = [p](const std::string& code) { return PairFromDashboard(*p, code); };
  srv.PairQR = [p] { return MintPairingCode(*p); };
  srv.Pause = [p](const std::string& action) -> Result<Json> { return PauseAction(*p, action); };
  srv.Update = [p](const std::string& action) { return UpdateAction(*p, action); };
  srv.PolicyGet = [p] { return PolicyView(*p); };
  srv.PolicySet = [p](const std::string& program, bool allow) {
    return SetProgramAllowed(*p, program, allow);
  };
  srv.Jobs = [p] { return ListJobViews(*p); };
  srv.Undo = [p](const std::string& id) { return UndoJobLocal(*p, id); };
  srv.Cancel = [p](const std::string& id) { return CancelJobLocal(*p, id); };
  srv.AgentExec = [p](const Context& ctx, const std::vector<std::string>& argv,
                      const std::string& dir, const std::string& write_dir, int64_t timeout_sec) {
    return RunAgentExec(*p, ctx, argv, dir, write_dir, timeout_sec);
  };
  srv.AgentExecAdmits = [p](const std::vector<std::string>& argv) {
    return AdmitAgentExec(*p, argv);
  };
}

}  // namespace vesk::app
