// The job store: one JSON file per job in a private folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/safe_folder.h"
#include "jobs/jobs.h"

namespace vesk::jobs {

namespace {
constexpr std::string_view kExt = ".json";
}

Result<Store> Store::Open(std::string dir, Clock* clock) {
  if (auto st = safe::MakeOwnFolder(dir, "the job records' folder"); !st) {
    return vesk::Fail(st.error());
  }
  return Store(std::move(dir), clock);
}

Result<std::string> Store::Path(std::string_view id) const {
  if (!ValidJobID(id)) return vesk::Fail(kErrInvalidJobID);
  return dir_ + "/" + std::string(id) + std::string(kExt);
}

Status Store::Save(Job& job) const {
  auto path = Path(job.id);
  if (!path) return vesk::Fail(path.error());
  job.updated_at_unix = UnixSeconds(clock_->Now());
  std::string data = job.Encode();

  // A name of its own per save, never ending in ".json", so that two writers of one id
  // never share a temporary file and a listing never mistakes one for a record.
  auto rnd = crypto::RandomBytes(8);
  if (!rnd) return vesk::Fail(rnd.error());
  std::string tmp = *path + "." + crypto::HexEncode(*rnd) + ".tmp";
  auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return vesk::Fail(fd.error());
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return vesk::Fail(std::move(e));
  };
  if (auto st = WriteAll(fd->get(), data); !st) return fail(st.error());
  // The record is what an undo or a resume relies on after a crash: flush it before it
  // replaces the previous one.
  if (::fdatasync(fd->get()) != 0) return fail(Error::Os("sync", tmp, errno));
  if (::close(fd->release()) != 0) return fail(Error::Os("close", tmp, errno));
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int err = errno;
    return fail(Error::Os("rename", tmp + " " + *path, err));
  }
  return Ok();
}

Result<Job> Store::Load(std::string_view id) const {
  auto path = Path(id);
  if (!path) return vesk::Fail(path.error());
  // A record steers an undo or a resume: it counts only while nobody else can write it.
  auto data = safe::ReadOwnFile(*path);
  if (!data) return vesk::Fail(data.error());
  return Job::Decode(*data);
}

Result<std::vector<Job>> Store::All() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return vesk::Fail(Error::Os("open", dir_, errno));
  std::vector<std::string> ids;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!dir) ids.emplace_back(name.substr(0, name.size() - kExt.size()));
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return vesk::Fail(Error::Os("readdirent", dir_, read_err));

  std::sort(ids.begin(), ids.end());
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  // The folder is walked once; each record is read beneath it, as Load reads one. A folder
  // that cannot be trusted makes every record one that cannot be loaded.
  auto folder = safe::OwnFolder::Open(dir_, dir_);
  if (!folder) return jobs;
  for (const auto& id : ids) {
    // An invalid id, an unreadable or damaged file: skipped.
    if (!ValidJobID(id)) continue;
    auto data = folder->Read(id + std::string(kExt));
    if (!data) continue;
    auto job = Job::Decode(*data);
    if (job) jobs.push_back(std::move(*job));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    return a.created_at_unix < b.created_at_unix;
  });
  return jobs;
}

Result<int> Store::Recover() const {
  auto all = All();
  if (!all) return vesk::Fail(all.error());
  int count = 0;
  for (auto& job : *all) {
    if (IsTerminal(job.state)) continue;
    job.state = std::string(kInterrupted);
    job.error = "agent restarted while the job was in flight";
    if (Save(job)) ++count;
  }
  return count;
}

}  // namespace vesk::jobs
