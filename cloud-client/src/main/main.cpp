// rivuzov: the Velk Bot desktop shell.
#include <cstdio>
#include <memory>

#include "cloud_client/app.h"
#include "cloud_client/commands.h"
#include "cloud_client/messages.h"
#include "cloud_client/test_control.h"
#include "business_login/login_requests.h"
#include "cloud_model/channel.h"
#include "cloud_updates/cloud_updates.h"
#include "desktop_model_auth/model_auth.h"
#include "logging/logging.h"
#include "velk/base/files.h"
#include "velk/base/tasks.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/shell/log.h"

namespace rivuzov {
namespace {

namespace cc = cloud_client;

[[noreturn]] void stop(const std::string& error) {
  std::fprintf(stderr, "%s: %s\n", cc::messages::kStartupFailed.data(), error.c_str());
  std::fflush(stderr);
  std::exit(1);
}

int run() {
  const velk::BuildSettings settings = cc::effective_settings();

  auto config = cc::app_config(settings);
  if (!config) stop(config.error());

  velk::shell::AppOptions options;
  options.pages = cc::local_pages(*config, settings);
  options.config = std::move(*config);
  if (auto data = velk::files::data_home()) options.data_dir = *data / settings.bundle_id;
  options.remember_window_sizes = true;
  // Single instance first: a second copy ends here, after telling the first.
  options.single_instance = true;
  options.on_second_launch = [](velk::shell::App& app) { cc::on_second_launch(app); };
  options.developer_extras = settings.test_build;

  // The log before anything can write to it.
  velk::shell::install(velk::logging::plugin(settings, velk::logging::Environment::current()));

  auto app = velk::shell::gtk::create_app(std::move(options));
  if (!app) stop(app.error());

  // Managed states, in this order: ModelAuth, Connection, CloudUpdates.
  velk::shell::App& shell = **app;
  // The sign-in flows read the provider hosts for as long as a finish runs,
  // which may be past the end of run().
  static const velk::BuildSettings provider_settings = settings;
  shell.manage(std::make_shared<desktop_model_auth::ModelAuth>(
      velk::provider_oauth::Context{&provider_settings, &velk::Clock::steady()}));
  auto connection = std::make_shared<cc::Connection>(settings);
  shell.manage(connection);
  cloud_updates::register_update_commands(shell, settings);

  cc::register_commands(shell, connection);

  cc::StartupHooks hooks;
  hooks.start_updates = [](velk::shell::App& a) { return cloud_updates::start_updates(a); };
  hooks.window.on_load_started = [&shell] { desktop_model_auth::cancel_all(shell); };
  std::unique_ptr<cc::TestControl> control;
  auto code = (*app)->run([&](velk::shell::App& shell_app) -> velk::Result<void> {
    if (auto done = cc::setup(shell_app, connection, hooks); !done) return done;
    if (settings.test_build) control = cc::TestControl::start_from_environment(shell_app, connection);
    return {};
  });
  control.reset();
  // Channel threads and sign-in attempts read the app and process-wide state;
  // none may outlive them. Stopped attempts end at their next check.
  cloud_model::stop_channels();
  (void)velk::business_login::LOGIN_REQUESTS().with([](auto& requests) { requests.cancel_all(); });
  desktop_model_auth::cancel_all(shell);
  // Pending watchdog timers outlive the app; they must find nothing to do.
  cc::stop_watchdogs(*connection);
  // Tasks of the shared pool (a login attempt closing its window, a command
  // answering) still reach the app: it goes only once they have ended. One
  // still blocked after the limit gets the app left to the process exit
  // rather than destroyed under it.
  if (velk::TaskPool::shared().wait_idle(std::chrono::seconds(10))) {
    app->reset();
  } else {
    static velk::shell::App* const left_to_exit = app->release();
    (void)left_to_exit;
  }
  if (!code) stop(code.error());
  return *code;
}

}  // namespace
}  // namespace rivuzov

int main() { return rivuzov::run(); }
