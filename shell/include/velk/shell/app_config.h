#pragma once
// The application configuration: one JSON document.
//
// {
//   "productName": "Velk Bot", "version": "1.0.11", "identifier": "...",
//   "windows": [{"label": "main", "title": "", "url": "index.html",
//                "width": 1386, "height": 845, "minWidth": 720, "minHeight": 560,
//                "resizable": true, "visible": true}],
//   "security": {"csp": "default-src 'self'; ..."},
//   "permissions": {"allow-x": ["cmd_a", "cmd_b"], ...},
//   "capabilities": [{"identifier": "...", "windows": ["main"], "local": true,
//                     "remote": ["https://host/*"], "permissions": ["allow-x"]}],
//   "plugins": {"updater": {"endpoints": ["https://..."], "pubkey": "..."}}
// }
//
// "${name}" in any string value is replaced by vars[name] before the document
// is read (build settings such as the deployment URL). An unknown variable, an
// unknown permission set or a member of the wrong type is an error.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/shell/capabilities.h"

namespace velk::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // relative: a local page ("index.html" is served at the root)
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool resizable = true;
  bool visible = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // of local pages
  std::map<std::string, std::vector<std::string>> permissions;  // set name -> commands
  std::vector<Capability> capabilities;                       // permissions resolved
  Json plugins = Json::object();
  std::optional<UpdaterConfig> updater;  // present when plugins has "updater"
};

Result<AppConfig> parse_app_config(std::string_view json_text,
                                   const std::map<std::string, std::string>& vars = {});

}  // namespace velk::shell
