/*
 * Runs the mcp mode. It probes the listen address once for an agent, builds the server's
 * dependencies with whatever was found, and then serves standard input and output until the input
 * ends. RunningDevice gives the agent's base URL only after the address, the port's listener and a
 * 200 status reply all check out. McpDeps copies the input pointers and wraps the policy getter in
 * closures, so each engine or capability query reads the allow-list as it stands at that call.
 */
#include "app/mcp_mode.h"

#include <unistd.h>

#include <cstdio>

#include "app/media_requests.h"
#include "app/version.h"
#include "base/log.h"
#include "base/text.h"
#include "httpc/httpc.h"
#include "mcp/agent_link.h"

namespace vesk::app {

std::string RunningDevice(const std::string& listen) {
  // The address checks come before the port is parsed or any request is made.
  if (text::TrimSpace(listen).empty() || !mcp::IsOwnAgentAddress(listen)) return "";
  // Nothing listening on the port: no agent, and the HTTP client is not even loaded. When
  // the tables cannot be read here, the probe's own check decides.
  const int port = std::stoi(listen.substr(listen.rfind(':') + 1));
  // any is empty when the tables cannot be read; only a definite "no listener" ends the probe
  // here.
  if (auto any = mcp::AnyListenerOnPort(port); any && !*any) return "";
  std::string base = "http://" + listen;
  auto req = mcp::AgentRequest(base + "/api/status");
  if (!req) return "";
  req->timeout = kProbeTimeout;
  req->max_body = 0;  // the body is not read
  auto resp = httpc::Do(*req);
  // A transport error, a timeout or any status other than 200 means no agent.
  if (!resp || resp->status != 200) return "";
  return base;
}

mcp::Deps McpDeps(const McpModeInputs& in, std::string device) {
  mcp::Deps d;
  d.ws = in.ws;
  d.runner = in.runner;
  d.log = in.view;
  d.record = in.writer;
  d.device = std::move(device);
  d.listen = in.listen;
  // Copied by value, so the flag stays as loaded at start for the whole session.
  const bool paused = in.paused;
  d.paused = [paused] { return paused; };
  // Every consent request is refused with kNoWindowText, since this mode has no window to ask in.
  d.approve = [](const Context&, const std::string&, const std::string&, const std::string&) {
    return std::pair<bool, std::string>(false, kNoWindowText);
  };
  auto policy = in.current_policy;
  // Without a getter, each query uses a default Policy.
  if (!policy) policy = [] { return capabilities::Policy{}; };
  // Each manifest entry becomes id, title, and its "engines" meta value, or empty when it has
  // none.
  d.capabilities = [policy] {
    capabilities::Policy p = policy();
    std::vector<mcp::Capability> out;
    for (const auto& c : capabilities::ManifestForPolicy(&p)) {
      auto it = c.meta.find("engines");
      out.push_back({c.id, c.title, it == c.meta.end() ? "" : it->second});
    }
    return out;
  };
  // The silence probe exists only when a runner was given.
  if (in.runner) d.silence_probe = SilenceProbe(*in.runner);
  d.image_engines = [policy] {
    capabilities::Policy p = policy();
    return capabilities::DetectImageEngines(&p);
  };
  d.transcribe_engines = [policy] {
    capabilities::Policy p = policy();
    return capabilities::DetectTranscribeEngines(&p);
  };
  d.ffmpeg_allowed = [policy] {
    capabilities::Policy p = policy();
    return !capabilities::DetectVideoEngines(&p).empty();
  };
  d.name = mcp::kDefaultName;
  d.version = kVersion;
  return d;
}

int RunMcpMode(const McpModeInputs& in) {
  std::string device = RunningDevice(in.listen);
  // Anything printed before (a pairing confirmation) goes out ahead of the first response.
  std::fflush(stdout);
  mcp::FdInput input(STDIN_FILENO, "/dev/stdin");
  mcp::FdOutput output(STDOUT_FILENO, "/dev/stdout");
  mcp::Server server(McpDeps(in, std::move(device)), &input, &output);
  // A serve error is logged with the "mcp: " prefix, and the mode exits with 1.
  if (auto s = server.Serve(Context()); !s) {
    LogLine("mcp: " + s.error().message());
    return 1;
  }
  return 0;
}

}  // namespace vesk::app
