// Redaction: the rules, their tests and the search-and-replace loop.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "logging/logging.h"
#include "logging/rules.h"

namespace velk::logging {

namespace {

// Invalid UTF-8 in a message must not stop redaction: with MATCH_INVALID_UTF
// such bytes simply never match, and everything around them is still searched.
constexpr uint32_t compile_options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

// Scratch state of searches on this thread: match data large enough for every
// rule, and a JIT stack roomier than the 32 KiB default.
struct Scratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  uint32_t pairs = 0;

  ~Scratch() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
    if (stack) pcre2_jit_stack_free(stack);
  }

  bool ready(uint32_t needed) {
    if (!context) {
      context = pcre2_match_context_create(nullptr);
      stack = pcre2_jit_stack_create(64 * 1024, 4 * 1024 * 1024, nullptr);
      if (!context || !stack) return false;
      pcre2_jit_stack_assign(context, nullptr, stack);
    }
    if (pairs < needed) {
      if (data) pcre2_match_data_free(data);
      data = pcre2_match_data_create(needed, nullptr);
      pairs = data ? needed : 0;
    }
    return data != nullptr;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   compile_options, &error, &offset, nullptr);
  if (!code) return std::nullopt;
  // Without JIT (for example where executable memory is refused) the
  // interpreter gives the same matches, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (code_) pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
  }
  return *this;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(code_);
}

int Regex::group_count() const {
  uint32_t count = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
  return static_cast<int>(count);
}

std::optional<int> Regex::group(std::string_view name) const {
  const std::string n(name);
  const int number = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (number < 0) return std::nullopt;
  return number;
}

Regex::Outcome Regex::find(std::string_view subject, std::size_t offset, std::vector<Match>& groups) const {
  Scratch& s = scratch();
  const uint32_t pairs = static_cast<uint32_t>(group_count()) + 1;
  if (!s.ready(pairs)) return Outcome::failed;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                       s.data, s.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                     PCRE2_NO_JIT, s.data, s.context);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::none;
  if (rc < 0) return Outcome::failed;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  groups.resize(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    const bool set = i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET;
    groups[i] = set ? Match{ov[2 * i], ov[2 * i + 1]} : Match{std::string_view::npos, std::string_view::npos};
  }
  return Outcome::found;
}

bool always(std::string_view) { return true; }

bool named_value(std::string_view matched) {
  std::string lower(matched);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {std::string_view("bearer"), std::string_view("basic")}) {
    if (lower.size() > word.size() && lower.ends_with(word)) {
      const char before = lower[lower.size() - word.size() - 1];
      if (before == ' ' || before == '"' || before == '\'' || before == ':' || before == '=') return false;
    }
  }
  return true;
}

