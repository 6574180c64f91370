#pragma once
// The wire types of the desktop job queue and the small rules around them.
// Keys are matched exactly; unknown keys are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/json.h"
#include "velk/base/result.h"

namespace rivuzov::cloud_model {

inline constexpr std::string_view kLogTarget = "rivuzov::cloud_model";

struct Step {
  std::uint64_t completed = 0;
  std::uint64_t limit = 0;
  std::uint64_t calls = 0;
  std::uint64_t settled = 0;
};

struct Offer {
  std::string challenge;
  std::optional<Step> step;
};

struct DisplayTarget {
  std::string thread_id;
  std::string run_id;
  std::string actor;
};

struct McpJob {
  std::string endpoint;
  std::string ticket;
  bool operation_only = false;
  std::optional<std::string> name;
  velk::Json arguments;  // null when absent
};

struct LocalKey {
  std::string actor;
  std::string version;
};

struct Job {
  std::string id;
  std::string ticket;
  std::optional<DisplayTarget> display;
  std::optional<std::string> worker_scope;
  std::optional<velk::Json> inference;
  std::optional<McpJob> mcp;
  std::optional<LocalKey> local_key;
};

// nullopt when the text is not an object of that shape.
std::optional<Offer> decode_offer(std::string_view body);
std::optional<Job> decode_job(std::string_view body);

// "advance" or "finish" for a stepped offer.
std::string_view step_command(const Step& step);

// "v3." and 64 lowercase hexadecimal digits from 32 random bytes.
std::string new_channel_value();

}  // namespace rivuzov::cloud_model
