/*
 * Creates a uniquely named folder under $TMPDIR (or /tmp when that is unset or empty) for one
 * test, and deletes the whole tree on destruction. WriteFile, ReadFile and Join take paths
 * relative to it. The destructor reports nothing, because every filesystem call there takes an
 * error code.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::testing {

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string tmpl = base + "/vesk-test-XXXXXX";
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so tmpl then
  // holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must become writable again before removal.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped, so that removal never changes permissions on targets outside
    // the temporary tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  // An existing file is overwritten. Stream errors are not reported, and ReadFile of a missing
  // file returns "".
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

std::string TempDir::ReadFile(const std::string& rel) const {
  std::ifstream in(std::filesystem::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vesk::testing
