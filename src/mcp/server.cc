// The protocol core: streams, the line reader, request decoding, the method switch, the
// pause gate with the dispatch of a tool name, and the serialised writer.
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "mcp/mcp.h"

namespace vesk::mcp {

// Sent unchanged as the "instructions" member of every initialize result, whatever protocol
// version the client asked for.
const char* const kInstructions =
    "Tools run on THIS machine, inside the user's own sandbox folder. Every read, write and "
    "command is put to you for consent in the Orvel Vesk window -- this server never does one "
    "behind your back -- and the user's local policy decides which programs may run at all. "
    "This is not a shell. Keep Orvel Vesk running: it owns the ledger and the window where you "
    "are asked; without it the tools that need your consent say so at once instead of waiting "
    "for an answer that cannot come.";

// Returned by Dispatch whenever the paused callback reports true, before the tool name is looked
// at, so even an unknown tool name gets this text while paused.
const char* const kPausedText =
    "Orvel Vesk is paused on this machine. The user stopped the agent; resume it from the "
    "Orvel Vesk window before any tool can run.";

// Initialize echoes the client's requested protocol version only when it equals one of these
// entries exactly.
const char* const kSupportedProtocolVersions[2] = {"2025-03-26", "2024-11-05"};

namespace {

// Used when the client asks for no version, a non-string version or one not in
// kSupportedProtocolVersions.
constexpr const char* kFallbackProtocolVersion = "2024-11-05";

// Go's rule for a record member: the exact name, or the same name without regard to
// letter case; a later member of the object overrides an earlier one.
bool KeyMatches(const std::string& key, std::string_view name) {
  // The exact comparison runs first, so only differently cased names pay for EqualFold; "Method"
  // and "METHOD" both match "method".
  return key == name || text::EqualFold(key, name);
}

}  // namespace

// ---- Streams -------------------------------------------------------------------------

Result<size_t> FdInput::Read(char* buf, size_t n) {
  // Retries reads cut short by a signal; a return of zero passes up as end of input, which
  // LineReader records in eof_.
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return Fail(Error::Os("read", name_, errno));
  }
}

