// Redaction of realistic secrets, and of text that must come through intact.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "logging/rules.h"

namespace velk::logging {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

void expect_redacted(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact(c.input), c.expected);
  }
}

TEST(Redact, CredentialsInUrls) {
  expect_redacted({
      {"GET https://alice:s3cr3t@api.example.com/v1", "GET https://[redacted]@api.example.com/v1"},
      {"proxy socks5h://user:pa:ss@127.0.0.1:1080 up", "proxy socks5h://[redacted]@127.0.0.1:1080 up"},
      {"DB=POSTGRES://svc:Xy@db.internal/app", "DB=POSTGRES://[redacted]@db.internal/app"},
      // No user:password before the host: nothing to hide.
      {"see https://example.com/a:b@c", "see https://example.com/a:b@c"},
      {"https://example.com:8443/path", "https://example.com:8443/path"},
  });
}

TEST(Redact, CookieHeadersToEndOfLine) {
  expect_redacted({
      {"Set-Cookie: session=abc; Path=/; HttpOnly\nnext line", "Set-Cookie: [redacted]\nnext line"},
      {"cookie=velk_session=Zm9v", "cookie=[redacted]"},
      {"COOKIE :  a=b\r\nrest", "COOKIE :  [redacted]\r\nrest"},
      // Everything after the header on that line goes, URL credentials included.
      {"curl -H 'Cookie: a=b' https://u:p@h.example/x", "curl -H 'Cookie: [redacted]"},
      {"no cookie here", "no cookie here"},
  });
}

TEST(Redact, BearerAndBasicCredentialsKeepTheirScheme) {
  expect_redacted({
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bearer [redacted]"},
      {R"({"authorization":"bearer abc123","x":1})", R"({"authorization":"bearer [redacted]","x":1})"},
      {"authorization: Basic dXNlcjpwYXNzd29yZA==", "authorization: Basic [redacted]"},
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ== end", "Basic [redacted] end"},
      // Basic needs its capital and 12 or more Base64 characters.
      {"Basic abc123", "Basic abc123"},
      {"basic dXNlcjpwYXNz", "basic dXNlcjpwYXNz"},
      // Word boundaries and white space are Unicode-aware.
      {"ébearer abc", "ébearer abc"},
      {"Bearer\u00A0tok", "Bearer [redacted]"},
  });
}

TEST(Redact, ValuesOfSecretNamedKeys) {
  expect_redacted({
      {R"(api_key = "sk abc def")", "api_key = [redacted]"},
      {"client_secret='p@ss word' next", "client_secret=[redacted] next"},
      {R"(password="")", "password=[redacted]"},
      {R"({"apiKey":"AbC123xyz","model":"gpt-4o"})", R"({"apiKey":"[redacted]","model":"gpt-4o"})"},
      {R"({"session_id": 12345, "n": 2})", R"({"session_id": [redacted], "n": 2})"},
      {"token=abc123&user=bob", "token=[redacted]&user=bob"},
      {"x-api-key: k-1234", "x-api-key: [redacted]"},
      {"refresh_token: abc}", "refresh_token: [redacted]}"},
      {"my_key: value1 and PRIVATE-KEY=xyz", "my_key: [redacted] and PRIVATE-KEY=[redacted]"},
      {"credentials.json: [a]", "credentials.json: [a]"},
      // Not secret names: "key" must follow "_" or "-", words merely containing it stay.
      {"monkey: banana keyboard=qwerty", "monkey: banana keyboard=qwerty"},
      {R"({"x-pellar-account-id":"12345"})", R"({"x-pellar-account-id":"12345"})"},
  });
}

TEST(Redact, OAuthAndSigningQueryParameters) {
  expect_redacted({
      {"GET /callback?code=4/0AeaY&state=Xy9&scope=openid",
       "GET /callback?code=[redacted]&state=[redacted]&scope=openid"},
      {"?page=2&sig=a1&signature=b2&key=c3&auth=d4&code_verifier=e5#frag",
       "?page=2&sig=[redacted]&signature=[redacted]&key=[redacted]&auth=[redacted]&code_verifier=[redacted]#frag"},
      {"?stateful=1&keys=2&code", "?stateful=1&keys=2&code"},
  });
}

