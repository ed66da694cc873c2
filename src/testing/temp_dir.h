// A temporary folder for one test, removed with everything in it on destruction.
#pragma once

#include <string>

namespace vesk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating parent folders) and returns its absolute path.
  std::string WriteFile(const std::string& rel, const std::string& content) const;
  std::string ReadFile(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace vesk::testing
