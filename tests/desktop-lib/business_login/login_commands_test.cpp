// authorize_business and mcp_login through the dispatcher of a headless app,
// against a loopback HTTPS stand-in for the cloud's account and
// business-session endpoints.
#include "business_login/login_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "business_login/messages.h"
#include "velk/base/json.h"
#include "velk/shell/log.h"
#include "velk/shell/testing/fake_app.h"
#include "velk/test/tls_server.h"
#include "velk/test/wait.h"

using namespace velk;
using namespace velk::business_login;
using namespace std::chrono_literals;
using shell::testing::FakeWindow;

namespace {

constexpr std::string_view kRequest = "0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1b";
constexpr std::string_view kChallenge = "A1B2C3D4-E5F6-4789-ABCD-EF0123456789";
constexpr std::string_view kAccount = "acct-7731";
constexpr std::string_view kSession = "sess-93f1c0";
constexpr std::string_view kMerchantToken = "tok-5d02aa";

const std::string kLocalLabel = "business-login-local-" + std::string(kRequest);
const std::string kBotLabel = "business-login-" + std::string(kChallenge);

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value();
}

shell::Cookie cookie(std::string name, std::string value, std::string domain) {
  shell::Cookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  return c;
}

class CapturingSink final : public shell::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The cloud's answers, changed by the tests.
struct Cloud {
  std::mutex mutex;
  int me_status = 200;
  std::string me_body = R"({"user":{"id":"acct-7731","name":"x"}})";
  int callback_status = 200;  // -1: drop the connection
  std::string callback_body = "{}";
};

class LoginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::LogConfig config;
    config.default_level = shell::Level::Info;
    config.formatter = [](const shell::Record& r) {
      return std::string(shell::level_name(r.level)) + " " + std::string(r.target) + ": " + std::string(r.message);
    };
    config.sinks.push_back(log_);
    shell::install(config);

    // The capability sets are the application configuration's business; here
    // only the commands' own caller checks are under test.
    app_.check_capabilities = false;
    base_ = url(server_.url("/velk-bot/bot/"));
    auto created = app_.run_on_ui(
        [&] {
          shell::WindowDefinition main;
          main.label = "main";
          main.url = *base_->join("chat");
          return app_.create_window(std::move(main)).has_value();
        },
        10s);
    ASSERT_TRUE(created && *created);
    main_ = app_.fake_window("main");
    main_->set_cookies({cookie("better-auth.session_token", std::string(kSession), "127.0.0.1")});
  }

  void TearDown() override {
    // Every test ends its attempts; the app waits for its tasks when it goes.
    EXPECT_TRUE(test::wait_until([&] { return app_.tasks().pending() == 0; }, 60s));
    shell::install(std::nullopt);
  }

  void start_app(Clock* clock = nullptr) {
    LoginEnvironment env;
    env.app = &app_;
    env.settings.merchant_login_url = "https://login.merchant.velk.test/sup/login.jsp";
    env.settings.merchant_signin_host = "signin.merchant.velk.test";
    env.verified = [this] { return verified_.load(); };
    env.trusted_page = [this](const Url& page) { return page.str().starts_with(base_->str()); };
    env.service_base = [this]() -> Result<Url> { return *base_; };
    env.start_business_channel = [this](std::string_view caller) -> Result<std::string> {
      EXPECT_EQ(caller, "main");
      std::function<Result<std::string>()> hook;
      int n;
      {
        std::lock_guard lock(channel_mutex_);
        n = ++channels_;
        hook = channel_hook_;
      }
      if (hook) return hook();
      return "v3." + std::string(63, '0') + std::to_string(n % 10);
    };
    env.clock = clock;
    env.requests = &requests_;
    register_login_commands(std::move(env));
  }

  std::optional<Result<Json>> call(std::string command, Json args, std::string label = "main",
                                   std::optional<Url> as = std::nullopt) {
    return app_.invoke(label, std::move(command), std::move(args), std::move(as), 120s);
  }
  std::future<std::optional<Result<Json>>> start(Json args) {
    return std::async(std::launch::async, [this, args = std::move(args)] { return call("authorize_business", args); });
  }

  static Json local_args() {
    return Json{{"expectedAccountId", kAccount}, {"serverId", "srv_1-A"}, {"version", "7"},
                {"siteId", "123"},               {"requestId", kRequest}};
  }
  static Json bot_args() {
    return Json{{"expectedAccountId", kAccount},
                {"serverId", "srv_1-A"},
                {"version", "7"},
                {"botId", "bot 9"},
                {"challengeId", kChallenge},
                {"loginUrl", "https://admin.shop.example/login"}};
  }

  FakeWindow* window_opened(const std::string& label) {
    EXPECT_TRUE(test::wait_until([&] {
      auto* w = app_.fake_window(label);
      return w && !w->closed();
    }, 60s)) << label;
    return app_.fake_window(label);
  }
  static void show(FakeWindow* w, std::string_view page) {
    const auto u = url(page);
    w->load(shell::PageLoadPhase::started, u);
    w->load(shell::PageLoadPhase::committed, u);
    w->load(shell::PageLoadPhase::finished, u);
  }

  // A default-page attempt that the merchant completes; the command's answer.
  Result<Json> signed_in_local_attempt() {
    auto answer = start(local_args());
    auto* w = window_opened(kLocalLabel);
    if (!w) return fail("no window");
    w->set_cookies({cookie("fx_admin_token", std::string(kMerchantToken), "login.merchant.velk.test")});
    show(w, "https://login.merchant.velk.test/sup/home");
    auto result = answer.get();
    if (!result) return fail("no answer");
    EXPECT_TRUE(test::wait_until([&] { return w->closed(); }, 30s));
    return *result;
  }

  std::vector<test::TestRequest> requests_to(std::string_view suffix) const {
    std::vector<test::TestRequest> out;
    for (auto& r : server_.requests())
      if (r.path.ends_with(suffix)) out.push_back(r);
    return out;
  }

  void expect_no_secret_in_log() const {
    for (const auto& line : log_->lines()) {
      for (std::string_view secret : {kAccount, kSession, kMerchantToken, std::string_view("bot-token")})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  std::shared_ptr<CapturingSink> log_ = std::make_shared<CapturingSink>();
  std::shared_ptr<Cloud> cloud_ = std::make_shared<Cloud>();
  test::TlsServer server_{[cloud = cloud_](const test::TestRequest& req, test::TestResponder& r) {
    std::lock_guard lock(cloud->mutex);
    if (req.path == "/velk-bot/bot/api/me") return r.respond(cloud->me_status, {}, cloud->me_body);
    if (req.path.ends_with("/business-session")) {
      if (cloud->callback_status < 0) return r.close();
      return r.respond(cloud->callback_status, {{"content-type", "application/json"}}, cloud->callback_body);
    }
    r.respond(404);
  }};
  std::optional<Url> base_;
  std::atomic<bool> verified_{true};
  Guarded<LoginRequests> requests_;
  std::mutex channel_mutex_;
  std::atomic<int> channels_{0};
  std::function<Result<std::string>()> channel_hook_;
  shell::testing::FakeApp app_;
  FakeWindow* main_ = nullptr;
};

void expect_message(const std::optional<Result<Json>>& answer, std::string_view message, std::string_view what = "") {
  ASSERT_TRUE(answer) << what << ": no answer";
  ASSERT_FALSE(*answer) << what << ": resolved with " << to_json_text(answer->value());
  EXPECT_EQ(answer->error(), message) << what;
}

void expect_value(const std::optional<Result<Json>>& answer, const Json& value, std::string_view what = "") {
  ASSERT_TRUE(answer) << what << ": no answer";
  ASSERT_TRUE(*answer) << what << ": rejected with " << answer->error();
  EXPECT_EQ(**answer, value) << what;
}

}  // namespace

