#pragma once
// The initialisation scripts of the cloud window, in the order they run at the
// start of every page (local or remote) before the page's own scripts.
#include <string>
#include <string_view>
#include <vector>

namespace rivuzov::cloud_client {

// Slot 1: the compatibility addition for abort signals (the desktop model
// channel's first page-side script).
// Slot 2: tells the cloud web app whether shell updates exist.
// Slot 3: window flags and the request interception that feeds the desktop
// model channel (its second page-side script).
std::string updater_flag_script(bool has_updater);

// The three scripts in order. They are read from the embedded assets here, at
// call time: a namespace-scope copy would be made during static
// initialisation, in an order against the asset table that nothing fixes.
std::vector<std::string> cloud_window_init_scripts(bool has_updater);

}  // namespace rivuzov::cloud_client
