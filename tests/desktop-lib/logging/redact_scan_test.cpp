// The scans that let redaction skip ahead must never skip a match: every rule
// gives, on every text, exactly what the engine alone gives searching the
// whole text, and redact() with its byte-class shortcuts exactly what the
// eleven rules give one after the other.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/rules.h"

namespace velk::logging {
namespace {

// The rules one after the other, each searched by the engine alone.
std::string engine_only(std::string_view text) {
  std::string current(text);
  for (const Rule& rule : RULES) {
    if (auto next = apply_rule(rule, current, Search::engine_only)) current = std::move(*next);
  }
  return current;
}

// Every rule on `text` both ways, and the whole chain both ways; returns how
// many comparisons disagreed (each one reported).
int disagreements(std::string_view text) {
  int wrong = 0;
  for (std::size_t i = 0; i < RULES.size(); ++i) {
    const auto skipping = apply_rule(RULES[i], text);
    const auto plain = apply_rule(RULES[i], text, Search::engine_only);
    if (skipping != plain) {
      ++wrong;
      ADD_FAILURE() << "rule " << i + 1 << " on \"" << text << "\"\n  skipping:    "
                    << (skipping ? *skipping : "(unchanged)") << "\n  engine only: " << (plain ? *plain : "(unchanged)");
    }
  }
  const std::string expected = engine_only(text);
  if (redact(text) != expected) {
    ++wrong;
    ADD_FAILURE() << "redact on \"" << text << "\"\n  got:      " << redact(text) << "\n  expected: " << expected;
  }
  return wrong;
}

TEST(RedactScans, AgreeWithTheEngineWhereTheScansDecideAlone) {
  // Texts at the edges of each scan's reasoning: word boundaries against
  // non-ASCII neighbours, the caseless stand-ins U+212A (k) and U+017F (s),
  // separators with white space, quotes and non-ASCII between them and the
  // name, runs of exactly the minimum length, and text ends.
  const std::vector<std::string> texts = {
      // 1: the scheme, found backwards from "://".
      "\u212Aa://u:p@h", "é1https://u:p@h x", "x_https://u:p@h", "a://b://u:p@h", "://u:p@h", "s3://k:v@b",
      "https://a:b", "u:p@h https://x:y@z",
      // 2: "set-" before "cookie", with U+017F and U+212A.
      "\u017Fet-cookie: x", "SET-COOKIE=1", "coo\u212Aie: v", "xcookie: a", "set-xcookie: a", "cookie", "cookie :",
      "et-cookie: v",
      // 3 and 4: the scheme word after a boundary.
      "ébearer tok", "_bearer tok", "-bearer tok", "bearer\u00A0tok", "Bearerbearer x", "bearer", "Bearer ",
      "éBasic QWxhZGRpbjpvcGVu", "xBasic QWxhZGRpbjpvcGVu", "(Basic QWxhZGRpbjpvcGVu)", "Basic",
      // 5 and 6: names found backwards from their separator.
      "to\u212Aen = 'x'", "\u017Fecret: x", "api_key\u00A0=\u3000\"v\"", "token\"   : v", "token\" \" = v",
      "a.token-x=1", "x=token=abc", "=token=1", "password==x", "token\u212A=1", "\u212Atoken=1", "token=a token=b",
      "é token: v", "étoken: v", "token\xff=1", "\xfftoken=1", "token \xc2\x85: v", "'token': 'v'", "token':v",
      "my_key = \"a\" and x_key='b'", "tokens:", "secret :", "session_id=\"\"", "token='", "token=\"unterminated",
      "key=1 monkey=2 a-key=3", "PRIVATE-KEY=xyz", "Authorization: Bearer [redacted]",
      // 7: query parameters.
      "&&code=1", "?state=?code=2", "x?sig=&key=1", "?code", "&auth=#x",
      // 8: token prefixes after a boundary.
      "ésk-abcdefgh12", "_ghp_abcdefghijklmnopqrstuv", "-ghp_abcdefghijklmnopqrstuv", "xsk-abcdefgh12",
      "eyJ", "eyJa.b", "eyJa.b.", "ya29.", "AKIA0123456789ABCDEF", "ASIA0123456789ABCDE", "sk-abcdefgh",
      "gh_abcdefghijklmnopqrstuvwx", "github_pat_abcdefghijklmnopqrst", "xoxz-abcdefghij", "é\u212Ask-abcdefgh1",
      // 9: addresses found from "@".
      "a@b@example.com", "é.x@example.com", "@@a@example.com", "x@", "@example.com", "a@example.c", "a.@b.io",
      "%@b.io",
      // 10: whole hexadecimal words.
      std::string(31, 'a'), std::string(32, 'a'), "é" + std::string(32, 'b') + "é", "_" + std::string(32, 'c'),
      std::string(32, 'd') + "g", std::string(32, 'e') + "-x", "\u0660" + std::string(40, 'f') + "\u0660",
      std::string(33, '0') + "\xff", "\xff" + std::string(33, '1'), "x" + std::string(33, '2') + " " + std::string(32, '3'),
      // 11: random-looking runs of at least 20.
      "AbCdEfGhIjKlMnOpQrS1", "AbCdEfGhIjKlMnOpQr1", "é" + std::string("AbCdEfGhIjKlMnOpQrS1") + "é",
      "+=+=+=+=+=+=+=+=+=+=Ab1", "AbCdEfGhIj\u212AKlMnOpQrS1", "a1B" + std::string(30, '-'),
      "",
  };
  int wrong = 0;
  for (const auto& text : texts) wrong += disagreements(text);
  EXPECT_EQ(wrong, 0);
}

TEST(RedactScans, AgreeWithTheEngineAtEveryOffset) {
  // Some scans take the text 16 bytes or a run's length at a time; each
  // match must be found wherever it falls against those steps, after a space,
  // a word character or a non-ASCII one.
  const std::vector<std::string> probes = {
      "https://u:p@h", "cookie: v", "bearer tok", "Basic QWxhZGRpbjpvcGVu", "token = \"v\"", "token: v",
      "?code=1", "sk-abcdefgh", "ghp_abcdefghijklmnopqrst", "eyJa.b.c", "a@example.com",
      std::string(32, 'a'), "AbCdEfGhIjKlMnOpQrS1"};
  int wrong = 0;
  for (const auto& probe : probes) {
    for (const std::string filler : {" ", "x", "é"}) {
      std::string lead;
      for (int k = 0; k <= 40 && wrong < 5; ++k, lead += filler) wrong += disagreements(lead + probe + " end");
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(RedactScans, AgreeWithTheEngineOnSeededRuleDenseText) {
  // Lines glued from the pieces the rules and their scans look for, plus
  // invalid UTF-8, so that matches, near misses and separators crowd together.
  const std::vector<std::string> atoms = {
      "key", "_key", "-key", "token", "Token", "secret", "passwd", "pwd", "cookie", "Set-Cookie", "authorization",
      "credential", "session_id", "api-key", "=", ":", " ", "\t", "\"", "'", "&", "?", "#", ",", ";", "}", "]", "[",
      "@", ".", "/", "://", "https", "a:b@", "Bearer", "bearer ", "Basic ", "sk-", "sk_live_", "ghp_",
      "github_pat_", "glpat-", "xoxb-", "AKIA", "AIza", "ya29.", "npm_", "hf_", "eyJ", "eyJa.b.",
      "0123456789abcdef", "ABCDEF0123456789", "AbC1", "x", "_", "-", "+", "%", "\u212A", "\u017F", "é", "\u00A0",
      "\u3000", "\u0085", "\u0660", "中", "\U0001F600", "code=", "?code=", "&sig=", "mail.example.com", "e@x.io",
      "\xff", "\xc3", "\xe2\x84", "\xed\xa0\x80"};
  std::mt19937 random(20250304);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int wrong = 0;
  for (int line = 0; line < 3000 && wrong < 5; ++line) {
    std::string text;
    const std::size_t pieces = 1 + below(40);
    for (std::size_t k = 0; k < pieces; ++k) {
      if (below(10) == 0) {
        for (std::size_t n = 15 + below(25); n > 0; --n) text += "ABCDEFabcdef0123456789xyzXYZ_-+="[below(32)];
      } else {
        text += atoms[below(atoms.size())];
      }
    }
    wrong += disagreements(text);
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace velk::logging
