/*
 * Construction only builds the app, gives it the shared Connection and registers the commands. The
 * startup step waits for setup(), so a test can plant files in the data folder in between.
 */
#pragma once
// A FakeApp set up like rivuzov: the real configuration, local pages,
// commands and setup step, for a deployment URL chosen by the test.
#include <memory>

#include "cloud_client/app.h"
#include "cloud_client/commands.h"
#include "cloud_client/connection.h"
#include "test_dirs.h"
#include "velk/shell/testing/fake_app.h"

namespace rivuzov::testing {

inline velk::BuildSettings test_settings(std::string deployment) {
  velk::BuildSettings s;
  s.version = "1.0.11";
  s.deployment_url = std::move(deployment);
  s.bundle_id = "test.velk.cloud-client";
  return s;
}

struct ShellUnderTest {
  explicit ShellUnderTest(std::string deployment, velk::Clock& clock = velk::Clock::steady(),
                          cloud_client::StartupHooks hooks = {})
      : settings(test_settings(std::move(deployment))),
        connection(std::make_shared<cloud_client::Connection>(settings)) {
    auto config = cloud_client::app_config(settings);
    // A constructor cannot use ASSERT, so a refused configuration ends the test by exception.
    if (!config) throw std::runtime_error(config.error());
    // Needs the configuration before the next line moves it into the app.
    auto pages = cloud_client::local_pages(*config, settings);
    app = std::make_unique<velk::shell::testing::FakeApp>(std::move(*config), std::move(pages), clock);
    app->manage(connection);
    cloud_client::register_commands(*app, connection);
    this->hooks = std::move(hooks);
  }
  // The app goes first, while the connection, hooks and data folder it works with still exist.
  ~ShellUnderTest() { app.reset(); }

  velk::Result<void> setup() {
    // Startup runs on the UI thread with a limit of 30 seconds. The star removes the layer added
    // by run_on_ui and leaves the result of setup itself.
    return *app->run_on_ui([this] { return cloud_client::setup(*app, connection, hooks); },
                           std::chrono::seconds(30));
  }
  velk::shell::testing::FakeWindow& window() { return *app->fake_window("main"); }

  DataHome home;  // before everything that reads the data folder
  velk::BuildSettings settings;
  std::shared_ptr<cloud_client::Connection> connection;
  cloud_client::StartupHooks hooks;
  std::unique_ptr<velk::shell::testing::FakeApp> app;
};

inline velk::Url url(std::string_view text) {
  auto parsed = velk::Url::parse(text);
  if (!parsed) throw std::runtime_error("bad test URL " + std::string(text));
  return *parsed;
}

}  // namespace rivuzov::testing
