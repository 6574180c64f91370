/*
 * Opens a TCP socket on the loopback interface, hands out its connections one at a time, reads one
 * request line from each and sends back a fixed reply. LoopbackListener::accept never blocks, so
 * its caller polls it and can do other checks in between. Each connection it yields owns its
 * descriptor: read_request_line comes first, then reply_and_close, which leaves the object empty.
 * In both classes a descriptor of -1 means nothing is owned; moves leave that value behind, so
 * each descriptor is closed once.
 */
#include "provider_oauth/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace velk::provider_oauth {
namespace {

std::string os_error(int code) { return std::system_category().message(code); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Valid UTF-8, with every invalid byte replaced by U+FFFD.
std::string make_valid_utf8(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const gchar* end = nullptr;
    if (g_utf8_validate_len(text.data(), text.size(), &end)) {
      out.append(text);
      break;
    }
    // GLib sets end to the first byte it rejects. For "a", 0xFF, "b", good is 1: "a" is copied,
    // U+FFFD stands for the bad byte, and the scan resumes at "b". An embedded NUL is rejected too
    // and so is replaced.
    std::size_t good = static_cast<std::size_t>(end - text.data());
    out.append(text.substr(0, good));
    out.append("\xEF\xBF\xBD");
    text.remove_prefix(good + 1);
  }
  return out;
}

}  // namespace

CallbackConnection::CallbackConnection(CallbackConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

CallbackConnection& CallbackConnection::operator=(CallbackConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or the assignment would leak it. The self-check
    // above keeps a self-move from closing a live connection.
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CallbackConnection::~CallbackConnection() { close_fd(fd_); }

Result<std::string> CallbackConnection::read_request_line(std::chrono::milliseconds limit) {
  int flags = ::fcntl(fd_, F_GETFL);
  // Makes the socket blocking, so that the sends in reply_and_close wait for buffer space instead
  // of failing with EAGAIN.
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(os_error(errno));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, kCallbackBufferBytes> buffer;
  std::size_t filled = 0;
  while (true) {
    // Worked out anew on each pass, so a client that sends one byte at a time cannot stretch the
    // limit. Less than a whole millisecond left rounds to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("Sign-in callback timed out.");
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (ready == 0) return fail("Sign-in callback timed out.");
    // The space left is never zero here, since a full buffer returns below. A zero-length recv
    // would return 0 and be taken for a closed connection.
    ssize_t got = ::recv(fd_, buffer.data() + filled, buffer.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error(errno));
    }
    if (got == 0) return fail("Incomplete sign-in callback.");
    std::string_view fresh(buffer.data() + filled, static_cast<std::size_t>(got));
    std::size_t lf = fresh.find('\n');
    if (lf != std::string_view::npos) {
      // Only the fresh bytes are searched, but the line starts at the buffer's beginning. With
      // "GET /a" (6 bytes) held and " HTTP/1.1\r\n" arriving, lf is 10, the line is 16 bytes, and
      // 15 once the '\r' is gone.
      std::string_view line(buffer.data(), filled + lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return make_valid_utf8(line);
    }
    filled += static_cast<std::size_t>(got);
    if (filled == buffer.size()) return fail("Sign-in callback is too large.");
  }
}

Result<void> CallbackConnection::reply_and_close(std::string_view reply) {
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole process.
    ssize_t n = ::send(fd_, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int code = errno;
      close_fd(fd_);
      return fail(os_error(code));
    }
    sent += static_cast<std::size_t>(n);
  }
  // Closing with unread request bytes would reset the connection and a browser
  // could lose the reply; drain what has already arrived first.
  ::shutdown(fd_, SHUT_WR);
  std::array<char, 4096> sink;
  while (::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  close_fd(fd_);
  return {};
}

Result<LoopbackListener> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 asks the system for a free port; getsockname below writes the real one back into
  // address, in network byte order.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int flags = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
      ::listen(fd, 16) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0 ||
      (flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int code = errno;
    ::close(fd);
    return fail(os_error(code));
  }
  return LoopbackListener(fd, ntohs(address.sin_port));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close_fd(fd_); }

Result<std::optional<CallbackConnection>> LoopbackListener::accept() {
  while (true) {
    // The accepted socket is close-on-exec, so programs started meanwhile do not inherit it and
    // hold the browser's connection open.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<CallbackConnection>(CallbackConnection(fd));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<CallbackConnection>();
    return fail(os_error(errno));
  }
}

}  // namespace velk::provider_oauth
