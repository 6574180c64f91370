/*
 * Turns the build settings and the embedded resources into what the shell needs: a parsed
 * configuration, the local pages and the tray. setup then brings the application up in a fixed
 * order, from updates through the remembered connection to the window and the tray, and returns
 * the first error it meets. The tray's open item and a second launch both end in
 * show_cloud_window.
 */
#include "cloud_client/app.h"

#include <sys/utsname.h>

#include "cloud_client/commands.h"
#include "cloud_client/embedded.h"
#include "cloud_client/handshake.h"
#include "cloud_client/messages.h"
#include "cloud_client/page_trust.h"
#include "velk/shell/log.h"

namespace rivuzov::cloud_client {
namespace shell = velk::shell;
namespace {

constexpr std::string_view kLogTarget = "rivuzov::cloud_client";
constexpr int kTraySize = 36;

// The view copies nothing, so the bytes must outlive it.
std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string platform_name() {
  struct utsname name {};
  if (uname(&name) != 0) return "unknown";
  std::string sys = name.sysname;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  // "Linux" becomes "linux".
  for (auto& c : sys) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sys;
}

}  // namespace

velk::Result<shell::AppConfig> app_config(std::string_view template_text,
                                          const velk::BuildSettings& settings) {
  auto doc = velk::parse_ordered_json(template_text);
  if (!doc || !doc->is_object()) return velk::fail("application configuration: not a JSON object");
  // The entry is assigned as a whole, so endpoints and key come from the settings together and are
  // not merged with an entry in the template.
  if (!settings.updater_endpoint.empty()) {
    (*doc)["plugins"]["updater"] = velk::OrderedJson{
        {"endpoints", velk::OrderedJson::array({settings.updater_endpoint})},
        {"pubkey", settings.updater_pubkey}};
  }
  // A deployment URL that does not parse is no error here: its text then stands in for the origin
  // as well.
  auto deployment = velk::Url::parse(settings.deployment_url);
  std::map<std::string, std::string> vars = {
      {"bundle_id", settings.bundle_id},
      {"deployment_url", settings.deployment_url},
      {"deployment_origin", deployment ? deployment->origin() : settings.deployment_url},
  };
  return shell::parse_app_config(velk::to_json_text(*doc), vars);
}

velk::Result<shell::AppConfig> app_config(const velk::BuildSettings& settings) {
  return app_config(text_of(rivuzov_config::embedded("app-config.json")), settings);
}

shell::LocalPages local_pages(const shell::AppConfig& config, const velk::BuildSettings& settings) {
  shell::LocalPages pages(config.csp);
  const bool brotli = rivuzov_frontend::embedded_compressed();
  // Each pair is the path the page asks for and the name the file is embedded under, which has no
  // assets/ folder. The one brotli flag applies to all four.
  for (auto [served, file] : std::initializer_list<std::pair<const char*, const char*>>{
           {"index.html", "index.html"},
           {"assets/index-BgMvUImq.css", "index-BgMvUImq.css"},
           {"assets/index--5HcYnqA.js", "index--5HcYnqA.js"},
           {"error-mascot.svg", "error-mascot.svg"}}) {
    pages.add_asset(served, rivuzov_frontend::embedded(file), brotli);
  }
  // The body is built once, at registration, and the handler keeps its own copy, so later changes
  // to the settings do not show up in the answer.
  pages.add_route("/connection.json", [body = connection_json(settings)](const velk::Url&) {
    return shell::LocalResponse{.status = 200, .content_type = "application/json", .body = body, .headers = {}};
  });
  return pages;
}

shell::TrayDefinition tray_definition(shell::App& app) {
  auto icon = rivuzov_config::embedded("tray-template.rgba");
  shell::TrayDefinition tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = "Velk Bot";
  tray.rgba.assign(icon.begin(), icon.end());
  // The size is given apart from the pixel data, so kTraySize must change together with the
  // embedded picture.
  tray.width = kTraySize;
  tray.height = kTraySize;
  tray.template_image = true;
  tray.items = {{std::string(kTrayOpenItem), "Open Velk Bot", std::nullopt},
                {std::string(kTrayQuitItem), "Quit", "CmdOrCtrl+KeyQ"}};
  // The handler holds app by reference, so app must outlive the tray. Unknown item ids do nothing.
  tray.on_menu = [&app](const std::string& item) {
    if (item == kTrayOpenItem) show_cloud_window(app);
    else if (item == kTrayQuitItem) app.quit(0);
  };
  return tray;
}

// Unlike the tray's open item, this also restores a minimised window.
void on_second_launch(shell::App& app) { show_cloud_window(app, /*unminimize=*/true); }

velk::Result<void> setup(shell::App& app, const std::shared_ptr<Connection>& connection,
                         const StartupHooks& hooks) {
  const std::string& version = connection->settings.version;
  VELK_LOG_INFO(kLogTarget, "[cloud-client] started version=" +
                                (version.empty() ? std::string(kShellVersion) : version) +
                                " platform=" + platform_name());
  // Needs both the updater entry in the configuration and a hook; without either, start-up goes on
  // without updates.
  if (app.config().updater && hooks.start_updates) {
    if (auto started = hooks.start_updates(app); !started) return started;
  }
  // Must come before the window is created, because the window definition copies its data store id
  // from connection->identity at that moment.
  if (auto loaded = load_connection(*connection); !loaded) return loaded;
  auto window = create_cloud_window(app, connection, hooks.window);
  if (!window) return velk::fail(window.error());
  // This desktop has no application menu bar to fill; Ctrl+Q comes with the tray item.
  if (auto tray = app.set_tray(tray_definition(app)); !tray) return tray;
  return {};
}

}  // namespace rivuzov::cloud_client
