/*
 * Replaces a file in one step, reads a file under a size cap, and finds the user's data, config
 * and state folders from the environment. Writing fills a temporary file beside the target,
 * flushes it and renames it over the target, so the old contents stay in place until the new ones
 * are complete. Reading checks the opened file before loading it. Failures come back as a Result
 * carrying a message, and Fd closes descriptors on each early return.
 */
#include "velk/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "velk/base/crypto.h"

namespace velk::files {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor then sees -1 and closes nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string failure(std::string_view what, const std::filesystem::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

Result<void> write_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // A path such as "logs/" has an empty filename and is refused here.
  if (name.empty() || name == "." || name == "..") return fail("cannot write " + path.string() + ": not a file name");

  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(failure("cannot open folder", folder, errno));

  // A random name in the same folder, created exclusively and never through a
  // symbolic link, so nobody can pre-place the temporary file or redirect it.
  const std::string temp = "." + name + ".tmp-" + crypto::hex_lower(crypto::random_bytes(8));
  Fd fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(failure("cannot create temporary file for", path, errno));

  // The caller's message is built from errno before this runs, so unlinkat cannot overwrite the
  // reported cause.
  auto abandon = [&](std::string message) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(std::move(message));
  };
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(failure("cannot write", path, errno));
    }
    // write may accept only part of the data; the next pass continues from this offset.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd.get()) != 0) return abandon(failure("cannot flush", path, errno));
  // Releasing first keeps the destructor from closing the same descriptor number twice.
  if (::close(fd.release()) != 0) return abandon(failure("cannot close", path, errno));
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0)
    return abandon(failure("cannot replace", path, errno));
  // The rename itself must survive a crash too.
  ::fsync(dir.get());
  return {};
}

Result<std::string> read(const std::filesystem::path& path, bool no_follow, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO planted at the path must not hang.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ELOOP && no_follow) return fail("cannot read " + path.string() + ": it is a symbolic link");
    return fail(failure("cannot open", path, errno));
  }
  struct stat st {};
  // Inspecting the descriptor rather than the path ensures the checks describe the very file being
  // read.
  if (::fstat(fd.get(), &st) != 0) return fail(failure("cannot inspect", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("cannot read " + path.string() + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return fail("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");

  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (true) {
    // The file may grow while we read it; the cap holds regardless.
    if (done == out.size()) {
      if (out.size() > max_bytes) break;
      // One byte past the cap tells a full file from an oversized one: with a cap of 100, a
      // 100-byte file gets a 101-byte buffer and then reads 0, while a file that grew fills byte
      // 101 and is rejected below.
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(failure("cannot read", path, errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_bytes)
    return fail("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
  out.resize(done);
  return out;
}

namespace {

// An unset, empty or relative variable falls back to HOME: with HOME=/home/u, data_home gives
// /home/u/.local/share. Without an absolute HOME either, the result is nullopt.
std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* v = std::getenv(variable); v && v[0] == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> state_home() { return xdg("XDG_STATE_HOME", ".local/state"); }

}  // namespace velk::files
