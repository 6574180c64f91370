#pragma once
// Remembered window sizes (only sizes: not position, maximised state or
// visibility), one JSON file. A missing or damaged file is an empty store.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::shell {

struct WindowSize {
  int width = 0, height = 0;
  bool operator==(const WindowSize&) const = default;
};

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file);  // loads it

  std::optional<WindowSize> size(std::string_view label) const;
  void set_size(std::string_view label, WindowSize size);  // sizes below 1 are ignored
  Result<void> save() const;                                // atomic write

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, WindowSize, std::less<>> sizes_;
};

}  // namespace velk::shell
