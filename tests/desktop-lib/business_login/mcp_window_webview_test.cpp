// The MCP sign-in window in the real web view: pages on loopback HTTPS under
// test host names, moving between hosts by script, as sign-in pages do.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "business_login/login_commands.h"
#include "business_login/messages.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

using namespace velk;
using namespace velk::business_login;
using namespace std::chrono_literals;

namespace {

// The test thread is the UI thread: waiting means running its main loop.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds at once. A
  // timeout gives false instead of a test failure, which lets the caller build its own report.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so the deadline is looked at again even when no event arrives.
    // The sleep is taken only when nothing was dispatched: an idle wait does not spin, and a busy
    // loop is not slowed.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string page(std::string_view script) {
  return "<!doctype html><meta charset=utf-8><body><script>" + std::string(script) + "</script></body>";
}

}  // namespace

TEST(McpWindowWebView, FollowsHttpsSignInPagesAndRefusesTheRest) {
  // The handler holds this by reference because the port is known only once the server exists. It
  // is filled in before a window opens, so the pages are built with the real port.
  std::uint16_t port = 0;
  test::TlsServerOptions options;
  // The pop-up's host is in the certificate too. Without it a failed TLS handshake would also keep
  // /popup out of the request list, and the check below would prove nothing.
  options.cert = test::TestPki::shared().issue({"mcp.velk.test", "auth.velk.test", "accounts.velk.test"});
  test::TlsServer server(
      [&port](const test::TestRequest& req, test::TestResponder& r) {
        const std::string idp = "https://auth.velk.test:" + std::to_string(port);
        const test::HeaderList html = {{"content-type", "text/html; charset=utf-8"}};
        if (req.path == "/start") return r.respond(200, html, page("location.href = '" + idp + "/login';"));
        if (req.path == "/login")
          // A pop-up and a URL with credentials go nowhere; the page itself moves on.
          return r.respond(200, html,
                           page("window.open('https://accounts.velk.test:" + std::to_string(port) + "/popup');"
                                "location.href = 'https://user:pw@auth.velk.test:" + std::to_string(port) +
                                "/credentials';"
                                "setTimeout(() => { location.href = '" + idp + "/done'; }, 300);"));
        if (req.path == "/done") return r.respond(200, html, page("document.title = 'done';"));
        r.respond(404);
      },
      options);
  port = server.port();

  test::TempDir dir;
  shell::AppOptions app_options;
  app_options.config.identifier = "test.velk.mcp-login";
  app_options.data_dir = dir.path();
  auto app = shell::gtk::create_app(std::move(app_options));
  ASSERT_TRUE(app) << app.error();

  LoginEnvironment env;
  env.app = app->get();
  const std::string id = "5b7c1d2e-3f40-4a5b-8c6d-7e8f90a1b2c3";
  const std::string label = "mcp-login-" + id;
  auto opened = mcp_window(env, id, server.url_for("mcp.velk.test", "/start"));
  ASSERT_TRUE(opened) << opened.error();
  auto again = mcp_window(env, id, server.url_for("mcp.velk.test", "/start"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), msg::kLoginWindowOpen);

  // The server's own request list is the evidence here, since a navigation that was stopped in the
  // window never reaches it.
  auto seen = [&](std::string_view path) {
    for (const auto& r : server.requests())
      if (r.path == path) return true;
    return false;
  };
  const bool done = pump_until([&] {
    // The window is looked up on each pass and may have no URL yet, so both are checked before the
    // path is read.
    auto* w = (*app)->window(label);
    return w && w->current_url() && w->current_url()->path() == "/done";
  });
  if (!done) {
    std::string paths;
    for (const auto& r : server.requests()) paths += " " + r.path;
    auto* w = (*app)->window(label);
    FAIL() << "requests:" << paths << "; page: " << (w && w->current_url() ? w->current_url()->str() : "none");
  }
  EXPECT_TRUE(seen("/start"));
  EXPECT_TRUE(seen("/login"));
  EXPECT_FALSE(seen("/credentials"));
  EXPECT_FALSE(seen("/popup"));
  EXPECT_EQ((*app)->window(label)->current_url()->host(), "auth.velk.test");

  // Calling with the same id and no URL closes the window. The call can return before the window
  // is gone, so the main loop runs until the label is no longer found.
  ASSERT_TRUE(mcp_window(env, id, std::nullopt));
  EXPECT_TRUE(pump_until([&] { return (*app)->window(label) == nullptr; }));
}
