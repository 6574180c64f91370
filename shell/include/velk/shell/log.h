#pragma once
// The shell's log back end: a small logging facade with per-tree levels, a
// target filter, a formatter hook and sinks (a rotating file, standard error).
//
// Modules only emit records:
//
//   VELK_LOG_INFO("rivuzov::cloud_model", "[desktop-mcp] task claimed");
//   VELK_LOG_WARN("rivuzov::cloud_model", "[desktop-mcp] worker exit_code=" + std::to_string(c));
//
// The macros evaluate the message expression only when the record would be
// admitted, so building a message costs nothing while its level is disabled.
// Which records are kept, how they look and where they go is decided once by
// whoever installs the configuration (the shell's log plug-in at start-up).
// Until a configuration is installed every record is dropped.
//
// Everything here may be called from any thread at the same time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::shell {

// From most to least severe; a level "admits" itself and every more severe one.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// What is known about a record before its message is built.
struct Metadata {
  Level level;
  std::string_view target;  // the writing module, e.g. "rivuzov::cloud_model"
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// True when `target` is `tree` itself or lies below it ("tree::...").
bool in_tree(std::string_view target, std::string_view tree);

// Where finished lines go. write() receives one formatted record without its
// final line feed and must be safe to call from several threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes each line followed by "\n" to a file descriptor (standard error by
// default) with one write per line, so concurrent lines never interleave.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(int fd = 2) : fd_(fd) {}
  void write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// The log file <folder>/<stem>.log, rotated by size.
//
// The folder is created (owner-only) and the file opened on the first write,
// appending to what an earlier run left. Before a line is written that would
// take the file past max_bytes, the file is renamed to
// <stem>_<YYYY-MM-DD_HH-MM-SS.mmm>[-n].log (UTC) and a new one is started;
// besides the current file at most `keep` rotated files remain, the oldest
// deleted first. A single line longer than the limit still goes into a fresh
// file of its own. Failures to open, write or rotate are reported once on
// standard error ("rivuzov log: ..."); the record that failed is not retried.
class FileSink final : public Sink {
 public:
  FileSink(std::filesystem::path folder, std::string stem, std::uint64_t max_bytes,
           std::size_t keep);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::string_view line) override;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& stem() const { return stem_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::size_t keep() const { return keep_; }
  std::filesystem::path current_path() const;

 private:
  bool open_locked();
  void rotate_locked();
  void prune_locked();
  void report_locked(std::string_view what, int error);

  std::filesystem::path folder_;
  std::string stem_;
  std::uint64_t max_bytes_;
  std::size_t keep_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool reported_ = false;
};

// A whole configuration. Copyable; install() takes a snapshot.
struct LogConfig {
  // Level for targets outside every tree of module_levels.
  Level default_level = Level::Trace;
  // Module trees and their levels; the longest matching tree decides.
  std::vector<std::pair<std::string, Level>> module_levels;
  // Admits or drops a record by its metadata; empty admits every record.
  std::function<bool(const Metadata&)> filter;
  // Turns an admitted record into one line without its final line feed;
  // empty gives "LEVEL target: message".
  std::function<std::string(const Record&)> formatter;
  // Every admitted record goes to every sink, in the same format.
  std::vector<std::shared_ptr<Sink>> sinks;

  // The level that applies to `target`.
  Level level_for(std::string_view target) const;
  // Whether a record with this metadata passes the levels and the filter.
  bool admits(const Metadata& metadata) const;
};

// Replaces the process-wide configuration (nullopt: drop every record).
void install(std::optional<LogConfig> config);

// True when a record of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Formats and writes one record when the installed configuration admits it.
void log(Level level, std::string_view target, std::string_view message);

}  // namespace velk::shell

// The message expression is evaluated only when the record is admitted.
#define VELK_LOG(level, target, message)                                   \
  do {                                                                     \
    const ::velk::shell::Level velk_log_level_ = (level);                  \
    const ::std::string_view velk_log_target_ = (target);                  \
    if (::velk::shell::enabled(velk_log_level_, velk_log_target_))         \
      ::velk::shell::log(velk_log_level_, velk_log_target_, (message));    \
  } while (false)

#define VELK_LOG_ERROR(target, message) VELK_LOG(::velk::shell::Level::Error, target, message)
#define VELK_LOG_WARN(target, message) VELK_LOG(::velk::shell::Level::Warn, target, message)
#define VELK_LOG_INFO(target, message) VELK_LOG(::velk::shell::Level::Info, target, message)
#define VELK_LOG_DEBUG(target, message) VELK_LOG(::velk::shell::Level::Debug, target, message)
#define VELK_LOG_TRACE(target, message) VELK_LOG(::velk::shell::Level::Trace, target, message)
