// The merchant ports: a test build may serve the merchant pages from a loopback
// stand-in's ephemeral ports; settings without test_build keep 443 and 80 even
// when the variables are set. The same holds for the login attempt's deadline.
#include <gtest/gtest.h>

#include "business_login/login_commands.h"
#include "business_login/merchant.h"
#include "velk/test/env_var.h"

using namespace velk;
using namespace velk::business_login;
using velk::test::EnvVar;

namespace {

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value();
}

// The login URL names no port, so a port that turns up in a resolved entry page must come from the
// environment variable. Only test_build differs between callers.
BuildSettings settings(bool test_build) {
  BuildSettings s;
  s.merchant_login_url = "https://merchant.velk.test/sup/login.jsp";
  s.merchant_signin_host = "merchant.velk.test";
  s.test_build = test_build;
  return s;
}

}  // namespace

TEST(MerchantPorts, OnlyTestSettingsTakeValidPortsFromTheEnvironment) {
  // Each port falls back by itself: "47001" with no HTTP value gives 47001 and 80. The usable
  // range is 1 to 65535, both ends included, so "0" and "65536" give the defaults, as do "12x" and
  // an empty text.
  const struct {
    bool test_build;
    std::optional<std::string> https, http;
    MerchantPorts expected;
  } cases[] = {
      {false, "47001", "47002", {443, 80}},
      {true, "47001", "47002", {47001, 47002}},
      {true, "47001", std::nullopt, {47001, 80}},
      {true, std::nullopt, std::nullopt, {443, 80}},
      {true, "0", "65536", {443, 80}},
      {true, "12x", "", {443, 80}},
      {true, "+443", " 80", {443, 80}},
      {true, "65535", "1", {65535, 1}},
  };
  for (const auto& c : cases) {
    // Both variables must be in place before from() reads them, and the named objects last until
    // the end of this pass.
    EnvVar https(std::string(kTestMerchantPortVariable), c.https);
    EnvVar http(std::string(kTestMerchantHttpPortVariable), c.http);
    auto ports = MerchantPorts::from(settings(c.test_build));
    EXPECT_EQ(ports.https, c.expected.https) << c.test_build << " " << c.https.value_or("-");
    EXPECT_EQ(ports.http, c.expected.http) << c.test_build << " " << c.http.value_or("-");
  }
}

TEST(MerchantPorts, TheHttpsPortReplaces443AndTheHttpPortReplaces80) {
  // A default MerchantPorts behaves as 443 and 80, which is what the URLs without a port rely on.
  const MerchantPorts release;
  const MerchantPorts moved{47001, 47002};
  EXPECT_TRUE(merchant_https(url("https://merchant.velk.test/sup/home"), release));
  EXPECT_FALSE(merchant_https(url("https://merchant.velk.test:47001/sup/home"), release));
  EXPECT_TRUE(merchant_https(url("https://merchant.velk.test:47001/sup/home"), moved));
  // The moved port is a replacement and not an addition: a URL without a port means 443, which no
  // longer matches 47001.
  EXPECT_FALSE(merchant_https(url("https://merchant.velk.test/sup/home"), moved));
  // Everything else of the rule still holds on the moved port.
  EXPECT_FALSE(merchant_https(url("https://127.0.0.1:47001/"), moved));
  EXPECT_FALSE(merchant_https(url("https://u:p@merchant.velk.test:47001/"), moved));
  EXPECT_FALSE(merchant_https(url("http://merchant.velk.test:47001/"), moved));

  MerchantEntry entry;
  entry.entry_url = url("https://merchant.velk.test:47001/sup/login.jsp");
  entry.default_page = true;
  entry.hosts = MerchantHosts::from(settings(true));
  entry.ports = moved;
  EXPECT_TRUE(entry.permits(url("https://merchant.velk.test:47001/sup/home")));
  EXPECT_TRUE(entry.ready(url("https://merchant.velk.test:47001/sup/home")));
  // An upgrade changes scheme and port together, 47002 to 47001, and keeps path, query and
  // fragment. The about:blank fallback turns a missing result into a plain mismatch instead of
  // reading an empty optional.
  EXPECT_EQ(entry.upgrade(url("http://merchant.velk.test:47002/sup/home?a=1#f")).value_or(url("about:blank")).str(),
            "https://merchant.velk.test:47001/sup/home?a=1#f");
  // With the HTTP port moved, port 80 is no longer upgraded. Plain HTTP on 47001 is not either,
  // because that number belongs to the HTTPS side.
  EXPECT_FALSE(entry.upgrade(url("http://merchant.velk.test/sup/home")));
  EXPECT_FALSE(entry.upgrade(url("http://merchant.velk.test:47001/sup/home")));

  // The ports are read from the entry at each call, so the same entry now refuses what it
  // permitted a moment ago.
  entry.ports = release;
  EXPECT_FALSE(entry.permits(url("https://merchant.velk.test:47001/sup/home")));
  EXPECT_FALSE(entry.upgrade(url("http://merchant.velk.test:47002/sup/home")));
}

