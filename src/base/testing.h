#pragma once
// Test support: a temporary folder that goes away with the test, and a process's state.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace base::testing {

// A fresh folder <tmp>/<prefix>-XXXXXX for one test, removed with everything in it when the
// test ends, also when it fails or took the folder's own permissions away.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  // <folder>/<name>.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The state letter of a process as /proc/<pid>/stat gives it ('R', 'S', 'T' when stopped by a
// signal, ...), or '?' when it cannot be read.
inline char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');  // the name in parentheses may hold anything
  if (close == std::string::npos || close + 2 >= s.size()) return '?';
  return s[close + 2];
}

}  // namespace base::testing
