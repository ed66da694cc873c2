// The dashboard server: the local HTTP interface of the running agent. It serves the
// dashboard page and its images and a JSON API under "/api/" for the page, for local AI
// clients ("/api/agent") and for a second local process that probes "/api/status".
//
// The shell fills one Server record before serving (the shared workspace, journal and
// consent gate, the device name and one callback per shell action), then:
//
//   server::Server srv;
//   srv.WS = &ws; srv.Journal = journal.get(); srv.Gate = &gate; srv.StatusFn = ...;
//   if (auto st = srv.Listen(listen_addr); !st) Fatal("ui server: " + st.error().message());
//   tasks.Start([&](std::stop_token) {
//     if (auto st = srv.Serve(); !st) Fatal("ui server: " + st.error().message());
//   });
//   ...
//   srv.Shutdown(std::chrono::seconds(3));   // Serve() then returns Ok()
//
// Listen binds the address ("host:port"); the host must be literally 127.0.0.1, localhost
// or [::1], anything else fails with "the dashboard listens only on 127.0.0.1, localhost
// or [::1], not <address>", and the port a decimal number up to 65535 (empty or 0: a free
// port). CheckListenAddress applies the same rule without binding, so that an address
// from the command line or the settings is refused before it is stored or used. A taken
// address fails with Go's wording ("listen tcp 127.0.0.1:8787: bind: address already in
// use"). Serve accepts connections until Shutdown and runs each connection on a task of its
// own (keep-alive, HEAD; a request head must come within 10 seconds and a body may pause for
// at most 10 seconds, but a handler has no time limit): a request may block for minutes in
// the consent gate. Shutdown stops listening, closes idle connections, ends the consent waits
// of the server's own requests as "timeout" (nobody can answer them any more), lets running
// requests finish until the deadline and then cuts the remaining connections; it returns
// false when something was still running at the deadline. A callback that ignores
// cancellation keeps its task (and ~Server) waiting until it returns: the shell may end the
// process without destroying the Server.
//
// Only the account that runs the agent is served: a connection whose peer's socket is not
// owned by this process's effective uid (or whose owner cannot be found) gets 403 "this
// Orvel Vesk belongs to another user" and is closed before its request is read; it runs no
// route, writes nothing to the ledger and takes none of the connection slots, and the log
// says so at most once a minute.
//
// Requests the server refuses before any route (403 "forbidden origin"): a "Host" header
// that does not name a loopback host (127.0.0.1, localhost, [::1]; any port); an
// "Origin" that is not http://<loopback host>:<listen port>; "Sec-Fetch-Site" of
// "cross-site" or "same-site", except GET/HEAD of "/" and of the image routes. Bodies
// above 128 MiB ("/api/workspace/write", "/api/agent") or 1 MiB (every other route) are
// answered 413 "request body too large".
//
// Callback replies (`Json` records) are map-built: the server writes their top-level
// keys in lexical order; nested values are written as the callback built them.
//
// VerifyLedger gives the journal's chain check as Journal::Verify does, incrementally: the
// status callback should use it instead of Journal::Healthy so that a status poll on an
// unchanged ledger costs one stat, and one after our own appends only their new lines,
// with the whole file checked again at least every 10 minutes (server/ledger.h).
//
// Thread-safety: fill every field before Listen; afterwards the record is read-only and
// every method may be called from any thread. Callbacks are called from many request
// tasks at once and must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "consent/consent.h"
#include "journal/journal.h"
#include "workspace/workspace.h"

namespace vesk::server {

// An address the dashboard can listen on.
struct ListenAddress {
  std::string host;   // "127.0.0.1", "localhost" or "::1"
  uint16_t port = 0;  // 0 (also for an empty port): a free port
};

// The dashboard's rule for its listen address (see the header comment); the error says what
// is wrong with `addr`.
Result<ListenAddress> CheckListenAddress(std::string_view addr);

// The device status of "/api/status"; JSON keys in field order, all always present.
struct Status {
  bool Connected = false;
  std::string Gateway;
  std::string DeviceID;
  std::string DeviceName;
  std::string Workspace;
  std::string Listen;
  std::string LastError;
  std::string Unlinked;
  bool JournalOK = false;
  std::string Build;
  std::string LatestBuild;
  bool UpdateAvailable = false;
  std::string UpdateURL;
  std::string UpdateRequired;
  std::string UpdatePlan;
  std::string UpdateKind;
  bool VaultExists = false;
  bool VaultUnlocked = false;
  bool Paused = false;
  bool Paired = false;
  std::string PortalURL;

  Json ToJson() const;
};

// One row of "/api/activity"; JSON keys in field order, "note" left out when empty.
struct JobView {
  std::string ID;
  std::string Title;
  std::string State;
  std::string Progress;
  std::vector<std::string> Artifacts;  // written as [] when empty
  bool Undoable = false;
  bool Cancelable = false;
  bool Undone = false;
  std::string UpdatedAt;
  std::string Note;

