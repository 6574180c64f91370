/*
 * Opens the vault folder one path component at a time and reads and replaces the small secret
 * files in it. vault_dir comes first: the descriptor it returns is what write_secret_file and
 * recall_secret_file resolve names against, so renaming a parent directory later does not redirect
 * them. Writes go to a temporary file that is renamed over the target, so a reader sees the old
 * content or the new, not a mixture. Failures come back as a Problem with a fixed message plus the
 * path and the cause.
 */
#include "vault/secret_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "vault/messages.h"
#include "vault/text.h"

namespace velk::vault {
namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

std::unexpected<Problem> fail(std::string_view message, const std::filesystem::path& path,
                              std::string_view text) {
  return std::unexpected(Problem::with(std::string(message), path.string() + ": " + std::string(text)));
}

constexpr std::string_view not_regular = "credential path is not a regular file";

// A file name that stays inside the vault folder.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Opens (creating when missing) one directory component below `parent`.
std::expected<Fd, std::string> open_component(int parent, const std::string& name, int flags) {
  // Checking by name first gives a clear message for a link or a file and tells a missing entry,
  // which may be created, from other failures.
  auto check = require_credential_directory(parent, name);
  if (!check && check.error().missing) {
    // EEXIST means another process made the entry in the meantime; the second check decides
    // whether it is a usable directory.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
    check = require_credential_directory(parent, name);
  }
  if (!check) return std::unexpected(check.error().missing ? error_text(ENOENT) : check.error().text);
  // The entry may have changed since the check by name, so the open refuses links itself and fstat
  // then looks at what was really opened.
  Fd fd(::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(error_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("credential directory is not a plain directory"));
  return fd;
}

// Loops because write may accept only part of the data: with 100 bytes given and 60 taken, the
// next round starts at byte 60. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak. Assigning an empty Fd is thus
    // a way to close early.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, DirectoryError> require_credential_directory(int parent_fd, std::string_view name) {
  const std::string n(name);
  struct stat st{};
  if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, since later library calls may overwrite errno.
    const int e = errno;
    return std::unexpected(DirectoryError{e == ENOENT, error_text(e)});
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(DirectoryError{false, "credential directory is not a plain directory"});
  }
  return {};
}

ProblemOr<VaultDir> vault_dir(const std::filesystem::path& base) {
  const std::filesystem::path dir = base / vault_folder_name;
  auto access_failed = [&](std::string_view text) { return fail(messages::access, dir, text); };

  // O_PATH is enough to look up entries below a directory and needs no read permission on it, so
  // parents that can only be traversed still work.
  Fd current(::open(base.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return access_failed(error_text(errno));
  std::filesystem::path walked = base.is_absolute() ? base.root_path() : std::filesystem::path();
  // Empty parts come from a trailing slash: "/srv/app/" gives "srv", "app" and "". They name no
  // directory of their own and are skipped, as is ".".
  for (const auto& part : base.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    walked /= part;
    auto next = open_component(current.get(), name, O_PATH);
    if (!next) return access_failed(walked.string() + ": " + next.error());
    current = std::move(*next);
  }

  // The vault folder needs a real descriptor, not an O_PATH one, because fchmod and fsync refuse
  // the latter.
  auto opened = open_component(current.get(), std::string(vault_folder_name), O_RDONLY);
  if (!opened) return access_failed(opened.error());
  // Applied to an existing folder too, which may have been created with wider permissions.
  if (::fchmod(opened->get(), 0700) != 0) return fail(messages::make_private, dir, error_text(errno));
  return VaultDir{std::move(*opened), dir};
}

ProblemOr<void> write_secret_file(const VaultDir& dir, std::string_view file_name, std::string_view bytes) {
  const std::filesystem::path path = dir.path / file_name;
  auto save_failed = [&](std::string_view text) { return fail(messages::save, path, text); };
  if (!plain_file_name(file_name)) return save_failed("credential name is not a plain file name");
  const std::string name(file_name);

  struct stat st{};
  // A missing target is the normal case for a first write. The check is needed because the rename
  // would otherwise replace a symbolic link without a word.
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return save_failed(error_text(errno));
  } else if (!S_ISREG(st.st_mode)) {
    return save_failed(not_regular);
  }

  // For the name "A.secret" and process id 41 this gives ".A.secret.41.tmp". It lies in the same
  // folder as the target because a rename is atomic only within one file system.
  const std::string temp = "." + (valid_utf8(name) ? name : std::string("credential")) + "." +
                           std::to_string(::getpid()) + ".tmp";
  // O_EXCL never follows a link at the final component, and nothing else is
  // opened by name here, so the secret lands only in a file we created.
  const int create_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(dir.fd.get(), temp.c_str(), create_flags, 0600));
  // A plain file under our own temporary name is what a writer killed before
  // its rename leaves; with process ids reused (one per container, say) it
  // would refuse every later write, so it goes. Anything else stays an error.
  if (!fd && errno == EEXIST && ::fstatat(dir.fd.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && ::unlinkat(dir.fd.get(), temp.c_str(), 0) == 0) {
    fd = Fd(::openat(dir.fd.get(), temp.c_str(), create_flags, 0600));
  }
  // The steps below run in a fixed order and the first failure is kept in `error`. The data must
  // reach the disk before the rename, or a crash could leave the target name on an empty or
  // partial file.
  int error = 0;
  if (!fd) {
    error = errno;
  } else if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    // release() gives up ownership before the close, so the destructor cannot close the same
    // number again after it has been reused. EINTR is accepted because fsync has already
    // succeeded.
    error = errno;
  } else if (::close(fd.release()) != 0 && errno != EINTR) {
    error = errno;
  }
  if (error == 0 && ::renameat(dir.fd.get(), temp.c_str(), dir.fd.get(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    // Closes the file if a step before the close failed, then its temporary name is removed. The
    // old secret is still in place.
    fd = Fd();
    ::unlinkat(dir.fd.get(), temp.c_str(), 0);
    return save_failed(error_text(error));
  }
  ::fsync(dir.fd.get());  // makes the rename itself durable; a failure here loses nothing already written
  return {};
}

ProblemOr<std::optional<std::string>> recall_secret_file(const VaultDir& dir, std::string_view file_name) {
  const std::filesystem::path path = dir.path / file_name;
  auto read_failed = [&](std::string_view text) { return fail(messages::read, path, text); };
  if (!plain_file_name(file_name)) return read_failed("credential name is not a plain file name");
  const std::string name(file_name);

  struct stat st{};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is a result, not an error, so callers can tell "never saved" from "cannot be read".
    if (errno == ENOENT) return std::optional<std::string>();
    return read_failed(error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return read_failed(not_regular);

  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  Fd fd(::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return read_failed(error_text(errno));
  // Repeats the type check on the opened file, which may not be the one seen by name.
  if (::fstat(fd.get(), &st) != 0) return read_failed(error_text(errno));
  if (!S_ISREG(st.st_mode)) return read_failed(not_regular);

  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(error_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each block, so a huge file is given up at most one 8192-byte buffer past the
    // limit. Exactly 1 MiB is still accepted.
    if (content.size() > max_secret_file_bytes) return read_failed("credential file is too large");
  }
  // Must come before the trimming, which requires valid UTF-8.
  if (!valid_utf8(content)) return read_failed("credential file is not UTF-8 text");
  return std::optional<std::string>(std::string(trim_white_space(content)));
}

}  // namespace velk::vault
