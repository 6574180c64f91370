/*
 * Starts small system programs as children and checks the pipes to and from them, the time and
 * length limits on reads, the state a child starts in, and its cleanup. Cases that should succeed
 * get a long deadline, while those meant to time out get 50 ms or less. It relies on a Unix system
 * with /proc.
 */
#include "velk/base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace velk {
namespace {

using namespace std::chrono_literals;
constexpr int kPatienceMs = 60000;

ChildProcess start(const std::string& program, const std::vector<std::string>& args, bool quiet = false) {
  auto child = ChildProcess::spawn(program, args, quiet);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}
// Lets a test shape a child's output and exit with a line of shell.
ChildProcess sh(const std::string& script, bool quiet = false) { return start("/bin/sh", {"-c", script}, quiet); }

TEST(ChildProcess, LinesAndExactReadsShareOneBuffer) {
  ChildProcess cat = start("/bin/cat", {});
  ASSERT_TRUE(cat.write_all("first line\nsecond\nABCDEF"));
  EXPECT_EQ(cat.read_line(100, kPatienceMs), "first line");
  // Takes three bytes out of the middle of a line; the next read_line() must continue with the
  // remaining "ond" and not skip to a new line.
  EXPECT_EQ(cat.read_exact(3, kPatienceMs), "sec");
  EXPECT_EQ(cat.read_line(100, kPatienceMs), "ond");
  EXPECT_EQ(cat.read_exact(6, kPatienceMs), "ABCDEF");
  ASSERT_TRUE(cat.write_all("\n"));
  // The cap does not count the newline, so an empty line fits a cap of 0.
  EXPECT_EQ(cat.read_line(0, kPatienceMs), "");

  std::string big(1 << 20, 'z');  // more than a pipe holds: the writer must keep going
  // Written from a second thread because cat stops reading once its own output pipe is full. With
  // one thread doing both, each side could wait for the other.
  std::thread writer([&] { EXPECT_TRUE(cat.write_all(big + "\n")); });
  EXPECT_EQ(cat.read_line(big.size(), kPatienceMs), big);
  writer.join();
}

TEST(ChildProcess, ReadsEndAtDeadlineEndOfFileAndOverlongLines) {
  ChildProcess silent = start("/bin/cat", {});
  EXPECT_EQ(silent.read_line(100, 50), std::nullopt);
  // On a timeout read_exact() returns the bytes it has, here none, while read_line() returns no
  // value.
  EXPECT_EQ(silent.read_exact(4, 50), "");
  EXPECT_TRUE(silent.alive());

  ChildProcess partial = sh("printf 'no newline'");
  EXPECT_EQ(partial.read_line(100, kPatienceMs), std::nullopt);  // end of file before "\n"
  ChildProcess short_read = sh("printf abc");
  EXPECT_EQ(short_read.read_exact(10, kPatienceMs), "abc");

  ChildProcess chatty = sh("printf '0123456789\\nok\\n'");
  // The line has ten characters and the cap is nine, so it is refused although its newline does
  // arrive.
  EXPECT_EQ(chatty.read_line(9, kPatienceMs), std::nullopt);
  ChildProcess flood = sh("while :; do printf xxxxxxxxxxxxxxxx; done");
  EXPECT_EQ(flood.read_line(1000, kPatienceMs), std::nullopt);  // gives up at the cap, not at the deadline
  // A line of exactly the cap is still a line.
  ChildProcess endless = start("/usr/bin/yes", {std::string(36, 'y')});
  EXPECT_EQ(endless.read_line(36, kPatienceMs), std::string(36, 'y'));
}

TEST(ChildProcess, StartsInRootWithDefaultSigpipeAndOptionallyQuietStderr) {
  ChildProcess pwd = sh("pwd");
  EXPECT_EQ(pwd.read_line(100, kPatienceMs), "/");

  // The link is resolved by the child itself, so it shows where the child's own stderr goes.
  ChildProcess fd2 = start("/bin/readlink", {"/proc/self/fd/2"}, true);
  EXPECT_EQ(fd2.read_line(100, kPatienceMs), "/dev/null");

  // The parent ignores SIGPIPE for its own writes; the child must not inherit that.
  ChildProcess status = start("/bin/grep", {"^SigIgn:", "/proc/self/status"});
  auto line = status.read_line(200, kPatienceMs);
  ASSERT_TRUE(line);
  // "SigIgn:" is seven characters long, so the search for the hexadecimal mask starts at index 7
  // and skips the blanks.
  unsigned long long mask = std::stoull(line->substr(line->find_first_not_of(" \t", 7)), nullptr, 16);
  // Signal n has bit n - 1 in the mask. SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *line;
}

TEST(ChildProcess, WritingToAnExitedChildFailsWithoutSigpipe) {
  ChildProcess quitter = sh("exit 0");
  // Polls every 10 ms, at most 6000 times, which makes 60 seconds. The child must be gone before
  // the write, or the pipe could still accept it.
  for (int i = 0; i < kPatienceMs / 10 && quitter.alive(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(quitter.alive());
  EXPECT_FALSE(quitter.write_all("anyone there?\n"));
}

TEST(ChildProcess, DroppingKillsAndReaps) {
  pid_t pid;
  {
    ChildProcess sleeper = start("/bin/sleep", {"1000"});
    pid = sleeper.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(sleeper.alive());
    ChildProcess moved = std::move(sleeper);
    // The moved-from object gives up the pid, so just one of the two kills and reaps the child.
    EXPECT_EQ(sleeper.pid(), -1);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Reaped, not a zombie: the pid is gone at once.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH shows
  // that it was waited for.
  EXPECT_EQ(errno, ESRCH);

  ChildProcess other = start("/bin/sleep", {"1000"});
  // After an explicit kill the object can still be used; its calls report failure instead of
  // blocking.
  other.kill();
  EXPECT_FALSE(other.alive());
  EXPECT_FALSE(other.write_all("x"));
  EXPECT_EQ(other.read_line(10, 10), std::nullopt);
}

TEST(ChildProcess, MissingProgramIsAnError) {
  auto r = ChildProcess::spawn("/nonexistent/velk-model-worker", {"--session"});
  ASSERT_FALSE(r);
  // The message has to name the program, so that a failed start can be traced to its path.
  EXPECT_NE(r.error().find("/nonexistent/velk-model-worker"), std::string::npos);
}

}  // namespace
}  // namespace velk
