// Round trip of a small GET over loopback HTTPS with velk::http::Client, beside
// curl against the same keep-alive server in the same run: one curl process per
// request (what a shell script pays) and one curl process fetching every URL
// (connection reuse, the fairer baseline). Run inside scripts/velk-testenv so
// the test CA is trusted by both.
//
//   http_bench [requests]   (default 200)
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velk/base/http_client.h"
#include "velk/test/tls_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBody = R"({"ok":true,"items":[1,2,3]})";

// Runs curl with args and waits for it; true when it exited with status 0.
bool run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(program.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n <= 0 || n > 100000) {
    std::fprintf(stderr, "usage: %s [requests 1..100000]\n", argv[0]);
    return 2;
  }

  velk::test::TlsServerOptions options;
  options.keep_alive = true;
  options.max_requests_per_connection = static_cast<std::size_t>(n) + 16;
  velk::test::TlsServer server(
      [](const velk::test::TestRequest&, velk::test::TestResponder& r) {
        r.respond(200, {{"content-type", "application/json"}}, kBody);
      },
      options);
  const std::string url = server.url("/small");

  // Our client, reused for every request as the shell reuses its clients.
  velk::http::Client client;
  velk::http::Request request;
  request.url = url;
  auto fetch = [&]() -> bool {
    auto response = client.send(request);
    if (!response) {
      std::fprintf(stderr, "velk client: %s: %s\n", std::string(velk::http::to_string(response.error().kind)).c_str(),
                   response.error().message.c_str());
      return false;
    }
    return response->status == 200 && response->body == kBody;
  };
  if (!fetch() || !run_curl({"-s", "--fail", "-o", "/dev/null", url})) {
    std::fprintf(stderr, "warm-up request failed (run inside scripts/velk-testenv)\n");
    return 1;
  }

  std::size_t connections = server.connection_count();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!fetch()) return 1;
  double velk_ms = ms_since(start);
  std::size_t velk_connections = server.connection_count() - connections;

  connections = server.connection_count();
  start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!run_curl({"-s", "--fail", "-o", "/dev/null", url})) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
  double curl_each_ms = ms_since(start);
  std::size_t curl_each_connections = server.connection_count() - connections;

  std::vector<std::string> args = {"-s", "--fail"};
  for (int i = 0; i < n; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(url);
  }
  connections = server.connection_count();
  start = Clock::now();
  if (!run_curl(args)) {
    std::fprintf(stderr, "curl (one process) failed\n");
    return 1;
  }
  double curl_one_ms = ms_since(start);
  std::size_t curl_one_connections = server.connection_count() - connections;

  // The same single process against a server that closes after each response:
  // a fresh TCP and TLS handshake per request, the CA store read once. Splits
  // handshake cost from the per-process (and per-connection) trust store load.
  velk::test::TlsServer closing_server(
      [](const velk::test::TestRequest&, velk::test::TestResponder& r) {
        r.respond(200, {{"content-type", "application/json"}}, kBody);
      });
  const std::string closing_url = closing_server.url("/small");
  for (std::size_t i = 4; i < args.size(); i += 3) args[i] = closing_url;
  start = Clock::now();
  if (!run_curl(args)) {
    std::fprintf(stderr, "curl (one process, closing server) failed\n");
    return 1;
  }
  double curl_fresh_ms = ms_since(start);
  std::size_t curl_fresh_connections = closing_server.connection_count();

  double velk_mean = velk_ms / n, each_mean = curl_each_ms / n, one_mean = curl_one_ms / n,
         fresh_mean = curl_fresh_ms / n;
  std::printf("%d sequential GETs of a %zu-byte body over loopback HTTPS (keep-alive server)\n", n, kBody.size());
  std::printf("  %-34s %9.3f ms/request  (%zu connections)\n", "velk::http::Client (reused):", velk_mean,
              velk_connections);
  std::printf("  %-34s %9.3f ms/request  (%zu connections)\n", "curl, one process per request:", each_mean,
              curl_each_connections);
  std::printf("  %-34s %9.3f ms/request  (%zu connections, start-up included)\n", "curl, one process for all:",
              one_mean, curl_one_connections);
  std::printf("  %-34s %9.3f ms/request  (%zu connections, server closes after each response)\n",
              "curl, one process, no reuse:", fresh_mean, curl_fresh_connections);
  std::printf("velk client takes %.2fx the time of curl per process, %.2fx one curl process with reuse, "
              "%.2fx one curl process without reuse\n",
              velk_mean / each_mean, velk_mean / one_mean, velk_mean / fresh_mean);
  return 0;
}
