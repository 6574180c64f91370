// xAI and Unbiased AI device sign-in against the fake provider. The polls run
// on a virtual clock, so ten minutes of polling take moments; the poll times the
// provider saw show the intervals.
#include "harness.h"
#include "velk/test/env_var.h"

namespace velk::provider_oauth {
namespace {

using test::EnvVar;
using test::ProviderReply;
using Seconds = std::vector<long>;

// There is no error_description here, so messages that quote a reason have to fall back to the
// error code itself.
ProviderReply oauth_error(int status, const std::string& error) {
  return {status, Json{{"error", error}}.dump()};
}

// Seconds between the begin and the first poll, and between later polls.
Seconds gaps(const std::vector<Clock::time_point>& polls, Clock::time_point start) {
  Seconds out;
  // Each poll becomes the start of the next gap. Polls at 5, 10, 20 and 35 s after the start give
  // 5, 5, 10, 15; fractions of a second are cut off.
  for (auto at : polls) {
    out.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
    start = at;
  }
  return out;
}

class OauthDevice : public ::testing::Test {
 protected:
  // One fresh provider per case, so that tables do not share provider state.
  struct Run {
    // The clock is declared before the harness because the harness is built on it, and members are
    // destroyed in reverse order.
    test::VirtualClock clock;
    Harness h{clock};
  };

  // These variables take precedence over the harness settings, so they are unset for each test.
  // Otherwise a value from the developer's shell would replace the fake provider's client ids or
  // address. Tests that need a value set their own on top.
  EnvVar xai_client{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", std::nullopt};
  EnvVar unbiased_client{"PELLAR_UNBIASED_OAUTH_CLIENT_ID", std::nullopt};
  EnvVar platform{"PELLAR_UNBIASED_PLATFORM_URL", std::nullopt};
};

// ---- xAI ----

TEST_F(OauthDevice, XaiSignsInAndSlowDownAccumulates) {
  // The blanks around the id must be gone in the saved record, which also has to hold this id and
  // not the one from the settings.
  EnvVar client{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", "  env-xai-client\t"};
  Run run;
  Harness& h = run.h;
  // An upper-case scheme, a mixed-case host and an explicit default port still name the accepted
  // address; the URL handed out is the normalized form.
  h.provider.patch_device_answer(
      {{"verification_uri_complete", "HTTPS://Accounts.VELK.test:443/device?user_code=WDJB-MJHT"}});
  auto start = run.clock.now();
  auto auth = begin_model_auth("xai", h.context);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->url, "https://accounts.velk.test/device?user_code=WDJB-MJHT");
  EXPECT_EQ(auth->user_code, "WDJB-MJHT");
  EXPECT_EQ(h.form_names("/oauth2/device/code"),
            (std::vector<std::string>{"client_id", "scope", "referrer"}));

  // Queued replies are used up before the provider looks at the approval, so three polls get these
  // answers and the fourth gets the tokens.
  h.provider.queue_token_replies({oauth_error(400, "authorization_pending"),
                                  oauth_error(400, "slow_down"), oauth_error(400, "slow_down")});
  // The approval is given in advance because finish_model_auth blocks this thread until the
  // sign-in ends.
  h.provider.approve();
  // expiresAt is wall-clock time, unlike the poll times, so it can only be bounded by readings
  // taken before and after the finish.
  std::uint64_t before = epoch_ms();
  auto result = finish_model_auth(auth->attempt_id, h.context);
  std::uint64_t after = epoch_ms();
  ASSERT_TRUE(result) << result.error();
  // The first poll waits the 5 s interval, and a pending answer leaves it at 5. The first
  // slow_down raises it to 10 and the second to 15, so the increases add up and are not reset.
  EXPECT_EQ(gaps(h.provider.poll_times(), start), (Seconds{5, 5, 10, 15}));
  EXPECT_EQ(h.form_names("/oauth2/token"),
            (std::vector<std::string>{"grant_type", "client_id", "device_code"}));

  OrderedJson json = to_json(*result);
  EXPECT_EQ(json["kind"], "oauth");
  EXPECT_EQ(json["provider"], "xai");
  const OrderedJson& record = json["record"];
  // The comparison covers order as well as names, so a new or moved member in the record fails
  // here.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"version", "sessionId", "provider", "clientId", "accessToken",
                                      "refreshToken", "expiresAt", "scope", "proxyToken"}));
  EXPECT_EQ(record["clientId"], "env-xai-client");
  EXPECT_EQ(record["scope"], std::string(kXaiScope));
  // The provider answers expires_in 21600 seconds, which is 21600000 ms.
  EXPECT_GE(record["expiresAt"].get<std::uint64_t>(), before + 21600000);
  EXPECT_LE(record["expiresAt"].get<std::uint64_t>(), after + 21600000);
}

