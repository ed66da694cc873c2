/*
 * Builds a host Report by parsing small text files under movable proc and sys roots, plus statfs
 * of a path or fstatfs of a descriptor for the disk. Read and ReadAt both run ReadHost first,
 * which sets cpus before ReadLoad divides by it, and then ReadDisk. Each reader leaves its fields
 * at -1 on any failure: a file it cannot open, a field that is missing, or a number that does not
 * parse. ParseInt and ParseFloat reject trailing text, so "12,5" fails instead of reading as 12.
 * Lines and ToJson then render the same fields for people and for JSON clients.
 */
#include "sysinfo/sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"

namespace vesk::sysinfo {
namespace {

// Files under /proc and /sys are small; anything bigger is not what we expect to read.
constexpr size_t kReadLimit = 1 << 20;

// Counts the affinity mask first, so a process pinned to 2 of 8 cores reports 2. It falls back to
// the online count, and then to 1, so the result is at least 1.
int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// /proc files report a size of 0, so read until the end rather than by size.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  // Any open or read failure becomes nullopt, which the callers treat as "value unknown".
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto data = ReadAll(fd->get(), kReadLimit);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// A base-10 integer with an optional sign, nothing else, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  // Sign handled by hand because from_chars on an unsigned type takes no sign. The digit check
  // then rejects a second sign, as in "+-5", and any leading space. Example: "+2048" gives 2048.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // "-9223372036854775808" has magnitude kMax+1, which cannot be negated as int64_t, so it maps
    // straight to the minimum. Anything larger fails.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A finite decimal floating-point number with an optional sign.
std::optional<double> ParseFloat(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars for double would take a '-' but not a '+', so both are stripped here and a second
  // sign is refused. "inf" and "nan" parse but are rejected by the isfinite check.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return negative ? -v : v;
}

// Truncates toward zero; -1 when the value does not fit 64 bits.
int64_t Truncate(double v) {
  // The bounds sit just inside the int64_t range (about 9.22e18), so the cast cannot overflow, and
  // NaN fails both comparisons. Examples: 3725.84 gives 3725 and 0.99 gives 0.
  if (!(v > -9.2e18 && v < 9.2e18)) return -1;
  return static_cast<int64_t>(v);
}

std::optional<std::string_view> FirstField(std::string_view s) {
  auto fields = text::Fields(s);
  if (fields.empty()) return std::nullopt;
  return fields[0];
}

void ReadUptime(const Sources& src, Report& r) {
  auto data = ReadSmallFile(src.proc_root + "/uptime");
  if (!data) return;
  auto field = FirstField(*data);
  if (!field) return;
  // Only the first figure, seconds since boot, is used.
  if (auto v = ParseFloat(*field)) r.uptime_sec = Truncate(*v);
}

void ReadLoad(const Sources& src, Report& r) {
  auto data = ReadSmallFile(src.proc_root + "/loadavg");
  if (!data) return;
  auto field = FirstField(*data);
  if (!field) return;
  auto load = ParseFloat(*field);
  if (!load || r.cpus <= 0) return;
  // The 1-minute load over all processors: 6.5 on 4 CPUs gives 162.5, truncated to 162. There is
  // no upper clamp (12 on 4 gives 300), while a negative load reads as 0.
  double pct = *load * 100 / r.cpus;
  r.load_avg_pct = pct < 0 ? 0 : Truncate(pct);
}

void ReadMemory(const Sources& src, Report& r) {
  auto data = ReadSmallFile(src.proc_root + "/meminfo");
  if (!data) return;
  for (std::string_view line : text::Split(*data, "\n")) {
    auto fields = text::Fields(line);
    if (fields.size() < 2) continue;
    // Lines are "Name: value kB". The unit column is not checked, names match case-sensitively
    // including the colon, and a later matching line overwrites an earlier one. Example: 16256780
    // kB >> 10 gives 15875 MiB, and a negative count gives -1.
    auto kb = ParseInt(fields[1]);
    if (!kb) continue;
    // kB to MiB, rounded down.
    int64_t mb = *kb < 0 ? -1 : *kb >> 10;
    if (fields[0] == "MemTotal:") r.memory_total_mb = mb;
    if (fields[0] == "MemAvailable:") r.memory_free_mb = mb;
  }
}

int64_t Gib(uint64_t blocks, uint64_t block_size) {
  // The 128-bit product cannot overflow for any two 64-bit inputs. A byte total above INT64_MAX
  // gives -1, and the shift floors to whole GiB.
  unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * block_size;
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return -1;
  return static_cast<int64_t>(bytes >> 30);
}

void ReadDisk(const struct statfs* found, Report& r) {
  if (found == nullptr) return;
  const struct statfs& st = *found;
  // Block counts are in units of the fragment size; f_bsize is only the preferred
  // transfer size, which some file systems set larger.
  uint64_t unit =
      st.f_frsize > 0 ? static_cast<uint64_t>(st.f_frsize) : static_cast<uint64_t>(st.f_bsize);
  // Rejects a unit of zero, when both sizes are 0, as well as any unit with the top bit set.
  if (static_cast<int64_t>(unit) <= 0) return;
  r.disk_total_gb = Gib(st.f_blocks, unit);
  // f_bavail excludes blocks reserved for privileged users, so free can be less than total minus
  // used.
  r.disk_free_gb = Gib(st.f_bavail, unit);
}

void ReadBattery(const Sources& src, Report& r) {
  const std::string dir = src.sys_root + "/class/power_supply";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // The prefix is case-sensitive, so "bat0" and "AC" are skipped, as are "." and "..".
    if (name.starts_with("BAT")) names.emplace_back(name);
  }
  closedir(d);
  // A plain string sort, so "BAT10" comes before "BAT2". The first battery with a readable integer
  // capacity wins, and the value is not clamped to 100.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto data = ReadSmallFile(dir + "/" + name + "/capacity");
    if (!data) continue;
    if (auto pct = ParseInt(text::TrimSpace(*data))) {
      r.battery_pct = *pct;
      return;
    }
  }
}

}  // namespace

