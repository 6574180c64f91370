// Redaction: the rules, their tests and the search-and-replace loop.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

std::optional<Regex> Regex::compile(std::string_view pattern, bool anchored) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   compile_options | (anchored ? PCRE2_ANCHORED : 0u), &error, &offset, nullptr);
  if (!code) return std::nullopt;
  // Without JIT (for example where executable memory is refused) the
  // interpreter gives the same matches, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

Regex::Regex(pcre2_code* code) : code_(code) {
  uint32_t count = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
  groups_ = static_cast<int>(count);
}

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), groups_(std::exchange(other.groups_, 0)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (code_) pcre2_code_free(code_);
    code_ = std::exchange(other.code_, nullptr);
    groups_ = std::exchange(other.groups_, 0);
  }
  return *this;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(code_);
}

int Regex::group_count() const { return groups_; }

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
    if (upper && lower && digit) return true;
  }
  return false;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Each alternative of the secret-name pattern contains one of these words.
constexpr std::string_view secret_words[] = {"key",    "secret",        "token",      "passw",  "pwd",
                                             "cookie", "authorization", "credential", "session"};

constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";  // U+212A, caselessly "k"
constexpr std::string_view long_s = "\xC5\xBF";           // U+017F, caselessly "s"

// Where `word` (lower-case ASCII) ends when it starts at text[i] in one of the
// case variants a caseless pattern accepts, U+212A KELVIN SIGN for "k" and
// U+017F LONG S for "s" included; npos when it does not start there.
std::size_t caseless_at(std::string_view text, std::size_t i, std::string_view word) {
  for (const char w : word) {
    if (i >= text.size()) return npos;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool letter = w >= 'a' && w <= 'z';
    if (letter ? (c | 0x20) == static_cast<unsigned char>(w) : c == static_cast<unsigned char>(w)) {
      ++i;
    } else if (w == 'k' && text.substr(i, 3) == kelvin_sign) {
      i += 3;
    } else if (w == 's' && text.substr(i, 2) == long_s) {
      i += 2;
    } else {
      return npos;
    }
  }
  return i;
}

constexpr bool starts_like(unsigned char c, char w) {
  return (c | 0x20) == static_cast<unsigned char>(w) || (w == 'k' && c == 0xE2) || (w == 's' && c == 0xC5);
}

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

// For each byte, the secret words whose second letter it may be (never k or
// s, so never a byte of U+212A or U+017F).
struct SecondBytes {
  std::uint16_t words[256] = {};
  constexpr SecondBytes() {
    for (std::size_t w = 0; w < std::size(secret_words); ++w) {
      const char second = secret_words[w][1];
      words[static_cast<unsigned char>(second)] |= std::uint16_t(1u << w);
      words[static_cast<unsigned char>(second - 'a' + 'A')] |= std::uint16_t(1u << w);
    }
  }
};
constexpr SecondBytes second_bytes;

inline bool secret_word_at(std::string_view text, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  unsigned bits = first_bytes.words[c];
  if (!bits) return false;
  if (c < 0x80) bits &= i + 1 < text.size() ? second_bytes.words[static_cast<unsigned char>(text[i + 1])] : 0;
  for (; bits; bits &= bits - 1) {
    if (caseless_at(text, i, secret_words[std::countr_zero(bits)]) != npos) return true;
  }
  return false;
}

