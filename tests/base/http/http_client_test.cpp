// The HTTP client against real HTTPS peers on loopback, trusted through the
// system store that velk-testenv extends with its test CA.
#include "velk/base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "velk/base/byte_pipe.h"
#include "velk/test/env_var.h"
#include "velk/test/test_pki.h"
#include "velk/test/tls_server.h"
#include "velk/test/wait.h"

namespace velk::http {
// gtest finds this overload by argument-dependent lookup, so it has to live in the namespace of
// ErrorKind. A failed comparison then prints the kind as text.
void PrintTo(ErrorKind kind, std::ostream* os) { *os << to_string(kind); }
}  // namespace velk::http

namespace {

using namespace std::chrono_literals;
using velk::http::Client;
using velk::http::ClientOptions;
using velk::http::ErrorKind;
using velk::http::Request;
using velk::test::TestRequest;
using velk::test::TestResponder;
using velk::test::TlsServer;
using velk::test::TlsServerOptions;

using Clock = std::chrono::steady_clock;

// A port with nothing listening: bound, then released.
ClientOptions opts(const std::function<void(ClientOptions&)>& set) {
  // Starts from the defaults and lets the callback change just what a test needs, so the options
  // fit inside the expression that builds the Client.
  ClientOptions o;
  set(o);
  return o;
}

// The zero port makes the kernel pick a free one, which getsockname reads back. Connecting there
// is refused as long as no other process takes the port after the close.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Byte i is (i * 131 + i / 251) mod 256, which starts 0, 131, 6. The i / 251 term keeps the text
// from repeating every 256 bytes, so a lost or swapped block shows up in a comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  TlsServer server([](const TestRequest&, TestResponder& r) { r.respond(201, {{"X-Reply", "yes"}}, "done"); });
  const std::string body = pattern(3000);  // binary, with NUL bytes
  Request req;
  req.method = "PUT";
  req.url = server.url("/things/1?x=2");
  req.headers = {{"x-velk-test", "one two"}, {"x-empty", ""}};
  req.body = body;

  auto res = Client(opts([&](ClientOptions& o) { o.user_agent = "velk-test/1"; })).send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "done");
  // The server sent "X-Reply"; both spellings have to find it, since header names ignore case.
  EXPECT_EQ(res->header("x-reply"), "yes");
  EXPECT_EQ(res->header("X-REPLY"), "yes");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/things/1?x=2");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("x-velk-test"), "one two");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_EQ(seen[0].header("user-agent"), "velk-test/1");
  // The request set none of these three headers, so finding one would mean the client added it by
  // itself.
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_FALSE(seen[0].header("content-type")) << "no content type is invented";
  EXPECT_FALSE(seen[0].header("cookie"));

  // Without a user agent none is sent.
  ASSERT_TRUE(Client().send(get(server.url())));
  EXPECT_FALSE(server.requests().at(1).header("user-agent"));
}

TEST(HttpClient, RedirectIsAStatusNotFollowed) {
  TlsServer server([&](const TestRequest& req, TestResponder& r) {
    if (req.path == "/elsewhere") return r.respond(200, {}, "followed");
    // The path picks the status, so "/307" answers 307. A client that followed the location would
    // land in the branch above and come back with 200.
    r.respond(std::stoi(req.path.substr(1)), {{"location", "/elsewhere"}}, "moved");
  });
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    auto res = Client().send(get(server.url("/" + std::to_string(status))));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->header("location"), "/elsewhere");
    EXPECT_EQ(res->body, "moved");
  }
  // The server's own record proves that no second request went out, which the returned status
  // alone would not.
  for (const auto& req : server.requests()) EXPECT_NE(req.path, "/elsewhere");
}

