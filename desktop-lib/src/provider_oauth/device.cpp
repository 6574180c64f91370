// xAI and Unbiased AI: the device authorization grant. The user approves on
// the provider's page while we poll its token endpoint.
#include <string>

#include "provider_oauth/flows.h"
#include "velk/base/url.h"

namespace velk::provider_oauth {
namespace {

using namespace std::chrono_literals;

// The device grant's standard name, sent as grant_type in each poll of both providers; it has to
// match byte for byte.
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
constexpr std::uint64_t kSlowDownSeconds = 5;

constexpr const char* kXaiUnsupportedUrl = "xAI returned an unsupported sign-in URL.";
constexpr const char* kXaiExpired = "xAI sign-in expired. Try signing in again.";

constexpr const char* kUnbiasedUnreachable =
    "Could not reach Unbiased AI to start sign-in. Check your connection and try again.";
constexpr const char* kUnbiasedUnreadable = "Unbiased AI returned an unreadable sign-in response.";
constexpr const char* kUnbiasedUnsupportedUrl = "Unbiased AI returned an unsupported sign-in URL.";
constexpr const char* kUnbiasedNotRegistered =
    "This build of Pellar is not registered for Unbiased AI sign-in. Update Pellar, or use an API "
    "key from the Unbiased AI dashboard.";
constexpr const char* kUnbiasedExpired =
    "The Unbiased AI sign-in code expired before it was approved. Sign in again.";

// Both bounds count: 200 and 299 pass, 300 does not.
bool success(const http::Response& response) {
  return response.status >= 200 && response.status <= 299;
}

// A missing or non-text "error" gives an empty string, which equals none of the codes the callers
// compare and so ends in their general failure message.
std::string error_code(const Json& response) {
  const Json* error = member(response, "error");
  return error != nullptr && error->is_string() ? error->get<std::string>() : std::string();
}

// "verification_uri_complete" when it is a text, otherwise the required "verification_uri".
Result<std::string> verification_uri(const Json& response) {
  // The complete form normally carries the user code already, which spares typing it. A value of
  // another type falls back to the plain address instead of failing.
  const Json* complete = member(response, "verification_uri_complete");
  if (complete != nullptr && complete->is_string()) return complete->get<std::string>();
  return required(response, "verification_uri");
}

}  // namespace

// ---- xAI ----

Result<Prepared> prepare_xai(const Context& context) {
  const BuildSettings& settings = *context.settings;
  // A configured client id wins over the built-in one. It is kept in the pending state too,
  // because the polls must name the client the device code was issued to.
  std::string client_id =
      configured("PELLAR_XAI_MODEL_OAUTH_CLIENT_ID").value_or(settings.xai_client_id);

  auto response = post_form(
      settings.xai_auth_origin + "/oauth2/device/code",
      form_encode({{"client_id", client_id}, {"scope", kXaiScope}, {"referrer", "pellar"}}));
  if (!response) return fail(response.error());
  auto json = response_json(*response);
  if (!json) return fail(json.error());

  auto raw_url = verification_uri(*json);
  if (!raw_url) return fail(raw_url.error());
  auto url = Url::parse(*raw_url);
  // The address comes from the response, so it has to be https on exactly the expected accounts
  // host and port 443. A subdomain of that host is refused, and so is user information before the
  // host, which can make an address look like another site.
  if (!url || url->scheme() != "https" || url->host() != settings.xai_accounts_host ||
      url->effective_port() != 443 || !url->userinfo().empty()) {
    return fail(kXaiUnsupportedUrl);
  }
  auto user_code = required(*json, "user_code");
  if (!user_code) return fail(user_code.error());
  auto device_code = required(*json, "device_code");
  if (!device_code) return fail(device_code.error());

  // The expiry is a point on the context's clock, and complete_xai compares it with the same
  // clock. The client id and device code are moved from here on.
  XaiPending pending{
      .client_id = std::move(client_id),
      .device_code = std::move(*device_code),
      .interval_seconds = device_interval(*json),
      .expires_at = device_expiry(*json, *context.clock, 600s),
  };
  // Hands on the parsed address that passed the check, not the raw text. The user code goes to the
  // caller, while the device code stays in the pending state.
  return Prepared{std::move(pending), url->str(), std::move(*user_code)};
}

// Each round checks the deadline, waits, then asks the token endpoint. Only
// "authorization_pending" and "slow_down" start another round; everything else returns. `pending`
// is changed in place when the interval grows.
Result<ModelAuthorization> complete_xai(const Flow& flow, XaiPending& pending,
                                        const Context& context) {
  Clock& clock = *context.clock;
  const std::string token_url = context.settings->xai_auth_origin + "/oauth2/token";
  while (true) {
    // Tested before the wait, so the last poll can fall after the deadline: with 2 seconds left
    // and an interval of 5, it goes out about 3 seconds late. The provider's "expired_token" then
    // gives the same message.
    if (clock.now() >= pending.expires_at) return fail(kXaiExpired);
    // The wait comes before the first request as well, since the user has hardly had time to
    // approve.
    if (auto waited = wait_seconds(flow, clock, pending.interval_seconds); !waited) {
      return fail(waited.error());
    }
    auto response = post_form(token_url, form_encode({{"grant_type", kDeviceGrant},
                                                      {"client_id", pending.client_id},
                                                      {"device_code", pending.device_code}}));
    if (!response) return fail(response.error());
    auto json = parse_json(response->body);
    if (!json) return fail("xAI returned an unreadable sign-in response.");

    if (success(*response)) {
      // The user may cancel while the request is under way; without this second look, a cancelled
      // sign-in would still return credentials.
      if (flow.cancelled()) return fail(kCanceled);
      auto record = credentials_from_tokens(*json, TokenRequest{.provider = TokenProvider::xai,
                                                                .client_id = pending.client_id,
                                                                .client_secret = std::nullopt,
                                                                .quota_project = std::nullopt});
      if (!record) return fail(record.error());
      return OAuthAuthorization{"xai", std::move(*record)};
    }
    std::string error = error_code(*json);
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval holds for all later rounds: 5 becomes 10, then 15. Saturating, because
      // a wrapped sum would turn into a short interval and poll faster.
      pending.interval_seconds = saturating_add(pending.interval_seconds, kSlowDownSeconds);
      continue;
    }
    if (error == "access_denied") return fail("xAI sign-in was not approved.");
    if (error == "expired_token") return fail(kXaiExpired);
    // Also reached when the body holds no error code, so the status is the one clue left in the
    // message.
    return fail("xAI sign-in failed (" + std::to_string(response->status) +
                "). Try signing in again.");
  }
}