// Loops because write may take fewer bytes than asked, dropping each accepted prefix until nothing
// remains.
Status FdOutput::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Os("write", name_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<size_t> StringInput::Read(char* buf, size_t n) {
  // At the end of data_ this returns zero, which LineReader reads as end of input; pos_ never
  // passes data_.size().
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

Status StringOutput::Write(std::string_view data) {
  // The mutex lets Text and Close run from another thread; once Close has run, every later write
  // fails.
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Fail("write: file already closed");
  data_.append(data);
  return Ok();
}

std::string StringOutput::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

void StringOutput::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
}

// ---- Lines ---------------------------------------------------------------------------

Result<std::optional<std::string>> LineReader::Next() {
  // The most bytes asked of the input in one read.
  constexpr size_t kChunk = 65536;
  for (;;) {
    // pending counts bytes read but not yet handed out; scan_ counts how many of those were
    // already searched, so each byte is searched for a newline once across reads.
    size_t pending = buf_.size() - start_;
    if (pending > scan_) {
      const char* from = buf_.data() + start_ + scan_;
      const void* nl = std::memchr(from, '\n', pending - scan_);
      if (nl) {
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        // Only lines shorter than max_ are returned; with max_ = 10 a 9-byte line passes, while a
        // 10-byte one leaves pending at or above max_ and hits the too-long error below.
        if (end - start_ < max_) {
          std::string line = buf_.substr(start_, end - start_);
          start_ = end + 1;
          scan_ = 0;
          // Drops one trailing carriage return so CRLF input yields the same lines as LF input.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return std::optional<std::string>(std::move(line));
        }
      }
      // No usable newline: remember that all pending bytes were searched.
      scan_ = pending;
    }
    // The message names max_ - 1, the longest line that still fits.
    if (pending >= max_) {
      return Fail("line too long: more than " + std::to_string(max_ - 1) +
                  " bytes before its newline");
    }
    // After end of input, leftover bytes without a newline become a last line; nothing left ends
    // the stream with an empty optional.
    if (eof_) {
      if (pending == 0) return std::optional<std::string>();
      std::string line = buf_.substr(start_);
      start_ = buf_.size();
      scan_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    // Drop what was handed out before growing.
    if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    // Since pending < max_ here, room is at least one, and the buffer never holds more than max_
    // unread bytes.
    size_t room = std::min(kChunk, max_ - pending);
    size_t old = buf_.size();
    buf_.resize(old + room);
    auto got = in_->Read(buf_.data() + old, room);
    if (!got) {
      // Restores the size from before the read so no unfilled bytes stay in the buffer.
      buf_.resize(old);
      return Fail(got.error());
    }
    buf_.resize(old + *got);
    // The next pass through the loop then returns any tail or ends the stream.
    if (*got == 0) eof_ = true;
  }
}

// ---- Requests ------------------------------------------------------------------------

struct Server::Request {
  std::string jsonrpc;
  // Kept as raw JSON text so the reply repeats the client's id byte for byte, a literal null
  // included.
  std::optional<std::string> id;  // as written (null included), or not present
  std::string method;
  // Empty when the member is absent; any JSON type is kept here and CallTool or Initialize check
  // its shape.
  std::optional<Json> params;
};

Server::Server(Deps deps, Input* in, Output* out) : deps_(std::move(deps)), in_(in), out_(out) {
  if (deps_.name.empty()) deps_.name = kDefaultName;
}

// Ends with Ok at end of input and fails on a read error or a cancelled context; the context is
// only checked once a line has arrived, and any failed reply write stops serving.
Status Server::Serve(const Context& ctx) {
  LineReader lines(in_);
  for (;;) {
    auto next = lines.Next();
    if (!next) return Fail(next.error());
    if (!*next) return Ok();
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string_view line = text::TrimSpace(**next);
    if (line.empty()) continue;
    if (auto s = Handle(ctx, line); !s) return s;
  }
}

Status Server::Handle(const Context& ctx, std::string_view line) {
  // A byte-order mark is a stray byte before the value, like any other. The parser
  // refuses nesting deeper than json::kMaxDepth.
  bool bom = line.substr(0, 3) == "\xEF\xBB\xBF";
  // A line starting with a byte-order mark is refused like other invalid JSON, with a -32700 error
  // carrying no id.
  auto parsed = bom ? Fail("invalid JSON") : json::Parse(line);
  // A top-level null is let through with an empty Request, so it gets the -32600 error below;
  // arrays and other scalars count as invalid JSON.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return WriteError(std::nullopt, -32700, "invalid JSON");
  }
  Request req;
  if (parsed->is_object()) {
    for (auto& [key, value] : parsed->items()) {
      if (KeyMatches(key, "jsonrpc")) {
        if (value.is_string()) {
          req.jsonrpc = value.get<std::string>();
        } else if (!value.is_null()) {
          // A non-string, non-null member is answered as invalid JSON with no id, even when the
          // line has one.
          return WriteError(std::nullopt, -32700, "invalid JSON");
        }
      } else if (KeyMatches(key, "method")) {
        if (value.is_string()) {
          req.method = value.get<std::string>();
        } else if (!value.is_null()) {
          return WriteError(std::nullopt, -32700, "invalid JSON");
        }
      } else if (KeyMatches(key, "params")) {
        req.params = value;
      }
    }
    // The id is taken from the raw line, not from the parsed value.
    req.id = RawId(line);
  }
  // A method of only whitespace counts as missing.
  if (req.jsonrpc != "2.0" || text::TrimSpace(req.method).empty()) {
    return WriteError(req.id, -32600, "not a JSON-RPC 2.0 request");
  }
  const std::string& m = req.method;
  if (m == "ping") return Reply(req, Json::object());
  if (m == "initialize") return Reply(req, Initialize(req.params ? &*req.params : nullptr));
  // Both names are silently accepted, whether or not the message carries an id.
  if (m == "initialized" || m == "notifications/initialized") return Ok();
  if (m == "tools/list") {
    Json result = Json::object();
    result["tools"] = Tools();
    return Reply(req, std::move(result));
  }
  // The tool runs even for a notification; CallTool then drops its result.
  if (m == "tools/call") return CallTool(ctx, req, !req.id);
  // Unknown notifications get no reply; only requests with an id get -32601.
  if (!req.id) return Ok();
  return WriteError(req.id, -32601, "unknown method " + m);
}

Status Server::Reply(const Request& req, Json result) {
  // A notification never gets a result line.
  if (!req.id) return Ok();
  return WriteMember(req.id, "result", json::Write(result));
}

Status Server::WriteError(const std::optional<std::string>& id, int code,
                          const std::string& message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  return WriteMember(id, "error", json::Write(err));
}

namespace {

// One response line: {"jsonrpc":"2.0","id":<id>,"<member>":<body>} and its newline.
std::string Line(const std::optional<std::string>& id, const char* member, std::string_view body) {
  // Built by hand so the raw id text is spliced in verbatim; member is "result" or "error".
  std::string line = R"({"jsonrpc":"2.0")";
  if (id) {
    line += ",\"id\":";
    line += *id;
  }
  line += ",\"";
  line += member;
  line += "\":";
  line += body;
  line += "}\n";
  return line;
}

}  // namespace

Status Server::WriteMember(const std::optional<std::string>& id, const char* member,
                           const std::string& body) {
  const std::string line = Line(id, member, body);
  // The line is built outside the lock; the lock keeps concurrent replies from interleaving on the
  // output.
  std::lock_guard<std::mutex> lock(mu_);
  return out_->Write(line);
}

// {"content":[{"text":...,"type":"text"}],"isError":...}, with the text cut to what the
// client can take in one line.
Status Server::WriteToolResult(const Request& req, ToolResult r) {
  // Builds the result record around a given text; called once with an empty text to measure the
  // envelope and again with the real text.
  auto result = [&r](std::string text) {
    Json item = Json::object();
    item["text"] = std::move(text);
    item["type"] = "text";
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = r.is_error;
    return result;
  };
  // The line without the text's own bytes: its quotes and the rest of the envelope.
  const size_t envelope = Line(req.id, "result", json::Write(result(""))).size();
  // No byte is written as more than six ("\u00XX"): a text that fits even so needs no count.
  if (envelope + 6 * r.text.size() <= kMaxResultLine) return Reply(req, result(std::move(r.text)));
  auto fitted = FitText(r.text, envelope, kMaxResultLine);
  // When even a cut text cannot fit, the client gets a JSON-RPC error instead of a tool result.
  if (!fitted) return WriteError(req.id, -32603, "result too large");
  return Reply(req, result(std::move(*fitted)));
}

Json Server::Initialize(const Json* params) const {
  std::string asked;
  if (params && params->is_object()) {
    for (auto& [key, value] : params->items()) {
      // A non-string protocolVersion is ignored; if it appears more than once under different
      // casings, the last string wins.
      if (KeyMatches(key, "protocolVersion") && value.is_string()) asked = value.get<std::string>();
    }
  }
  std::string version = kFallbackProtocolVersion;
  for (const char* v : kSupportedProtocolVersions) {
    if (asked == v) version = v;
  }
  Json tools = Json::object();
  tools["listChanged"] = false;
  Json caps = Json::object();
  caps["tools"] = std::move(tools);
  Json info = Json::object();
  info["name"] = deps_.name;
  info["version"] = deps_.version;
  Json result = Json::object();
  result["capabilities"] = std::move(caps);
  result["instructions"] = kInstructions;
  result["protocolVersion"] = version;
  result["serverInfo"] = std::move(info);
  return result;
}

Status Server::CallTool(const Context& ctx, const Request& req, bool notification) {
  // Decode the params as {"name": text, "arguments": any}: anything else is no name.
  std::string name;
  const Json* arguments = nullptr;
  // Params may be absent, null or an object; an array or scalar, or a non-string non-null name,
  // leaves the call without a name.
  bool decoded = !req.params || req.params->is_null() || req.params->is_object();
  if (decoded && req.params && req.params->is_object()) {
    for (auto& [key, value] : req.params->items()) {
      if (KeyMatches(key, "name")) {
        if (value.is_string()) {
          name = value.get<std::string>();
        } else if (!value.is_null()) {
          decoded = false;
        }
      } else if (KeyMatches(key, "arguments")) {
        arguments = &value;
      }
    }
  }
  if (!decoded || text::TrimSpace(name).empty()) {
    if (notification) return Ok();
    return WriteError(req.id, -32602, "tools/call needs a name");
  }
  Json args = Json::object();
  // Non-object arguments, or none, reach the tool as an empty object.
  if (arguments && arguments->is_object()) args = *arguments;
  ToolResult r = Dispatch(ctx, name, args);
  if (notification) return Ok();
  return WriteToolResult(req, std::move(r));
}

ToolResult Server::Dispatch(const Context& ctx, const std::string& name, const Json& args) {
  if (deps_.paused && deps_.paused()) return {kPausedText, true};
  if (name == "vesk_status") return ToolStatus();
  if (name == "vesk_fs_list") return ToolList(ctx, args);
  if (name == "vesk_fs_read") return ToolRead(ctx, args);
  if (name == "vesk_fs_write") return ToolWrite(ctx, args);
  if (name == "vesk_exec") return ToolExec(ctx, args);
  if (name == "vesk_fs_search") return ToolSearch(ctx, args);
  if (name == "vesk_sysinfo") return ToolSysinfo();
  if (name == "vesk_capabilities") return ToolCapabilities();
  if (name == "vesk_video_plan") return ToolVideoPlan(args);
  if (name == "vesk_image_plan") return ToolImagePlan(args);
  if (name == "vesk_transcribe_plan") return ToolTranscribePlan(args);
  if (name == "vesk_photoshop_plan") return ToolPhotoshopPlan(args);
  if (name == "vesk_fs_stat") return ToolStat(ctx, args);
  // An unknown tool name is a tool result flagged as an error, not a JSON-RPC error.
  return {"unknown tool " + name, true};
}

// Holds the same mutex as WriteMember, so lines from both writers never interleave.
Status Server::Write(const Json& response) {
  std::string line = json::Write(response);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  return out_->Write(line);
}

}  // namespace vesk::mcp