TEST(HttpClient, TrustsTestCaForTestHostNames) {
  TlsServer server([](const TestRequest&, TestResponder& r) { r.respond(200, {}, "hello"); },
                   TlsServerOptions{.cert = velk::test::TestPki::shared().issue({"api.velk.test"})});
  // Connecting by name means the certificate has to match api.velk.test as well as chain to the
  // test CA.
  auto res = Client().send(get(server.url_for("api.velk.test", "/")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "hello");
}

TEST(HttpClient, BadCertificatesAreTlsErrors) {
  auto& pki = velk::test::TestPki::shared();
  struct Case {
    const char* name;
    velk::test::CertFiles cert;
  } cases[] = {{"self-signed", pki.self_signed()}, {"wrong host", pki.wrong_host()}, {"expired", pki.expired()}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server([](const TestRequest&, TestResponder& r) { r.respond(200); }, TlsServerOptions{.cert = c.cert});
    auto res = Client().send(get(server.url()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::tls) << res.error().message;
    EXPECT_FALSE(res.error().message.empty());
    // The certificate is judged during the handshake, so no request may have reached the server by
    // the time the call fails.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST(HttpClient, ConnectionAndProtocolFailuresAreClassified) {
  // In all of these rows the peer is reached and then answers badly, which makes the failure a
  // protocol one. "body cut short" delivers 5 of the 100 bytes it announced.
  struct Case {
    const char* name;
    std::function<void(TestResponder&)> reply;
    ErrorKind kind;
  } cases[] = {
      {"garbage status line", [](TestResponder& r) { r.write_raw("SMTP ready\r\n\r\n"); }, ErrorKind::protocol},
      {"closed without answer", [](TestResponder& r) { r.close(); }, ErrorKind::protocol},
      {"body cut short",
       [](TestResponder& r) { r.write_raw("HTTP/1.1 200 OK\r\ncontent-length: 100\r\nconnection: close\r\n\r\nshort"); },
       ErrorKind::protocol},
      {"chunked body cut short",
       [](TestResponder& r) {
         r.start(200);
         r.chunk("part");  // no final chunk: the connection just ends
       },
       ErrorKind::protocol},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server([&](const TestRequest&, TestResponder& r) { c.reply(r); });
    auto res = Client().send(get(server.url()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, c.kind) << res.error().message;
  }
  // No TCP connection comes about here, so the kind is connect and not protocol.
  auto refused = Client().send(get("https://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::connect) << refused.error().message;
}

TEST(HttpClient, TotalTimeLimitAbandonsASilentServer) {
  TlsServer server([](const TestRequest&, TestResponder& r) { r.stall(); });
  const auto limit = 1500ms;
  const auto start = Clock::now();
  auto res = Client(opts([&](ClientOptions& o) { o.total_timeout = limit; })).send(get(server.url()));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::timeout) << res.error().message;
  // The lower bound catches a call that gives up early and still reports a timeout. With a limit
  // of 1500 ms the accepted span runs from 1400 ms to just under 11.5 s, which leaves room for
  // timer rounding and a busy machine.
  EXPECT_GE(took, limit - 100ms);
  EXPECT_LT(took, limit + 10s);
}

TEST(HttpClient, ConnectTimeLimitCoversAPeerThatNeverHandshakes) {
  velk::test::SilentListener silent;
  const auto limit = 1000ms;
  const auto start = Clock::now();
  // The total limit of 120 s lies far beyond the 11 s allowed below, so only the connect limit can
  // end the call in time. It has to cover the TLS handshake and not just the TCP connect.
  auto res = Client(opts([&](ClientOptions& o) { o.total_timeout = 120s; o.connect_timeout = limit; })).send(get(silent.url()));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::timeout) << res.error().message;
  EXPECT_LT(took, limit + 10s);
}

TEST(HttpClient, StreamedRequestBodyArrivesIntact) {
  TlsServer server([](const TestRequest& req, TestResponder& r) { r.respond(200, {}, std::to_string(req.body.size())); });
  const std::string data = pattern(1'000'003);
  auto pipe = std::make_shared<velk::BytePipe>();
  // The writer needs its own thread, because the data is larger than the pipe and nothing drains
  // the pipe until send runs.
  std::thread writer([&] {
    // Uneven pieces, larger and smaller than the pipe.
    std::size_t sizes[] = {1, 7, 4096, 70000, 65536, 333};
    std::size_t at = 0;
    for (int i = 0; at < data.size(); ++i) {
      // The sizes add up to 139973 a round. Seven rounds make 979811 bytes, then 1, 7 and 4096
      // follow, and min cuts the next piece from 70000 to the last 16088.
      std::size_t n = std::min(sizes[i % 6], data.size() - at);
      ASSERT_TRUE(pipe->write(std::string_view(data).substr(at, n)));
      at += n;
    }
    // Marks the end of the body; without it the client would keep waiting for more until its time
    // limit.
    pipe->close_write();
  });
  Request req;
  req.method = "POST";
  req.url = server.url("/upload");
  req.headers = {{"content-type", "application/x-ndjson"}};
  req.body_pipe = pipe;
  auto res = Client().send(req);
  writer.join();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, std::to_string(data.size()));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The length of a piped body is not known when the head is sent, so it travels chunked and
  // without a content-length.
  EXPECT_TRUE(seen[0].chunked);
  EXPECT_FALSE(seen[0].header("content-length"));
  EXPECT_EQ(seen[0].header("content-type"), "application/x-ndjson");
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not a megabyte of binary
  // data.
  EXPECT_TRUE(seen[0].body == data) << "body differs (" << seen[0].body.size() << " bytes)";
}

TEST(HttpClient, StreamedBodyWriterIsReleasedWhenTheExchangeFails) {
  auto pipe = std::make_shared<velk::BytePipe>(1024);
  std::atomic<bool> write_failed{false};
  // Each piece is larger than the 1024 the pipe was made with, and the loop ends only when write
  // returns false. The client has to cause that when the connection is refused, or the join below
  // would never return.
  std::thread writer([&] {
    const std::string piece(4096, 'x');
    while (pipe->write(piece)) {
    }
    write_failed = true;
  });
  Request req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
  req.body_pipe = pipe;
  auto res = Client().send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::connect);
  // The writer may notice the failure a moment after send has returned, so the flag is polled and
  // not read once.
  EXPECT_TRUE(velk::test::wait_until([&] { return write_failed.load(); }));
  writer.join();
}

TEST(HttpClient, TimeLimitHoldsWhileWaitingForAStreamedBody) {
  TlsServer server([](const TestRequest&, TestResponder& r) { r.respond(200); });
  auto pipe = std::make_shared<velk::BytePipe>();
  // The pipe is never closed for writing, so the client sends these bytes and then waits for more.
  // The time limit has to keep running during that wait, although the server is not the one
  // holding things up.
  ASSERT_TRUE(pipe->write("first bytes, then nothing"));
  Request req;
  req.method = "POST";
  req.url = server.url();
  req.body_pipe = pipe;
  const auto start = Clock::now();
  auto res = Client(opts([&](ClientOptions& o) { o.total_timeout = 1500ms; })).send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::timeout) << res.error().message;
  EXPECT_LT(Clock::now() - start, 1500ms + 10s);
}

TEST(HttpClient, StreamedResponseReachesTheSinkAsItArrives) {
  // Links the two sides: the sink sets it and the server waits for it before sending the second
  // line. A client that collected the whole response first would never set it, and the server
  // would give up without finishing the body.
  std::atomic<bool> first_seen{false};
  TlsServer server([&](const TestRequest&, TestResponder& r) {
    r.start(200, {{"content-type", "application/x-ndjson"}});
    r.chunk("{\"n\":1}\n");
    // The second line only after the client has shown it got the first.
    if (!velk::test::wait_until([&] { return first_seen.load(); })) return;
    r.chunk("{\"n\":2}\n");
    r.finish();
  });
  std::vector<std::string> events;
  Request req = get(server.url("/stream"));
  req.on_head = [&](int status, const std::vector<velk::http::Header>& headers) {
    events.push_back("head " + std::to_string(status) + " " + (headers.empty() ? "" : headers[0].name));
    return true;
  };
  std::string got;
  auto res = Client().send_streaming(req, [&](std::string_view chunk) {
    // A size of 1 means the head alone has been recorded, so "body" is added once, for the first
    // chunk after it. A chunk that came before the head would add nothing, and the order checked
    // below would fail.
    if (events.size() == 1) events.push_back("body");
    got += chunk;
    // Chunk borders need not match line ends, so the newline is searched for in everything
    // received so far.
    if (got.find('\n') != std::string::npos) first_seen = true;
    return true;
  });
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("content-type"), "application/x-ndjson");
  // What went to the sink is not kept in the result as well.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(got, "{\"n\":1}\n{\"n\":2}\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "head 200 content-type");
  EXPECT_EQ(events[1], "body");
}

