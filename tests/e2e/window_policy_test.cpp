// The real rivuzov under Xvfb against cloud-sim: what its window looks like
// (screenshots kept as build artefacts for people to look at) and where links
// that leave the cloud page end up.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <csignal>
#include <fcntl.h>
#include <vector>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud_sim.h"
#include "sim_suite.h"
#include "e2e_output.h"
#include "flow.h"
#include "shell_process.h"
#include "velk/test/private_display.h"
#include "velk/test/screenshot.h"

extern char** environ;

namespace rivuzov::e2e {
namespace {

using velk::test::PrivateDisplay;

constexpr std::string_view kNotReady = "云服务尚未就绪，请稍后重试。";

constexpr const char* kConnectionView = R"(
  const alert = document.querySelector('[role=alert]');
  const status = document.querySelector('[role=status]');
  return {alert: alert ? alert.textContent : null,
          busy: status ? status.getAttribute('aria-busy') : null,
          dark: matchMedia('(prefers-color-scheme: dark)').matches,
          background: getComputedStyle(document.documentElement).backgroundColor};)";


// How many colours the picture holds; 0 when it cannot be read.
unsigned long colours_in(const std::filesystem::path& png) {
  return std::strtoul(velk::test::run_command("convert '" + png.string() + "' -format '%k' info: 2>/dev/null").c_str(), nullptr, 10);
}

std::filesystem::path artefacts_dir() {
  const char* binary_dir = std::getenv("VELK_BINARY_DIR");
  auto dir = std::filesystem::path(binary_dir ? binary_dir : ".") / "artefacts";
  std::filesystem::create_directories(dir);
  return dir;
}

void shoot(const PrivateDisplay& display, const std::filesystem::path& png) {
  velk::test::run_command("import -display " + display.name() + " -window root '" + png.string() + "' 2>&1");
}

// Shoots a view that holds still until two shots in a row are the same
// picture: the page may say it shows the view a few frames before the
// screen does.
bool screenshot(const PrivateDisplay& display, const std::filesystem::path& png) {
  std::filesystem::remove(png);
  auto again = std::filesystem::path(png).replace_extension(".check.png");
  bool steady = eventually([&] {
    shoot(display, png);
    shoot(display, again);
    return colours_in(png) > 16 && velk::test::run_command("compare -metric AE '" + png.string() + "' '" + again.string() +
                                       "' null: 2>&1") == "0";
  }, kFlowLimit);
  std::filesystem::remove(again);
  return steady;
}

void expect_real_screenshot(const std::filesystem::path& png) {
  auto [width, height] = velk::test::png_size(png);
  EXPECT_GE(width, 640u) << png;
  EXPECT_GE(height, 480u) << png;
  EXPECT_GT(std::filesystem::file_size(png), 1024u) << png;
  EXPECT_GT(colours_in(png), 16u) << png;
  std::printf("screenshot: %s (%ux%u)\n", png.c_str(), width, height);
}

class WindowPolicy : public SimSuite {
 protected:

  ShellProcess launch() {
    auto shell = ShellProcess::start(folders, sim->deployment());
    EXPECT_TRUE(shell) << shell.error();
    EXPECT_TRUE(shell->wait_ready(kFlowLimit));
    return std::move(*shell);
  }
  // Waits until the connection page's view passes check; that view.
  std::optional<velk::Json> connection_view(const ShellProcess& shell,
                                            const std::function<bool(const velk::Json&)>& check) {
    std::optional<velk::Json> seen;
    bool ok = eventually([&] {
      auto view = shell.eval(kConnectionView);
      if (!view) return false;
      seen = *view;
      return check(*view);
    }, kFlowLimit);
    if (!ok) ADD_FAILURE() << "connection page: " << (seen ? velk::to_json_text(*seen) : "no answer");
    return ok ? seen : std::nullopt;
  }

  // The shells this test starts open their windows there.
  bool use_private_display() {
    display.emplace();
    if (display->name().empty()) return false;
    setenv("DISPLAY", display->name().c_str(), 1);
    return true;
  }