struct CharSet {
  bool in[256] = {};
  constexpr explicit CharSet(std::string_view chars) {
    for (const char c : chars) in[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};
constexpr CharSet hex_chars("0123456789abcdefABCDEF");
constexpr CharSet opaque_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-+=");
constexpr CharSet name_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-");
constexpr CharSet scheme_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+.-");
constexpr CharSet local_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._%+-");
constexpr CharSet ascii_word("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_");

// Whether a word boundary can lie before text[i], given that text[i] is a
// word character: yes, no, or unknown (a non-ASCII byte before it, whose
// Unicode class only the engine knows).
enum class Boundary { yes, no, unknown };
Boundary boundary_before(std::string_view text, std::size_t i) {
  if (i == 0) return Boundary::yes;
  const unsigned char c = static_cast<unsigned char>(text[i - 1]);
  if (c >= 0x80) return Boundary::unknown;
  return ascii_word.in[c] ? Boundary::no : Boundary::yes;
}
Boundary boundary_after(std::string_view text, std::size_t end) {
  if (end >= text.size()) return Boundary::yes;
  const unsigned char c = static_cast<unsigned char>(text[end]);
  if (c >= 0x80) return Boundary::unknown;
  return ascii_word.in[c] ? Boundary::no : Boundary::yes;
}

// The first of two bytes at or after `from`, sixteen bytes a step.
std::size_t find_either(std::string_view text, std::size_t from, char a, char b) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned hits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
    if (hits) return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == a || p[i] == b) return i;
  }
  return npos;
}

// The first run of at least `length` characters of `set` starting at or after
// `from` (a run cut at `from` counts from there), as [start, end); npos when
// there is none. Looks only at every length-th byte until one is in the set:
// a long enough run would have to hold it.
std::pair<std::size_t, std::size_t> long_run(std::string_view text, std::size_t from, const CharSet& set,
                                             std::size_t length) {
  std::size_t i = from;
  while (i + length <= text.size()) {
    const std::size_t probe = i + length - 1;
    if (!set(text[probe])) {
      i = probe + 1;
      continue;
    }
    std::size_t start = probe;
    while (start > i && set(text[start - 1])) --start;
    std::size_t end = probe + 1;
    while (end < text.size() && set(text[end])) ++end;
    if (end - start >= length) return {start, end};
    i = end;
  }
  return {npos, npos};
}

// Byte classes for text_features: one bit per character that some rule
// cannot match without.
enum : std::uint32_t {
  f_at = 1u << 0,
  f_colon = 1u << 1,
  f_slash = 1u << 2,
  f_equals = 1u << 3,
  f_question = 1u << 4,
  f_ampersand = 1u << 5,
  f_dot = 1u << 6,
  f_quote = 1u << 7,
  f_k = 1u << 8,  // k, K and the first byte of U+212A
  f_o = 1u << 9,
  f_b = 1u << 10,
  f_r = 1u << 11,
  f_capital_b = 1u << 12,
  f_hex = 1u << 13,
  f_opaque = 1u << 14,
};

struct Classes {
  std::uint32_t of[256] = {};
  constexpr Classes() {
    // Byte values, never a plain char's sign.
    auto at = [this](char c) -> std::uint32_t& { return of[static_cast<unsigned char>(c)]; };
    at('@') = f_at;
    at(':') = f_colon;
    at('/') = f_slash;
    at('=') = f_equals;
    at('?') = f_question;
    at('&') = f_ampersand;
    at('.') = f_dot;
    at('"') = at('\'') = f_quote;
    at('k') = at('K') = of[0xE2] = f_k;
    at('o') = at('O') = f_o;
    at('b') = f_b;
    at('B') = f_b | f_capital_b;
    at('r') = at('R') = f_r;
    for (unsigned c = 0; c < 256; ++c) {
      if (hex_chars.in[c]) of[c] |= f_hex;
      if (opaque_chars.in[c]) of[c] |= f_opaque;
    }
  }
};
constexpr Classes classes;

// ---- Lead scans, one per rule. Each returns the first position at or after
// `from` where the rule's pattern can match, never skipping one where it can.

// Rule 1: a match holds "://" after its scheme, the first ":" after its
// start, and the scheme is a run of scheme characters (non-ASCII bytes
// allowed for the caseless variants of k and s) ending right before it.
// After "://" come a user, ":", a password and "@", none of which holds "/",
// "@" or ASCII white space, nor the user a ":"; a "://" not followed so is
// passed over.
constexpr bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

