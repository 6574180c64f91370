#pragma once
// What end-to-end tests keep after they end, for scripts/canary-scan: the
// shell's log and what the peers saw, under VELK_E2E_OUTPUT_DIR/<test name>/. And the canary secrets the
// tests hand out, recognisable wherever they turn up.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace rivuzov::e2e {

inline constexpr std::string_view kCanaryPrefix = "sk-canary-";

// A fresh provider key of this run: "sk-canary-" and 32 hexadecimal digits.
inline std::string canary_secret() {
  std::random_device random;
  std::string out(kCanaryPrefix);
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += digits[random() % 16];
  return out;
}

// Regular files under root that contain needle, as paths relative to root.
inline std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find(needle) != std::string::npos) found.push_back(std::filesystem::relative(it->path(), root).string());
  }
  return found;
}

class Output {
 public:
  explicit Output(const std::string& test_name) {
    folder_ = std::filesystem::path(VELK_E2E_OUTPUT_DIR) / test_name;
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace rivuzov::e2e
