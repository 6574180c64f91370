/*
 * Starts a child process joined by two pipes, sends it one JSON request per MCP job and reads back
 * a four-byte receipt. call_mcp leads the way: it checks the endpoint, fills an empty slot with a
 * new worker, then passes through write_all and read_exact. Both wait in wait_ready, which turns
 * deadlines and stop requests into return codes. read_exact and read_line_part share one buffer,
 * so bytes left by one call go to the next. The process id and the reaped flag together decide
 * whether the child may still be signalled.
 */
#include "cloud_model/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "velk/base/child_process.h"
#include "velk/base/json.h"
#include "velk/shell/log.h"

namespace rivuzov::cloud_model {
namespace {

using Steady = std::chrono::steady_clock;


// Waits until fd is ready for events, in short slices so a stop request is
// seen quickly. 1 ready, 0 deadline, -1 stopped, -2 poll error (errno set).
int wait_ready(int fd, short events, const Deadline& deadline, const std::stop_token& stop) {
  constexpr std::chrono::milliseconds kSlice{50};
  while (true) {
    // Checked before the deadline, so a stop wins when both have come.
    if (stop.stop_requested()) return -1;
    auto slice = kSlice;
    if (deadline) {
      // Rounded up, so 0.3 ms left still waits 1 ms instead of counting as expired. With 120 ms
      // left the slices are 50, 50 and 20.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now());
      if (left.count() <= 0) return 0;
      slice = std::min(slice, left);
    }
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    // poll also reports a hang-up or pipe error here without being asked; the read or write that
    // follows then finds out which it is.
    if (ready > 0) return 1;
  }
}

std::string os_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

void warn(std::string_view message) { VELK_LOG_WARN(kLogTarget, std::string(message)); }

}  // namespace

// The number is kept beside the category, so an error filed under "Other" can still be told apart
// in the log.
IoError io_error_from_errno(int error) {
  std::string kind;
  switch (error) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EPIPE: kind = "BrokenPipe"; break;
    case EINVAL: kind = "InvalidInput"; break;
    case EINTR: kind = "Interrupted"; break;
    case ETIMEDOUT: kind = "TimedOut"; break;
    case EEXIST: kind = "AlreadyExists"; break;
    case EAGAIN: kind = "WouldBlock"; break;
    case ENOMEM: kind = "OutOfMemory"; break;
    case ENOTDIR: kind = "NotADirectory"; break;
    case EISDIR: kind = "IsADirectory"; break;
    case ECONNREFUSED: kind = "ConnectionRefused"; break;
    case ECONNRESET: kind = "ConnectionReset"; break;
    default: kind = "Other"; break;
  }
  return IoError{std::move(kind), error};
}

IoError io_error(std::string kind) { return IoError{std::move(kind), std::nullopt}; }

// ---- Worker ----

Worker::Worker(Worker&& other) noexcept
    : last_used(other.last_used),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffer_(other.buffer_),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

// The current child is ended and its pipes closed before the new values arrive, otherwise both
// would leak. Without the self check, assigning a worker to itself would kill its own child.
Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    release();
    last_used = other.last_used;
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    // The bytes are copied at the same positions, so the moved begin_ and end_ offsets still point
    // at the unread output.
    buffer_ = other.buffer_;
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

Worker::~Worker() { release(); }

