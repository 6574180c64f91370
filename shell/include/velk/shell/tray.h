#pragma once
// The status-bar icon and its menu.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::shell {

struct TrayMenuItem {
  std::string id;
  std::string text;
  // "CmdOrCtrl+KeyQ" style: modifiers (CmdOrCtrl, Ctrl, Alt, Shift) and a key
  // code ("KeyA".."KeyZ", "Digit0".."Digit9"). On this desktop it also works as
  // a shortcut in the app's windows.
  std::optional<std::string> accelerator;
};

struct TrayDefinition {
  std::string id;
  std::string tooltip;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, straight alpha
  int width = 0, height = 0;
  bool template_image = false;  // monochrome, tinted by the desktop
  std::vector<TrayMenuItem> items;
  // On the UI thread, with the item's id.
  std::function<void(const std::string& item_id)> on_menu;
};

}  // namespace velk::shell
