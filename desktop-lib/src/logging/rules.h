#pragma once
// The redaction rules: regular expressions on PCRE2 (UTF, Unicode properties,
// JIT), a replacement template each and a test that decides per match.
#include <cstddef>
#include <cstdint>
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
  // nullopt when the pattern does not compile. An anchored pattern matches
  // only at the offset it is given.
  static std::optional<Regex> compile(std::string_view pattern, bool anchored = false);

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
  explicit Regex(pcre2_real_code_8* code);
  pcre2_real_code_8* code_ = nullptr;
  int groups_ = 0;
};

using RuleTest = bool (*)(std::string_view matched);

// Where the next match of a rule can start, found by a plain scan of the text.
struct Lead {
  // No match starts in [from, at); npos: none starts at or after `from`.
  std::size_t at = std::string_view::npos;
  // Set when the scan settled the match itself: [at, end), no groups.
  std::size_t end = std::string_view::npos;
};
using LeadScan = Lead (*)(std::string_view text, std::size_t from);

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

  // Skipping ahead without the engine. `lead` names the first place a match
  // can start; the engine then searches from there, or, when `anchored` is
  // set, tries only there and the scan goes on after a miss. nullptr: the
  // engine searches the whole text.
  LeadScan lead = nullptr;
  std::optional<Regex> anchored;
  // Byte classes (see text_features) every text this rule can match in holds:
  // all of `needs_all` and, when set, one of `needs_any`.
  std::uint32_t needs_all = 0;
  std::uint32_t needs_any = 0;
  // The classes the template's literal text brings into a text.
  std::uint32_t adds = 0;
};

// The byte classes of a text, for skipping rules that cannot match in it.
std::uint32_t text_features(std::string_view text);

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

// How apply_rule looks for matches: skipping ahead with the rule's scans, as
// redact does, or with the engine alone over the whole text, the plain
// meaning of the rule that the scans must keep.
enum class Search { skipping, engine_only };

// The text after one rule; nullopt when the rule changes nothing (no copy).
std::optional<std::string> apply_rule(const Rule& rule, std::string_view text, Search search = Search::skipping);

}  // namespace velk::logging