void Worker::release() {
  if (pid_ > 0 && !reaped_) {
    // Not yet reaped, so the identifier cannot belong to anyone else.
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait collects the child; retrying after a signal
    // keeps it from staying behind as a zombie.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // Cleared so that a second release, as by the destructor, finds nothing to close or kill.
  in_ = out_ = -1;
  pid_ = -1;
}

std::optional<pid_t> Worker::pid() const {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  return pid_;
}

std::expected<bool, IoError> Worker::has_exited() {
  // A worker without a process, such as one moved from, counts as ended.
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(io_error_from_errno(errno));
  if (r == 0) return false;
  // Once reaped, the system may give the number to another process, so this flag keeps release
  // from killing a stranger.
  reaped_ = true;
  return true;
}

// Checks every 5 ms without blocking in waitpid. The status is looked at before the time, so even
// a wait of zero gives one real answer.
Worker::ExitState Worker::wait_exit(std::chrono::milliseconds wait) {
  const auto end = Steady::now() + wait;
  while (true) {
    if (pid_ <= 0) return ExitState{ExitKind::wait_failed, 0, io_error_from_errno(ECHILD)};
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ExitState{ExitKind::wait_failed, 0, io_error_from_errno(errno)};
    if (r > 0) {
      reaped_ = true;
      if (WIFEXITED(status)) return ExitState{ExitKind::exited, WEXITSTATUS(status), {}};
      return ExitState{ExitKind::signalled, 0, {}};
    }
    if (Steady::now() >= end) return ExitState{ExitKind::running, 0, {}};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// On failure part of data may already be in the pipe, and the error does not say how much.
std::expected<void, IoError> Worker::write_all(std::string_view data, Deadline deadline,
                                               std::stop_token stop) {
  if (in_ < 0) return std::unexpected(io_error_from_errno(EPIPE));
  while (!data.empty()) {
    int ready = wait_ready(in_, POLLOUT, deadline, stop);
    if (ready == -1) return std::unexpected(io_error("Interrupted"));
    if (ready == 0) return std::unexpected(io_error("WriteZero"));
    if (ready == -2) return std::unexpected(io_error_from_errno(errno));
    ssize_t n = ::write(in_, data.data(), std::min<std::size_t>(data.size(), 65536));
    if (n < 0) {
      // Going round again passes through wait_ready, so a stop or a passed deadline is still
      // noticed.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return std::unexpected(io_error("WriteZero"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, IoError> Worker::fill(Deadline deadline, std::stop_token stop) {
  // A missing pipe reads as the end of output.
  if (out_ < 0) return 0;
  // An emptied buffer starts again at the front. Otherwise end_ would reach the buffer's size, the
  // read would ask for zero bytes, and its 0 would look like the end of output.
  if (begin_ == end_) begin_ = end_ = 0;
  while (true) {
    int ready = wait_ready(out_, POLLIN, deadline, stop);
    if (ready == -1) return std::unexpected(io_error("Interrupted"));
    if (ready == 0) return std::unexpected(io_error("TimedOut"));
    if (ready == -2) return std::unexpected(io_error_from_errno(errno));
    ssize_t n = ::read(out_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    end_ += static_cast<std::size_t>(n);
    return static_cast<std::size_t>(n);
  }
}

// Buffered bytes go first, and the pipe is read only when they run out. For n = 4 with 3 bytes
// buffered, it takes 3, refills, takes 1 and leaves the rest for the next call. On failure the
// bytes already taken are lost with out.
std::expected<std::string, IoError> Worker::read_exact(std::size_t n, Deadline deadline,
                                                       std::stop_token stop) {
  std::string out;
  while (out.size() < n) {
    if (begin_ == end_) {
      auto got = fill(deadline, stop);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(io_error("UnexpectedEof"));
    }
    std::size_t take = std::min(n - out.size(), end_ - begin_);
    out.append(buffer_.data() + begin_, take);
    begin_ += take;
  }
  return out;
}

// Refills at most once, so the part returned may lack its line feed and the caller has to check
// for one. With "ab\ncd" buffered, max 10 gives "ab\n" and returns 3, while max 2 gives "ab".
// There is no deadline here; only a stop ends the wait on a silent worker.
std::expected<std::size_t, IoError> Worker::read_line_part(std::string& out, std::size_t max,
                                                           std::stop_token stop) {
  if (begin_ == end_) {
    auto got = fill(std::nullopt, stop);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(io_error("UnexpectedEof"));
  }
  std::string_view available(buffer_.data() + begin_, end_ - begin_);
  std::size_t take = std::min(max, available.size());
  auto newline = available.substr(0, take).find('\n');
  if (newline != std::string_view::npos) take = newline + 1;
  out.append(available.substr(0, take));
  begin_ += take;
  return take;
}

// ---- starting ----

std::expected<std::filesystem::path, IoError> executable_folder() {
  std::error_code ec;
  // This link names the running executable whatever the current folder is.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  if (!self.has_parent_path() || self.parent_path().empty())
    return std::unexpected(io_error("InvalidInput"));
  return self.parent_path();
}

std::expected<Worker, IoError> spawn_from(const std::filesystem::path& folder) {
  // Writing to a worker that has died must come back as EPIPE, not end this process by signal.
  velk::ignore_sigpipe_once();
  const std::filesystem::path program = folder / kWorkerExecutable;
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of this and other children. A stray copy of the
  // writing end would keep the worker from ever seeing the end of its input.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(io_error_from_errno(errno));
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(to_child[0]);
    ::close(to_child[1]);
    return std::unexpected(io_error_from_errno(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 0 and 1 do not carry close-on-exec, so they survive into the
  // worker.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string folder_text = folder.string();
  posix_spawn_file_actions_addchdir_np(&actions, folder_text.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigemptyset(&empty);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default for the
  // worker. The empty mask likewise keeps it from inheriting signals blocked in the calling
  // thread.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags the two sets above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string arg0 = program.string();
  std::string arg1 = "--session";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* envp[] = {nullptr};  // the worker gets nothing from the shell's environment

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence rc below.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp);
  // The child's pipe ends are closed here too, on success and failure alike. If this process kept
  // the writing end of the output pipe, it would never see that output end.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::unexpected(io_error_from_errno(rc));
  }
  // From here the Worker owns the process and both descriptors, and its destructor cleans them up.
  Worker worker;
  worker.pid_ = pid;
  worker.in_ = to_child[1];
  worker.out_ = from_child[0];
  worker.last_used = velk::Clock::steady().now();
  return worker;
}

std::expected<Worker, IoError> spawn() {
  auto folder = executable_folder();
  if (!folder) return std::unexpected(folder.error());
  return spawn_from(*folder);
}

// ---- receipts and records ----

std::optional<std::string> worker_receipt_failure(std::string_view r) {
  const std::string invalid = "invalid-worker-reply";
  // Also guards the indexing of r[0] to r[3] below.
  if (r.size() != 4) return invalid;
  if (r == "OK\n\n") return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"DNS\n", "dns"},     {"TLS\n", "tls"},          {"TMO\n", "timeout"}, {"NET\n", "network"},
      {"INI\n", "mcp-initialize"}, {"RPC\n", "mcp-call"}, {"URL\n", "endpoint"}};
  for (const auto& [bytes, reason] : kCodes)
    if (r == bytes) return std::string(reason);
  // A 4xx or 5xx status passes as its digits: "503\n" gives "503", while "302\n" is an invalid
  // reply.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if ((r[0] == '4' || r[0] == '5') && digit(r[1]) && digit(r[2]) && r[3] == '\n')
    return std::string(r.substr(0, 3));
  return invalid;
}

void log_worker_io(std::string_view stage, const IoError& error) {
  VELK_LOG_WARN(kLogTarget, "[desktop-mcp] " + std::string(stage) + " failed kind=" + error.kind +
                                " os_code=" + os_code_text(error.os_code));
}

void log_pipe_failure(Worker& worker, std::string_view stage, const IoError& error) {
  log_worker_io(stage, error);
  // A broken pipe often means the worker is just ending, so a short wait lets the log tell how.
  auto state = worker.wait_exit(kExitWait);
  switch (state.kind) {
    case Worker::ExitKind::running:
      warn("[desktop-mcp] worker still running after pipe failure");
      break;
    case Worker::ExitKind::wait_failed:
      log_worker_io("wait", state.error);
      break;
    case Worker::ExitKind::signalled:
      warn("[desktop-mcp] worker terminated without an exit code");
      break;
    case Worker::ExitKind::exited: {
      char hex[16];
      // Exit code 3 is logged as exit_hex=0x00000003.
      std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(state.code));
      warn("[desktop-mcp] worker exit_code=" + std::to_string(state.code) + " exit_hex=0x" + hex);
      break;
    }
  }
}

// ---- MCP ----

std::optional<std::string> mcp_request_line(const McpJob& job) {
  try {
    // velk::Json keeps object members in ascending key order, as the worker expects.
    velk::Json mcp = velk::Json::object();
    mcp["arguments"] = job.arguments;
    mcp["endpoint"] = job.endpoint;
    // A job without a name still sends the member, as null.
    mcp["name"] = job.name ? velk::Json(*job.name) : velk::Json();
    mcp["operationOnly"] = job.operation_only;
    mcp["ticket"] = job.ticket;
    velk::Json request = velk::Json::object();
    request["mcp"] = std::move(mcp);
    request["mcpCaPem"] = nullptr;
    request["operation"] = "desktop-mcp";
    return velk::to_json_text(request) + "\n";
  } catch (...) {
    // An exception while building or encoding the request becomes a plain failure of this job.
    return std::nullopt;
  }
}

bool call_mcp(const McpJob& job, const velk::Url& /*service*/, std::optional<Worker>& slot,
              const std::filesystem::path& worker_folder, std::chrono::milliseconds receipt_deadline,
              std::stop_token stop) {
  // Both endpoint checks come before the spawn, so a refused job starts no process.
  auto endpoint = velk::Url::parse(job.endpoint);
  if (!endpoint) {
    warn("[desktop-mcp] endpoint invalid");
    return false;
  }
  if (endpoint->scheme() != "https") {
    warn("[desktop-mcp] endpoint scheme rejected");
    return false;
  }
  if (!slot) {
    auto started = worker_folder.empty() ? spawn() : spawn_from(worker_folder);
    if (!started) {
      log_worker_io("spawn", started.error());
      return false;
    }
    VELK_LOG_INFO(kLogTarget, "[desktop-mcp] worker started");
    slot.emplace(std::move(*started));
  }
  auto line = mcp_request_line(job);
  if (!line) {
    warn("[desktop-mcp] worker request encoding failed");
    return false;
  }
  // A worker that stops reading its input holds the job no longer than one that never answers.
  auto written = slot->write_all(*line, Steady::now() + receipt_deadline, stop);
  // Tested before the result, so a stopped job leaves no failure record and skips the wait in
  // log_pipe_failure.
  if (stop.stop_requested()) return false;
  if (!written) {
    log_pipe_failure(*slot, "stdin", written.error());
    return false;
  }
  // The receipt gets its own deadline, counted from here. With 110 s and a write that took 20 s,
  // it may arrive until 130 s after the write began.
  auto receipt = slot->read_exact(4, Steady::now() + receipt_deadline, stop);
  if (stop.stop_requested()) return false;
  if (!receipt) {
    // A timeout says nothing about the process having ended, so it is logged without waiting for
    // an exit.
    if (receipt.error().kind == "TimedOut") {
      warn("[desktop-mcp] worker reply deadline exceeded");
    } else {
      log_pipe_failure(*slot, "stdout", receipt.error());
    }
    return false;
  }
  // The reason is a fixed word or three digits, so raw worker output does not reach the log.
  if (auto reason = worker_receipt_failure(*receipt)) {
    warn("[desktop-mcp] worker failed reason=" + *reason);
    return false;
  }
  return true;
}

}  // namespace rivuzov::cloud_model
