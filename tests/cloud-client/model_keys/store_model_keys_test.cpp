// store_model_keys end to end: a FakeApp like rivuzov, the account check
// against a cloud stand-in over loopback HTTPS, the real vault on temp folders.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "cloud_client/messages.h"
#include "cloud_model/model_keys.h"
#include "fixture.h"
#include "velk/test/env_var.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

namespace rivuzov::cloud_model {
namespace {

namespace fs = std::filesystem;
using rivuzov::testing::url;
using velk::Json;

constexpr std::string_view kOpenAi = "https://api.openai.com/v1";
constexpr std::string_view kAnthropic = "https://api.anthropic.com";
constexpr const char* kCookieName = "better-auth.session_token";

// What the stand-in's "api/me" answers; `during` runs while it answers.
struct AccountAnswer {
  int status = 200;
  std::string body = R"({"user":{"id":"user-1","name":"One"}})";
  std::function<void()> during;
};

velk::shell::Cookie session(std::string value) {
  velk::shell::Cookie cookie;
  cookie.name = kCookieName;
  cookie.value = std::move(value);
  cookie.domain = "127.0.0.1";
  cookie.path = "/";
  cookie.secure = true;
  return cookie;
}

Json key(std::string_view provider, std::string_view base_url, std::string_view api_key,
         std::string_view version = "v1") {
  return {{"version", version}, {"provider", provider}, {"baseUrl", base_url}, {"apiKey", api_key}};
}

class StoreModelKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = std::make_unique<testing::ShellUnderTest>(server.url("/velk-bot/bot"));
    ASSERT_TRUE(shell->setup());
    shell->window().commit(url(server.url("/velk-bot/bot/models")));
    shell->window().set_cookies({session("tok-1")});
    shell->connection->verified = true;
  }
  void TearDown() override { shell.reset(); }

  velk::Result<Json> store(Json args) {
    auto answer = shell->app->invoke("main", "store_model_keys", std::move(args));
    if (!answer) return velk::fail("no answer");
    return *answer;
  }
  velk::Url service() const { return url(server.url("/velk-bot/bot/")); }
  fs::path app_folder() const { return *application_folder(shell->settings); }

  // The key add_local_key gives a job of this tuple, if any.
  std::optional<std::string> job_key(std::string_view actor, std::string_view version, std::string_view provider,
                                     std::string_view base_url) {
    Json request = {{"connection", {{"provider", provider}, {"baseUrl", base_url}}}};
    if (!add_local_key(app_folder(), service(), LocalKey{std::string(actor), std::string(version)}, request)) {
      return std::nullopt;
    }
    return request["connection"]["apiKey"].get<std::string>();
  }

  void answer_with(AccountAnswer answer) {
    std::lock_guard lock(mutex);
    account = std::move(answer);
  }

  velk::test::TempDir config;
  velk::test::EnvVar config_home{"XDG_CONFIG_HOME", config.path().string()};
  std::mutex mutex;
  AccountAnswer account;
  velk::test::TlsServer server{[this](const velk::test::TestRequest& request, velk::test::TestResponder& r) {
    if (request.method != "GET" || request.path != "/velk-bot/bot/api/me") return r.respond(404);
    AccountAnswer answer;
    {
      std::lock_guard lock(mutex);
      answer = account;
    }
    if (answer.during) answer.during();
    r.respond(answer.status, {{"content-type", "application/json"}}, answer.body);
  }};
  std::unique_ptr<testing::ShellUnderTest> shell;
};

TEST_F(StoreModelKeys, KeysAreCheckedWithTheAccountThenKeptEncryptedForTheirJobs) {
  auto stored = store({{"actor", "user-1"},
                       {"keys", Json::array({key("openai", kOpenAi, "sk-open-123456"),
                                             key("anthropic", kAnthropic, "sk-ant-654321")})}});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->is_null());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("cookie"), std::string(kCookieName) + "=tok-1");
  EXPECT_EQ(requests[0].header("x-pellar-account-id"), "user-1");

  EXPECT_EQ(job_key("user-1", "v1", "openai", kOpenAi), "sk-open-123456");
  EXPECT_EQ(job_key("user-1", "v1", "anthropic", kAnthropic), "sk-ant-654321");
  EXPECT_EQ(job_key("user-1", "v2", "openai", kOpenAi), std::nullopt);
  EXPECT_EQ(job_key("user-1", "v1", "openai", std::string(kOpenAi) + "/"), std::nullopt);

  // On disk under the configuration folder, and nowhere in the clear.
  ASSERT_TRUE(fs::is_directory(app_folder() / "model-keys"));
  for (const auto& entry : fs::recursive_directory_iterator(config.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("sk-open-123456"), std::string::npos) << entry.path();
    EXPECT_EQ(text.str().find("sk-ant-654321"), std::string::npos) << entry.path();
  }

  // Storing again for the same tuple replaces the key.
  ASSERT_TRUE(store({{"actor", "user-1"}, {"keys", Json::array({key("openai", kOpenAi, "sk-open-new")})}}));
  EXPECT_EQ(job_key("user-1", "v1", "openai", kOpenAi), "sk-open-new");
}