// The code is never approved, so the number of polls shows the lifetime and the gap shows the
// interval. A null in the patch removes the member. A poll that falls exactly on the expiry is
// still made: 20 s at 5 s gives polls at 5, 10, 15 and 20. The cap shows in the same way, as 1800
// / 450 is 4 polls where 7200 / 450 would be 16. Missing, negative, fractional or text values fall
// back to 5 s and 600 s, while interval 0 is raised to 1.
TEST_F(OauthDevice, XaiIntervalAndExpiryRules) {
  struct Case {
    const char* name;
    Json patch;
    std::size_t polls;
    long gap;
  } cases[] = {
      {"no interval: every 5 s", {{"interval", nullptr}, {"expires_in", 20}}, 4, 5},
      {"no expiry: 600 s", {{"interval", 150}, {"expires_in", nullptr}}, 4, 150},
      {"expiry capped at 1800 s", {{"interval", 450}, {"expires_in", 7200}}, 4, 450},
      {"interval 0 becomes 1", {{"interval", 0}, {"expires_in", 3}}, 3, 1},
      {"interval not an integer", {{"interval", 2.5}, {"expires_in", 20}}, 4, 5},
      {"negative interval", {{"interval", -60}, {"expires_in", 20}}, 4, 5},
      {"expiry not an integer", {{"interval", 150}, {"expires_in", "30"}}, 4, 150},
      {"negative expiry", {{"interval", 150}, {"expires_in", -1}}, 4, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    run.h.provider.patch_device_answer(c.patch);
    auto start = run.clock.now();
    auto auth = begin_model_auth("xai", run.h.context);
    ASSERT_TRUE(auth) << auth.error();
    auto result = finish_model_auth(auth->attempt_id, run.h.context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "xAI sign-in expired. Try signing in again.");
    // The parentheses matter: Seconds(4, 5) is four gaps of 5, while Seconds{4, 5} would be the
    // two gaps 4 and 5.
    EXPECT_EQ(gaps(run.h.provider.poll_times(), start), Seconds(c.polls, c.gap));
  }
}

// Each row scripts the answer to the first poll. Error codes with a meaning of their own get their
// own text, and other refusals show only the HTTP status.
TEST_F(OauthDevice, XaiPollOutcomes) {
  struct Case {
    const char* name;
    ProviderReply reply;
    std::string error;  // empty: success
  } cases[] = {
      {"denied", oauth_error(400, "access_denied"), "xAI sign-in was not approved."},
      {"code expired", oauth_error(400, "expired_token"),
       "xAI sign-in expired. Try signing in again."},
      {"other error", oauth_error(500, "server_error"),
       "xAI sign-in failed (500). Try signing in again."},
      {"no error text", {400, "{}"}, "xAI sign-in failed (400). Try signing in again."},
      {"not JSON",
       {502, "<html>Bad Gateway</html>"},
       "xAI returned an unreadable sign-in response."},
      {"no refresh token",
       {200, R"({"access_token":"xai-at-1","expires_in":60})"},
       "The provider omitted refresh_token from its sign-in response."},
      {"connection dropped", {0, ""}, "(the HTTP client's text)"},
      {"no expiry, scope not a text",
       {200, R"({"access_token":"xai-at-1","refresh_token":"xai-rt-1","scope":5})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    auto auth = begin_model_auth("xai", run.h.context);
    ASSERT_TRUE(auth) << auth.error();
    // Only one reply is queued and nobody approves. A client that wrongly polled again would be
    // told "pending" until the code ran out, and would end with the expiry text instead of the
    // row's error.
    run.h.provider.queue_token_replies({c.reply});
    std::uint64_t before = epoch_ms();
    auto result = finish_model_auth(auth->attempt_id, run.h.context);
    // The one successful row lacks a usable lifetime and scope. The record then gets one hour
    // (3600000 ms) and the scope that was asked for.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      auto record = to_json(*result)["record"];
      EXPECT_EQ(record["scope"], std::string(kXaiScope));
      EXPECT_GE(record["expiresAt"].get<std::uint64_t>(), before + 3600000);
      EXPECT_LE(record["expiresAt"].get<std::uint64_t>(), epoch_ms() + 3600000);
      EXPECT_EQ(record["clientId"], run.h.settings.xai_client_id);
    } else {
      ASSERT_FALSE(result);
      // An error in parentheses is a marker and not the expected text. The wording comes from the
      // HTTP client, so the test asks only that it is not empty and does not begin like the flow's
      // own messages.
      if (c.error.starts_with("(")) {
        EXPECT_THAT(result.error(), ::testing::Not(::testing::StartsWith("xAI")));
        EXPECT_FALSE(result.error().empty());
      } else {
        EXPECT_EQ(result.error(), c.error);
      }
      run.h.expect_no_secret(result.error());
    }
  }
}

// A row either replaces the whole answer through reply or alters single members through patch. The
// URL rows each break one part of the accepted address: host, port, user info or scheme. A member
// of the wrong type or an empty text counts as missing, so a numeric verification_uri_complete
// makes the client use verification_uri.
TEST_F(OauthDevice, XaiDeviceAuthorizationChecks) {
  struct Case {
    const char* name;
    std::optional<ProviderReply> reply;
    Json patch;
    std::string outcome;  // the URL on success, else the error
    // False by default, so only the row that expects a URL has to state it.
    bool ok = false;
  } cases[] = {
      {"refused",
       ProviderReply{400, R"({"error":"invalid_client","error_description":"No such client"})"},
       {},
       "Provider sign-in failed (400): No such client"},
      {"not JSON",
       ProviderReply{200, "device code: 123"},
       {},
       "The provider returned an unreadable sign-in response."},
      {"another host",
       std::nullopt,
       {{"verification_uri_complete", "https://x.velk.test/device"}},
       "xAI returned an unsupported sign-in URL."},
      {"port 8443",
       std::nullopt,
       {{"verification_uri_complete", "https://accounts.velk.test:8443/device"}},
       "xAI returned an unsupported sign-in URL."},
      {"user name",
       std::nullopt,
       {{"verification_uri_complete", "https://me@accounts.velk.test/device"}},
       "xAI returned an unsupported sign-in URL."},
      {"plain http",
       std::nullopt,
       {{"verification_uri_complete", "http://accounts.velk.test/device"}},
       "xAI returned an unsupported sign-in URL."},
      {"not a URL",
       std::nullopt,
       {{"verification_uri_complete", "accounts.velk.test/device"}},
       "xAI returned an unsupported sign-in URL."},
      {"complete URL not a text: the plain one",
       std::nullopt,
       {{"verification_uri_complete", 1}, {"verification_uri", "https://accounts.velk.test/x"}},
       "https://accounts.velk.test/x",
       true},
      {"no URL at all",
       std::nullopt,
       {{"verification_uri_complete", nullptr}, {"verification_uri", nullptr}},
       "The provider omitted verification_uri from its sign-in response."},
      {"empty user code",
       std::nullopt,
       {{"user_code", ""}},
       "The provider omitted user_code from its sign-in response."},
      {"no device code",
       std::nullopt,
       {{"device_code", nullptr}},
       "The provider omitted device_code from its sign-in response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    // The provider sends a fixed reply before it merges any patch, which is why rows with a reply
    // leave the patch empty.
    if (c.reply) run.h.provider.set_device_reply(*c.reply);
    run.h.provider.patch_device_answer(c.patch);
    auto auth = begin_model_auth("xai", run.h.context);
    if (c.ok) {
      ASSERT_TRUE(auth) << auth.error();
      EXPECT_EQ(auth->url, c.outcome);
    } else {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error(), c.outcome);
      run.h.expect_no_secret(auth.error());
    }
  }
}

// ---- Unbiased AI ----

TEST_F(OauthDevice, UnbiasedSignsInToAnApiKey) {
  // The address in the settings leads nowhere, so this sign-in can succeed only if the environment
  // variable wins. The two slashes at the end of that value have to be dropped too, since the
  // provider matches request paths exactly and would answer 404 to a path with extra slashes.
  Run run;
  Harness& h = run.h;
  EnvVar client{"PELLAR_UNBIASED_OAUTH_CLIENT_ID", " ubEnvClient "};
  EnvVar url{"PELLAR_UNBIASED_PLATFORM_URL", h.provider.platform_url() + "//"};
  h.settings.unbiased_platform_url = "https://unused.velk.test";
  auto start = run.clock.now();
  auto auth = begin_model_auth("unbiased", h.context);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->url, h.provider.platform_url() + "/device?user_code=WDJB-MJHT");
  EXPECT_EQ(auth->user_code, "WDJB-MJHT");
  EXPECT_EQ(h.form_names("/api/oauth/device_authorization"),
            (std::vector<std::string>{"client_id", "device_name"}));

  // Rate limiting while polling is only a reason to poll again.
  h.provider.queue_token_replies({oauth_error(429, "temporarily_unavailable"),
                                  oauth_error(400, "authorization_pending"),
                                  oauth_error(400, "slow_down")});
  // Three replies are queued ahead of the approval, so the key arrives with the fourth poll.
  h.provider.approve();
  auto result = finish_model_auth(auth->attempt_id, h.context);
  ASSERT_TRUE(result) << result.error();
  // Neither the 429 nor the pending answer changes the 5 s interval; the slow_down adds 5, so only
  // the last gap is 10.
  EXPECT_EQ(gaps(h.provider.poll_times(), start), (Seconds{5, 5, 5, 10}));
  EXPECT_EQ(h.form_names("/api/oauth/token"),
            (std::vector<std::string>{"grant_type", "device_code", "client_id"}));
  OrderedJson json = to_json(*result);
  // The access token from the provider is the API key itself, so the result has no record with
  // expiry or refresh token as xAI's has.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"kind", "provider", "apiKey"}));
  EXPECT_EQ(json["kind"], "apiKey");
  EXPECT_EQ(json["provider"], "unbiased");
  EXPECT_THAT(json["apiKey"].get<std::string>(), ::testing::StartsWith("ub_live_"));
  // This covers the device request as well as the polls: each must carry the trimmed id from the
  // environment.
  for (const auto& request : h.provider.server().requests()) {
    EXPECT_NE(request.body.find("client_id=ubEnvClient"), std::string::npos) << request.body;
  }
}

// Here a 429 ends the attempt with a message, while during polling it only leads to another poll.
// Refusals without a text of their own quote error_description, or "request refused" if the body
// gives no reason. The returned URL must match the platform in host and port, so the host row
// keeps the right port and the port row keeps the right host.
TEST_F(OauthDevice, UnbiasedDeviceAuthorizationChecks) {
  const std::string not_registered =
      "This build of Pellar is not registered for Unbiased AI sign-in. Update Pellar, or use an "
      "API key from the Unbiased AI dashboard.";
  const std::string unreachable =
      "Could not reach Unbiased AI to start sign-in. Check your connection and try again.";
  const std::string unsupported = "Unbiased AI returned an unsupported sign-in URL.";
  struct Case {
    const char* name;
    std::optional<ProviderReply> reply;
    Json patch;
    std::optional<std::string> platform;  // "{port}" stands for the provider's port
    std::string error;
  } cases[] = {
      {"rate limited",
       oauth_error(429, "temporarily_unavailable"),
       {},
       {},
       "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again."},
      {"unavailable",
       oauth_error(503, "temporarily_unavailable"),
       {},
       {},
       "Unbiased AI sign-in is temporarily unavailable. Try again shortly."},
      {"unknown client", oauth_error(401, "invalid_client"), {}, {}, not_registered},
      {"other refusal",
       ProviderReply{400, R"({"error":"invalid_request","error_description":"no device"})"},
       {},
       {},
       "Unbiased AI sign-in failed (400): no device"},
      {"refusal without reason",
       ProviderReply{500, "[]"},
       {},
       {},
       "Unbiased AI sign-in failed (500): request refused"},
      {"not JSON",
       ProviderReply{200, "<html>"},
       {},
       {},
       "Unbiased AI returned an unreadable sign-in response."},
      {"another host",
       std::nullopt,
       {{"verification_uri_complete", "https://accounts.velk.test:{port}/device"}},
       {},
       unsupported},
      {"another port",
       std::nullopt,
       {{"verification_uri_complete", "https://platform.velk.test/device"}},
       {},
       unsupported},
      {"user name",
       std::nullopt,
       {{"verification_uri_complete", "https://u:p@platform.velk.test:{port}/device"}},
       {},
       unsupported},
      {"platform URL that does not parse", std::nullopt, {}, "https://", unreachable},
      {"platform that does not answer",
       std::nullopt,
       {},
       "https://platform.velk.test:1",
       unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    // The server's port is known only once the run exists, so the table holds a marker that is
    // filled in here.
    auto port = std::to_string(run.h.provider.server().port());
    auto fill = [&](std::string text) {
      // The 6 is the length of "{port}". Only the first marker in a text is replaced, and text
      // without one is returned unchanged.
      if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, port);
      return text;
    };
    if (c.reply) run.h.provider.set_device_reply(*c.reply);
    Json patch = c.patch;
    // Works on a copy because the row is const. The value is read as a string, so a patch in this
    // table can hold only text: a number or null would throw.
    for (auto item : patch.items()) item.value() = fill(item.value().get<std::string>());
    run.h.provider.patch_device_answer(patch);
    // Without an address of its own a row leaves the variable unset, and the harness settings lead
    // to the fake provider.
    EnvVar platform_url{"PELLAR_UNBIASED_PLATFORM_URL",
                        c.platform ? std::optional(fill(*c.platform)) : std::nullopt};
    auto auth = begin_model_auth("unbiased", run.h.context);
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), c.error);
  }
}

