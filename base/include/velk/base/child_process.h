#pragma once
// A child process with piped standard input and output, killed when dropped.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "velk/base/result.h"

namespace velk {

// Makes writes to a pipe whose reader has exited fail with EPIPE instead of
// ending the process (only when SIGPIPE still has its default action). Every
// spawner of piped children calls it; children get the default back.
void ignore_sigpipe_once();

class ChildProcess {
 public:
  // Starts program with args; stdin and stdout are pipes, stderr is inherited
  // unless quiet. The environment is inherited; the working folder is "/".
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, bool quiet_stderr = false);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // SIGKILL and reap

  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  pid_t pid() const { return pid_; }
  void kill();  // SIGKILL and reap now
  bool alive();

  // Whole writes / reads on the pipes (EINTR handled; SIGPIPE never raised).
  bool write_all(std::string_view data);
  // Reads exactly n bytes, or fewer at end of file / error / deadline (ms, -1 = none).
  std::string read_exact(std::size_t n, int timeout_ms = -1);
  // Reads one line without its "\n"; nullopt at end of file, error or deadline,
  // or when the line exceeds max_bytes.
  std::optional<std::string> read_line(std::size_t max_bytes, int timeout_ms = -1);

 private:
  ChildProcess() = default;
  void reap(bool kill_first);
  void close_pipes();
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::string pending_;  // bytes read past the last line
};

}  // namespace velk
