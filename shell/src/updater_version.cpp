/*
 * Parses and orders versions of the semantic versioning form and names the platform that updates
 * are looked up for. parse_version splits the text into three numbers, pre-release and build
 * identifiers and rejects malformed input, so compare works on valid parts and needs no error
 * result. newer_release, the default rule in Updater::build, rests on compare.
 */
#include <charconv>
#include <sys/utsname.h>

#include "velk/shell/updater.h"

namespace velk::shell::updater {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses leading zeros and values beyond 64 bits: "0" and "10" pass, "01" and
// "18446744073709551616" do not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so "a..b" gives three and "" gives one; the checks in parse_version then
// reject the empty ones.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Numeric identifiers by value (leading zeros only break ties, in build
// metadata), before alphanumeric ones, which compare by their bytes.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Comparing stripped digits by length and then by bytes works for numbers of any size: "9" is
    // below "10" because it is shorter. An all-zero string strips to an empty one.
    auto ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    auto tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (int c = ta.compare(tb)) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_identifier(a[i], b[i])) return c;
  // With equal leading identifiers the shorter list is lower, so "rc" is below "rc.1".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  // Build metadata is cut off first because it may contain '-': "1.2.3-rc.1+a-b" gives build
  // "a-b", pre "rc" and "1", and core "1.2.3".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_list(a.pre, b.pre)) return c;
  // Build metadata decides last, so "1.0.0+2" is above "1.0.0+1", and a version with metadata is
  // above the same one without.
  return compare_list(a.build, b.build);
}

// Never accepts a pre-release: from "2.0.0-rc.1", "2.0.0" qualifies but "2.0.0-rc.2" does not.
bool newer_release(const Version& running, const Version& candidate) {
  return candidate.pre.empty() && compare(candidate, running) > 0;
}

Platform current_platform() {
  struct utsname name {};
  std::string arch = uname(&name) == 0 ? name.machine : "unknown";
  return Platform{"linux", arch};
}

}  // namespace velk::shell::updater
