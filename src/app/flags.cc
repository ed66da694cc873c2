/*
 * Turns argv into a Flags record and renders the matching usage text. Definitions lists every flag
 * with its help for Usage, while ParseFlags keeps its own two tables, setters for text flags and
 * pointers for switches, so a flag added to one must be added to the other. ParseFlags also
 * records where each token value sits in argv, and WipeTokenArgument overwrites it there in place.
 * AnotherListenAdvice and MachineReadableOutput read the parsed values afterwards.
 */
#include "app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "base/fs.h"
#include "server/server.h"

namespace vesk::app {

namespace {

struct FlagDef {
  const char* name;
  bool is_switch;
  const char* help;
};

std::vector<FlagDef> Definitions(const std::string& gw, const std::string& portal) {
  // Kept static so the c_str pointers placed in the returned entries still point at live text
  // after this call returns.
  static std::string gw_help, portal_help;
  gw_help = "gateway base url (default " + gw + ")";
  portal_help = "portal page that mints pairing codes (default " + portal + ")";
  return {
      {"workspace", false, "sandbox folder (default ~/OrvelVesk)"},
      {"gateway", false, gw_help.c_str()},
      {"portal", false, portal_help.c_str()},
      {"token", false, "pairing token"},
      {"listen", false, "local UI address (default 127.0.0.1:8787)"},
      {"no-tray", true, "run headless (no tray icon)"},
      {"open", true, "open the dashboard in the browser at start"},
      {"pair", false, "one-time pairing code from Tovemark (links this device)"},
      {"pair-qr", true, "print a scannable QR that links ANOTHER device, then exit"},
      {"autostart", true, "started automatically at login (honours pause)"},
      {"mcp", true, "speak MCP on stdin/stdout for a local client, then exit"},
      {"mcp-config", true, "print a ready-to-paste MCP config for a local AI client, then exit"},
      {"doctor", true, "check this machine and print a report, then exit"},
      {"json", true, "with -doctor, print the report as JSON"},
      {"journal-archive", true,
       "move a ledger whose chain does not verify aside UNCHANGED and start a clean one, then "
       "exit"},
      {"version", true, "print the version and exit"},
  };
}

// Accepts only these exact spellings; anything else, such as "yes", returns false and leaves out
// as it was.
bool ParseBool(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) {
      out = true;
      return true;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Usage(const std::string& program, const std::string& gw, const std::string& portal) {
  auto defs = Definitions(gw, portal);
  // Sorted by the byte order of the names, so "journal-archive" comes before "json" because 'o'
  // precedes 's'.
  std::sort(defs.begin(), defs.end(),
            [](const FlagDef& a, const FlagDef& b) { return std::strcmp(a.name, b.name) < 0; });
  std::string out = "Usage of " + program + ":\n";
  for (const auto& d : defs) {
    out += "  -";
    out += d.name;
    // Text flags show " string" after the name, as in "  -gateway string"; switches show the name
    // alone.
    if (!d.is_switch) out += " string";
    out += "\n    \t";
    out += d.help;
    out += "\n";
  }
  return out;
}

ParseOutcome ParseFlags(int argc, char** argv, Flags& out) {
  // Each text flag's setter writes into out; a repeated flag simply overwrites the earlier value.
  std::map<std::string, std::function<void(const std::string&)>> text = {
      {"workspace", [&](const std::string& v) { out.workspace = v; }},
      {"gateway", [&](const std::string& v) { out.gateway = v; }},
      {"portal", [&](const std::string& v) { out.portal = v; }},
      {"token", [&](const std::string& v) { out.token = v; }},
      {"listen", [&](const std::string& v) { out.listen = v; }},
      {"pair", [&](const std::string& v) { out.pair = v; }},
  };
  // Pointers straight into out's bool fields, looked up before the text table.
  std::map<std::string, bool*> switches = {
      {"no-tray", &out.no_tray},     {"open", &out.open}, {"pair-qr", &out.pair_qr},
      {"autostart", &out.autostart}, {"mcp", &out.mcp},   {"mcp-config", &out.mcp_config},
      {"doctor", &out.doctor},       {"json", &out.json}, {"journal-archive", &out.journal_archive},
      {"version", &out.version},
  };
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" or any argument not starting with '-' ends flag parsing; i still points at it, so
    // it becomes the first positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // With the dashes removed, "---x" leaves "-x" and "-=v" leaves "=v", and both are refused
    // here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, "bad flag syntax: " + arg};
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-pair=a=b" gives the value "a=b"; "-listen=" gives an empty
    // value that still counts as given.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (auto s = switches.find(name); s != switches.end()) {
      if (has_value) {
        bool b;
        if (!ParseBool(value, b)) {
          return {ParseOutcome::kError,
                  "invalid boolean value \"" + value + "\" for -" + name + ": parse error"};
        }
        *s->second = b;
      } else {
        *s->second = true;
      }
      continue;
    }
    if (auto t = text.find(name); t != text.end()) {
      if (!has_value) {
        // A text flag without "=" takes the next argument whatever it looks like, even one
        // starting with '-'.
        if (i + 1 >= argc) return {ParseOutcome::kError, "flag needs an argument: -" + name};
        ++i;
        value = argv[i];
        // Offset 0: the whole argument is the token value.
        if (name == "token") out.token_args.emplace_back(i, 0);
      } else if (name == "token") {
        // The value starts right after the '=': for "--token=abc" that is 11 - 3 = 8.
        out.token_args.emplace_back(i, arg.size() - value.size());
      }
      // The dashboard's address is refused here, before anything stores or announces it.
      if (name == "listen" && !value.empty()) {
        // An empty value, as from "-listen=", skips the check and is stored empty.
        if (auto checked = server::CheckListenAddress(value); !checked) {
          return {ParseOutcome::kError,
                  "invalid value \"" + value + "\" for flag -listen: " + checked.error().message()};
        }
      }
      // A relative workspace is made absolute against the folder it was given in: it is
      // stored, and read again by starts from other folders.
      if (name == "workspace" && !value.empty() && value.front() != '/') {
        auto abs = AbsPath(value);
        if (!abs) {
          return {ParseOutcome::kError,
                  "invalid value \"" + value + "\" for flag -workspace: " + abs.error().message()};
        }
        value = *abs;
      }
      t->second(value);
      continue;
    }
    // Help is recognised only after both tables miss, and any "=value" is already split off, so
    // "-h=1" also asks for help.
    if (name == "h" || name == "help") return {ParseOutcome::kHelp, ""};
    return {ParseOutcome::kError, "flag provided but not defined: -" + name};
  }
  // Everything from the stopping argument on, including everything after "--", is kept as
  // positional, even when it looks like a flag.
  for (; i < argc; ++i) out.positional.emplace_back(argv[i]);
  return {};
}

void WipeTokenArgument(int argc, char** argv, const Flags& flags) {
  for (const auto& [i, offset] : flags.token_args) {
    // Entries outside 1..argc-1 or pointing at a null argument are skipped.
    if (i <= 0 || i >= argc || !argv[i]) continue;
    // Starting at the recorded offset keeps a "--token=" prefix readable: "--token=abc" becomes
    // "--token=xxx".
    char* p = argv[i] + offset;
    // Replace the value with "x" characters: the argument keeps its length (the kernel's
    // view of the command line is one buffer) but reveals nothing.
    std::memset(p, 'x', std::strlen(p));
  }
}

std::string AnotherListenAdvice(int err, const std::string& listen) {
  if (err != EADDRINUSE && err != EACCES) return "";
  // Uses the last colon, so "[::1]:8787" keeps "[::1]" as host; with no colon, rfind gives npos
  // and the whole string is kept.
  const size_t colon = listen.rfind(':');
  std::string advice = "; give another address with -listen " + listen.substr(0, colon) + ":PORT";
  auto checked = server::CheckListenAddress(listen);
  if (err == EACCES && checked && checked->port < 1024) advice += ", PORT 1024 or above";
  return advice;
}

bool MachineReadableOutput(const Flags& flags) {
  // pair-qr and journal-archive outrank every other mode, then doctor, whose output is
  // machine-readable only with json; json alone gives false.
  if (flags.pair_qr || flags.journal_archive) return false;
  if (flags.doctor) return flags.json;
  return flags.mcp_config || flags.mcp;
}

}  // namespace vesk::app
