// Vault throughput: cached recall, uncached recall (read and decrypt), and
// remember (seal and durable replace), each as operations per second, beside
// the raw write + fsync + rename (+ fsync of the folder, which makes the rename
// itself durable) of the very bytes the vault writes. The ratio of remember to
// that baseline is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vault/vault.h"

namespace fs = std::filesystem;

namespace {

// Times four vault paths against one secret stored under base(), with each benchmark storing the
// value it needs itself, so a filter may run any of them alone. BM_RawReplace lets a vault write
// the secret once, copies the finished file into memory and replays those bytes with plain system
// calls. BM_Remember and the two recall benchmarks go through the vault, differing in whether its
// cache can answer. RatioReporter collects the time of each run as it arrives and prints rates and
// the ratio in Finalize, so the ratio needs BM_RawReplace and BM_Remember in the same run.
constexpr std::string_view kLabel = "bench-label-17byt";
constexpr std::string_view kName = "OPENAI_API_KEY";
// Both values are 9 + 120 = 129 bytes long, so switching between them changes the content but not
// the amount of data to seal.
const std::string kValueA = "sk-bench-" + std::string(120, 'a');
const std::string kValueB = "sk-bench-" + std::string(120, 'b');

// One scratch folder for the whole run, removed at exit.
const fs::path& scratch() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "vault-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a mutable
    // string and is turned into the path only afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return fs::path(pattern);
  }();
  return path;
}

fs::path base() { return scratch() / "base"; }

// The vault call, the file read and the opening of the folder all come before the loop, so only
// the replace itself is timed.
void BM_RawReplace(benchmark::State& state) {
  velk::vault::Vault vault{std::string(kLabel)};
  if (!vault.remember(base(), kName, kValueA)) return state.SkipWithError("remember failed");
  std::ifstream in(base() / ".secrets" / (std::string(kName) + ".secret"), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string bytes = content.str();

  const fs::path dir_path = scratch() / "raw";
  fs::create_directories(dir_path);
  const int dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return state.SkipWithError("open folder failed");
  for (auto _ : state) {
    const int fd = ::openat(dir, "secret.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write counts as a failure, and fsync must succeed before the rename below, or the
    // new name could point at data not yet on disk.
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when the write
    // or fsync has failed.
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dir, "secret.tmp", dir, "secret") == 0 && ::fsync(dir) == 0;
    if (!ok) {
      state.SkipWithError("raw replace failed");
      break;
    }
  }
  ::close(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Remember(benchmark::State& state) {
  velk::vault::Vault vault{std::string(kLabel)};
  bool flip = false;
  // The first pass stores kValueB, the second kValueA, and so on; one vault serves the whole loop.
  for (auto _ : state) {
    // Alternating values: an unchanged value would be answered by the cache.
    flip = !flip;
    if (!vault.remember(base(), kName, flip ? kValueB : kValueA)) {
      state.SkipWithError("remember failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_RecallUncached(benchmark::State& state) {
  {
    // The writer lives in its own block, so it is gone before timing starts. It uses the same
    // label as the readers below.
    velk::vault::Vault writer{std::string(kLabel)};
    if (!writer.remember(base(), kName, kValueA)) return state.SkipWithError("remember failed");
  }
  for (auto _ : state) {
    velk::vault::Vault fresh{std::string(kLabel)};  // an empty cache: read, derive, decrypt
    auto recalled = fresh.recall(base(), kName);
    // Two layers are tested: the outer one is a failed recall, the inner one a recall that worked
    // but found no value.
    if (!recalled || !*recalled) {
      state.SkipWithError("recall failed");
      break;
    }
    benchmark::DoNotOptimize(recalled->value().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_RecallCached(benchmark::State& state) {
  velk::vault::Vault vault{std::string(kLabel)};
  // The same vault object stores and recalls, so its cache already holds the value when the loop
  // begins.
  if (!vault.remember(base(), kName, kValueA)) return state.SkipWithError("remember failed");
  for (auto _ : state) {
    auto recalled = vault.recall(base(), kName);
    if (!recalled || !*recalled) {
      state.SkipWithError("recall failed");
      break;
    }
    benchmark::DoNotOptimize(recalled->value().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Wall-clock time is used because waiting for fsync costs hardly any CPU time. The unit must stay
// microseconds, since RatioReporter divides by 1e6 to get seconds.
BENCHMARK(BM_RawReplace)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Remember)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecallUncached)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RecallCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the console output and prints each rate and the ratio to the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows and failed runs are left out. With repetitions, the last one overwrites the
  // earlier ones under the same function name. A run of 250 microseconds is kept as 0.00025
  // seconds, which Finalize prints as 4000 per second.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e6;  // microseconds per op
    ConsoleReporter::ReportRuns(runs);
  }
  // Benchmarks without a stored time are skipped, and name + 3 drops the "BM_" prefix. With 300
  // microseconds for remember and 200 for the raw replace, the last line reports 1.50x.
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"BM_RawReplace", "BM_Remember", "BM_RecallUncached", "BM_RecallCached"})
      if (auto it = seconds_.find(name); it != seconds_.end() && it->second > 0)
        std::printf("%-18s %12.0f per second\n", name + 3, 1.0 / it->second);
    auto raw = seconds_.find("BM_RawReplace"), remember = seconds_.find("BM_Remember");
    if (raw != seconds_.end() && remember != seconds_.end() && raw->second > 0)
      std::printf("remember takes %.2fx the time of a raw durable replace of the same bytes\n",
                  remember->second / raw->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever is left after the program name is
  // reported as unrecognized and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
