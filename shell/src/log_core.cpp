// The process-wide log configuration and the record path through it.
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "velk/shell/log.h"

namespace velk::shell {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

bool in_tree(std::string_view target, std::string_view tree) {
  if (!target.starts_with(tree)) return false;
  const std::string_view rest = target.substr(tree.size());
  return rest.empty() || rest.starts_with("::");
}

Level LogConfig::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [tree, tree_level] : module_levels) {
    if (in_tree(target, tree) && (!matched || tree.size() > best)) {
      matched = true;
      best = tree.size();
      level = tree_level;
    }
  }
  return level;
}

bool LogConfig::admits(const Metadata& metadata) const {
  if (static_cast<int>(metadata.level) > static_cast<int>(level_for(metadata.target))) return false;
  return !filter || filter(metadata);
}

namespace {

// Readers copy the pointer under the lock and work on their snapshot, so a
// concurrent install() never pulls a configuration out from under a writer.
std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const LogConfig>& config_slot() {
  static std::shared_ptr<const LogConfig> config;
  return config;
}

std::shared_ptr<const LogConfig> current() {
  std::lock_guard lock(config_mutex());
  return config_slot();
}

std::string default_format(const Record& record) {
  std::string out(level_name(record.level));
  out += ' ';
  out += record.target;
  out += ": ";
  out += record.message;
  return out;
}

}  // namespace

void install(std::optional<LogConfig> config) {
  std::shared_ptr<const LogConfig> next;
  if (config) next = std::make_shared<const LogConfig>(std::move(*config));
  std::lock_guard lock(config_mutex());
  config_slot().swap(next);
}

bool enabled(Level level, std::string_view target) {
  const auto config = current();
  if (!config) return false;
  try {
    return config->admits({level, target});
  } catch (...) {
    return false;
  }
}

void log(Level level, std::string_view target, std::string_view message) {
  const auto config = current();
  if (!config) return;
  // Logging must never take its caller down: a failing filter, formatter or
  // sink loses this record and nothing else.
  try {
    if (!config->admits({level, target})) return;
    const Record record{level, target, message};
    const std::string line = config->formatter ? config->formatter(record) : default_format(record);
    for (const auto& sink : config->sinks) {
      try {
        if (sink) sink->write(line);
      } catch (...) {
      }
    }
  } catch (...) {
  }
}

}  // namespace velk::shell