bool opaque(std::string_view matched) {
  bool upper = false, lower = false, digit = false;
  for (char c : matched) {
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  return upper && lower && digit;
}

namespace {

// Each alternative of the secret-name pattern contains one of these words.
constexpr std::string_view secret_words[] = {"key",    "secret",        "token",      "passw",  "pwd",
                                             "cookie", "authorization", "credential", "session"};

// Where `word` (lower-case ASCII) ends when it starts at text[i] in one of the
// case variants a caseless pattern accepts, U+212A KELVIN SIGN for "k" and
// U+017F LONG S for "s" included; npos when it does not start there.
std::size_t caseless_at(std::string_view text, std::size_t i, std::string_view word) {
  for (const char w : word) {
    if (i >= text.size()) return std::string_view::npos;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool letter = w >= 'a' && w <= 'z';
    if (letter ? (c | 0x20) == static_cast<unsigned char>(w) : c == static_cast<unsigned char>(w)) {
      ++i;
    } else if (w == 'k' && text.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (w == 's' && text.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return std::string_view::npos;
    }
  }
  return i;
}

constexpr bool starts_like(unsigned char c, char w) {
  return (c | 0x20) == static_cast<unsigned char>(w) || (w == 'k' && c == 0xE2) || (w == 's' && c == 0xC5);
}

bool contains_caseless(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_like(static_cast<unsigned char>(text[i]), word[0]) && caseless_at(text, i, word) != text.npos) {
      return true;
    }
  }
  return false;
}

struct CharSet {
  bool in[256] = {};
  constexpr explicit CharSet(std::string_view chars) {
    for (const char c : chars) in[static_cast<unsigned char>(c)] = true;
  }
};
constexpr CharSet hex_chars("0123456789abcdefABCDEF");
constexpr CharSet opaque_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=");

// Whether the text holds `length` characters of the set in a row.
bool has_run(std::string_view text, const CharSet& set, std::size_t length) {
  std::size_t run = 0;
  for (const char c : text) {
    run = set.in[static_cast<unsigned char>(c)] ? run + 1 : 0;
    if (run >= length) return true;
  }
  return false;
}

struct Definition {
  std::string pattern;
  std::string replacement;
  RuleTest test;
  RuleTest may_match = nullptr;
};

// The secret-name pattern as rules 5 and 6 run it: the same matches as the
// plain one there, but in linear time. A secret name is all name characters
// ([A-Za-z0-9_.\-]) and what follows it in both rules starts with a character
// that is not one, so a match's name is always a whole run of name
// characters: from inside a run the same match also works one character
// earlier, and a search never resumes inside a run (a match ends on a quote or
// before a character the value may not hold). Hence: start only where a run
// starts, look ahead for a secret word inside the run, and take the run
// possessively instead of backtracking over every split of it.
constexpr std::string_view linear_secret_name =
    R"((?<![A-Za-z0-9_.\-])(?=[A-Za-z0-9_.\-]*?(?:api[_\-]?key|apikey|[_\-]key\b|secret|token|password|passwd|pwd|cookie|authorization|credential|private[_\-]?key|access[_\-]?key|session[_\-]?id))[A-Za-z0-9_.\-]++)";

std::vector<Definition> definitions() {
  const std::string linear_name(linear_secret_name);
  return {
      {R"((?i)\b(?P<scheme>[a-z][a-z0-9+.\-]*://)[^\s/:@]+:[^\s/@]+@)", "${scheme}[redacted]@", always,
       [](std::string_view t) { return t.find("://") != t.npos; }},
      {R"((?i)\b(?P<name>set-cookie|cookie)(?P<sep>\s*[:=]\s*)[^\r\n]+)", "${name}${sep}[redacted]", always,
       [](std::string_view t) { return contains_caseless(t, "cookie"); }},
      {R"((?i)\b(?P<scheme>bearer)\s+[^\s\x22',;]+)", "${scheme} [redacted]", always,
       [](std::string_view t) { return contains_caseless(t, "bearer"); }},
      {R"(\b(?P<scheme>Basic)\s+[A-Za-z0-9+/]{12,}={0,2})", "${scheme} [redacted]", always,
       [](std::string_view t) { return t.find("Basic") != t.npos; }},
      {R"((?i)(?P<name>)" + linear_name + R"()(?P<sep>\s*=\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'))",
       "${name}${sep}[redacted]", always, has_secret_word},
      {R"((?i)(?P<name>)" + linear_name + R"()(?P<sep>["']?\s*[:=]\s*["']?)[^\s"'&,;}\]\[][^\s"'&,;}\]]*)",
       "${name}${sep}[redacted]", named_value, has_secret_word},
      {R"((?i)(?P<name>[?&](?:code|state|code_verifier|sig|signature|key|auth)=)[^&\s#\x22']+)",
       "${name}[redacted]", always,
       [](std::string_view t) { return t.find('=') != t.npos && t.find_first_of("?&") != t.npos; }},
      {R"(\b(?:sk-[A-Za-z0-9_\-]{8,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{8,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,}|xox[abposr]-[A-Za-z0-9\-]{10,}|xapp-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[0-9A-Za-z_\-]{35}|ya29\.[0-9A-Za-z_\-]+|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*))",
       "[redacted]", always},
      {R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b)", "[email]", always,
       [](std::string_view t) { return t.find('@') != t.npos; }},
      {R"(\b[0-9a-fA-F]{32,}\b)", "[redacted]", always, [](std::string_view t) { return has_run(t, hex_chars, 32); }},
      // Only a run's first character can start a match (greedy, and the
      // search resumes where a run ends), so the look-behind changes no result
      // and saves trying again from every character inside a run.
      {R"((?<![A-Za-z0-9_\-+=])[A-Za-z0-9_\-+=]{20,})", "[redacted]", opaque,
       [](std::string_view t) { return has_run(t, opaque_chars, 20); }},
  };
}

[[noreturn]] void defective() {
  std::fputs("a redaction pattern compiles\n", stderr);
  std::abort();
}

