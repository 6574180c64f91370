/*
 * Starts Xvfb as a child process and learns its display number through a pipe: the server gets the
 * write end with -displayfd, and the constructor reads characters from the other end until a
 * newline. The destructor terminates the child and reaps it.
 */
#include "velk/test/private_display.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk::test {

PrivateDisplay::PrivateDisplay() {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string fd = std::to_string(fds[1]);
  std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the pipe would keep a writer after an early exit of the server, read()
  // would never report end of file, and the loop would run its full 60 s.
  close(fds[1]);
  // The server writes its display number once it accepts clients.
  std::string number;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    // "7" and a newline give ":7"; an end of file before the newline leaves name_ empty.
    if (c == '\n') {
      name_ = ":" + number;
      break;
    }
    number += c;
  }
  close(fds[0]);
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

}  // namespace velk::test
