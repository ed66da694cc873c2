// The MCP server: lets AI clients on this computer use the agent through the Model Context
// Protocol, JSON-RPC 2.0 with one JSON object per line, read from one byte stream and
// answered on another.
//
// Contract:
//   - Serve reads lines (a trailing "\r" dropped, at most 16,777,215 bytes before the
//     newline; a longer line ends serving with an error), trims each, skips blank ones and
//     answers the rest one at a time, in order: "ping", "initialize", "tools/list" and
//     "tools/call" are answered; "initialized" and "notifications/initialized" are not;
//     anything else gets -32601 when it carries an id. A line that is not a JSON object
//     gets -32700 without an id; a wrong "jsonrpc" or a blank "method" gets -32600.
//   - No handshake is kept: every method works before, without or after "initialize".
//   - A tool's failure is a normal result with "isError" true, never a JSON-RPC error.
//   - The six workspace tools ("vesk_fs_list", "vesk_fs_search", "vesk_fs_stat",
//     "vesk_fs_read", "vesk_fs_write", "vesk_exec") are forwarded to a running agent's
//     "/api/agent" when Deps::device is set, only to a loopback address whose listener
//     belongs to this user (agent_link.h), without proxy or redirects, and the reply's
//     first JSON value is read; otherwise, when this process holds the
//     ledger (Deps::record), they act on the workspace themselves, reads, writes and
//     commands only after Deps::approve said yes; with neither they answer that no agent
//     is answering. The report tools and the four plan tools never forward or ask.
//   - While Deps::paused gives true, every tool call answers the paused text.
//   - Responses are compact JSON lines written under a lock (one write call each); objects
//     the server builds have their members in ascending byte order. The id comes back as
//     the client wrote it (RawId). A "tools/call" line never exceeds kMaxResultLine: the
//     tool's text is cut with a note (FitText), or -32603 "result too large" when the id
//     leaves no room. A line that begins with a byte-order mark is invalid JSON.
//
// Thread-safety: one task runs Serve; Write may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "journal/journal.h"
#include "runner/runner.h"
#include "videoplan/videoplan.h"
#include "workspace/workspace.h"

namespace vesk::mcp {

// A line may hold at most kMaxLine - 1 bytes before its newline.
inline constexpr size_t kMaxLine = 16777216;
// The most a forwarded tool call waits for the running agent.
inline constexpr std::chrono::seconds kForwardTimeout{360};
// The server name "initialize" reports when none is given.
inline constexpr const char* kDefaultName = "orvel-vesk";

extern const char* const kInstructions;
extern const char* const kPausedText;
// The protocol versions this server speaks, preferred first.
extern const char* const kSupportedProtocolVersions[2];

// One line of the capabilities tool. {"id","title"?,"engines"?}
struct Capability {
  std::string id;
  std::string title;
  std::string engines;  // comma-joined engine programs

  Json ToJson() const;
};

// (context, kind "read"/"write"/"exec", target, summary) -> (approved, reason).
using ApproveFn = std::function<std::pair<bool, std::string>(
    const Context& ctx, const std::string& kind, const std::string& target,
    const std::string& summary)>;

// Everything the server is given. Any member may be absent; each tool says what it does
// then. Pointers are not owned and must outlive the server.
struct Deps {
  const workspace::Workspace* ws = nullptr;
  const runner::Executor* runner = nullptr;
  journal::View* log = nullptr;         // the ledger's read view (health line of status)
  journal::Appender* record = nullptr;  // the writable ledger, only when this process holds it
  std::string device;                   // base URL of a running agent; empty when none answered
  std::string listen;                   // the configured listen address, named in the no-agent text
  std::function<bool()> paused;
  ApproveFn approve;
  std::function<std::vector<Capability>()> capabilities;
  videoplan::SilenceDetector silence_probe;
  std::function<std::vector<std::string>()> image_engines;
  std::function<std::vector<std::string>()> transcribe_engines;
  std::function<bool()> ffmpeg_allowed;
  std::string name;  // "orvel-vesk" when empty
  std::string version;
};

// ---- Streams -------------------------------------------------------------------------

class Input {
 public:
  virtual ~Input() = default;
  // Reads up to n bytes, waiting for at least one; 0 at the end of the input.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `data` or fails.
  virtual Status Write(std::string_view data) = 0;
};

// A file descriptor (not owned); `name` is used in error texts ("/dev/stdin").
class FdInput : public Input {
 public:
  FdInput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

class FdOutput : public Output {
 public:
  FdOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// In-memory streams, for the self-check and tests.
class StringInput : public Input {
 public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringOutput : public Output {
 public:
  Status Write(std::string_view data) override;
  std::string Text() const;
  // Every later write fails with "write: file already closed".
  void Close();

 private:
  mutable std::mutex mu_;
  std::string data_;
  bool closed_ = false;
};

// Splits an input into lines: "\n" ends a line, a "\r" before it (or at the very end) is
// dropped, a last line without a newline counts. A line of kMaxLine bytes or more before
// its newline is an error.
class LineReader {
 public:
  explicit LineReader(Input* in, size_t max_line = kMaxLine) : in_(in), max_(max_line) {}
  // The next line, nullopt at the end of the input, or the read error.
  Result<std::optional<std::string>> Next();

