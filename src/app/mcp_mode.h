// The `mcp` mode: serves one local AI client over standard input and output until the
// input ends. It looks once, at start, for an agent already serving the dashboard on the
// listen address; when one answers, the workspace and command tools are forwarded to it so
// that its consent window and ledger are used. Without one, this process acts on the
// workspace itself, where its consent hook refuses every read, write and command because
// no window can ask the user.
//
// Thread-safety: RunMcpMode runs on the main thread and serves on it; no other task runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "capabilities/capabilities.h"
#include "journal/journal.h"
#include "mcp/mcp.h"
#include "runner/runner.h"
#include "workspace/workspace.h"

namespace vesk::app {

// The consent hook's refusal in this mode.
inline constexpr const char* kNoWindowText =
    "no Orvel Vesk window is open to ask you; start Orvel Vesk and retry";
inline constexpr std::chrono::milliseconds kProbeTimeout{1500};

// What the start-up hands the mode. Pointers are not owned.
struct McpModeInputs {
  const workspace::Workspace* ws = nullptr;
  const runner::Executor* runner = nullptr;
  journal::Appender* writer = nullptr;  // null when another process holds the ledger
  journal::View* view = nullptr;        // the writer, or the read-only view
  std::string listen;                   // the settings' listen address
  bool paused = false;                  // the settings' paused flag as loaded at start
  std::function<capabilities::Policy()> current_policy;
};

// "http://" + listen when `listen` is this computer's loopback address (127.0.0.1,
// localhost or [::1] with a port), the listener there belongs to this user, and GET
// <that>/api/status answers 200 within 1.5 seconds, without a proxy or a redirect; else "".
std::string RunningDevice(const std::string& listen);

// The server's dependencies for this mode, with `device` as found by RunningDevice.
mcp::Deps McpDeps(const McpModeInputs& in, std::string device);

// Probes for a running agent, then serves standard input and output. Returns the exit
// status: 0 when the input ended, 1 after logging "mcp: <error>".
int RunMcpMode(const McpModeInputs& in);

}  // namespace vesk::app