TEST_F(LoginCommands, MerchantSignInOnTheBuildPageIsPostedToTheServer) {
  start_app();
  auto answer = start(local_args());
  auto* w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->definition().url->str(), "https://login.merchant.velk.test/sup/login.jsp?siteId=123");
  EXPECT_EQ(w->title(), "商家业务登录 · Velk Bot");
  EXPECT_EQ(w->definition().width, 1120);
  EXPECT_EQ(w->definition().height, 630);
  EXPECT_TRUE(w->definition().init_scripts.empty());
  EXPECT_FALSE(w->definition().data_store_id);

  // A site cookie that is no site identifier is ignored; the command's site
  // stands in for it on the build's login page.
  w->set_cookies({cookie("fx_admin_token", std::string(kMerchantToken), "login.merchant.velk.test"),
                  cookie("fx_admin_siteId", "0", "login.merchant.velk.test")});
  show(w, "https://login.merchant.velk.test/sup/home");
  expect_value(answer.get(), true);

  auto callbacks = requests_to("/business-session");
  ASSERT_EQ(callbacks.size(), 1u);
  const auto& cb = callbacks[0];
  EXPECT_EQ(cb.method, "POST");
  EXPECT_EQ(cb.path, "/velk-bot/bot/api/plugins/servers/srv_1-A/business-session");
  EXPECT_EQ(cb.header("x-pellar-account-id"), kAccount);
  EXPECT_EQ(cb.header("origin"), server_.url(""));
  EXPECT_EQ(cb.header("cookie"), "better-auth.session_token=" + std::string(kSession));
  auto body = parse_json(cb.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Json{{"version", "7"},
                         {"token", kMerchantToken},
                         {"siteId", "123"},
                         {"velkClient", {{"type", "desktop"}, {"channel", "v3." + std::string(63, '0') + "1"}}}}));

  auto checks = requests_to("/api/me");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].method, "GET");
  EXPECT_EQ(checks[0].header("x-pellar-account-id"), kAccount);
  EXPECT_EQ(checks[0].header("cookie"), "better-auth.session_token=" + std::string(kSession));

  EXPECT_TRUE(test::wait_until([&] { return w->closed() && main_->focus_count() == 1; }, 30s));
  EXPECT_TRUE(log_->has("INFO pellar_desktop_lib::business_login: [merchant-login] native window opened"));
  EXPECT_TRUE(log_->has("INFO pellar_desktop_lib::business_login: [merchant-login] callback sending"));
  EXPECT_TRUE(log_->has("INFO pellar_desktop_lib::business_login: [merchant-login] callback status=200"));
  expect_no_secret_in_log();

  // The slot is free again.
  cloud_->callback_status = 204;
  expect_value(signed_in_local_attempt(), true);
}

TEST_F(LoginCommands, BotSignInWaitsForTheMainMenuAndReadsAgainWhenThePageMoves) {
  start_app();
  auto answer = start(bot_args());
  auto* w = window_opened(kBotLabel);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->definition().url->str(), "https://admin.shop.example/login");
  w->set_cookies({cookie("fx_admin_token", "bot-token-1", ".shop.example"),
                  cookie("fx_admin_siteId", "456", ".shop.example")});
  show(w, "https://admin.shop.example/login");
  // Not the signed-in page, so nothing is sent however long it stays.
  EXPECT_FALSE(test::wait_until([&] { return channels_ > 0; }, 1500ms));

  // The page moves on while the first body is being built: that body is
  // dropped and the cookies of the new page are read.
  std::atomic<bool> moved{false};
  {
    std::lock_guard lock(channel_mutex_);
    channel_hook_ = [&, w]() -> Result<std::string> {
      if (!moved.exchange(true)) {
        w->set_cookies({cookie("fx_admin_token", "bot-token-2", ".shop.example"),
                        cookie("fx_admin_siteId", "789", ".shop.example")});
        show(w, "https://admin.shop.example/main_menu/");
        return "v3." + std::string(64, 'a');
      }
      return "v3." + std::string(64, 'c');
    };
  }
  show(w, "https://admin.shop.example/main_menu");
  expect_value(answer.get(), true);
  EXPECT_EQ(channels_, 2);

  auto callbacks = requests_to("/business-session");
  ASSERT_EQ(callbacks.size(), 1u);
  auto body = parse_json(callbacks[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Json{{"version", "7"},
                         {"token", "bot-token-2"},
                         {"siteId", "789"},
                         {"botId", "bot 9"},
                         {"challengeId", kChallenge},
                         {"velkClient", {{"type", "desktop"}, {"channel", "v3." + std::string(64, 'c')}}}}));
  expect_no_secret_in_log();
}

