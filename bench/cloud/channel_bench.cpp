// The desktop model channel against the real cloud-sim over HTTPS, headless
// (the fake app's cloud window), with the scripted worker as a real process:
//   1. result-stream throughput: 100 MB of NDJSON from the worker through the
//      forward path to cloud-sim's result endpoint, beside curl uploading the
//      same bytes to the same endpoint;
//   2. text-delta latency: from the worker writing a desktop-text line to the
//      page-channel delivery, beside the same line read from a plain pipe;
//   3. the request rate of an idle channel whose long polls cloud-sim holds
//      for the "prefer: wait=5" they ask, beside the expected 0.2 polls/s.
//
//   channel_bench [seconds of idle polling]   (default 30)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/connection.h"
#include "cloud_model/channel.h"
#include "cloud_sim.h"
#include "velk/base/child_process.h"
#include "velk/shell/testing/fake_app.h"

// Runs three measurements in a fixed order against one simulated cloud and one headless shell, and
// prints each figure next to its baseline. Each measurement opens its own channel through
// Shell::start and learns of progress by polling, either the simulator's state or a TimedSink; the
// first two also queue jobs by writing them into that state. A failed step prints a message and
// gives 1, which skips the measurements after it and becomes the exit code. The channels are
// started with a pointer to the shell's app, so main() stops them before the Shell is destroyed.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using velk::Json;
using Steady = std::chrono::steady_clock;
namespace cm = rivuzov::cloud_model;

constexpr const char* kCookieValue = "bench-token";
constexpr std::int64_t kStreamBytes = 100'000'000;
constexpr int kStreamRuns = 3;
constexpr int kLatencyLines = 400;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// Takes the vector by value so that sorting leaves the caller's samples in order. The result is a
// real sample, not an interpolation: 400 values at 0.99 give index 396, 3 values at 0.5 give index
// 1, the middle one. The clamp covers p = 1, and an empty vector gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "channel_bench: %s\n", what.c_str());
  return 1;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Records when each body delta reaches the page side.
class TimedSink final : public velk::shell::PageChannelSink {
 public:
  // The delta must hold the writer's steady-clock reading in nanoseconds as decimal text; a stamp
  // of 5000000000 met at 5001500000 gives 1.5 ms. The subtraction means something only because
  // both processes read the same monotonic clock of the machine.
  bool deliver(std::uint64_t, velk::OrderedJson message) override {
    // Read before the lock is taken, so waiting for the mutex does not count as latency.
    const auto at = Steady::now().time_since_epoch();
    std::lock_guard lock(mutex_);
    auto delta = message.find("delta");
    if (delta != message.end() && delta->is_string())
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(
                                 at - std::chrono::nanoseconds(std::stoll(delta->get<std::string>())))
                                 .count());
    return true;
  }
  std::vector<double> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(latencies_ms, {});
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return latencies_ms.size();
  }

 private:
  // Deliveries come while the benchmark thread sits in wait_for polling count(), so the vector is
  // touched from more than one thread.
  std::mutex mutex_;
  std::vector<double> latencies_ms;
};

// A headless shell whose cloud window shows cloud-sim's chat page, signed in.
struct Shell {
  velk::shell::testing::FakeApp app;
  std::shared_ptr<rivuzov::cloud_client::Connection> connection;
  velk::Url page;

  // Builds the signed-in state directly: the connection is marked verified by hand, and the window
  // is created on the UI thread and committed to the chat page, so no sign-in flow runs. The
  // commit comes after the creation, since fake_window looks the window up by its label.
  explicit Shell(const velk::test::CloudSim& sim) : page(*velk::Url::parse(sim.deployment() + "/chat")) {
    velk::BuildSettings settings;
    settings.deployment_url = sim.deployment();
    settings.bundle_id = "bench.velk.channel";
    connection = std::make_shared<rivuzov::cloud_client::Connection>(settings);
    connection->verified = true;
    (void)app.run_on_ui(
        [&] {
          velk::shell::WindowDefinition def;
          def.label = "main";
          return app.create_window(std::move(def)).has_value();
        },
        10s);
    auto& window = *app.fake_window("main");
    window.commit(page);
    velk::shell::Cookie cookie;
    cookie.name = "better-auth.session_token";
    cookie.value = kCookieValue;
    cookie.domain = "127.0.0.1";
    cookie.path = "/";
    cookie.secure = true;
    window.set_cookies({cookie});
  }

