#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 (ephemeral port) for tests: one thread
// per connection, a bounded number of connections, request bodies read whole
// (Content-Length or chunked) before the handler runs. Keep-alive is off unless
// asked for. Every request is recorded before its handler runs. The destructor
// stops the server: stalled handlers are woken, open connections are shut down
// and every thread is joined.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velk/test/test_pki.h"

namespace velk::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before '?'
  std::string query;   // after '?', without it
  HeaderList headers;  // names in lower case, in arrival order
  std::string body;    // de-chunked
  bool chunked = false;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
};

class TestResponder {
 public:
  // A whole response; adds content-length (unless given) and, without
  // keep-alive, "connection: close".
  void respond(int status, const HeaderList& headers = {}, std::string_view body = {});
  // Status and headers of a chunked response; then chunk() ... finish().
  void start(int status, const HeaderList& headers = {});
  bool chunk(std::string_view data);  // false once the client is gone
  void finish();                      // the last (empty) chunk
  // Sends bytes as they stand (for malformed responses); false once the client is gone.
  bool write_raw(std::string_view bytes);
  // Blocks until the client goes away or the server stops; sends nothing.
  void stall();
  // Drops the connection at once, without a response.
  void close();

  bool client_gone() const { return gone_; }
  bool responded() const { return started_; }

  struct Conn;  // the server's connection state; opaque to handlers

 private:
  friend class TlsServer;
  TestResponder(Conn& conn, bool keep_alive) : conn_(conn), keep_alive_(keep_alive) {}
  bool send(std::string_view bytes);
  Conn& conn_;
  bool keep_alive_;
  bool started_ = false, chunked_ = false, gone_ = false;
};

using Handler = std::function<void(const TestRequest&, TestResponder&)>;

struct TlsServerOptions {
  // Empty: a leaf for 127.0.0.1 and localhost from TestPki::shared().
  std::optional<CertFiles> cert;
  bool keep_alive = false;
  std::size_t max_connections = 64;              // at once; more are closed at once
  std::size_t max_requests_per_connection = 100;  // with keep-alive
  std::size_t max_body_bytes = 64u << 20;
  std::chrono::milliseconds io_timeout{30000};    // an idle client is dropped after this
};

class TlsServer {
 public:
  explicit TlsServer(Handler handler, TlsServerOptions options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" + path
  std::string url(std::string_view path = "/") const;
  // "https://<host>:<port>" + path, for the test host names of velk-testenv
  std::string url_for(std::string_view host, std::string_view path = "/") const;

  std::vector<TestRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const { return connections_seen_; }  // TCP connections accepted
  std::size_t handshake_failures() const { return handshake_failures_; }

  // Idempotent; the destructor calls it.
  void stop();

 private:
  friend class TestResponder;
  struct Impl;
  void accept_loop();
  void serve(TestResponder::Conn& conn);

  Handler handler_;
  TlsServerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_seen_{0}, handshake_failures_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<TestRequest> requests_;
  std::thread acceptor_;
};

// A TCP listener on 127.0.0.1 that never accepts and never speaks: connections
// complete in the kernel's backlog and then hang, which is what a client's
// connect/handshake time limit is for.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velk::test