TEST(Redact, WellKnownTokenFormats) {
  const std::vector<std::string> tokens = {
      "sk-proj-AbCdEfGh12345678",
      "sk-ant-api03-abcdefgh",
      "sk_live_4eC39HqLyjWDarjtT1zdp7dc",
      "rk_test_abcdefgh",
      "ghp_" + std::string(36, 'a'),
      "github_pat_11ABCDEFG_" + std::string(20, 'x'),
      "glpat-" + std::string(20, 'x'),
      "xoxb-1234567890-abcdefghij",
      "xapp-1-A0123456789",
      "AKIAIOSFODNN7EXAMPLE",
      "ASIA0123456789ABCDEF",
      "AIza" + std::string(35, 'b'),
      "ya29.a0AfH6SMBx",
      "npm_" + std::string(36, 'c'),
      "hf_" + std::string(30, 'd'),
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl",
  };
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(redact("using " + token + " now"), "using [redacted] now");
  }
  expect_redacted({
      {"sk-short and risk-assessment-2024", "sk-short and risk-assessment-2024"},
      {"ghp_tooShort1", "ghp_tooShort1"},
      {"AKIA0123456789ABCDE", "AKIA0123456789ABCDE"},
  });
}

TEST(Redact, EmailAddresses) {
  expect_redacted({
      {"contact alice.smith+logs@mail.example.co.uk today", "contact [email] today"},
      {"<bob@example.com>", "<[email]>"},
      {"user@localhost and a@b.c", "user@localhost and a@b.c"},
  });
}

TEST(Redact, LongHexadecimalWords) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  expect_redacted({
      {("id " + hex32 + " end").c_str(), "id [redacted] end"},
      {"ID 0123456789ABCDEF0123456789ABCDEF", "ID [redacted]"},
      {R"({"accountId":"5f0c3e1a9b7d4c2e8f6a1b3c5d7e9f01"})", R"({"accountId":"[redacted]"})"},
      {("sha256=" + hex32 + hex32).c_str(), "sha256=[redacted]"},
      // 31 digits, or hex inside a longer word, stay.
      {("id " + hex32.substr(1) + " end").c_str(), ("id " + hex32.substr(1) + " end").c_str()},
      {"x0123456789abcdef0123456789abcdef", "x0123456789abcdef0123456789abcdef"},
  });
}

TEST(Redact, RandomLookingRunsNeedAllThreeKindsOfCharacter) {
  expect_redacted({
      {"v: AbCdEfGhIjKlMnOpQrSt1", "v: [redacted]"},
      {"v=AbCdEfGhIjKlMnOpQrSt1&x", "[redacted]&x"},
      {"run Ab1-cd_ef+gh=ij-kl-mn end", "run [redacted] end"},
      {"abcdefghijklmnopqrst1 ABCDEFGHIJKLMNOPQRST1 AbCdEfGhIjKlMnOpQr1",
       "abcdefghijklmnopqrst1 ABCDEFGHIJKLMNOPQRST1 AbCdEfGhIjKlMnOpQr1"},
  });
}

TEST(Redact, OrdinaryLogLinesComeThroughIntact) {
  for (const char* text : {
           "[cloud-client] started version=1.0.11 platform=linux",
           "[desktop-mcp] worker status=ok elapsed_ms=12",
           "[desktop-mcp] worker exit_code=1 exit_hex=0x00000001",
           "[desktop-mcp] stdin failed kind=BrokenPipe os_code=Some(32)",
           "[desktop-transport] claim did not match offer",
           "[merchant-login] callback status=403 reason=merchant_permission:denied",
           "[merchant-login] callback failed connect=true timeout=false",
           "连接 Velk Bot 服务失败，请重试。",
           "",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact(text), text);
  }
}

