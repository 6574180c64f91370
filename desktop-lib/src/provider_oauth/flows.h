#pragma once
// The per-provider halves of an attempt, shared between the provider files.
#include <optional>
#include <string>

#include "provider_oauth/provider_oauth.h"

namespace velk::provider_oauth {

inline constexpr const char* kCanceled = "Sign-in was canceled.";

// What a provider's preparation hands to begin_for.
struct Prepared {
  Pending pending;
  std::string url;
  std::optional<std::string> user_code;
};

Result<Prepared> prepare_google(const Context& context);
Result<Prepared> prepare_xai(const Context& context);
Result<Prepared> prepare_unbiased(const Context& context);

Result<ModelAuthorization> complete_google(const Flow& flow, GooglePending& pending,
                                           const Context& context);
Result<ModelAuthorization> complete_xai(const Flow& flow, XaiPending& pending,
                                        const Context& context);
Result<ModelAuthorization> complete_unbiased(const Flow& flow, UnbiasedPending& pending,
                                             const Context& context);

// A form POST; the error is the HTTP client's own text.
Result<http::Response> post_form(const std::string& url, std::string body);

// The member when `value` is an object that has it.
const Json* member(const Json& value, std::string_view key);
// A non-negative JSON integer.
std::optional<std::uint64_t> non_negative_integer(const Json* value);
// Polling interval of a device authorization response: "interval" raised to 1, or 5 s.
std::uint64_t device_interval(const Json& response);
// now + "expires_in" capped at 1800 s, or now + fallback.
Clock::time_point device_expiry(const Json& response, const Clock& clock,
                                std::chrono::seconds fallback);
// Waits `seconds`, saturating instead of overflowing the clock's duration.
Result<void> wait_seconds(const Flow& flow, Clock& clock, std::uint64_t seconds);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace velk::provider_oauth