 private:
  Input* in_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte
  size_t scan_ = 0;   // bytes from start_ already known to hold no newline
  bool eof_ = false;
};

// ---- The server ----------------------------------------------------------------------

struct ToolResult {
  std::string text;
  bool is_error = false;
};

class Server {
 public:
  // mcp.New: copies the dependencies and fills the default name.
  Server(Deps deps, Input* in, Output* out);

  // Serves until the input ends (ok), the context ends (its error, noticed between
  // lines), reading fails or a response cannot be written (that error).
  Status Serve(const Context& ctx);
  // Answers one trimmed line; gives only a write error.
  Status Handle(const Context& ctx, std::string_view line);
  // Runs one tool by its exact name, behind the pause gate.
  ToolResult Dispatch(const Context& ctx, const std::string& name, const Json& args);
  // Writes one response line under the output lock.
  Status Write(const Json& response);

  const Deps& deps() const { return deps_; }

 private:
  struct Request;
  Status Reply(const Request& req, Json result);
  // One response line with the request's id (raw JSON text, or none) and one member,
  // "result" or "error", holding `body` (written JSON).
  Status WriteMember(const std::optional<std::string>& id, const char* member,
                     const std::string& body);
  Status WriteError(const std::optional<std::string>& id, int code, const std::string& message);
  Status WriteToolResult(const Request& req, ToolResult r);
  Status CallTool(const Context& ctx, const Request& req, bool notification);
  Json Initialize(const Json* params) const;

  // Workspace, command and report tools.
  ToolResult ToolStatus();
  ToolResult ToolList(const Context& ctx, const Json& args);
  ToolResult ToolSearch(const Context& ctx, const Json& args);
  ToolResult ToolStat(const Context& ctx, const Json& args);
  ToolResult ToolRead(const Context& ctx, const Json& args);
  ToolResult ToolWrite(const Context& ctx, const Json& args);
  ToolResult ToolExec(const Context& ctx, const Json& args);
  ToolResult ToolSysinfo();
  ToolResult ToolCapabilities();
  // Plan tools.
  ToolResult ToolVideoPlan(const Json& args);
  ToolResult ToolImagePlan(const Json& args);
  ToolResult ToolTranscribePlan(const Json& args);
  ToolResult ToolPhotoshopPlan(const Json& args);

  // Empty when the workspace tools may go on, else the no-agent text.
  std::string CanTouchTheWorkspace() const;
  std::pair<bool, std::string> Approve(const Context& ctx, const std::string& kind,
                                       const std::string& target, const std::string& summary);
  ToolResult DelegateText(const Context& ctx, const Json& body);

  Deps deps_;
  Input* in_;
  Output* out_;
  std::mutex mu_;
};

// ---- Building blocks (exposed for tests and the self-check) ---------------------------

// The most bytes a "tools/call" response line may take, its newline included: the
// official SDK client drops longer lines and closes the connection.
inline constexpr size_t kMaxResultLine = 8388608;

// The "id" member of a request line as its own JSON text: white space outside strings
// removed, numbers exactly as written, strings as written except that "<", ">", "&",
// U+2028 and U+2029 are escaped as the writer escapes them and invalid UTF-8 becomes
// \ufffd. nullopt when the line has no "id" member. The line must be valid JSON.
std::optional<std::string> RawId(std::string_view line);
// `text` when its written form fits in `limit` beside `envelope` other bytes; else its
// longest prefix (cut between written characters) followed by "\n[truncated at N bytes]"
// that fits, N being the bytes kept; nullopt when not even the note fits.
std::optional<std::string> FitText(std::string_view text, size_t envelope, size_t limit);

// The thirteen tool entries {"name","description","inputSchema"}, built afresh.
Json Tools();
// An input schema: {"properties":{...},"required"?:[...],"type":"object"}.
Json Obj(Json properties, const std::vector<std::string>& required);

// Argument readers over a name-to-value object.
std::string Str(const Json& args, const char* key);  // trimmed text, "" otherwise
double Num(const Json& args, const char* key);       // 0 unless a number
bool Boolean(const Json& args, const char* key);     // false unless a truth value
std::optional<double> OptFloat(const Json& args, const char* key);
std::vector<std::string> StrList(const Json& args, const char* key);  // non-empty texts
// The integer part of a number, clamped into range.
int64_t Trunc(double v);

// The text that no agent answers at `listen`.
std::string NoDevice(std::string_view listen);
std::string FormatEntries(const std::string& root, std::vector<workspace::Entry> entries);
std::string FormatMatches(const std::string& query, const std::vector<workspace::Match>& matches);
ToolResult FormatStat(const std::string& path, bool exists, int64_t size, bool dir,
                      const std::string& modified);
// The text of a run result in the runner's nine-key JSON form.
ToolResult FormatDelegatedRun(const Json* result);
ToolResult FormatRun(const runner::Result& r);
// Two-space indented JSON without a final newline.
ToolResult JsonBlock(const Json& value);

}  // namespace vesk::mcp
