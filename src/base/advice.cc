#include "base/advice.h"

#include "base/text.h"

namespace vesk::advice {

std::optional<std::string> Command(std::string_view pattern,
                                   std::initializer_list<std::string_view> paths) {
  std::string out;
  auto next = paths.begin();
  for (size_t at = 0;;) {
    const size_t slot = pattern.find("{}", at);
    if (slot == std::string_view::npos || next == paths.end()) {
      out += pattern.substr(at);
      return out;
    }
    if (text::Shown(*next) != *next) return std::nullopt;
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
  return "its name holds control characters; " + std::string(by_hand) + std::string(tail);
}

std::string RunChmod(std::string_view folder) {
  return Run("run ", "chmod go-w {}", {folder}, "run chmod go-w on it by hand");
}

std::string RemoveLink(std::string_view link) {
  if (auto quoted = Command("{}", {link})) return "remove the link " + *quoted;
  return "remove the link " + text::Shown(link) + " by hand (its name holds control characters)";
}

}  // namespace vesk::advice
