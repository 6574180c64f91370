/*
 * Checks which pages count as the local connection page or as part of the deployment, and what
 * those verdicts then permit: connecting, reaching the model service, handing a link to an opener.
 * The table tests pair a URL text with its expected verdict and print the text when a row fails.
 * Each test builds its own settings, connection or opener, so they share no state and can run in
 * any order.
 */
#include "cloud_client/page_trust.h"

#include <gtest/gtest.h>

#include "cloud_client/messages.h"
#include "velk/shell/url_opener.h"

namespace rivuzov::cloud_client {
namespace {

// The default deployment is https with no trailing slash. Tests that need a deployment to be
// refused pass the same address with http.
velk::BuildSettings settings(std::string deployment = "https://cloud.velk.test/velk-bot/bot") {
  velk::BuildSettings s;
  s.deployment_url = std::move(deployment);
  s.bundle_id = "test.velk.cloud-client";
  return s;
}

// A text that does not parse marks the test failed but lets it run on with about:blank, so the
// remaining rows are still checked.
velk::Url url(std::string_view text) {
  auto parsed = velk::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(*velk::Url::parse("about:blank"));
}

// The match is exact. An empty path and "/" are the same root, while a path, query, fragment,
// port, user name or other scheme makes the page a different one.
TEST(PageTrust, LocalPageIsOnlyTheRootOfTheServedOrigin) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"velk-app://localhost", true},
      {"velk-app://localhost/", true},
      {"velk-app://localhost/index.html", false},
      {"velk-app://localhost/?x=1", false},
      {"velk-app://localhost/#top", false},
      {"velk-app://localhost:8080/", false},
      {"velk-app://other/", false},
      {"velk-app://user@localhost/", false},
      {"http://localhost/", false},
      {"https://localhost/", false},
      {"https://cloud.velk.test/velk-bot/bot", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(local_page(url(text)), expected) << text;
}

// The path has to match by whole segments: /velk-bot/bot and what lies below it pass,
// /velk-bot/botx does not. Comparison happens on the parsed URL, so port 443 and an upper-case
// host equal the plain form, and /velk-bot/bot/../../x has already become /x.
TEST(PageTrust, TrustedPagesAreTheDeploymentPathOnItsOrigin) {
  const auto s = settings();
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://cloud.velk.test/velk-bot/bot", true},
      {"https://cloud.velk.test/velk-bot/bot/", true},
      {"https://cloud.velk.test/velk-bot/bot/sign", true},
      {"https://cloud.velk.test/velk-bot/bot/x?y#z", true},
      {"https://cloud.velk.test:443/velk-bot/bot/sign", true},
      {"https://CLOUD.velk.test/velk-bot/bot/sign", true},
      {"https://cloud.velk.test/velk-bot/botx", false},
      {"https://cloud.velk.test/velk-bot", false},
      {"https://cloud.velk.test/", false},
      {"https://cloud.velk.test/velk-bot/bot/../../x", false},
      {"http://cloud.velk.test/velk-bot/bot/sign", false},
      {"https://cloud.velk.test:8443/velk-bot/bot/sign", false},
      {"https://other.velk.test/velk-bot/bot/sign", false},
      {"https://user@cloud.velk.test/velk-bot/bot/sign", false},
      {"https://user:pw@cloud.velk.test/velk-bot/bot/sign", false},
      {"velk-app://localhost/", false},
      {"about:srcdoc", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(trusted_page(url(text), s), expected) << text;

  // An unusable deployment URL trusts nothing.
  EXPECT_FALSE(trusted_page(url("http://cloud.velk.test/velk-bot/bot/"), settings("http://cloud.velk.test/velk-bot/bot")));
}

// The base /a/// is cut to /a and the base / to nothing, which lets in every path on that origin.
// A match must still end at a slash or at the end of the path, otherwise /ab would pass for /a.
TEST(PageTrust, PageInServiceStripsEveryTrailingSlashOfTheBase) {
  EXPECT_TRUE(page_in_service(url("https://h.velk.test/a"), url("https://h.velk.test/a///")));
  EXPECT_TRUE(page_in_service(url("https://h.velk.test/any/path"), url("https://h.velk.test/")));
  EXPECT_FALSE(page_in_service(url("https://h.velk.test/ab"), url("https://h.velk.test/a/")));
}

TEST(PageTrust, RequireConnectionPage) {
  const auto local = url("velk-app://localhost/");
  EXPECT_TRUE(require_connection_page("main", local));
  // Each row breaks one condition: the path, the origin, the presence of a page, the label, and
  // the label's letter case.
  for (auto [label, current] : std::vector<std::pair<std::string_view, std::optional<velk::Url>>>{
           {"main", url("velk-app://localhost/index.html")},
           {"main", url("https://cloud.velk.test/velk-bot/bot/sign")},
           {"main", std::nullopt},
           {"business-login", local},
           {"Main", local}}) {
    auto r = require_connection_page(label, current);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), messages::kOnlyConnectionPage);
  }
}

// The page stays valid while the connection is unverified, so the first error can only come from
// the missing verification.
TEST(PageTrust, ModelAuthServiceNeedsTrustedPageOfMainAndVerified) {
  Connection connection(settings());
  const auto page = url("https://cloud.velk.test/velk-bot/bot/agent");
  EXPECT_EQ(model_auth_service(connection, "main", page).error(), messages::kModelAuthNeedsVerified);

  connection.verified = true;
  auto base = model_auth_service(connection, "main", page);
  ASSERT_TRUE(base);
  // The returned base ends in a slash although the setting has none, so relative paths resolve
  // below /bot/ and do not replace it.
  EXPECT_EQ(base->str(), "https://cloud.velk.test/velk-bot/bot/");

  EXPECT_FALSE(model_auth_service(connection, "mcp-login-1", page));
  EXPECT_FALSE(model_auth_service(connection, "main", std::nullopt));
  EXPECT_FALSE(model_auth_service(connection, "main", url("https://cloud.velk.test/other")));

  // With an http deployment the https page would not be trusted either; the expected error shows
  // that the scheme is what gets reported.
  Connection plain(settings("http://cloud.velk.test/velk-bot/bot"));
  plain.verified = true;
  EXPECT_EQ(model_auth_service(plain, "main", page).error(), messages::kHttpsOnly);
}

class RecordingOpener : public velk::shell::UrlOpener {
 public:
  // The URL is recorded before the failure is returned, so the list shows what was handed over
  // even though no open succeeds.
  velk::Result<void> open(const velk::Url& u) override {
    opened.push_back(u.str());
    return velk::fail("no browser here");  // errors are ignored by the caller
  }
  std::vector<std::string> opened;
};

TEST(PageTrust, OpenExternalOnlyHandsOverHttpsWithoutCredentials) {
  RecordingOpener opener;
  for (auto text : {"https://docs.velk.test/a", "http://docs.velk.test/a", "https://u:p@docs.velk.test/",
                    "https://u@docs.velk.test/", "mailto:someone@velk.test", "velk-app://localhost/"}) {
    open_external(opener, url(text));
  }
  // Comparing the whole list also catches a link that is handed over twice.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://docs.velk.test/a"});
}

}  // namespace
}  // namespace rivuzov::cloud_client