bool credentials_follow(std::string_view text, std::size_t i) {
  auto part = [&](bool colon_ends) {
    const std::size_t begin = i;
    for (; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '/' || c == '@' || ascii_space(c) || (colon_ends && c == ':')) break;
    }
    return i > begin && i < text.size();
  };
  if (!part(true) || text[i] != ':') return false;
  ++i;
  return part(false) && text[i] == '@';
}

Lead url_credentials_lead(std::string_view text, std::size_t from) {
  for (std::size_t sep = from; (sep = text.find("://", sep)) != npos; ++sep) {
    if (!credentials_follow(text, sep + 3)) continue;
    std::size_t at = sep;
    while (at > from && (scheme_chars(text[at - 1]) || static_cast<unsigned char>(text[at - 1]) >= 0x80)) --at;
    return {at};
  }
  return {};
}

// Rule 2: a match starts with "cookie" or with "set-" (5 bytes with U+017F)
// right before it. Without U+212A in the text the search goes by the rarer
// "k".
Lead cookie_lead(std::string_view text, std::size_t from) {
  if (text.find(kelvin_sign, from) == npos) {
    for (std::size_t k = from; (k = find_either(text, k, 'k', 'K')) != npos; ++k) {
      if (k >= from + 3 && caseless_at(text, k - 3, "cookie") != npos) return {k >= from + 8 ? k - 8 : from};
    }
    return {};
  }
  for (std::size_t i = from; (i = find_either(text, i, 'c', 'C')) != npos; ++i) {
    if (caseless_at(text, i, "cookie") != npos) return {i >= from + 5 ? i - 5 : from};
  }
  return {};
}

// Rules 3 and 4: a match starts exactly at the scheme word, after a word
// boundary.
Lead bearer_lead(std::string_view text, std::size_t from) {
  for (std::size_t i = from; (i = find_either(text, i, 'b', 'B')) != npos; ++i) {
    if (boundary_before(text, i) != Boundary::no && caseless_at(text, i, "bearer") != npos) return {i};
  }
  return {};
}

Lead basic_lead(std::string_view text, std::size_t from) {
  for (std::size_t i = from; (i = text.find("Basic", i)) != npos; ++i) {
    if (boundary_before(text, i) != Boundary::no) return {i};
  }
  return {};
}

// Rules 5 and 6: the secret name of a match is a whole run of name characters
// (see linear_secret_name) that holds a secret word, and the separator after
// it leads to "=" (rule 5) or to an optional quote, white space and ":" or
// "=" (rule 6). Any non-ASCII byte counts as possible white space.
constexpr bool maybe_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c >= 0x80;
}

inline std::size_t name_char_ending_at(std::string_view text, std::size_t i) {
  if (i == 0) return 0;
  const unsigned char c = static_cast<unsigned char>(text[i - 1]);
  if (c < 0x80) return name_chars.in[c] ? 1 : 0;
  if (i >= 3 && text.substr(i - 3, 3) == kelvin_sign) return 3;
  if (i >= 2 && text.substr(i - 2, 2) == long_s) return 2;
  return 0;
}

// Found from the separators, which are rare, backwards: before ":" or "="
// comes white space (any non-ASCII byte may be some), before that an optional
// quote (rule 6), and before that the name's run. A separator is neither a
// name character nor white space, so each run has at most one separator after
// it and the runs come in order.
template <bool quoted_value>
Lead secret_name_lead(std::string_view text, std::size_t from) {
  for (std::size_t sep = from;; ++sep) {
    sep = quoted_value ? text.find('=', sep) : find_either(text, sep, '=', ':');
    if (sep == npos) return {};
    std::size_t stretch = sep;
    while (stretch > from && maybe_space(static_cast<unsigned char>(text[stretch - 1]))) --stretch;
    std::size_t start = stretch;
    if (!quoted_value && start > from && (text[start - 1] == '"' || text[start - 1] == '\'')) --start;
    // A run inside the stretch could only be made of U+212A and U+017F,
    // which spell no secret word. So the run ends where the stretch (or the
    // quote) begins, or goes on into the stretch from there, and its start
    // and its secret word are found walking back from there: no secret word
    // ends in k or s, so none reaches into the stretch.
    bool secret = false;
    for (std::size_t n; start > from && (n = name_char_ending_at(text, start)) != 0;) {
      start -= n;
      secret = secret || secret_word_at(text, start);
    }
    if (secret && name_char_ending_at(text, start) == 0) return {start};  // not a run begun before `from`
  }
}