TEST_F(StoreModelKeys, KeysBeforeAnUnsupportedOneStayStored) {
  auto stored = store({{"actor", "user-1"},
                       {"keys", Json::array({key("openai", kOpenAi, "sk-first"), key("OpenAI", kOpenAi, "sk-second"),
                                             key("anthropic", kAnthropic, "sk-third")})}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), messages::kUnsupportedProvider);
  EXPECT_EQ(job_key("user-1", "v1", "openai", kOpenAi), "sk-first");
  EXPECT_EQ(job_key("user-1", "v1", "anthropic", kAnthropic), std::nullopt);
}

TEST_F(StoreModelKeys, RefusalsStoreNothing) {
  auto& window = shell->window();
  struct Case {
    const char* name;
    std::string_view message;
    AccountAnswer account;
    std::function<void()> before;
    Json keys = Json::array({key("openai", kOpenAi, "sk-refused")});
    std::string actor = "user-1";
  } cases[] = {
      {"caller not verified", cloud_client::messages::kModelAuthNeedsVerified, {},
       [&] { shell->connection->verified = false; }},
      {"caller outside the service", cloud_client::messages::kModelAuthNeedsVerified, {},
       [&] { window.commit(url(server.url("/elsewhere/models"))); }},
      {"no sign-in cookie", messages::kSignInToSave, {}, [&] { window.set_cookies({}); }},
      {"account check refused", messages::kCouldNotVerifyAccount, {401, R"({"error":"unauthorized"})", {}}, {}},
      {"account answer not JSON", messages::kCouldNotVerifyAccount, {200, "<html>", {}}, {}},
      {"another account", messages::kAccountChanged, {}, {}, Json::array({key("openai", kOpenAi, "sk-refused")}),
       "user-2"},
      {"no user id", messages::kAccountChanged, {200, R"({"user":{"id":7}})", {}}, {}},
      {"sign-in changed during the check", messages::kAccountChanged,
       {200, R"({"user":{"id":"user-1"}})", [&] { window.set_cookies({session("tok-2")}); }}, {}},
      {"page left the service during the check", messages::kAccountChanged,
       {200, R"({"user":{"id":"user-1"}})", [&] { window.commit(url("https://elsewhere.velk.test/")); }}, {}},
      {"http endpoint", messages::kUnsupportedProvider, {}, {},
       Json::array({key("openai", "http://api.openai.com/v1", "sk-refused")})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell->connection->verified = true;
    window.commit(url(server.url("/velk-bot/bot/models")));
    window.set_cookies({session("tok-1")});
    answer_with(c.account);
    if (c.before) c.before();

    auto stored = store({{"actor", c.actor}, {"keys", c.keys}});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.message);
    EXPECT_FALSE(fs::exists(app_folder() / "model-keys"));
  }
}

TEST_F(StoreModelKeys, MalformedKeysAreRefusedBeforeAnyRequest) {
  for (const Json& keys : {Json::array({{{"version", "v1"}, {"provider", "openai"}, {"baseUrl", kOpenAi}}}),
                           Json::array({key("openai", kOpenAi, "sk-1"), "sk-2"}), Json("sk-1")}) {
    SCOPED_TRACE(keys.dump());
    EXPECT_FALSE(store({{"actor", "user-1"}, {"keys", keys}}));
  }
  EXPECT_FALSE(store({{"keys", Json::array()}}));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(app_folder() / "model-keys"));

  // No keys at all is fine once the checks pass.
  auto empty = store({{"actor", "user-1"}, {"keys", Json::array()}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace rivuzov::cloud_model
