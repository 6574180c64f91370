/*
 * Lets one copy of the program run per user and identifier, with a bound abstract Unix socket as
 * the lock. claim either binds the socket and starts a thread that serves later launches, or
 * connects to the copy that holds it, sends "activate" and waits for "ok". The handler set by
 * on_second_launch runs on that serving thread, and a mutex guards it because it can be replaced
 * while launches arrive.
 */
#include "velk/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace velk::shell {
namespace {

// An abstract socket vanishes with its owner, so a crashed copy never leaves a
// stale lock behind.
sockaddr_un address_for(std::string_view identifier, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "velk-instance-" + std::to_string(getuid()) + "-" + std::string(identifier);
  // sun_path[0] stays zero, which marks the name as abstract, and len counts just the bytes used,
  // since no zero byte ends such a name. With the 108-byte sun_path of Linux the name is cut to
  // 106 bytes.
  name.resize(std::min(name.size(), sizeof(addr.sun_path) - 2));
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

// Reads one short line with a time limit; "" on failure.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  // 64 bytes without a newline count as a failure, so a peer cannot make the string grow without
  // end.
  while (line.size() < 64) {
    if (!wait_fd(fd, POLLIN, timeout_ms)) return {};
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Tells the running copy about this launch; true when it answered.
bool notify_owner(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  if (ok) {
    send_all(fd, "activate\n");
    // The owner answers after its handler has returned, so this wait also has to cover the
    // handler's work.
    ok = read_line(fd, 10000) == "ok";
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct SingleInstance::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::mutex mutex;
  std::function<void()> handler;

  void serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake pipe is tested before accept, so shutdown wins over a waiting launch.
      if (r < 0 || fds[1].revents) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred cred{};
      socklen_t clen = sizeof cred;
      // Abstract sockets have no file permissions, so other users can connect too; the kernel's
      // record of the peer's uid decides who is heard.
      bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && cred.uid == getuid();
      if (same_user && read_line(fd, 2000) == "activate") {
        std::function<void()> h;
        {
          // The handler is copied and then called without the lock, so it may itself call
          // on_second_launch without a deadlock.
          std::lock_guard lock(mutex);
          h = handler;
        }
        if (h) h();
        send_all(fd, "ok\n");
      }
      ::close(fd);
    }
  }

  ~State() {
    if (thread.joinable()) {
      char c = 1;
      // One byte in the pipe ends the poll in serve. The join must come before the descriptors
      // close, because the thread still uses them.
      [[maybe_unused]] auto n = ::write(wake[1], &c, 1);
      thread.join();
    }
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }
};

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(std::string_view identifier) {
  socklen_t len = 0;
  sockaddr_un addr = address_for(identifier, len);
  // A few rounds cover the window in which the owner is starting or just ended.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("single instance: socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 8) != 0) {
        ::close(fd);
        return fail(std::string("single instance: listen: ") + std::strerror(errno));
      }
      auto self = std::unique_ptr<SingleInstance>(new SingleInstance());
      self->state_ = std::make_shared<State>();
      self->state_->listen_fd = fd;
      if (::pipe2(self->state_->wake, O_CLOEXEC) != 0)
        return fail(std::string("single instance: pipe: ") + std::strerror(errno));
      self->state_->thread = std::thread([s = self->state_.get()] { s->serve(); });
      return self;
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return fail(std::string("single instance: bind: ") + std::strerror(err));
    // A null pointer inside a successful Result means that another copy is running and has
    // answered this launch.
    if (notify_owner(addr, len)) return std::unique_ptr<SingleInstance>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("single instance: another copy holds the lock but does not answer");
}

SingleInstance::~SingleInstance() = default;

void SingleInstance::on_second_launch(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

}  // namespace velk::shell
