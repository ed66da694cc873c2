// The copies an older version's record names without the bytes that are not UTF-8. See names.h.
#include "jobs/names.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/text.h"
#include "jobs/walk.h"

namespace vesk::jobs {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The names in the folder held by `dir_fd` (shown as `abs`) that an older record's `recorded`, one
// component of a path, may stand for, in byte order: itself alone when it holds no U+FFFD.
Result<std::vector<std::string>> Matching(int dir_fd, const std::string& abs,
                                          std::string_view recorded) {
  if (recorded.find(kReplacement) == std::string_view::npos) {
    return std::vector<std::string>{std::string(recorded)};
  }
  auto all = walk::ReadNames(dir_fd, abs);
  if (!all) return vesk::Fail(all.error());
  std::vector<std::string> names;
  for (auto& name : *all) {
    if (RecordedAs(name, recorded)) names.push_back(std::move(name));
  }
  return names;
}

// Appends to `found` every path beneath the folder held by `dir_fd` (at `rel` in the snapshot,
// shown as `abs`) that parts[i..] may stand for: folders on the way, a regular file at the end,
// each looked at without following a link.
Status Search(int dir_fd, const std::string& abs, const std::string& rel,
              const std::vector<std::string>& parts, size_t i, std::vector<std::string>& found) {
  auto names = Matching(dir_fd, abs, parts[i]);
  if (!names) return vesk::Fail(names.error());
  for (const auto& name : *names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (i + 1 == parts.size()) {
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        found.push_back(child_rel);
      }
      continue;
    }
    const std::string child_abs = abs + "/" + name;
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return vesk::Fail(Error::Os("open", child_abs, errno));
    }
    if (auto st = Search(sub.get(), child_abs, child_rel, parts, i + 1, found); !st) return st;
  }
  return Ok();
}

}  // namespace

bool RecordedAs(std::string_view name, std::string_view recorded) {
  return text::ToValidUtf8(name) == recorded;
}

Result<std::string> FindRecordedCopy(int snap_fd, const std::string& snap_abs, std::string_view id,
                                     const SnapshotCopy& copy, std::string_view suffix) {
  if (copy.exact || copy.path.find(kReplacement) == std::string::npos) return copy.path;
  const std::vector<std::string> parts = walk::Split(copy.path);
  if (parts.empty()) return copy.path;
  std::vector<std::string> found;
  if (auto st = Search(snap_fd, snap_abs, "", parts, 0, found); !st) return vesk::Fail(st.error());
  if (found.empty()) return copy.path;
  if (found.size() == 1) return found[0];
  for (auto& f : found) f = snap_abs + "/" + f;
  return vesk::Fail(
      Error(text::Shown(
                fmt::format("the snapshot of job {} holds {} copies that its record's {} may name "
                            "(the record, written by an earlier version, has U+FFFD in place of "
                            "each byte of a name that is not UTF-8): {}",
                            id, found.size(), copy.path, text::Join(found, ", "))) +
            std::string(suffix)));
}

}  // namespace vesk::jobs