TEST(Redact, InvalidUtf8DoesNotStopRedaction) {
  EXPECT_EQ(redact("\xff token=abc \xfe Bearer x\xc3"), "\xff token=[redacted] \xfe Bearer [redacted]\xc3");
  EXPECT_EQ(redact("\xed\xa0\x80 a@example.com"), "\xed\xa0\x80 [email]");
}

TEST(Redact, PathologicalInputEndsAndHidesWhatWasNotSearched) {
  // A name run with thousands of secret words drives the backtracking engine
  // into its limits; what it could not search must not come out in the clear,
  // and the call still returns.
  std::string text = "prefix ";
  while (text.size() < 200'000) text += "token.";
  text += " password=hunter2";
  const std::string out = redact(text);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out.substr(0, 40);
}

TEST(Redact, SecretWordShortcutSeesEveryCaseVariantThePatternsAccept) {
  // The secret-name rules are skipped for text without a secret word; that is
  // sound only if the shortcut knows every non-ASCII character that matches an
  // ASCII letter case-insensitively.
  const auto letters = Regex::compile("(?i)^[a-z]$");
  ASSERT_TRUE(letters);
  std::vector<Regex::Match> groups;
  std::vector<char32_t> variants;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string utf8;
    if (c < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    if (letters->find(utf8, 0, groups) == Regex::Outcome::found) variants.push_back(c);
  }
  EXPECT_EQ(variants, (std::vector<char32_t>{0x017F, 0x212A}));
  EXPECT_EQ(redact("to\u212Aen=abc1 \u017Fecret: x"), "to\u212Aen=[redacted] \u017Fecret: [redacted]");
  EXPECT_TRUE(has_secret_word("PASSWORD"));
  EXPECT_FALSE(has_secret_word("status=ok elapsed_ms=12"));
}

TEST(RuleTests, NamedValueKeepsABareSchemeWord) {
  struct T {
    const char* match;
    bool expected;
  };
  for (const T& t : std::vector<T>{
           {"Authorization: Bearer", false},
           {"authorization=basic", false},
           {R"(authorization":"BEARER)", false},
           {"token:'bearer", false},
           {"token=xbearer", true},
           {"token=abc", true},
           {"token: basics", true},
       }) {
    SCOPED_TRACE(t.match);
    EXPECT_EQ(named_value(t.match), t.expected);
  }
}

TEST(RuleTests, OpaqueAndAlways) {
  EXPECT_TRUE(opaque("aB3"));
  EXPECT_FALSE(opaque("abc123"));
  EXPECT_FALSE(opaque("ABC123"));
  EXPECT_FALSE(opaque("AbCdEf"));
  EXPECT_FALSE(opaque("ÄbÇ1"));  // only ASCII letters count
  EXPECT_TRUE(always(""));
}

TEST(Rules, AreElevenInOrderWithTheirTests) {
  ASSERT_EQ(RULES.size(), 11u);
  for (std::size_t i = 0; i < RULES.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const RuleTest expected = i == 5 ? named_value : i == 10 ? opaque : always;
    EXPECT_EQ(RULES[i].test, expected);
  }
  EXPECT_EQ(RULES[0].replacement, "${scheme}[redacted]@");
  EXPECT_EQ(RULES[8].replacement, "[email]");
  // Only the rule that matches changes the text; the others leave it alone.
  EXPECT_FALSE(apply_rule(RULES[0], "Bearer abc"));
  EXPECT_EQ(apply_rule(RULES[2], "Bearer abc"), "Bearer [redacted]");
}

TEST(Redact, ManyThreadsAtOnceAgree) {
  const std::vector<Case> cases = {
      {"Authorization: Bearer abc", "Authorization: Bearer [redacted]"},
      {"a@example.com token=1", "[email] token=[redacted]"},
      {"https://u:p@h.example/?code=9", "https://[redacted]@h.example/?code=[redacted]"},
  };
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const Case& c = cases[static_cast<std::size_t>(i + t) % cases.size()];
        if (redact(c.input) != c.expected) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace velk::logging
