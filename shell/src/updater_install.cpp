// Installing is unpacking beside the install folder and exchanging the two
// folders in one rename, so the install folder is at every moment either the
// old build or the new one, never a mixture.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velk/shell/updater.h"

extern char** environ;

namespace velk::shell::updater {
namespace fs = std::filesystem;
namespace {

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A folder (or file) removed when this goes out of scope, unless released.
struct Cleanup {
  fs::path path;
  ~Cleanup() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error("install: create the archive file"));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = os_error("install: write the archive file");
      ::close(fd);
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error("install: write the archive file"));
  return {};
}

const char* tar_program() {
  for (const char* candidate : {"/usr/bin/tar", "/bin/tar"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return nullptr;
}

// GNU tar refuses members with ".." and strips leading "/", so nothing lands outside `into`.
Result<void> unpack(const fs::path& archive, const fs::path& into) {
  const char* tar = tar_program();
  if (!tar) return fail("install: no tar program");
  std::vector<std::string> args = {"tar", "--extract", "--gzip", "--file", archive.string(),
                                   "--directory", into.string(), "--no-same-owner", "--no-overwrite-dir"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, tar, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return fail(os_error("install: start tar"));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error("install: wait for tar"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("install: the archive could not be unpacked");
  return {};
}

Result<void> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("install: open the parent folder"));
  ::fsync(fd);
  ::close(fd);
  return {};
}

// Exchanges a and b atomically where the file system can; elsewhere a rename
// pair that puts the old folder back when the second step fails.
Result<void> exchange(const fs::path& install_dir, const fs::path& staged, const fs::path& parent) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return fail(os_error("install: exchange the folders"));

  char name[] = ".velk-update-old-XXXXXX";
  fs::path aside = parent / name;
  // A unique free name: mkdtemp makes it, the rename replaces the empty folder.
  std::string aside_text = aside.string();
  if (!::mkdtemp(aside_text.data())) return fail(os_error("install: reserve a folder name"));
  aside = aside_text;
  if (::rename(install_dir.c_str(), aside.c_str()) != 0) {
    auto error = os_error("install: move the old folder aside");
    ::rmdir(aside.c_str());
    return fail(error);
  }
  if (::rename(staged.c_str(), install_dir.c_str()) != 0) {
    auto error = os_error("install: move the new folder in");
    ::rename(aside.c_str(), install_dir.c_str());
    return fail(error);
  }
  // The caller removes `staged`; the old folder now lives at `aside`.
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(aside, ec);
  }
  return {};
}

}  // namespace

Result<void> install(const fs::path& install_dir, std::string_view archive, const fs::path& required) {
  if (required.empty() || required.is_absolute()) return fail("install: the required file must be a relative path");
  struct stat info {};
  if (::lstat(install_dir.c_str(), &info) != 0) return fail(os_error("install: read the install folder"));
  if (!S_ISDIR(info.st_mode)) return fail("install: the install folder is not a folder");
  const fs::path target = install_dir.lexically_normal();
  const fs::path parent = (target.has_filename() ? target : target.parent_path()).parent_path();
  const fs::path folder = target.has_filename() ? target : target.parent_path();

  std::string staged_text = (parent / ("." + folder.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(staged_text.data())) return fail(os_error("install: create the staging folder"));
  Cleanup staged{staged_text};
  Cleanup archive_file{staged.path.string() + ".tar.gz"};
  if (auto written = write_file(archive_file.path, archive); !written) {
    archive_file.path.clear();  // not ours when the exclusive create failed
    return written;
  }

  if (auto unpacked = unpack(archive_file.path, staged.path); !unpacked) return unpacked;
  struct stat exe {};
  const fs::path required_path = staged.path / required;
  if (::lstat(required_path.c_str(), &exe) != 0 || !S_ISREG(exe.st_mode) || (exe.st_mode & S_IXUSR) == 0)
    return fail("install: the archive has no " + required.string());
  if (::chmod(staged.path.c_str(), info.st_mode & 07777) != 0) return fail(os_error("install: set the folder mode"));

  if (auto swapped = exchange(folder, staged.path, parent); !swapped) return swapped;
  // `staged` now holds the old build and goes with the Cleanup.
  return sync_folder(parent);
}

Result<fs::path> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("executable: " + ec.message());
  return path;
}

Result<void> relaunch(const fs::path& executable) {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Descriptors that libraries opened without close-on-exec stay with this image.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return fail(os_error("relaunch"));
}

}  // namespace velk::shell::updater
