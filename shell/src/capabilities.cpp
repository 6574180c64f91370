#include "velk/shell/capabilities.h"

#include <algorithm>

#include "velk/shell/commands.h"

namespace velk::shell {

std::string origin_of(const Url& url) {
  std::string out = url.scheme() + "://" + url.host();
  if (url.host_kind() == HostKind::ipv6) out = url.scheme() + "://[" + url.host() + "]";
  if (url.port()) out += ":" + std::to_string(*url.port());
  return out;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  if (pattern.ends_with('*')) return label.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == label;
}

bool url_matches(std::string_view pattern, const Url& url) {
  // Compared on the normalised text, so "HTTPS://Host:443/x" and "https://host/x"
  // are one page. A URL with credentials never equals a pattern's prefix, since
  // the user name sits between "//" and the host.
  const std::string& text = url.str();
  if (pattern.ends_with('*')) {
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    // "https://host*" alone would also match "https://host.evil"; patterns must
    // name at least the origin followed by "/".
    auto scheme_end = prefix.find("://");
    if (scheme_end == std::string_view::npos || prefix.find('/', scheme_end + 3) == std::string_view::npos)
      return false;
    return std::string_view(text).starts_with(prefix);
  }
  return text == pattern;
}

Capabilities::Capabilities(std::vector<Capability> list, std::string local_origin)
    : list_(std::move(list)), local_origin_(std::move(local_origin)) {}

bool Capabilities::allowed(std::string_view command, std::string_view window_label, const Url& caller) const {
  const bool local = !local_origin_.empty() && origin_of(caller) == local_origin_ && caller.userinfo().empty();
  for (const auto& cap : list_) {
    if (std::ranges::find(cap.commands, command) == cap.commands.end()) continue;
    if (std::ranges::none_of(cap.windows, [&](const auto& p) { return label_matches(p, window_label); }))
      continue;
    if (local) {
      if (cap.local) return true;
      continue;  // remote patterns never grant to local pages
    }
    if (std::ranges::any_of(cap.remote_urls, [&](const auto& p) { return url_matches(p, caller); }))
      return true;
  }
  return false;
}

bool Capabilities::allowed(const Invocation& call) const {
  return allowed(call.command, call.window_label, call.caller_url);
}

}  // namespace velk::shell