  cm::ChannelEnvironment env() {
    cm::ChannelEnvironment e;
    // A plain pointer into this Shell, which therefore must outlive the channels started with this
    // environment.
    e.app = &app;
    e.worker_folder = VELK_BENCH_WORKER_DIR;
    e.add_key = [](const std::filesystem::path&, const velk::Url&, const cm::LocalKey&, Json& inference) {
      inference["connection"]["apiKey"] = "sk-bench";
      return true;
    };
    e.app_folder = []() -> velk::Result<std::filesystem::path> { return std::filesystem::temp_directory_path(); };
    return e;
  }

  // The string it yields is the channel's id, which jobs must carry and under which the simulator
  // counts polls.
  velk::Result<std::string> start(std::shared_ptr<velk::shell::PageChannelSink> sink) {
    return cm::start_channel(env(), *connection, "main", page, velk::shell::PageChannel(1, std::move(sink)));
  }
};

// A job offered only to channel.
Json inference_job(const std::string& id, const std::string& channel, Json script) {
  return {{"id", id},
          {"channel", channel},
          {"ticket", "ticket-" + id},
          {"workerScope", "bench"},
          {"display", {{"threadId", "th"}, {"runId", "run"}, {"actor", "agent"}}},
          {"inference", {{"connection", {{"provider", "openai"}}}, {"script", std::move(script)}}},
          {"localKey", {{"actor", "a"}, {"version", "v1"}}}};
}

// One line is 227 bytes: 24 before the filler, 200 of filler, and 3 for the closing quote, brace
// and newline.
std::string ndjson_line() {
  std::string line = R"({"type":"event","data":")" + std::string(200, 'x') + "\"}\n";
  return line;
}

std::optional<Json> results_of(const velk::test::CloudSim& sim) {
  auto state = sim.state();
  if (!state) return std::nullopt;
  return (*state)["desktopModel"]["results"];
}

