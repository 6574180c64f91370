#pragma once
// Opens URLs in the user's default browser.
#include <memory>

#include "velk/base/result.h"
#include "velk/base/url.h"

namespace velk::shell {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Only "https" URLs without user name or password are opened; others are
  // refused with an error. Never blocks for the browser.
  virtual Result<void> open(const Url& url) = 0;
};

// The desktop's default handler (GIO).
std::shared_ptr<UrlOpener> system_url_opener();

// True when url may be handed to the browser: https, no user name, no password.
bool openable_in_browser(const Url& url);

}  // namespace velk::shell
