// The loopback HTTPS server's request parsing and connection handling, driven
// by a raw TLS client so that the exact bytes on the wire are ours.
#include "velk/test/tls_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "velk/test/wait.h"

namespace {

using velk::test::TestRequest;
using velk::test::TestResponder;
using velk::test::TlsServer;
using velk::test::TlsServerOptions;

// Sends bytes over TLS (verifying the server against the test CA) and
// returns everything the server sent until it closed the connection.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  // The chain is checked against the test CA and the name against the address below, so a
  // certificate that fails either makes SSL_connect fail and no request is sent.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_file(ctx, velk::test::TestPki::shared().ca_cert().c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // Each read waits at most 30 seconds. A server that keeps the connection open without sending
  // ends the loop below, and what arrived until then is returned.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    if (SSL_connect(ssl) == 1) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      char buf[4096];
      // SSL_read gives zero or less on a close, an error or a timeout, and the loop ends the same
      // way for all three.
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    } else {
      // Returned as text so that a failing expectation prints it; a refused TCP connection gives
      // an empty string instead.
      out = "handshake failed";
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

// Joins the parsed parts with bars, so one comparison shows where the parser cut: a POST to /a?b=1
// with body hello comes back as /a|b=1|hello.
velk::test::Handler echo() {
  return [](const TestRequest& req, TestResponder& r) {
    r.respond(200, {{"x-method", req.method}}, req.path + "|" + req.query + "|" + req.body);
  };
}

TEST(TlsServer, ParsesBodiesInEitherFraming) {
  TlsServer server(echo());
  // Chunk sizes are hexadecimal: in the chunked case 3 bytes and then A, which is 10, give the 13
  // bytes abc0123456789. The extension and the trailer must not show up in the body.
  struct Case {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"content-length", "POST /a?b=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "/a|b=1|hello"},
      {"chunked with extensions and trailers",
       "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nx-trailer: t\r\n\r\n",
       "/c||abc0123456789"},
      {"expect 100-continue", "PUT /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "/e||ok"},
      {"no body", "GET /g HTTP/1.1\r\nHost: x\r\n\r\n", "/g||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = exchange(server.port(), c.request);
    EXPECT_NE(reply.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
    // Matching the blank line together with the body also catches stray bytes before the body, not
    // just after it.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
  }
  // Each exchange ends before the next starts, so the requests are in table order and index 1 is
  // the chunked one.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[1].chunked);
  EXPECT_EQ(seen[1].header("TRANSFER-ENCODING"), "chunked");
}

TEST(TlsServer, RefusesMalformedRequests) {
  TlsServer server(echo());
  for (std::string bad : {std::string("NONSENSE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nno colon here\r\n\r\n"),
                          std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
                          std::string("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(exchange(server.port(), bad).starts_with("HTTP/1.1 400 ")) << "no 400";
  }
  // Requests refused while being parsed are not counted.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TlsServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TlsServerOptions options;
  options.keep_alive = true;
  options.max_requests_per_connection = 2;
  TlsServer server(echo(), options);
  // All three requests go out in one write, so the server must keep the bytes that follow a
  // request for the next one. With a limit of 2 the third gets no answer.
  std::string reply = exchange(server.port(),
                               "GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(reply.find("/1||"), std::string::npos);
  EXPECT_NE(reply.find("/2||"), std::string::npos);
  EXPECT_EQ(reply.find("/3||"), std::string::npos) << "bounded per connection";
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(TlsServer, StopsWhileHandlersStallAndClientsHang) {
  std::atomic<int> stalled{0};
  // The handler refers to stalled, which is declared first and so outlives the server.
  auto server = std::make_unique<TlsServer>([&](const TestRequest&, TestResponder& r) {
    ++stalled;
    r.stall();
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i)
    clients.emplace_back([port = server->port()] { exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
  // And one that never finishes its request.
  clients.emplace_back([port = server->port()] { exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n"); });
  // The unfinished request never reaches the handler, so three stalls and four connections mean
  // that every client is in its intended state before the server is stopped.
  ASSERT_TRUE(velk::test::wait_until([&] { return stalled == 3 && server->connection_count() == 4; }));
  server.reset();  // must return, waking every connection
  // The clients return once their connections end, so they are joined after the reset; joined
  // before it, they would sit out their read timeout.
  for (auto& t : clients) t.join();
}

}  // namespace
