// The shell's dashboard actions: the device status and the update check, jobs, the
// program allow-list, sharing a file with the platform, local command runs, reconnecting,
// pairing, pausing and private mode. Each action is one function over ActionDeps; the
// start-up builds one ActionDeps, starts UpdateCheckLoop and installs the actions into
// the dashboard's server record with InstallActions.
//
// The dashboard routes decode the bodies, write their own journal entries and the
// replies; the actions here journal only what they do themselves:
//   "agent.outdated"       a check found a newer published build ("warn")
//   "agent.update.apply"   an update was asked for from the dashboard ("local")
//   "job.undo.local", "job.cancel.local"   after an undo / an accepted stop ("user")
//   "policy.announce" / "policy.announce.failed"   after an allow-list change
//   "tunnel.reconnect"     before a manual reconnect ("manual", "local")
//   "device.paired"        after pairing from the dashboard
//   "private.create", "private.unlock", "private.lock"   (a refusal says why: "refused: <the
//                          vault's error>"; never a passphrase)
//
// Pausing: the link always follows the paused flag held in memory, also when the settings
// file cannot be written (the reply then carries the save error): the dashboard never
// shows "paused" while the platform can still reach the device.
//
// Thread-safety: every action may run on any number of request tasks at once; they hold
// no lock of their own besides UpdateState's and VaultKeyHolder's, and never across a
// network exchange, a key derivation or a callback.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "config/config.h"
#include "jobs/jobs.h"
#include "journal/journal.h"
#include "pair/pair.h"
#include "runner/runner.h"
#include "server/server.h"
#include "tunnel/tunnel.h"
#include "update/update.h"
#include "vault/vault.h"

namespace vesk::app {

// The latest build stamp the platform has published; empty until the first check ends
// and after a check that could not reach the platform.
class UpdateState {
 public:
  std::string Latest() const;
  void Set(std::string stamp);

 private:
  mutable std::mutex mu_;
  std::string latest_;
};

// The unlocked private-mode key, held in memory only; empty at every start.
class VaultKeyHolder {
 public:
  ~VaultKeyHolder() { Drop(); }
  // Wipes the key held so far, then holds `v`.
  void Hold(vault::Vault v);
  // Wipes the held key, if any, and holds none.
  void Drop();
  bool Unlocked() const;

 private:
  mutable std::mutex mu_;
  std::optional<vault::Vault> held_;
};

// What the actions work over. Pointers are not owned and must outlive every action call;
// a missing component makes the actions that need it answer as unavailable.
struct ActionDeps {
  config::Shared* cfg = nullptr;  // the live settings; its dir() is the data directory
  tunnel::Client* link = nullptr;
  journal::Appender* journal = nullptr;
  // Whether the whole ledger verifies (the dashboard's incremental check).
  std::function<bool()> journal_ok;
  std::string workspace_root;  // the open workspace's absolute root
  std::string build;           // this program's build stamp
  std::string public_key;      // the device key's, sent when enrolling
  UpdateState* updates = nullptr;
  VaultKeyHolder* vault_keys = nullptr;
  update::Machine machine = update::SystemMachine();
  pair::Transport transport;  // platform HTTP exchanges (tests give a CA file)
  std::chrono::milliseconds fetch_timeout = std::chrono::seconds(10);
  jobs::Store* store = nullptr;  // null when the jobs folder could not be opened
  jobs::JobRunner* engine = nullptr;
  const runner::Executor* runner = nullptr;
  TaskGroup* tasks = nullptr;  // runs the re-check after an applied update
  Clock* clock = &RealClock();
};

// ---- Status and updates

// One check of the published build: fetch (no lock held), store, journal and log when
// this build is older.
void CheckForUpdate(const ActionDeps& d);
// One check at once, then one every 6 hours on d.clock until `stop`.
void UpdateCheckLoop(const ActionDeps& d, std::stop_token stop);
server::Status BuildStatus(const ActionDeps& d);
// "" or "status": the plan and the stamps; "apply": installs (blocks until the package
// manager ends), answering "ok" false with the plan's note when the plan cannot install by
// itself, and re-checks the published build only after a successful install; anything
// else: "unknown update action %q".
Result<Json> UpdateAction(const ActionDeps& d, const std::string& action);

// ---- Jobs, allow-list, share, command, reconnect

// Sends the file as one "to_platform" message; returns its id ("share-<unix ns>"), or
// "not connected" while the link is down.
Result<std::string> ShareToPlatform(const ActionDeps& d, const std::string& path,
                                    const std::string& note, const std::string& data,
                                    bool truncated);
// The "to_platform" message's text, as tunnel::EncodeMessage would write it, built with
// one base64 copy of the data and no other copy of the file (a share of 8 MiB would
// otherwise hold its base64 text three times while it is encoded and sent).
std::string ToPlatformText(const std::string& id, const std::string& path, const std::string& note,
                           std::string_view data, bool truncated);
// The media type of a path by its extension; "application/octet-stream" when unknown.
std::string MimeFor(std::string_view path);
// The dashboard's row of one job record.
server::JobView JobViewOf(const jobs::Job& job);
// Every stored job, newest first; nullopt without a job store.
Result<std::optional<std::vector<server::JobView>>> ListJobViews(const ActionDeps& d);
Result<Json> UndoJobLocal(const ActionDeps& d, const std::string& id);
Result<Json> CancelJobLocal(const ActionDeps& d, const std::string& id);
Result<Json> RunAgentExec(const ActionDeps& d, const Context& ctx,
                          const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& write_dir, int64_t timeout_sec);
// Why a run of `argv` for a local client would be refused whatever the user answers
// (runner::Executor::Admits); Ok without a runner.
Status AdmitAgentExec(const ActionDeps& d, const std::vector<std::string>& argv);
Result<Json> PolicyView(const ActionDeps& d);
Result<Json> SetProgramAllowed(const ActionDeps& d, const std::string& program, bool allow);
void ReconnectTunnel(const ActionDeps& d);

// ---- Pairing, pause, private mode

// Enrols with the code exactly as given, saves the token, gives it to the link and
// reconnects.
vesk::Status PairFromDashboard(const ActionDeps& d, const std::string& code);
Result<server::PairCode> MintPairingCode(const ActionDeps& d);
// "status", "pause", "resume"; never an error (failures are {"ok":false,"error":...}).
Json PauseAction(const ActionDeps& d, const std::string& action);
// "status", "create", "unlock", "lock"; never an error.
Json VaultAction(const ActionDeps& d, const std::string& action, const std::string& passphrase);

// Installs StatusFn, Reconnect, Share, Vault, Pair, PairQR, Pause, Update, PolicyGet,
// PolicySet, Jobs, Undo, Cancel and AgentExec over `d`, which must outlive `srv`.
void InstallActions(const ActionDeps& d, server::Server& srv);

}  // namespace vesk::app
