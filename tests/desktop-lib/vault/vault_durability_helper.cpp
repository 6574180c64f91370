// A separate process for the vault's durability tests: it can be killed in the
// middle of a write, or run inside its own mount namespace on a tiny tmpfs.
//
//   write BASE NAME VALUE_A VALUE_B   remembers A, B, A, ... until killed; one
//                                     byte on stdout after each completed write
//   full-disk MOUNT_POINT             mounts a 64 KiB tmpfs there (the caller
//                                     gives us a private mount namespace) and
//                                     reports each scenario as key=value lines
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "problem/problem.h"
#include "vault/vault.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "test-label-17byte";

int write_loop(const fs::path& base, const std::string& name, const std::string& a, const std::string& b) {
  velk::vault::Vault vault{std::string(kLabel)};
  for (bool first = true;; first = !first) {
    const std::string& value = first ? a : b;
    auto stored = vault.remember(base, name, value);
    if (!stored) {
      std::fprintf(stderr, "remember failed: %s\n", velk::to_string(stored.error()).c_str());
      return 3;
    }
    const char mark = first ? 'A' : 'B';
    if (::write(STDOUT_FILENO, &mark, 1) != 1) return 4;
  }
}

// Every entry of the vault folder as "name:size", sorted, so the test sees any
// leftover temporary or empty file.
std::string listing(const fs::path& secrets) {
  std::vector<std::string> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(secrets, ec)) {
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    entries.push_back(entry.path().filename().string() + ":" + std::to_string(st.st_size));
  }
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e;
  return out;
}

std::string describe(const velk::ProblemOr<void>& result) {
  return result ? "ok" : "problem:" + result.error().message;
}

std::string describe(const velk::ProblemOr<std::optional<std::string>>& result) {
  if (!result) return "problem:" + result.error().message;
  return *result ? "value:" + **result : "none";
}

// Fills the file system up to its last byte.
void fill(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

void report(const std::string& scenario, const std::string& key, const std::string& value) {
  std::printf("%s.%s=%s\n", scenario.c_str(), key.c_str(), value.c_str());
}

// A value already saved, then one too large for the space left.
void too_large(const fs::path& root, const std::string& scenario, const std::string& name) {
  const fs::path base = root / scenario;
  {
    velk::vault::Vault vault{std::string(kLabel)};
    report(scenario, "first", describe(vault.remember(base, name, "before-the-disk-filled")));
    report(scenario, "big", describe(vault.remember(base, name, std::string(200 * 1024, 'v'))));
    report(scenario, "same_vault", describe(vault.recall(base, name)));
  }
  velk::vault::Vault fresh{std::string(kLabel)};
  report(scenario, "fresh_vault", describe(fresh.recall(base, name)));
  report(scenario, "files", listing(base / ".secrets"));
}

// The very first seal, when not even the key file fits.
void first_seal_on_full_disk(const fs::path& root) {
  const std::string scenario = "first_seal";
  const fs::path base = root / scenario;
  fs::create_directories(base / ".secrets");
  const fs::path filler = root / "filler";
  fill(filler);
  {
    velk::vault::Vault vault{std::string(kLabel)};
    report(scenario, "full", describe(vault.remember(base, "OPENAI_API_KEY", "sk-first")));
    report(scenario, "files_when_full", listing(base / ".secrets"));
    fs::remove(filler);
    report(scenario, "freed", describe(vault.remember(base, "OPENAI_API_KEY", "sk-first")));
  }
  velk::vault::Vault fresh{std::string(kLabel)};
  report(scenario, "fresh_vault", describe(fresh.recall(base, "OPENAI_API_KEY")));
}

int full_disk(const fs::path& mount_point) {
  // Our copy of the mount table must not pass the tmpfs back to the caller's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0) {
    std::printf("mount=%s\n", std::strerror(errno));
    return 0;
  }
  std::printf("mount=ok\n");
  too_large(mount_point, "plain", "SOME_TOKEN");
  too_large(mount_point, "model_key", "OPENAI_API_KEY");
  first_seal_on_full_disk(mount_point);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "write") return write_loop(args[1], args[2], args[3], args[4]);
  if (args.size() == 2 && args[0] == "full-disk") return full_disk(args[1]);
  std::fprintf(stderr, "usage: write BASE NAME VALUE_A VALUE_B | full-disk MOUNT_POINT\n");
  return 2;
}