// Rule 7: a match starts at "?" or "&".
Lead query_lead(std::string_view text, std::size_t from) {
  return {find_either(text, from, '?', '&')};
}

// Rule 8: a match starts at one of the token prefixes, after a word boundary.
bool token_prefix_at(std::string_view text, std::size_t i) {
  const std::string_view t = text.substr(i, 11);
  auto at = [&](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
  switch (t[0]) {
    case 's':
      return at(1) == 'k' && (at(2) == '-' || at(2) == '_');
    case 'r':
    case 'p':
      return at(1) == 'k' && at(2) == '_';
    case 'g':
      return (at(1) == 'h' && std::string_view("pousr").find(at(2)) != npos && at(2) != '\0' && at(3) == '_') ||
             t.starts_with("github_pat_") || t.starts_with("glpat-");
    case 'x':
      return (t.starts_with("xox") && std::string_view("abposr").find(at(3)) != npos && at(3) != '\0' &&
              at(4) == '-') ||
             t.starts_with("xapp-");
    case 'A':
      return t.starts_with("AKIA") || t.starts_with("ASIA") || t.starts_with("AIza");
    case 'y':
      return t.starts_with("ya29.");
    case 'n':
      return t.starts_with("npm_");
    case 'h':
      return t.starts_with("hf_");
    case 'e':
      return t.starts_with("eyJ");
    default:
      return false;
  }
}

// The first two bytes of the prefixes, as a bit per first letter: a prefix
// can start at i only when first_of[text[i]] & second_of[text[i + 1]].
struct TokenPairs {
  std::uint16_t first_of[256] = {};
  std::uint16_t second_of[256] = {};
  std::uint16_t after[256] = {};  // all bits where a word boundary may follow the byte
  constexpr TokenPairs() {
    constexpr std::string_view pairs[] = {"sk", "rk", "pk", "gh", "gi", "gl", "xo", "xa",
                                          "AK", "AS", "AI", "ya", "np", "hf", "ey"};
    constexpr std::string_view firsts = "srpgxAynhe";
    for (const auto pair : pairs) {
      const auto bit = std::uint16_t(1u << firsts.find(pair[0]));
      first_of[static_cast<unsigned char>(pair[0])] |= bit;
      second_of[static_cast<unsigned char>(pair[1])] |= bit;
    }
    for (unsigned c = 0; c < 256; ++c) after[c] = ascii_word.in[c] ? 0 : 0xFFFF;
  }
};
constexpr TokenPairs token_pairs;

#if defined(__SSE2__)
// One bit per byte of the 16 at p: whether it is an ASCII word character.
inline unsigned ascii_word_bits(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // x in [lo, lo + n) as one signed comparison: (x - lo - 128) < n - 128.
  auto in_range = [](__m128i x, char lo, char n) {
    return _mm_cmplt_epi8(_mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo + 128))),
                          _mm_set1_epi8(static_cast<char>(n - 128)));
  };
  const __m128i letter = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
  const __m128i digit = in_range(v, '0', 10);
  const __m128i underscore = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), underscore)));
}
#endif

Lead token_lead(std::string_view text, std::size_t from) {
  if (from >= text.size()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = from;
#if defined(__SSE2__)
  // Only the start of an ASCII word can start a prefix: take the word starts
  // of 16 bytes at once and test those alone.
  unsigned previous = from == 0 ? 0 : !token_pairs.after[p[from - 1]];
  for (; i + 17 <= text.size(); i += 16) {
    const unsigned word = ascii_word_bits(p + i);
    for (unsigned starts = word & ~((word << 1) | previous) & 0xFFFF; starts; starts &= starts - 1) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(starts));
      if ((token_pairs.first_of[p[at]] & token_pairs.second_of[p[at + 1]]) && token_prefix_at(text, at)) return {at};
    }
    previous = word >> 15;
  }
