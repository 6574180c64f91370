// Throughput of BytePipe between two threads, beside a plain memcpy of the
// same bytes in the same run; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "velk/base/byte_pipe.h"

namespace {

constexpr std::size_t kTotal = 64u << 20;  // bytes moved per iteration
constexpr std::size_t kChunk = 16u << 10;  // the size the relay writes and reads

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> source(kChunk, 0x5a), sink(kChunk);
  for (auto _ : state) {
    for (std::size_t done = 0; done < kTotal; done += kChunk) {
      std::memcpy(sink.data(), source.data(), kChunk);
      benchmark::DoNotOptimize(sink.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_BytePipe(benchmark::State& state) {
  std::vector<std::uint8_t> source(kChunk, 0x5a), sink(kChunk);
  for (auto _ : state) {
    velk::BytePipe pipe(static_cast<std::size_t>(state.range(0)));
    std::thread writer([&] {
      for (std::size_t done = 0; done < kTotal; done += kChunk) pipe.write(std::span<const std::uint8_t>(source));
      pipe.close_write();
    });
    std::size_t received = 0;
    while (std::size_t n = pipe.read(sink)) received += n;
    writer.join();
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BytePipe)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the console output and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto pipe = times_.find("BM_BytePipe"), copy = times_.find("BM_Memcpy");
    if (pipe != times_.end() && copy != times_.end() && copy->second > 0)
      std::printf("BytePipe (65536-byte capacity, two threads) takes %.2fx the time of memcpy\n",
                  pipe->second / copy->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