TEST(MerchantPorts, EntryPageFollowsTheHttpsPortOnlyInTestSettings) {
  // The variable stays set for all calls in this test, so the differing answers come from the
  // settings and the page passed in.
  EnvVar https(std::string(kTestMerchantPortVariable), "47001");
  EnvVar http(std::string(kTestMerchantHttpPortVariable), std::nullopt);

  auto moved = resolve_business_login_page(false, std::nullopt, "123", settings(true));
  ASSERT_TRUE(moved);
  // The port is put into the build's page, and the site identifier is then carried as the siteId
  // query.
  EXPECT_EQ(moved->entry_url.str(), "https://merchant.velk.test:47001/sup/login.jsp?siteId=123");
  EXPECT_TRUE(moved->permits(moved->entry_url));

  // A page supplied for a bot is not rewritten. It has to name port 47001 itself, and the same
  // host without a port is refused.
  auto bot = resolve_business_login_page(true, "https://shop.velk.test:47001/login", std::nullopt, settings(true));
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->entry_url.str(), "https://shop.velk.test:47001/login");
  EXPECT_FALSE(resolve_business_login_page(true, "https://shop.velk.test/login", std::nullopt, settings(true)));

  // A release-style check refuses the stand-in's port although the variable is set.
  auto kept = resolve_business_login_page(false, std::nullopt, std::nullopt, settings(false));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->entry_url.str(), "https://merchant.velk.test/sup/login.jsp");
  // The resolved entry carries its own ports, so this later check needs no settings to refuse
  // 47001.
  EXPECT_FALSE(kept->permits(url("https://merchant.velk.test:47001/sup/login.jsp")));
  EXPECT_FALSE(resolve_business_login_page(true, "https://shop.velk.test:47001/login", std::nullopt, settings(false)));
}

TEST(MerchantDeadline, OnlyTestSettingsShortenTheAttemptThroughTheEnvironment) {
  using std::chrono::milliseconds;
  const milliseconds full = kCaptureDeadline;
  // The variable can shorten the attempt but not lengthen it: "3000" gives 3000 ms, while "300000"
  // and "300001" both give the full deadline. Values such as "0" and "-5" are ignored, not raised
  // to the 1 ms minimum.
  const struct {
    bool test_build;
    std::optional<std::string> value;
    milliseconds expected;
  } cases[] = {
      {false, "3000", full},
      {false, std::nullopt, full},
      {true, std::nullopt, full},
      {true, "3000", milliseconds(3000)},
      {true, "1", milliseconds(1)},
      {true, "300000", full},
      {true, "300001", full},
      {true, "0", full},
      {true, "-5", full},
      {true, "3s", full},
      {true, "", full},
  };
  for (const auto& c : cases) {
    EnvVar deadline(std::string(kTestMerchantDeadlineVariable), c.value);
    EXPECT_EQ(capture_deadline(settings(c.test_build)), c.expected) << c.test_build << " " << c.value.value_or("-");
  }
}
