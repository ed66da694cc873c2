/*
 * Drives ParseFlags over real, writable argument arrays and checks the parsed fields, the exact
 * error and help outcomes, workspace resolution, the usage text, token wiping in place, the mode
 * precedence of MachineReadableOutput and the listen advice. Most tests are case tables run in a
 * loop, with the arguments streamed into the failure message.
 */
#include "app/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::app {
namespace {

// Owns the strings and hands out char pointers into them, so WipeTokenArgument overwrites the
// test's own arguments. store is never resized after ptrs is filled, which keeps those pointers
// valid. No null entry ends this argv, since ParseFlags stops at argc.
struct Argv {
  explicit Argv(std::vector<std::string> a) : store(std::move(a)) {
    for (auto& s : store) ptrs.push_back(s.data());
  }
  int argc() { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

TEST(FlagsTest, DashesValuesAndPositionals) {
  // The "--" is consumed and ends the flags, so "-version" is kept as a positional and version
  // stays false; "--json=false" and "-doctor=1" exercise the boolean spellings.
  Argv a({"vesk", "--workspace", "/w", "-listen=127.0.0.1:9000", "-open", "--json=false",
          "-doctor=1", "--", "-version", "x"});
  Flags f;
  auto r = ParseFlags(a.argc(), a.argv(), f);
  ASSERT_EQ(r.kind, ParseOutcome::kOk) << r.error;
  EXPECT_EQ(f.workspace, "/w");
  EXPECT_EQ(f.listen, "127.0.0.1:9000");
  EXPECT_TRUE(f.open);
  EXPECT_FALSE(f.json);
  EXPECT_TRUE(f.doctor);
  EXPECT_FALSE(f.version);
  EXPECT_EQ(f.positional, (std::vector<std::string>{"-version", "x"}));

  // Parsing stops at the first positional; a flag after it is ignored.
  Argv b({"vesk", "vesk://pair?code=1", "-mcp"});
  Flags g;
  ASSERT_EQ(ParseFlags(b.argc(), b.argv(), g).kind, ParseOutcome::kOk);
  EXPECT_FALSE(g.mcp);
  // Both the URL and the "-mcp" after it count as positionals.
  EXPECT_EQ(g.positional.size(), 2u);
  // A text flag takes the next argument whatever it looks like.
  Argv c({"vesk", "-pair", "-x"});
  Flags h;
  ASSERT_EQ(ParseFlags(c.argc(), c.argv(), h).kind, ParseOutcome::kOk);
  // The "-x" is taken as pair's value, not read as an unknown flag.
  EXPECT_EQ(h.pair, "-x");
}

TEST(FlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    const char* error;
  };
  // Each case checks both the kind and the exact error text, and the ok and help cases expect an
  // empty error. The "[::1]:8787" case passes because the later "-listen=" is empty and skips the
  // address check.
  const Case cases[] = {
      {{"vesk", "-nope"}, ParseOutcome::kError, "flag provided but not defined: -nope"},
      {{"vesk", "-token"}, ParseOutcome::kError, "flag needs an argument: -token"},
      {{"vesk", "-open=maybe"},
       ParseOutcome::kError,
       "invalid boolean value \"maybe\" for -open: parse error"},
      {{"vesk", "---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
      // The dashboard's own rule for its address, applied as the flag is read.
      {{"vesk", "-listen", "nonsense"},
       ParseOutcome::kError,
       "invalid value \"nonsense\" for flag -listen: the dashboard listens only on 127.0.0.1, "
       "localhost or [::1], not nonsense"},
      {{"vesk", "--listen=0.0.0.0:28794"},
       ParseOutcome::kError,
       "invalid value \"0.0.0.0:28794\" for flag -listen: the dashboard listens only on "
       "127.0.0.1, localhost or [::1], not 0.0.0.0:28794"},
      {{"vesk", "-listen", "localhost:http"},
       ParseOutcome::kError,
       "invalid value \"localhost:http\" for flag -listen: the dashboard's port must be a number "
       "from 0 to 65535, not localhost:http"},
      {{"vesk", "-listen", "[::1]:8787", "-listen="}, ParseOutcome::kOk, ""},
      {{"vesk", "-h"}, ParseOutcome::kHelp, ""},
      {{"vesk", "--help"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Argv a(c.args);
    Flags f;
    auto r = ParseFlags(a.argc(), a.argv(), f);
    EXPECT_EQ(r.kind, c.kind) << c.args[1];
    EXPECT_EQ(r.error, c.error);
  }
}

// A relative workspace is stored, and read by starts from other folders: it is made absolute
// against the folder it was given in. An absolute one is kept as given.
TEST(FlagsTest, ARelativeWorkspaceIsMadeAbsolute) {
  char cwd[4096];
  // Expected paths are built from the current folder, since a relative workspace resolves against
  // it.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  // "./a/../b" shows the dot segments resolved; "/w//x/" starts with '/', bypasses AbsPath and
  // keeps its doubled and trailing slashes.
  const std::pair<std::string, std::string> cases[] = {
      {"ws", here + "/ws"},
      {"./a/../b", here + "/b"},
      {"/w//x/", "/w//x/"},
  };
  for (const auto& [given, kept] : cases) {
    Argv a({"vesk", "-workspace=" + given});
    Flags f;
    ASSERT_EQ(ParseFlags(a.argc(), a.argv(), f).kind, ParseOutcome::kOk) << given;
    EXPECT_EQ(f.workspace, kept) << given;
  }
}

TEST(FlagsTest, UsageAndTokenWipe) {
  std::string u = Usage("vesk", "wss://g/ws", "https://p/");
  // rfind at position 0 tests for a prefix: autostart sorts first and, as a switch, has no "
  // string" after its name, and doctor follows it directly.
  EXPECT_EQ(u.rfind("Usage of vesk:\n  -autostart\n    \tstarted automatically at login "
                    "(honours pause)\n  -doctor\n",
                    0),
            0u);
  EXPECT_NE(u.find("  -gateway string\n    \tgateway base url (default wss://g/ws)\n"),
            std::string::npos);
  // Byte order of the names puts journal-archive before json.
  EXPECT_LT(u.find("-journal-archive"), u.find("-json"));
  // Two token values: the separate "s3cret" at offset 0 and "abc" at offset 8 in "--token=abc";
  // f.token keeps the later one.
  Argv a({"vesk", "-token", "s3cret", "--token=abc"});
  Flags f;
  ASSERT_EQ(ParseFlags(a.argc(), a.argv(), f).kind, ParseOutcome::kOk);
  EXPECT_EQ(f.token, "abc");
  WipeTokenArgument(a.argc(), a.argv(), f);
  // All six characters are replaced and the length is unchanged.
  EXPECT_STREQ(a.argv()[2], "xxxxxx");
  EXPECT_STREQ(a.argv()[3], "--token=xxx");
}

TEST(FlagsTest, MachineReadableOutputFollowsTheModeThatRuns) {
  struct Case {
    std::vector<std::string> args;
    bool machine;
  };
  // "-doctor" with "-mcp" is false because doctor outranks mcp; "-mcp-config" with "-mcp" is true
  // either way.
  const Case cases[] = {
      {{"vesk"}, false},
      {{"vesk", "-no-tray"}, false},
      {{"vesk", "-mcp"}, true},
      {{"vesk", "-mcp-config"}, true},
      {{"vesk", "-doctor"}, false},
      {{"vesk", "-doctor", "-json"}, true},
      {{"vesk", "-json"}, false},            // only the self-check reads it
      {{"vesk", "-doctor", "-mcp"}, false},  // the text self-check runs, nothing is served
      {{"vesk", "-doctor", "-json", "-mcp-config"}, true},
      {{"vesk", "-pair-qr", "-mcp"}, false},
      {{"vesk", "-journal-archive", "-doctor", "-json"}, false},
      {{"vesk", "-mcp-config", "-mcp"}, true},
  };
  for (const auto& c : cases) {
    Argv a(c.args);
    Flags f;
    ASSERT_EQ(ParseFlags(a.argc(), a.argv(), f).kind, ParseOutcome::kOk);
    std::string joined;
    for (const auto& s : c.args) joined += s + " ";
    EXPECT_EQ(MachineReadableOutput(f), c.machine) << joined;
  }
}

// The way forward names the flag as it is typed, with the host given; a refused low port asks
// for one the account may take; other failures get none.
TEST(FlagsTest, AnotherListenAdvice) {
  struct Case {
    int err;
    std::string listen;
    std::string want;
  };
  // EACCES on port 8787 gets no low-port hint, and EMFILE and 0 fall outside the two handled
  // errors, so they give an empty string.
  const Case cases[] = {
      {EADDRINUSE, "127.0.0.1:8787", "; give another address with -listen 127.0.0.1:PORT"},
      {EADDRINUSE, "[::1]:8787", "; give another address with -listen [::1]:PORT"},
      {EACCES, "localhost:80",
       "; give another address with -listen localhost:PORT, PORT 1024 or above"},
      {EACCES, "127.0.0.1:8787", "; give another address with -listen 127.0.0.1:PORT"},
      {EMFILE, "127.0.0.1:8787", ""},
      {0, "127.0.0.1:8787", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnotherListenAdvice(c.err, c.listen), c.want) << c.err << " " << c.listen;
  }
}

}  // namespace
}  // namespace vesk::app