TEST_F(LoginCommands, CallbackAnswersAndRefusals) {
  start_app();
  const std::string other = "服务未接受本次业务登录，请重新打开连接再试。";
  const struct {
    int status;
    std::string body;
    std::optional<bool> accepted;  // none: refused with message
    std::string message;
    std::string log;
  } cases[] = {
      {202, "{}", false, "", "INFO pellar_desktop_lib::business_login: [merchant-login] callback status=202"},
      {409, R"({"code":"copy_site"})", std::nullopt, std::string(msg::kRefusedCopySite),
       "WARN pellar_desktop_lib::business_login: [merchant-login] callback status=409 reason=copy_site"},
      {403, R"({"code":"merchant_read_required","detail":"x"})", std::nullopt,
       "merchant_permission:merchant_read_required", "callback status=403 reason=merchant_read_required"},
      {400, "not json", std::nullopt, other, "callback status=400 reason=other"},
      {422, R"({"message":"no code"})", std::nullopt, other, "callback status=422 reason=other"},
      {500, R"({"code":5})", std::nullopt, other, "callback status=500 reason=other"},
      {-1, "", std::nullopt, std::string(msg::kCallbackTransport),
       "WARN pellar_desktop_lib::business_login: [merchant-login] callback failed connect=false timeout=false"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(cloud_->mutex);
      cloud_->callback_status = c.status;
      cloud_->callback_body = c.body;
    }
    auto answer = signed_in_local_attempt();
    const std::string what = "status " + std::to_string(c.status) + " " + c.body;
    if (c.accepted) expect_value(answer, *c.accepted, what);
    else expect_message(answer, c.message, what);
    EXPECT_TRUE(log_->has(c.log)) << what;
  }
  expect_no_secret_in_log();
}

TEST_F(LoginCommands, ArgumentChecks) {
  start_app();
  auto with = [](Json args, std::initializer_list<std::pair<const char*, Json>> changes) {
    for (const auto& [key, value] : changes) {
      if (value.is_null()) args.erase(key);
      else args[key] = value;
    }
    return args;
  };
  const Json local = local_args();
  const Json bot = bot_args();
  const struct {
    Json args;
    std::optional<std::string_view> message;  // none: passes every check (a cancel answers false)
  } cases[] = {
      // Before the cancel requests below: a cancelled label's next start answers false.
      {with(bot, {{"loginUrl", "http://admin.shop.example/login"}}), msg::kNoMerchantLoginPage},
      {with(bot, {{"loginUrl", nullptr}}), msg::kNoMerchantLoginPage},
      {with(local, {{"siteId", nullptr}}), msg::kInvalidServerOrSite},
      {with(local, {{"siteId", "0123"}}), msg::kInvalidServerOrSite},
      {with(local, {{"serverId", std::string(161, 'a')}}), msg::kInvalidServerOrSite},
      {with(local, {{"serverId", std::string(160, 'a')}, {"cancel", true}}), std::nullopt},
      {with(local, {{"serverId", "a.b"}}), msg::kInvalidServerOrSite},
      {with(local, {{"serverId", "../x"}, {"cancel", true}}), msg::kInvalidServerOrSite},
      {with(local, {{"serverId", ""}}), msg::kInvalidServerOrSite},
      {with(local, {{"serverId", ""}, {"cancel", false}}), msg::kInvalidServerOrSite},
      {with(local, {{"serverId", ""}, {"cancel", true}}), std::nullopt},
      {with(local, {{"siteId", nullptr}, {"cancel", true}}), msg::kInvalidServerOrSite},  // only requestId
      {with(bot, {{"challengeId", nullptr}}), msg::kInvalidBotRequest},
      {with(local, {{"challengeId", kChallenge}, {"requestId", nullptr}}), msg::kInvalidBotRequest},
      {with(bot, {{"botId", ""}}), msg::kInvalidBotRequest},
      {with(bot, {{"botId", std::string(201, 'b')}}), msg::kInvalidBotRequest},
      {with(bot, {{"botId", std::string(200, 'b')}, {"cancel", true}}), std::nullopt},
      {with(bot, {{"botId", "bot\x7f"}}), msg::kInvalidBotRequest},
      {with(bot, {{"botId", "bot\n"}}), msg::kInvalidBotRequest},
      {with(bot, {{"botId", "bot\xc2\x85"}}), msg::kInvalidBotRequest},   // U+0085
      {with(bot, {{"botId", "bot\xc2\xa0"}, {"cancel", true}}), std::nullopt},  // U+00A0 is no control
      {with(bot, {{"requestId", kRequest}}), msg::kInvalidMerchantRequestId},
      {with(bot, {{"challengeId", "A1B2C3D4E5F6-4789-ABCD-EF0123456789"}}), msg::kInvalidMerchantRequestId},
      {with(local, {{"requestId", "not-a-uuid"}}), msg::kInvalidMerchantRequestId},
      {with(bot, {{"cancel", true}}), std::nullopt},  // upper-case challenge identifier
      {with(local, {{"requestId", nullptr}, {"cancel", true}}), msg::kCancelNeedsRequestId},
  };
  for (const auto& c : cases) {
    auto answer = call("authorize_business", c.args);
    if (c.message) expect_message(answer, *c.message, c.args.dump());
    else expect_value(answer, false, c.args.dump());
  }

  // The shell's own argument errors come before anything of ours.
  auto missing = call("authorize_business", with(local, {{"version", nullptr}}));
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(), shell::bad_args_message("authorize_business", "version", "missing required key"));

  // Only the cloud window on a trusted page of a verified connection.
  main_->set_cookies({});
  expect_message(call("authorize_business", local, "main", url("https://evil.example/velk-bot/bot/")),
                 msg::kUntrustedBusinessCaller);
  verified_ = false;
  expect_message(call("authorize_business", local), msg::kUntrustedBusinessCaller);
  verified_ = true;
  auto other_window = app_.run_on_ui(
      [&] {
        shell::WindowDefinition other;
        other.label = "other";
        other.url = *base_->join("chat");
        return app_.create_window(std::move(other)).has_value();
      },
      10s);
  ASSERT_TRUE(other_window && *other_window);
  expect_message(call("authorize_business", local, "other"), msg::kUntrustedBusinessCaller);

  // None of these reached the cloud, the registry or a window.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(app_.fake_window(kLocalLabel));
  EXPECT_FALSE(app_.fake_window(kBotLabel));
}

