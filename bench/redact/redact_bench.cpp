// How fast records pass through redaction, per kind of text. The "copy" rows
// are the baseline: the same bytes copied once, so the ratio of the two rows
// is what redaction costs on this machine.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "logging/logging.h"

namespace {

std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

// A record with nothing to hide: the common case, which must not copy.
const std::string clean = "[desktop-mcp] worker status=ok elapsed_ms=1234 result posted status=200";
// A record in which most rules find something.
const std::string secrets =
    "[cloud-client] GET https://u:p@h.example/cb?code=4/0Ae&state=x Authorization: Bearer "
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig {\"apiKey\":\"sk-proj-AbCdEf123456\"} alice@example.com "
    "5f0c3e1a9b7d4c2e8f6a1b3c5d7e9f01 AbCdEfGhIjKlMnOpQrSt1";
// A large chunk of worker output, mostly prose.
const std::string prose = repeat_to("The quick brown fox jumps over the lazy dog, 42 times. ", 64 * 1024);

const std::vector<const std::string*> inputs = {&clean, &secrets, &prose};
const char* const names[] = {"clean", "secrets", "prose64k"};

void BM_redact(benchmark::State& state) {
  const std::string& text = *inputs[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(velk::logging::redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(names[state.range(0)]);
}

void BM_line(benchmark::State& state) {
  const std::string& text = *inputs[static_cast<std::size_t>(state.range(0))];
  const std::string_view home = "/home/alice";
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk::logging::line("2025-03-04T05:06:07.089Z", velk::logging::Level::Info,
                                                 "rivuzov::cloud_model", text, home));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(names[state.range(0)]);
}

void BM_copy(benchmark::State& state) {
  const std::string& text = *inputs[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(names[state.range(0)]);
}

BENCHMARK(BM_copy)->DenseRange(0, 2);
BENCHMARK(BM_redact)->DenseRange(0, 2);
BENCHMARK(BM_line)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
