// The model sign-in commands on a FakeApp set up like rivuzov, with the
// provider flows against loopback HTTPS providers: which page a result may
// reach, and what a begin, cancel or navigation does to the attempts before it.
#include "desktop_model_auth/model_auth.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud_client/messages.h"
#include "fixture.h"
#include "velk/test/env_var.h"
#include "velk/test/fake_provider.h"
#include "velk/test/tls_server.h"
#include "velk/test/wait.h"

namespace rivuzov::desktop_model_auth {
namespace {

using rivuzov::testing::url;
using velk::Json;
namespace oauth = velk::provider_oauth;

constexpr std::string_view kNoLongerBelongs = messages::kNoLongerBelongs;
constexpr std::string_view kDeployment = "https://cloud.velk.test/velk-bot/bot";
constexpr std::string_view kEditorPage = "https://cloud.velk.test/velk-bot/bot/models/edit";

using Answer = std::optional<velk::Result<Json>>;

// An xAI stand-in whose device and token endpoints can be held open, so a
// test can act while a begin or finish is waiting for the provider.
class HeldXai {
 public:
  // The server starts in the body, once the mutex, flags and counters exist, because its handler
  // uses them. The handler captures this, so the object has to stay at one address while the
  // server lives.
  explicit HeldXai(std::string accounts_host) : accounts_host_(std::move(accounts_host)) {
    server_ = std::make_unique<velk::test::TlsServer>(
        [this](const velk::test::TestRequest& request, velk::test::TestResponder& r) { handle(request, r); });
  }
  // Lets held handlers go before the members are destroyed. server_ goes first, and its shutdown
  // would otherwise have to wait for them.
  ~HeldXai() { release(); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  // Sets both flags at once, so naming one endpoint also clears the other. It does not notify: a
  // handler already waiting is let go by release(), not by hold(false, false).
  void hold(bool device, bool token) {
    std::lock_guard lock(mutex_);
    hold_device_ = device;
    hold_token_ = token;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_device_ = hold_token_ = false;
    changed_.notify_all();
  }
  // Affects only the token endpoint. The handler reads the flag after its hold ends, so a change
  // made while a token request is held still decides that request's answer.
  void approve(bool approved) {
    std::lock_guard lock(mutex_);
    approve_ = approved;
  }
  // Waits until `n` requests of that kind have arrived.
  bool arrived(bool device, int n) {
    // The counts run for the life of the object and are not reset by release(), so a test that
    // loops must ask for 1, then 2, then 3. False means 30 seconds passed without the nth request.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return (device ? device_seen_ : token_seen_) >= n; });
  }

 private:
  void handle(const velk::test::TestRequest& request, velk::test::TestResponder& r) {
    const bool device = request.path == "/oauth2/device/code";
    // Other paths are answered before the counters are touched, so they can neither satisfy
    // arrived() nor be held.
    if (!device && request.path != "/oauth2/token") return r.respond(404);
    bool approved = true;
    {
      std::unique_lock lock(mutex_);
      // The conditional picks the counter itself, not a copy. Counting comes before the wait, so
      // that arrived() can return true while this very request is still held.
      ++(device ? device_seen_ : token_seen_);
      // Test threads in arrived() and held handlers share one condition variable, so all must be
      // woken; each then checks its own predicate.
      changed_.notify_all();
      // Bounded, so a failing test cannot hang the server's shutdown.
      changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !(device ? hold_device_ : hold_token_); });
      // Copied under the lock, since the answer is sent after the lock is dropped. Sending inside
      // it would block the test's calls to hold(), approve() and arrived().
      approved = approve_;
    }
    const velk::test::HeaderList json = {{"content-type", "application/json"}};
    if (device) {
      return r.respond(200, json,
                       Json{{"device_code", "held-device-code"},
                            {"user_code", "HELD-CODE"},
                            {"verification_uri", "https://" + accounts_host_ + "/device"},
                            {"interval", 1},
                            {"expires_in", 600}}
                           .dump());
    }
    // In the device flow access_denied is a final answer, unlike authorization_pending, so a
    // finish that gets it stops polling.
    if (!approved) return r.respond(400, json, R"({"error":"access_denied"})");
    r.respond(200, json,
              R"({"access_token":"held-access-token","refresh_token":"held-refresh-token","expires_in":3600})");
  }

