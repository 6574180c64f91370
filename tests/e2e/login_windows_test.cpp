// The merchant and MCP login windows in the real rivuzov under Xvfb, against
// cloud-sim: its business page starts the logins, its stand-in merchant site
// (merchant.velk.test on the sim's own port) signs the merchant in, and its
// business-session endpoint checks what the shell posts. The merchant token
// and the cloud account are canaries: nothing the shell writes may hold them.
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sstream>

#include "cloud_sim.h"
#include "e2e_output.h"
#include "flow.h"
#include "shell_process.h"
#include "velk/base/crypto.h"
#include "velk/base/url.h"
#include "velk/test/env_var.h"
#include "velk/test/private_display.h"
#include "velk/test/screenshot.h"
#include "velk/test/tls_server.h"

namespace rivuzov::e2e {
namespace {

using velk::Json;

constexpr std::string_view kLoginWindowOpen = "请先完成或关闭已有的登录窗口。";
constexpr std::string_view kRefusedOther = "服务未接受本次业务登录，请重新打开连接再试。";
constexpr std::string_view kMcpNeedsHttps = "MCP 登录需要无内嵌凭据的 HTTPS 地址。";
constexpr std::string_view kLoginTimedOut = "业务登录已超时，请重新发起。";
constexpr std::string_view kRefusedChallengeSite = "商家与这台 Bot 已绑定的店铺不一致，请使用对应的商家账号。";

std::string uuid() {
  auto hex = velk::crypto::hex_lower(velk::crypto::random_bytes(16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

class LoginWindows : public ::testing::Test {
 protected:
  void SetUp() override { start_shell(); }

  void start_shell() {
    auto started = velk::test::CloudSim::start();
    ASSERT_TRUE(started) << started.error();
    sim.emplace(std::move(*started));
    ASSERT_TRUE(sim->set("session", {{"userId", account}}));
    ASSERT_TRUE(sim->set("businessLogin", {{"tokenPrefix", std::string(kCanaryPrefix)}}));
    // rivuzov inherits these: the merchant pages are on the sim's port, and
    // plain http "port 80" pages on a port where nothing ever answers.
    https_port.emplace("VELK_TEST_MERCHANT_PORT", std::to_string(sim->port()));
    http_port.emplace("VELK_TEST_MERCHANT_HTTP_PORT", std::to_string(silent.port()));
    // The keyboard focus and the window titles are this test's alone.
    ASSERT_FALSE(display.name().empty());
    display_name.emplace("DISPLAY", display.name());
    auto launched = ShellProcess::start(folders, sim->deployment());
    ASSERT_TRUE(launched) << launched.error();
    shell.emplace(std::move(*launched));
    ASSERT_TRUE(shell->wait_ready(kFlowLimit));
    ASSERT_TRUE(sign_in(*shell, *sim));
  }

  void TearDown() override {
    Output out(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (shell) {
      // The whole log, also what the shell writes while it quits.
      if (shell->control({{"op", "tray"}, {"item", "quit-cloud"}})) {
        EXPECT_EQ(shell->wait_exit(kFlowLimit), 0);
      }
      shell.reset();
    }
    const std::string log = folders.log();
    out.write("rivuzov.log", log);
    if (sim) {
      // Without the cookies, which hold the merchant tokens the canary scan looks for.
      auto requests = sim->requests().value_or(Json::array());
      for (auto& r : requests) {
        if (r.is_object()) r.erase("cookie");
      }
      out.write("cloud-sim-requests.json", requests.dump(1));
      auto state = sim->state().value_or(Json());
      // Every secret the shell held, none of which may reach its log.
      std::vector<std::string> secrets{account};
      for (const auto& [token, user] : state["session"]["tokens"].items()) secrets.push_back(token);
      for (const auto& secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
        // The shell's own files: its log folder and the vaults (the web view's
        // stores hold the pages and their cookies, as they must).
        for (auto sub : {"state", "config"})
          EXPECT_EQ(files_holding(folders.root() / sub, secret), std::vector<std::string>{}) << sub;
      }
      EXPECT_EQ(log.find(kCanaryPrefix), std::string::npos) << "a merchant token or the account reached the log";
    }
    if (HasFailure()) std::cerr << "--- rivuzov output ---\n" << log << "--- end ---\n";
  }

  // The sim answers on every test host name, the merchant's among them.
  std::string origin_on(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(sim->port());
  }
  std::string merchant_origin() const { return origin_on("merchant.velk.test"); }

  // Opens the business page of the cloud app, which invokes a command at once.
  bool start(const std::string& query) {
    return sim->set("app", {{"reports", Json::array()}}) &&
           shell->control({{"op", "navigate"}, {"url", sim->deployment() + "/business?" + query}}).has_value();
  }

  velk::Result<Json> eval_in(const std::string& label, const std::string& script) const {
    auto answer = shell->control({{"op", "eval"}, {"label", label}, {"script", script}});
    if (!answer) return velk::fail(answer.error());
    return (*answer)["value"];
  }

  // The labels of the windows whose label starts with prefix once there is one
  // (present) or none (not present).
  std::optional<std::vector<std::string>> await_windows(const std::string& prefix, bool present) const {
    std::optional<std::vector<std::string>> labels;
    eventually([&] {
      auto answer = shell->control({{"op", "wait_window"}, {"prefix", prefix}, {"present", present},
                                    {"timeoutMs", 10000}});
      if (answer) labels = (*answer)["labels"].get<std::vector<std::string>>();
      return answer.has_value();
    }, kFlowLimit);
    return labels;
  }

  std::optional<std::string> url_in(const std::string& label) const {
    auto w = shell->control({{"op", "window"}, {"label", label}});
    if (!w || !(*w)["url"].is_string()) return std::nullopt;
    return (*w)["url"].get<std::string>();
  }

  bool url_becomes(const std::string& label, const std::string& url) const {
    return eventually([&] { return url_in(label) == url; }, kFlowLimit);
  }

  // Presses the stand-in's sign-in button once the form is shown. With
  // already_signed_in the window may instead go away by itself: the window's
  // store still holds the merchant's earlier sign-in, which is taken as it is.
  bool merchant_signs_in(const std::string& label, bool already_signed_in = false) const {
    return eventually([&] {
      auto clicked = eval_in(label, "const b = document.getElementById('merchant-sign-in');"
                                    "if (!b) return false; b.click(); return true;");
      if (clicked) return *clicked == Json(true);
      return already_signed_in && !shell->control({{"op", "window"}, {"label", label}}).value_or(Json())["exists"];
    }, kFlowLimit);
  }

  std::size_t window_count() const {
    auto list = shell->control({{"op", "windows"}});
    return list ? (*list)["windows"].size() : 0;
  }

  // This rivuzov's mapped X windows and their titles, as the user sees them.
  std::vector<std::pair<unsigned long, std::string>> x_windows() const {
    std::vector<std::pair<unsigned long, std::string>> found;
    std::istringstream ids(velk::test::run_command("xdotool search --all --onlyvisible --pid " +
                                                   std::to_string(shell->pid()) + " --name '' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
      auto name = velk::test::run_command("xdotool getwindowname " + id + " 2>/dev/null");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      found.emplace_back(std::stoul(id), std::move(name));
    }
    return found;
  }

  // The X window showing title (empty: the cloud window's); 0 when none.
  unsigned long x_window(const std::string& title) const {
    for (const auto& [id, name] : x_windows())
      if (name == title) return id;
    return 0;
  }

  // The X window that has the keyboard focus; 0 for none or the root.
  static unsigned long x_focus() {
    auto id = velk::test::run_command("xdotool getwindowfocus 2>/dev/null");
    return std::strtoul(id.c_str(), nullptr, 10);
  }

  bool shows_title(const std::string& title) const {
    return eventually([&] { return x_window(title) != 0; }, kFlowLimit);
  }

  Json sessions() const { return sim->state().value_or(Json())["businessLogin"]["sessions"]; }

  const std::string account = canary_secret();
  velk::test::SilentListener silent;
  velk::test::PrivateDisplay display;
  std::optional<velk::test::EnvVar> https_port, http_port, display_name;
  UserFolders folders;
  std::optional<velk::test::CloudSim> sim;
  std::optional<ShellProcess> shell;
};

TEST_F(LoginWindows, TheMerchantSignInIsCapturedAndPostedForTheCloudPage) {
  const std::string request = uuid();
  const std::string label = "business-login-local-" + request;
  ASSERT_TRUE(start("auto=merchant&serverId=srv-7&version=v9&siteId=4242&requestId=" + request));
  auto opened = await_windows("business-login", true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, std::vector<std::string>{label});
  // The build's login page, moved to the stand-in's port, with the site.
  ASSERT_TRUE(url_becomes(label, merchant_origin() + "/sup/login.jsp?siteId=4242"));
  EXPECT_TRUE(shows_title("商家业务登录 · Velk Bot"));
  // A window that starts on the merchant hosts stays on them.
  ASSERT_TRUE(eval_in(label, "location.href = " + js_text(origin_on("api.velk.test") + "/sup/home?left=1") +
                                 "; return true;"));
  const std::string again = merchant_origin() + "/sup/login.jsp?siteId=4242&again=1";
  ASSERT_TRUE(eval_in(label, "location.href = " + js_text(again) + "; return true;"));
  ASSERT_TRUE(url_becomes(label, again));
  ASSERT_TRUE(merchant_signs_in(label));

  auto report = page_report(*sim, "business-login", "merchant");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (Json{{"feature", "business-login"}, {"action", "merchant"}, {"ok", true}, {"value", true}}));
  EXPECT_TRUE(await_windows("business-login", false));
  // The shell hands the keyboard back to the cloud window.
  const auto cloud_window = x_window("");
  EXPECT_NE(cloud_window, 0u);
  EXPECT_TRUE(eventually([&] { return x_focus() == cloud_window; }, kFlowLimit)) << x_focus() << " " << cloud_window;

  auto state = sim->state().value();
  const auto& accepted = state["businessLogin"]["sessions"];
  ASSERT_EQ(accepted.size(), 1u) << accepted;
  EXPECT_EQ(accepted[0]["server"], "srv-7");
  EXPECT_EQ(accepted[0]["version"], "v9");
  EXPECT_EQ(accepted[0]["siteId"], "4242");
  EXPECT_FALSE(accepted[0].contains("botId"));
  EXPECT_TRUE(std::regex_match(accepted[0]["channel"].get<std::string>(), std::regex("v3\\.[0-9a-f]{64}")));
  // The token the merchant was just given, not some other cookie.
  const auto& issued = state["businessLogin"]["issued"];
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(accepted[0]["tokenDigest"], issued[0]);
  const auto seen = sim->requests().value_or(Json::array());
  for (const auto& r : seen) EXPECT_NE(r.value("query", ""), "?left=1") << r;
  // The cloud page stayed where it was.
  EXPECT_TRUE(url_of(*shell).value_or("").starts_with(sim->deployment() + "/business?"));

  const auto log = folders.log();
  EXPECT_NE(log.find("[merchant-login] native window opened"), std::string::npos);
  EXPECT_NE(log.find("[merchant-login] callback status=200"), std::string::npos);
}

TEST_F(LoginWindows, ABotLoginFollowsUpgradedPagesToTheMainMenu) {
  const std::string challenge = uuid();
  const std::string label = "business-login-" + challenge;
  // The cloud's login URL is an earlier visit that leaves an admin token on
  // the parent domain; the merchant's own host-only token must win over it.
  const std::string visit = merchant_origin() + "/sup/visit?next=%2Fsup%2Flogin.jsp%3Fnext%3D%2Fmain_menu";
  const std::string login = merchant_origin() + "/sup/login.jsp?next=/main_menu";
  ASSERT_TRUE(start("auto=bot&botId=bot-7&challengeId=" + challenge + "&loginUrl=" + velk::percent_encode(visit)));
  ASSERT_TRUE(await_windows(label, true));
  ASSERT_TRUE(url_becomes(label, visit));
  ASSERT_TRUE(eval_in(label, "document.getElementById('next').click(); return true;"));
  ASSERT_TRUE(url_becomes(label, login));

  // A plain http merchant page is never loaded; its https form is.
  const std::string plain = "http://merchant.velk.test:" + std::to_string(silent.port()) +
                            "/sup/login.jsp?next=/main_menu&again=1";
  ASSERT_TRUE(eval_in(label, "location.href = " + js_text(plain) + "; return true;"));
  ASSERT_TRUE(url_becomes(label, login + "&again=1"));
  ASSERT_TRUE(merchant_signs_in(label));

  auto report = page_report(*sim, "business-login", "bot");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["value"], true) << *report;
  auto accepted = sessions();
  ASSERT_EQ(accepted.size(), 1u) << accepted;
  EXPECT_EQ(accepted[0]["botId"], "bot-7");
  EXPECT_EQ(accepted[0]["challengeId"], challenge);
  EXPECT_EQ(accepted[0]["siteId"], "1001");  // the merchant site's own cookie
  const auto issued = sim->state().value()["businessLogin"]["issued"];
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(accepted[0]["tokenDigest"], issued[0]);
  EXPECT_TRUE(await_windows("business-login", false));
}

TEST_F(LoginWindows, TheCloudsAnswerToTheSessionReachesThePage) {
  const struct {
    int status;
    std::optional<std::string> code;
    Json answer;  // the value, or the rejection text
    bool ok;
    std::string logged;
  } cases[] = {
      {200, std::nullopt, true, true, "callback status=200"},
      {204, std::nullopt, true, true, "callback status=204"},
      {202, std::nullopt, false, true, "callback status=202"},
      {409, "challenge_site", std::string(kRefusedChallengeSite), false, "callback status=409 reason=challenge_site"},
      {403, "grant_changed", "merchant_permission:grant_changed", false, "callback status=403 reason=grant_changed"},
      {500, "no_such_code", std::string(kRefusedOther), false, "callback status=500 reason=other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(sim->set("businessLogin", {{"status", c.status}, {"code", c.code ? Json(*c.code) : Json()}}));
    const std::string request = uuid();
    ASSERT_TRUE(start("auto=merchant&siteId=77&requestId=" + request));
    ASSERT_TRUE(await_windows("business-login-local-" + request, true));
    ASSERT_TRUE(merchant_signs_in("business-login-local-" + request, &c != &cases[0]));
    auto report = page_report(*sim, "business-login", "merchant");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["ok"], c.ok) << *report;
    EXPECT_EQ((*report)[c.ok ? "value" : "error"], c.answer) << *report;
    EXPECT_NE(folders.log().find("[merchant-login] " + c.logged), std::string::npos);
    // One attempt at a time: the next may only start once this window is gone.
    ASSERT_TRUE(await_windows("business-login", false));
  }
}

TEST_F(LoginWindows, ClosingTheMerchantWindowAnswersFalse) {
  const std::string request = uuid();
  const std::string label = "business-login-local-" + request;
  ASSERT_TRUE(start("auto=merchant&siteId=5&requestId=" + request));
  ASSERT_TRUE(await_windows(label, true));
  ASSERT_TRUE(url_becomes(label, merchant_origin() + "/sup/login.jsp?siteId=5"));
  const auto cloud_window = x_window("");
  const auto merchant_window = x_window("商家业务登录 · Velk Bot");
  ASSERT_NE(merchant_window, 0u);
  velk::test::run_command("xdotool windowfocus --sync " + std::to_string(merchant_window) + " 2>&1");
  ASSERT_EQ(x_focus(), merchant_window);
  ASSERT_TRUE(shell->control({{"op", "close"}, {"label", label}}));

  auto report = page_report(*sim, "business-login", "merchant");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ok"], true) << *report;
  EXPECT_EQ((*report)["value"], false) << *report;
  EXPECT_TRUE(await_windows("business-login", false));
  EXPECT_EQ(sessions().size(), 0u);
  EXPECT_EQ(sim->count("/velk-bot/bot/api/plugins/servers/sim-server/business-session"), 0);
  EXPECT_EQ(folders.log().find("[merchant-login] callback sending"), std::string::npos);
  // A merchant who closed the window is not sent back to the cloud window.
  EXPECT_NE(cloud_window, 0u);
  EXPECT_NE(x_focus(), cloud_window);

  // The attempt is over: a new one opens its window again.
  const std::string next = uuid();
  ASSERT_TRUE(start("auto=merchant&siteId=5&requestId=" + next));
  ASSERT_TRUE(await_windows("business-login-local-" + next, true));
}

// The same shell with the merchant login attempt cut to a few seconds.
class LoginWindowsDeadline : public LoginWindows {
 protected:
  void SetUp() override {
    deadline.emplace("VELK_TEST_MERCHANT_DEADLINE_MS", "20000");  // room for the checks below on a loaded machine
    start_shell();
  }
  std::optional<velk::test::EnvVar> deadline;
};

TEST_F(LoginWindowsDeadline, AMerchantWhoNeverSignsInTimesOutBackToTheCloudWindow) {
  const std::string request = uuid();
  const std::string label = "business-login-local-" + request;
  ASSERT_TRUE(start("auto=merchant&siteId=5&requestId=" + request));
  ASSERT_TRUE(await_windows(label, true));
  // The merchant has the keyboard and leaves the sign-in form untouched.
  const auto cloud_window = x_window("");
  ASSERT_NE(cloud_window, 0u);
  ASSERT_TRUE(shows_title("商家业务登录 · Velk Bot"));
  const auto merchant_window = x_window("商家业务登录 · Velk Bot");
  ASSERT_NE(merchant_window, 0u);
  velk::test::run_command("xdotool windowfocus --sync " + std::to_string(merchant_window) + " 2>&1");
  ASSERT_EQ(x_focus(), merchant_window);

  auto report = page_report(*sim, "business-login", "merchant");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (Json{{"feature", "business-login"}, {"action", "merchant"}, {"ok", false},
                           {"error", std::string(kLoginTimedOut)}}));
  EXPECT_TRUE(await_windows("business-login", false));
  EXPECT_TRUE(eventually([&] { return x_focus() == cloud_window; }, kFlowLimit)) << x_focus() << " " << cloud_window;
  EXPECT_EQ(sessions().size(), 0u);
  const auto log = folders.log();
  EXPECT_NE(log.find("[merchant-login] native window login deadline exceeded"), std::string::npos);
  EXPECT_EQ(log.find("[merchant-login] callback sending"), std::string::npos);

  // The attempt is over: a new one opens its window again.
  const std::string next = uuid();
  ASSERT_TRUE(start("auto=merchant&siteId=5&requestId=" + next));
  ASSERT_TRUE(await_windows("business-login-local-" + next, true));
}

TEST_F(LoginWindows, TheMcpWindowStaysOnHttpsPagesAndOpensNoPopUps) {
  const std::string request = uuid();
  const std::string label = "mcp-login-" + request;
  const std::string consent = origin_on("auth.velk.test") + "/mcp/login";
  const std::string first = origin_on("mcp.velk.test") + "/mcp/login?next=" + velk::percent_encode(consent);

  // Only an https address opens a window.
  const std::string plain_first = "http://mcp.velk.test:" + std::to_string(silent.port()) + "/mcp/login";
  ASSERT_TRUE(start("auto=mcp&requestId=" + request + "&url=" + velk::percent_encode(plain_first)));
  auto report = page_report(*sim, "business-login", "mcp");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["error"], std::string(kMcpNeedsHttps)) << *report;
  EXPECT_EQ(window_count(), 1u);

  ASSERT_TRUE(start("auto=mcp&requestId=" + request + "&url=" + velk::percent_encode(first)));
  report = page_report(*sim, "business-login", "mcp");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (Json{{"feature", "business-login"}, {"action", "mcp"}, {"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(url_becomes(label, first));
  EXPECT_TRUE(shows_title("MCP 登录 · mcp.velk.test · Velk Bot"));

  // An https page on another host: followed, and the title names that host.
  ASSERT_TRUE(eval_in(label, "document.getElementById('next').click(); return true;"));
  ASSERT_TRUE(url_becomes(label, consent));
  EXPECT_TRUE(shows_title("MCP 登录 · auth.velk.test · Velk Bot"));

  // Pop-ups, plain http and credentials in the URL go nowhere.
  ASSERT_TRUE(eval_in(label, "document.getElementById('popup').click();"
                             "document.getElementById('open').click(); return true;"));
  const std::string plain = "http://auth.velk.test:" + std::to_string(silent.port()) + "/mcp/login";
  ASSERT_TRUE(eval_in(label, "location.href = " + js_text(plain) + "; return true;"));
  ASSERT_TRUE(eval_in(label, "location.href = " + js_text("https://u:p@auth.velk.test:" + std::to_string(sim->port()) +
                                                          "/mcp/login?with=credentials") +
                                 "; return true;"));
  // A later https navigation still goes through, so the ones before it were decided.
  ASSERT_TRUE(eval_in(label, "location.href = " + js_text(consent + "?after=1") + "; return true;"));
  ASSERT_TRUE(url_becomes(label, consent + "?after=1"));
  EXPECT_EQ(window_count(), 2u);
  EXPECT_EQ(sim->count("/mcp/popup"), 0);
  const auto seen = sim->requests().value_or(Json::array());
  for (const auto& r : seen) EXPECT_EQ(r.value("query", "").find("with=credentials"), std::string::npos) << r;

  // One login window at a time, whichever kind.
  ASSERT_TRUE(start("auto=merchant&siteId=5&requestId=" + uuid()));
  report = page_report(*sim, "business-login", "merchant");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["error"], std::string(kLoginWindowOpen)) << *report;

  ASSERT_TRUE(start("auto=mcp-close&requestId=" + request));
  report = page_report(*sim, "business-login", "mcp-close");
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["ok"], true) << *report;
  EXPECT_TRUE(await_windows("mcp-login-", false));

  const std::string merchant = uuid();
  ASSERT_TRUE(start("auto=merchant&siteId=5&requestId=" + merchant));
  ASSERT_TRUE(await_windows("business-login-local-" + merchant, true));
  ASSERT_TRUE(sim->set("app", {{"reports", Json::array()}}));
  ASSERT_TRUE(eval_in("main", "window.__velkInvoke('mcp_login', {requestId: " + js_text(uuid()) + ", url: " +
                                  js_text(first) + "}).then(v => { window.__mcp = {ok: true}; },"
                                                   " e => { window.__mcp = {error: String(e)}; }); return true;"));
  ASSERT_TRUE(page_says(*shell, "return window.__mcp ?? null;", Json{{"error", std::string(kLoginWindowOpen)}}));
  EXPECT_EQ(window_count(), 2u);
}

}  // namespace
}  // namespace rivuzov::e2e