TEST_F(LoginCommands, AccountCheckFailures) {
  start_app();
  const struct {
    int status;
    std::string body;
    bool app_cookie;
    std::string_view message;
  } cases[] = {
      {500, R"({"user":{"id":"acct-7731"}})", true, msg::kAccountCheckFailed},
      {302, "", true, msg::kAccountCheckFailed},
      {200, "<html>", true, msg::kAccountCheckFailed},
      {200, R"({"user":{"id":"acct-0002"}})", true, msg::kAccountChanged},
      {200, R"({"user":{"id":7731}})", true, msg::kAccountChanged},
      {200, R"({"user":"acct-7731"})", true, msg::kAccountChanged},
      {200, "[]", true, msg::kAccountChanged},
      {200, R"({"user":{"id":"acct-7731"}})", false, msg::kSignInFirst},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(cloud_->mutex);
      cloud_->me_status = c.status;
      cloud_->me_body = c.body;
    }
    main_->set_cookies(c.app_cookie
                           ? std::vector<shell::Cookie>{cookie("better-auth.session_token", std::string(kSession),
                                                               "127.0.0.1")}
                           : std::vector<shell::Cookie>{});
    expect_message(call("authorize_business", local_args()), c.message, c.body);
  }
  EXPECT_EQ(requests_to("/api/me").size(), std::size(cases));
  EXPECT_EQ(requests_to("/api/me").back().header("cookie"), "");
  EXPECT_FALSE(app_.fake_window(kLocalLabel));
  expect_no_secret_in_log();
}

