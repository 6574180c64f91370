/*
 * Points XDG_DATA_HOME at a fresh directory while a DataHome lives, then restores the variable and
 * deletes the directory; the variable is process-wide, so overlapping objects must be destroyed in
 * reverse order.
 */
#pragma once
// A temporary XDG data home for one test.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace rivuzov::testing {

class DataHome {
 public:
  DataHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cloud-client-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) old_ = old;
    // Kept apart from the text so that a variable set to empty comes back empty and not unset.
    had_old_ = old != nullptr;
    setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~DataHome() {
    if (had_old_) setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace rivuzov::testing
