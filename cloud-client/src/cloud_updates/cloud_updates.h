#pragma once
// Shell updates: an hourly check of the release channel, the status the cloud
// web app reads, and the update the user confirms in a native dialog.
//
// Every read or change of the status is one short locked step (with_status);
// no lock is held across a request, the dialog or the installation. The
// phase test and its change to "confirming" are one step, so two requests
// never run at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "velk/base/build_settings.h"
#include "velk/base/guarded.h"
#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/app.h"
#include "velk/shell/app_config.h"
#include "velk/shell/updater.h"

namespace rivuzov::cloud_updates {

namespace messages {
inline constexpr std::string_view kUnavailable = "Shell updates are unavailable from this page.";
inline constexpr std::string_view kStatusUnavailable = "Shell update status is unavailable.";
inline constexpr std::string_view kEndpointUnavailable = "Shell update endpoint is unavailable.";
inline constexpr std::string_view kNoCheckTime = "Could not determine the update check time.";
inline constexpr std::string_view kUpdaterUnavailable = "Shell updater is unavailable.";
inline constexpr std::string_view kCheckFailed = "Could not check for a desktop update.";
inline constexpr std::string_view kOutsideChannel = "The desktop update points outside this release channel.";
inline constexpr std::string_view kDownloadFailed = "Could not download and verify the desktop update. Try again.";
inline constexpr std::string_view kDidNotFinish = "Desktop update did not finish. Try again.";
inline constexpr std::string_view kInstallFailed = "Could not install the desktop update. Try again.";
}  // namespace messages

enum class Phase { idle, confirming, downloading, restarting };
std::string_view to_string(Phase phase);

struct Status {
  std::optional<std::string> version;  // of the newer release found by the last check
  Phase phase = Phase::idle;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  // {"version", "phase", "downloaded", "total"}, in that order.
  velk::OrderedJson to_json() const;
};

struct Options {
  velk::BuildSettings settings;                         // trusted pages; the running version
  std::optional<velk::shell::UpdaterConfig> updater;     // none: no "updater" entry
  velk::shell::updater::Platform platform = velk::shell::updater::current_platform();
  // The folder the update replaces and the executable it must contain
  // (relative to it). Empty: the folder and name of this process's executable.
  std::filesystem::path install_dir;
  std::filesystem::path executable;
  // Milliseconds since the Unix epoch; none when the clock is before it.
  std::function<std::optional<std::int64_t>()> wall_clock_ms;
  std::chrono::milliseconds timeout{30000};
  std::chrono::seconds check_interval{3600};
  std::uint64_t max_download_bytes = 512ull << 20;
};

// Options for this application: its settings and configuration.
Options options_for(const velk::shell::App& app, const velk::BuildSettings& settings);

// Managed state of the application.
class CloudUpdates {
 public:
  explicit CloudUpdates(Options options);
  const Options options;
  velk::Guarded<Status> status;
  std::string running_version() const;
};

// One locked step on the status; a poisoned lock gives kStatusUnavailable.
template <class F>
auto with_status(CloudUpdates& updates, F&& f) -> velk::Result<std::invoke_result_t<F, Status&>> {
  auto r = updates.status.with(std::forward<F>(f));
  if (!r) return velk::fail(std::string(messages::kStatusUnavailable));
  if constexpr (std::is_void_v<std::invoke_result_t<F, Status&>>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The artifact rule: same origin as the manifest; no user name, password,
// query or fragment; path "/statics/apps/velk-bot/<os>/<version>/<arch>/<file>"
// with a file name of ASCII letters, digits, ".", "_" and "-".
bool artifact_matches(const velk::Url& manifest, const velk::Url& download, std::string_view version,
                      const velk::shell::updater::Platform& platform = velk::shell::updater::current_platform());

// One update check: the newer release, none, or a message.
velk::Result<std::optional<velk::shell::updater::Release>> check(const CloudUpdates& updates,
                                                                 std::stop_token stop = {});

// Passes for the cloud window on a trusted page when the "updater" entry
// exists; reads the window's committed URL on the UI thread (not from it).
velk::Result<void> authorize(velk::shell::App& app, const CloudUpdates& updates, std::string_view window_label);

// The background task: a check at once and then every check_interval; a
// result is recorded only while the phase is idle, failures are dropped.
void start(velk::shell::App& app, const std::shared_ptr<CloudUpdates>& updates);

// The dialog texts for the page's locale ("zh..." picks Chinese).
velk::shell::ConfirmDialog confirm_dialog(std::string_view locale, std::string_view running,
                                          std::string_view release);

// The commands. They run their work on the app's task pool.
void cloud_shell_update_status(velk::shell::App& app, const std::shared_ptr<CloudUpdates>& updates,
                               const velk::shell::Invocation& call, velk::shell::Responder responder);
void cloud_request_shell_update(velk::shell::App& app, const std::shared_ptr<CloudUpdates>& updates,
                                const velk::shell::Invocation& call, velk::shell::Responder responder);

// Start-up: manages CloudUpdates (unless already managed) and adds both commands.
void register_update_commands(velk::shell::App& app, const velk::BuildSettings& settings);
// Start-up with the "updater" entry: the background task.
velk::Result<void> start_updates(velk::shell::App& app);

}  // namespace rivuzov::cloud_updates
