#pragma once
// The worker process (`velk-model-worker`, beside the shell's executable) and
// the MCP side of the channel.
//
// A Worker owns one child process: its input pipe, a buffered reader over its
// output, and the instant it was last used. Dropping it kills the process if
// it still runs and always reaps it.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud_model/job_protocol.h"
#include "velk/base/clock.h"
#include "velk/base/url.h"

namespace rivuzov::cloud_model {

inline constexpr std::string_view kWorkerExecutable = "velk-model-worker";
inline constexpr std::chrono::seconds kReceiptDeadline{110};
inline constexpr std::chrono::milliseconds kExitWait{500};

// An input/output error: its category ("NotFound", "BrokenPipe", "UnexpectedEof",
// ...) and the operating system's error number when there is one.
struct IoError {
  std::string kind;
  std::optional<int> os_code;
};
IoError io_error_from_errno(int error);
IoError io_error(std::string kind);  // no operating-system number

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Worker {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  Worker(Worker&& other) noexcept;
  Worker& operator=(Worker&& other) noexcept;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker();

  // The process identifier while the process has not been reaped.
  std::optional<pid_t> pid() const;

  // Whether the process has ended (it is reaped then); an error when the
  // operating system cannot tell.
  std::expected<bool, IoError> has_exited();

  // Writes all of data; WriteZero when the pipe takes nothing until the
  // deadline, Interrupted when stopped.
  std::expected<void, IoError> write_all(std::string_view data, Deadline deadline = std::nullopt,
                                         std::stop_token stop = {});
  // Exactly n bytes; UnexpectedEof when the output ends first, TimedOut at the
  // deadline, Interrupted when stopped.
  std::expected<std::string, IoError> read_exact(std::size_t n, Deadline deadline = std::nullopt,
                                                 std::stop_token stop = {});
  // Output bytes already read from the pipe and not yet taken.
  std::size_t buffered() const { return end_ - begin_; }
  // Appends to out the next bytes of output up to and including a line feed,
  // at most max bytes; returns how many. UnexpectedEof at the end of output.
  std::expected<std::size_t, IoError> read_line_part(std::string& out, std::size_t max,
                                                     std::stop_token stop = {});

  // How the process ended, waiting at most `wait` for it.
  enum class ExitKind { running, exited, signalled, wait_failed };
  struct ExitState {
    ExitKind kind;
    int code = 0;        // exit code when exited
    IoError error;       // when wait_failed
  };
  ExitState wait_exit(std::chrono::milliseconds wait);

  velk::Clock::time_point last_used;

 private:
  friend std::expected<Worker, IoError> spawn_from(const std::filesystem::path& folder);
  Worker() = default;
  void release();
  // Refills the buffer once; 0 at the end of output.
  std::expected<std::size_t, IoError> fill(Deadline deadline, std::stop_token stop);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0, end_ = 0;
};

// The folder of the running executable.
std::expected<std::filesystem::path, IoError> executable_folder();

// Starts `velk-model-worker` from folder: argument "--session", working folder
// `folder`, empty environment, piped input and output, standard error discarded.
std::expected<Worker, IoError> spawn_from(const std::filesystem::path& folder);
// The same from the folder of the running executable.
std::expected<Worker, IoError> spawn();

// The failure reason of a receipt, or nullopt for success.
std::optional<std::string> worker_receipt_failure(std::string_view receipt);

// One Warn record: "[desktop-mcp] <stage> failed kind=<kind> os_code=<Some(n)|None>".
void log_worker_io(std::string_view stage, const IoError& error);
// log_worker_io, then up to 500 ms for the process to end and a record of how it ended.
void log_pipe_failure(Worker& worker, std::string_view stage, const IoError& error);

// The one line (with its line feed) written for an MCP job.
std::optional<std::string> mcp_request_line(const McpJob& job);

// Runs one MCP job through the worker in slot (started when empty, left in
// the slot either way). worker_folder: where the worker executable lives
// (empty: beside the running executable). A stop ends the wait for the
// receipt with failure and no record.
bool call_mcp(const McpJob& job, const velk::Url& service, std::optional<Worker>& slot,
              const std::filesystem::path& worker_folder = {},
              std::chrono::milliseconds receipt_deadline = kReceiptDeadline, std::stop_token stop = {});

}  // namespace rivuzov::cloud_model
