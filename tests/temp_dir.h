// A scratch directory for tests that write files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "platform/files.h"

namespace qb::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends. Owner permissions are restored first,
// so a test may lock the directory to provoke write failures.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(std::string_view name) const { return files::join(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `path` with its missing parents (as the umask gives them), then
// sets the last one's mode; false on any error.
inline bool make_dirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && ::chmod(path.c_str(), mode) == 0;
}

}  // namespace qb::test
