/*
 * Builds the shell commands printed in refusal advice. Command fills each "{}" of a pattern with
 * the next path quoted by text::ShellQuoted, and gives up with nullopt at the first path that
 * Unnamable flags. Run wraps a built command in lead and tail. When Command gives up, Run names
 * what the path holds and adds the by-hand advice instead. RunChmod and RunSticky are fixed
 * patterns over Run, and RemoveLink falls back to the name as text::Shown escapes it.
 */
#include "base/advice.h"

#include "base/text.h"

namespace vesk::advice {

namespace {
// What no command typed as printed could name in `path`: what text::Shown escapes in it, the
// control characters before format characters before bytes that are not UTF-8; empty when it
// holds none of them.
std::string_view Unnamable(std::string_view path) {
  const text::EscapedKinds kinds = text::WhatShownEscapes(path);
  if (kinds.control) return "control characters";
  if (kinds.format) return "Unicode format characters";
  if (kinds.not_utf8) return "bytes that are not UTF-8";
  return {};
}

std::string_view UnnamableIn(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    if (auto what = Unnamable(path); !what.empty()) return what;
  }
  return {};
}
}  // namespace

std::optional<std::string> Command(std::string_view pattern,
                                   std::initializer_list<std::string_view> paths) {
  std::string out;
  auto next = paths.begin();
  for (size_t at = 0;;) {
    const size_t slot = pattern.find("{}", at);
    // Paths beyond the last slot are ignored, and slots left without a path stay as a literal
    // "{}". For example, "mv {} {}" with only the path /a ends as "mv /a {}".
    if (slot == std::string_view::npos || next == paths.end()) {
      out += pattern.substr(at);
      return out;
    }
    // This check comes before anything is appended, so one unnamable path discards the whole
    // command rather than leaving part of it.
    if (!Unnamable(*next).empty()) return std::nullopt;
    out += pattern.substr(at, slot - at);
    out += text::ShellQuoted(*next++);
    at = slot + 2;
  }
}

std::string Run(std::string_view lead, std::string_view pattern,
                std::initializer_list<std::string_view> paths, std::string_view by_hand,
                std::string_view tail) {
  if (auto command = Command(pattern, paths)) {
    return std::string(lead) + *command + std::string(tail);
  }
  // This is reached only when Command gave up. Every path before the one it stopped at was
  // nameable, so UnnamableIn reports that same path's reason.
  return "its name holds " + std::string(UnnamableIn(paths)) + "; " + std::string(by_hand) +
         std::string(tail);
}

std::string RunChmod(std::string_view folder) {
  return Run("run ", "chmod go-w {}", {folder}, "run chmod go-w on it by hand");
}

std::string RunSticky(std::string_view folder) {
  return Run("run ", "chmod +t {} (or chmod go-w {} if nobody else needs to write in it)",
             {folder, folder},
             "run chmod +t on it by hand (or chmod go-w if nobody else needs to write in it)");
}

std::string RemoveLink(std::string_view link) {
  if (auto quoted = Command("{}", {link})) return "remove the link " + *quoted;
  return "remove the link " + text::Shown(link) + " by hand (its name holds " +
         std::string(Unnamable(link)) + ")";
}

}  // namespace vesk::advice