  const std::string accounts_host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_device_ = false, hold_token_ = false, approve_ = true;
  int device_seen_ = 0, token_seen_ = 0;
  std::unique_ptr<velk::test::TlsServer> server_;  // last: stops before the state above goes
};

// rivuzov's commands and cloud window on a FakeApp; the cloud window shows the
// model editor of a verified connection. Page loads drop sign-ins as in rivuzov.
class Shell {
 public:
  // Members are initialised in declaration order, whatever the order written here: both settings,
  // then home_, then connection, then app. connection reads settings_, so settings_ must stay
  // declared above it.
  Shell(const velk::BuildSettings& provider_settings, velk::Clock& clock)
      : provider_settings_(provider_settings),
        settings_(testing::test_settings(std::string(kDeployment))),
        connection(std::make_shared<cloud_client::Connection>(settings_)) {
    auto config = cloud_client::app_config(settings_);
    if (!config) throw std::runtime_error(config.error());
    auto pages = cloud_client::local_pages(*config, settings_);
    app = std::make_unique<velk::shell::testing::FakeApp>(std::move(*config), std::move(pages));
    // The context holds plain pointers to this Shell's settings copy and to the test's clock. Both
    // must outlive app, which is why the tests declare the clock before the Shell.
    app->manage(std::make_shared<ModelAuth>(oauth::Context{&provider_settings_, &clock}));
    app->manage(connection);
    cloud_client::register_commands(*app, connection);
    cloud_client::StartupHooks hooks;
    // The link between a page load and the sign-ins: when the window reports a load as started,
    // every attempt is cancelled. The reload cases below depend on this hook.
    hooks.window.on_load_started = [this] { cancel_all(*app); };
    // Setup runs on the UI thread while this thread waits. The first check covers a call that gave
    // no result, the second a setup that ran and failed.
    auto ready = app->run_on_ui([&] { return cloud_client::setup(*app, connection, hooks); }, std::chrono::seconds(30));
    if (!ready || !*ready) throw std::runtime_error("setup failed");
    show_editor();
  }
  // A test that failed half-way may leave a finish waiting on a clock that
  // never moves: end every attempt so the app's tasks can finish.
  ~Shell() {
    // cancel_all() comes first, then the flow still in the shared slot, if there is one. app is
    // reset only after both, because its tasks may be waiting on those flows and still use the
    // members declared above it.
    cancel_all(*app);
    if (auto flow = oauth::ACTIVE().with([](std::shared_ptr<oauth::Flow>& slot) { return slot; })) {
      if (*flow) (*flow)->cancel();
    }
    app.reset();
  }

  // Restores both things a sign-in needs, the page and the verified connection. Tests call it with
  // an attempt still bound and expect that attempt to survive, so it must not be swapped for
  // reload().
  void show_editor() {
    window().commit(url(kEditorPage));
    connection->verified = true;
  }
  // A reload of the page, as the web view reports it.
  void reload() {
    // The phases are sent in the order of a real load. The started phase fires the hook set in the
    // constructor, so attempts are already cancelled when the same page is committed again.
    for (auto phase : {velk::shell::PageLoadPhase::started, velk::shell::PageLoadPhase::committed,
                       velk::shell::PageLoadPhase::finished}) {
      window().load(phase, url(kEditorPage));
    }
  }
  velk::shell::testing::FakeWindow& window() { return *app->fake_window("main"); }

  // Two kinds of failure are folded into one Result: an invoke that yields no answer becomes the
  // error "no answer", while the command's own error passes through unchanged. Tests compare error
  // texts, so the two stay distinguishable.
  velk::Result<Json> call(std::string command, Json args, std::string_view label = "main") {
    auto answer = app->invoke(label, std::move(command), std::move(args));
    if (!answer) return velk::fail("no answer");
    return *answer;
  }
  // Runs the blocking call on its own thread so the test can act meanwhile. The closure keeps
  // this, so the Shell must outlive the call, and a future from std::async waits in its destructor
  // until the call has returned.
  std::future<velk::Result<Json>> call_async(std::string command, Json args) {
    return std::async(std::launch::async,
                      [this, command = std::move(command), args = std::move(args)] { return call(command, args); });
  }
  velk::Result<Json> begin(std::string_view provider) { return call("model_auth_begin", {{"provider", provider}}); }
  std::future<velk::Result<Json>> finish_async(const std::string& attempt_id) {
    return call_async("model_auth_finish", {{"attemptId", attempt_id}});
  }

