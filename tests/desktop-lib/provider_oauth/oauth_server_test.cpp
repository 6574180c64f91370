// The sign-in flows against a real OAuth 2.0 authorization server from npm
// (tests/peers/oauth) over loopback HTTPS, the test playing the user's
// browser on the server's own login, consent and verification pages. Device
// polls run on a virtual clock; the server notes each poll's virtual time.
#include "harness.h"
#include "velk/base/crypto.h"
#include "velk/test/env_var.h"
#include "velk/test/oauth_server.h"

namespace velk::provider_oauth {
namespace {

using test::Browser;
using test::EnvVar;
using test::OAuthServer;
using Seconds = std::vector<long>;

constexpr std::string_view kApprovedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Return to velkbot to finish signing in.";
constexpr std::string_view kNotApprovedReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nSign-in was not approved. Return to "
    "velkbot.";
// What the server grants for the xAI client's API: only its API scopes.
constexpr std::string_view kXaiGranted = "grok-cli:access api:access";

class OauthServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = OAuthServer::start(&clock_);
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    settings_ = server_->settings();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_) << "no OAuth server";
    ASSERT_TRUE(server_->control({{"reset", true}}));
  }

  Context context() const { return Context{&settings_, &clock_}; }

  // Seconds between the begin (at start) and the token requests after the
  // first `skip` ones, and between each of them.
  static Seconds gaps(std::size_t skip, Clock::time_point start) {
    Seconds out;
    auto requests = server_->token_requests();
    for (std::size_t i = skip; i < requests.size(); ++i) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(requests[i].at - start).count());
      start = requests[i].at;
    }
    return out;
  }

  // The verification page without the code in its query: the user types it.
  static std::string page_of(const std::string& verification_url) {
    return verification_url.substr(0, verification_url.find('?'));
  }

  static inline test::VirtualClock clock_;
  static inline std::unique_ptr<OAuthServer> server_;
  static inline BuildSettings settings_;

  EnvVar xai_client{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", std::nullopt};
  EnvVar unbiased_client{"PELLAR_UNBIASED_OAUTH_CLIENT_ID", std::nullopt};
  EnvVar platform{"PELLAR_UNBIASED_PLATFORM_URL", std::nullopt};
  EnvVar google_client{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_ID", OAuthServer::kGoogleClient};
  EnvVar quota{"PELLAR_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "velk-quota"};
};

// ---- Google: authorization code with PKCE and the loopback redirect ----

TEST_F(OauthServer, GoogleSignIn) {
  struct Case {
    const char* name;
    Json control;                   // server changes for this case
    std::string secret;             // the configured client secret
    bool allow = true;              // the user's answer on the consent page
    bool swap_challenge = false;    // the browser gets another verifier's challenge
    std::string_view reply;         // what the loopback listener answers the browser
    std::string error;              // empty: success
    std::string scope;              // the record's scope on success
  } cases[] = {
      {"approved", Json::object(), OAuthServer::kGoogleSecret, true, false, kApprovedReply, "",
       std::string(kGoogleScope)},
      {"server omits scope: the requested one", {{"omitFromTokens", {"scope"}}},
       OAuthServer::kGoogleSecret, true, false, kApprovedReply, "", std::string(kGoogleScope)},
      {"server omits expires_in", {{"omitFromTokens", {"expires_in"}}}, OAuthServer::kGoogleSecret,
       true, false, kApprovedReply, "The provider did not return a token expiry.", ""},
      {"consent denied", Json::object(), OAuthServer::kGoogleSecret, false, false,
       kNotApprovedReply, "Google sign-in was not approved: access_denied", ""},
      // The server binds the code to the challenge it saw, so the flow's
      // verifier no longer matches and the server refuses the exchange.
      {"verifier does not match the challenge", Json::object(), OAuthServer::kGoogleSecret, true,
       true, kApprovedReply, "Provider sign-in failed (400): grant request is invalid", ""},
      {"wrong client secret", Json::object(), "not-the-registered-secret", true, false,
       kApprovedReply, "Provider sign-in failed (401): client authentication failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->control({{"reset", true}}));
    if (!c.control.empty()) {
      ASSERT_TRUE(server_->control(c.control));
    }
    EnvVar secret{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", c.secret};
    // The accept loop must not race through its 600 s on the virtual clock.
    Context ctx{&settings_, &Clock::steady()};

    auto auth = begin_model_auth("google", ctx);
    ASSERT_TRUE(auth) << auth.error();
    std::string url = auth->url;
    if (c.swap_challenge) {
      auto pos = url.find("code_challenge=");
      ASSERT_NE(pos, std::string::npos);
      auto end = url.find('&', pos);
      url.replace(pos, end - pos,
                  "code_challenge=" + crypto::base64url_encode(crypto::sha256(random())));
    }
    auto finish = std::async(std::launch::async,
                             [&] { return finish_model_auth(auth->attempt_id, ctx); });
    std::uint64_t before = epoch_ms();
    Browser browser(*server_);
    auto reply = browser.authorize(url, c.allow);
    auto result = finish.get();
    std::uint64_t after = epoch_ms();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, c.reply);

    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    OrderedJson json = to_json(*result);
    EXPECT_EQ(json["kind"], "oauth");
    EXPECT_EQ(json["provider"], "google");
    const OrderedJson& record = json["record"];
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"version", "sessionId", "provider", "clientId",
                                        "clientSecret", "accessToken", "refreshToken", "expiresAt",
                                        "scope", "quotaProject", "proxyToken"}));
    EXPECT_EQ(record["clientId"], OAuthServer::kGoogleClient);
    EXPECT_EQ(record["clientSecret"], OAuthServer::kGoogleSecret);
    EXPECT_EQ(record["quotaProject"], "velk-quota");
    EXPECT_EQ(record["scope"], c.scope);
    EXPECT_FALSE(record["accessToken"].get<std::string>().empty());
    EXPECT_FALSE(record["refreshToken"].get<std::string>().empty());
    EXPECT_NE(record["accessToken"], record["refreshToken"]);
    // The server's tokens live an hour.
    EXPECT_GE(record["expiresAt"].get<std::uint64_t>(), before + 3600000);
    EXPECT_LE(record["expiresAt"].get<std::uint64_t>(), after + 3600000);
  }
}

