#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/text.h"

namespace vesk {

namespace {
std::mutex g_sink_mu;
std::function<void(std::string_view)> g_sink;
}  // namespace

void LogLine(std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(g_sink_mu);
    if (g_sink) {
      g_sink(message);
      return;
    }
  }
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  // Names in it were shown escaped where the message was composed; no other control
  // character reaches the terminal either.
  line.append(text::ShownLines(message));
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line, so lines of concurrent tasks never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace vesk
