#pragma once
// Results of commands and their helpers: the error is the ready message text.
#include <expected>
#include <string>

namespace velk {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace velk
