#pragma once
// Signing the user in to a model provider from the desktop: Google through an
// authorization code with PKCE and a one-shot loopback redirect, xAI and
// Unbiased AI through the device authorization grant.
//
// An attempt has two halves that both block (network, sleeps, socket waits)
// and must run off the event loop: begin_model_auth prepares it and returns the
// URL the user opens (the caller opens it), finish_model_auth waits for the
// approval and returns what the model editor needs. One attempt exists in the
// process at a time; beginning another, or cancel(), makes the running one
// return "Sign-in was canceled." within 100 ms.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "provider_oauth/loopback_listener.h"
#include "velk/base/build_settings.h"
#include "velk/base/clock.h"
#include "velk/base/guarded.h"
#include "velk/base/http_client.h"
#include "velk/base/json.h"
#include "velk/base/result.h"

namespace velk::provider_oauth {

// Where the flows find the provider hosts and the time. Tests build their own
// so that the providers are local peers and long waits pass in virtual time.
struct Context {
  const BuildSettings* settings = &BuildSettings::compiled();
  Clock* clock = &Clock::steady();
};

struct GooglePending {
  LoopbackListener listener;  // closed when the pending state is dropped
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string quota_project;
};

struct XaiPending {
  std::string client_id;
  std::string device_code;
  std::uint64_t interval_seconds = 5;
  Clock::time_point expires_at;
};

struct UnbiasedPending {
  std::string platform_url;
  std::string client_id;
  std::string device_code;
  std::uint64_t interval_seconds = 5;
  Clock::time_point expires_at;
};

// The provider state of an attempt between its begin and its finish.
using Pending = std::variant<GooglePending, XaiPending, UnbiasedPending>;

// One attempt, shared between ACTIVE and the operation working on it.
class Flow {
 public:
  explicit Flow(std::string attempt_id) : attempt_id_(std::move(attempt_id)) {}
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  const std::string& attempt_id() const { return attempt_id_; }
  // Empty until a begin succeeds and again once a finish has taken it.
  Guarded<std::optional<Pending>> pending;

  // May be called from any thread; waits of the running half wake at once.
  void cancel() { cancelled_.request_stop(); }
  bool cancelled() const { return cancelled_.stop_requested(); }
  std::stop_token stop_token() const { return cancelled_.get_token(); }

 private:
  const std::string attempt_id_;
  std::stop_source cancelled_;
};

// The process-wide slot of the current attempt, created on first use.
Guarded<std::shared_ptr<Flow>>& ACTIVE();

// The OAuth credential record handed to the cloud's model editor. It holds
// secrets: it goes to the page as JSON and nowhere else (never to a log).
struct Credentials {
  std::string session_id;
  std::string provider;  // "google" or "xai"
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
  std::string scope;
  std::optional<std::string> quota_project;
  std::string proxy_token;

  // {version, sessionId, provider, clientId, [clientSecret], accessToken,
  //  refreshToken, expiresAt, scope, [quotaProject], proxyToken}
  OrderedJson to_json() const;
};

// What begin_model_auth returns: the URL to open and, for device flows, the code to type.
struct Authorization {
  std::string attempt_id;
  std::string url;
  std::optional<std::string> user_code;

  OrderedJson to_json() const;  // {attemptId, url, userCode (null for Google)}
};

struct ApiKeyAuthorization {
  std::string provider;
  std::string api_key;
};
struct OAuthAuthorization {
  std::string provider;
  Credentials record;
};
// What finish_model_auth returns.
using ModelAuthorization = std::variant<ApiKeyAuthorization, OAuthAuthorization>;
// {kind: "apiKey", provider, apiKey} or {kind: "oauth", provider, record}
OrderedJson to_json(const ModelAuthorization& authorization);

// provider: "google", "xai" or "unbiased". Replaces (and cancels) the current attempt.
Result<Authorization> begin_model_auth(std::string_view provider, const Context& context = {});
// Blocks until the provider approves, the attempt ends or is cancelled.
Result<ModelAuthorization> finish_model_auth(std::string_view attempt_id,
                                             const Context& context = {});
// Cancels the current attempt if it has this id; otherwise does nothing.
void cancel(std::string_view attempt_id);

// The halves behind begin_model_auth and finish_model_auth.
Result<Authorization> begin_for(std::string_view provider, const Context& context);
Result<ModelAuthorization> finish_authorization(std::string_view attempt_id,
                                                const Context& context);
Result<ModelAuthorization> finish_flow(const Flow& flow, Pending& pending, const Context& context);

// ---- Shared operations of the flows ----

// 32 bytes from the system's CSPRNG as unpadded Base64url (43 characters).
std::string random();
// A fresh client for one provider request: 25 s for the whole exchange, no
// redirects, User-Agent "Pellar/desktop-provider-oauth".
Result<http::Client> http();
// The environment variable, trimmed; nothing when unset, not UTF-8 or empty.
std::optional<std::string> configured(const char* name);
// The key's value when it is a non-empty text.
Result<std::string> required(const Json& response, std::string_view key);
// The body as JSON, and an error for a status outside 200 to 299.
Result<Json> response_json(const http::Response& response);
// The provider's reason for refusing: "error_description", else "error", else
// "request refused".
std::string description(const Json& response);
// Sleeps in slices of at most 100 ms; "Sign-in was canceled." once the flow is cancelled.
Result<void> wait(const Flow& flow, Clock& clock, Clock::duration duration);

enum class TokenProvider { google, xai };
struct TokenRequest {
  TokenProvider provider;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> quota_project;
};
// The credential record from a successful token response.
Result<Credentials> credentials_from_tokens(const Json& tokens, const TokenRequest& request);

// Scopes asked for; a token response without a text "scope" records these.
inline constexpr std::string_view kGoogleScope =
    "https://www.googleapis.com/auth/cloud-platform "
    "https://www.googleapis.com/auth/generative-language.retriever";
inline constexpr std::string_view kXaiScope =
    "openid profile email offline_access grok-cli:access api:access";

}  // namespace velk::provider_oauth
