// The real rivuzov under Xvfb against cloud-sim over real HTTPS.
#include <fstream>
#include <iostream>
#include <gtest/gtest.h>
#include <thread>

#include "cloud_sim.h"
#include "sim_suite.h"
#include "shell_process.h"
#include "velk/base/files.h"

namespace rivuzov::e2e {
namespace {

// Runs the shell as its own process against a simulated cloud and checks the connection life
// cycle: first connect, refusal and retry, changed identity, stalled page, command access and a
// second launch. Tests set the sim's behaviour first, then launch the shell, then watch it through
// its control channel, scripts run in its page, the identity file and the sim's request count. The
// fixture supplies the polling helpers. The sim and the user folders outlast a single shell, so
// one test can run several shells in turn over the same stored profile.
constexpr std::string_view kNotReady = "云服务尚未就绪，请稍后重试。";
constexpr std::string_view kIdentityChanged = "云服务身份已变化，请退出并重新打开客户端，以重新登录。";
// The exact tail of kIdentityChanged, so the two can only be told apart by comparing the whole
// text.
constexpr std::string_view kRestart = "请退出并重新打开客户端，以重新登录。";
constexpr std::string_view kTimedOut = "云端页面加载未完成，请检查网络与 HTTPS 证书后重试。";
// An upper bound for one wait, not a delay. It has to leave room for the 15-second page watchdog
// on top of startup.
constexpr auto kLimit = std::chrono::seconds(90);

// What the connection page shows.
constexpr const char* kConnectionView = R"(
  const alert = document.querySelector('[role=alert]');
  const button = document.querySelector('button');
  const status = document.querySelector('[role=status]');
  return {href: location.href, alert: alert ? alert.textContent : null,
          button: button ? button.textContent : null,
          busy: status ? status.getAttribute('aria-busy') : null};)";

// Calls a command from the current page and reports how it ended.
std::string invoke_script(const std::string& command) {
  // Both outcomes resolve to an object, so a refused command comes back as ok=false data and not
  // as a failed script. The name is pasted in unescaped and must hold no quote or backslash.
  return "return window.__velkInvoke('" + command +
         "', {}).then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));";
}

class CloudShell : public SimSuite {
 protected:

  ShellProcess launch() {
    // EXPECT, because gtest's ASSERT macros need a function that returns void.
    auto shell = ShellProcess::start(folders, sim->deployment());
    EXPECT_TRUE(shell) << shell.error();
    EXPECT_TRUE(shell->wait_ready(kLimit));
    return std::move(*shell);
  }
  static std::optional<std::string> url_of(const ShellProcess& shell) {
    auto w = shell.control({{"op", "window"}});
    // No answer or no URL yet becomes nullopt, which equals no expected URL, so a polling caller
    // just tries again.
    if (!w || !(*w)["url"].is_string()) return std::nullopt;
    return (*w)["url"].get<std::string>();
  }
  bool shows(const ShellProcess& shell, const std::string& url) {
    return eventually([&] { return url_of(shell) == url; }, kLimit);
  }
  // Waits for the connection page's error view with that message.
  bool shows_error(const ShellProcess& shell, std::string_view message) {
    return eventually([&] {
      auto view = shell.eval(kConnectionView);
      // Equality, not a search: after the retry click in the identity test, a search for kRestart
      // would already match the kIdentityChanged text still on the page.
      return view && view->value("alert", velk::Json()) == message && view->value("button", velk::Json()) == "重试";
    }, kLimit);
  }
  std::string sign_url() const { return sim->deployment() + "/sign"; }
  velk::Json connection(const ShellProcess& shell) { return shell.control({{"op", "connection"}}).value_or(velk::Json()); }
  // Counts every request to the handshake path, refused ones included.
  int handshakes() const { return sim->count("/velk-bot/bot/api/copilotkit/info"); }

};

TEST_F(CloudShell, ColdStartConnectsRemembersAndQuits) {
  ASSERT_FALSE(std::filesystem::exists(folders.identity_file()));
  auto shell = launch();
  ASSERT_TRUE(shows(shell, sign_url()));
  auto state = connection(shell);
  EXPECT_EQ(state["verified"], true);

  // A missing file reads as empty text, which does not parse, so the assertion below catches both
  // cases.
  auto stored = velk::parse_json(velk::files::read(folders.identity_file()).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["origin"], sim->deployment());
  EXPECT_EQ((*stored)["deploymentId"], "cloud-sim-1");
  std::string profile_hex;
  // The file keeps the profile as a list of byte values while the connection state gives it as
  // hex. Two padded digits per byte keep them comparable: 10 must give "0a", not "a". The third
  // char is for the terminator.
  for (const auto& b : (*stored)["profile"]) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b.get<unsigned>());
    profile_hex += two;
  }
  EXPECT_EQ(profile_hex, state["identity"]);  // the run's own data store was kept
  EXPECT_EQ(handshakes(), 1);

  // Closing only hides; "Open Velk Bot" brings back the same page.
  ASSERT_TRUE(shell.control({{"op", "close"}}));
  EXPECT_EQ(shell.control({{"op", "window"}}).value()["visible"], false);
  EXPECT_TRUE(shell.running());
  ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "open"}}));
  EXPECT_EQ(shell.control({{"op", "window"}}).value()["visible"], true);
  EXPECT_EQ(url_of(shell), sign_url());

  ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
  EXPECT_EQ(shell.wait_exit(kLimit), 0);
  // The version is spelled out, so this line has to change along with the client's version.
  EXPECT_NE(folders.log().find("[cloud-client] started version=1.0.11 platform=linux"), std::string::npos);
}