std::vector<Rule::Piece> split_template(const Regex& regex, std::string_view text) {
  std::vector<Rule::Piece> pieces;
  std::string literal;
  while (!text.empty()) {
    const std::size_t open = text.find("${");
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) {
      literal += text;
      break;
    }
    literal += text.substr(0, open);
    const auto number = regex.group(text.substr(open + 2, close - open - 2));
    if (!number) defective();
    if (!literal.empty()) pieces.push_back({std::move(literal), -1});
    literal.clear();
    pieces.push_back({{}, *number});
    text.remove_prefix(close + 1);
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  return pieces;
}

std::vector<Rule> build_rules() {
  std::vector<Rule> rules;
  for (auto& d : definitions()) {
    auto regex = Regex::compile(d.pattern);
    if (!regex) defective();
    auto pieces = split_template(*regex, d.replacement);
    rules.push_back(Rule{std::move(*regex), std::move(d.replacement), d.test, std::move(pieces), d.may_match});
  }
  return rules;
}

constexpr std::string_view redacted = "[redacted]";

// Length of the UTF-8 sequence starting at `i` (at least 1), so an empty
// match never splits a character.
std::size_t char_length(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  std::size_t len = 1;
  while (len < n && i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
  return len;
}

}  // namespace

namespace {

// For each byte, the secret words that may start with it (one bit each).
struct FirstBytes {
  std::uint16_t words[256] = {};
  constexpr FirstBytes() {
    for (std::size_t w = 0; w < std::size(secret_words); ++w) {
      for (unsigned c = 0; c < 256; ++c) {
        if (starts_like(static_cast<unsigned char>(c), secret_words[w][0])) words[c] |= std::uint16_t(1u << w);
      }
    }
  }
};
constexpr FirstBytes first_bytes;

}  // namespace

bool has_secret_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (unsigned bits = first_bytes.words[static_cast<unsigned char>(text[i])]; bits; bits &= bits - 1) {
      if (caseless_at(text, i, secret_words[std::countr_zero(bits)]) != text.npos) return true;
    }
  }
  return false;
}

const std::vector<Rule>& Rules::get() const {
  static const std::vector<Rule> rules = build_rules();
  return rules;
}

std::optional<std::string> apply_rule(const Rule& rule, std::string_view text) {
  std::optional<std::string> out;
  std::vector<Regex::Match> groups;
  if (rule.may_match && !rule.may_match(text)) return out;
  std::size_t offset = 0;
  std::size_t copied = 0;
  while (offset <= text.size()) {
    const auto outcome = rule.regex.find(text, offset, groups);
    if (outcome == Regex::Outcome::none) break;
    if (outcome == Regex::Outcome::failed) {
      // The engine gave up (a resource limit): the rest of the text was not
      // searched, so it cannot be passed on as if it had been.
      if (!out) out.emplace();
      out->append(text.substr(copied, offset - copied));
      out->append(redacted);
      return out;
    }
    const auto [start, end] = groups[0];
    if (rule.test(text.substr(start, end - start))) {
      if (!out) {
        out.emplace();
        out->reserve(text.size() + 16);
      }
      out->append(text.substr(copied, start - copied));
      for (const auto& piece : rule.pieces) {
        if (piece.group < 0) {
          out->append(piece.text);
        } else if (const auto g = groups[static_cast<std::size_t>(piece.group)]; g.start != std::string_view::npos) {
          out->append(text.substr(g.start, g.end - g.start));
        }
      }
      copied = end;
    }
    if (end == start) {
      if (end >= text.size()) break;
      offset = end + char_length(text, end);
    } else {
      offset = end;
    }
  }
  if (out) out->append(text.substr(copied));
  return out;
}

std::string redact(std::string_view text) {
  // Two buffers taking turns: a rule reads the output of the one before and
  // only a rule that changes something builds a new text.
  std::string buffers[2];
  int held = -1;
  std::string_view current = text;
  for (const Rule& rule : RULES) {
    if (auto next = apply_rule(rule, current)) {
      held = held == 0 ? 1 : 0;
      buffers[held] = std::move(*next);
      current = buffers[held];
    }
  }
  return held < 0 ? std::string(text) : std::move(buffers[held]);
}

std::string scrub(std::string_view text, std::optional<std::string_view> home) {
  std::string out = redact(text);
  if (!home || home->empty() || out.find(*home) == std::string::npos) return out;
  std::string replaced;
  replaced.reserve(out.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = out.find(*home, at)) != std::string::npos; at = hit + home->size()) {
    replaced.append(out, at, hit - at);
    replaced.push_back('~');
  }
  replaced.append(out, at, std::string::npos);
  return replaced;
}

}  // namespace velk::logging
