// Logging to standard error, one line per call, with the local date-and-time prefix
// "2006/01/02 15:04:05 ". Only the journal's and the tray's lines add "[VESK] " themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk {

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines (message without the prefix). Pass nullptr to restore stderr.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace vesk