 private:
  velk::BuildSettings provider_settings_;
  velk::BuildSettings settings_;
  testing::DataHome home_;

 public:
  std::shared_ptr<cloud_client::Connection> connection;
  std::unique_ptr<velk::shell::testing::FakeApp> app;
};

// Returns a shared copy, so a flow taken here can still be questioned after the slot has been
// emptied. Null means no attempt is active; value() throws if the slot could not be read.
std::shared_ptr<oauth::Flow> active() {
  return oauth::ACTIVE().with([](std::shared_ptr<oauth::Flow>& slot) { return slot; }).value();
}

// With a limit of zero this only polls, which is how the tests check that a finish is still
// waiting.
bool ready(std::future<velk::Result<Json>>& answer, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  return answer.wait_for(within) == std::future_status::ready;
}

// The assertion leaves this helper only, not the calling test, and it keeps error() from being
// read on an answer that holds a value.
void expect_rejected(const velk::Result<Json>& answer, std::string_view message) {
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), message);
}

// As fixture members these settings of the environment are in place before a test body starts and
// outlast its locals, including the Shell and the provider.
class ModelAuthCommands : public ::testing::Test {
 protected:
  velk::test::EnvVar xai_client{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", std::nullopt};
  velk::test::EnvVar platform{"PELLAR_UNBIASED_PLATFORM_URL", std::nullopt};
  velk::test::EnvVar unbiased_client{"PELLAR_UNBIASED_OAUTH_CLIENT_ID", std::nullopt};
};

TEST_F(ModelAuthCommands, OnlyTheThreeProvidersAsWrittenAndAResultForTheBoundPage) {
  velk::test::VirtualClock clock;
  velk::test::FakeProvider provider(&clock);
  Shell shell(provider.settings(), clock);

  auto begun = shell.begin("unbiased");
  ASSERT_TRUE(begun) << begun.error();
  const std::string attempt = (*begun)["attemptId"].get<std::string>();
  EXPECT_EQ((*begun)["userCode"].is_string(), true);
  EXPECT_EQ(shell.app->opener().opened(), std::vector<velk::Url>{url((*begun)["url"].get<std::string>())});

  // Refused before anything else: the bound attempt is left alone.
  for (const char* name : {"Google", "XAI", "Unbiased", "openai", ""}) {
    SCOPED_TRACE(name);
    expect_rejected(shell.begin(name), messages::kNoDesktopSignIn);
  }
  EXPECT_FALSE(shell.call("model_auth_begin", Json::object()));
  // The single request and the single opened page both belong to the first begin. The five bad
  // names and the call without a provider added neither.
  EXPECT_EQ(provider.server().requests().size(), 1u);
  EXPECT_EQ(shell.app->opener().opened().size(), 1u);

  provider.approve();
  auto finish = shell.finish_async(attempt);
  ASSERT_TRUE(ready(finish));
  auto result = finish.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["kind"], "apiKey");
  EXPECT_EQ((*result)["provider"], "unbiased");
  EXPECT_TRUE((*result)["apiKey"].is_string());

  // Delivered once: the binding is gone.
  expect_rejected(shell.finish_async(attempt).get(), kNoLongerBelongs);
}

