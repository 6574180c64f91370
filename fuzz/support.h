#pragma once
// Small helpers shared by the fuzz targets. A failed property is reported with
// __builtin_trap() so libFuzzer keeps the input that broke it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace velk::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lets one input carry two fields: the text before the first `separator` and the rest.
inline std::pair<std::string_view, std::string_view> split(std::string_view text, char separator = '\n') {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

inline void require(bool property) {
  if (!property) __builtin_trap();
}

}  // namespace velk::fuzz
