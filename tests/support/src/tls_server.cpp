/*
 * Runs a threaded TLS server that hands parsed requests to a test's handler. accept_loop() polls
 * the listening socket and an eventfd, and gives each admitted connection a Conn and a thread in
 * serve(), which does the handshake, parses with read_request(), records the request and calls the
 * handler with a TestResponder writing to the same SSL object. mutex_ guards the connection list
 * and the recorded requests. stop() wakes the acceptor, shuts the sockets down to unblock their
 * threads, then joins; a served connection's descriptor is closed only after its thread has ended.
 */
#include "velk/test/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace velk::test {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velk::test::TlsServer: %s\n", what.c_str());
  std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// name must be given in lower case, since only the list's side is lowered.
bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == name; });
}

// Limit in bytes for the request line and headers together, and for a single line that has not
// ended yet.
constexpr std::size_t kMaxHead = 64 * 1024;

}  // namespace

// State of one connection. The list holds it by unique_ptr, so its address stays fixed while the
// connection's thread keeps a reference.
struct TestResponder::Conn {
  TlsServer* server = nullptr;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;  // bytes read ahead of the current parse position
  // Set by serve() for each request; respond() then keeps the content-length but leaves the body
  // out.
  bool head_request = false;
  // Set as the thread's last step, which tells reap() that a join will not block on a running
  // handler.
  std::atomic<bool> done{false};
  std::thread thread;

  // False covers a clean close, an error and an expired receive timeout alike; callers treat them
  // all as a client that went away.
  bool read_more() {
    char chunk[16384];
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // The next line (without CRLF) of at most max bytes.
  std::optional<std::string> line(std::size_t max) {
    // Bytes after the line stay in buffer, so a body or a further request that arrived in the same
    // read is kept for the next call. The limit is tested only while no line end is buffered.
    while (true) {
      auto pos = buffer.find("\r\n");
      if (pos != std::string::npos) {
        std::string out = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        return out;
      }
      if (buffer.size() > max || !read_more()) return std::nullopt;
    }
  }
  // Appends exactly n bytes to out, which lets successive chunks build up one body. On failure out
  // is unchanged.
  bool take(std::size_t n, std::string& out) {
    while (buffer.size() < n)
      if (!read_more()) return false;
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }
};

struct TlsServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int wake_fd = -1;
  std::list<std::unique_ptr<TestResponder::Conn>> conns;  // guarded by TlsServer::mutex_

