// The layout of one log line, its timestamp and the home folder it hides.
#include <cstdio>
#include <cstdlib>

#include "logging/logging.h"

namespace velk::logging {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1), which becomes one U+FFFD.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  // Covers a byte that cannot start a sequence, such as a stray continuation byte; the caller
  // advances by this amount, so it must never be 0.
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; the branches below narrow them where the lead byte alone does
  // not rule out a bad code point.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F would
    // be a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // The same for four bytes: below F0 90 is overlong, above F4 8F lies past U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) {
      // The k bytes before the offending one form the bad part, and the offender is examined again
      // as a possible start. For E2 82 41, k is 2, so E2 82 becomes one U+FFFD and the "A"
      // survives.
      bad = k;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The text as valid UTF-8; copies only when something must be replaced.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    if (const std::size_t n = valid_sequence(s, i, bad)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append(replacement_character);
      i += bad;
    }
  }
  return out;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Removes trailing White_Space characters from valid UTF-8.
std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Steps back over continuation bytes to the lead byte, so that a whole character is tested and
    // removed, never part of one.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    char32_t c = b(start);
    const std::size_t n = s.size() - start;
    if (n == 2) c = ((c & 0x1F) << 6) | (b(start + 1) & 0x3F);
    // For example E3 80 80 gives 3 << 12, which is U+3000, the ideographic space, and is trimmed.
    if (n == 3) c = ((c & 0x0F) << 12) | ((b(start + 1) & 0x3F) << 6) | (b(start + 2) & 0x3F);
    if (n == 4) c = ((c & 0x07) << 18) | ((b(start + 1) & 0x3F) << 12) | ((b(start + 2) & 0x3F) << 6) | (b(start + 3) & 0x3F);
    if (!white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool own_module(std::string_view target) {
  return shell::in_tree(target, "rivuzov") || shell::in_tree(target, "pellar_desktop") ||
         shell::in_tree(target, "pellar_desktop_lib");
}

}  // namespace

std::string line(std::string_view timestamp, Level level, std::string_view target, std::string_view message,
                 std::optional<std::string_view> home) {
  // Repair comes first because trim_end decodes without checking, and because home_folder()
  // repairs HOME the same way, so a home path with invalid bytes still matches here.
  const std::string text = valid_utf8(message);
  const std::string scrubbed = scrub(trim_end(text), home);

  std::string out(timestamp);
  out += ' ';
  const std::string_view name = shell::level_name(level);
  out += name;
  // Pads the level to five columns; the comparison keeps the unsigned subtraction from wrapping
  // when a name is longer.
  out.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
  out += ' ';
  if (!own_module(target)) {
    out += target;
    out += ": ";
  }
  // Continuation lines are indented by four spaces, which sets them apart from the next record's
  // timestamp: "a\r\nb" becomes "a", a line feed, four spaces and "b".
  for (std::size_t i = 0; i < scrubbed.size(); ++i) {
    const char c = scrubbed[i];
    if (c == '\r' && i + 1 < scrubbed.size() && scrubbed[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\n    ";
    } else {
      out += c;
    }
  }
  return out;
}

std::string timestamp(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor, not a cast: before 1970 a cast would round toward the epoch and
  // name the wrong second.
  const auto ms = floor<milliseconds>(at);
  // Flooring again keeps the time of day non-negative: 1 ms before the epoch falls on 1969-12-31
  // at 23:59:59.999.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // Four digits hold no other years, and a sign or a fifth digit would break the fixed width.
  if (!ymd.ok() || year < 0 || year > 9999) return {};
  const hh_mm_ss hms{ms - day};
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                              static_cast<int>(hms.seconds().count()),
                              static_cast<int>(hms.subseconds().count()));
  // 10 characters of date, "T", 12 of time and "Z" make 24.
  if (n != 24) return {};
  return std::string(text, 24);
}

std::string timestamp() { return timestamp(std::chrono::system_clock::now()); }

std::optional<std::string> home_folder(std::optional<std::string_view> raw_home) {
  if (!raw_home) return std::nullopt;
  std::string home = valid_utf8(*raw_home);
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  // Checked after the trimming, so "/" ends up empty and is refused. A very short home would also
  // match inside unrelated text: "/ab" is refused, "/abc" is kept.
  if (home.size() < 4) return std::nullopt;
  return home;
}

std::optional<std::string> home_folder() {
  // An empty HOME is not treated apart here; the length check in the overload turns it into
  // nullopt.
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return home_folder(std::string_view(home));
}

}  // namespace velk::logging
