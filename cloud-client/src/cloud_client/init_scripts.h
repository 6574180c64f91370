#pragma once
// The initialisation scripts of the cloud window, in the order they run at the
// start of every page (local or remote) before the page's own scripts.
#include <string>
#include <string_view>
#include <vector>

namespace rivuzov::cloud_client {

// Slot 1: the compatibility addition for abort signals (the desktop model
// channel's first page-side script). Empty until that module provides it.
extern const std::string_view kAbortSignalScript;
// Slot 3: window flags and the request interception that feeds the desktop
// model channel (its second page-side script). Empty until that module provides it.
extern const std::string_view kModelChannelScript;

// Slot 2: tells the cloud web app whether shell updates exist.
std::string updater_flag_script(bool has_updater);

// The three scripts in order; empty slots are left out.
std::vector<std::string> cloud_window_init_scripts(bool has_updater);

}  // namespace rivuzov::cloud_client
