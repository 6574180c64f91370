/*
 * Decides which pages count as the local connection page or as part of the configured service, and
 * gates commands on that. The URL predicates at the bottom take plain URLs; the command guards
 * combine them with the window label and the verified flag. The Invocation overloads just unpack
 * the caller and delegate.
 */
#include "cloud_client/page_trust.h"

#include "cloud_client/messages.h"
#include "velk/shell/commands.h"
#include "velk/shell/local_pages.h"
#include "velk/shell/url_opener.h"

namespace rivuzov::cloud_client {

bool local_page(const velk::Url& url) {
  return url.scheme() == velk::shell::kLocalScheme && url.host() == velk::shell::kLocalHost &&
         !url.port().has_value() && url.userinfo().empty() &&
         (url.path().empty() || url.path() == "/") && !url.query().has_value() &&
         !url.fragment().has_value();
}

bool page_in_service(const velk::Url& page, const velk::Url& base) {
  // The effective port is compared, not the written one, so a port left out of one URL can still
  // match.
  if (page.scheme() != base.scheme() || page.host() != base.host() ||
      page.effective_port() != base.effective_port()) {
    return false;
  }
  if (!page.userinfo().empty()) return false;
  // A base path "/app/" is cut to "/app". Then "/app" and "/app/x" pass, but "/application" fails
  // because its character at index 4 is "l", not a slash. A base of "/" becomes empty, so each
  // path that starts with a slash passes.
  std::string_view prefix = base.path();
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string_view path = page.path();
  if (path == prefix) return true;
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool trusted_page(const velk::Url& url, const velk::BuildSettings& settings) {
  auto base = origin(settings);
  return base && page_in_service(url, *base);
}

velk::Result<void> require_connection_page(std::string_view window_label,
                                           const std::optional<velk::Url>& current) {
  if (window_label == kCloudWindowLabel && current && local_page(*current)) return {};
  return velk::fail(std::string(messages::kOnlyConnectionPage));
}

velk::Result<void> require_connection_page(const velk::shell::Invocation& call) {
  return require_connection_page(call.window_label, call.caller_url);
}

velk::Result<velk::Url> model_auth_service(const Connection& connection,
                                           std::string_view window_label,
                                           const std::optional<velk::Url>& current) {
  auto base = origin(connection.settings);
  if (!base) return velk::fail(base.error());
  // The flag is read at call time, so a connection that loses its verified state is refused at the
  // next call.
  if (window_label == kCloudWindowLabel && current && page_in_service(*current, *base) &&
      connection.verified.load()) {
    return *base;
  }
  return velk::fail(std::string(messages::kModelAuthNeedsVerified));
}

velk::Result<velk::Url> model_auth_service(const Connection& connection,
                                           const velk::shell::Invocation& call) {
  return model_auth_service(connection, call.window_label, call.caller_url);
}

void open_external(velk::shell::UrlOpener& opener, const velk::Url& url) {
  if (url.scheme() != "https" || !url.userinfo().empty()) return;
  (void)opener.open(url);
}

}  // namespace rivuzov::cloud_client
