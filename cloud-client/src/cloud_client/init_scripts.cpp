/*
 * Builds the ordered list of scripts for the cloud window, leaving out empty ones, so a script's
 * position in the result is not fixed.
 */
#include "cloud_client/init_scripts.h"

#include "cloud_model/page_scripts.h"

namespace rivuzov::cloud_client {

// Without a writable attribute the property is read-only, so page scripts cannot reassign it.
std::string updater_flag_script(bool has_updater) {
  return std::string("Object.defineProperty(window, '__VELK_CLOUD_SHELL_UPDATER__', {value:") +
         (has_updater ? "true" : "false") + "});";
}

std::vector<std::string> cloud_window_init_scripts(bool has_updater) {
  std::vector<std::string> scripts;
  for (std::string script : {std::string(cloud_model::abort_signal_script()), updater_flag_script(has_updater),
                             std::string(cloud_model::model_channel_script())}) {
    if (!script.empty()) scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace rivuzov::cloud_client
