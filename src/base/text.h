// Text helpers shared by every component: quoting, path cleaning, Unicode case and
// white space, glob matching and UTF-8 repair.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::text {

// A double-quoted, escaped form of `s` (Go's %q): \a \b \f \n \r \t \v \\ \" escapes,
// other control and non-printable characters as \xNN / \uNNNN / \UNNNNNNNN, each invalid
// UTF-8 byte as \xNN; printable Unicode kept as it is.
std::string Quote(std::string_view s);

// Text from the file system, the platform or another account (a path, a link's target, a
// name, an error the platform sent) as it may be shown on a terminal or in a line of text:
// every C0 control character (below 0x20, and 0x7f) is escaped as \t, \n, \r or \xNN, every
// C1 control character (U+0080 to U+009F; U+009B alone starts an escape sequence) as \u00NN,
// and every byte that is not UTF-8 as \xNN, so that no name can start a line or move the
// cursor; every Unicode format character (category Cf: the bidirectional controls U+202A to
// U+202E and U+2066 to U+2069, the zero-width characters U+200B to U+200F, the byte-order mark,
// the language tags, ...) and the line and paragraph separators U+2028 and U+2029 as \uNNNN (or
// \UNNNNNNNN beyond U+FFFF), so that no name shown reads differently from the name it is.
// Everything else stays as it is, printable non-ASCII text and backslashes too, so that showing
// a shown text again changes nothing.
std::string Shown(std::string_view s);
// What Shown escapes in `s`, by kind.
struct EscapedKinds {
  bool control = false;   // a C0 or C1 control character
  bool format = false;    // a Unicode format character, or U+2028 or U+2029
  bool not_utf8 = false;  // a byte that is not UTF-8
};
EscapedKinds WhatShownEscapes(std::string_view s);
// Shown for each line of `s`, the line feeds between them kept: for a message whose lines
// were composed with their file-system text shown, so that nothing else in it moves the cursor.
std::string ShownLines(std::string_view s);
// `s` as one word for the POSIX shell (sh, bash, zsh): as it is when it is made only of ASCII
// letters, digits and "/._-+@%:,=" (and does not begin with "=", which zsh expands), else in
// single quotes, each "'" inside written as '\''. The empty text gives ''.
std::string ShellQuoted(std::string_view s);

// Lexical cleaning of a slash-separated path (Go's path.Clean): no "." parts, no repeated
// or trailing "/", each ".." removes the part before it, ".." above a rooted path dropped.
// The empty path gives ".".
std::string CleanPath(std::string_view p);
// Joins non-empty elements with "/" and cleans the result (Go's path.Join).
std::string JoinPath(std::string_view a, std::string_view b);
// The part after the last "/" (Go's path.Base); "." for empty, "/" for all-slashes.
std::string BaseName(std::string_view p);
// Everything up to the last "/", cleaned (Go's path.Dir).
std::string DirName(std::string_view p);

// Unicode lower-casing (simple case mapping) of UTF-8 text; invalid bytes are kept.
std::string ToLower(std::string_view s);
// ASCII-only variants.
std::string AsciiLower(std::string_view s);
// Case-insensitive equality under simple Unicode folding (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
bool IsSpace(char32_t c);

// Replaces each invalid UTF-8 byte with U+FFFD (one per byte).
std::string ToValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);
// Decodes one code point at s[i]; on an invalid byte returns U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t c);

// Shell file-name matching: "*" any run of characters, "?" one character, "[...]" a class
// with ranges and a leading "^" for negation, "\" quotes the next character. A malformed
// pattern matches nothing.
bool GlobMatch(std::string_view pattern, std::string_view name);

// True when a path given for a media plan would be read by ffmpeg or ImageMagick as an
// option or a protocol/coder: it begins with "-", or the text before its first ":" is
// non-empty and made only of ASCII letters, digits, "+", "-" and ".".
bool IsOptionOrProtocolLike(std::string_view path);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The runs of `s` between ASCII white space (as /proc's tables and awk read them).
std::vector<std::string_view> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vesk::text
