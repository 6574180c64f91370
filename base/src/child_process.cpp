/*
 * Starts a program with posix_spawn, talks to it over two pipes and makes sure it is killed and
 * reaped. spawn() hands back a move-only owner of the pid and both descriptors; its destructor and
 * move assignment go through kill(). Reads take from pending_ first and then from the pipe through
 * read_some(), under one Deadline per call, so read_line() and read_exact() can be mixed without
 * losing bytes.
 */
#include "velk/base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

extern char** environ;

namespace velk {
namespace {


// A fixed end time for a whole operation. The loops ask for remaining() before each poll, so a
// child that trickles single bytes can't stretch the limit.
class Deadline {
 public:
  explicit Deadline(int timeout_ms)
      : unlimited_(timeout_ms < 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms)) {}
  // Milliseconds left for poll(): -1 without a limit, 0 when passed.
  int remaining() const {
    if (unlimited_) return -1;
    // Rounded up: with 0.4 ms left, truncation would give 0 and report the deadline early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// One read of what is available, waiting at most until the deadline.
// Returns bytes read; 0 at end of file, error or deadline.
std::size_t read_some(int fd, char* buf, std::size_t size, const Deadline& deadline) {
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, deadline.remaining());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // End of file also makes poll() report the descriptor ready; read() then returns 0, which
    // gives the same result as a timeout.
    if (ready == 0) return 0;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    return static_cast<std::size_t>(n);
  }
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args, bool quiet_stderr) {
  ignore_sigpipe_once();
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these descriptors out of other programs started meanwhile; an inherited copy
  // of a write end would hold back end of file.
  if (::pipe2(to_child, O_CLOEXEC) != 0)
    return fail("cannot start " + program.string() + ": " + std::strerror(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    // Saved because the close calls below may overwrite errno.
    int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return fail("cannot start " + program.string() + ": " + std::strerror(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made by dup2 don't carry the close-on-exec flag, so the child keeps 0 and 1
  // while the original pipe descriptors close at exec.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // This runs before the exec, so a relative program path would be looked up from "/".
  posix_spawn_file_actions_addchdir_np(&actions, "/");

  // Signal dispositions we changed (SIGPIPE) and any blocked signals must not
  // leak into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv holds pointers into these strings, so the vector must be complete before the pointers are
  // taken and must outlive the spawn call.
  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Returns the error number instead of setting errno, and doesn't search PATH. The parent then
  // closes its copies of the child's ends; if it kept the write end, reading the output would
  // never reach end of file.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return fail("cannot start " + program.string() + ": " + std::strerror(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.in_ = to_child[1];
  child.out_ = from_child[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child currently owned and closes its pipes before the members are overwritten;
    // otherwise it would keep running with nobody to reap it.
    kill();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::close_pipes() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

// Blocks until the child has exited, and does nothing for a moved-from object or a child already
// reaped, so kill() can be called repeatedly.
void ChildProcess::reap(bool kill_first) {
  if (pid_ <= 0 || reaped_) return;
  // Until it is reaped the pid cannot be reused, so this never hits a stranger.
  if (kill_first) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void ChildProcess::kill() {
  // pending_ is kept, so lines already buffered can still be read after the kill.
  reap(true);
  close_pipes();
}

bool ChildProcess::alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Setting the flag stops a later kill() from signalling a pid that the system may have given to
  // another process.
  reaped_ = true;  // exited (r == pid_) or no longer ours to wait for
  return false;
}

bool ChildProcess::write_all(std::string_view data) {
  if (in_ < 0) return false;
  while (!data.empty()) {
    // May take only part of the data, hence the loop. There is no time limit: the call waits while
    // the pipe is full and the child doesn't read.
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // EPIPE: the child closed its input or exited
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ChildProcess::read_exact(std::size_t n, int timeout_ms) {
  Deadline deadline(timeout_ms);
  std::string out;
  // Bytes that read_line() fetched beyond its newline come first. This suits a header line
  // followed by a body of known length.
  std::size_t take = std::min(n, pending_.size());
  out.assign(pending_, 0, take);
  pending_.erase(0, take);
  if (out_ < 0) return out;
  out.resize(n);
  std::size_t have = take;
  while (have < n) {
    std::size_t got = read_some(out_, out.data() + have, n - have, deadline);
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

std::optional<std::string> ChildProcess::read_line(std::size_t max_bytes, int timeout_ms) {
  Deadline deadline(timeout_ms);
  std::size_t searched = 0;
  while (true) {
    std::size_t newline = pending_.find('\n', searched);
    if (newline != std::string::npos) {
      // The newline's index is the line's length: with max_bytes 5, "hello" passes and a six-byte
      // line fails. The line stays in pending_, so a retry with the same limit fails again.
      if (newline > max_bytes) return std::nullopt;
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    if (pending_.size() > max_bytes || out_ < 0) return std::nullopt;
    // The next search starts at the new bytes, as the old ones are known to hold no newline.
    searched = pending_.size();
    char buf[4096];
    std::size_t got = read_some(out_, buf, sizeof buf, deadline);
    // A partial line stays in pending_: a later call can complete it, and read_exact() can fetch
    // an unterminated last line.
    if (got == 0) return std::nullopt;
    pending_.append(buf, got);
  }
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Passing no new action only queries the current one. The setting is process-wide, so a
    // handler installed by the host program is left alone.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

}  // namespace velk