TEST(HttpClient, ReadersCanStopAResponse) {
  TlsServer server([](const TestRequest&, TestResponder& r) {
    // The response has no end of its own: the loop stops once chunk reports failure, after the
    // client has dropped the connection.
    r.start(200);
    while (r.chunk(std::string(1000, 'a'))) std::this_thread::sleep_for(5ms);
  });
  Request req = get(server.url());
  auto by_sink = Client().send_streaming(req, [](std::string_view) { return false; });
  ASSERT_FALSE(by_sink);
  EXPECT_EQ(by_sink.error().kind, ErrorKind::cancelled);

  int body_calls = 0;
  req.on_head = [](int, const auto&) { return false; };
  // This sink accepts everything, so the cancellation can only come from on_head. The count
  // staying at zero shows that no body is delivered after the head was turned down.
  auto by_head = Client().send_streaming(req, [&](std::string_view) { return ++body_calls, true; });
  ASSERT_FALSE(by_head);
  EXPECT_EQ(by_head.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(body_calls, 0);
}

TEST(HttpClient, ResponseSizeCap) {
  const std::size_t cap = 10'000;
  TlsServer server([&](const TestRequest& req, TestResponder& r) {
    // The query is "n=" and a number, so "n=10001" without its first two characters gives 10001.
    const std::size_t n = std::stoul(req.query.substr(2));
    if (req.path == "/length") return r.respond(200, {}, std::string(n, 'b'));
    r.start(200);  // no length announced: only counting can catch it
    // Sends 1000 bytes at a time: 10001 goes out as ten full chunks and one of a single byte, so
    // only the last chunk crosses the cap.
    for (std::size_t sent = 0; sent < n; sent += 1000)
      if (!r.chunk(std::string(std::min<std::size_t>(1000, n - sent), 'c'))) return;
    r.finish();
  });
  Client client(opts([&](ClientOptions& o) { o.max_response_bytes = cap; }));
  for (const char* path : {"/length", "/chunked"}) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(path) + (streaming ? " streamed" : " kept"));
      // Sends one request for n bytes through the chosen path. On success it also checks that all
      // n bytes arrived, so a body silently cut at the cap would not pass.
      auto send = [&](std::size_t n) {
        Request req = get(server.url(std::string(path) + "?n=" + std::to_string(n)));
        std::size_t streamed = 0;
        auto res = streaming ? client.send_streaming(req, [&](std::string_view c) { return streamed += c.size(), true; })
                             : client.send(req);
        if (res) {
          EXPECT_EQ(streaming ? streamed : res->body.size(), n);
        }
        return res;
      };
      // The cap is inclusive: exactly 10000 bytes succeed and one more fails, with or without an
      // announced length.
      EXPECT_TRUE(send(cap));
      auto over = send(cap + 1);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().kind, ErrorKind::too_large) << over.error().message;
    }
  }
}

