// The merchant window's rules, the token choice, the refusal table and the
// attempt registry: pure functions and small state, no window or network.
#include "business_login/merchant.h"

#include <gtest/gtest.h>

#include "business_login/login_commands.h"
#include "business_login/login_requests.h"
#include "business_login/messages.h"

using namespace velk;
using namespace velk::business_login;

namespace {

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value();
}

// The login and sign-in hosts are siblings under merchant.velk.test, which is not a merchant host
// itself. The navigation cases below depend on that difference.
BuildSettings merchant_settings() {
  BuildSettings settings;
  settings.merchant_login_url = "https://login.merchant.velk.test/sup/login.jsp";
  settings.merchant_signin_host = "signin.merchant.velk.test";
  return settings;
}

// The ports keep their defaults of 443 and 80. default_page picks the navigation rule: true
// confines the window to the merchant hosts, false keeps it out of them.
MerchantEntry entry(std::string_view start, bool default_page) {
  MerchantEntry e;
  e.entry_url = url(start);
  e.default_page = default_page;
  e.hosts = MerchantHosts::from(merchant_settings());
  return e;
}

// The domain is stored as written: a leading dot marks a cookie shared with subdomains, and a bare
// host marks a host-only one. The token tests pass both forms on purpose.
CookieRecord token_cookie(std::string domain, std::string value, std::string path = "/") {
  return CookieRecord{std::string(kAdminTokenCookie), std::move(value), std::move(domain), std::move(path),
                      std::nullopt};
}

}  // namespace

TEST(MerchantRules, SiteIdentifiers) {
  // A valid identifier has 1 to 16 digits and does not start with zero. Sixteen nines pass,
  // seventeen digits fail, and signs or spaces are refused instead of being trimmed.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {{"1", true},     {"9999999999999999", true}, {"1000000000000000", true}, {"0", false},
               {"0123", false}, {"12345678901234567", false}, {"", false},            {"12a", false},
               {"-1", false},   {" 12", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_site_id(c.text), c.valid) << "'" << c.text << "'";
}

