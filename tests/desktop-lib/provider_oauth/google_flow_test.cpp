// Google sign-in against the fake provider: the browser is played by a real
// HTTPS client that follows the consent page's redirect to the loopback listener.
#include <limits>

#include "harness.h"
#include "velk/test/env_var.h"

namespace velk::provider_oauth {
namespace {

using test::EnvVar;
using ::testing::MatchesRegex;

// Runs the Google authorization code flow end to end and checks the stored record, the bytes sent
// back to the browser and the exact error texts. In most tests begin_model_auth yields an attempt
// id and a URL, finish_model_auth waits on a background thread, and the test thread supplies the
// callback. That callback comes from the fake provider's browser or as raw bytes written to the
// loopback port taken from the URL. The order matters: begin, start the finish, send the callback,
// then read the future. The fixture's provider, settings and environment variables must agree on
// the client secret.
constexpr std::string_view kApprovedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Return to velkbot to finish signing in.";
// Sent for a callback that does not belong to the attempt; the flow goes on waiting after it,
// unlike after kNotApprovedReply.
constexpr std::string_view kInvalidReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nInvalid sign-in callback.";
constexpr std::string_view kNotApprovedReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nSign-in was not approved. Return to "
    "velkbot.";

class OauthGoogle : public ::testing::Test {
 protected:
  // The members are built before this body runs, so h is usable here. The secret has to equal the
  // one in the environment variable below, or the token exchange would be refused.
  OauthGoogle() { h.provider.expect_client_secret("GOCSPX-fake-client-secret"); }

  // The loopback port and state of an authorization URL.
  static std::pair<int, std::string> callback_of(const std::string& url) {
    auto params = test::query_pairs(url);
    std::string redirect, state;
    for (const auto& [name, value] : params) {
      if (name == "redirect_uri") redirect = value;
      if (name == "state") state = value;
    }
    // A redirect that does not parse, or has no explicit port, gives port 0, so a bad URL shows up
    // as a failed connection or comparison in the calling test.
    auto parsed = Url::parse(redirect);
    return {parsed ? parsed->port().value_or(0) : 0, state};
  }

  Result<std::string> callback(int port, const std::string& target) {
    // Yields the listener's raw reply, status line and headers included, which is why the expected
    // replies above are whole HTTP messages. With no listener on the port the result is an error.
    return test::loopback_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }

  Harness h{Clock::steady()};
  // The surrounding spaces and newline are deliberate: the URL and the record must both hold the
  // trimmed value.
  EnvVar client_id{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_ID", " 1234-desktop.apps.example \n"};
  EnvVar quota{"PELLAR_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "velk-quota"};
  EnvVar secret{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", "GOCSPX-fake-client-secret"};
};

TEST_F(OauthGoogle, SignsInWithPkceThroughTheLoopbackRedirect) {
  auto auth = begin_model_auth("google", h.context);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->attempt_id.size(), 43u);
  EXPECT_EQ(auth->to_json()["userCode"], nullptr);

  ASSERT_TRUE(auth->url.starts_with(h.settings.google_accounts_origin + "/o/oauth2/v2/auth?"));
  // Both scopes, one "+" between them.
  EXPECT_NE(auth->url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform+https"
                           "%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgenerative-language.retriever&"),
            std::string::npos);
  auto params = test::query_pairs(auth->url);
  std::vector<std::string> names;
  for (const auto& [name, value] : params) names.push_back(name);
  // The indexes used below rest on this order: 0 is client_id, 1 redirect_uri, 4 access_type and 5
  // prompt. A new parameter in the middle shifts them.
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "response_type", "scope",
                                             "access_type", "prompt", "state", "code_challenge",
                                             "code_challenge_method"}));
  EXPECT_EQ(params[0].second, "1234-desktop.apps.example");
  // The pattern must match the whole value, so a trailing slash or extra query fails; just the
  // port may vary.
  EXPECT_THAT(params[1].second, MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/oauth/callback)"));
  EXPECT_EQ(params[4].second, "offline");
  EXPECT_EQ(params[5].second, "consent");