bool run_curl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 1. The forward path against curl, to the same endpoint and with the same bytes.
int stream_throughput(const velk::test::CloudSim& sim, Shell& shell) {
  const std::string line = ndjson_line();
  const std::int64_t count = kStreamBytes / static_cast<std::int64_t>(line.size());
  // Rounded down to whole lines: 100000000 / 227 gives 440528 lines and 99999856 bytes, the exact
  // size each result is checked against.
  const std::int64_t bytes = count * static_cast<std::int64_t>(line.size());
  if (!sim.set("desktopModel", {{"resultSink", "count"}})) return fail("cloud-sim state");

  auto channel = shell.start(std::make_shared<TimedSink>());
  if (!channel) return fail(channel.error());
  std::vector<double> ours, theirs;
  for (int run = 0; run < kStreamRuns; ++run) {
    const std::string id = "stream-" + std::to_string(run);
    Json script = Json::array({Json{{"write", "OK\n"}}, Json{{"repeat", line}, {"count", count}}, Json{{"write", "\n"}}});
    // Started before the job is queued, so the figure also holds the wait for the channel to pick
    // the job up and the worker's own writing.
    auto started = Steady::now();
    if (!sim.set("desktopModel", {{"jobs", Json::array({inference_job(id, *channel, script)})}})) return fail("queue a job");
    // The newest result must carry this run's id; otherwise the result of the run before would end
    // the wait at once.
    if (!wait_for([&] {
          auto r = results_of(sim);
          return r && !r->empty() && r->back()["id"] == id;
        }, 300s))
      return fail("no result for " + id);
    ours.push_back(seconds_since(started));
    auto r = results_of(sim);
    // The size counts the repeated lines alone: the leading OK line and the closing blank line of
    // the script are not part of the stored result.
    if ((*r).back()["bytes"] != bytes || (*r).back()["status"] != "200")
      return fail("result of " + id + ": " + r->back().dump());
  }

  // curl: the same bytes from a file, the same headers, the same endpoint.
  const auto file = std::filesystem::temp_directory_path() / ("channel_bench_" + std::to_string(::getpid()) + ".ndjson");
  {
    // The stream lives in its own block so that it is flushed and closed before curl reads the
    // file.
    std::ofstream out(file, std::ios::binary);
    std::string block;
    for (int i = 0; i < 256; ++i) block += line;
    std::int64_t left = count;
    for (; left >= 256; left -= 256) out << block;
    for (; left > 0; --left) out << line;
  }
  for (int run = 0; run < kStreamRuns; ++run) {
    const std::string id = "curl-" + std::to_string(run);
    auto started = Steady::now();
    // --data-binary keeps the newlines that plain --data would strip when reading a file, and the
    // empty Expect header stops curl from asking for a 100-continue reply before it sends the
    // body.
    if (!run_curl({"curl", "-sS", "-o", "/dev/null", "-X", "POST", "--data-binary", "@" + file.string(), "-H",
                   std::string("cookie: better-auth.session_token=") + kCookieValue, "-H", "x-velk-ticket: t", "-H",
                   "x-velk-status: 200", "-H", "content-type: application/x-ndjson", "-H", "Expect:",
                   sim.deployment() + "/api/desktop-model/result/" + id})) {
      std::filesystem::remove(file);
      return fail("curl failed");
    }
    theirs.push_back(seconds_since(started));
  }
  std::filesystem::remove(file);
  auto r = results_of(sim);
  // Called like this, curl exits with 0 even when the server answers with an error status, so the
  // stored size is what shows that the last upload arrived.
  if (!r || r->back()["bytes"] != bytes) return fail("curl's upload did not arrive whole");

  const double mb = static_cast<double>(bytes) / 1e6;
  const double ours_s = percentile(ours, 0.5), theirs_s = percentile(theirs, 0.5);
  std::printf("result stream of %.0f MB of NDJSON to cloud-sim (median of %d):\n", mb, kStreamRuns);
  std::printf("  worker -> forward -> cloud-sim:  %7.1f MB/s  (%.2f s, from the job queued to its result stored)\n",
              mb / ours_s, ours_s);
  std::printf("  curl uploading the same bytes:   %7.1f MB/s  (%.2f s, process start included)\n", mb / theirs_s,
              theirs_s);
  // Both moved the same bytes, so the ratio of the rates is the inverse ratio of the times: 2 s
  // for curl against 4 s here prints 0.50x.
  std::printf("the forward path streams at %.2fx the rate of curl (goal: at least 0.5)\n\n", theirs_s / ours_s);
  return 0;
}

