#pragma once
// The initialisation scripts of the desktop model channel, as stored in the
// executable: the AbortSignal.any addition (runs first in the cloud window)
// and the channel script (runs last).
#include <string_view>

namespace rivuzov::cloud_model {

std::string_view abort_signal_script();
std::string_view model_channel_script();

}  // namespace rivuzov::cloud_model
