#pragma once
// The one-shot HTTP listener on 127.0.0.1 that receives Google's redirect.
// Only the request line of a callback is read; the rest of the request is of
// no interest and is dropped with the connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::provider_oauth {

// An accepted callback connection; closed when dropped.
class CallbackConnection {
 public:
  explicit CallbackConnection(int fd) : fd_(fd) {}
  CallbackConnection(CallbackConnection&& other) noexcept;
  CallbackConnection& operator=(CallbackConnection&& other) noexcept;
  ~CallbackConnection();

  // Reads into an 8,192-byte buffer until a line feed arrives, `limit` in all,
  // and returns the request line (invalid UTF-8 replaced, line end removed).
  Result<std::string> read_request_line(std::chrono::milliseconds limit);
  // Writes the whole reply, then closes the connection.
  Result<void> reply_and_close(std::string_view reply);

 private:
  int fd_ = -1;
};

class LoopbackListener {
 public:
  // A non-blocking listener on 127.0.0.1 with a port chosen by the system.
  static Result<LoopbackListener> open();

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  int port() const { return port_; }
  // A waiting connection; nullopt when none is waiting; an error text otherwise.
  Result<std::optional<CallbackConnection>> accept();

 private:
  LoopbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

inline constexpr std::size_t kCallbackBufferBytes = 8192;

}  // namespace velk::provider_oauth
