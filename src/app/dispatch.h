// The gateway request dispatcher: every message the platform sends over the link (other
// than the link's own) arrives here on a task of its own. It reads the message's type,
// answers the request under the consent gate, the program allow-list and the journal, and
// sends its answers back through the link.
//
// Thread-safety: Dispatch may run on any number of tasks at once; it keeps no state
// between messages and holds no lock of its own.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/task.h"
#include "capabilities/capabilities.h"
#include "consent/consent.h"
#include "jobs/jobs.h"
#include "journal/journal.h"
#include "runner/runner.h"
#include "workspace/workspace.h"

namespace vesk::app {

// The most a platform read returns in one reply, whatever its "limit".
inline constexpr int64_t kMaxGatewayRead = 64LL << 20;
inline constexpr int64_t kDefaultGatewayRead = 262144;

struct DispatchDeps {
  // Sends one message over the link ("not connected" without one).
  std::function<Status(const Json&)> send;
  journal::Appender* journal = nullptr;
  const workspace::Workspace* ws = nullptr;
  consent::Gate* gate = nullptr;
  const runner::Executor* runner = nullptr;
  // Tasks the dispatcher starts (one per platform consent request). Owned by the shell.
  TaskGroup* tasks = nullptr;
  // The clock consent deadlines are measured on (the gate's clock).
  Clock* clock = &RealClock();
  // The program allow-list as it stands (read afresh on every call); engine detection.
  std::function<capabilities::Policy()> current_policy;
  // The job store (null when the jobs folder could not be opened) and the job engine.
  jobs::Store* store = nullptr;
  jobs::JobRunner* engine = nullptr;
};

// Handles one inbound message. Never fails towards its caller.
void Dispatch(const DispatchDeps& deps, const Json& msg);

// The value of `key` in a message object, or nullptr (not an object, or no such key).
const Json* Member(const Json& msg, const char* key);

// Key readers: a key counts only when its value has the expected JSON type.
std::string StrArg(const Json& msg, const char* key);
double FloatArg(const Json& msg, const char* key);
bool BoolArg(const Json& msg, const char* key);
std::optional<int64_t> OptInt(const Json& msg, const char* key);
std::optional<std::vector<std::string>> StringSlice(const Json& msg, const char* key);

// The reply of one message, bound to its "id".
class Replier {
 public:
  Replier(const DispatchDeps& deps, std::string id) : deps_(deps), id_(std::move(id)) {}
  void Error(const std::string& text) { Send(false, nullptr, text); }
  void Data(Json data) { Send(true, &data, ""); }
  void Send(bool ok, const Json* data, const std::string& error);

 private:
  const DispatchDeps& deps_;
  std::string id_;
};

// The consent deadline of a message: "timeout_ms" when a number above 0, else 60 s.
Context ConsentContext(const Json& msg, Clock* clock);
// Asks the user; returns the approved flag and the recorded decision.
consent::Answer AskConsent(const DispatchDeps& deps, const Json& msg, const std::string& kind,
                           const std::string& path, const std::string& detail);
// The error text of a refused question.
std::string ConsentRefusal(const std::string& decision, const std::string& action);

// Go's %v rendering of a JSON value (used for receipts): <nil>, map[a:x b:1], [1 2], 1e+06.
std::string RenderValue(const Json* v);
std::string FormatFloatG(double v);

}  // namespace vesk::app