  // Joins finished connections; the socket is closed only here, after its
  // thread is gone, so stop() never shuts down a reused descriptor.
  void reap(bool all) {
    // Runs with mutex_ held. Joining a done thread cannot deadlock, because it set the flag after
    // its last use of that mutex.
    for (auto it = conns.begin(); it != conns.end();) {
      if (all || (*it)->done) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
        ::close((*it)->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
};

std::optional<std::string> TestRequest::header(std::string_view name) const {
  // Only the wanted name is lowered here; read_request() stores names in lower case already.
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

// A failed write latches gone_, so later sends return false without touching the connection again.
bool TestResponder::send(std::string_view bytes) {
  if (gone_) return false;
  while (!bytes.empty()) {
    // SSL_write takes an int length, so large bodies go out in pieces of at most 1 MiB.
    int n = SSL_write(conn_.ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) {
      gone_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

static std::string head_text(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  return head;
}

void TestResponder::respond(int status, const HeaderList& headers, std::string_view body) {
  // The first response wins: the call does nothing after start(), write_raw(), stall() or close()
  // either.
  if (started_) return;
  started_ = true;
  std::string head = head_text(status, headers);
  // HTTP allows these statuses no body, so the body argument is dropped and no length is added.
  // For a HEAD request, respond(200, {}, "hello") sends "content-length: 5" and nothing after the
  // head.
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless && !has_header(headers, "content-length"))
    head += "content-length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive_ && !has_header(headers, "connection")) head += "connection: close\r\n";
  head += "\r\n";
  if (!bodiless && !conn_.head_request) head += body;
  send(head);
}

void TestResponder::start(int status, const HeaderList& headers) {
  if (started_) return;
  // chunked_ stays true until finish(), which is how serve() recognises a body that was left
  // unfinished.
  started_ = chunked_ = true;
  std::string head = head_text(status, headers);
  head += "transfer-encoding: chunked\r\n";
  if (!keep_alive_ && !has_header(headers, "connection")) head += "connection: close\r\n";
  head += "\r\n";
  send(head);
}

bool TestResponder::chunk(std::string_view data) {
  // An empty piece must not go out: a chunk of size zero would end the body.
  if (!chunked_ || data.empty()) return !gone_;
  char size[32];
  // The size is hexadecimal: 26 bytes are announced as "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return send(out);
}

void TestResponder::finish() {
  if (!chunked_) return;
  chunked_ = false;
  send("0\r\n\r\n");
}

bool TestResponder::write_raw(std::string_view bytes) {
  // Counts as a response, so serve() does not add a 500 after the raw bytes.
  started_ = true;
  return send(bytes);
}

void TestResponder::stall() {
  started_ = true;
  while (!gone_ && !conn_.server->stopping_) {
    pollfd p{conn_.fd, POLLIN | POLLRDHUP, 0};
    // Waiting in slices of 50 ms lets the loop notice stopping_ on a quiet connection.
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) {
      gone_ = true;
      break;
    }
    // Incoming bytes are read and dropped; left in the socket they would keep poll() returning at
    // once and the loop would spin.
    char sink[4096];
    if (SSL_read(conn_.ssl, sink, sizeof sink) <= 0) gone_ = true;
  }
}

// Shuts the socket down without a TLS close_notify. The descriptor itself stays open until the
// thread is joined, and gone_ makes serve() skip SSL_shutdown.
void TestResponder::close() {
  started_ = true;
  gone_ = true;
  ::shutdown(conn_.fd, SHUT_RDWR);
}

TlsServer::TlsServer(Handler handler, TlsServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });  // a client hanging up must not kill the test
  if (!options_.cert) options_.cert = TestPki::shared().issue();

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx) die("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, options_.cert->cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, options_.cert->key.c_str(), SSL_FILETYPE_PEM) != 1)
    die("cannot load certificate " + options_.cert->cert.string());

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname() writes the chosen one back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      // The kernel's largest queue: a burst of clients (dozens of channels
      // at once, under a sanitizer's slowdown) must wait in it for the
      // acceptor, not have their connection attempts dropped and retried
      // seconds later past their time limits.
      ::listen(impl_->listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) die("eventfd failed");
  // Started last, because the loop and the connection threads use the sockets and the context set
  // up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
  // Must come first: until every thread is joined, the descriptors and the context are in use.
  stop();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_fd);
  SSL_CTX_free(impl_->ctx);
}

std::string TlsServer::url(std::string_view path) const { return url_for("127.0.0.1", path); }

std::string TlsServer::url_for(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<TestRequest> TlsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TlsServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void TlsServer::stop() {
  // The exchange is atomic, so just one caller goes on to the teardown below.
  if (stopping_.exchange(true)) {
    if (acceptor_.joinable() && acceptor_.get_id() != std::this_thread::get_id()) acceptor_.join();
    return;
  }
  // Makes wake_fd readable, which ends the acceptor's poll(); that call has no timeout of its own.
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wake_fd, &one, sizeof one);
  {
    // Under this lock a new connection is either listed already and shut down here, or
    // accept_loop() sees stopping_ and closes it.
    std::lock_guard lock(mutex_);
    stop_cv_.notify_all();
    for (auto& c : impl_->conns)
      if (!c->done) ::shutdown(c->fd, SHUT_RDWR);
  }
  // The acceptor has to end before the list is taken, or it could still add a connection nobody
  // joins.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<TestResponder::Conn>> conns;
  {
    std::lock_guard lock(mutex_);
    conns.swap(impl_->conns);
  }
  // Joined without the lock: handlers may still record or read state.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void TlsServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{impl_->listen_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_seen_;
    // Held until c.thread is assigned, so stop() cannot find a listed connection whose thread is
    // not stored yet.
    std::lock_guard lock(mutex_);
    // Finished connections go first, so they do not count against max_connections.
    impl_->reap(false);
    if (impl_->conns.size() >= options_.max_connections || stopping_) {
      ::close(fd);
      continue;
    }
    // 1500 ms becomes 1 s and 500000 µs. The timeouts make a blocked SSL_read or SSL_write fail,
    // which ends the connection.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.io_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.io_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto conn = std::make_unique<TestResponder::Conn>();
    conn->server = this;
    conn->fd = fd;
    TestResponder::Conn& c = *conn;
    impl_->conns.push_back(std::move(conn));
    c.thread = std::thread([this, &c] {
      serve(c);
      c.done = true;
    });
  }
}

namespace {

// Reads one request; nullopt when the client went away or sent garbage
// (bad is then set, and a 400 is worth sending).
std::optional<TestRequest> read_request(TestResponder::Conn& conn, const TlsServerOptions& options,
                                        bool& bad, bool& expect_continue) {
  bad = false;
  expect_continue = false;
  TestRequest req;
  auto first = conn.line(kMaxHead);
  if (!first) return std::nullopt;
  // "GET /a?b=1 HTTP/1.1" splits at its first and last space into method "GET" and target
  // "/a?b=1", then path "/a" and query "b=1". With a single space both positions are equal and the
  // line is refused.
  auto sp1 = first->find(' ');
  auto sp2 = first->rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1 || first->compare(sp2 + 1, 7, "HTTP/1.") != 0) {
    bad = true;
    return std::nullopt;
  }
  req.method = first->substr(0, sp1);
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t head_bytes = first->size();
  while (true) {
    auto l = conn.line(kMaxHead);
    if (!l) return std::nullopt;
    head_bytes += l->size() + 2;
    if (head_bytes > kMaxHead) {
      bad = true;
      return std::nullopt;
    }
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string::npos || colon == 0) {
      bad = true;
      return std::nullopt;
    }
    req.headers.emplace_back(lower(std::string_view(*l).substr(0, colon)),
                             std::string(trim(std::string_view(*l).substr(colon + 1))));
  }
  if (auto e = req.header("expect"); e && lower(*e) == "100-continue") expect_continue = true;
  auto te = req.header("transfer-encoding");
  auto cl = req.header("content-length");
  // Chunked coding takes precedence over content-length, as HTTP/1.1 requires. With neither header
  // the body stays empty.
  if (te && lower(*te).find("chunked") != std::string::npos) {
    req.chunked = true;
    // Such a client holds its body back until this interim reply, so reading first would leave
    // both sides waiting.
    if (expect_continue) {
      std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (SSL_write(conn.ssl, cont.data(), static_cast<int>(cont.size())) <= 0) return std::nullopt;
      expect_continue = false;
    }
    while (true) {
      auto size_line = conn.line(1024);
      if (!size_line) return std::nullopt;
      std::size_t size = 0;
      // Drops a chunk extension: "1a;x=y" leaves "1a".
      std::string_view digits = trim(std::string_view(*size_line).substr(0, size_line->find(';')));
      // Fifteen hex digits are 60 bits, so the size cannot overflow a 64-bit size_t.
      if (digits.empty() || digits.size() > 15) {
        bad = true;
        return std::nullopt;
      }
      for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
          bad = true;
          return std::nullopt;
        }
        // "1a" gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + static_cast<std::size_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
      }
      if (size == 0) {
        // Trailers are consumed and discarded up to the blank line, so the next request on the
        // connection starts at the right byte.
        while (true) {  // trailers
          auto t = conn.line(kMaxHead);
          if (!t) return std::nullopt;
          if (t->empty()) break;
        }
        break;
      }
      // Tested before take(), so an oversized chunk is refused without being collected first.
      if (req.body.size() + size > options.max_body_bytes) {
        bad = true;
        return std::nullopt;
      }
      std::string crlf;
      if (!conn.take(size, req.body) || !conn.take(2, crlf)) return std::nullopt;
      if (crlf != "\r\n") {
        bad = true;
        return std::nullopt;
      }
    }
  } else if (cl) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
    // "12x" stops the parser before the terminator and is refused. An empty value would pass that
    // test, hence the separate check.
    if (cl->empty() || *end != '\0' || n > options.max_body_bytes) {
      bad = true;
      return std::nullopt;
    }
    if (expect_continue && n > 0) {
      std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (SSL_write(conn.ssl, cont.data(), static_cast<int>(cont.size())) <= 0) return std::nullopt;
    }
    expect_continue = false;
    if (!conn.take(static_cast<std::size_t>(n), req.body)) return std::nullopt;
  }
  return req;
}

}  // namespace

