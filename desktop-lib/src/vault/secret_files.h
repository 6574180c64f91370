#pragma once
// The vault folder and the secret files inside it. Every path component is
// opened relative to its already-checked parent without following symbolic
// links, and later file operations go through the folder's descriptor, so a
// link planted anywhere on the way is refused rather than followed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "problem/problem.h"

namespace velk::vault {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::string_view vault_folder_name = ".secrets";
inline constexpr std::string_view secret_suffix = ".secret";

// The opened vault folder B/.secrets; `path` is kept only for messages.
struct VaultDir {
  Fd fd;
  std::filesystem::path path;
};

// Why a directory check failed: `missing` when nothing is there (the caller may
// create it), otherwise `text` says what is wrong.
struct DirectoryError {
  bool missing = false;
  std::string text;
};

// Succeeds when `name` inside `parent_fd` is itself a directory (a symbolic
// link to one is not); "credential directory is not a plain directory" otherwise.
std::expected<void, DirectoryError> require_credential_directory(int parent_fd, std::string_view name);

// Opens B/.secrets, creating it and its missing parents with mode 0700, and
// makes it owner-only.
ProblemOr<VaultDir> vault_dir(const std::filesystem::path& base);

// Replaces `file_name` inside the vault folder atomically with an owner-only file.
ProblemOr<void> write_secret_file(const VaultDir& dir, std::string_view file_name, std::string_view bytes);

// The file's content without white space at its ends; nullopt when it does not exist.
ProblemOr<std::optional<std::string>> recall_secret_file(const VaultDir& dir, std::string_view file_name);

// Secrets are small; anything bigger is not one of ours.
inline constexpr std::size_t max_secret_file_bytes = 1 << 20;

}  // namespace velk::vault