  Json ToJson() const;
};

// What PairQR mints: a pairing code for another device.
struct PairCode {
  std::string code;
  std::string base;        // the platform's HTTP base that goes with the code
  int64_t expires_in = 0;  // seconds; 0 or less means 600
};

// The body of POST "/api/agent" (every key optional).
struct AgentRequest {
  std::string op;  // "exec", "list", "read", "stat", "write" or "search"
  std::string path;
  std::string content;
  int64_t max_bytes = 0;  // read: 0 or less means 1,048,576; capped at 64 MiB
  std::vector<std::string> argv;
  std::string dir;
  std::string write_dir;
  int64_t timeout_sec = 0;
  std::string query;
  int64_t limit = 0;

  // Strict decoding of one JSON object (unknown keys ignored, null is missing).
  static Result<AgentRequest> FromJson(const Json& body);
  Json ToJson() const;  // for clients of the endpoint (the MCP server)
};

// The reply of "/api/agent": always a JSON object with keys in lexical order; "ok" tells
// success, "denied" a refusal by the user or by time, "error" the reason.
using AgentReply = Json;

// The content type that downloads give a file name's extension: the built-in table, then
// the desktop's MIME database (text types with "; charset=utf-8"); "" when unknown.
std::string TypeByExtension(std::string_view name);

// The read limit of one "/api/agent" read, whatever the client asks for.
inline constexpr int64_t kAgentReadCap = 64 << 20;

class Server {
 public:
  using ReplyFn = std::function<Result<Json>(const std::string&)>;

  // The shared objects (not owned). Routes that need a missing one answer as unavailable.
  workspace::Workspace* WS = nullptr;
  journal::Journal* Journal = nullptr;
  consent::Gate* Gate = nullptr;

  // () -> the device status. Without it "/api/status" answers 503 "status unavailable".
  std::function<server::Status()> StatusFn;
  // Drops and re-dials the gateway link; started on a task of its own.
  std::function<void()> Reconnect;
  // (path, note, data, truncated) -> the sent message's id.
  std::function<Result<std::string>(const std::string& path, const std::string& note,
                                    const std::string& data, bool truncated)>
      Share;
  // (action, passphrase) -> reply record.
  std::function<Result<Json>(const std::string& action, const std::string& passphrase)> Vault;
  // (code) -> paired or the error.
  std::function<vesk::Status(const std::string& code)> Pair;
  // Mints a pairing code for another device.
  std::function<Result<PairCode>()> PairQR;
  // The settings' device name, put into the pairing payload.
  std::string DeviceName;
  // (action) -> reply record: pause/resume/status, update status/apply.
  ReplyFn Pause;
  ReplyFn Update;
  // The allow-list view and change.
  std::function<Result<Json>()> PolicyGet;
  std::function<Result<Json>(const std::string& program, bool allow)> PolicySet;
  // The job rows; nullopt when there is no list (written as null).
  std::function<Result<std::optional<std::vector<JobView>>>()> Jobs;
  // (id) -> reply record.
  ReplyFn Undo;
  // () -> the live self-check report.
  std::function<Result<Json>()> Doctor;
  // (id) -> reply record.
  ReplyFn Cancel;
  // (ctx, argv, dir, write_dir, timeout_sec) -> the nine-key run result. `ctx` ends when
  // the local client disconnects or the server shuts down.
  std::function<Result<Json>(const Context& ctx, const std::vector<std::string>& argv,
                             const std::string& dir, const std::string& write_dir,
                             int64_t timeout_sec)>
      AgentExec;
  // (argv) -> why a run of argv would be refused whatever the user answers (the allow-list
  // cannot be used or does not name the program); asked before the consent question. Null:
  // the question is always asked.
  std::function<vesk::Status(const std::vector<std::string>& argv)> AgentExecAdmits;

  // The clock of the pairing-code expiry and of the ledger check's trust in its last full
  // check (tests give a FakeClock).
  Clock* clock = &RealClock();
  // The steady clock of the once-a-minute limit on log lines about refused connections,
  // which a change of the wall clock must not hold back (std::chrono::steady_clock when
  // empty; tests give a FakeSteadyClock's).
  std::function<SteadyTime()> steady_now;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address (see the header comment).
  vesk::Status Listen(const std::string& addr);
  // The bound port (after Listen).
  uint16_t Port() const;
  // The dashboard's address as bound, never a name: "http://127.0.0.1:8787/" or
  // "http://[::1]:8787/", with the real port when the port asked for was 0 (after Listen).
  std::string URL() const;
  // Serves until Shutdown; an error when accepting fails for another reason.
  vesk::Status Serve();
  // Stops serving (see the header comment). True when every connection ended in time.
  bool Shutdown(std::chrono::milliseconds deadline);

  // The ledger's chain check, as Journal::Verify reports it, done incrementally.
  journal::VerifyResult VerifyLedger();

  struct Impl;  // private to the server's source files

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::server
