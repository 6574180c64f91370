#pragma once
// Which page may call which command: capabilities from the application
// configuration. A capability applies to a call when its window list holds the
// caller's window label and the calling top document is either a local page
// (its origin is exactly the local-page origin) or matches one of its remote
// URL patterns. It grants permission sets, each a list of command names.
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/url.h"

namespace velk::shell {

struct Invocation;

// Built-in commands the shell answers itself, granted through the permissions
// below (window moves and maximising for pages that draw their own title bar).
inline constexpr std::string_view kWindowDragCommand = "shell_window_start_drag";
inline constexpr std::string_view kWindowMaximizeCommand = "shell_window_toggle_maximize";
inline constexpr std::string_view kWindowDragPermission = "shell:allow-window-drag";
inline constexpr std::string_view kWindowMaximizePermission = "shell:allow-window-maximize";

struct Capability {
  std::string identifier;
  // Window labels; a trailing "*" matches any rest ("login-*").
  std::vector<std::string> windows;
  bool local = false;  // applies to pages of the local-page origin
  // Remote patterns: the normalised URL must equal the pattern, or, for a
  // pattern ending in "*", start with the part before the "*". Remote
  // patterns never match pages of the local-page origin.
  std::vector<std::string> remote_urls;
  std::vector<std::string> commands;  // the granted permission sets, resolved to command names
};

// True when text matches the window-label pattern.
bool label_matches(std::string_view pattern, std::string_view label);
// True when url matches the remote URL pattern (see Capability).
bool url_matches(std::string_view pattern, const Url& url);

class Capabilities {
 public:
  Capabilities() = default;
  // local_origin: e.g. "velk-app://localhost".
  Capabilities(std::vector<Capability> list, std::string local_origin);

  bool allowed(std::string_view command, std::string_view window_label, const Url& caller) const;
  bool allowed(const Invocation& call) const;

  const std::vector<Capability>& list() const { return list_; }
  const std::string& local_origin() const { return local_origin_; }

 private:
  std::vector<Capability> list_;
  std::string local_origin_;
};

// "scheme://host[:port]" of url; unlike Url::origin() also for custom schemes.
std::string origin_of(const Url& url);

}  // namespace velk::shell
