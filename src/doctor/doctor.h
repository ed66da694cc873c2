// The self-check: tells the user whether this device is set up so that the platform can
// work on it, by trying each part for real. It writes, reads back and removes a probe file
// in the workspace, verifies the ledger's hash chain, lists the allow-list and the usable
// media engines, says whether an operating-system sandbox was found, runs "echo" through
// the command runner, performs an MCP handshake with an in-memory server and looks at the
// gateway settings and link.
//
// Contract of Run: the callers gather every input (the command-line doctor mode and the
// dashboard's live self-check); the check itself locates nothing. Each finding is one
// Check with the status "ok", "warn" (a capability is switched off) or "fail" (something
// that should work does not) and a sentence for people. Every failure becomes the detail
// of its check; Run never stops early and the checks do not depend on each other. The
// order is fixed: data (only when the caller found the data directory unsafe), workspace (then
// a "warn" of the same name for each standard folder that is a link leading out of it),
// journal, policy, sandbox, the four engine checks (only when an allow-list is given), exec,
// mcp, gateway.
//
// Side effects of a run: the folder ".vesk-doctor" of the workspace holds a probe file
// named for that run alone ("probe-<pid>-<n>-<hex>.txt") for a moment (the folder is
// removed again when empty), the runner journals the probe run as it journals every run,
// and one MCP server lives for the length of the handshake.
//
// Thread-safety: Run executes on the caller's thread, one check after another, and keeps
// no state. Runs at the same time, in this process or another, never touch each other's
// probe file. SharedRun lets the callers of one process share the run in progress.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "capabilities/capabilities.h"
#include "journal/journal.h"
#include "runner/runner.h"
#include "workspace/workspace.h"

namespace vesk::doctor {

// Check statuses.
inline constexpr const char* kOk = "ok";
inline constexpr const char* kWarn = "warn";
inline constexpr const char* kFail = "fail";

// The folder and file of the workspace probe, and what is written into it.
inline constexpr const char* kProbeFolder = ".vesk-doctor";
inline constexpr const char* kProbeFilePrefix = "probe-";
inline constexpr const char* kProbeContent = "vesk-doctor";

// The two requests of the MCP handshake, each followed by "\n", and the server version.
inline constexpr const char* kMcpHandshake =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2024-11-05\"}}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n";
inline constexpr const char* kMcpVersion = "doctor";

struct Check {
  std::string name;
  std::string status;  // kOk, kWarn or kFail
  std::string detail;

  // {"name","status","detail"}, the detail always written.
  Json ToJson() const;
};

struct Report {
  std::string version;
  std::string os;
  std::string arch;
  std::vector<Check> checks;  // in the order in which they ran

  // The JSON form: {"version","os","arch","checks"} in that order.
  Json ToJson() const;
  // The dashboard's reply-object form: the same members with the top-level keys in
  // ascending order ("arch","checks","os","version").
  Json View() const;
  // The human form: a heading, the counts, one line per check and the footers.
  std::string Text() const;
  // True when at least one check has the status "fail".
  bool Failed() const;
};

// The inputs of one run. Pointers may be null ("absent"); nothing is owned.
struct Options {
  // Why the data directory is not to be trusted (config::CheckDataDir); empty when it is.
  // Each of its problems, one a line, is a "fail" check of its own, named "data", ahead of all
  // others; the journal and allow-list checks, which then have nothing to read, say that the
  // data directory is refused.
  std::string data_dir_fault;
  const workspace::Workspace* workspace = nullptr;
  // Why the workspace is absent, shown in its "fail" check; empty for the general sentence.
  std::string workspace_fault;
  // The ledger: the writer (journal::Journal) or the read-only view (journal::Reader).
  journal::View* journal = nullptr;
  // The allow-list as the caller loaded it; nullopt when it could not be read.
  std::optional<capabilities::Policy> policy;
  // Why it could not be read (the reason the start logs), when it could not.
  std::string policy_error;
  // The folder of the allow-list file: an empty allow-list that is a link leading nowhere is
  // named with where it leads.
  std::string policy_dir;
  // The runner through which the probe program runs.
  const runner::Executor* runner = nullptr;
  // The kind of the sandbox found at start ("bubblewrap"); empty when none.
  std::string sandbox_kind;
  // The sandbox binds folders by path (a bubblewrap older than 0.8, without --bind-fd).
  bool sandbox_by_path = false;
  // The configured gateway address; empty when none.
  std::string gateway_url;
  // The device holds a token from pairing.
  bool paired = false;
  // Why the live link is refused (the tunnel's unlinked text); empty when none is known.
  std::string link_error;
  // True for the running agent (the dashboard), false for the command line.
  bool live = false;
  // The program's version text.
  std::string version;
};

// Runs every check and returns the report ("linux" and this machine's architecture in
// Go's naming, "amd64" for x86-64).
Report Run(const Context& ctx, const Options& opts);

// One self-check shared by the callers that ask while it runs: a caller that arrives
// while a run is in progress waits for that run and gets its report; the first caller
// after it ended starts a fresh one. Safe to call from any thread.
class SharedRun {
 public:
  // Runs `run` on the calling thread, or waits for the run already in progress.
  Report Run(const std::function<Report()>& run);

 private:
  struct Flight {
    bool done = false;
    Report report;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Flight> current_;
};

// The name of a fresh probe file: "probe-", this process's id, a per-process count and
// eight random hex digits, then ".txt".
std::string ProbeFileName();

// The single checks, in the order Run uses them (exposed for tests).
// `fault` is the detail when `ws` is absent (empty: "the sandbox folder could not be opened").
Check CheckWorkspace(const workspace::Workspace* ws, const std::string& fault = "");
// `why` the journal is absent, after "the journal could not be opened: "; empty for the bare
// sentence.
Check CheckJournal(journal::View* view, const std::string& why = "");
Check CheckPolicy(const std::optional<capabilities::Policy>& policy, const std::string& folder = "",
                  const std::string& why = "");
Check CheckSandbox(const std::string& kind, bool by_path = false);
// The four engine checks for a given allow-list.
std::vector<Check> CheckEngines(const capabilities::Policy& policy);
Check ExecCheck(const Context& ctx, const runner::Executor* runner);
// Serves the handshake with an in-memory MCP server whose only dependency is `ws` (server
// version "doctor", the default server name).
Check McpCheck(const Context& ctx, const workspace::Workspace* ws);
// The verdict on a served handshake: the serving error, else the output's lines.
Check McpVerdict(const vesk::Status& served, const std::string& output);
Check CheckGateway(const Options& opts);

// Go's name of this build's architecture ("amd64", "arm64", "386", ...).
std::string Arch();

}  // namespace vesk::doctor
