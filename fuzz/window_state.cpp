// The window-size file as found on disk: whatever the store takes from it,
// it writes back to a file that loads to the same sizes.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.h"
#include "velk/shell/window_state.h"

namespace fs = std::filesystem;
using velk::fuzz::require;

namespace {
fs::path folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "velk-fuzz-window-state-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  folder = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path file = folder / "window-state.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  velk::shell::WindowStateStore first(file);
  require(first.save().has_value());
  velk::shell::WindowStateStore second(file);
  for (auto label : {"main", "business-login", ""}) {
    auto size_first = first.size(label);
    if (size_first) require(size_first->width >= 1 && size_first->height >= 1);
    require(size_first == second.size(label));
  }
  return 0;
}