#endif
  unsigned before = i == 0 ? 0xFFFF : token_pairs.after[p[i - 1]];
  for (; i + 2 < text.size(); ++i) {
    const unsigned here = token_pairs.first_of[p[i]] & token_pairs.second_of[p[i + 1]] & before;
    before = token_pairs.after[p[i]];
    if (here && token_prefix_at(text, i)) return {i};
  }
  return {};
}

// Rule 9: the local part of an address is a run of local characters ending
// right before its "@", the first "@" after the match's start.
Lead email_lead(std::string_view text, std::size_t from) {
  for (std::size_t sign = from; (sign = text.find('@', sign)) != npos; ++sign) {
    std::size_t at = sign;
    while (at > from && local_chars(text[at - 1])) --at;
    if (at < sign) return {at};
  }
  return {};
}

// Rule 10, settled here where the characters around a run are ASCII: a match
// is a whole run of 32 or more hexadecimal digits with a word boundary on
// each side (inside a run there is none).
Lead hex_lead(std::string_view text, std::size_t from) {
  std::size_t i = from;
  if (i > 0 && hex_chars(text[i - 1])) {
    while (i < text.size() && hex_chars(text[i])) ++i;
  }
  for (;;) {
    const auto [start, end] = long_run(text, i, hex_chars, 32);
    if (start == npos) return {};
    i = end;
    const Boundary before = boundary_before(text, start), after = boundary_after(text, end);
    if (before == Boundary::no || after == Boundary::no) continue;
    if (before == Boundary::unknown || after == Boundary::unknown) return {start};
    return {start, end};
  }
}

// Rule 11, settled here: greedy and without boundaries, a match is the rest
// of a run of 20 or more random-looking characters.
Lead opaque_lead(std::string_view text, std::size_t from) {
  const auto [start, end] = long_run(text, from, opaque_chars, 20);
  return {start, end};
}

struct Definition {
  std::string pattern;
  std::string replacement;
  RuleTest test;
  LeadScan lead = nullptr;
  bool anchored = false;
  std::uint32_t needs_all = 0;
  std::uint32_t needs_any = 0;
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
       url_credentials_lead, false, f_at | f_colon | f_slash},
      {R"((?i)\b(?P<name>set-cookie|cookie)(?P<sep>\s*[:=]\s*)[^\r\n]+)", "${name}${sep}[redacted]", always,
       cookie_lead, false, f_k | f_o, f_colon | f_equals},
      {R"((?i)\b(?P<scheme>bearer)\s+[^\s\x22',;]+)", "${scheme} [redacted]", always, bearer_lead, true,
       f_b | f_r},
      {R"(\b(?P<scheme>Basic)\s+[A-Za-z0-9+/]{12,}={0,2})", "${scheme} [redacted]", always, basic_lead, true,
       f_capital_b},
      {R"((?i)(?P<name>)" + linear_name + R"()(?P<sep>\s*=\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'))",
       "${name}${sep}[redacted]", always, secret_name_lead<true>, true, f_equals | f_quote},
      {R"((?i)(?P<name>)" + linear_name + R"()(?P<sep>["']?\s*[:=]\s*["']?)[^\s"'&,;}\]\[][^\s"'&,;}\]]*)",
       "${name}${sep}[redacted]", named_value, secret_name_lead<false>, true, 0, f_colon | f_equals},
      {R"((?i)(?P<name>[?&](?:code|state|code_verifier|sig|signature|key|auth)=)[^&\s#\x22']+)",
       "${name}[redacted]", always, query_lead, false, f_equals, f_question | f_ampersand},
      {R"(\b(?:sk-[A-Za-z0-9_\-]{8,}|(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{8,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_\-]{20,}|xox[abposr]-[A-Za-z0-9\-]{10,}|xapp-[A-Za-z0-9\-]{10,}|(?:AKIA|ASIA)[A-Z0-9]{16}|AIza[0-9A-Za-z_\-]{35}|ya29\.[0-9A-Za-z_\-]+|npm_[A-Za-z0-9]{36}|hf_[A-Za-z0-9]{30,}|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*))",
       "[redacted]", always, token_lead, true},
      {R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}\b)", "[email]", always,
       email_lead, false, f_at | f_dot},
      {R"(\b[0-9a-fA-F]{32,}\b)", "[redacted]", always, hex_lead, true, f_hex},
      // Only a run's first character can start a match (greedy, and the
      // search resumes where a run ends), so the look-behind changes no result
      // and saves trying again from every character inside a run.
      {R"((?<![A-Za-z0-9_\-+=])[A-Za-z0-9_\-+=]{20,})", "[redacted]", opaque, opaque_lead, false, f_opaque},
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
    std::optional<Regex> anchored;
    if (d.anchored) {
      anchored = Regex::compile(d.pattern, true);
      if (!anchored) defective();
    }
    Rule rule{std::move(*regex), std::move(d.replacement), d.test, std::move(pieces), d.lead, std::move(anchored),
              d.needs_all, d.needs_any, 0};
    for (const auto& piece : rule.pieces) rule.adds |= text_features(piece.text);
    rules.push_back(std::move(rule));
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

