#pragma once
// Start-up and the application's lifecycle.
#include <functional>
#include <memory>

#include "cloud_client/cloud_window.h"
#include "cloud_client/connection.h"
#include "velk/base/build_settings.h"
#include "velk/base/result.h"
#include "velk/shell/app.h"

namespace rivuzov::cloud_client {

inline constexpr std::string_view kTrayId = "rivuzov-cloud";
inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayQuitItem = "quit-cloud";

// The application configuration (window, CSP, permissions, capabilities) for
// these settings; the "updater" plug-in entry exists only with an update endpoint.
velk::Result<velk::shell::AppConfig> app_config(const velk::BuildSettings& settings);
// Builds from a configuration text (the embedded one in app_config).
velk::Result<velk::shell::AppConfig> app_config(std::string_view template_text,
                                                const velk::BuildSettings& settings);

// The connection page's assets and "/connection.json".
velk::shell::LocalPages local_pages(const velk::shell::AppConfig& config,
                                    const velk::BuildSettings& settings);

// What other modules plug into start-up.
struct StartupHooks {
  // With the "updater" entry: registers the update facilities and starts the
  // background update task; its error ends start-up.
  std::function<velk::Result<void>(velk::shell::App&)> start_updates;
  CloudWindowHooks window;
};

// The tray of the cloud window.
velk::shell::TrayDefinition tray_definition(velk::shell::App& app);
// A second launch: the running copy brings the cloud window to the front.
void on_second_launch(velk::shell::App& app);

// The setup step (UI thread): start-up log line, update facilities, the
// remembered connection, the cloud window and the tray.
velk::Result<void> setup(velk::shell::App& app, const std::shared_ptr<Connection>& connection,
                         const StartupHooks& hooks);

// Builds and runs the application; returns the exit code.
int run();

}  // namespace rivuzov::cloud_client
