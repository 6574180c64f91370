#include "business_login/cookies.h"

#include <gtest/gtest.h>

#include <future>

#include "velk/base/crypto.h"
#ifndef VELK_COOKIES_WEBVIEW
#include "velk/shell/testing/fake_app.h"
#endif

using namespace velk;
using namespace velk::business_login;
using namespace std::chrono_literals;

namespace {

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value();
}

#ifndef VELK_COOKIES_WEBVIEW
CookieRecord cookie(std::string name, std::optional<std::string> domain, std::optional<std::string> path = "/",
                    std::optional<bool> secure = std::nullopt, std::string value = "v") {
  return CookieRecord{std::move(name), std::move(value), std::move(domain), std::move(path), secure};
}
#endif

}  // namespace

#ifndef VELK_COOKIES_WEBVIEW
TEST(CookieScope, HostPathAndSecureRules) {
  const struct {
    CookieRecord cookie;
    std::string_view url;
    bool in_scope;
  } cases[] = {
      // host
      {cookie("sid", "example.test"), "https://example.test/", true},
      {cookie("sid", "example.test"), "https://shop.example.test/", false},
      {cookie("sid", ".example.test"), "https://example.test/x", true},
      {cookie("sid", ".example.test"), "https://shop.example.test/", false},
      {cookie("sid", "EXAMPLE.test"), "https://example.test/", false},
      {cookie("sid", std::nullopt), "https://example.test/", false},
      {cookie("sid", "."), "https://example.test./", false},
      // the merchant's admin cookies also reach subdomains, over HTTPS only
      {cookie("fx_admin_token", ".example.test"), "https://shop.example.test/", true},
      {cookie("fx_admin_siteId", "example.test"), "https://a.b.example.test/", true},
      {cookie("fx_admin_token", ".example.test"), "http://shop.example.test/", false},
      {cookie("fx_admin_token", ".example.test"), "https://badexample.test/", false},
      {cookie("fx_admin_other", ".example.test"), "https://shop.example.test/", false},
      // path
      {cookie("sid", "example.test", "/a"), "https://example.test/a", true},
      {cookie("sid", "example.test", "/a"), "https://example.test/a/", true},
      {cookie("sid", "example.test", "/a"), "https://example.test/a/b", true},
      {cookie("sid", "example.test", "/a"), "https://example.test/ab", false},
      {cookie("sid", "example.test", "/a/"), "https://example.test/a/b", true},
      {cookie("sid", "example.test", "/a/"), "https://example.test/a", false},
      {cookie("sid", "example.test", std::nullopt), "https://example.test/deep/path?q=1", true},
      {cookie("sid", "example.test", "/"), "https://example.test", true},
      {cookie("sid", "example.test", "/a"), "https://example.test", false},
      // secure
      {cookie("sid", "127.0.0.1", "/", true), "https://127.0.0.1:47443/", true},
      {cookie("sid", "127.0.0.1", "/", true), "http://127.0.0.1:47443/", false},
      {cookie("sid", "127.0.0.1", "/", false), "http://127.0.0.1/", true},
      {cookie("sid", "127.0.0.1", "/", std::nullopt), "http://127.0.0.1/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_in_scope(c.cookie, url(c.url)), c.in_scope)
        << c.cookie.name << " domain=" << c.cookie.domain.value_or("<none>")
        << " path=" << c.cookie.path.value_or("<none>") << " url=" << c.url;
  }
}

TEST(ScopedCookie, HostExactBeatsParentDomainAndLaterBeatsEarlier) {
  const struct {
    std::string_view url, name;
    std::vector<CookieRecord> cookies;
    std::optional<std::string> best;
  } cases[] = {
      // On a subdomain, the admin cookie of the host itself beats the parent domain's, in either order.
      {"https://shop.example.test/",
       "fx_admin_token",
       {cookie("fx_admin_token", "shop.example.test", "/", {}, "exact"),
        cookie("fx_admin_token", ".example.test", "/", {}, "parent")},
       "exact"},
      {"https://shop.example.test/",
       "fx_admin_token",
       {cookie("fx_admin_token", ".example.test", "/", {}, "parent"),
        cookie("fx_admin_token", ".shop.example.test", "/", {}, "exact")},
       "exact"},
      {"https://shop.example.test/",
       "fx_admin_token",
       {cookie("fx_admin_token", ".example.test", "/", {}, "first"),
        cookie("fx_admin_token", "example.test", "/", {}, "second")},
       "second"},
      // A leading dot does not make a cookie less exact for its own host: among equals the later wins.
      {"https://example.test/app",
       "sid",
       {cookie("sid", "example.test", "/", {}, "host-only"), cookie("sid", ".example.test", "/", {}, "domain")},
       "domain"},
      {"https://example.test/app",
       "sid",
       {cookie("sid", "example.test", "/", {}, "mine"), cookie("sid", "example.test", "/other", {}, "out"),
        cookie("other", "example.test", "/", {}, "name")},
       "mine"},
      {"https://example.test/app", "sid", {cookie("sid", "other.test", "/", {}, "x")}, std::nullopt},
      {"https://example.test/app", "sid", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scoped_cookie(c.cookies, url(c.url), c.name), c.best) << c.url;
}

TEST(TokenDigest, IsSha256OfTheUtf8Bytes) {
  EXPECT_EQ(crypto::hex_lower(token_digest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(crypto::hex_lower(token_digest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

class CookieReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::WindowDefinition definition;
    definition.label = "main";
    auto created = app_.run_on_ui([&] { return app_.create_window(definition); }, 20s);
    ASSERT_TRUE(created && *created);
    window_ = app_.fake_window("main");
    ASSERT_NE(window_, nullptr);
  }

  static shell::Cookie store_cookie(std::string name, std::string domain, std::string value,
                                    std::string path = "/", bool secure = true) {
    shell::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.secure = secure;
    return c;
  }

  shell::testing::FakeApp app_;
  shell::testing::FakeWindow* window_ = nullptr;
};

TEST_F(CookieReadTest, KeepsRequestedCookiesInScopeInStoreOrder) {
  window_->set_cookies({
      store_cookie("b", ".example.test", "b-domain"),
      store_cookie("a", "example.test", "a-exact"),
      store_cookie("a", "other.test", "a-other-host"),
      store_cookie("a", "shop.example.test", "a-child-host"),  // host-only of another host
      store_cookie("a", "example.test", "a-deeper", "/elsewhere"),
      store_cookie("unwanted", "example.test", "x"),
      store_cookie("a", ".example.test", "a-domain"),
  });
  const std::string_view names[] = {"a", "b"};
  const auto read = authorization_cookies(app_, "main", names, url("https://example.test/app/page"));
  ASSERT_TRUE(read);
  std::vector<std::string> values;
  for (const auto& r : *read) values.push_back(r.value);
  EXPECT_EQ(values, (std::vector<std::string>{"b-domain", "a-exact", "a-domain"}));
  EXPECT_EQ((*read)[1], (CookieRecord{"a", "a-exact", "example.test", "/", true}));

  // A host-only cookie of a child host never reaches its parent domain's URL,
  // and an admin cookie of another host is not returned for the child either.
  window_->set_cookies({store_cookie("fx_admin_token", "shop.example.test", "t")});
  const std::string_view admin[] = {"fx_admin_token"};
  const auto parent = authorization_cookies(app_, "main", admin, url("https://example.test/"));
  ASSERT_TRUE(parent);
  EXPECT_TRUE(parent->empty());
}

TEST_F(CookieReadTest, FailuresGiveNoneNeverAnEmptySuccess) {
  const Url target = url("https://example.test/");
  const std::string_view names[] = {"a"};

  window_->set_cookie_failure("store unavailable");
  EXPECT_FALSE(authorization_cookies(app_, "main", names, target));
  window_->set_cookie_failure(std::nullopt);

  window_->set_cookies_never_answer(true);  // the callback is dropped unanswered
  EXPECT_FALSE(authorization_cookies(app_, "main", names, target));
  window_->set_cookies_never_answer(false);

  EXPECT_FALSE(authorization_cookies(app_, "no-such-window", names, target));

  // A UI thread that is busy past the limit: the caller gives up with none.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app_.post_to_ui([released] { released.wait(); });
  EXPECT_FALSE(authorization_cookies(app_, "main", names, target, 300ms));
  release.set_value();
  app_.drain_ui();

  // On the UI thread itself a blocking read would wait for itself.
  auto on_ui = app_.run_on_ui([&] { return authorization_cookies(app_, "main", names, target).has_value(); }, 20s);
  ASSERT_TRUE(on_ui);
  EXPECT_FALSE(*on_ui);

  EXPECT_TRUE(authorization_cookies(app_, "main", names, target));
}

TEST_F(CookieReadTest, AppSessionCookiePrefersTheSecureName) {
  const Url target = url("https://127.0.0.1:47443/api/me");
  const struct {
    std::vector<shell::Cookie> store;
    std::optional<std::string> header;
  } cases[] = {
      {{store_cookie("better-auth.session_token", "127.0.0.1", "plain"),
        store_cookie("__Secure-better-auth.session_token", "127.0.0.1", "sec")},
       "__Secure-better-auth.session_token=sec"},
      {{store_cookie("better-auth.session_token", "127.0.0.1", "plain")}, "better-auth.session_token=plain"},
      {{store_cookie("better-auth.session_token", "127.0.0.1", "p", "/other")}, std::nullopt},
      {{store_cookie("session", "127.0.0.1", "x")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    window_->set_cookies(c.store);
    EXPECT_EQ(app_session_cookie(app_, "main", target), c.header);
  }
  window_->set_cookie_failure("gone");
  EXPECT_EQ(app_session_cookie(app_, "main", target), std::nullopt);
}
#endif

#ifdef VELK_COOKIES_WEBVIEW
// The same reads against the real web view's cookie store, filled by a real
// HTTPS page on loopback.
#include <glib.h>

#include <atomic>
#include <thread>

#include "velk/shell/gtk/gtk_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

namespace {

// The test thread is the UI thread: waiting means running its main loop.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs fn on a thread of its own while the UI thread keeps pumping.
template <class F>
auto off_ui(F fn) {
  std::optional<std::invoke_result_t<F&>> result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    result.emplace(fn());
    done = true;
  });
  const bool finished = pump_until([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(finished);
  return std::move(*result);
}

}  // namespace

TEST(CookieReadWebView, AppSessionCookieComesFromTheWindowsStore) {
  test::TlsServer server([](const test::TestRequest& req, test::TestResponder& res) {
    if (req.path != "/app/set") return res.respond(404, {{"content-type", "text/plain"}}, "no");
    res.respond(200,
                {{"content-type", "text/html"},
                 {"set-cookie", "better-auth.session_token=plain-value; Path=/"},
                 {"set-cookie", "__Secure-better-auth.session_token=sec-value; Path=/; Secure; HttpOnly"},
                 {"set-cookie", "better-auth.session_token=deep-value; Path=/elsewhere"}},
                "<!doctype html><p>signed in</p>");
  });
  test::TempDir dir;
  shell::AppOptions options;
  options.config.identifier = "test.velk.cookies";
  options.data_dir = dir.path();
  auto app = shell::gtk::create_app(std::move(options));
  ASSERT_TRUE(app) << app.error();

  bool loaded = false;
  shell::WindowDefinition definition;
  definition.label = "main";
  definition.url = url(server.url("/app/set"));
  definition.data_store_id = std::array<std::uint8_t, 16>{7, 7, 7};
  definition.on_page_load = [&](shell::Window&, const shell::PageLoadEvent& e) {
    if (e.phase == shell::PageLoadPhase::finished) loaded = true;
  };
  ASSERT_TRUE((*app)->create_window(std::move(definition)));
  ASSERT_TRUE(pump_until([&] { return loaded; }));

  const Url me = url(server.url("/api/me"));
  EXPECT_EQ(off_ui([&] { return app_session_cookie(**app, "main", me); }),
            "__Secure-better-auth.session_token=sec-value");

  const std::string_view plain[] = {"better-auth.session_token"};
  const auto records = off_ui([&] { return authorization_cookies(**app, "main", plain, me); });
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().value, "plain-value");
  EXPECT_EQ(records->front().domain, "127.0.0.1");

  EXPECT_EQ(off_ui([&] { return app_session_cookie(**app, "gone", me); }), std::nullopt);
}
#endif
