// velk-redact run as a real process on real pipes and files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"

namespace {

namespace fs = std::filesystem;

// A status of -1 also stands for a process that could not be started.
struct Outcome {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Binary mode keeps the carriage returns that the tests compare. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs velk-redact with `args` and the environment `env`, `input` on stdin.
Outcome run(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and every run gets
  // a folder of its own.
  std::string pattern = (fs::temp_directory_path() / "velk-redact-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  { std::ofstream(dir / "in", std::ios::binary) << input; }

  // The child's three standard streams are files, so it can write any amount without the parent
  // having to read alongside it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {VELK_REDACT_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These vectors hold pointers into the strings of argv_text and env_text. The pointers are taken
  // after the last insertion, because growing a vector could move its strings. Both lists must end
  // with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child sees these variables alone and inherits nothing, so the HOME of the person running
  // the tests cannot change a result.
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome result;
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and pid may be used only when that is zero.
  const int rc = posix_spawn(&pid, VELK_REDACT_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  if (rc == 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t done = 0;
    // WNOHANG returns 0 while the child still runs, which lets the loop watch the deadline.
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "velk-redact did not finish";
    }
    // A child killed by a signal, as after the deadline, has no exit code and keeps -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = read_file(dir / "out");
  result.err = read_file(dir / "err");
  // With an error code remove_all does not throw, so a failed cleanup cannot hide the outcome.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

// Mixes LF, CRLF, an empty line and a last line without a line feed, since the filter must keep
// the line endings as they were.
const std::string sample =
    "2025-03-04T05:06:07.089Z WARN  [desktop-mcp] reading /home/alice/.config/x\n"
    "Authorization: Bearer abc.def\r\n"
    "{\"apiKey\":\"AbC123\",\"user\":\"alice@example.com\"}\n"
    "\n"
    "last line cookie: sid=1";

// HOME ends in a slash here, yet the path must become ~/.config/x with its own slash kept.
TEST(VelkRedact, FiltersEveryLineAndHidesHomeFromTheEnvironment) {
  const Outcome r = run({}, sample, {"HOME=/home/alice/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "2025-03-04T05:06:07.089Z WARN  [desktop-mcp] reading ~/.config/x\n"
            "Authorization: Bearer [redacted]\r\n"
            "{\"apiKey\":\"[redacted]\",\"user\":\"[email]\"}\n"
            "\n"
            "last line cookie: [redacted]");
  EXPECT_EQ(r.err, "");
}

TEST(VelkRedact, HomeOptionsOverrideTheEnvironment) {
  // Two candidate homes in one line show which of them was hidden, if either.
  const std::string input = "/home/alice/a /srv/bob/b\n";
  struct T {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* expected;
  };
  // The option wins over HOME in both spellings. A home of / hides nothing, and giving it as an
  // option does not fall back to HOME.
  for (const T& t : std::vector<T>{
           {{"--home", "/srv/bob/"}, {"HOME=/home/alice"}, "/home/alice/a ~/b\n"},
           {{"--home=/srv/bob"}, {}, "/home/alice/a ~/b\n"},
           {{"--no-home"}, {"HOME=/home/alice"}, "/home/alice/a /srv/bob/b\n"},
           {{}, {}, "/home/alice/a /srv/bob/b\n"},
           {{}, {"HOME=/"}, "/home/alice/a /srv/bob/b\n"},
           {{"--home", "/"}, {"HOME=/home/alice"}, "/home/alice/a /srv/bob/b\n"},
       }) {
    const Outcome r = run(t.args, input, t.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t.expected) << (t.args.empty() ? "" : t.args[0]);
  }
}

TEST(VelkRedact, RefusesUnknownOrIncompleteArguments) {
  // A missing value, a contradiction between two options and a file name all count as usage
  // errors.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--home"}, {"--no-home", "--home", "/x/y/z"}, {"file.txt"}}) {
    const Outcome r = run(args, "token=abc\n", {});
    EXPECT_EQ(r.status, 2) << args[0];
    // The arguments are judged before any input is passed on.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("velk-redact: "), std::string::npos) << r.err;
  }
  const Outcome help = run({"--help"}, "", {});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: velk-redact")) << help.out;
}

TEST(VelkRedact, LargeInputMatchesTheLogRedactionLineByLine) {
  // Several MiB with lines of every length, so lines straddle every read.
  std::string input, expected;
  const std::vector<std::string> pieces = {"token=", "AbCdEfGhIjKlMnOpQrSt1 ", "x@example.org ",
                                           "https://u:p@h.example/ ", "plain words ", "é"};
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) {
    std::string l;
    for (int k = 0; k < i % 211; ++k) l += pieces[static_cast<std::size_t>(k * 7 + i) % pieces.size()];
    input += l + "\n";
    expected += velk::logging::scrub(l, std::nullopt) + "\n";
  }
  const Outcome r = run({"--no-home"}, input, {});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), expected.size());
  // Compared as a plain condition, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.out == expected);
  // Does not rest on scrub: the password in the URL must be gone even if both sides agree.
  EXPECT_EQ(r.out.find("p@h"), std::string::npos);
}

}  // namespace