TEST_F(LoginCommands, CancelBeforeStartDuringAttemptAndByClosingTheWindow) {
  start_app();
  Json cancel = local_args();
  cancel["cancel"] = true;
  cancel["serverId"] = "";

  // A cancel that overtakes its start: the start answers false, opens nothing.
  expect_value(call("authorize_business", cancel), false);
  expect_value(call("authorize_business", local_args()), false);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(app_.fake_window(kLocalLabel));

  // The cancel request of a running attempt closes its window.
  auto running = start(local_args());
  auto* w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);
  expect_value(call("authorize_business", cancel), false);
  expect_value(running.get(), false);
  EXPECT_TRUE(w->closed());

  // The user closing the window ends the attempt; the cloud window keeps its place.
  auto closed = start(local_args());
  w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->request_close());
  expect_value(closed.get(), false);
  app_.drain_ui();
  EXPECT_EQ(main_->focus_count(), 0);
  EXPECT_TRUE(requests_to("/business-session").empty());
}

TEST_F(LoginCommands, OneLoginWindowAtATime) {
  start_app();
  auto running = start(local_args());
  auto* w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);

  Json second = local_args();
  second["requestId"] = "11111111-2222-3333-4444-555555555555";
  expect_message(call("authorize_business", second), msg::kLoginWindowOpen);
  const std::string mcp_id = "99999999-8888-4777-8666-555555555555";
  expect_message(call("mcp_login", Json{{"requestId", mcp_id}, {"url", "https://mcp.example.com/authorize"}}),
                 msg::kLoginWindowOpen);
  expect_value(call("mcp_login", Json{{"requestId", mcp_id}, {"url", nullptr}}), nullptr);  // closing still works

  ASSERT_TRUE(w->request_close());
  expect_value(running.get(), false);

  // An open MCP window refuses a merchant attempt after its account check.
  expect_value(call("mcp_login", Json{{"requestId", mcp_id}, {"url", "https://mcp.example.com/authorize"}}), nullptr);
  const auto checks = requests_to("/api/me").size();
  expect_message(call("authorize_business", local_args()), msg::kLoginWindowOpen);
  EXPECT_EQ(requests_to("/api/me").size(), checks + 1);
  auto labels = app_.run_on_ui([&] { return app_.window_labels(); }, 10s);
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::string>{"main", "mcp-login-" + mcp_id}));
  expect_value(call("mcp_login", Json{{"requestId", mcp_id}}), nullptr);
  // Closed, or already gone from the app's registry.
  EXPECT_TRUE(test::wait_until(
      [&] {
        auto* mcp = app_.fake_window("mcp-login-" + mcp_id);
        return !mcp || mcp->closed();
      },
      30s));
}

TEST_F(LoginCommands, MerchantWindowNavigation) {
  start_app();
  auto running = start(local_args());
  auto* w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);
  auto decide = [&](std::string_view target, bool new_window = false) {
    shell::NavigationRequest request;
    request.url = url(target);
    request.is_new_window = new_window;
    return w->request_navigation(request);
  };
  using shell::NavigationDecision;
  EXPECT_EQ(decide("https://signin.merchant.velk.test/sso"), NavigationDecision::allow);
  EXPECT_EQ(decide("https://signin.merchant.velk.test/sso", true), NavigationDecision::deny);
  EXPECT_EQ(decide("https://shop.example.com/"), NavigationDecision::deny);
  EXPECT_EQ(decide("http://login.merchant.velk.test:8080/x"), NavigationDecision::deny);
  app_.drain_ui();
  EXPECT_TRUE(w->navigations().empty());

  // Plain http on port 80 is re-issued as https, at most 8 times per window.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(decide("http://login.merchant.velk.test/x?n=1"), NavigationDecision::deny);
  app_.drain_ui();
  auto navigations = w->navigations();
  ASSERT_EQ(navigations.size(), 8u);
  for (const auto& n : navigations) EXPECT_EQ(n.str(), "https://login.merchant.velk.test/x?n=1");

  ASSERT_TRUE(w->request_close());
  expect_value(running.get(), false);
}

TEST_F(LoginCommands, TheAppSignInMayNotChangeDuringTheAttempt) {
  start_app();
  auto running = start(local_args());
  auto* w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);
  main_->set_cookies({cookie("better-auth.session_token", "someone-else", "127.0.0.1")});
  expect_message(running.get(), msg::kAccountChanged);
  EXPECT_TRUE(test::wait_until([&] { return w->closed() && main_->focus_count() == 1; }, 30s));
}