TEST_F(ModelAuthCommands, ABeginWhileAnotherRunsEndsTheEarlierOne) {
  velk::test::VirtualClock clock;
  velk::test::FakeProvider provider(&clock);
  HeldXai xai(provider.settings().xai_accounts_host);
  velk::BuildSettings settings = provider.settings();
  // Only xAI is sent to the server that can be held. The unbiased provider keeps the
  // FakeProvider's settings, so it can answer while xAI is stuck.
  settings.xai_auth_origin = xai.origin();
  Shell shell(settings, clock);

  xai.hold(/*device=*/true, /*token=*/false);
  auto earlier = shell.call_async("model_auth_begin", {{"provider", "xai"}});
  ASSERT_TRUE(xai.arrived(/*device=*/true, 1));

  // This begin completes while the earlier one is still waiting for its device code, so a begin
  // must not queue behind another.
  auto later = shell.begin("unbiased");
  ASSERT_TRUE(later) << later.error();
  const std::string attempt = (*later)["attemptId"].get<std::string>();

  xai.release();
  ASSERT_TRUE(ready(earlier));
  auto first = earlier.get();
  ASSERT_FALSE(first);
  // Either text is accepted, because the earlier begin may stop at the cancelled flow or at the
  // check that it still belongs to the page.
  EXPECT_TRUE(first.error() == "Sign-in was canceled." || first.error() == kNoLongerBelongs) << first.error();
  // Only the later begin's page was opened, and its attempt is the live one.
  EXPECT_EQ(shell.app->opener().opened(), std::vector<velk::Url>{url((*later)["url"].get<std::string>())});
  ASSERT_NE(active(), nullptr);
  EXPECT_EQ(active()->attempt_id(), attempt);

  provider.approve();
  auto finish = shell.finish_async(attempt);
  ASSERT_TRUE(ready(finish));
  auto result = finish.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["provider"], "unbiased");
}

TEST_F(ModelAuthCommands, AFinishForAnotherAttemptLeavesTheBoundOneRunning) {
  velk::test::HeldClock clock;  // a finish waits until it is cancelled
  velk::test::FakeProvider provider(&clock);
  Shell shell(provider.settings(), clock);

  auto begun = shell.begin("xai");
  ASSERT_TRUE(begun) << begun.error();
  const std::string attempt = (*begun)["attemptId"].get<std::string>();

  expect_rejected(shell.finish_async("another-attempt").get(), kNoLongerBelongs);
  auto flow = active();
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->attempt_id(), attempt);
  EXPECT_FALSE(flow->cancelled());

  auto finish = shell.finish_async(attempt);
  // Waits until the first finish is asleep between polls. Without this the second finish could
  // arrive first and take the attempt itself.
  ASSERT_TRUE(velk::test::wait_until([&] { return clock.sleepers() > 0; }));
  // A second finish of the same attempt is refused and does not disturb the first.
  expect_rejected(shell.finish_async(attempt).get(), kNoLongerBelongs);
  EXPECT_FALSE(flow->cancelled());
  EXPECT_FALSE(ready(finish, std::chrono::milliseconds(0)));

  // An unknown id changes nothing; another window may not cancel at all.
  auto unknown = shell.call("model_auth_cancel", {{"attemptId", "another-attempt"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->is_null());
  shell.app->check_capabilities = false;  // let the call reach the command itself
  ASSERT_TRUE(*shell.app->run_on_ui(
      [&] {
        velk::shell::WindowDefinition login;
        login.label = "business-login";
        return shell.app->create_window(std::move(login)).has_value();
      },
      std::chrono::seconds(10)));
  // The second window gets the same editor address and the connection stays verified, so the
  // refusal below can only come from which window is calling.
  shell.app->fake_window("business-login")->commit(url(kEditorPage));
  expect_rejected(shell.call("model_auth_cancel", {{"attemptId", attempt}}, "business-login"), kNoLongerBelongs);
  EXPECT_FALSE(flow->cancelled());
  EXPECT_FALSE(ready(finish, std::chrono::milliseconds(0)));

  // The cloud window's cancel ends the waiting finish.
  auto cancelled = shell.call("model_auth_cancel", {{"attemptId", attempt}});
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());
  ASSERT_TRUE(ready(finish));
  expect_rejected(finish.get(), kNoLongerBelongs);
  EXPECT_TRUE(flow->cancelled());
  EXPECT_EQ(active(), nullptr);
}