void TlsServer::serve(TestResponder::Conn& conn) {
  conn.ssl = SSL_new(impl_->ctx);
  SSL_set_fd(conn.ssl, conn.fd);
  // A failed handshake is only counted; no request is recorded and the handler is not called.
  if (SSL_accept(conn.ssl) != 1) {
    ++handshake_failures_;
    ERR_clear_error();
    SSL_free(conn.ssl);
    conn.ssl = nullptr;
    ::shutdown(conn.fd, SHUT_RDWR);
    return;
  }
  bool gone = false;
  for (std::size_t n = 0; n < options_.max_requests_per_connection && !stopping_; ++n) {
    bool bad = false, expect_continue = false;
    auto req = read_request(conn, options_, bad, expect_continue);
    // A new responder for each request, so the flags of the previous response do not carry over.
    TestResponder responder(conn, options_.keep_alive);
    if (!req) {
      // Only a malformed request is answered. The loop ends in both cases, because the position in
      // the byte stream is no longer known to be a request start.
      if (bad) responder.respond(400, {}, "bad request");
      break;
    }
    conn.head_request = req->method == "HEAD";
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*req);
    }
    // An exception escaping the thread function would terminate the process. Once a response has
    // begun, no second status line can be sent, so it is left as it stands.
    try {
      handler_(*req, responder);
    } catch (...) {
      if (!responder.responded()) responder.respond(500, {}, "the test handler threw");
    }
    // Otherwise a client would wait for an answer until a time limit struck.
    if (!responder.responded()) responder.respond(500, {}, "the test handler sent no response");
    // A chunked response left unfinished ends with the connection: a truncated body.
    if (responder.client_gone() || responder.chunked_ || !options_.keep_alive) {
      gone = responder.client_gone();
      break;
    }
  }
  // Sends close_notify, by which the client can tell an orderly end from a cut connection;
  // pointless once the client is gone.
  if (!gone) SSL_shutdown(conn.ssl);
  ERR_clear_error();
  ::shutdown(conn.fd, SHUT_RDWR);
  SSL_free(conn.ssl);
  conn.ssl = nullptr;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so sin_port is 0 and the kernel picks the port that getsockname() reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace velk::test
