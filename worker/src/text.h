#pragma once
// Small text checks shared by the inference and MCP sides.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/http_client.h"

namespace velk::worker {

inline bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A value that goes into a request header must not be able to end it.
inline bool has_control_chars(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

inline std::optional<std::string> header_of(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equals_ci(h.name, name)) return h.value;
  return std::nullopt;
}

}  // namespace velk::worker
