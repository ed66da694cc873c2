/*
 * Checks the sysinfo readers against a FakeTree, a temp dir holding fake proc and sys files, with
 * a fixed CPU count so the results do not depend on the machine. Table tests trace uptime, load,
 * memory and battery through their edge cases: missing files, bad numbers, signs, rounding and
 * ordering. Further tests pin Lines, ToJson and DurationText to exact strings. A last test
 * compares a live report with /proc and statvfs read around the same call.
 */
#include "sysinfo/sysinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/statvfs.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/fs.h"
#include "testing/temp_dir.h"

namespace vesk::sysinfo {
namespace {

using testing::TempDir;

// A fake /proc and /sys: files named relative to the tree's root ("proc/uptime",
// "sys/class/power_supply/BAT0/capacity").
struct FakeTree {
  TempDir dir;
  explicit FakeTree(const std::map<std::string, std::string>& files = {}) {
    // The .keep files make the proc and sys folders exist even when a case supplies no other
    // files.
    dir.WriteFile("proc/.keep", "");
    dir.WriteFile("sys/.keep", "");
    for (const auto& [name, content] : files) dir.WriteFile(name, content);
  }
  // 4 CPUs by default keeps the load percentages fixed across machines.
  Sources sources(int cpus = 4) const {
    return Sources{.proc_root = dir.Join("proc"), .sys_root = dir.Join("sys"), .cpus = cpus};
  }
  // The temp dir's own path is used for the disk, so statfs succeeds there.
  Report Read(int cpus = 4) const { return sysinfo::Read(dir.path(), sources(cpus)); }
};

TEST(Sysinfo, UptimeAndLoad) {
  struct Case {
    const char* uptime;  // nullptr: file missing
    const char* loadavg;
    int cpus;
    int64_t want_uptime, want_load;
  };
  const Case cases[] = {
      {"3725.84 14000.10\n", "6.5 1.0 0.5 1/100 42\n", 4, 3725, 162},
      {"45 1", "0.01 0 0", 8, 45, 0},
      {"0.99\n", "12 1 1", 4, 0, 300},    // no upper bound on the load
      {"  17.2\t9", "-3 1 1", 2, 17, 0},  // a negative load reads as 0
      {"", "", 4, -1, -1},
      {"abc 12", "x", 4, -1, -1},
      {"12,5 1", "1,5", 4, -1, -1},
      {nullptr, nullptr, 4, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uptime ? c.uptime : "(missing)");
    std::map<std::string, std::string> files;
    if (c.uptime) files["proc/uptime"] = c.uptime;
    if (c.loadavg) files["proc/loadavg"] = c.loadavg;
    FakeTree tree(files);
    Report r = tree.Read(c.cpus);
    // Sources.cpus overrides the machine count, so it comes back unchanged.
    EXPECT_EQ(r.cpus, c.cpus);
    EXPECT_EQ(r.uptime_sec, c.want_uptime);
    EXPECT_EQ(r.load_avg_pct, c.want_load);
  }
}

TEST(Sysinfo, Memory) {
  struct Case {
    const char* name;
    const char* meminfo;
    int64_t want_total, want_free;
  };
  const Case cases[] = {
      {"usual", "MemTotal:       16256780 kB\nMemFree:  100 kB\nMemAvailable:   12000000 kB\n",
       15875, 11718},
      {"no MemAvailable", "MemTotal: 16256780 kB\nMemFree: 2048 kB\n", 15875, -1},
      {"below one MiB", "MemTotal: 1023 kB\nMemAvailable: 1024 kB\n", 0, 1},
      {"later line wins", "MemTotal: 2048 kB\nMemTotal: 4096 kB\n", 4, -1},
      {"bad lines skipped",
       "MemTotal:\nMemTotal: abc kB\nMemTotal: 12.5 kB\nmemtotal: 4096 kB\nMemTotal: 2048 kB\n", 2,
       -1},
      {"negative", "MemTotal: -4096 kB\nMemAvailable: +2048 kB\n", -1, 2},
      {"no newline at end", "MemAvailable: 3072", -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree(std::map<std::string, std::string>{{"proc/meminfo", c.meminfo}});
    Report r = tree.Read();
    EXPECT_EQ(r.memory_total_mb, c.want_total);
    EXPECT_EQ(r.memory_free_mb, c.want_free);
  }
}

TEST(Sysinfo, Battery) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    int64_t want;
  };
  const std::string ps = "sys/class/power_supply/";
  const Case cases[] = {
      {"no folder", {}, -1},
      {"mains only", {{ps + "AC/online", "1\n"}, {ps + "ACAD/capacity", "50\n"}}, -1},
      {"one battery", {{ps + "AC/online", "1\n"}, {ps + "BAT0/capacity", "81\n"}}, 81},
      {"first unreadable", {{ps + "BAT0/status", "Full\n"}, {ps + "BAT1/capacity", "64\n"}}, 64},
      {"first not a number", {{ps + "BAT0/capacity", "n/a\n"}, {ps + "BAT1/capacity", "7"}}, 7},
      {"name order", {{ps + "BAT2/capacity", "20\n"}, {ps + "BAT10/capacity", "10\n"}}, 10},
      {"not clamped", {{ps + "BAT0/capacity", "  120 \n"}}, 120},
      {"prefix is case-sensitive", {{ps + "bat0/capacity", "50\n"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree(c.files);
    EXPECT_EQ(tree.Read().battery_pct, c.want);
  }
}

TEST(Sysinfo, LinesAndJson) {
  Report r;
  r.os = "linux";
  r.arch = "amd64";
  r.cpus = 8;
  r.uptime_sec = 12310;
  r.load_avg_pct = 12;
  r.memory_total_mb = 987;
  r.memory_free_mb = 712;
  r.disk_total_gb = 467;
  r.disk_free_gb = 120;
  r.battery_pct = 81;
  // 12310 s is 3*3600 = 10800 plus 1510, which is 25m10s.
  EXPECT_EQ(r.Lines(), (std::vector<std::string>{"System: linux/amd64, 8 CPUs", "Uptime: 3h25m10s",
                                                 "Load: 12%", "Memory: 712 MB free of 987 MB",
                                                 "Disk: 120 GB free of 467 GB", "Battery: 81%"}));
  // The keys come out in the Report's field order, with an empty version still present and note
  // absent.
  EXPECT_EQ(json::Write(r.ToJson()),
            R"({"os":"linux","arch":"amd64","cpus":8,"version":"","uptime_sec":12310,)"
            R"("load_avg_pct":12,"memory_total_mb":987,"memory_free_mb":712,"disk_total_gb":467,)"
            R"("disk_free_gb":120,"battery_pct":81})");

  // Nothing readable: only the system line, and every number -1.
  FakeTree empty;
  // statfs fails on the missing path and the fake tree has no files, so only cpus, taken from the
  // default sources (4), is filled.
  Report none = sysinfo::Read("/no/such/path", empty.sources());
  EXPECT_EQ(none.Lines(), std::vector<std::string>{"System: linux/" + none.arch + ", 4 CPUs"});
  Json j = none.ToJson();
  EXPECT_EQ(j["version"], "");
  EXPECT_FALSE(j.contains("note"));
  for (const char* key : {"uptime_sec", "load_avg_pct", "memory_total_mb", "memory_free_mb",
                          "disk_total_gb", "disk_free_gb", "battery_pct"}) {
    EXPECT_EQ(j[key], -1) << key;
  }

  // Each line depends on its own value only; free memory unknown still prints.
  Report partial = none;
  // Starts from none, so every other value stays -1.
  partial.memory_total_mb = 100;
  partial.load_avg_pct = 0;
  EXPECT_EQ(partial.Lines(), (std::vector<std::string>{none.Lines()[0], "Load: 0%",
                                                       "Memory: -1 MB free of 100 MB"}));
}

TEST(Sysinfo, DurationText) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},        {45, "45s"},      {59, "59s"},          {60, "1m0s"},
      {125, "2m5s"},    {300, "5m0s"},    {3599, "59m59s"},     {3600, "1h0m0s"},
      {3605, "1h0m5s"}, {3725, "1h2m5s"}, {177123, "49h12m3s"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(DurationText(secs), want) << secs;
}

// The real machine: values agree with what /proc and statvfs say right now.
std::string ProcField(const std::string& file, const std::string& key) {
  // With an empty key, gives the first token of the first line. Otherwise it gives the token after
  // the first line whose first token equals key, or "" when none matches.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    if (key.empty() || name == key) return key.empty() ? name : value;
  }
  return "";
}

TEST(Sysinfo, RealMachineMatchesProc) {
  TempDir dir;
  // Reading /proc/uptime before and after brackets the report: its truncated value must lie
  // between the truncations of the two readings.
  double uptime_before = std::stod(ProcField("/proc/uptime", ""));
  Report r = sysinfo::Read(dir.path());
  double uptime_after = std::stod(ProcField("/proc/uptime", ""));

  EXPECT_EQ(r.os, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(r.arch, "amd64");
#endif
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // Expects the affinity count, the first source AvailableCpus uses.
  EXPECT_EQ(r.cpus, CPU_COUNT(&set));
  EXPECT_GE(r.uptime_sec, static_cast<int64_t>(uptime_before));
  EXPECT_LE(r.uptime_sec, static_cast<int64_t>(uptime_after));
  EXPECT_GE(r.load_avg_pct, 0);
  // Integer division by 1024 matches the reader's >> 10 for non-negative counts.
  EXPECT_EQ(r.memory_total_mb, std::stoll(ProcField("/proc/meminfo", "MemTotal:")) / 1024);
  // Available memory moves; it stays within the total.
  EXPECT_GE(r.memory_free_mb, 0);
  EXPECT_LE(r.memory_free_mb, r.memory_total_mb);

  // The same file system through a descriptor held open; none without one.
  {
    // An O_PATH descriptor is enough for ReadAt to fill the disk fields.
    vesk::UniqueFd held(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    Report at = sysinfo::ReadAt(held.get());
    EXPECT_EQ(at.disk_total_gb, r.disk_total_gb);
    EXPECT_GE(at.disk_free_gb, 0);
    EXPECT_EQ(sysinfo::ReadAt(-1).disk_total_gb, -1);
  }

  struct statvfs vfs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &vfs), 0);
  // Uses f_frsize for the unit, matching the reader's preferred unit, with a 128-bit product as in
  // Gib.
  EXPECT_EQ(r.disk_total_gb, static_cast<int64_t>((__int128)vfs.f_blocks * vfs.f_frsize >> 30));
  int64_t free_gb = static_cast<int64_t>((__int128)vfs.f_bavail * vfs.f_frsize >> 30);
  EXPECT_NEAR(r.disk_free_gb, free_gb, 1);  // other writers on the machine
  EXPECT_GE(r.disk_total_gb, r.disk_free_gb);

  // The text lines carry the same values.
  std::vector<std::string> lines = r.Lines();
  // At least five lines are required because the battery line may be absent on this machine, while
  // the first five are expected in fixed order.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "System: linux/" + r.arch + ", " + std::to_string(r.cpus) + " CPUs");
  EXPECT_EQ(lines[1], "Uptime: " + DurationText(r.uptime_sec));
  EXPECT_EQ(lines[2], "Load: " + std::to_string(r.load_avg_pct) + "%");
  EXPECT_EQ(lines[3], "Memory: " + std::to_string(r.memory_free_mb) + " MB free of " +
                          std::to_string(r.memory_total_mb) + " MB");
  EXPECT_EQ(lines[4], "Disk: " + std::to_string(r.disk_free_gb) + " GB free of " +
                          std::to_string(r.disk_total_gb) + " GB");
}

}  // namespace
}  // namespace vesk::sysinfo
