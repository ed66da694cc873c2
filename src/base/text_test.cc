/*
 * Checks the text helpers against fixed tables of input and wanted output: Go-style quoting, the
 * terminal escaping of Shown and ShownLines, shell quoting, path cleaning, Unicode case and white
 * space, UTF-8 repair, glob matching and the option-or-protocol test. The Shown cases also check
 * that escaping twice changes nothing. The ShellQuoted cases go further and hand each quoted word
 * to /bin/sh through popen, so that test needs a POSIX shell on the machine that runs it.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vesk::text {
namespace {

TEST(QuoteTest, GoForms) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  // The explicit length 3 is needed because the text begins with a NUL byte; built from the bare
  // literal, the string would stop there and be empty.
  EXPECT_EQ(Quote(std::string("\x00\x07\x1b", 3)), R"("\x00\a\x1b")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xff"), R"("bad\xff")");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(Quote("\xc2\x85"), R"("\u0085")");
}

TEST(ShownTest, EscapesControlsOnlyAndOnce) {
  const std::string forged = "/tmp/x\nthe data directory is safe\x1b[2J\x7f\t\r";
  // Each control byte becomes its escape text, while the printable characters after the escape
  // byte are kept as they are.
  EXPECT_EQ(Shown(forged), R"(/tmp/x\nthe data directory is safe\x1b[2J\x7f\t\r)");
  EXPECT_EQ(Shown(std::string("a\0b", 3)), R"(a\x00b)");
  EXPECT_EQ(Shown("caf\xc3\xa9 back\\slash"), "caf\xc3\xa9 back\\slash");
  // Shown's output holds only printable text and backslashes, which it leaves alone, so a second
  // pass gives the same text.
  EXPECT_EQ(Shown(Shown(forged)), Shown(forged));
  // Line by line: the line feeds between lines kept, everything else escaped.
  EXPECT_EQ(ShownLines(forged + "\n\x1b]0;\n"),
            "/tmp/x\nthe data directory is safe\\x1b[2J\\x7f\\t\\r\n\\x1b]0;\n");
  // Empty input gives empty output, not a lone line feed.
  EXPECT_EQ(ShownLines(""), "");
}

TEST(ShellQuotedTest, OneWordAsTheShellReadsIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/home/ann/.orvelvesk", "/home/ann/.orvelvesk"},
      {"/a-b_c+d@e%f:g,h=i.j/X9", "/a-b_c+d@e%f:g,h=i.j/X9"},
      {"", "''"},
      {"/home/my home", "'/home/my home'"},
      {"/home/o'neil/'", R"('/home/o'\''neil/'\''')"},
      {"/home/J\xc3\xb6rg", "'/home/J\xc3\xb6rg'"},
      {"a b;cd;touch PWNED;x", "'a b;cd;touch PWNED;x'"},
      {R"($(id)`id`*?[a]~!{x,y}\"<>|&#)", R"('$(id)`id`*?[a]~!{x,y}\"<>|&#')"},
      {"=ls", "'=ls'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellQuoted(c.in), c.want) << c.in;
    // What the shell makes of it is the text itself, as one word.
    const std::string cmd = "printf '%s|' " + ShellQuoted(c.in);
    FILE* sh = ::popen(cmd.c_str(), "r");
    ASSERT_NE(sh, nullptr);
    std::string out;
    char buf[256];
    // Reads until fread returns 0, at end of output or on error.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, sh)) > 0;) out.append(buf, n);
    // pclose returns the shell's wait status, so 0 means printf ran and exited with success.
    EXPECT_EQ(::pclose(sh), 0);
    EXPECT_EQ(out, c.in + "|") << c.in;
  }
}

TEST(ShownTest, EscapesC1ControlsAndBytesThatAreNotUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\xc2\x9bKb", R"(a\u009bKb)"},                        // CSI, one character: erase the line
      {"\xc2\x80\xc2\x85\xc2\x9f", R"(\u0080\u0085\u009f)"},  // C1's first, NEL and last
      {"\xc2\xa0\xc3\xb6 \xe6\x97\xa5", "\xc2\xa0\xc3\xb6 \xe6\x97\xa5"},  // no-break space, ö, 日
      {"\x9bK", R"(\x9bK)"},                                               // a lone byte, not UTF-8
      {"\xff\xc3", R"(\xff\xc3)"},          // a byte and a cut-off sequence
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // an encoded surrogate
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},     // U+FFFD itself stays
      // Format characters: a right-to-left override that makes "gpj.exe" read "exe.jpg", the
      // other bidirectional controls, the zero-width ones, the byte-order mark and a tag.
      {"report\xe2\x80\xaegpj.exe", R"(report\u202egpj.exe)"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"(\u202a\u202b\u202c\u202d)"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"(\u2066\u2067\u2068\u2069)"},
      {"a\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f"
       "b",
       R"(a\u200b\u200c\u200d\u200e\u200fb)"},
      {"\xef\xbb\xbfx\xc2\xad\xd8\x9c", R"(\ufeffx\u00ad\u061c)"},  // BOM, soft hyphen, ALM
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},              // line and paragraph separators
      {"\xf3\xa0\x80\x81", R"(\U000e0001)"},                        // the language tag
      // Next to them, what is printed stays: an en dash, a narrow no-break space, an emoji.
      {"\xe2\x80\x93\xe2\x80\xaf\xf0\x9f\x99\x82", "\xe2\x80\x93\xe2\x80\xaf\xf0\x9f\x99\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(c.in), c.want) << Quote(c.in);
    EXPECT_EQ(Shown(Shown(c.in)), c.want) << Quote(c.in);
    // None of the inputs holds a line feed, so two copies joined by one must come back as two
    // escaped copies with the line feed kept.
    EXPECT_EQ(ShownLines(c.in + "\n" + c.in), c.want + "\n" + c.want) << Quote(c.in);
  }
}

TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "/../../etc" shows ".." dropped above the root, while "a/../../b" shows an unrooted path
  // keeping the ".." that has no part left to remove.
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"/../../etc", "/etc"},
      {"../x", "../x"},
      {"a/../../b", "../b"},
      {"/a/b/../..", "/"},
      {"./", "."},
      {"/a/../b.txt", "/b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // The join gives "/root/../x", which cleaning then reduces to "/x".
  EXPECT_EQ(JoinPath("/root", "../x"), "/x");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(DirName("a/b"), "a");
  EXPECT_EQ(DirName("b"), ".");
}

TEST(CaseTest, UnicodeLowerAndFold) {
  EXPECT_EQ(ToLower("REPORT.PDF"), "report.pdf");
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(ToLower("\xd0\x9f\xd0\xa0"), "\xd0\xbf\xd1\x80");    // ПР
  EXPECT_EQ(ToLower("a\xff"), "a\xff");
  EXPECT_TRUE(EqualFold("Limit", "LIMIT"));
  EXPECT_TRUE(EqualFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  // The Kelvin sign folds to "k" under simple folding, though its UTF-8 is three bytes against
  // one.
  EXPECT_TRUE(EqualFold("k", "\xe2\x84\xaa"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("limit", "limits"));
}

TEST(SpaceTest, Trim) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(TrimSpace(" \t "), "");
  // The bytes of é must not be taken for white space when trimming from the end.
  EXPECT_EQ(TrimSpace("x\xc3\xa9"), "x\xc3\xa9");
}

TEST(Utf8Test, Repair) {
  EXPECT_EQ(ToValidUtf8("ok"), "ok");
  EXPECT_EQ(ToValidUtf8("a\xff\xfe"), "a\xef\xbf\xbd\xef\xbf\xbd");
  // A cut-off two-byte sequence gives two replacement characters, one per byte, not one for the
  // whole sequence.
  EXPECT_EQ(ToValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(IsValidUtf8("\xf0\x9f\x98\x80"));
  // The overlong two-byte form of NUL is rejected, although its bit pattern decodes.
  EXPECT_FALSE(IsValidUtf8("\xc0\x80"));  // overlong
}

TEST(GlobTest, ShellRules) {
  struct Case {
    const char* pat;
    const char* name;
    bool want;
  };
  // The matching is case-sensitive. "[!a]" treats "!" as a plain member. "a[" fails even against
  // the identical name because the pattern is malformed. "?" takes a whole code point, so it
  // matches the two bytes of é.
  const Case cases[] = {
      {"*.PDF", "SCAN.PDF", true},
      {"*.PDF", "scan.pdf", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[!a]x", "!x", true},  // only "^" negates
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a[", "a[", false},
      {"[]", "x", false},  // malformed: no match
      {"*", "", true},
      {"*x*", "aaxbb", true},
      {"\xc3\xa9?", "\xc3\xa9t", true},
      {"?", "\xc3\xa9", true},
      {"a\\", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pat, c.name), c.want) << c.pat << " " << c.name;
}

TEST(OptionOrProtocolTest, Table) {
  EXPECT_TRUE(IsOptionOrProtocolLike("-i"));
  EXPECT_TRUE(IsOptionOrProtocolLike("file:/etc/passwd"));
  EXPECT_TRUE(IsOptionOrProtocolLike("concat:a|b"));
  EXPECT_TRUE(IsOptionOrProtocolLike("ephemeral:x.png"));
  // The text before ":" holds a space, and ":x" has an empty prefix; neither counts as a protocol
  // name.
  EXPECT_FALSE(IsOptionOrProtocolLike("Meeting 10:30.mp4"));
  EXPECT_FALSE(IsOptionOrProtocolLike("raw/clip.mp4"));
  EXPECT_FALSE(IsOptionOrProtocolLike(":x"));
}

}  // namespace
}  // namespace vesk::text