// ---- Unbiased AI ----

Result<Prepared> prepare_unbiased(const Context& context) {
  const BuildSettings& settings = *context.settings;
  std::string client_id =
      configured("PELLAR_UNBIASED_OAUTH_CLIENT_ID").value_or(settings.unbiased_client_id);
  std::string platform_url = settings.unbiased_platform_url;
  if (auto configured_url = configured("PELLAR_UNBIASED_PLATFORM_URL")) {
    platform_url = std::move(*configured_url);
    while (!platform_url.empty() && platform_url.back() == '/') platform_url.pop_back();
  }

  const std::string endpoint = platform_url + "/api/oauth/device_authorization";
  // Parsed only to stop a malformed platform address before a request is made; the result is not
  // kept.
  if (!Url::parse(endpoint)) return fail(kUnbiasedUnreachable);
  auto response =
      post_form(endpoint, form_encode({{"client_id", client_id}, {"device_name", "Desktop"}}));
  if (!response) return fail(kUnbiasedUnreachable);
  auto json = parse_json(response->body);
  if (!json) return fail(kUnbiasedUnreadable);

  // The body is parsed before the status is looked at, so an error page that is not JSON is
  // reported as unreadable whatever its status.
  if (!success(*response)) {
    std::string error = error_code(*json);
    // One code, two messages: status 429 means too many attempts. This test must precede the
    // general one below, which would catch that case too.
    if (error == "temporarily_unavailable" && response->status == 429) {
      return fail(
          "Too many Unbiased AI sign-in attempts from this network. Wait a minute and try again.");
    }
    if (error == "temporarily_unavailable") {
      return fail("Unbiased AI sign-in is temporarily unavailable. Try again shortly.");
    }
    if (error == "invalid_client") return fail(kUnbiasedNotRegistered);
    return fail("Unbiased AI sign-in failed (" + std::to_string(response->status) +
                "): " + description(*json));
  }

  auto raw_url = verification_uri(*json);
  if (!raw_url) return fail(raw_url.error());
  auto url = Url::parse(*raw_url);
  auto platform = Url::parse(platform_url);
  // The approval page must share scheme, host and port with the platform in use, so a configured
  // platform is held to its own origin, not the built-in one. The path may differ.
  if (!url || !platform || url->scheme() != platform->scheme() || url->host() != platform->host() ||
      url->effective_port() != platform->effective_port() || !url->userinfo().empty()) {
    return fail(kUnbiasedUnsupportedUrl);
  }
  auto user_code = required(*json, "user_code");
  if (!user_code) return fail(user_code.error());
  auto device_code = required(*json, "device_code");
  if (!device_code) return fail(device_code.error());

  // Keeps the platform address so that the polls go where the device code was issued. It is moved
  // here, so the comparison above has to come first.
  UnbiasedPending pending{
      .platform_url = std::move(platform_url),
      .client_id = std::move(client_id),
      .device_code = std::move(*device_code),
      .interval_seconds = device_interval(*json),
      .expires_at = device_expiry(*json, *context.clock, 900s),
  };
  return Prepared{std::move(pending), url->str(), std::move(*user_code)};
}

