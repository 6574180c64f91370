// velk-model-worker as a real process against the fake provider over HTTPS:
// how long after the provider starts streaming the first desktop-text line
// comes out, and how many provider events per second pass through.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "velk/test/test_pki.h"

using namespace velk;
using namespace velk::worker_test;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kLatencyRuns = 30;
constexpr int kThroughputRuns = 3;

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail_with(const char* what) {
  std::fprintf(stderr, "worker_bench: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  auto cert = test::TestPki::shared().issue({"127.0.0.1"});
  auto provider = Peer::start("llm", cert.cert, cert.key, {"--api-key", kApiKey});
  Worker worker;
  const std::string base = provider->url("/v1");

  // The provider reports each request as it has read it, and then streams at
  // once; that notice is taken as its first streamed byte. Beside it: the time
  // from our request line to that notice, the path the request takes.
  std::vector<double> first_text, to_provider;
  for (int run = 0; run < kLatencyRuns; ++run) {
    auto noticed = std::async(std::launch::async, [&] {
      auto event = provider->next_event();
      return std::make_pair(event.has_value(), Steady::now());
    });
    auto sent = Steady::now();
    if (!worker.send(to_json_text(inference_request("openai", base, "ok")))) return fail_with("worker gone");
    if (worker.read(3) != "OK\n") return fail_with("no OK from the worker");
    std::optional<Steady::time_point> text_at;
    while (true) {
      auto line = worker.process().read_line(1u << 20, kReplyMs);
      if (!line) return fail_with("the worker's output stopped");
      if (line->empty() || *line == "\n") break;
      if (!text_at && line->starts_with(R"({"type":"desktop-text")")) text_at = Steady::now();
    }
    auto [seen, at] = noticed.get();
    if (!seen || !text_at) return fail_with("no request notice or no text line");
    first_text.push_back(ms_between(at, *text_at));
    to_provider.push_back(ms_between(sent, at));
  }
  double first_ms = median(first_text), request_ms = median(to_provider);
  std::printf("provider's first streamed byte to the first desktop-text line: %.2f ms (median of %d)\n", first_ms,
              kLatencyRuns);
  std::printf("request line to the provider having the request:             %.2f ms (median of %d)\n", request_ms,
              kLatencyRuns);
  std::printf("first text takes %.2fx the time of the request's way in\n", first_ms / request_ms);

  // Throughput: the "big" answer streams 10,000 events at once.
  std::vector<double> rates;
  std::size_t events = 0, bytes = 0;
  for (int run = 0; run < kThroughputRuns; ++run) {
    auto start = Steady::now();
    if (!worker.send(to_json_text(inference_request("openai", base, "big")))) return fail_with("worker gone");
    if (worker.read(3) != "OK\n") return fail_with("no OK from the worker");
    events = bytes = 0;
    while (true) {
      auto line = worker.process().read_line(64u << 20, kReplyMs);
      if (!line) return fail_with("the worker's output stopped");
      if (line->empty() || *line == "\n") break;
      bytes += line->size();
      if (line->starts_with(R"({"type":"event")")) ++events;
    }
    double seconds = ms_between(start, Steady::now()) / 1000;
    rates.push_back(events / seconds);
    provider->next_event();
  }
  std::printf("\nevents through the worker: %.0f events/s (median of %d runs of %zu events, %.1f MB of output each)\n",
              median(rates), kThroughputRuns, events, bytes / 1e6);
  return 0;
}
