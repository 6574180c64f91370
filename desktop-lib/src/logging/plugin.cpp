// The shell's log configuration: where records go and which are kept.
#include <cstdlib>

#include "logging/logging.h"
#include "velk/base/files.h"

namespace velk::logging {

Environment Environment::current() {
  Environment env;
  // Assigned only when set, since building a string from a null pointer is undefined; an empty
  // HOME stays distinct from an unset one.
  if (const char* home = std::getenv("HOME")) env.home = home;
  env.state_home = files::state_home();
  return env;
}

std::optional<std::filesystem::path> log_folder(const BuildSettings& settings, const Environment& env) {
  // A relative folder would make the log's place depend on the working directory.
  if (!env.state_home || !env.state_home->is_absolute()) return std::nullopt;
  // The bundle id becomes one folder name; anything that could climb out of
  // the state folder or nest is refused.
  const std::string& id = settings.bundle_id;
  // A NUL is refused as well because system calls take paths as C strings and would cut the name
  // there.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos)
    return std::nullopt;
  return *env.state_home / id / "logs";
}

shell::LogConfig builder(std::optional<FileTarget> file, std::uint64_t max_file_size, std::int64_t keep,
                         const Environment& env) {
  shell::LogConfig config;
  if (file) {
    // Clamped before the cast: -1 would otherwise turn into a huge unsigned count.
    const std::size_t kept = keep < 1 ? 1 : static_cast<std::size_t>(keep);
    config.sinks.push_back(
        std::make_shared<shell::FileSink>(std::move(file->folder), std::move(file->file_name), max_file_size, kept));
  }
  config.module_levels = {
      {"rivuzov", Level::Info},
      {"pellar_desktop", Level::Info},
      {"pellar_desktop_lib", Level::Info},
  };
  std::optional<std::string> home = home_folder(env.home ? std::optional<std::string_view>(*env.home) : std::nullopt);
  // The lambda owns its copy of the home text, so it does not depend on env outliving the
  // configuration, and a later change of HOME has no effect. The time is read when a record is
  // formatted.
  config.formatter = [home = std::move(home)](const shell::Record& record) {
    return line(timestamp(), record.level, record.target, record.message,
                home ? std::optional<std::string_view>(*home) : std::nullopt);
  };
  return config;
}

shell::LogConfig plugin(const BuildSettings& settings, const Environment& env) {
  std::optional<FileTarget> file;
  // Without a usable folder, file stays empty and standard error is the only sink.
  if (auto folder = log_folder(settings, env)) file = FileTarget{std::move(*folder)};
  shell::LogConfig config = builder(std::move(file), max_file_size, keep_count, env);
  // Equality, not a tree match: a target below one of these three is dropped even though
  // module_levels names its tree.
  config.filter = [](const shell::Metadata& metadata) {
    return metadata.target == cloud_model_target || metadata.target == cloud_client_target ||
           metadata.target == business_login_target;
  };
  config.sinks.push_back(std::make_shared<shell::StderrSink>());
  return config;
}

shell::LogConfig plugin() { return plugin(BuildSettings::compiled(), Environment::current()); }

}  // namespace velk::logging