TEST_F(CloudShell, ARefusalShowsItsMessageAndRetryConnects) {
  // Set before the launch, because the shell makes its first handshake on its own at startup.
  ASSERT_TRUE(sim->set("handshake", {{"refuse", "not-ready"}}));
  auto shell = launch();
  ASSERT_TRUE(shows_error(shell, kNotReady));
  EXPECT_FALSE(std::filesystem::exists(folders.identity_file()));

  ASSERT_TRUE(sim->set("handshake", {{"refuse", nullptr}}));
  ASSERT_TRUE(shell.eval("document.querySelector('button').click(); return true;"));
  ASSERT_TRUE(shows(shell, sign_url()));
  // The refused attempt and the retry, with no automatic attempts in between.
  EXPECT_EQ(handshakes(), 2);
}

TEST_F(CloudShell, AnIdentityChangeIsSavedClearsTheOldDataAndNeedsARestart) {
  // First run: connect and sign in, so the profile holds a sign-in cookie.
  {
    auto shell = launch();
    ASSERT_TRUE(shows(shell, sign_url()));
    ASSERT_TRUE(shell.eval("document.getElementById('sign-in').click(); return true;"));
    ASSERT_TRUE(shows(shell, sim->deployment() + "/"));
    ASSERT_TRUE(eventually([&] {
      auto user = shell.eval("return document.getElementById('user')?.textContent ?? null;");
      return user && *user == "signed-in";
    }, kLimit));
    ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
    ASSERT_EQ(shell.wait_exit(kLimit), 0);
  }
  // Read once the shell has exited. It is the baseline for the new profile and is written back in
  // the last step.
  auto first = velk::parse_json(*velk::files::read(folders.identity_file())).value();
  // The cookie outlives the run (otherwise the last step below would prove nothing).
  {
    auto shell = launch();
    ASSERT_TRUE(shows(shell, sign_url()));
    ASSERT_TRUE(eventually([&] {
      auto status = shell.eval("return document.getElementById('sign-status')?.textContent ?? null;");
      return status && *status == "signed-in";
    }, kLimit));
    ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
    ASSERT_EQ(shell.wait_exit(kLimit), 0);
  }

  // The deployment now names itself differently.
  ASSERT_TRUE(sim->set("handshake", {{"deploymentId", "cloud-sim-2"}}));
  {
    auto shell = launch();
    ASSERT_TRUE(shows_error(shell, kIdentityChanged));
    EXPECT_EQ(connection(shell)["identityChanged"], true);
    // The new identifier and a fresh profile are already on disk while the page still shows the
    // error, which is why a restart is enough to go on.
    auto saved = velk::parse_json(*velk::files::read(folders.identity_file())).value();
    EXPECT_EQ(saved["deploymentId"], "cloud-sim-2");
    EXPECT_NE(saved["profile"], first["profile"]);

    // Taken once the error is showing, so only the click below could raise it.
    int before = handshakes();
    ASSERT_TRUE(shell.eval("document.querySelector('button').click(); return true;"));
    ASSERT_TRUE(shows_error(shell, kRestart));
    EXPECT_EQ(handshakes(), before);  // refused before any request
    ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
    ASSERT_EQ(shell.wait_exit(kLimit), 0);
  }

  // Put the old profile back under the new identifier: its sign-in cookie is gone.
  auto reuse = first;
  reuse["deploymentId"] = "cloud-sim-2";
  {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next launch reads it.
    std::ofstream(folders.identity_file(), std::ios::trunc) << velk::to_json_text(reuse);
  }
  auto shell = launch();
  ASSERT_TRUE(shows(shell, sign_url()));
  // The second run read "signed-in" from this same profile, so "signed-out" here means its data
  // was cleared in between.
  ASSERT_TRUE(eventually([&] {
    auto status = shell.eval("return document.getElementById('sign-status')?.textContent ?? null;");
    return status && *status == "signed-out";
  }, kLimit));
}

