#include <gtest/gtest.h>

#include "cloud_client/app.h"
#include "cloud_client/init_scripts.h"
#include "velk/shell/capabilities.h"

namespace rivuzov::cloud_client {
namespace {

velk::BuildSettings settings() {
  velk::BuildSettings s;
  s.deployment_url = "https://cloud.velk.test:8443/velk-bot/bot";
  s.bundle_id = "test.velk.cloud-client";
  return s;
}

velk::Url url(std::string_view text) { return *velk::Url::parse(text); }

TEST(CloudAppConfig, WindowCspAndNoUpdaterByDefault) {
  auto config = app_config(settings());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Velk Bot");
  EXPECT_EQ(config->version, "1.0.11");
  EXPECT_EQ(config->identifier, "test.velk.cloud-client");
  ASSERT_EQ(config->windows.size(), 1u);
  EXPECT_EQ(config->windows[0].label, "main");
  EXPECT_EQ(config->windows[0].url, "index.html");
  EXPECT_EQ(config->csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_FALSE(config->updater);
  EXPECT_FALSE(config->plugins.contains("updater"));
}

TEST(CloudAppConfig, UpdaterEntryOnlyWithAnEndpoint) {
  auto s = settings();
  s.updater_endpoint = "https://releases.velk.test/latest.json";
  s.updater_pubkey = "cHVia2V5";
  auto config = app_config(s);
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->updater);
  EXPECT_EQ(config->updater->endpoints, std::vector<std::string>{s.updater_endpoint});
  EXPECT_EQ(config->updater->pubkey, "cHVia2V5");
  auto scripts = cloud_window_init_scripts(true);
  EXPECT_NE(std::find(scripts.begin(), scripts.end(),
                      "Object.defineProperty(window, '__VELK_CLOUD_SHELL_UPDATER__', {value:true});"),
            scripts.end());
}

TEST(CloudAppConfig, CapabilitiesGrantEachPageItsCommands) {
  auto config = app_config(settings());
  ASSERT_TRUE(config);
  velk::shell::Capabilities caps(config->capabilities, "velk-app://localhost");
  const auto local = url("velk-app://localhost/");
  const auto cloud = url("https://cloud.velk.test:8443/velk-bot/bot/agent");
  const auto same_host = url("https://cloud.velk.test:8443/elsewhere");
  const auto other_port = url("https://cloud.velk.test/velk-bot/bot/agent");
  const auto other_host = url("https://evil.velk.test:8443/velk-bot/bot/agent");
  struct Case {
    std::string_view command;
    std::string_view window;
    velk::Url page;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"connect_cloud", "main", local, true},
      {"cloud_connection_info", "main", local, true},
      {"model_auth_begin", "main", local, false},
      {"cloud_shell_update_status", "main", local, false},
      {"connect_cloud", "main", cloud, false},
      {"cloud_connection_info", "main", cloud, false},
      {"model_auth_begin", "main", cloud, true},
      {"start_model_channel", "main", cloud, true},
      {"store_model_keys", "main", cloud, true},
      {"authorize_business", "main", cloud, true},
      {"mcp_login", "main", cloud, true},
      {"cloud_request_shell_update", "main", cloud, true},
      {velk::shell::kWindowDragCommand, "main", cloud, true},
      {velk::shell::kWindowMaximizeCommand, "main", cloud, true},
      // Any path on the deployment's host reaches the services, but not the window moves.
      {"model_auth_begin", "main", same_host, true},
      {velk::shell::kWindowDragCommand, "main", same_host, false},
      {"model_auth_begin", "main", other_port, false},
      {"model_auth_begin", "main", other_host, false},
      {"model_auth_begin", "business-login", cloud, false},
      {"connect_cloud", "mcp-login-1", local, false},
      {"Model_Auth_Begin", "main", cloud, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(caps.allowed(c.command, c.window, c.page), c.allowed)
        << c.command << " from " << c.window << " " << c.page.str();
  }
}

TEST(ConnectionPageAssets, ServeTheConnectionPageWithItsPolicy) {
  auto config = app_config(settings());
  ASSERT_TRUE(config);
  auto pages = local_pages(*config, settings());
  auto root = pages.respond(url("velk-app://localhost/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(root.body.find("/assets/index--5HcYnqA.js"), std::string::npos);
  for (auto path : {"/assets/index--5HcYnqA.js", "/assets/index-BgMvUImq.css", "/error-mascot.svg", "/index.html"}) {
    auto r = pages.respond(url(std::string("velk-app://localhost") + path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.body.empty()) << path;
  }
  auto json = pages.respond(url("velk-app://localhost/connection.json"));
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, connection_json(settings()));
  EXPECT_EQ(pages.respond(url("velk-app://localhost/missing.js")).status, 404);
  EXPECT_EQ(pages.csp(), config->csp);
}

}  // namespace
}  // namespace rivuzov::cloud_client
