#include "velk/base/url.h"

#include <gtest/gtest.h>

namespace velk {
namespace {

// Each hostile input is either refused (expected href empty) or read exactly
// as a browser's URL parser reads it: the href encodes scheme, credentials,
// host, port and path in their browser-normalised form.
struct Case {
  std::string_view input;
  std::string_view href;  // empty: must be rejected
  std::string_view host = {};
  std::string_view userinfo = {};
};

TEST(Url, HostileInputsAreRejectedOrReadAsABrowserReadsThem) {
  const Case cases[] = {
      // Credentials before the host.
      {"https://user:pass@example.com/", "https://user:pass@example.com/", "example.com", "user:pass"},
      {"https://trusted.example@evil.example/", "https://trusted.example@evil.example/",
       "evil.example", "trusted.example"},
      {"https://a@trusted.example@evil.example/", ""},  // GLib and browsers split at different "@"
      {"https://user:@example.com/", "https://user@example.com/", "example.com", "user"},
      {"https://@example.com/", "https://example.com/", "example.com", ""},
      {"https://us;er:pa:ss=@example.com/", "https://us%3Ber:pa%3Ass%3D@example.com/", "example.com",
       "us%3Ber:pa%3Ass%3D"},
      {"https://user@/x", ""},
      // Backslashes: a browser treats them as "/" in these schemes.
      {"https://evil.example\\@good.example/", ""},
      {"https://good.example\\evil.example/", ""},
      {"https://good.example/\\evil.example", ""},
      // Tabs, newlines, spaces and controls: a browser strips or encodes them.
      {"https://exa\tmple.com/", ""},
      {"https://example.com/a\nb", ""},
      {"https://example.com/\r", ""},
      {" https://example.com/", ""},
      {"https://example.com/a b", ""},
      {std::string_view("https://example.com/\0", 21), ""},
      // Percent-encoded dots are dot segments to a browser.
      {"https://example.com/a/%2e%2e/b", "https://example.com/b", "example.com"},
      {"https://example.com/a/%2E/b", "https://example.com/a/b", "example.com"},
      {"https://example.com/a/b/.%2e", "https://example.com/a/", "example.com"},
      {"https://example.com/a/%2e%2E%2fetc", "https://example.com/a/%2e%2E%2fetc", "example.com"},
      {"https://example.com/../../x/./y/..", "https://example.com/x/", "example.com"},
      {"https://ex%61mple.com/", ""},
      {"https://example.com/%zz", ""},
      // IPv4 forms: anything but canonical dotted decimal is a shorthand to a browser.
      {"http://127.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1/", ""},
      {"http://2130706433/", ""},
      {"http://127.1/", ""},
      {"http://0177.0.0.1/", ""},
      {"http://127.0.0.1./", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://foo.123/", ""},
      {"http://foo.0x/", ""},
      // IPv6 forms, in the browser's compressed serialisation.
      {"http://[::1]/", "http://[::1]/", "::1"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/", "::1"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/", "::ffff:7f00:1"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "2001:db8::1:0:0:1"},
      {"http://[fe80::1%25eth0]/", ""},
      {"http://[::1/", ""},
      {"http://[example.com]/", ""},
      {"http://::1/", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", ""},
      {"http://[::1]x/", ""},
      // Internationalised names: only valid punycode is taken, as it stands.
      {"https://b\xC3\xBC" "cher.example/", ""},
      {"https://fa\xC3\x9F.example/", ""},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://xn--a-ecp.ru/", ""},
      {"https://EXAMPLE.com/P", "https://example.com/P", "example.com"},
      // Trailing dots are part of the host (a different origin).
      {"https://example.com./", "https://example.com./", "example.com."},
      // Default ports written out are dropped; others kept.
      {"https://example.com:443/", "https://example.com/", "example.com"},
      {"http://example.com:80/", "http://example.com/", "example.com"},
      {"https://example.com:0443/", "https://example.com/", "example.com"},
      {"https://example.com:80/", "https://example.com:80/", "example.com"},
      {"ws://example.com:80/", "ws://example.com/", "example.com"},
      {"https://example.com:/", "https://example.com/", "example.com"},
      {"https://example.com:65536/", ""},
      {"https://example.com:44a/", ""},
      // Schemes without a host.
      {"javascript:alert(1)", "javascript:alert(1)", ""},
      {"JavaScript:alert(1)", "javascript:alert(1)", ""},
      {"javascript://%0aalert(1)", ""},
      {"data:text/plain,hello", "data:text/plain,hello", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"about:srcdoc", "about:srcdoc", ""},
      {"about:blank", "about:blank", ""},
      {"file:///etc/passwd", ""},
      // Special schemes need "//" and a host.
      {"https:example.com", ""},
      {"https:/example.com", ""},
      {"https:///example.com", ""},
      {"//example.com/", ""},
      {"example.com", ""},
      {"", ""},
      // Other schemes keep host case in a browser, so upper case is refused.
      {"velk-app://local/index.html", "velk-app://local/index.html", "local"},
      {"velk-app://Local/", ""},
      // Query and fragment.
      {"https://example.com?q='x'", "https://example.com/?q=%27x%27", "example.com"},
      {"https://example.com/#a#b", "https://example.com/#a#b", "example.com"},
      {"https://example.com/?", "https://example.com/?", "example.com"},
      {"https://example.com/[x]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    auto url = Url::parse(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << url->str();
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->str(), c.href);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->userinfo(), c.userinfo);
    // The normalised form is a fixed point.
    auto again = Url::parse(url->str());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->str(), url->str());
  }
}

TEST(Url, PartsOriginPortAndHostKind) {
  auto u = Url::parse("HTTPS://Example.COM:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->effective_port(), 8443);
  EXPECT_EQ(u->path(), "/a/b");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "frag");
  EXPECT_EQ(u->origin(), "https://example.com:8443");
  EXPECT_EQ(u->without_fragment().str(), "https://example.com:8443/a/b?x=1");
  EXPECT_FALSE(u->without_fragment().fragment());

  struct {
    std::string_view in, origin;
    int port;
    HostKind kind;
  } rows[] = {
      {"https://example.com", "https://example.com", 443, HostKind::name},
      {"http://127.0.0.1:47443/x", "http://127.0.0.1:47443", 47443, HostKind::ipv4},
      {"https://[::1]/", "https://[::1]", 443, HostKind::ipv6},
      {"about:srcdoc", "null", -1, HostKind::name},
      {"velk-app://local/", "velk-app://local", -1, HostKind::name},
  };
  for (const auto& r : rows) {
    auto url = Url::parse(r.in);
    ASSERT_TRUE(url) << r.in;
    EXPECT_EQ(url->origin(), r.origin) << r.in;
    EXPECT_EQ(url->effective_port(), r.port) << r.in;
    EXPECT_EQ(url->host_kind(), r.kind) << r.in;
  }
  EXPECT_FALSE(Url::parse("https://example.com")->port());
  EXPECT_EQ(*Url::parse("https://example.com"), *Url::parse("https://EXAMPLE.com:443/"));
}

TEST(Url, JoinResolvesReferencesAndRejectsWhatAParseWould) {
  auto base = Url::parse("https://example.com/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct {
    std::string_view ref, out;  // out empty: nullopt
  } rows[] = {
      {"d", "https://example.com/a/b/d"},
      {"../d", "https://example.com/a/d"},
      {"%2e%2e/%2e%2e/x", "https://example.com/x"},
      {"../../../../x", "https://example.com/x"},
      {"/x?y", "https://example.com/x?y"},
      {"?z", "https://example.com/a/b/c?z"},
      {"#g", "https://example.com/a/b/c?q#g"},
      {"", "https://example.com/a/b/c?q"},
      {"//other.example/y", "https://other.example/y"},
      {"https://evil.example:443", "https://evil.example/"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"/\\evil.example", ""},
      {"\\\\evil.example", ""},
      {" /x", ""},
      {"/x\ty", ""},
      {"https:foo", ""},
      {"//a@b@evil.example/", ""},
      {"//0x7f.1/", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.ref));
    auto joined = base->join(r.ref);
    if (r.out.empty()) {
      EXPECT_FALSE(joined) << joined->str();
    } else {
      ASSERT_TRUE(joined);
      EXPECT_EQ(joined->str(), r.out);
    }
  }