bool has_secret_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (secret_word_at(text, i)) return true;
  }
  return false;
}

std::uint32_t text_features(std::string_view text) {
  // Four independent chains: the loop costs about a cycle a byte.
  std::uint32_t bits[4] = {};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    bits[0] |= classes.of[p[i]];
    bits[1] |= classes.of[p[i + 1]];
    bits[2] |= classes.of[p[i + 2]];
    bits[3] |= classes.of[p[i + 3]];
  }
  for (; i < text.size(); ++i) bits[0] |= classes.of[p[i]];
  return bits[0] | bits[1] | bits[2] | bits[3];
}

const std::vector<Rule>& Rules::get() const {
  static const std::vector<Rule> rules = build_rules();
  return rules;
}

std::optional<std::string> apply_rule(const Rule& rule, std::string_view text, Search search) {
  const bool skipping = search == Search::skipping && rule.lead;
  std::optional<std::string> out;
  thread_local std::vector<Regex::Match> groups;  // kept, so a search allocates nothing
  std::size_t offset = 0;
  std::size_t copied = 0;
  while (offset <= text.size()) {
    Regex::Outcome outcome;
    if (!skipping) {
      outcome = rule.regex.find(text, offset, groups);
    } else {
      const Lead lead = rule.lead(text, offset);
      if (lead.at == npos) break;
      if (lead.end != npos) {
        groups.assign(1, Regex::Match{lead.at, lead.end});
        outcome = Regex::Outcome::found;
      } else if (rule.anchored) {
        outcome = rule.anchored->find(text, lead.at, groups);
        if (outcome == Regex::Outcome::none) {
          // No match starts here; the scan goes on after this character.
          if (lead.at >= text.size()) break;
          offset = lead.at + char_length(text, lead.at);
          continue;
        }
      } else {
        outcome = rule.regex.find(text, lead.at, groups);
      }
    }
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
  // The classes of the input hold for every later text as well, once the
  // template's literal text is added: a rule's output is pieces of its input
  // and that literal.
  std::uint32_t features = text_features(text);
  for (const Rule& rule : RULES) {
    if ((features & rule.needs_all) != rule.needs_all || (rule.needs_any && !(features & rule.needs_any))) continue;
    if (auto next = apply_rule(rule, current)) {
      held = held == 0 ? 1 : 0;
      buffers[held] = std::move(*next);
      current = buffers[held];
      features |= rule.adds;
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
