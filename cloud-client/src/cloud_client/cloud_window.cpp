/*
 * Builds the cloud window and controls what it may show. Navigation requests go through
 * decide_navigation, which admits only local pages until connection->verified is set, and trusted
 * pages as well after that. Page-load events go to cloud_page_load, which advances the counter
 * connection->page_loads and starts a timer on each trusted start. A timer that finds the counter
 * unchanged clears verified, leaves a notice and sends the window back to the local root page. The
 * navigation and page-load handlers hold the connection weakly, so the window does not keep it
 * alive.
 */
#include "cloud_client/cloud_window.h"

#include "cloud_client/init_scripts.h"
#include "cloud_client/messages.h"
#include "cloud_client/page_trust.h"

namespace rivuzov::cloud_client {
namespace shell = velk::shell;
namespace {

// Matches the exact address only.
bool is_srcdoc(const velk::Url& url) { return url.str() == "about:srcdoc"; }

shell::NavigationDecision deny(shell::UrlOpener& opener, const shell::NavigationRequest& request) {
  // An embedded frame never opens browser tabs by itself.
  if (request.is_main_frame) open_external(opener, request.url);
  return shell::NavigationDecision::deny;
}

// The generation tells a timer whether its load is still the latest. If a start sets page_loads to
// 5, the timer remembers 5; a finish makes it 6, and the timer then does nothing. The timer holds
// app by reference, so app must outlive it.
void arm_watchdog(shell::App& app, const std::shared_ptr<Connection>& connection,
                  std::uint64_t generation) {
  std::weak_ptr<Connection> weak = connection;
  app.timers().after(kPageLoadWatchdog, [weak, generation, &app] {
    auto conn = weak.lock();
    if (!conn || conn->page_loads.load() != generation) return;
    // Cleared before the window is sent back, so trusted pages are refused again until verified is
    // set anew.
    conn->verified = false;
    (void)conn->notice.with([](std::optional<std::string>& notice) {
      notice = std::string(messages::kPageLoadTimedOut);
    });
    // Windows belong to the UI thread, and the lookup is made there because the window may be gone
    // by the time this runs.
    app.post_to_ui([&app] {
      if (auto* window = app.window(kCloudWindowLabel)) window->navigate(app.pages().root());
    });
  });
}

}  // namespace

shell::NavigationDecision decide_navigation(const Connection& connection, shell::UrlOpener& opener,
                                            const std::optional<velk::Url>& current,
                                            const shell::NavigationRequest& request) {
  // Tested before everything else, so even a trusted or local target never gets a second window
  // here.
  if (request.is_new_window) {
    open_external(opener, request.url);
    return shell::NavigationDecision::deny;
  }
  const bool verified = connection.verified.load();
  // Past the inner test the page is not local, so verified must be false. A trusted page is
  // refused at this stage too.
  if (!verified || local_page(request.url)) {
    if (local_page(request.url)) return shell::NavigationDecision::allow;
    return deny(opener, request);
  }
  if (trusted_page(request.url, connection.settings)) return shell::NavigationDecision::allow;
  // The address of a srcdoc frame says nothing about its origin, as the content comes from the
  // embedding page. The current page is judged instead, and without one the request is denied.
  if (is_srcdoc(request.url) && current && trusted_page(*current, connection.settings)) {
    return shell::NavigationDecision::allow;
  }
  return deny(opener, request);
}

void cloud_page_load(shell::App& app, const std::shared_ptr<Connection>& connection,
                     const shell::PageLoadEvent& event, const CloudWindowHooks& hooks) {
  const bool started = event.phase == shell::PageLoadPhase::started;
  // Runs before the trust test below, so starts of local pages call the hook too.
  if (started && hooks.on_load_started) hooks.on_load_started();
  // Only starts and completions count: a load that fails or stalls after its
  // commit must leave the watchdog's generation current.
  if (!started && event.phase != shell::PageLoadPhase::finished) return;
  if (!trusted_page(event.url, connection->settings)) return;
  // The increment yields the number of this very event, and any older timer no longer matches.
  // Finished loads count as well, which is what disarms the timer of their start.
  const std::uint64_t generation = ++connection->page_loads;
  if (started) arm_watchdog(app, connection, generation);
}

velk::Result<shell::WindowDefinition> cloud_window_definition(
    shell::App& app, const std::shared_ptr<Connection>& connection, CloudWindowHooks hooks) {
  const auto& windows = app.config().windows;
  if (windows.empty()) return velk::fail(std::string(messages::kMissingCloudWindow));
  const auto& config = windows.front();
  // Takes a copy, so the definition does not depend on later changes to the identity.
  auto identity = connection->identity.with([](Identity& id) { return id; });
  if (!identity) return velk::fail(std::string(messages::kInvalidConnectionState));

  shell::WindowDefinition def;
  def.label = config.label;
  def.title = config.title;
  // The window opens on the local root page, not on the deployment.
  def.url = app.pages().root();
  def.width = config.width;
  def.height = config.height;
  def.min_width = config.min_width;
  def.min_height = config.min_height;
  def.resizable = config.resizable;
  def.visible = config.visible;
  def.data_store_id = *identity;
  def.init_scripts = cloud_window_init_scripts(app.config().updater.has_value());

  std::weak_ptr<Connection> weak = connection;
  // A denial hands top-level targets to the browser, so the frame must be known.
  def.recheck_top_level_denials = true;
  // Once the connection is gone, every request is denied, with nothing handed to the browser.
  def.on_navigation = [weak, &app](shell::Window& window, const shell::NavigationRequest& request) {
    auto conn = weak.lock();
    if (!conn) return shell::NavigationDecision::deny;
    return decide_navigation(*conn, app.url_opener(), window.current_url(), request);
  };
  def.on_page_load = [weak, &app, hooks = std::move(hooks)](shell::Window&,
                                                             const shell::PageLoadEvent& event) {
    if (auto conn = weak.lock()) cloud_page_load(app, conn, event, hooks);
  };
  // Closing only hides the window, so show_cloud_window can still find it and bring it back. This
  // depends on the configured label being equal to kCloudWindowLabel.
  def.on_close_requested = [](shell::Window& window) {
    if (window.label() != kCloudWindowLabel) return false;
    window.hide();
    return true;
  };
  return def;
}

velk::Result<shell::Window*> create_cloud_window(shell::App& app,
                                                 const std::shared_ptr<Connection>& connection,
                                                 CloudWindowHooks hooks) {
  auto def = cloud_window_definition(app, connection, std::move(hooks));
  if (!def) return velk::fail(def.error());
  return app.create_window(std::move(*def));
}

// Timers compare for equality, so one increment is enough to disarm all that are pending. A
// trusted start after this call would arm a new one.
void stop_watchdogs(Connection& connection) { ++connection.page_loads; }

// Does nothing when the window does not exist. A minimised window is restored only if the caller
// asks for it.
void show_cloud_window(shell::App& app, bool unminimize) {
  auto* window = app.window(kCloudWindowLabel);
  if (!window) return;
  window->show();
  if (unminimize) window->unminimize();
  window->focus();
}

}  // namespace rivuzov::cloud_client