  auto opaque = Url::parse("about:blank");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->join("x"));
  EXPECT_EQ(opaque->join("#top")->str(), "about:blank#top");
  EXPECT_EQ(opaque->join("https://example.com/")->str(), "https://example.com/");
}

TEST(Url, PercentAndFormEncoding) {
  EXPECT_EQ(percent_encode("aZ09-._~ /?&=+%\xC3\xBC"), "aZ09-._~%20%2F%3F%26%3D%2B%25%C3%BC");
  EXPECT_EQ(form_encode({{"redirect uri", "http://127.0.0.1:5/cb?a=b&c"}, {"x", "~*"}}),
            "redirect+uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fa%3Db%26c&x=%7E*");
  EXPECT_EQ(form_encode({}), "");

  EXPECT_EQ(percent_decode("a%20b+c%2b"), "a b+c+");
  EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
  EXPECT_EQ(percent_decode("%C3%bc"), "\xC3\xBC");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  for (std::string_view bad : {"%", "%4", "%zz", "a%g0", "%%41"}) EXPECT_FALSE(percent_decode(bad)) << bad;
  // Round trip of arbitrary bytes.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Random splices of URL pieces: whatever is accepted must re-parse to itself,
// and joining must keep that property too.
TEST(Url, AcceptedFormsAreFixedPointsUnderRandomInput) {
  const std::string_view pieces[] = {"https://", "http://", "ws:", "velk-app://", "about:", "//", "/",
                                     "..", ".", "%2e", "%2E", "@", ":", "443", "80", "[", "]", "::1",
                                     "?", "#", "a", "B", "xn--", "-", "0x7f", "127.0.0.1", "'", "%41",
                                     "%", ";", "=", "~", "\\", " ", "\t", "\xC3\xBC", "user", "host."};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
  auto base = Url::parse("https://example.com/a/b?q");
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int n = 1 + next() % 8;
    for (int k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
    if (auto url = Url::parse(text)) {
      ++accepted;
      auto again = Url::parse(url->str());
      ASSERT_TRUE(again) << text << " -> " << url->str();
      EXPECT_EQ(again->str(), url->str()) << text;
    }
    if (auto joined = base->join(text)) {
      auto again = Url::parse(joined->str());
      ASSERT_TRUE(again) << text << " -> " << joined->str();
      EXPECT_EQ(again->str(), joined->str()) << text;
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace velk