TEST(HttpClient, CancellationStopsATransferPromptly) {
  TlsServer server([](const TestRequest&, TestResponder& r) { r.stall(); });
  // Far above the 30 s allowed below, so a pass cannot be the time limit ending the transfer.
  Client client(opts([&](ClientOptions& o) { o.total_timeout = 120s; }));

  std::stop_source stop;
  Request req = get(server.url());
  req.stop = stop.get_token();
  std::thread canceller([&] {
    // Cancels only after the server has the request, so the client is caught waiting for the
    // answer and not before it connects.
    velk::test::wait_until([&] { return server.request_count() == 1; });
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto res = client.send(req);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, ErrorKind::cancelled);
  EXPECT_LT(Clock::now() - start, 30s);

  // Also while waiting for a streamed body that never comes.
  std::stop_source stop2;
  auto pipe = std::make_shared<velk::BytePipe>();
  Request upload;
  upload.method = "POST";
  upload.url = server.url();
  upload.body_pipe = pipe;
  upload.stop = stop2.get_token();
  std::thread canceller2([&] {
    // Counts connections because this upload never completes its body. The first transfer made
    // one, so the second marks the start of this one.
    velk::test::wait_until([&] { return server.connection_count() == 2; });
    stop2.request_stop();
  });
  auto res2 = client.send(upload);
  canceller2.join();
  ASSERT_FALSE(res2);
  EXPECT_EQ(res2.error().kind, ErrorKind::cancelled);

  // A token stopped beforehand sends nothing at all.
  auto res3 = client.send(req);
  ASSERT_FALSE(res3);
  EXPECT_EQ(res3.error().kind, ErrorKind::cancelled);
  // The request still carries the first token, already stopped; a count still at 2 shows that no
  // connection was opened for it.
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(HttpClient, HttpsOnlyRefusesOtherSchemesBeforeSending) {
  TlsServer server([](const TestRequest&, TestResponder& r) { r.respond(204); });
  Client strict(opts([&](ClientOptions& o) { o.https_only = true; }));
  const std::string port = std::to_string(server.port());
  for (std::string url : {"http://127.0.0.1:" + port + "/", "HTTP://127.0.0.1:" + port + "/",
                          "ftp://127.0.0.1:" + port + "/", "127.0.0.1:" + port + "/", "https:/127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    auto res = strict.send(get(url));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::other);
  }
  // Counting connections and not requests shows that the refusal comes before any socket reaches
  // the server.
  EXPECT_EQ(server.connection_count(), 0u);
  auto ok = strict.send(get(server.url()));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 204);
}

TEST(HttpClient, ErrorTextsNeverCarryHeaderValuesOrBodies) {
  const std::string secret = "s3cr3t-token-4f1c";
  auto& pki = velk::test::TestPki::shared();
  // The peer puts the secret into its broken status line, so an error text that quoted the
  // received bytes would fail the search below.
  TlsServer echo_garbage([&](const TestRequest&, TestResponder& r) { r.write_raw("HTTP/1.1 2x0 " + secret + "\r\n\r\n"); });
  TlsServer untrusted([](const TestRequest&, TestResponder& r) { r.respond(200); },
                      TlsServerOptions{.cert = pki.self_signed()});
  TlsServer stalled([](const TestRequest&, TestResponder& r) { r.stall(); });
  const std::string urls[] = {echo_garbage.url(), untrusted.url(), stalled.url(),
                              "https://127.0.0.1:" + std::to_string(closed_port()) + "/"};
  // The short limit is what makes the stalled server fail; the other three peers fail without it.
  Client client(opts([&](ClientOptions& o) { o.total_timeout = 1500ms; }));
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    Request req = get(url);
    req.method = "POST";
    req.body = "password=" + secret;
    req.headers = {{"authorization", "Bearer " + secret, true}, {"cookie", "sid=" + secret, true}};
    auto res = client.send(req);
    ASSERT_FALSE(res);
    EXPECT_FALSE(res.error().message.empty());
    EXPECT_EQ(res.error().message.find(secret), std::string::npos) << res.error().message;
  }
  // A value that would split the header block is refused, and not echoed.
  for (std::string bad : {"x\r\nx-injected: " + secret, "x\n" + secret, std::string("x\0", 2) + secret}) {
    // The third value is built with an explicit length, because a literal alone would end at its
    // NUL byte and lose it.
    Request req = get(echo_garbage.url());
    req.headers = {{"x-note", bad, true}};
    auto res = client.send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, ErrorKind::other);
    EXPECT_EQ(res.error().message.find(secret), std::string::npos) << res.error().message;
  }
  // The one connection comes from the first loop. The three refused headers added none, so they
  // are checked before connecting.
  EXPECT_EQ(echo_garbage.connection_count(), 1u);
}

