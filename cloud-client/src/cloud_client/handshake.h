#pragma once
// The handshake with the deployment: one GET of "api/copilotkit/info" that says
// whether the deployment is ready, whether it can serve this shell, and who it is.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/build_settings.h"
#include "velk/base/http_client.h"
#include "velk/base/json.h"
#include "velk/base/result.h"

namespace rivuzov::cloud_client {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kShellVersion = "1.0.11";
inline constexpr std::string_view kHandshakePath = "api/copilotkit/info";
inline constexpr std::string_view kSignPath = "sign";

// The HTTP client for cloud requests: HTTPS only, no redirects, 10 seconds for
// the whole exchange, no cookies, no user agent. Each caller builds its own.
class CloudHttpClient {
 public:
  explicit CloudHttpClient(velk::http::Client client) : client_(std::move(client)) {}
  // Refuses any URL that is not https:// before anything is sent.
  std::expected<velk::http::Response, velk::http::Error> send(const velk::http::Request& request) const;

 private:
  velk::http::Client client_;
};

velk::Result<CloudHttpClient> cloud_http_client();

// Three dot-separated unsigned decimal numbers, each optionally after one "+".
std::optional<std::array<std::uint64_t, 3>> version(std::string_view text);

// Checks a parsed handshake answer; the deployment identifier or the message.
velk::Result<std::string> handshake(const velk::Json& answer);

// Sends the handshake request and checks the answer: the deployment identifier
// or the message for the page. A request that cannot be sent writes one line
// to standard error.
velk::Result<std::string> request_handshake(const velk::BuildSettings& settings);

}  // namespace rivuzov::cloud_client