  // Finishing blocks until the callback arrives, so it needs its own thread while this one plays
  // the browser. If an ASSERT returns early, the future's destructor still waits for that thread,
  // which keeps h alive for as long as the thread uses it.
  auto finish = h.finish_async(auth->attempt_id);
  // The expiry is worked out somewhere between this reading and the one after the finish, so the
  // two bound it without needing a fixed clock.
  std::uint64_t before = epoch_ms();
  auto reply = h.provider.sign_in_with_browser(auth->url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kApprovedReply);
  auto result = finish.get();
  std::uint64_t after = epoch_ms();
  ASSERT_TRUE(result) << result.error();

  // The provider accepted the code only with the right verifier, redirect URI and secret.
  EXPECT_EQ(h.provider.google_exchanges(), 1u);
  // form_names reads the first request to the path and keeps the field order, so reordering the
  // form fails here as well.
  EXPECT_EQ(h.form_names("/token"),
            (std::vector<std::string>{"client_id", "code", "code_verifier", "redirect_uri",
                                      "grant_type", "client_secret"}));
  for (const auto& request : h.provider.server().requests()) {
    if (request.method != "POST") continue;  // the browser's own requests
    EXPECT_EQ(request.header("user-agent"), "Pellar/desktop-provider-oauth") << request.path;
  }

  OrderedJson json = to_json(*result);
  EXPECT_EQ(json["kind"], "oauth");
  EXPECT_EQ(json["provider"], "google");
  const OrderedJson& record = json["record"];
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"version", "sessionId", "provider", "clientId",
                                      "clientSecret", "accessToken", "refreshToken", "expiresAt",
                                      "scope", "quotaProject", "proxyToken"}));
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["provider"], "google");
  EXPECT_EQ(record["clientId"], "1234-desktop.apps.example");
  EXPECT_EQ(record["clientSecret"], "GOCSPX-fake-client-secret");
  EXPECT_EQ(record["quotaProject"], "velk-quota");
  EXPECT_THAT(record["accessToken"].get<std::string>(), ::testing::StartsWith("ya29."));
  EXPECT_THAT(record["refreshToken"].get<std::string>(), ::testing::StartsWith("1//"));
  // Two scopes were requested but one is stored, so the record does not simply copy the request.
  EXPECT_EQ(record["scope"], "https://www.googleapis.com/auth/cloud-platform");
  auto expires_at = record["expiresAt"].get<std::uint64_t>();
  // 3599000 ms is 3599 seconds, added to the wall clock in epoch milliseconds.
  EXPECT_GE(expires_at, before + 3599000);
  EXPECT_LE(expires_at, after + 3599000);
  EXPECT_EQ(record["sessionId"].get<std::string>().size(), 43u);
  EXPECT_NE(record["sessionId"], record["proxyToken"]);

  // The attempt is over and its listener closed.
  auto again = finish_model_auth(auth->attempt_id, h.context);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That sign-in is no longer active.");
  EXPECT_FALSE(callback(callback_of(auth->url).first, "/oauth/callback")) << "listener still open";
}

TEST_F(OauthGoogle, WhiteSpaceSecretCountsAsNone) {
  // Replaces the fixture's secret for this test; it must be in place before begin_model_auth.
  // White space alone must lead to no client_secret in the form and no clientSecret key in the
  // record.
  EnvVar blank{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", " \t "};
  h.provider.expect_client_secret(std::nullopt);  // the provider refuses any secret now
  auto auth = begin_model_auth("google", h.context);
  ASSERT_TRUE(auth) << auth.error();
  auto finish = h.finish_async(auth->attempt_id);
  ASSERT_TRUE(h.provider.sign_in_with_browser(auth->url));
  auto result = finish.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(to_json(*result)["record"].contains("clientSecret"));
  EXPECT_EQ(h.form_names("/token"), (std::vector<std::string>{"client_id", "code", "code_verifier",
                                                              "redirect_uri", "grant_type"}));
}

TEST_F(OauthGoogle, MissingSettingsAreNamed) {
  // Each row spoils one setting and keeps the other usable, so the error can come from that
  // setting alone. An absent value and a blank one must give the same text.
  struct Case {
    std::optional<std::string> client_id, quota;
    std::string error;
  } cases[] = {
      {std::nullopt, "velk-quota",
       "Google sign-in needs this velkbot build's registered desktop OAuth client. Use an API key "
       "until it is configured."},
      {"  ", "velk-quota",
       "Google sign-in needs this velkbot build's registered desktop OAuth client. Use an API key "
       "until it is configured."},
      {"client", std::nullopt,
       "Google sign-in needs a Google Cloud quota project with the Gemini API enabled."},
      {"client", "\n",
       "Google sign-in needs a Google Cloud quota project with the Gemini API enabled."},
  };
  for (const auto& c : cases) {
    EnvVar id{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_ID", c.client_id};
    EnvVar project{"PELLAR_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", c.quota};
    auto auth = begin_model_auth("google", h.context);
    // The refusal comes from the begin step, so there is no attempt to finish and no browser step.
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), c.error);
  }
}