// ---- xAI and Unbiased AI: the device authorization grant ----

struct DeviceProvider {
  const char* name;
  std::string denied;   // the user aborts on the server's confirmation page
  std::string expired;  // the code expired, on the server or by its expires_in
};
const DeviceProvider kXai{"xai", "xAI sign-in was not approved.",
                          "xAI sign-in expired. Try signing in again."};
const DeviceProvider kUnbiased{
    "unbiased", "Unbiased AI sign-in was not approved: End-User aborted interaction.",
    "The Unbiased AI sign-in code expired before it was approved. Sign in again."};

TEST_F(OauthServer, DeviceSignInPollsUntilApproved) {
  struct Case {
    const char* name;
    int slow_downs;         // the server asks to slow down this many times first
    std::size_t approve_at;  // 0: before the first poll; n: while poll n is held
    Seconds gaps;
  } cases[] = {
      {"approved before the first poll", 0, 0, {5}},
      {"authorization_pending twice, approved during the third poll", 0, 3, {5, 5, 5}},
      {"slow_down twice: each adds 5 s", 2, 0, {5, 10, 15}},
      {"slow_down, then pending, then approved", 1, 3, {5, 10, 10}},
  };
  for (const DeviceProvider& provider : {kXai, kUnbiased}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(provider.name) + ": " + c.name);
      ASSERT_TRUE(server_->control({{"reset", true}, {"slowDown", c.slow_downs}}));
      const std::size_t skip = server_->token_requests().size();
      const auto start = clock_.now();
      auto auth = begin_model_auth(provider.name, context());
      ASSERT_TRUE(auth) << auth.error();
      ASSERT_TRUE(auth->user_code);
      Browser browser(*server_);
      auto approve = [&] {
        auto page = browser.approve_device(page_of(auth->url), *auth->user_code, true);
        ASSERT_TRUE(page) << page.error();
        EXPECT_NE(page->find("Sign-in Success"), std::string::npos) << *page;
      };
      if (c.approve_at == 0) {
        approve();
      } else {
        server_->on_token_request(skip + c.approve_at, approve);
      }
      std::uint64_t before = epoch_ms();
      auto result = finish_model_auth(auth->attempt_id, context());
      std::uint64_t after = epoch_ms();
      server_->clear_token_hooks();
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(gaps(skip, start), c.gaps);

      OrderedJson json = to_json(*result);
      EXPECT_EQ(json["provider"], provider.name);
      if (std::string_view(provider.name) == "unbiased") {
        EXPECT_EQ(json["kind"], "apiKey");
        EXPECT_EQ(json["apiKey"].get<std::string>().size(), 43u);  // the server's access token
        continue;
      }
      EXPECT_EQ(auth->url,
                std::string("https://") + OAuthServer::kXaiAccountsHost +
                    "/device?user_code=" + *auth->user_code);
      EXPECT_EQ(json["kind"], "oauth");
      const OrderedJson& record = json["record"];
      EXPECT_EQ(keys_of(record),
                (std::vector<std::string>{"version", "sessionId", "provider", "clientId",
                                          "accessToken", "refreshToken", "expiresAt", "scope",
                                          "proxyToken"}));
      EXPECT_EQ(record["clientId"], OAuthServer::kXaiClient);
      EXPECT_EQ(record["scope"], kXaiGranted);  // the server's text, not the request's
      EXPECT_FALSE(record["refreshToken"].get<std::string>().empty());
      EXPECT_GE(record["expiresAt"].get<std::uint64_t>(), before + 3600000);
      EXPECT_LE(record["expiresAt"].get<std::uint64_t>(), after + 3600000);
    }
  }
}