// A plain-TCP stand-in for an HTTP proxy: records the first request head of
// each connection and refuses the tunnel.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (int i = 0; i < 8; ++i) {  // bounded
        // Blocks until a client connects. The destructor's shutdown makes it fail, and that ends
        // the thread.
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string head;
        char buf[1024];
        // A head may arrive in several pieces, so reading goes on until the blank line, the end of
        // the connection or 65536 bytes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        {
          // Recorded before the reply goes out, so a test that has seen the refusal also finds the
          // line in heads(). The inner block releases the lock before the send.
          std::lock_guard lock(mutex_);
          heads_.push_back(head.substr(0, head.find("\r\n")));
        }
        // sizeof counts the closing NUL of the array, so the send below takes one off.
        // MSG_NOSIGNAL keeps a client that has already hung up from killing the process with
        // SIGPIPE.
        const char reply[] = "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n";
        ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // On Linux, shutting down a listening socket wakes a blocked accept with an error; without that
  // the join could wait forever.
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can read it while the thread goes on
  // adding.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  int fd_ = -1;
  // Set before the thread starts and not changed afterwards, so url() reads it without the lock.
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards heads_, which the accepting thread fills while the test reads.
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST(HttpClient, UsesTheSystemProxySettingsLikeTheWebView) {
  // The certificate covers both host names, so the different outcomes below come from the proxy
  // settings and not from trust.
  TlsServer server([](const TestRequest&, TestResponder& r) { r.respond(200, {}, "direct"); },
                   TlsServerOptions{.cert = velk::test::TestPki::shared().issue({"api.velk.test", "cloud.velk.test"})});
  RecordingProxy proxy;
  // Both variables are set before a Client is built: the first sends HTTPS traffic to the proxy,
  // the second names the host that bypasses it.
  velk::test::EnvVar https_proxy("https_proxy", proxy.url());
  velk::test::EnvVar no_proxy("no_proxy", "cloud.velk.test");

  auto proxied = Client().send(get(server.url_for("api.velk.test", "/")));
  ASSERT_FALSE(proxied) << "expected the refusing proxy, got status " << proxied->status;
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // The tunnel request carries the host name and the server's port, so resolving the name is left
  // to the proxy.
  EXPECT_EQ(heads[0], "CONNECT api.velk.test:" + std::to_string(server.port()) + " HTTP/1.1");

  auto direct = Client().send(get(server.url_for("cloud.velk.test", "/")));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  // Still one head, so the second request did not touch the proxy.
  EXPECT_EQ(proxy.heads().size(), 1u);
}

}  // namespace
