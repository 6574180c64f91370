#pragma once
// The redaction rules: regular expressions on PCRE2 (UTF, Unicode properties,
// JIT), a replacement template each and a test that decides per match.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace velk::logging {

// A compiled pattern. Immutable after compilation and safe to search from
// several threads at once: the scratch state of a search is per thread.
class Regex {
 public:
  // nullopt when the pattern does not compile.
  static std::optional<Regex> compile(std::string_view pattern);

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  ~Regex();

  struct Match {
    std::size_t start;
    std::size_t end;
  };
  // The first match starting at or after `offset`; `groups` receives the span
  // of every group (start == npos for a group that took no part).
  // An engine failure (a resource limit) is reported as `failed`.
  enum class Outcome { found, none, failed };
  Outcome find(std::string_view subject, std::size_t offset, std::vector<Match>& groups) const;

  // The number of the named group, or nullopt.
  std::optional<int> group(std::string_view name) const;
  int group_count() const;

 private:
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  pcre2_real_code_8* code_ = nullptr;
};

using RuleTest = bool (*)(std::string_view matched);

struct Rule {
  Regex regex;
  // "${name}" stands for the text of the named group `name`.
  std::string replacement;
  RuleTest test;

  // The template, split once into literal text and group numbers.
  struct Piece {
    std::string text;
    int group = -1;  // -1: literal text
  };
  std::vector<Piece> pieces;
  // A cheap test that every text the pattern can match in passes (a word or
  // character each match must contain); a text that fails it is passed over
  // without searching. nullptr: always search.
  RuleTest may_match = nullptr;
};

// Whether the text holds one of the words every secret name contains, in any
// case variant the case-insensitive patterns accept (U+212A KELVIN SIGN for
// "k" and U+017F LONG S for "s" included).
bool has_secret_word(std::string_view text);

// Built on first use (the first caller builds, concurrent callers wait) and
// read-only afterwards.
class Rules {
 public:
  const std::vector<Rule>& get() const;
  const std::vector<Rule>& operator*() const { return get(); }
  const std::vector<Rule>* operator->() const { return &get(); }
  std::size_t size() const { return get().size(); }
  const Rule& operator[](std::size_t i) const { return get()[i]; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
};

inline constexpr Rules RULES{};

bool always(std::string_view matched);
// No when the value is only a scheme word ("bearer"/"basic" after a space,
// quote, colon or equals sign), so a header already redacted keeps its scheme.
bool named_value(std::string_view matched);
// Yes when the run mixes ASCII upper case, lower case and digits.
bool opaque(std::string_view matched);

// The text after one rule; nullopt when the rule changes nothing (no copy).
std::optional<std::string> apply_rule(const Rule& rule, std::string_view text);

}  // namespace velk::logging