TEST_F(ModelAuthCommands, AReloadOrLostTrustDuringAFinishDropsWhateverTheProviderSaid) {
  velk::test::VirtualClock clock;
  velk::test::FakeProvider provider(&clock);
  HeldXai xai(provider.settings().xai_accounts_host);
  velk::BuildSettings settings = provider.settings();
  settings.xai_auth_origin = xai.origin();
  Shell shell(settings, clock);

  // reload() cancels through the load hook, whereas clearing verified merely changes a flag. That
  // case passes only if the connection is checked again after the provider has answered.
  struct Case {
    const char* name;
    bool approved;
    std::function<void()> event;
  } cases[] = {
      {"reload, approved", true, [&] { shell.reload(); }},
      {"reload, denied", false, [&] { shell.reload(); }},
      {"watchdog cleared the connection, approved", true, [&] { shell.connection->verified = false; }},
      {"page left the service, approved", true, [&] { shell.window().commit(url("https://elsewhere.velk.test/")); }},
  };
  int polls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.show_editor();
    xai.approve(c.approved);
    auto begun = shell.begin("xai");
    ASSERT_TRUE(begun) << begun.error();
    const std::string attempt = (*begun)["attemptId"].get<std::string>();

    // Set after the begin, which needs the device endpoint, and before the finish, so its token
    // request cannot slip through unheld.
    xai.hold(/*device=*/false, /*token=*/true);
    auto finish = shell.finish_async(attempt);
    // Each case makes one token request and the count carries over: the third case waits for a
    // total of 3. Once it has arrived, the event is sure to fall before the provider's answer.
    ASSERT_TRUE(xai.arrived(/*device=*/false, ++polls));
    c.event();
    xai.release();

    ASSERT_TRUE(ready(finish));
    auto result = finish.get();
    expect_rejected(result, kNoLongerBelongs);
    EXPECT_EQ(active(), nullptr);
    // With page and connection good again, the next refusal shows that the attempt itself is gone,
    // not just that the caller was unfit.
    shell.show_editor();
    expect_rejected(shell.finish_async(attempt).get(), kNoLongerBelongs);
  }
}

TEST_F(ModelAuthCommands, TheBrowserOpensOnlyForABeginThatStillBelongsToThePage) {
  velk::test::VirtualClock clock;
  velk::test::FakeProvider provider(&clock);
  HeldXai xai(provider.settings().xai_accounts_host);
  velk::BuildSettings settings = provider.settings();
  settings.xai_auth_origin = xai.origin();
  Shell shell(settings, clock);

  struct Case {
    const char* name;
    std::function<void()> event;
  } cases[] = {
      {"reload", [&] { shell.reload(); }},
      {"page left the service", [&] { shell.window().commit(url("https://elsewhere.velk.test/")); }},
      {"watchdog cleared the connection", [&] { shell.connection->verified = false; }},
  };
  int begins = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.show_editor();
    xai.hold(/*device=*/true, /*token=*/false);
    auto begin = shell.call_async("model_auth_begin", {{"provider", "xai"}});
    // The running total again, here of device requests: 1, 2, 3. The page changes after the begin
    // was admitted but before there is an address to open.
    ASSERT_TRUE(xai.arrived(/*device=*/true, ++begins));
    c.event();
    xai.release();
    ASSERT_TRUE(ready(begin));
    expect_rejected(begin.get(), kNoLongerBelongs);
    // The opener's list covers all cases so far, and no begin in this test succeeds, so it has to
    // stay empty throughout.
    EXPECT_TRUE(shell.app->opener().opened().empty());
    EXPECT_EQ(active(), nullptr);  // the new attempt was cancelled
  }
}

TEST_F(ModelAuthCommands, CallersThatMayNotSignInGetTheConnectionsMessage) {
  velk::test::VirtualClock clock;
  velk::test::FakeProvider provider(&clock);
  Shell shell(provider.settings(), clock);
  // A different message from the one for a stale attempt: here the caller is turned away although
  // the attempt id it passes is still valid.
  const std::string_view refused = cloud_client::messages::kModelAuthNeedsVerified;

  auto begun = shell.begin("unbiased");
  ASSERT_TRUE(begun) << begun.error();
  const std::string attempt = (*begun)["attemptId"].get<std::string>();

  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"connection not verified", [&] { shell.connection->verified = false; }},
      {"page outside the service", [&] { shell.window().commit(url("https://cloud.velk.test/other/")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_rejected(shell.begin("xai"), refused);
    expect_rejected(shell.finish_async(attempt).get(), refused);
    // Undoes the change, so that each case has a single reason for its refusal and the last finish
    // starts from a good page.
    shell.show_editor();
  }
  // None of that touched the bound attempt.
  provider.approve();
  auto result = shell.finish_async(attempt).get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["kind"], "apiKey");
}

}  // namespace
}  // namespace rivuzov::desktop_model_auth
