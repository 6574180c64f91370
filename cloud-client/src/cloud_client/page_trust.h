#pragma once
// Who may be shown in the cloud window, and who is calling a command.
//
// The caller of a command is the top document of the calling window, as the
// shell reports it in the Invocation (its committed URL), never a URL the web
// view is still loading.
#include <optional>
#include <string_view>

#include "cloud_client/connection.h"
#include "velk/base/build_settings.h"
#include "velk/base/result.h"
#include "velk/base/url.h"

namespace velk::shell {
struct Invocation;
class UrlOpener;
}  // namespace velk::shell

namespace rivuzov::cloud_client {

inline constexpr std::string_view kCloudWindowLabel = "main";

// The root of the local-page origin (the connection page), path "" or "/", no
// query, no fragment. Only the origin the shell serves is accepted.
bool local_page(const velk::Url& url);

// Same origin as base, no credentials, and a path equal to or below base's path.
bool page_in_service(const velk::Url& page, const velk::Url& base);

// A page of the deployment (origin() must succeed).
bool trusted_page(const velk::Url& url, const velk::BuildSettings& settings);

// The connection page of the cloud window.
velk::Result<void> require_connection_page(std::string_view window_label,
                                           const std::optional<velk::Url>& current);
velk::Result<void> require_connection_page(const velk::shell::Invocation& call);

// The service base URL when the caller is a trusted page of the cloud window
// and the connection is verified.
velk::Result<velk::Url> model_auth_service(const Connection& connection,
                                           std::string_view window_label,
                                           const std::optional<velk::Url>& current);
velk::Result<velk::Url> model_auth_service(const Connection& connection,
                                           const velk::shell::Invocation& call);

// Hands an https URL without credentials to the system browser; drops anything
// else. The opener's errors are ignored.
void open_external(velk::shell::UrlOpener& opener, const velk::Url& url);

}  // namespace rivuzov::cloud_client
