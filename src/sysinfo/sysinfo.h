// The machine report: processors, uptime, load, memory, the disk that holds a given
// path, and the battery, for the platform and for local AI clients.
//
// Read never fails: every value that cannot be read (a missing or unparsable /proc
// file, no battery, a path whose file system cannot be queried) stays -1 and its text
// line is left out. Nothing is cached; every call reads afresh. The /proc and /sys
// roots can be moved (Sources) so tests can read a fake tree.
//
// Thread-safety: Read may be called from any thread at once; a Report is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vesk::sysinfo {

// JSON keys in field order; "note" is left out when empty (it is never set).
struct Report {
  std::string os;    // "linux"
  std::string arch;  // "amd64", "arm64", ... (the build's processor architecture)
  int cpus = 0;      // logical processors available to the process
  std::string version;
  int64_t uptime_sec = -1;       // whole seconds since boot
  int64_t load_avg_pct = -1;     // 1-minute load as a percentage of all processors
  int64_t memory_total_mb = -1;  // MiB
  int64_t memory_free_mb = -1;   // available memory, MiB
  int64_t disk_total_gb = -1;    // GiB
  int64_t disk_free_gb = -1;     // space available to unprivileged users, GiB
  int64_t battery_pct = -1;
  std::string note;

  // Text lines for people, e.g. "System: linux/amd64, 8 CPUs", "Uptime: 3h25m10s",
  // "Load: 12%", "Memory: 712 MB free of 987 MB", "Disk: 120 GB free of 467 GB",
  // "Battery: 81%"; each line only when its value was read.
  std::vector<std::string> Lines() const;
  Json ToJson() const;
};

// Where the report's files are read from.
struct Sources {
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  int cpus = 0;  // when greater than 0, used instead of the processors available
};

// The report for the file system that holds `path` (the workspace root).
Report Read(const std::string& path, const Sources& sources = {});
// The same for the file system of the folder held by `dir_fd` (the workspace as opened at the
// start, so that a path re-pointed since then cannot choose whose disk is reported); -1: none.
Report ReadAt(int dir_fd, const Sources& sources = {});

// The processor this program was built for, in Go's names ("amd64", "arm64", ...).
const char* BuildArch();

// A whole number of seconds as a duration text: "0s", "45s", "2m5s", "1h0m5s",
// "49h12m3s" (hours are not turned into days).
std::string DurationText(int64_t seconds);

}  // namespace vesk::sysinfo