TEST_F(OauthGoogle, StrayCallbacksAreRefusedAndTheFlowKeepsWaiting) {
  auto auth = begin_model_auth("google", h.context);
  ASSERT_TRUE(auth) << auth.error();
  auto [port, state] = callback_of(auth->url);
  auto finish = h.finish_async(auth->attempt_id);

  // In order: right state on the wrong path, wrong state, the right state short of its first
  // character, no parameters, and a code without a state. The third row catches a comparison that
  // would accept part of the state.
  const std::string stray[] = {
      "/other?state=" + state + "&code=abc",
      "/oauth/callback?state=wrong&code=abc",
      "/oauth/callback?state=" + state.substr(1) + "&code=abc",
      "/oauth/callback",
      "/oauth/callback?code=abc",
  };
  for (const auto& target : stray) {
    auto reply = callback(port, target);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, kInvalidReply) << target;
  }
  // A zero wait only polls: timeout means the finish is still running after the five refusals.
  EXPECT_EQ(finish.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The same URL must still work, so the strays may not use up the state or close the listener.
  auto reply = h.provider.sign_in_with_browser(auth->url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kApprovedReply);
  auto result = finish.get();
  EXPECT_TRUE(result) << result.error();
}

TEST_F(OauthGoogle, DenialAnswersTheBrowserAndEndsTheFlow) {
  // Must be set before the browser loads the consent page. The provider's error code then travels
  // through the redirect into the final message, while the browser gets a fixed text without it.
  h.provider.deny_google("access_denied");
  auto auth = begin_model_auth("google", h.context);
  ASSERT_TRUE(auth) << auth.error();
  auto finish = h.finish_async(auth->attempt_id);
  auto reply = h.provider.sign_in_with_browser(auth->url);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kNotApprovedReply);
  auto result = finish.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Google sign-in was not approved: access_denied");
}