TEST_F(CloudShell, AStuckCloudPageReturnsToTheConnectionPage) {
  ASSERT_TRUE(sim->set("pages", {{"stall", true}}));
  auto shell = launch();
  // The watchdog gives the stuck page 15 seconds.
  ASSERT_TRUE(shows_error(shell, kTimedOut));
  // Back on the shell's own page, where the retry button lives.
  EXPECT_EQ(url_of(shell), "velk-app://localhost/");
  EXPECT_EQ(connection(shell)["verified"], false);

  // Lifted before the click, or the retry would stall as well.
  ASSERT_TRUE(sim->set("pages", {{"stall", false}}));
  ASSERT_TRUE(shell.eval("document.querySelector('button').click(); return true;"));
  ASSERT_TRUE(shows(shell, sign_url()));
}

TEST_F(CloudShell, EachPageReachesOnlyItsOwnCommands) {
  ASSERT_TRUE(sim->set("handshake", {{"refuse", "status"}}));  // stay on the connection page
  auto shell = launch();
  // Any alert text will do here; the test only needs the local page to have settled on its error
  // view.
  ASSERT_TRUE(eventually([&] { return shell.eval(kConnectionView).value_or(velk::Json())["alert"].is_string(); }, kLimit));

  auto from_local = shell.eval(invoke_script("model_auth_begin"));
  ASSERT_TRUE(from_local);
  EXPECT_EQ((*from_local)["ok"], false) << *from_local;
  auto info = shell.eval(invoke_script("cloud_connection_info"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["ok"], true) << *info;

  ASSERT_TRUE(sim->set("handshake", {{"refuse", nullptr}}));
  ASSERT_TRUE(shell.eval("document.querySelector('button').click(); return true;"));
  ASSERT_TRUE(shows(shell, sign_url()));
  // The initialisation scripts ran in the cloud page too (no updater in this build).
  EXPECT_EQ(shell.eval("return window.__VELK_CLOUD_SHELL_UPDATER__;").value_or(velk::Json()), false);
  // cloud_connection_info succeeded from the local page a moment ago, so its refusal here depends
  // on the calling page, not on the command.
  for (std::string command : {"connect_cloud", "cloud_connection_info"}) {
    auto from_cloud = shell.eval(invoke_script(command));
    ASSERT_TRUE(from_cloud) << command;
    EXPECT_EQ((*from_cloud)["ok"], false) << command << ": " << *from_cloud;
  }
  // The refused start and the retry; the connect_cloud call from the cloud page added no third.
  EXPECT_EQ(handshakes(), 2);
}

TEST_F(CloudShell, ASecondLaunchShowsTheHiddenWindow) {
  auto shell = launch();
  ASSERT_TRUE(shows(shell, sign_url()));
  ASSERT_TRUE(shell.control({{"op", "hide"}}));
  // Uses the same folders and deployment as the running shell. The copy must exit with 0 by
  // itself, leaving the first process to show its window.
  EXPECT_EQ(ShellProcess::run_second_copy(folders, sim->deployment(), kLimit), 0);
  // Polled, so the check does not depend on whether the copy exits before the window appears.
  EXPECT_TRUE(eventually([&] {
    auto w = shell.control({{"op", "window"}});
    return w && (*w)["visible"] == true;
  }, kLimit));
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(url_of(shell), sign_url());
}

}  // namespace
}  // namespace rivuzov::e2e
