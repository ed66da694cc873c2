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
constexpr std::string_view kWhat = "the job records' folder";
}  // namespace

Result<Store> Store::Open(std::string dir, Clock* clock) {
  if (auto st = safe::MakeOwnFolder(dir, kWhat); !st) {
    return vesk::Fail(st.error());
  }
  return Store(HeldDir{nullptr, std::move(dir)}, "", clock);
}

Result<Store> Store::OpenIn(const HeldDir& data, const std::string& name, Clock* clock) {
  if (!data.fd) return Open(data.Shown(name), clock);
  const safe::Wording wording = safe::DataWording(kWhat);
  std::vector<Error> problems;
  auto end = safe::WalkFrom(data.at(), data.path, name, wording, safe::ResolvedHome(),
                            {.create = true}, problems);
  if (!end) return vesk::Fail(end.error());
  if (!problems.empty()) return vesk::Fail(safe::JoinProblems(problems));
  UniqueFd held;
  if (!end->exists) {
    auto made = safe::MakeMissing(*end, wording);
    if (!made) return vesk::Fail(made.error());
    held = std::move(*made);
  } else if (!S_ISDIR(end->st.st_mode)) {
    return vesk::Fail(Error::Os("open", data.Shown(name), ENOTDIR));
  } else {
    held = std::move(end->self);
  }
  return Store(HeldDir{std::make_shared<const UniqueFd>(std::move(held)), data.Shown(name)},
               end->path, clock);
}

Result<std::string> Store::Path(std::string_view id) const {
  if (!ValidJobID(id)) return vesk::Fail(kErrInvalidJobID);
  return dir_.Shown(std::string(id) + std::string(kExt));
}

Status Store::Save(Job& job) const {
  auto path = Path(job.id);
  if (!path) return vesk::Fail(path.error());
  job.updated_at_unix = UnixSeconds(clock_->Now());
  std::string data = job.Encode();

  // A name of its own per save, never ending in ".json", so that two writers of one id
  // never share a temporary file and a listing never mistakes one for a record. Made and
  // renamed beneath the folder held.
  auto rnd = crypto::RandomBytes(8);
  if (!rnd) return vesk::Fail(rnd.error());
  const std::string name = job.id + std::string(kExt);
  const std::string tmp_name = name + "." + crypto::HexEncode(*rnd) + ".tmp";
  const std::string tmp = dir_.Shown(tmp_name);
  const std::string tmp_rel = dir_.Rel(tmp_name);
  const int at = dir_.at();
  UniqueFd fd(
      ::openat(at, tmp_rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return vesk::Fail(Error::Os("open", tmp, errno));
  auto fail = [&](Error e) {
    ::unlinkat(at, tmp_rel.c_str(), 0);
    return vesk::Fail(std::move(e));
  };
  if (auto st = WriteAll(fd.get(), data); !st) return fail(st.error());
  // The record is what an undo or a resume relies on after a crash: flush it before it
  // replaces the previous one.
  if (::fdatasync(fd.get()) != 0) return fail(Error::Os("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(Error::Os("close", tmp, errno));
  if (::renameat(at, tmp_rel.c_str(), at, dir_.Rel(name).c_str()) != 0) {
    int err = errno;
    return fail(Error::Os("rename", tmp + " " + *path, err));
  }
  return Ok();
}

Result<Job> Store::Load(std::string_view id) const {
  auto path = Path(id);
  if (!path) return vesk::Fail(path.error());
  // A record steers an undo or a resume: it counts only while nobody else can write it.
  Result<std::string> data = Fail("");
  if (dir_.fd) {
    auto folder = Folder();
    if (!folder) return vesk::Fail(folder.error());
    data = folder->Read(std::string(id) + std::string(kExt));
  } else {
    data = safe::ReadOwnFile(*path);
  }
  if (!data) return vesk::Fail(data.error());
  return Job::Decode(*data);
}

Result<safe::OwnFolder> Store::Folder() const {
  if (dir_.fd) return safe::OwnFolder::Adopt(dir_.at(), dir_.path, real_, dir_.path);
  return safe::OwnFolder::Open(dir_.path, dir_.path);
}

Result<std::vector<Job>> Store::All() const {
  auto listed =
      dir_.fd ? OpenListable(dir_.at(), dir_.path) : OpenFile(dir_.path, O_RDONLY | O_DIRECTORY);
  if (!listed) return vesk::Fail(listed.error());
  DIR* d = ::fdopendir(listed->get());
  if (d == nullptr) return vesk::Fail(Error::Os("open", dir_.path, errno));
  listed->release();  // the listing's own now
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
  if (read_err != 0) return vesk::Fail(Error::Os("readdirent", dir_.path, read_err));

  std::sort(ids.begin(), ids.end());
  std::vector<Job> jobs;
  jobs.reserve(ids.size());
  // The folder is walked once; each record is read beneath it, as Load reads one. A folder
  // that cannot be trusted makes every record one that cannot be loaded.
  auto folder = Folder();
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
