// The layout of one log line, its timestamp and the home-folder replacement.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace velk::logging {
namespace {

using namespace std::chrono;
// Compares whole strings returned by the text functions of the logging library. line() takes a
// timestamp, level, target, message and optional home folder and gives the finished record without
// a final newline; scrub() and home_folder() are also tested alone. The timestamp here is passed
// in as plain text, so those results do not depend on the clock. The tests share no mutable state
// and can run in any order.
constexpr std::string_view ts = "2025-03-04T05:06:07.089Z";

// The level is padded to five characters and followed by one space, so INFO gets two spaces and
// ERROR one.
TEST(Line, OwnModulesOmitTheTargetAndLevelsArePadded) {
  EXPECT_EQ(line(ts, Level::Info, "rivuzov::cloud_model", "[desktop-mcp] worker started", std::nullopt),
            "2025-03-04T05:06:07.089Z INFO  [desktop-mcp] worker started");
  struct T {
    Level level;
    const char* target;
    const char* expected;
  };
  // A target belongs to a tree when it equals the root or goes on with "::". With a single colon,
  // "rivuzov:cloud" is foreign and printed in full.
  for (const T& t : std::vector<T>{
           {Level::Error, "rivuzov", "2025-03-04T05:06:07.089Z ERROR m"},
           {Level::Warn, "pellar_desktop_lib::business_login", "2025-03-04T05:06:07.089Z WARN  m"},
           {Level::Debug, "pellar_desktop", "2025-03-04T05:06:07.089Z DEBUG m"},
           {Level::Trace, "pellar_desktop::a::b", "2025-03-04T05:06:07.089Z TRACE m"},
           {Level::Info, "hyper::client", "2025-03-04T05:06:07.089Z INFO  hyper::client: m"},
           // A shared prefix is not membership of the tree.
           {Level::Info, "rivuzovx::y", "2025-03-04T05:06:07.089Z INFO  rivuzovx::y: m"},
           {Level::Warn, "pellar_desktop_libs", "2025-03-04T05:06:07.089Z WARN  pellar_desktop_libs: m"},
           {Level::Info, "rivuzov:cloud", "2025-03-04T05:06:07.089Z INFO  rivuzov:cloud: m"},
       }) {
    SCOPED_TRACE(t.target);
    EXPECT_EQ(line(ts, t.level, t.target, "m", std::nullopt), t.expected);
  }
  // A failed timestamp leaves the line starting with the separating space.
  EXPECT_EQ(line("", Level::Info, "rivuzov", "m", std::nullopt), " INFO  m");
}

TEST(Line, TrailingWhiteSpaceGoesAndContinuationLinesAreIndented) {
  struct T {
    const char* message;
    const char* expected_text;
  };
  // CRLF and LF both become a newline plus four spaces, even before an empty line, while a lone CR
  // is kept. Trimming covers Unicode spaces such as U+3000 as well as ASCII ones.
  for (const T& t : std::vector<T>{
           {"done  \n\n\t ", "done"},
           {"done\u3000\u00a0\u2029", "done"},
           {" \r\n\t ", ""},
           {"", ""},
           {"one\r\ntwo\nthree", "one\n    two\n    three"},
           {"keep\rbare", "keep\rbare"},
           {"a\n\nb", "a\n    \n    b"},
           {"  leading stays", "  leading stays"},
       }) {
    SCOPED_TRACE(t.message);
    EXPECT_EQ(line(ts, Level::Warn, "rivuzov::cloud_model", t.message, std::nullopt),
              std::string("2025-03-04T05:06:07.089Z WARN  ") + t.expected_text);
  }
}

TEST(Line, MessagesAreRedactedAndMadeValidText) {
  EXPECT_EQ(line(ts, Level::Info, "rivuzov::cloud_client",
                 "[cloud-client] GET https://u:p@h.example/a?code=1\r\nCookie: sid=9", std::nullopt),
            "2025-03-04T05:06:07.089Z INFO  [cloud-client] GET https://[redacted]@h.example/a?code=[redacted]\n"
            "    Cookie: [redacted]");
  // 0xC3 opens a two-byte sequence, but the space after it cannot continue one, so only that byte
  // is replaced and the space survives.
  EXPECT_EQ(line(ts, Level::Info, "rivuzov", "bad \xff\xc3 end", std::nullopt),
            "2025-03-04T05:06:07.089Z INFO  bad \uFFFD\uFFFD end");
}

TEST(Scrub, HomeFolderBecomesTildeAfterRedaction) {
  const std::optional<std::string_view> home = "/home/alice";
  EXPECT_EQ(scrub("open /home/alice/.local/state/x and /home/alice", home), "open ~/.local/state/x and ~");
  // The path inside the token value disappears with the value; the free-standing one becomes a
  // tilde.
  EXPECT_EQ(scrub("token=/home/alice/key /home/alice", home), "token=[redacted] ~");
  EXPECT_EQ(scrub("/home/alicia stays", home), "/home/alicia stays");
  EXPECT_EQ(scrub("/home/alice", std::nullopt), "/home/alice");
  EXPECT_EQ(line(ts, Level::Info, "rivuzov", "read /home/alice/x  ", home), "2025-03-04T05:06:07.089Z INFO  read ~/x");
}

TEST(HomeFolder, IsNormalisedOrUnset) {
  struct T {
    std::optional<std::string_view> raw;
    std::optional<std::string> expected;
  };
  // Trailing slashes and backslashes are stripped first, then the length is judged: "/ab//"
  // shrinks to three characters and is dropped, while "/abc" with four is kept.
  for (const T& t : std::vector<T>{
           {std::nullopt, std::nullopt},
           {"/", std::nullopt},
           {"", std::nullopt},
           {"/ab//", std::nullopt},
           {"/abc", "/abc"},
           {"/home/alice", "/home/alice"},
           {"/home/alice/\\/", "/home/alice"},
           {"C:\\Users\\bob\\", "C:\\Users\\bob"},
           {"/home/\xff", "/home/\uFFFD"},
       }) {
    SCOPED_TRACE(t.raw.value_or("<unset>"));
    EXPECT_EQ(home_folder(t.raw), t.expected);
  }
}

TEST(Timestamp, UtcWithTruncatedMilliseconds) {
  const auto at = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  // 2025-03-04T05:06:07.089Z
  const std::int64_t example = 1741064767089;
  EXPECT_EQ(timestamp(at(example)), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(timestamp(at(example) + microseconds(999)), "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(timestamp(at(0)), "1970-01-01T00:00:00.000Z");
  // Before the epoch, rounding must go down, not towards zero: one microsecond before 1970 still
  // belongs to the last millisecond of 1969.
  EXPECT_EQ(timestamp(at(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(timestamp(system_clock::time_point(microseconds(-1))), "1969-12-31T23:59:59.999Z");
  // 70 * 365 days is 17 short of the real span, because 1904 to 1968 holds 17 leap days, hence 18
  // January.
  EXPECT_EQ(timestamp(at(-86'400'000LL * 365 * 70)), "1900-01-18T00:00:00.000Z");
  EXPECT_EQ(timestamp(at(951782400000)), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(timestamp(sys_days(year(1700) / 3 / 1) + milliseconds(1)), "1700-03-01T00:00:00.001Z");

  const std::string now = timestamp();
  // Stops the test here on a wrong length, since the checks below index into the string.
  ASSERT_EQ(now.size(), 24u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace velk::logging
