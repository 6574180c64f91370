#pragma once
// One cookie as the web view's cookie store holds it.
#include <chrono>
#include <optional>
#include <string>

namespace velk::shell {

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // as stored: ".example.test" for a domain cookie, "example.test" host-only
  std::string path;    // "/" when the store has none
  bool secure = false;
  bool http_only = false;
  std::optional<std::chrono::system_clock::time_point> expiry;  // none: a session cookie
};

}  // namespace velk::shell