// Each reply is the answer to the first poll and ends the attempt. The reason shown is
// error_description if there is one, else the error code, as in "(500): server_error". An empty
// access_token counts as none, and a dropped connection is reported at once instead of being
// polled again.
TEST_F(OauthDevice, UnbiasedPollOutcomes) {
  struct Case {
    const char* name;
    std::vector<ProviderReply> replies;
    std::string error;
  } cases[] = {
      {"denied",
       {{400, R"({"error":"access_denied","error_description":"The user said no"})"}},
       "Unbiased AI sign-in was not approved: The user said no."},
      {"code expired",
       {oauth_error(400, "expired_token")},
       "The Unbiased AI sign-in code expired before it was approved. Sign in again."},
      {"unknown client",
       {oauth_error(401, "invalid_client")},
       "This build of Pellar is not registered for Unbiased AI sign-in. Update Pellar, or use an "
       "API key from the Unbiased AI dashboard."},
      {"other error",
       {oauth_error(500, "server_error")},
       "Unbiased AI sign-in failed (500): server_error. Sign in again."},
      {"not JSON",
       {{502, "Bad Gateway"}},
       "Unbiased AI returned an unreadable sign-in response. Sign in again."},
      {"no access token",
       {{200, R"({"token_type":"Bearer","access_token":""})"}},
       "Unbiased AI returned an incomplete sign-in response. Sign in again."},
      {"connection dropped",
       {{0, ""}},
       "Lost the connection to Unbiased AI while waiting for approval. Sign in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run;
    auto auth = begin_model_auth("unbiased", run.h.context);
    ASSERT_TRUE(auth) << auth.error();
    // The row's only reply goes to the first poll. A second poll would find the sign-in pending
    // and lead to the expiry text.
    run.h.provider.queue_token_replies(c.replies);
    auto result = finish_model_auth(auth->attempt_id, run.h.context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    run.h.expect_no_secret(result.error());
  }
}

TEST_F(OauthDevice, UnbiasedCodeExpiresAfterFifteenMinutesByDefault) {
  Run run;
  // The fake normally sends expires_in 900, the same as the default under test, so the member has
  // to be removed for the default to apply at all.
  run.h.provider.patch_device_answer({{"expires_in", nullptr}, {"interval", 180}});
  auto start = run.clock.now();
  auto auth = begin_model_auth("unbiased", run.h.context);
  ASSERT_TRUE(auth) << auth.error();
  auto result = finish_model_auth(auth->attempt_id, run.h.context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The Unbiased AI sign-in code expired before it was approved. Sign in again.");
  // 900 s at one poll every 180 s is 5 polls, the last exactly at the expiry. A default of 600 s,
  // as for xAI, would give only 3.
  EXPECT_EQ(gaps(run.h.provider.poll_times(), start), Seconds(5, 180));
}

}  // namespace
}  // namespace velk::provider_oauth
