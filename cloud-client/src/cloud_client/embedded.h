#pragma once
// Files compiled into the executable (see cloud-client/assets.cmake).
#include <span>
#include <string_view>

namespace rivuzov_frontend {  // the connection page, Brotli-compressed
std::span<const unsigned char> embedded(std::string_view name);
bool embedded_compressed();
}  // namespace rivuzov_frontend

namespace rivuzov_config {  // the application configuration and the tray icon
std::span<const unsigned char> embedded(std::string_view name);
bool embedded_compressed();
}  // namespace rivuzov_config
