#include "cloud_client/cloud_window.h"

#include <gtest/gtest.h>

#include "cloud_client/init_scripts.h"
#include "cloud_client/messages.h"
#include "fixture.h"

namespace rivuzov::cloud_client {
namespace {

using rivuzov::testing::ShellUnderTest;
using rivuzov::testing::url;
using velk::shell::NavigationDecision;
using velk::shell::PageLoadPhase;

constexpr std::string_view kDeployment = "https://cloud.velk.test/velk-bot/bot";

template <class F>
bool wait_until(F condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class CloudWindow : public ::testing::Test {
 protected:
  CloudWindow() : shell(std::string(kDeployment), clock) {}
  void SetUp() override { ASSERT_TRUE(shell.setup()); }

  bool visible() {
    return *shell.app->run_on_ui([&] { return shell.window().is_visible(); }, std::chrono::seconds(30));
  }
  NavigationDecision navigate(std::string_view target, bool main_frame = true, bool new_window = false) {
    return shell.window().request_navigation(
        {.url = url(target), .is_main_frame = main_frame, .is_new_window = new_window, .user_gesture = true});
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (const auto& u : shell.app->opener().opened()) out.push_back(u.str());
    return out;
  }

  velk::ManualClock clock;
  ShellUnderTest shell;
};

TEST_F(CloudWindow, IsBuiltFromTheConfiguration) {
  auto& def = shell.window().definition();
  EXPECT_EQ(def.label, "main");
  EXPECT_EQ(def.url, url("velk-app://localhost/"));
  EXPECT_EQ(def.width, 1386);
  EXPECT_EQ(def.height, 845);
  EXPECT_EQ(def.min_width, 720);
  EXPECT_EQ(def.min_height, 560);
  EXPECT_EQ(def.title, "");
  EXPECT_EQ(def.data_store_id, shell.connection->identity.with([](Identity& id) { return id; }).value());
  EXPECT_EQ(def.init_scripts, cloud_window_init_scripts(false));
  EXPECT_NE(std::find(def.init_scripts.begin(), def.init_scripts.end(),
                      "Object.defineProperty(window, '__VELK_CLOUD_SHELL_UPDATER__', {value:false});"),
            def.init_scripts.end());

  auto tray = shell.app->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "rivuzov-cloud");
  EXPECT_EQ(tray->tooltip, "Velk Bot");
  EXPECT_EQ(tray->rgba.size(), 5184u);
  ASSERT_EQ(tray->items.size(), 2u);
  EXPECT_EQ(tray->items[0].id, "open");
  EXPECT_EQ(tray->items[0].text, "Open Velk Bot");
  EXPECT_EQ(tray->items[1].id, "quit-cloud");
  EXPECT_EQ(tray->items[1].text, "Quit");
  EXPECT_EQ(tray->items[1].accelerator, "CmdOrCtrl+KeyQ");
}

TEST_F(CloudWindow, NavigationBeforeAndAfterVerification) {
  struct Case {
    std::string_view target;
    bool main_frame;
    NavigationDecision before, after;
    bool opened_before, opened_after;
  };
  constexpr auto allow = NavigationDecision::allow;
  constexpr auto deny = NavigationDecision::deny;
  const std::vector<Case> cases = {
      {"velk-app://localhost/", true, allow, allow, false, false},
      {"velk-app://localhost/index.html", true, deny, deny, false, false},
      {"https://cloud.velk.test/velk-bot/bot/sign", true, deny, allow, true, false},
      {"https://cloud.velk.test/velk-bot/bot", true, deny, allow, true, false},
      {"https://cloud.velk.test/velk-bot/bot/x?y#z", true, deny, allow, true, false},
      {"https://cloud.velk.test/velk-bot/botx", true, deny, deny, true, true},
      {"https://cloud.velk.test/velk-bot", true, deny, deny, true, true},
      {"https://elsewhere.velk.test/velk-bot/bot/sign", true, deny, deny, true, true},
      {"http://cloud.velk.test/velk-bot/bot/sign", true, deny, deny, false, false},
      {"https://u:p@cloud.velk.test/velk-bot/bot/sign", true, deny, deny, false, false},
      // A frame is only denied: it never opens the browser by itself.
      {"https://elsewhere.velk.test/embed", false, deny, deny, false, false},
      {"https://cloud.velk.test/velk-bot/bot/embed", false, deny, allow, false, false},
  };
  for (bool verified : {false, true}) {
    shell.connection->verified = verified;
    for (const auto& c : cases) {
      auto before = shell.app->opener().opened().size();
      EXPECT_EQ(navigate(c.target, c.main_frame), verified ? c.after : c.before)
          << c.target << " verified=" << verified;
      bool was_opened = shell.app->opener().opened().size() > before;
      EXPECT_EQ(was_opened, verified ? c.opened_after : c.opened_before) << c.target << " verified=" << verified;
    }
  }
}

TEST_F(CloudWindow, SrcdocFollowsOnlyATrustedPage) {
  shell.connection->verified = true;
  EXPECT_EQ(navigate("about:srcdoc", false), NavigationDecision::deny);  // still on the connection page
  shell.window().commit(url("https://cloud.velk.test/velk-bot/bot/agent"));
  EXPECT_EQ(navigate("about:srcdoc", false), NavigationDecision::allow);
  shell.window().commit(url("https://cloud.velk.test/other"));
  EXPECT_EQ(navigate("about:srcdoc", false), NavigationDecision::deny);
  shell.connection->verified = false;
  shell.window().commit(url("https://cloud.velk.test/velk-bot/bot/agent"));
  EXPECT_EQ(navigate("about:srcdoc", false), NavigationDecision::deny);
}

TEST_F(CloudWindow, NewWindowsGoToTheBrowserOnly) {
  shell.connection->verified = true;
  EXPECT_EQ(navigate("https://cloud.velk.test/velk-bot/bot/sign", true, true), NavigationDecision::deny);
  EXPECT_EQ(navigate("http://docs.velk.test/", true, true), NavigationDecision::deny);
  EXPECT_EQ(opened(), std::vector<std::string>{"https://cloud.velk.test/velk-bot/bot/sign"});
}

TEST_F(CloudWindow, CloseHidesTheWindowAndOpenShowsIt) {
  EXPECT_FALSE(shell.window().request_close());
  EXPECT_FALSE(visible());
  EXPECT_FALSE(shell.window().closed());
  shell.app->click_tray("open");
  EXPECT_TRUE(visible());
  EXPECT_GE(shell.window().focus_count(), 1);
  shell.app->click_tray("quit-cloud");
  EXPECT_EQ(shell.app->quit_code(), 0);
}

TEST_F(CloudWindow, SecondLaunchBringsTheWindowBack) {
  (void)shell.app->run_on_ui([&] { shell.window().hide(); on_second_launch(*shell.app); return true; },
                             std::chrono::seconds(30));
  EXPECT_TRUE(visible());
  EXPECT_EQ(shell.window().unminimize_count(), 1);
  EXPECT_GE(shell.window().focus_count(), 1);
}

TEST_F(CloudWindow, OnlyTrustedStartsAndFinishesCount) {
  auto& w = shell.window();
  w.load(PageLoadPhase::started, url("velk-app://localhost/"));
  w.load(PageLoadPhase::finished, url("velk-app://localhost/"));
  w.load(PageLoadPhase::started, url("https://cloud.velk.test/elsewhere"));
  EXPECT_EQ(shell.connection->page_loads.load(), 0u);
  const auto page = url("https://cloud.velk.test/velk-bot/bot/sign");
  w.load(PageLoadPhase::started, page);
  w.load(PageLoadPhase::committed, page);
  w.load(PageLoadPhase::failed, page);
  EXPECT_EQ(shell.connection->page_loads.load(), 1u);
  w.load(PageLoadPhase::finished, page);
  EXPECT_EQ(shell.connection->page_loads.load(), 2u);
}

class PageLoadWatchdog : public CloudWindow {
 protected:
  // Runs after every timer due at the same instant, so a watchdog that was
  // going to act has acted.
  void advance_and_settle(std::chrono::seconds by) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    shell.app->timers().after(by + std::chrono::milliseconds(1), [settled] { *settled = true; });
    clock.advance(by + std::chrono::milliseconds(1));
    ASSERT_TRUE(wait_until([&] { return settled->load(); }));
    shell.app->drain_ui();
  }
  const velk::Url page = url("https://cloud.velk.test/velk-bot/bot/sign");
};

TEST_F(PageLoadWatchdog, AStuckCloudPageReturnsToTheConnectionPage) {
  shell.connection->verified = true;
  shell.window().load(PageLoadPhase::started, page);
  shell.window().load(PageLoadPhase::committed, page);
  advance_and_settle(std::chrono::seconds(14));
  EXPECT_TRUE(shell.window().navigations().empty());
  advance_and_settle(std::chrono::seconds(1));

  EXPECT_FALSE(shell.connection->verified.load());
  EXPECT_EQ(shell.window().navigations(), std::vector<velk::Url>{url("velk-app://localhost/")});
  shell.window().commit(url("velk-app://localhost/"));
  auto info = shell.app->invoke("main", "cloud_connection_info");
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((**info)["error"], messages::kPageLoadTimedOut);
  EXPECT_TRUE((*shell.app->invoke("main", "cloud_connection_info"))->at("error").is_null());
}

TEST_F(PageLoadWatchdog, AnotherTrustedLoadEventDisarmsIt) {
  shell.connection->verified = true;
  shell.window().load(PageLoadPhase::started, page);
  advance_and_settle(std::chrono::seconds(14));
  shell.window().load(PageLoadPhase::finished, page);
  advance_and_settle(std::chrono::seconds(15));
  EXPECT_TRUE(shell.connection->verified.load());
  EXPECT_TRUE(shell.window().navigations().empty());
  EXPECT_FALSE(shell.connection->notice.with([](auto& n) { return n; }).value());
}

TEST_F(PageLoadWatchdog, EveryStartDropsPendingSignIns) {
  int cancelled = 0;
  CloudWindowHooks hooks{.on_load_started = [&] { ++cancelled; }};
  shell.window().load(PageLoadPhase::started, url("velk-app://localhost/"));  // installed without hooks
  auto def = cloud_window_definition(*shell.app, shell.connection, hooks);
  ASSERT_TRUE(def);
  velk::shell::testing::FakeWindow probe(*shell.app, std::move(*def));
  probe.load(PageLoadPhase::started, url("velk-app://localhost/"));
  probe.load(PageLoadPhase::finished, url("velk-app://localhost/"));
  probe.load(PageLoadPhase::started, page);
  EXPECT_EQ(cancelled, 2);
}

TEST(CloudWindowSetup, MissingWindowDefinitionEndsStartUp) {
  ShellUnderTest shell{std::string(kDeployment)};
  auto config = shell.app->config();
  config.windows.clear();
  velk::shell::testing::FakeApp empty(config, local_pages(config, shell.settings));
  auto result = *empty.run_on_ui([&] { return setup(empty, shell.connection, {}); }, std::chrono::seconds(30));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), messages::kMissingCloudWindow);
}

}  // namespace
}  // namespace rivuzov::cloud_client