TEST_F(OauthGoogle, BrokenCallbacksEndTheFlowWithoutAReply) {
  // These rows end the attempt, whereas a well-formed request with a wrong path or state is
  // answered and ignored. The first row has 26 characters before the 8200 letters, 8226 in total,
  // so it passes 8192 without a line end. half_close separates two similar cases: an unfinished
  // line on an open connection times out, while one whose sender has closed is reported as
  // incomplete.
  struct Case {
    const char* name;
    std::string bytes;  // "{state}" stands for the right state
    bool half_close;
    std::string error;
  } cases[] = {
      {"request line over 8192 bytes", "GET /oauth/callback?state=" + std::string(8200, 'a'), false,
       "Sign-in callback is too large."},
      {"nothing sent", "", false, "Sign-in callback timed out."},
      {"line never ended", "GET /oauth/callback?state={state}&code=x HTTP/1.1", false,
       "Sign-in callback timed out."},
      {"closed before the line ended", "GET /oauth/callback?state={state}", true,
       "Incomplete sign-in callback."},
      {"no request target", "GET\r\n", false, "Invalid sign-in callback."},
      {"request target that is no URL", "GET /oauth\\callback HTTP/1.1\r\n", false,
       "Invalid sign-in callback."},
      {"right state, empty code", "GET /oauth/callback?state={state}&code= HTTP/1.1\r\n\r\n", false,
       "Google did not return an authorization code."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = begin_model_auth("google", h.context);
    ASSERT_TRUE(auth) << auth.error();
    auto [port, state] = callback_of(auth->url);
    std::string bytes = c.bytes;
    // The state is new for each attempt, so it can be filled in only now; 7 is the length of the
    // placeholder. Rows without it are sent as they stand.
    if (auto at = bytes.find("{state}"); at != std::string::npos) bytes.replace(at, 7, state);
    auto finish = h.finish_async(auth->attempt_id);
    auto reply = test::loopback_exchange(port, bytes, c.half_close);
    auto result = finish.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A failed exchange is accepted too, since closing a socket with unread input can reset the
    // connection. If the read did succeed, it must have brought no bytes.
    if (reply) {
      EXPECT_EQ(*reply, "");
    }
  }
}

TEST_F(OauthGoogle, TokenResponses) {
  // The last row's lifetime is this same number in seconds. Turning it into milliseconds and
  // adding the present time would overflow 64 bits, so the expected expiry stays at the maximum
  // instead of wrapping to a small value.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The refusal rows fix the order in which a reason is chosen: error_description, then error,
  // then "request refused" when error is not text, as with the number 7. A zero lifetime counts as
  // missing, and so does an empty token. A scope that is not text falls back to kGoogleScope
  // rather than failing the sign-in.
  struct Case {
    const char* name;
    test::ProviderReply reply;
    std::string error;                       // empty: success
    std::string scope{};                     // on success
    std::optional<std::uint64_t> expires{};  // on success
  } cases[] = {
      {"refused with a description",
       {400, R"({"error":"invalid_grant","error_description":"Malformed auth code."})"},
       "Provider sign-in failed (400): Malformed auth code."},
      {"refused with only an error",
       {403, R"({"error":"access_denied"})"},
       "Provider sign-in failed (403): access_denied"},
      {"refused without a text reason",
       {400, R"({"error":7})"},
       "Provider sign-in failed (400): request refused"},
      {"not JSON",
       {500, "<html>Server Error</html>"},
       "The provider returned an unreadable sign-in response."},
      {"no expiry",
       {200, R"({"access_token":"ya29.x","refresh_token":"1//y"})"},
       "The provider did not return a token expiry."},
      {"zero expiry",
       {200, R"({"access_token":"ya29.x","refresh_token":"1//y","expires_in":0})"},
       "The provider did not return a token expiry."},
      {"no access token",
       {200, R"({"refresh_token":"1//y","expires_in":3600})"},
       "The provider omitted access_token from its sign-in response."},
      {"empty refresh token",
       {200, R"({"access_token":"ya29.x","refresh_token":"","expires_in":3600})"},
       "The provider omitted refresh_token from its sign-in response."},
      {"scope not a text, huge expiry",
       {200, R"({"access_token":"ya29.x","refresh_token":"1//y","scope":["a"],)"
             R"("expires_in":18446744073709551615})"},
       "",
       std::string(kGoogleScope),
       kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's answer, and has to come before the browser step that leads to
    // the code exchange.
    h.provider.set_google_token_reply(c.reply);
    auto auth = begin_model_auth("google", h.context);
    ASSERT_TRUE(auth) << auth.error();
    auto finish = h.finish_async(auth->attempt_id);
    // The browser must get a reply in the failing rows too: a bad token answer shows up in the
    // result, not as a broken callback.
    ASSERT_TRUE(h.provider.sign_in_with_browser(auth->url));
    auto result = finish.get();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      auto record = to_json(*result)["record"];
      EXPECT_EQ(record["scope"], c.scope);
      // expires is dereferenced unchecked, so a new row with an empty error must also set it.
      EXPECT_EQ(record["expiresAt"].get<std::uint64_t>(), *c.expires);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      // Some messages quote the provider's own text, so they are searched for the codes, tokens
      // and verifiers handled so far; values under 8 characters are skipped.
      h.expect_no_secret(result.error());
    }
  }
}

TEST_F(OauthGoogle, GivesUpAfterTenMinutes) {
  test::VirtualClock clock;
  // Shares the fixture's settings but not its steady clock, so the wait passes in virtual time.
  Context context{&h.settings, &clock};
  auto auth = begin_model_auth("google", context);
  ASSERT_TRUE(auth) << auth.error();
  auto start = clock.now();
  // Called directly rather than through finish_async, because no callback is coming and the
  // virtual sleeps return at once.
  auto result = finish_model_auth(auth->attempt_id, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Google sign-in timed out. Try signing in again.");
  // The lower bound catches giving up early; the upper one allows a last wait to overrun the 600
  // seconds by at most one.
  EXPECT_GE(clock.now() - start, std::chrono::seconds(600));
  EXPECT_LE(clock.now() - start, std::chrono::seconds(601));
}

}  // namespace
}  // namespace velk::provider_oauth
