// Cold start of the real rivuzov against cloud-sim: from the launch to the
// connection page shown, and to the cloud's sign page loaded. A first launch
// (no identity on disk) is set beside a second launch of the same user, whose
// identity is remembered.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_sim.h"
#include "shell_process.h"

using namespace rivuzov::e2e;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Launches the shell twice per run on the same user folders and finds out how far it got by asking
// for its window's URL, with a pause of 2 ms between looks. launch() times one process from just
// before its creation and then asks it to quit; main() collects the samples and prints medians.
// The folders are new in each run, which is what makes the first launch of a pair a first one.
constexpr int kRuns = 3;
constexpr auto kLimit = 90s;

struct Start {
  std::optional<double> connection_ms;  // none when the page went by between two looks
  double sign_ms = 0;
};

double ms_since(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

// No value when the shell does not answer or reports no URL; that equals neither page in launch(),
// so the loop there just looks again.
std::optional<std::string> url_of(const ShellProcess& shell) {
  auto w = shell.control({{"op", "window"}});
  if (!w || !(*w)["url"].is_string()) return std::nullopt;
  return (*w)["url"].get<std::string>();
}

std::optional<Start> launch(const UserFolders& folders, const std::string& deployment) {
  auto started = Steady::now();
  auto shell = ShellProcess::start(folders, deployment);
  if (!shell) {
    std::fprintf(stderr, "cloud_bench: %s\n", shell.error().c_str());
    return std::nullopt;
  }
  Start s;
  const std::string sign = deployment + "/sign";
  while (ms_since(started) < std::chrono::duration<double, std::milli>(kLimit).count()) {
    auto url = url_of(*shell);
    if (url == "velk-app://localhost/" && !s.connection_ms) s.connection_ms = ms_since(started);
    if (url == sign) {
      // The URL can change before the document has finished loading, so the time is taken only
      // once the page itself reports complete.
      auto state = shell->eval("return document.readyState;");
      if (state && *state == "complete") {
        s.sign_ms = ms_since(started);
        shell->control({{"op", "tray"}, {"item", "quit-cloud"}});
        // Waits for the process to end so that the second launch does not overlap the first on the
        // same folders.
        shell->wait_exit(30s);
        return s;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  std::fprintf(stderr, "cloud_bench: the sign page did not load; output:\n%s\n", folders.log().c_str());
  return std::nullopt;
}

// With an even count the upper middle value is taken: {5, 7} gives 7. That can happen for the
// connection page, whose samples may be fewer than kRuns.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  auto sim = velk::test::CloudSim::start();
  if (!sim) {
    std::fprintf(stderr, "cloud_bench: %s\n", sim.error().c_str());
    return 1;
  }
  std::vector<double> first_connection, first_sign, again_connection, again_sign;
  for (int run = 0; run < kRuns; ++run) {
    UserFolders folders;
    auto first = launch(folders, sim->deployment());
    auto again = first ? launch(folders, sim->deployment()) : std::nullopt;
    // A launch that never reaches the sign page ends the benchmark, so the sign medians are over
    // kRuns samples.
    if (!first || !again) return 1;
    if (first->connection_ms) first_connection.push_back(*first->connection_ms);
    if (again->connection_ms) again_connection.push_back(*again->connection_ms);
    first_sign.push_back(first->sign_ms);
    again_sign.push_back(again->sign_ms);
  }
  auto show = [](const char* what, const std::vector<double>& v) {
    if (v.empty())
      std::printf("  %-40s not seen (passed between two looks)\n", what);
    else
      std::printf("  %-40s %8.1f ms (median of %zu)\n", what, median(v), v.size());
  };
  std::printf("cold start of rivuzov against cloud-sim:\n");
  show("first launch, connection page shown:", first_connection);
  show("first launch, sign page loaded:", first_sign);
  show("second launch, connection page shown:", again_connection);
  show("second launch, sign page loaded:", again_sign);
  std::printf("a first launch takes %.2fx the time of a second launch to the sign page\n",
              median(first_sign) / median(again_sign));
  return 0;
}