// 2. From the worker's write to the page channel, against a plain pipe.
int text_latency(const velk::test::CloudSim& sim, Shell& shell) {
  auto sink = std::make_shared<TimedSink>();
  auto channel = shell.start(sink);
  if (!channel) return fail(channel.error());
  const Json script = Json::array({Json{{"write", "OK\n"}}, Json{{"stamped_texts", kLatencyLines}, {"pause_ms", 2}},
                                   Json{{"write", "\n"}}});
  if (!sim.set("desktopModel", {{"jobs", Json::array({inference_job("latency", *channel, script)})}})) return fail("queue a job");
  if (!wait_for([&] { return sink->count() >= static_cast<std::size_t>(kLatencyLines); }, 120s))
    return fail("the text deltas did not all arrive");
  std::vector<double> ours = sink->take();

  // The same worker and lines, read straight from its output pipe.
  auto worker = velk::ChildProcess::spawn(std::filesystem::path(VELK_BENCH_WORKER_DIR) / "velk-model-worker",
                                          {"--session"});
  if (!worker) return fail("start the worker: " + worker.error());
  Json request = {{"script", script}};
  if (!worker->write_all(velk::to_json_text(request) + "\n")) return fail("write to the worker");
  std::vector<double> plain;
  while (plain.size() < static_cast<std::size_t>(kLatencyLines)) {
    auto got = worker->read_line(1 << 16, 30000);
    if (!got) return fail("the worker's output stopped");
    // Taken before the line is parsed, as the sink takes its time before it looks at the message.
    const auto at = Steady::now().time_since_epoch();
    auto text = velk::parse_json(*got);
    if (!text || !text->is_object() || !text->contains("delta")) continue;  // "OK", the end line
    plain.push_back(std::chrono::duration<double, std::milli>(
                        at - std::chrono::nanoseconds(std::stoll((*text)["delta"].get<std::string>())))
                        .count());
  }
  std::printf("desktop-text line written by the worker to its delivery (%d lines, 2 ms apart):\n", kLatencyLines);
  std::printf("  to the page channel:   median %.3f ms, 99th percentile %.3f ms\n", percentile(ours, 0.5),
              percentile(ours, 0.99));
  std::printf("  read from a plain pipe: median %.3f ms, 99th percentile %.3f ms\n", percentile(plain, 0.5),
              percentile(plain, 0.99));
  std::printf("the page channel takes %.2fx the median time of a plain pipe (%.2fx at the 99th percentile)\n\n",
              percentile(ours, 0.5) / percentile(plain, 0.5), percentile(ours, 0.99) / percentile(plain, 0.99));
  return 0;
}

// 3. An idle channel's polls over a while.
int idle_poll_rate(const velk::test::CloudSim& sim, Shell& shell, int seconds) {
  auto channel = shell.start(std::make_shared<TimedSink>());
  if (!channel) return fail(channel.error());
  // Gives -1 for an unreadable state and 0 for a channel not yet listed, so the wait below goes on
  // in both cases.
  auto polls = [&]() -> int {
    auto state = sim.state();
    if (!state) return -1;
    auto& seen = (*state)["desktopModel"]["channels"];
    return seen.contains(*channel) ? seen[*channel].get<int>() : 0;
  };
  if (!wait_for([&] { return polls() > 0; }, 30s)) return fail("the idle channel never polled");
  const int first = polls();
  const auto started = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int last = polls();
  // Divides by the time really elapsed, since a sleep may run long. Polls are whole, so over 30 s
  // one poll more or less moves the rate by about 0.033, with 6 polls expected.
  const double rate = (last - first) / seconds_since(started);
  std::printf("idle channel against cloud-sim holding each poll for \"prefer: wait=5\" (%d s):\n", seconds);
  std::printf("  %d polls, %.3f polls/s; expected about 0.2 polls/s\n", last - first, rate);
  std::printf("the idle channel polls at %.2fx the expected rate\n", rate / 0.2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 s, so that about two polls can fall into the window; text that is not a number
  // becomes 0 and is raised to 10 too.
  const int idle_seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 30;
  auto sim = velk::test::CloudSim::start();
  if (!sim) return fail(sim.error());
  if (!sim->set("session", {{"tokens", {{kCookieValue, "user-1"}}}})) return fail("cloud-sim session");
  int rc = 0;
  {
    Shell shell(*sim);
    rc = stream_throughput(*sim, shell);
    if (rc == 0) rc = text_latency(*sim, shell);
    if (rc == 0) rc = idle_poll_rate(*sim, shell, idle_seconds);
    // The channels end when the page leaves the service; the app must outlive them.
    shell.app.fake_window("main")->commit(*velk::Url::parse("https://elsewhere.velk.test/"));
    // Runs even after a failed measurement, because channels still running could use the app that
    // dies at the end of this block.
    if (cm::stop_channels(30s) != 0) rc = fail("channels still running at the end");
  }
  return rc;
}
