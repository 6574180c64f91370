/*
 * Checks how configuration text turns into an AppConfig and how window sizes outlive the object
 * that recorded them. The config tests hand JSON and a variable map to parse_app_config, read the
 * fields back, and pass the parsed capabilities to Capabilities to ask which page may call which
 * command. Malformed text has to come back as an error result. The window test saves through one
 * store, reads through a second one on the same path, then overwrites the file with damaged
 * content.
 */
#include <gtest/gtest.h>

#include "velk/shell/app_config.h"
#include "velk/shell/window_state.h"
#include "velk/test/temp_dir.h"

using namespace velk;
using namespace velk::shell;

namespace {

const char* kConfig = R"({
  "productName": "Velk Bot", "version": "1.0.11", "identifier": "test.velk.app",
  "windows": [{"label": "main", "title": "", "url": "index.html", "width": 1386, "height": 845,
               "minWidth": 720, "minHeight": 560}],
  "security": {"csp": "default-src 'self'"},
  "permissions": {"allow-conn": ["cloud_connection_info", "connect_cloud"], "allow-auth": ["model_auth_begin"]},
  "capabilities": [
    {"identifier": "cloud-connection", "windows": ["main"], "local": true, "permissions": ["allow-conn"]},
    {"identifier": "cloud-window", "windows": ["main"], "remote": ["${deployment}/*"],
     "permissions": ["shell:allow-window-drag", "shell:allow-window-maximize"]},
    {"identifier": "cloud-services", "windows": ["main"], "remote": ["${origin}/*"], "permissions": ["allow-auth"]}
  ],
  "plugins": {"updater": {"endpoints": ["${origin}/releases/latest.json"], "pubkey": "KEY"}}
})";

const std::map<std::string, std::string> kVars = {{"deployment", "https://c.velk.test/velk-bot/bot"},
                                                  {"origin", "https://c.velk.test"}};

}  // namespace

TEST(AppConfig, ReadsTheWholeDocument) {
  auto cfg = parse_app_config(kConfig, kVars);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->product_name, "Velk Bot");
  ASSERT_EQ(cfg->windows.size(), 1u);
  EXPECT_EQ(cfg->windows[0].width, 1386);
  EXPECT_EQ(cfg->windows[0].min_height, 560);
  // kConfig does not mention this setting, so the value here is the default.
  EXPECT_TRUE(cfg->windows[0].resizable);
  EXPECT_EQ(cfg->csp, "default-src 'self'");
  ASSERT_EQ(cfg->capabilities.size(), 3u);
  EXPECT_TRUE(cfg->capabilities[0].local);
  // The capability names only "allow-conn"; the parser replaces it with that permission's
  // commands, in their listed order.
  EXPECT_EQ(cfg->capabilities[0].commands, (std::vector<std::string>{"cloud_connection_info", "connect_cloud"}));
  EXPECT_EQ(cfg->capabilities[1].remote_urls, std::vector<std::string>{"https://c.velk.test/velk-bot/bot/*"});
  // These two permissions have no entry in the document's own table. The parser knows them itself
  // and maps them to the shell's command constants.
  EXPECT_EQ(cfg->capabilities[1].commands,
            (std::vector<std::string>{std::string(kWindowDragCommand), std::string(kWindowMaximizeCommand)}));
  ASSERT_TRUE(cfg->updater);
  EXPECT_EQ(cfg->updater->endpoints, std::vector<std::string>{"https://c.velk.test/releases/latest.json"});
  EXPECT_EQ(cfg->updater->pubkey, "KEY");

  Capabilities caps(cfg->capabilities, "velk-app://localhost");
  // The path is outside the deployment but under the origin, so "cloud-services" grants the
  // command.
  EXPECT_TRUE(caps.allowed("model_auth_begin", "main", *Url::parse("https://c.velk.test/other")));
  // This URL matches both remote patterns, yet neither of them lists connect_cloud. Only the local
  // capability does, and a remote page gets nothing from it.
  EXPECT_FALSE(caps.allowed("connect_cloud", "main", *Url::parse("https://c.velk.test/velk-bot/bot/sign")));
}

TEST(AppConfig, WithoutUpdaterOrWindows) {
  auto cfg = parse_app_config(R"({"productName":"p","version":"1","identifier":"i"})");
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_FALSE(cfg->updater);
  EXPECT_TRUE(cfg->windows.empty());
}

TEST(AppConfig, RejectsBadDocuments) {
  // The cases go from unusable text to single wrong details: a wrong top-level type, a missing
  // name, wrong value types, a zero width, an unknown permission and an unknown variable.
  const char* bad[] = {
      "",
      "[]",
      R"({"version":"1","identifier":"i"})",
      R"({"productName":"p","version":"1","identifier":"i","windows":{}})",
      R"({"productName":"p","version":"1","identifier":"i","windows":[{"label":"m","width":"wide"}]})",
      R"({"productName":"p","version":"1","identifier":"i","windows":[{"label":"m","width":0}]})",
      R"({"productName":"p","version":"1","identifier":"i","capabilities":[{"identifier":"c","permissions":["nope"]}]})",
      R"({"productName":"p","version":"1","identifier":"i","capabilities":[{"identifier":"c","remote":["${unknown}/*"]}]})",
      R"({"productName":"p","version":"1","identifier":"i","plugins":{"updater":[]}})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_app_config(text, kVars).has_value()) << text;
}

TEST(WindowState, RemembersSizesAcrossStoresAndSurvivesDamage) {
  test::TempDir dir;
  // Nothing here creates "sub", so save() has to make the folder itself.
  auto file = dir / "sub" / "window-state.json";
  {
    WindowStateStore store(file);
    EXPECT_FALSE(store.size("main"));
    store.set_size("main", {1200, 800});
    store.set_size("bad", {0, 800});  // ignored
    ASSERT_TRUE(store.save());
  }
  WindowStateStore again(file);
  EXPECT_EQ(again.size("main"), (WindowSize{1200, 800}));
  EXPECT_FALSE(again.size("bad"));

  // Text that is not JSON, a negative width and an entry that is not an object must each read as
  // "no saved size".
  for (const char* damaged : {"not json", R"({"main": {"width": -5, "height": 3}})", R"({"main": 7})"}) {
    FILE* f = fopen(file.c_str(), "w");
    fputs(damaged, f);
    fclose(f);
    WindowStateStore store(file);
    EXPECT_FALSE(store.size("main")) << damaged;
  }
}