  std::optional<PrivateDisplay> display;
};

TEST_F(WindowPolicy, BusyAndCloudViewsAreSavedAsScreenshots) {
  const auto dir = artefacts_dir();
  ASSERT_TRUE(use_private_display());
  // The handshake answers only after a long while: the page stays busy.
  ASSERT_TRUE(sim->set("handshake", {{"refuse", "slow"}, {"delayMs", 600000}}));
  auto shell = launch();
  // The shell gives up on the handshake after a while (a slow machine may
  // pass that mid-shot): then retry and shoot again, until a picture was
  // taken with the page busy both before and after it.
  const auto busy_png = dir / "cloud-window-connecting.png";
  auto busy = [&] { return shell.eval(kConnectionView).value_or(velk::Json()).value("busy", velk::Json()) == "true"; };
  ASSERT_TRUE(eventually([&] {
    if (!busy()) {
      (void)shell.eval("document.querySelector('[role=alert]') && document.querySelector('button')?.click(); return true;");
      return false;
    }
    // Two frames later the screen shows what the page holds now.
    (void)shell.eval("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));");
    shoot(*display, busy_png);
    return colours_in(busy_png) > 16 && busy();
  }, kFlowLimit));
  expect_real_screenshot(busy_png);
  ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
  ASSERT_EQ(shell.wait_exit(kFlowLimit), 0);

  ASSERT_TRUE(sim->set("handshake", {{"refuse", nullptr}}));
  auto connected = launch();
  ASSERT_TRUE(sign_in(connected, *sim));
  ASSERT_TRUE(screenshot(*display, dir / "cloud-window-signed-in.png"));
  expect_real_screenshot(dir / "cloud-window-signed-in.png");
}

// The error view in both colour schemes; the page follows the desktop's.
TEST_F(WindowPolicy, TheErrorViewFollowsTheColourScheme) {
  const auto dir = artefacts_dir();
  ASSERT_TRUE(use_private_display());
  ASSERT_TRUE(sim->set("handshake", {{"refuse", "not-ready"}}));
  auto shows_error = [](const velk::Json& v) { return v.value("alert", velk::Json()) == kNotReady; };

  std::string light_background;
  {
    auto shell = launch();
    auto view = connection_view(shell, shows_error);
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["dark"], false);
    light_background = (*view)["background"].get<std::string>();
    ASSERT_TRUE(screenshot(*display, dir / "cloud-window-error-light.png"));
    expect_real_screenshot(dir / "cloud-window-error-light.png");
    ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
    ASSERT_EQ(shell.wait_exit(kFlowLimit), 0);
  }

  // The user's GTK settings ask for the dark variant.
  std::filesystem::create_directories(folders.root() / "config" / "gtk-3.0");
  std::ofstream(folders.root() / "config" / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  auto shell = launch();
  auto view = connection_view(shell, shows_error);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["dark"], true);
  EXPECT_NE((*view)["background"], light_background);
  ASSERT_TRUE(screenshot(*display, dir / "cloud-window-error-dark.png"));
  expect_real_screenshot(dir / "cloud-window-error-dark.png");
}

// A browser of the test's own, registered as the desktop's handler of web
// addresses: it only writes down what it was asked to open.
class TestBrowser {
 public:
  explicit TestBrowser(const UserFolders& folders) : record_(folders.root() / "opened.txt") {
    const auto script = folders.root() / "test-browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
    chmod(script.c_str(), 0755);
    const auto apps = folders.data() / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "velk-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Velk Test Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
    // Registered for http too, so a plain-http link that got through would be seen.
    std::ofstream(folders.root() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=velk-test-browser.desktop\n"
           "x-scheme-handler/http=velk-test-browser.desktop\n";
  }
  std::string opened() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path record_;
};

std::string click_script(const std::string& url, bool new_tab) {
  return "const a = document.createElement('a'); a.href = " + js_text(url) + ";" +
         (new_tab ? " a.target = '_blank';" : "") + " document.body.append(a); a.click(); return true;";
}

TEST_F(WindowPolicy, UntrustedLinksGoToTheBrowserAndPlainHttpIsDropped) {
  TestBrowser browser(folders);
  auto shell = launch();
  ASSERT_TRUE(sign_in(shell, *sim));
  const std::string app_url = sim->deployment() + "/";
  ASSERT_EQ(url_of(shell), app_url);
  // Gone if the page were replaced or reloaded.
  ASSERT_TRUE(shell.eval("window.__stayed = 'yes'; return true;"));
  auto still_here = [&] {
    return url_of(shell) == app_url && shell.eval("return window.__stayed ?? null;").value_or(velk::Json()) == "yes";
  };

  // Plain http to the deployment's own host: nowhere. The https click after it
  // is the sign that the shell has handled both.
  const std::string plain = "http://127.0.0.1:" + std::to_string(sim->port()) + "/velk-bot/bot/";
  ASSERT_TRUE(shell.eval(click_script(plain, false)));

  struct Case {
    const char* name;
    std::string url;
    bool new_tab;
  };
  const Case cases[] = {
      {"link", "https://docs.velk.test/guide?from=cloud", false},
      {"new tab", "https://help.velk.test/start#top", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(shell.eval(click_script(c.url, c.new_tab)));
    EXPECT_TRUE(eventually([&] { return browser.opened().find(c.url + "\n") != std::string::npos; }, kFlowLimit))
        << "opened: " << browser.opened();
    EXPECT_TRUE(still_here());
  }
  EXPECT_EQ(browser.opened().find("http:"), std::string::npos) << browser.opened();
  EXPECT_EQ(browser.opened(), cases[0].url + "\n" + cases[1].url + "\n");
}

}  // namespace
}  // namespace rivuzov::e2e
