#pragma once
// The real worker and the npm test peers as child processes, for the worker tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/child_process.h"
#include "velk/base/json.h"

namespace velk::worker_test {

using namespace std::chrono_literals;

// Generous bounds: a loaded CI machine under ASan is slow, and every wait
// returns as soon as its condition holds.
inline constexpr int kReplyMs = 30000;

std::filesystem::path worker_path();

// A node peer from tests/peers/<name>; it prints its port first, then one JSON
// line per event it observed. Its output is read all the time, so a peer never
// blocks on a full pipe however few of its events a test looks at.
class Peer {
 public:
  // cert/key: PEM files; extra: more command-line arguments.
  static std::unique_ptr<Peer> start(const std::string& name, const std::filesystem::path& cert,
                                     const std::filesystem::path& key, const std::vector<std::string>& extra);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // The next event line, or nullopt when none comes in time.
  std::optional<Json> next_event(int timeout_ms = kReplyMs);
  // Events until one satisfies pred (returned last), or all seen in time.
  std::vector<Json> events_until(const std::function<bool(const Json&)>& pred, int timeout_ms = kReplyMs);

 private:
  explicit Peer(ChildProcess process) : process_(std::move(process)) {}
  ChildProcess process_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// velk-model-worker --session, started as the shell starts it: empty
// environment, working folder elsewhere.
class Worker {
 public:
  explicit Worker(const std::vector<std::string>& extra_args = {});
  bool send(const std::string& line) { return process_.write_all(line + "\n"); }
  bool send_raw(std::string_view bytes) { return process_.write_all(bytes); }
  std::string read(std::size_t n, int timeout_ms = kReplyMs) { return process_.read_exact(n, timeout_ms); }
  // Output lines after "OK\n" up to (not including) the empty end line;
  // nullopt when the output stops or ends before it.
  std::optional<std::vector<std::string>> read_output(int timeout_ms = kReplyMs);
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
};

// An inference request for the fake provider.
Json inference_request(const std::string& provider, const std::string& base_url, const std::string& model,
                       const std::optional<std::string>& api_key = "sk-test-0123456789abcdef");
inline const std::string kApiKey = "sk-test-0123456789abcdef";

Json mcp_request(const std::string& endpoint, const std::string& ticket, const Json& name = nullptr,
                 const Json& arguments = nullptr, bool operation_only = false);

}  // namespace velk::worker_test