// Keeps the order of complete_xai (deadline, wait, poll), but returns the access token itself as
// an API key instead of building a credentials record.
Result<ModelAuthorization> complete_unbiased(const Flow& flow, UnbiasedPending& pending,
                                             const Context& context) {
  Clock& clock = *context.clock;
  const std::string token_url = pending.platform_url + "/api/oauth/token";
  while (true) {
    if (clock.now() >= pending.expires_at) return fail(kUnbiasedExpired);
    if (auto waited = wait_seconds(flow, clock, pending.interval_seconds); !waited) {
      return fail(waited.error());
    }
    auto response = post_form(token_url, form_encode({{"grant_type", kDeviceGrant},
                                                      {"device_code", pending.device_code},
                                                      {"client_id", pending.client_id}}));
    if (!response) {
      return fail("Lost the connection to Unbiased AI while waiting for approval. Sign in again.");
    }
    auto json = parse_json(response->body);
    if (!json) return fail("Unbiased AI returned an unreadable sign-in response. Sign in again.");

    if (!success(*response)) {
      std::string error = error_code(*json);
      // A temporary outage ends prepare_unbiased but not this loop, as the user may already be
      // approving. The interval stays the same and the deadline test ends the retries.
      if (error == "authorization_pending" || error == "temporarily_unavailable") continue;
      if (error == "slow_down") {
        pending.interval_seconds = saturating_add(pending.interval_seconds, kSlowDownSeconds);
        continue;
      }
      if (error == "access_denied") {
        return fail("Unbiased AI sign-in was not approved: " + description(*json) + ".");
      }
      if (error == "expired_token") return fail(kUnbiasedExpired);
      if (error == "invalid_client") return fail(kUnbiasedNotRegistered);
      return fail("Unbiased AI sign-in failed (" + std::to_string(response->status) +
                  "): " + description(*json) + ". Sign in again.");
    }
    // The order of the tests matters: the pointer must be set before it is used, and get_ref
    // throws on a value that is not a string. An empty token counts as missing.
    const Json* token = member(*json, "access_token");
    if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) {
      return fail("Unbiased AI returned an incomplete sign-in response. Sign in again.");
    }
    return ApiKeyAuthorization{"unbiased", token->get<std::string>()};
  }
}

}  // namespace velk::provider_oauth
