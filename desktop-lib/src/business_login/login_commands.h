#pragma once
// The page commands that open native login windows: `authorize_business` (the
// merchant business login) and `mcp_login` (sign-in pages of MCP services).
// At most one such window is open at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "business_login/login_requests.h"
#include "business_login/merchant.h"
#include "velk/base/build_settings.h"
#include "velk/base/clock.h"
#include "velk/base/http_client.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/app.h"
#include "velk/shell/commands.h"

namespace velk::business_login {

inline constexpr std::string_view kCloudWindowLabel = "main";
inline constexpr std::string_view kBusinessWindowPrefix = "business-login";
inline constexpr std::string_view kMcpWindowPrefix = "mcp-login-";
inline constexpr int kLoginWindowWidth = 1120;
inline constexpr int kLoginWindowHeight = 630;
inline constexpr int kMaxUpgrades = 8;
inline constexpr std::size_t kMaxLoginUrlBytes = 4096;
inline constexpr std::size_t kMaxServerIdBytes = 160;
inline constexpr std::size_t kMaxBotIdBytes = 200;
inline constexpr std::chrono::seconds kAccountCheckLimit{10};

// What the login commands take from the cloud client, which owns the
// connection, the page trust and the model channel.
struct LoginEnvironment {
  shell::App* app = nullptr;
  BuildSettings settings;                          // the merchant login page and hosts
  std::function<bool()> verified;                  // the connection's verified flag
  std::function<bool(const Url&)> trusted_page;    // a page of the deployment
  std::function<Result<Url>()> service_base;       // the service base URL
  BusinessChannelStarter start_business_channel;
  HttpClientFactory http_client;                   // null: cloud_http_client
  Clock* clock = nullptr;                          // null: the steady clock
  Guarded<LoginRequests>* requests = nullptr;      // null: LOGIN_REQUESTS()
  std::chrono::milliseconds ui_timeout{3000};      // one hop to the UI thread
};

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool uuid_text(std::string_view text);

// "business-login", "business-login-<challenge>" or "business-login-local-<request>".
Result<std::string> business_window_label(const std::optional<std::string>& challenge_id,
                                          const std::optional<std::string>& request_id);

// The page the merchant window opens: the build's login page (with the site)
// or, when a bot drives the login, the cloud-supplied one.
Result<MerchantEntry> resolve_business_login_page(bool bot_given, const std::optional<std::string>& login_url,
                                                  const std::optional<std::string>& site_id,
                                                  const BuildSettings& settings);

// The cloud account behind app_cookie must be expected_account.
Result<void> verify_login_account(const http::Client& client, const Url& account_url,
                                  const std::optional<std::string>& app_cookie, std::string_view expected_account,
                                  std::stop_token stop = {});

// The commands; both answer through the responder (authorize_business from the
// app's task pool).
void authorize_business(const std::shared_ptr<const LoginEnvironment>& env, const shell::Invocation& call,
                        shell::Responder responder);
void mcp_login(const std::shared_ptr<const LoginEnvironment>& env, const shell::Invocation& call,
               shell::Responder responder);

// The work of mcp_login after its caller check.
Result<void> mcp_window(const LoginEnvironment& env, std::string_view request_id,
                        const std::optional<std::string>& address);

// Adds `authorize_business` and `mcp_login` to env.app's dispatcher.
void register_login_commands(LoginEnvironment env);

}  // namespace velk::business_login
