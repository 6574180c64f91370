#pragma once
// Reading the cookies a window's web view holds, and deciding which of them
// apply to a URL. Native calls to the cloud service as the signed-in user send
// the app's sign-in cookie read here as their "cookie" header.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/crypto.h"
#include "velk/base/url.h"

namespace velk::shell {
class App;
}

namespace velk::business_login {

// What a cookie read gives; expiry, HTTP-only and same-site play no part.
struct CookieRecord {
  std::string name;
  std::string value;
  std::optional<std::string> domain;  // ".example.test" (domain cookie) or "example.test" (host-only)
  std::optional<std::string> path;
  std::optional<bool> secure;

  bool operator==(const CookieRecord&) const = default;
};

// The cloud app's sign-in cookie names, most preferred first.
inline constexpr std::string_view secure_session_cookie_name = "__Secure-better-auth.session_token";
inline constexpr std::string_view session_cookie_name = "better-auth.session_token";

// How long a blocking caller waits for the UI thread's cookie read.
inline constexpr std::chrono::milliseconds cookie_read_timeout{3000};

// Whether the cookie would be sent to url (host, path and secure rules; the
// merchant's admin cookies also reach its subdomains over HTTPS).
bool cookie_in_scope(const CookieRecord& cookie, const Url& url);

// The value of the best in-scope cookie called name: a host-exact cookie beats
// a domain cookie, and among equals the later one in the given order wins.
std::optional<std::string> scoped_cookie(std::span<const CookieRecord> cookies, const Url& url,
                                         std::string_view name);

// SHA-256 of the text's UTF-8 bytes.
crypto::Digest token_digest(std::string_view text);

// The cookies called one of names that apply to url, read from the data store
// of the window labelled window_label, in the store's order. nullopt when the
// window is gone, the store cannot be read, or no answer came within timeout.
// Blocks: never call it on the UI thread (it answers nullopt there).
std::optional<std::vector<CookieRecord>> authorization_cookies(
    shell::App& app, std::string_view window_label, std::span<const std::string_view> names, const Url& url,
    std::chrono::milliseconds timeout = cookie_read_timeout);

// "name=value" of the app's sign-in cookie for url, ready for a "cookie"
// header; nullopt when there is none or the cookies could not be read.
std::optional<std::string> app_session_cookie(shell::App& app, std::string_view window_label, const Url& url,
                                              std::chrono::milliseconds timeout = cookie_read_timeout);

}  // namespace velk::business_login
