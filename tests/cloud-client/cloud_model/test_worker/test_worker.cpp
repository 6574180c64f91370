// A scripted stand-in for velk-model-worker, for the fault cases the real
// worker never shows. Each request line carries its own script, since the
// shell gives the worker neither environment nor arguments to steer it:
//   inference: {"script": [action...], ...}
//   MCP:       {"operation": "desktop-mcp", "mcp": {"arguments": {"script": [action...]}, ...}}
// Actions, run in order:
//   {"write": text}      writes text as it stands
//   {"report": true}     writes one line {"pid","served","argv","env","cwd","apiKeyReversed"}
//                        (the key reversed, so the report itself never carries it)
//   {"sleep_ms": n}      sleeps
//   {"pid_file": path}   writes the process id into path
//   {"wait_file": path}  waits (at most 60 s) until path exists
//   {"exit": code}       exits at once
//   {"repeat": text, "count": n}   writes text n times (bulk output for benchmarks)
//   {"stamped_texts": n, "pause_ms": m}
//                        writes n desktop-text lines, m ms apart, each with the
//                        monotonic clock's nanoseconds at its writing as delta
// A request without a script gets "OK\n\n" (MCP) or "OK\n" and an empty output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using nlohmann::json;

void put(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(9);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int served = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    ++served;
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) return 8;
    const bool mcp = request.value("operation", "") == "desktop-mcp";
    json script = json::array();
    if (mcp) {
      const json& arguments = request["mcp"]["arguments"];
      if (arguments.is_object() && arguments.contains("script")) script = arguments["script"];
      else script = json::array({json{{"write", "OK\n\n"}}});
    } else {
      if (request.contains("script")) script = request["script"];
      else script = json::array({json{{"write", "OK\n\n"}}});
    }
    for (const json& action : script) {
      if (action.contains("write")) {
        put(action["write"].get<std::string>());
      } else if (action.contains("report")) {
        json env = json::array();
        for (char** e = environ; e && *e; ++e) env.push_back(*e);
        json key = nullptr;
        if (request.contains("connection") && request["connection"].contains("apiKey")) {
          std::string text = request["connection"]["apiKey"].get<std::string>();
          key = std::string(text.rbegin(), text.rend());
        }
        json report = {{"pid", ::getpid()}, {"served", served}, {"argv", args}, {"env", env},
                       {"cwd", std::filesystem::current_path().string()}, {"apiKeyReversed", key}};
        put(report.dump() + "\n");
      } else if (action.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
      } else if (action.contains("pid_file")) {
        std::ofstream(action["pid_file"].get<std::string>()) << ::getpid();
      } else if (action.contains("wait_file")) {
        const std::filesystem::path path = action["wait_file"].get<std::string>();
        for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (action.contains("repeat")) {
        const std::string text = action["repeat"].get<std::string>();
        std::int64_t left = action.value("count", std::int64_t{1});
        std::string block;
        const std::int64_t per_block = std::max<std::int64_t>(1, (64 * 1024) / std::max<std::size_t>(1, text.size()));
        for (std::int64_t i = 0; i < per_block; ++i) block += text;
        for (; left >= per_block; left -= per_block) put(block);
        for (; left > 0; --left) put(text);
      } else if (action.contains("stamped_texts")) {
        const int n = action["stamped_texts"].get<int>();
        const int pause = action.value("pause_ms", 0);
        for (int i = 0; i < n; ++i) {
          if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
          const auto now = std::chrono::steady_clock::now().time_since_epoch();
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
          put(R"({"type":"desktop-text","id":"m","delta":")" + std::to_string(ns) + "\"}\n");
        }
      } else if (action.contains("exit")) {
        std::_Exit(action["exit"].get<int>());
      }
    }
  }
  return 0;
}
