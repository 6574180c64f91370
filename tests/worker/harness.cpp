/*
 * Runs the node peers and the worker as child processes and exchanges lines with them. For a peer,
 * start reads the port from the first output line and then hands the output to a reader thread,
 * which fills a queue under the mutex; next_event and events_until take from that queue. The
 * worker has no such thread: a test sends a request line, reads the three-byte status and then
 * calls read_output on its own thread. A child that cannot be started is reported as a test
 * failure and also thrown, so no half-made object reaches a test.
 */
#include "harness.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velk::worker_test {

namespace {

// The bare name is returned when no folder has the program, which leaves the failure to the start
// that follows.
std::filesystem::path on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound includes the size itself so that an empty last entry counts: for "/bin:" the second
  // round starts at 5 and tries the program in the current folder, as an empty PATH entry means.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

ChildProcess must(Result<ChildProcess> started, const std::string& what) {
  if (!started) {
    ADD_FAILURE() << "cannot start " << what << ": " << started.error();
    throw std::runtime_error("cannot start " + what);
  }
  return std::move(*started);
}

}  // namespace

std::filesystem::path worker_path() { return VELK_WORKER_PATH; }

std::unique_ptr<Peer> Peer::start(const std::string& name, const std::filesystem::path& cert,
                                  const std::filesystem::path& key, const std::vector<std::string>& extra) {
  std::filesystem::path dir = std::filesystem::path(VELK_PEERS_DIR) / name;
  if (name == "mcp" && !std::filesystem::exists(dir / "node_modules"))
    ADD_FAILURE() << "the npm packages of " << dir << " are missing: run scripts/npm-install";
  // A peer without npm dependencies needs no package.json; its script is an ES module by name.
  std::filesystem::path script = std::filesystem::exists(dir / "server.mjs") ? dir / "server.mjs" : dir / "server.js";
  std::vector<std::string> args = {script.string(), "--cert", cert.string(), "--key", key.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Peer> peer(new Peer(must(ChildProcess::spawn(on_path("node"), args), "the " + name + " peer")));
  auto line = peer->process_.read_line(64, kReplyMs);
  // find_first_not_of finds nothing in an empty line either, hence the separate check for empty.
  if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << "the " << name << " peer printed no port";
    throw std::runtime_error("peer without port");
  }
  peer->port_ = std::stoi(*line);
  // The thread starts after the port line has been taken, or it would queue that line as an event.
  // The raw pointer stays valid because a Peer cannot be copied or moved and its destructor joins
  // the thread.
  peer->reader_ = std::thread([p = peer.get()] {
    while (!p->stop_) {
      // The short timeout lets the loop notice stop_ about five times a second while the peer is
      // quiet.
      auto line = p->process_.read_line(1 << 20, 200);
      if (line) {
        std::lock_guard lock(p->mutex_);
        p->lines_.push_back(std::move(*line));
        p->arrived_.notify_all();
      } else if (!p->process_.alive()) {
        // Asked only after a read gave nothing, so lines still waiting from a peer that has exited
        // are read first.
        break;
      }
    }
  });
  return peer;
}

Peer::~Peer() {
  stop_ = true;
  // The thread uses the process, the mutex and the queue, so it must end before they are
  // destroyed. It is not joinable when start threw before creating it.
  if (reader_.joinable()) reader_.join();
}  // then the process is killed with process_

std::string Peer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<Json> Peer::next_event(int timeout_ms) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex so that the reader can add lines, and returns at once if one is
  // already queued.
  if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !lines_.empty(); }))
    return std::nullopt;
  std::string line = std::move(lines_.front());
  // Removed before parsing, so a line that does not parse is used up too.
  lines_.pop_front();
  return parse_json(line);
}

std::vector<Json> Peer::events_until(const std::function<bool(const Json&)>& pred, int timeout_ms) {
  std::vector<Json> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // The timeout covers the whole call: with 1000 ms and a first event after 400, the next wait
    // gets at most 600.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto event = next_event(static_cast<int>(left.count()));
    if (!event) break;
    seen.push_back(*event);
    if (pred(*event)) break;
  }
  return seen;
}

Worker::Worker(const std::vector<std::string>& extra_args)
    : process_([&] {
        // env -i: the shell passes no variable on, and the worker must not need one.
        std::vector<std::string> args = {"-i", worker_path().string(), "--session"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return must(ChildProcess::spawn(on_path("env"), args), "the worker");
      }()) {}

std::optional<std::vector<std::string>> Worker::read_output(int timeout_ms) {
  std::vector<std::string> lines;
  // One deadline for the whole output, not for each line. When it passes, the lines read so far
  // are dropped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = process_.read_line(64u << 20, static_cast<int>(left.count()));
    if (!line) return std::nullopt;
    if (line->empty()) return lines;
    lines.push_back(std::move(*line));
  }
}

Json inference_request(const std::string& provider, const std::string& base_url, const std::string& model,
                       const std::optional<std::string>& api_key) {
  Json connection = {{"provider", provider}, {"baseUrl", base_url}};
  // Without a key the member is left out, not set to null.
  if (api_key) connection["apiKey"] = *api_key;
  // The extra braces around the message make messages an array of one object.
  return {{"connection", connection},
          {"body", {{"model", model}, {"messages", {{{"role", "user"}, {"content", "Say hello"}}}}}}};
}

// A name or arguments the caller leaves out are sent as null, so the members are present in every
// request.
Json mcp_request(const std::string& endpoint, const std::string& ticket, const Json& name, const Json& arguments,
                 bool operation_only) {
  // The shell's shape: members in ascending key order, mcpCaPem always null.
  return {{"mcp",
           {{"arguments", arguments},
            {"endpoint", endpoint},
            {"name", name},
            {"operationOnly", operation_only},
            {"ticket", ticket}}},
          {"mcpCaPem", nullptr},
          {"operation", "desktop-mcp"}};
}

}  // namespace velk::worker_test
