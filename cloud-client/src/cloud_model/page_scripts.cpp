/*
 * Finds scripts built into the executable by file name and hands them out as text without copying
 * the bytes.
 */
#include "cloud_model/page_scripts.h"

#include <span>

namespace rivuzov_cloud_model {  // see cloud_model/assets.cmake
std::span<const unsigned char> embedded(std::string_view name);
}  // namespace rivuzov_cloud_model

namespace rivuzov::cloud_model {
namespace {

// The length comes from the span, so callers need not rely on a terminating zero.
std::string_view text(std::string_view name) {
  auto bytes = rivuzov_cloud_model::embedded(name);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view abort_signal_script() { return text("abort_signal_any.js"); }
std::string_view model_channel_script() { return text("model_channel.js"); }

}  // namespace rivuzov::cloud_model