TEST_F(OauthServer, DeviceSignInEndsWithoutApproval) {
  enum class Ending { denied, expired_on_server, never_approved };
  struct Case {
    const char* name;
    Ending ending;
    Seconds gaps;
  } cases[] = {
      {"access_denied: the user aborts", Ending::denied, {5}},
      {"expired_token: the server expired the code", Ending::expired_on_server, {5}},
      // The server gives expires_in 15: polls at 5, 10 and 15 s, then the flow stops.
      {"pending until the server's expires_in", Ending::never_approved, {5, 5, 5}},
  };
  for (const DeviceProvider& provider : {kXai, kUnbiased}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(provider.name) + ": " + c.name);
      ASSERT_TRUE(server_->control({{"reset", true}}));
      if (c.ending == Ending::never_approved) {
        ASSERT_TRUE(server_->control({{"deviceCodeTtl", 15}}));
      }
      const std::size_t skip = server_->token_requests().size();
      const auto start = clock_.now();
      auto auth = begin_model_auth(provider.name, context());
      ASSERT_TRUE(auth) << auth.error();
      if (c.ending == Ending::denied) {
        Browser browser(*server_);
        auto page = browser.approve_device(page_of(auth->url), *auth->user_code, false);
        ASSERT_TRUE(page) << page.error();
      }
      if (c.ending == Ending::expired_on_server) {
        ASSERT_TRUE(server_->control({{"expireDeviceCodes", true}}));
      }
      auto result = finish_model_auth(auth->attempt_id, context());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.ending == Ending::denied ? provider.denied : provider.expired);
      EXPECT_EQ(gaps(skip, start), c.gaps);
    }
  }
}

TEST_F(OauthServer, DeviceAuthorizationRefused) {
  const std::string not_registered =
      "This build of Pellar is not registered for Unbiased AI sign-in. Update Pellar, or use an API "
      "key from the Unbiased AI dashboard.";
  struct Case {
    const char* name;
    const char* provider;
    std::optional<std::string> client;  // configured client id (nothing: the built-in one)
    Json reply;                         // the server's answer instead (empty: its own)
    std::string error;
  } cases[] = {
      {"unknown xAI client", "xai", "not-a-registered-client", Json::object(),
       "Provider sign-in failed (401): client authentication failed"},
      {"unknown Unbiased AI client", "unbiased", "notARegisteredClient00", Json::object(),
       not_registered},
      {"rate limited", "unbiased", std::nullopt,
       {{"status", 429}, {"body", {{"error", "temporarily_unavailable"}}}},
       "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again."},
      {"temporarily unavailable", "unbiased", std::nullopt,
       {{"status", 503}, {"body", {{"error", "temporarily_unavailable"}}}},
       "Unbiased AI sign-in is temporarily unavailable. Try again shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->control({{"reset", true}}));
    if (!c.reply.empty()) {
      ASSERT_TRUE(server_->control({{"deviceReply", c.reply}}));
    }
    EnvVar xai{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID",
               std::string_view(c.provider) == "xai" ? c.client : std::nullopt};
    EnvVar unbiased{"PELLAR_UNBIASED_OAUTH_CLIENT_ID",
                    std::string_view(c.provider) == "unbiased" ? c.client : std::nullopt};
    auto auth = begin_model_auth(c.provider, context());
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), c.error);
  }
}

}  // namespace
}  // namespace velk::provider_oauth