namespace {

// The figures that do not depend on the file system.
Report ReadHost(const Sources& sources) {
  Report r;
  r.os = "linux";
  r.arch = BuildArch();
  // cpus must be set before ReadLoad, which divides by it.
  r.cpus = sources.cpus > 0 ? sources.cpus : AvailableCpus();
  ReadUptime(sources, r);
  ReadLoad(sources, r);
  ReadMemory(sources, r);
  ReadBattery(sources, r);
  return r;
}

}  // namespace

Report Read(const std::string& path, const Sources& sources) {
  Report r = ReadHost(sources);
  struct statfs st;
  // An empty path skips statfs, and a failed statfs passes null; both leave the disk fields at -1.
  ReadDisk(!path.empty() && ::statfs(path.c_str(), &st) == 0 ? &st : nullptr, r);
  return r;
}

Report ReadAt(int dir_fd, const Sources& sources) {
  Report r = ReadHost(sources);
  struct statfs st;
  // Queries the descriptor's own file system, so the report follows the folder held open and not
  // whatever a path names now. A negative descriptor leaves the disk fields at -1.
  ReadDisk(dir_fd >= 0 && ::fstatfs(dir_fd, &st) == 0 ? &st : nullptr, r);
  return r;
}

std::string DurationText(int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string sign = seconds < 0 ? "-" : "";
  // Negating through uint64_t keeps INT64_MIN from overflowing.
  uint64_t s = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  uint64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
  // Once hours show, minutes are printed even when zero: 3605 gives "1h0m5s" and 3725 gives
  // "1h2m5s".
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::vector<std::string> Report::Lines() const {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("System: {}/{}, {} CPUs", os, arch, cpus));
  if (uptime_sec >= 0) lines.push_back("Uptime: " + DurationText(uptime_sec));
  if (load_avg_pct >= 0) lines.push_back(fmt::format("Load: {}%", load_avg_pct));
  // Only the total gates this line, so an unknown free amount prints as "-1 MB".
  if (memory_total_mb >= 0) {
    lines.push_back(fmt::format("Memory: {} MB free of {} MB", memory_free_mb, memory_total_mb));
  }
  if (disk_total_gb >= 0) {
    lines.push_back(fmt::format("Disk: {} GB free of {} GB", disk_free_gb, disk_total_gb));
  }
  if (battery_pct >= 0) lines.push_back(fmt::format("Battery: {}%", battery_pct));
  return lines;
}

Json Report::ToJson() const {
  Json j = Json::object();
  j["os"] = os;
  j["arch"] = arch;
  j["cpus"] = cpus;
  // version and every -1 value are always written. Only note is left out, and only when empty.
  j["version"] = version;
  j["uptime_sec"] = uptime_sec;
  j["load_avg_pct"] = load_avg_pct;
  j["memory_total_mb"] = memory_total_mb;
  j["memory_free_mb"] = memory_free_mb;
  j["disk_total_gb"] = disk_total_gb;
  j["disk_free_gb"] = disk_free_gb;
  j["battery_pct"] = battery_pct;
  if (!note.empty()) j["note"] = note;
  return j;
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace vesk::sysinfo