TEST(MerchantRules, MerchantHttps) {
  // An explicit :443 equals no port, and one trailing dot on the host is accepted. The dot does
  // not help a local name through, so "printer.local." is refused just like "printer.local".
  // Single-label names and IP addresses fail even over HTTPS.
  const struct {
    std::string_view url;
    bool accepted;
  } cases[] = {
      {"https://shop.example.com/sup", true},
      {"https://shop.example.com:443/", true},
      {"https://shop.example.com./", true},
      {"http://shop.example.com/", false},
      {"https://user@shop.example.com/", false},
      {"https://user:pw@shop.example.com/", false},
      {"https://shop.example.com:8443/", false},
      {"https://127.0.0.1/", false},
      {"https://[::1]/", false},
      {"https://localhost/", false},
      {"https://intranet/", false},
      {"https://printer.local/", false},
      {"https://printer.local./", false},
      {"https://app.localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(merchant_https(url(c.url)), c.accepted) << c.url;
}

TEST(MerchantRules, NavigationFromTheBuildLoginPage) {
  const auto e = entry("https://login.merchant.velk.test/sup/login.jsp?siteId=7", true);
  // permits asks whether the host is one of the merchant hosts, while ready also wants the entry's
  // exact host text. A trailing dot is therefore ignored by the first and counts in the second.
  // Path and query play no part here, as /home differs from the entry's path.
  const struct {
    std::string_view url;
    bool permits, ready;
  } cases[] = {
      {"https://login.merchant.velk.test/home", true, true},
      {"https://login.merchant.velk.test./home", true, false},  // a merchant host, but not the same host text
      {"https://signin.merchant.velk.test/sso", true, false},  // a merchant host, but not the login host
      {"https://merchant.velk.test/", false, false},           // a parent is no merchant host
      {"https://shop.example.com/", false, false},             // leaves the merchant hosts
      {"http://login.merchant.velk.test/home", false, false},
      {"https://login.merchant.velk.test:8443/home", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.permits(url(c.url)), c.permits) << c.url;
    EXPECT_EQ(e.ready(url(c.url)), c.ready) << c.url;
  }
}

TEST(MerchantRules, NavigationFromACloudSuppliedPage) {
  const auto e = entry("https://admin.shop.example/login", false);
  // Here ready depends on the path, not on the host: /main_menu with or without a final slash
  // counts on a foreign host too, but longer paths do not. A merchant host is refused first, so
  // its /main_menu is not ready either.
  const struct {
    std::string_view url;
    bool permits, ready;
  } cases[] = {
      {"https://admin.shop.example/main_menu", true, true},
      {"https://sso.other.example/main_menu/", true, true},
      {"https://admin.shop.example/main_menu/x", true, false},
      {"https://admin.shop.example/main_menux", true, false},
      {"https://admin.shop.example/login", true, false},
      {"https://login.merchant.velk.test/main_menu", false, false},  // may not enter the merchant hosts
      {"https://signin.merchant.velk.test/main_menu", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.permits(url(c.url)), c.permits) << c.url;
    EXPECT_EQ(e.ready(url(c.url)), c.ready) << c.url;
  }
}

TEST(MerchantRules, UpgradeOnlyPlainHttpOnPort80ThatWouldBePermitted) {
  const auto e = entry("https://login.merchant.velk.test/sup/login.jsp", true);
  // The https form is built first and must then pass permits, which is why shop.example.com gives
  // nothing. An explicit :80 counts as the default and is dropped from the result. An https URL
  // has no upgrade, so a result is not upgraded a second time.
  const struct {
    std::string_view from;
    std::optional<std::string_view> to;
  } cases[] = {
      {"http://login.merchant.velk.test/sup/a?b=1#f", "https://login.merchant.velk.test/sup/a?b=1#f"},
      {"http://signin.merchant.velk.test:80/", "https://signin.merchant.velk.test/"},
      {"http://login.merchant.velk.test:8080/", std::nullopt},
      {"http://shop.example.com/", std::nullopt},  // https form not permitted from here
      {"https://login.merchant.velk.test/", std::nullopt},
      {"ftp://login.merchant.velk.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto upgraded = e.upgrade(url(c.from));
    // This has to stop the test on a mismatch, because the comparison below dereferences the
    // result.
    ASSERT_EQ(upgraded.has_value(), c.to.has_value()) << c.from;
    if (c.to) {
      EXPECT_EQ(upgraded->str(), *c.to) << c.from;
    }
  }
}

TEST(MerchantPages, FinishedPageFollowsTheLastLoad) {
  MerchantPages pages;
  EXPECT_FALSE(pages.finished_page(url("https://a.example.com/x")));
  // The flag tells a finished load from one that has only started. A start notes the domain but
  // leaves no finished page, so the same address is still refused.
  pages.observe(url("https://a.example.com/x?step=1"), false);
  EXPECT_FALSE(pages.finished_page(url("https://a.example.com/x")));
  pages.observe(url("https://a.example.com/x?step=1"), true);
  EXPECT_TRUE(pages.finished_page(url("https://a.example.com/x?step=2#top")));  // same origin and path
  EXPECT_FALSE(pages.finished_page(url("https://a.example.com/y")));
  // Port and scheme belong to the origin, so neither another port nor http matches the page that
  // finished.
  EXPECT_FALSE(pages.finished_page(url("https://a.example.com:8443/x")));
  EXPECT_FALSE(pages.finished_page(url("http://a.example.com/x")));
  pages.observe(url("https://b.example.com./"), false);  // a start clears the finished page
  EXPECT_FALSE(pages.finished_page(url("https://a.example.com/x")));
  pages.observe(url("https://127.0.0.1/"), true);  // no domain name: nothing to add
  // Domains pile up across loads and are not dropped when a start clears the finished page.
  // Repeated visits to one host leave one entry, and the trailing dot of "b.example.com." is
  // removed before it is stored.
  EXPECT_EQ(pages.domains, (std::set<std::string>{"a.example.com", "b.example.com"}));
}

TEST(MerchantToken, DomainExactCookieWinsAndOrderDecidesAmongEquals) {
  const auto root = url("https://admin.shop.example/");
  // Only the root host itself was visited, so a cookie of .shop.example counts as unshared here
  // and needs no baseline. That leaves ranking and filtering as the only things tested.
  const std::set<std::string> domains = {"admin.shop.example"};
  // The exact host wins in either order, and between two cookies of the same parent the later one
  // wins. A cookie is left out when its value is empty, its path does not cover "/", its domain
  // does not match the root, or its name is not the token's.
  const struct {
    std::vector<CookieRecord> cookies;
    std::optional<std::string> token;
  } cases[] = {
      {{token_cookie(".shop.example", "parent"), token_cookie("admin.shop.example", "exact")}, "exact"},
      {{token_cookie("admin.shop.example", "exact"), token_cookie(".shop.example", "parent")}, "exact"},
      {{token_cookie(".shop.example", "first"), token_cookie(".shop.example", "second")}, "second"},
      {{token_cookie(".admin.shop.example", "a"), token_cookie("admin.shop.example", "b")}, "b"},
      {{token_cookie(".shop.example", "")}, std::nullopt},
      {{token_cookie(".shop.example", "v", "/other")}, std::nullopt},
      {{token_cookie("other.example", "v")}, std::nullopt},
      {{CookieRecord{"fx_admin_siteId", "12", ".shop.example", "/", std::nullopt}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(final_merchant_token(cases[i].cookies, root, domains, nullptr), cases[i].token) << "case " << i;
}

TEST(MerchantToken, SharedParentCookieNeedsANewValueSinceTheBaseline) {
  const auto root = url("https://admin.shop.example/");
  const std::set<std::string> alone = {"admin.shop.example"};
  // The sibling sso.shop.example also receives a cookie set for .shop.example, so a visit there
  // makes the parent cookie shared. The next set shows that visiting the parent domain itself has
  // the same effect.
  const std::set<std::string> shared = {"admin.shop.example", "sso.shop.example"};
  const std::set<std::string> parent_visited = {"admin.shop.example", "shop.example"};
  // An empty baseline is not the same as a null one. Null means none was taken, so a shared value
  // cannot be shown to be new; empty means one was taken and held no token.
  const std::vector<crypto::Digest> empty;
  // The baseline holds digests, so values are compared without keeping the earlier token text.
  const std::vector<crypto::Digest> had_old = {token_digest("old")};
  const std::vector<CookieRecord> parent_old = {token_cookie(".shop.example", "old")};
  const std::vector<CookieRecord> parent_new = {token_cookie(".shop.example", "new")};

  // Pointers let a row pass null for the baseline. The vectors and sets they point to must outlive
  // the table.
  const struct {
    const std::vector<CookieRecord>* cookies;
    const std::set<std::string>* domains;
    const std::vector<crypto::Digest>* baseline;
    std::optional<std::string> token;
  } cases[] = {
      {&parent_old, &alone, nullptr, "old"},            // nobody else visited: taken as it is
      {&parent_old, &shared, nullptr, std::nullopt},    // shared and no baseline
      {&parent_old, &parent_visited, nullptr, std::nullopt},
      {&parent_old, &shared, &had_old, std::nullopt},   // was there before sign-in
      {&parent_new, &shared, &had_old, "new"},
      {&parent_old, &shared, &empty, "old"},            // an empty baseline accepts every value
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(final_merchant_token(*cases[i].cookies, root, *cases[i].domains, cases[i].baseline), cases[i].token)
        << "case " << i;

  // A host-only cookie of the root is never shared, so it needs no baseline,
  // and it beats a new parent value.
  std::vector<CookieRecord> both = {token_cookie(".shop.example", "new"), token_cookie("admin.shop.example", "own")};
  // Without a baseline the shared parent value is ruled out, leaving the host-only cookie.
  EXPECT_EQ(final_merchant_token(both, root, shared, nullptr), "own");
  // With this baseline "new" would be acceptable as well, since only "old" was there before, so
  // here it is the ranking that picks "own".
  EXPECT_EQ(final_merchant_token(both, root, shared, &had_old), "own");
}

TEST(MerchantRefusal, CodesMapToReasonAndMessage) {
  // A known code is kept as the reason, even cap_transport, which has only the general text to
  // show. The three permission codes give a prefixed code as message instead of a sentence.
  // Matching is case-sensitive, so "COPY_SITE" becomes "other", as does a missing code.
  const struct {
    std::optional<std::string> code;
    std::string_view reason, message;
  } cases[] = {
      {"copy_site", "copy_site", msg::kRefusedCopySite},
      {"challenge_site", "challenge_site", msg::kRefusedChallengeSite},
      {"copy_read_required", "copy_read_required", "merchant_permission:copy_read_required"},
      {"merchant_read_required", "merchant_read_required", "merchant_permission:merchant_read_required"},
      {"grant_changed", "grant_changed", "merchant_permission:grant_changed"},
      {"cap_transport", "cap_transport", "服务未接受本次业务登录，请重新打开连接再试。"},
      {"COPY_SITE", "other", "服务未接受本次业务登录，请重新打开连接再试。"},
      {std::nullopt, "other", "服务未接受本次业务登录，请重新打开连接再试。"},
  };
  for (const auto& c : cases) {
    auto refusal = merchant_login_refusal(c.code);
    EXPECT_EQ(refusal.reason, c.reason) << c.code.value_or("<none>");
    EXPECT_EQ(refusal.message, c.message) << c.code.value_or("<none>");
  }
}

TEST(LoginRequests, ACancelThatOvertakesItsStartStopsThatStartOnly) {
  LoginRequests requests;
  // False means no running attempt had this label. The label is remembered, so that a start
  // arriving later can still be stopped.
  EXPECT_FALSE(requests.cancel("business-login-local-a"));
  EXPECT_EQ(requests.pending_cancel, "business-login-local-a");

  auto other = requests.start("business-login-local-b");  // another label is unaffected
  // The result has two levels: an error means another attempt is running, and a value that is
  // empty means the start was cancelled beforehand. Both must be checked before the attempt is
  // used.
  ASSERT_TRUE(other && *other);
  // Cancelling a running attempt signals its stop and frees the slot at once, without waiting for
  // the work to end. The remembered cancel for the other label survives this and takes effect at
  // the next start.
  EXPECT_TRUE(requests.cancel("business-login-local-b"));
  EXPECT_TRUE((*other)->stop_requested());
  EXPECT_FALSE(requests.active);

  auto overtaken = requests.start("business-login-local-a");
  ASSERT_TRUE(overtaken);
  EXPECT_FALSE(*overtaken);  // answered "not started" once...
  // The remembered cancel is used up by the start it stops. If it stayed, that label could not be
  // started again.
  EXPECT_FALSE(requests.pending_cancel);
  auto again = requests.start("business-login-local-a");  // ...then it starts normally
  ASSERT_TRUE(again && *again);

  // One attempt runs at a time whatever its label, so this start is an error and not the empty
  // "not started" answer.
  auto busy = requests.start("business-login-local-c");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), msg::kLoginWindowOpen);

  // A later cancel of a label not running replaces the earlier one.
  EXPECT_FALSE(requests.cancel("business-login-local-x"));
  EXPECT_FALSE(requests.cancel("business-login-local-y"));
  // There is a single slot for a remembered cancel: "x" was stored first and then overwritten by
  // "y".
  EXPECT_EQ(requests.pending_cancel, "business-login-local-y");
}

TEST(LoginRequests, GuardFreesOnlyItsOwnAttempt) {
  Guarded<LoginRequests> registry;
  auto first = registry.with([](LoginRequests& r) { return r.start("business-login-local-a"); });
  // There are three levels to check: the result of with(), the result of start(), and the attempt
  // that may be empty. The guard below takes the innermost object.
  ASSERT_TRUE(first && *first && **first);
  // The guards sit in optionals so that the test can end them in a chosen order, which scope exit
  // would not allow.
  std::optional<LoginAttempt> old_guard;
  old_guard.emplace(registry, ***first);

  // Cancelled, and the same label started again before the old guard went away.
  (void)registry.with([](LoginRequests& r) { return r.cancel("business-login-local-a"); });
  // The cancel freed the slot, so this start succeeds although the first guard is still alive.
  // Both attempts have the same label, so the label cannot tell a guard which one is its own.
  auto second = registry.with([](LoginRequests& r) { return r.start("business-login-local-a"); });
  ASSERT_TRUE(second && *second && **second);
  std::optional<LoginAttempt> new_guard;
  new_guard.emplace(registry, ***second);

  // The old guard ends while the second attempt is active and must leave it registered. Clearing
  // the slot here would let a third login start beside a running one.
  old_guard.reset();
  EXPECT_TRUE(*registry.with([](LoginRequests& r) { return r.active.has_value(); }));
  // This guard belongs to the active attempt, so its end does free the slot.
  new_guard.reset();
  EXPECT_FALSE(*registry.with([](LoginRequests& r) { return r.active.has_value(); }));
}

TEST(BusinessLabels, UuidTextsAndWindowLabels) {
  const std::string lower = "0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1b";
  const std::string upper = "0F8E2C1A-9B3D-4E5F-8A7B-6C5D4E3F2A1B";
  EXPECT_TRUE(uuid_text(lower));
  EXPECT_TRUE(uuid_text(upper));
  // Length, hyphen places and hex digits all count, while letter case does not. The last three
  // refused texts keep the full 36 characters, so a length check alone would let them through: one
  // ends in "g", one has a shifted hyphen, and one has braces in place of digits.
  EXPECT_FALSE(uuid_text(lower.substr(1)));
  EXPECT_FALSE(uuid_text(lower + "0"));
  EXPECT_FALSE(uuid_text("0f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1g"));
  EXPECT_FALSE(uuid_text("0f8e2c1a-9b3d-4e5f-8a7b6-c5d4e3f2a1b"));
  EXPECT_FALSE(uuid_text("{f8e2c1a-9b3d-4e5f-8a7b-6c5d4e3f2a1}"));

  // A challenge and a request exclude each other, and with neither the plain label is used. The
  // identifier goes into the label with its case kept. It must be a UUID first, which keeps text
  // such as "../../etc" out of window labels.
  const struct {
    std::optional<std::string> challenge, request;
    std::optional<std::string> label;
  } cases[] = {
      {std::nullopt, std::nullopt, "business-login"},
      {upper, std::nullopt, "business-login-" + upper},
      {std::nullopt, lower, "business-login-local-" + lower},
      {lower, lower, std::nullopt},
      {"not-a-uuid", std::nullopt, std::nullopt},
      {std::nullopt, "../../etc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto label = business_window_label(c.challenge, c.request);
    if (c.label) {
      ASSERT_TRUE(label) << *c.label;
      EXPECT_EQ(*label, *c.label);
    } else {
      ASSERT_FALSE(label);
      EXPECT_EQ(label.error(), msg::kInvalidMerchantRequestId);
    }
  }
}

TEST(BusinessLabels, EntryPage) {
  const auto settings = merchant_settings();
  // The first argument says whether a bot is involved. Without one the page comes from the
  // settings, and default_page is set so that the merchant-host rule applies later.
  auto plain = resolve_business_login_page(false, std::nullopt, std::nullopt, settings);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->entry_url.str(), "https://login.merchant.velk.test/sup/login.jsp");
  EXPECT_TRUE(plain->default_page);

  // The build's page is used without a bot, even when the cloud sent another.
  auto with_site = resolve_business_login_page(false, "https://admin.shop.example/", "123", settings);
  ASSERT_TRUE(with_site);
  EXPECT_EQ(with_site->entry_url.str(), "https://login.merchant.velk.test/sup/login.jsp?siteId=123");

  // With a bot the supplied page is used as sent, query included. default_page is then false,
  // which selects the rule that keeps navigation off the merchant hosts.
  auto bot = resolve_business_login_page(true, "https://admin.shop.example/login?x=1", std::nullopt, settings);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->entry_url.str(), "https://admin.shop.example/login?x=1");
  EXPECT_FALSE(bot->default_page);

  const std::string prefix = "https://admin.shop.example/login?q=";
  // The limit covers the whole URL, so the filler is the maximum less the prefix and the text ends
  // exactly on it. That length is accepted, and the one with an extra "a" is refused.
  const std::string longest = prefix + std::string(kMaxLoginUrlBytes - prefix.size(), 'a');
  EXPECT_TRUE(resolve_business_login_page(true, longest, std::nullopt, settings));
  // A bot without a page is refused and does not fall back to the build's page. A plain http
  // address is refused too, not upgraded, and each of these inputs gives the same message.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>(longest + "a"),
        std::optional<std::string>("http://admin.shop.example/"), std::optional<std::string>("https://10.0.0.1/"),
        std::optional<std::string>("/relative"), std::optional<std::string>("https://u:p@admin.shop.example/")}) {
    auto refused = resolve_business_login_page(true, bad, std::nullopt, settings);
    ASSERT_FALSE(refused) << bad.value_or("<none>");
    EXPECT_EQ(refused.error(), msg::kNoMerchantLoginPage);
  }
}
