#pragma once
// The real rivuzov as a child process for end-to-end tests: its own data,
// state and configuration folders, pointed at a deployment, driven through
// its test control socket.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "velk/base/json.h"
#include "velk/base/result.h"

namespace rivuzov::e2e {

// Temporary folders for one user of the shell; removed when dropped.
class UserFolders {
 public:
  UserFolders();
  ~UserFolders();
  UserFolders(const UserFolders&) = delete;
  UserFolders& operator=(const UserFolders&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  // A bundle identifier of this user's own (data/<it>/...).
  const std::string& bundle_id() const { return bundle_id_; }
  std::filesystem::path identity_file() const;  // data/<bundle id>/cloud-deployment.json
  std::filesystem::path log_file() const { return root_ / "rivuzov.log"; }  // standard error of every copy
  std::string log() const;

 private:
  std::filesystem::path root_;
  std::string bundle_id_;
};

// How to start a copy other than the plain rivuzov of this build.
struct Launch {
  std::filesystem::path program;             // empty: this build's rivuzov
  std::map<std::string, std::string> env;    // set in its environment as well
};

class ShellProcess {
 public:
  // Starts rivuzov for that deployment; the control socket lives in the folders.
  static velk::Result<ShellProcess> start(const UserFolders& folders, const std::string& deployment,
                                          const Launch& launch = {});
  ShellProcess(ShellProcess&& other) noexcept;
  ShellProcess& operator=(ShellProcess&&) = delete;
  ~ShellProcess();  // SIGKILL and reap when still running

  pid_t pid() const { return pid_; }
  // One control request (see cloud_client/test_control.h); an error when the
  // socket is not there or gives no answer.
  velk::Result<velk::Json> control(const velk::Json& request) const;
  velk::Result<velk::Json> eval(const std::string& script) const;
  // Waits until control answers at all (the setup step has run).
  bool wait_ready(std::chrono::seconds limit) const;
  // The exit code once the process ended within limit.
  std::optional<int> wait_exit(std::chrono::seconds limit);
  bool running();

  // Starts a second copy with the same folders and deployment; its exit code.
  static std::optional<int> run_second_copy(const UserFolders& folders, const std::string& deployment,
                                            std::chrono::seconds limit);

 private:
  ShellProcess(pid_t pid, std::filesystem::path socket) : pid_(pid), socket_(std::move(socket)) {}
  static velk::Result<pid_t> spawn(const UserFolders& folders, const std::string& deployment,
                                   const Launch& launch = {});
  pid_t pid_ = -1;
  std::filesystem::path socket_;
  std::optional<int> exit_code_;
};

// Polls check every 50 ms until it is true or limit passes.
template <class F>
bool eventually(F check, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace rivuzov::e2e
