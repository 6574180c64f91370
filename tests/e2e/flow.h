#pragma once
// Steps the whole-product flows share: reading the shell's page, finding what
// cloud-sim's pages reported, signing in.
#include <chrono>
#include <optional>
#include <string>

#include "cloud_sim.h"
#include "shell_process.h"
#include "velk/base/json.h"

namespace rivuzov::e2e {

inline constexpr auto kFlowLimit = std::chrono::seconds(120);

inline std::optional<std::string> url_of(const ShellProcess& shell) {
  auto w = shell.control({{"op", "window"}});
  if (!w || !(*w)["url"].is_string()) return std::nullopt;
  return (*w)["url"].get<std::string>();
}

// Waits until the script's value in the shell's page is expected.
inline bool page_says(const ShellProcess& shell, const std::string& script, const velk::Json& expected) {
  return eventually([&] { return shell.eval(script).value_or(velk::Json()) == expected; }, kFlowLimit);
}

// Waits for the first report of that feature (and action, when given) the pages posted.
inline std::optional<velk::Json> page_report(const velk::test::CloudSim& sim, const std::string& feature,
                                             const std::string& action = "") {
  std::optional<velk::Json> found;
  eventually([&] {
    auto state = sim.state();
    if (!state) return false;
    for (const auto& r : (*state)["app"]["reports"]) {
      if (r.value("feature", "") == feature && (action.empty() || r.value("action", "") == action)) {
        found = r;
        return true;
      }
    }
    return false;
  }, kFlowLimit);
  return found;
}

// From the sign-in page the shell opens with, into the signed-in app.
inline bool sign_in(const ShellProcess& shell, const velk::test::CloudSim& sim) {
  return eventually([&] { return url_of(shell) == sim.deployment() + "/sign"; }, kFlowLimit) &&
         shell.eval("document.getElementById('sign-in').click(); return true;") &&
         page_says(shell, "return document.getElementById('user')?.textContent ?? null;", "signed-in");
}

// Single quotes and backslashes are all a JavaScript string literal needs escaped here.
inline std::string js_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace rivuzov::e2e
