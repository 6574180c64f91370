#pragma once
// The shell's diagnostic log: its configuration (sinks, rotation, levels, the
// target filter) and the formatter that redacts every record before it is
// written. The redaction rules themselves are in logging/rules.h.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/build_settings.h"
#include "velk/shell/log.h"

namespace velk::logging {

using shell::Level;

// The parts of the process environment the log depends on, passed explicitly
// so that tests can point the log at temporary folders.
struct Environment {
  std::optional<std::string> home;                  // HOME as it stands; nullopt when unset
  std::optional<std::filesystem::path> state_home;  // the per-user state folder

  // HOME and the XDG state folder of this process.
  static Environment current();
};

// The log file: <folder>/<file_name>.log.
struct FileTarget {
  std::filesystem::path folder;
  std::string file_name = "pellar-desktop";
};

// The only targets whose records reach the log.
inline constexpr std::string_view cloud_client_target = "rivuzov::cloud_client";
inline constexpr std::string_view cloud_model_target = "rivuzov::cloud_model";
inline constexpr std::string_view business_login_target = "pellar_desktop_lib::business_login";

inline constexpr std::uint64_t max_file_size = 5'242'880;
inline constexpr std::int64_t keep_count = 4;

// <state folder>/<bundle id>/logs; nullopt without a state folder or with a
// bundle id that is not a single plain folder name.
std::optional<std::filesystem::path> log_folder(const BuildSettings& settings, const Environment& env);

// A configuration with exactly the given file sink (none when `file` is
// nullopt), that size limit, rotation keeping `keep` files (below 1 counts as
// 1), the trees rivuzov, pellar_desktop and pellar_desktop_lib at Info, and
// the redacting formatter holding home_folder(env.home).
shell::LogConfig builder(std::optional<FileTarget> file, std::uint64_t max_file_size, std::int64_t keep,
                         const Environment& env);

// The shell's log: builder() with the log file, 5 MiB and 4 kept files, plus
// the target filter and a standard-error sink. Install it with
// velk::shell::install().
shell::LogConfig plugin(const BuildSettings& settings, const Environment& env);
shell::LogConfig plugin();  // the compiled settings and this process's environment

// The finished text of one record, without the final line feed.
std::string line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                 std::optional<std::string_view> home);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated; "" when the time
// cannot be written that way (a year outside 0000-9999).
std::string timestamp();
std::string timestamp(std::chrono::system_clock::time_point at);

// redact(text) with every occurrence of `home` replaced by "~".
std::string scrub(std::string_view text, std::optional<std::string_view> home);

// The text after every rule of RULES, applied in order.
std::string redact(std::string_view text);

// The home-folder text to hide: HOME with invalid UTF-8 replaced by U+FFFD and
// trailing "/" and "\" removed; nullopt when unset or shorter than 4 bytes.
std::optional<std::string> home_folder();
std::optional<std::string> home_folder(std::optional<std::string_view> raw_home);

}  // namespace velk::logging
