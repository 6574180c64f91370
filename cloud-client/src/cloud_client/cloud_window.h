#pragma once
// The cloud window: its definition, what it may navigate to, and the watchdog
// that brings it back to the connection page when a cloud page does not load.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "cloud_client/connection.h"
#include "velk/base/result.h"
#include "velk/shell/app.h"
#include "velk/shell/window.h"

namespace rivuzov::cloud_client {

inline constexpr auto kPageLoadWatchdog = std::chrono::seconds(15);

struct CloudWindowHooks {
  // Every page load that starts in the cloud window drops pending model
  // sign-in attempts.
  std::function<void()> on_load_started;
};

// The navigation policy. Denied top-level targets go to the system browser
// (when open_external accepts them); denied sub-frame targets are only denied.
velk::shell::NavigationDecision decide_navigation(const Connection& connection,
                                                  velk::shell::UrlOpener& opener,
                                                  const std::optional<velk::Url>& current,
                                                  const velk::shell::NavigationRequest& request);

// Page-load events of the cloud window: counts trusted loads and arms the
// watchdog on each trusted start.
void cloud_page_load(velk::shell::App& app, const std::shared_ptr<Connection>& connection,
                     const velk::shell::PageLoadEvent& event, const CloudWindowHooks& hooks);

// The definition from the first window of the configuration, with the
// connection page, the data store of `identity`, the scripts and the handlers.
velk::Result<velk::shell::WindowDefinition> cloud_window_definition(
    velk::shell::App& app, const std::shared_ptr<Connection>& connection, CloudWindowHooks hooks);

// Builds the window (UI thread).
velk::Result<velk::shell::Window*> create_cloud_window(velk::shell::App& app,
                                                       const std::shared_ptr<Connection>& connection,
                                                       CloudWindowHooks hooks);

// Makes every armed watchdog stale, so none acts once the event loop has ended.
void stop_watchdogs(Connection& connection);

// Shows the cloud window, un-minimises it and gives it focus (UI thread).
void show_cloud_window(velk::shell::App& app, bool unminimize = false);

}  // namespace rivuzov::cloud_client
