// The command line: flags with one or two dashes, text flags taking the next argument or
// "=value", switches on when given (or "=true"/"=false"), parsing stopping at the first
// argument that is not a flag (or after a lone "--").
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vesk::app {

struct Flags {
  std::string workspace;
  std::string gateway;
  std::string portal;
  std::string token;
  std::string listen;
  bool no_tray = false;
  bool open = false;
  std::string pair;
  bool pair_qr = false;
  bool autostart = false;
  bool mcp = false;
  bool mcp_config = false;
  bool doctor = false;
  bool json = false;
  bool journal_archive = false;
  bool version = false;
  std::vector<std::string> positional;
  // Where every `token` value stands in argv (argument index, offset of the value inside
  // it), so they can be wiped from the process's argument memory.
  std::vector<std::pair<int, size_t>> token_args;
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string error;  // for kError: the error line
};

// Parses argv (argv[0] is the program name). A non-empty `listen` value that the dashboard
// would refuse (server::CheckListenAddress) is a command-line error naming the flag. A relative
// `workspace` value is made absolute against the current folder (AbsPath).
// `default_gateway` and `default_portal` only appear in the help texts.
ParseOutcome ParseFlags(int argc, char** argv, Flags& out);
std::string Usage(const std::string& program, const std::string& default_gateway,
                  const std::string& default_portal);

// True when the mode that will run after pairing at start writes machine-readable output on
// standard output (`mcp`, `doctor` with `json`, `mcp-config`), taking the modes in their
// order of precedence: `pair-qr`, `journal-archive`, `doctor`, `mcp-config`, `mcp`. Such a
// mode's standard output must carry nothing but that output.
bool MachineReadableOutput(const Flags& flags);

// The way forward, after the error, when the dashboard could not be bound at `listen` because
// the address is in use (EADDRINUSE) or its port is not this account's to take (EACCES):
// "; give another address with -listen HOST:PORT", HOST as `listen` gives it, asking for a
// port from 1024 up when a lower one was refused. Empty for any other `err`.
std::string AnotherListenAdvice(int err, const std::string& listen);

// Overwrites the `token` flag's value in argv with "x" characters so it does not stay
// readable in the process list.
void WipeTokenArgument(int argc, char** argv, const Flags& flags);

}  // namespace vesk::app