TEST_F(LoginCommands, AttemptTimesOutAfterFiveMinutes) {
  ManualClock clock;
  start_app(&clock);
  auto running = start(local_args());
  auto* w = window_opened(kLocalLabel);
  ASSERT_TRUE(w);
  // The merchant never signs in; move time on until the attempt gives up.
  while (running.wait_for(20ms) != std::future_status::ready) clock.advance(301s);
  expect_message(running.get(), msg::kLoginTimedOut);
  EXPECT_TRUE(test::wait_until([&] { return w->closed() && main_->focus_count() == 1; }, 30s));
  EXPECT_TRUE(log_->has("WARN pellar_desktop_lib::business_login: [merchant-login] native window login deadline exceeded"));
}

TEST_F(LoginCommands, McpLoginWindow) {
  start_app();
  const std::string id = "0F8E2C1A-9B3D-4E5F-8A7B-6C5D4E3F2A1B";
  const std::string label = "mcp-login-" + id;
  auto open = [&](Json address) { return call("mcp_login", Json{{"requestId", id}, {"url", std::move(address)}}); };

  const std::string prefix = "https://mcp.example.com/authorize?q=";
  const std::string longest = prefix + std::string(kMaxLoginUrlBytes - prefix.size(), 'a');
  const struct {
    std::string address;
    std::string_view message;
  } refused[] = {
      {longest + "a", msg::kInvalidLoginAddress},
      {"mcp.example.com/authorize", msg::kInvalidLoginAddress},
      {"http://mcp.example.com/authorize", msg::kMcpNeedsHttps},
      {"https://user@mcp.example.com/", msg::kMcpNeedsHttps},
      {"https://user:secret@mcp.example.com/", msg::kMcpNeedsHttps},
  };
  for (const auto& r : refused) expect_message(open(r.address), r.message, r.address);
  expect_message(call("mcp_login", Json{{"requestId", "not-a-uuid"}, {"url", longest}}), msg::kInvalidLoginRequestId);
  expect_message(call("mcp_login", Json{{"requestId", id}, {"url", longest}}, "main",
                      url("https://evil.example/velk-bot/bot/")),
                 msg::kUntrustedMcpCaller);
  verified_ = false;
  expect_message(open(longest), msg::kUntrustedMcpCaller);
  verified_ = true;
  EXPECT_FALSE(app_.fake_window(label));

  // Closing a window that does not exist changes nothing.
  expect_value(call("mcp_login", Json{{"requestId", id}}), nullptr);

  expect_value(open(longest), nullptr);
  auto* w = app_.fake_window(label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title(), "MCP 登录 · mcp.example.com · Velk Bot");
  EXPECT_EQ(w->definition().width, 1120);
  EXPECT_EQ(w->definition().height, 630);
  EXPECT_FALSE(w->definition().on_page_load);
  expect_message(open("https://mcp.example.com/again"), msg::kLoginWindowOpen);

  auto decide = [&](std::string_view target, bool new_window = false) {
    shell::NavigationRequest request;
    request.url = url(target);
    request.is_new_window = new_window;
    return w->request_navigation(request);
  };
  using shell::NavigationDecision;
  EXPECT_EQ(decide("https://idp.example.org/login"), NavigationDecision::allow);
  EXPECT_EQ(w->title(), "MCP 登录 · idp.example.org · Velk Bot");
  EXPECT_EQ(decide("http://idp.example.org/login"), NavigationDecision::deny);
  EXPECT_EQ(decide("https://u:p@idp.example.org/login"), NavigationDecision::deny);
  EXPECT_EQ(decide("https://popup.example.org/", true), NavigationDecision::deny);
  EXPECT_EQ(w->title(), "MCP 登录 · idp.example.org · Velk Bot");
  app_.drain_ui();
  EXPECT_TRUE(w->navigations().empty());

  expect_value(call("mcp_login", Json{{"requestId", id}, {"url", nullptr}}), nullptr);
  EXPECT_TRUE(test::wait_until([&] { return w->closed(); }, 30s));
  EXPECT_EQ(server_.request_count(), 0u);  // the shell reads nothing of this window
}
