#pragma once
// HTTP(S) on libcurl. Each client is built for its purpose with its own time
// limits; no client follows redirects. TLS is verified against the operating
// system's trust store, always. The proxy is the system's (GLib's resolver,
// which honours the *_proxy variables as the web view does).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "velk/base/result.h"

namespace velk {
class BytePipe;
}

namespace velk::http {

struct Header {
  std::string name;   // lower case on responses
  std::string value;
  bool sensitive = false;  // never logged
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30000};    // whole exchange; 0 = none
  std::chrono::milliseconds connect_timeout{10000};
  std::string user_agent;                            // empty: none sent
  std::size_t max_response_bytes = 16u << 20;        // larger bodies fail, kept or streamed; 0 = none
  bool https_only = false;                           // other schemes are refused before sending
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;                       // used when body_pipe is null
  std::shared_ptr<BytePipe> body_pipe;    // streamed body (chunked) read until its end
  std::stop_token stop;                   // cancels the transfer
  // Optional: called once with the status and headers as soon as the response
  // head has arrived, before the first body chunk; return false to abort.
  // Lets a streaming caller act on the status before the body ends.
  std::function<bool(int status, const std::vector<Header>& headers)> on_head;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;  // empty when on_body streamed it
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
};

enum class ErrorKind { connect, timeout, tls, cancelled, too_large, protocol, other };
struct Error {
  ErrorKind kind;
  std::string message;  // libcurl's text, with no header or body content
};
std::string_view to_string(ErrorKind kind);  // "connect", "timeout", ...

// Called with response body chunks as they arrive; return false to abort
// (an ErrorKind::cancelled error).
using BodySink = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Any status is a response (a 3xx is not followed). A streamed request body
  // is read from body_pipe until its writer closes it; when the exchange ends
  // early the pipe's read side is closed, so its writer never blocks forever.
  std::expected<Response, Error> send(const Request& request) const;
  // Like send, but the body goes to sink as it arrives (not kept in Response::body).
  std::expected<Response, Error> send_streaming(const Request& request, const BodySink& sink) const;

  const ClientOptions& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::http
