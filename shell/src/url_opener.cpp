/*
 * Hands a URL to the desktop's default handler through GIO, after checking that it is https and
 * carries no credentials.
 */
#include "velk/shell/url_opener.h"

#include <gio/gio.h>

namespace velk::shell {

bool openable_in_browser(const Url& url) { return url.scheme() == "https" && url.userinfo().empty(); }

namespace {

class SystemUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const Url& url) override {
    if (!openable_in_browser(url)) return fail("only https addresses without credentials open in the browser");
    // Asynchronous: the desktop's handler may take a while to start.
    g_app_info_launch_default_for_uri_async(url.str().c_str(), nullptr, nullptr, nullptr, nullptr);
    // Success means that the launch was requested; with no callback, a later failure is not
    // reported.
    return {};
  }
};

}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() { return std::make_shared<SystemUrlOpener>(); }

}  // namespace velk::shell
