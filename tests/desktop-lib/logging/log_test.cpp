// The log back end and the shell's log configuration on real files: levels,
// the target filter, both sinks, rotation at 5 MiB keeping 4, concurrency.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "velk/shell/log.h"

namespace velk::logging {
namespace {

namespace fs = std::filesystem;

// Drives the log back end on real files in a temporary folder per test and reads back what was
// written. Records mostly go through shell::install() and then shell::log() or the macros, which
// filter and format them for the sinks; the rotation and unwritable-folder tests write to a sink
// directly. The installed configuration and descriptor 2 belong to the whole process, so the
// fixture uninstalls after each test and CapturedStderr puts the descriptor back. For the same
// reason these tests must not run side by side in one process.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velk-log-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of a
    // std::string.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as empty, so a missing log shows up as a wrong line count.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final newline adds no empty element, and a last line without one still counts, so callers must
// check for the closing newline themselves.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Files named like rotated logs of `stem`, oldest first (their names sort by time).
std::vector<fs::path> rotated(const fs::path& folder, const std::string& stem) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The underscore after the stem keeps the active file, "stem.log", out of the result.
    if (name.starts_with(stem + "_") && name.ends_with(".log")) out.push_back(e.path());
  }
  // directory_iterator gives no particular order, and callers read the files as a sequence.
  std::sort(out.begin(), out.end());
  return out;
}

// Redirects standard error into a file for the lifetime of the object.
struct CapturedStderr {
  fs::path file;
  int saved = -1;
  explicit CapturedStderr(const fs::path& into) : file(into) {
    // Keeps the real standard error open under another number so that the destructor can restore
    // it.
    saved = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Opens the file anew with its own read position, so it can be called while the capture is still
  // running.
  std::string text() const { return read_file(file); }
  ~CapturedStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

// Leaves the process without a log configuration after each test.
class Log : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the configuration is uninstalled before
  // its folder is removed.
  void TearDown() override { shell::install(std::nullopt); }
  TempDir dir;
};

std::string text_after_timestamp(const std::string& l) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ " then the rest.
  EXPECT_GE(l.size(), 25u) << l;
  // EXPECT_GE reports but does not stop, and the ASSERT macros need a void function, so a short
  // line returns before it is indexed.
  if (l.size() < 25) return l;
  EXPECT_EQ(l[4], '-');
  EXPECT_EQ(l[10], 'T');
  EXPECT_EQ(l[23], 'Z');
  return l.substr(25);
}

TEST_F(Log, PluginWritesOnlyTheThreeTargetsAtInfoAndAboveToFileAndStderr) {
  BuildSettings settings;
  settings.bundle_id = "test.velk.rivuzov";
  // The trailing slash must be normalised away, or "/home/alice/work" would not come out as
  // "~/work" below.
  const Environment env{"/home/alice/", dir.path / "state"};
  shell::install(plugin(settings, env));

  struct T {
    shell::Level level;
    const char* target;
    bool admitted;
  };
  // The filter matches whole targets, not trees: both the parent "rivuzov" and the child
  // "rivuzov::cloud_model::extra" are refused even at Error.
  const std::vector<T> records = {
      {Level::Debug, "rivuzov::cloud_model", false},
      {Level::Trace, "rivuzov::cloud_client", false},
      {Level::Error, "rivuzov::cloud_model", true},
      {Level::Info, "rivuzov::cloud_client", true},
      {Level::Warn, "pellar_desktop_lib::business_login", true},
      {Level::Error, "rivuzov::desktop_model_auth", false},
      {Level::Error, "pellar_desktop_lib::vault", false},
      {Level::Error, "rivuzov", false},
      {Level::Error, "hyper::client", false},
      {Level::Error, "rivuzov::cloud_model::extra", false},
  };
  std::vector<std::string> expected;
  {
    // Capture starts after install(), so the sink has to write to whatever descriptor 2 is at the
    // time of each record. The inner scope restores it before the file is checked.
    CapturedStderr err(dir.path / "stderr");
    for (std::size_t i = 0; i < records.size(); ++i) {
      const T& r = records[i];
      SCOPED_TRACE(r.target);
      EXPECT_EQ(shell::enabled(r.level, r.target), r.admitted);
      // Carries a home path, a secret and trailing spaces, so that each clean-up step leaves a
      // visible trace in the output.
      const std::string message = "record " + std::to_string(i) + " in /home/alice/work token=abc  ";
      shell::log(r.level, r.target, message);
      if (r.admitted) {
        const std::string_view name = shell::level_name(r.level);
        // Pads the level to five characters plus a separating space: INFO gets 6 - 4 = 2 spaces,
        // ERROR gets 1.
        expected.push_back(std::string(name) + std::string(6 - name.size(), ' ') + "record " + std::to_string(i) +
                           " in ~/work token=[redacted]");
      }
    }
    const auto err_lines = lines_of(err.text());
    ASSERT_EQ(err_lines.size(), expected.size()) << err.text();
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(text_after_timestamp(err_lines[i]), expected[i]);
  }
  const fs::path folder = dir.path / "state" / "test.velk.rivuzov" / "logs";
  const std::string file = read_file(folder / "pellar-desktop.log");
  const auto file_lines = lines_of(file);
  ASSERT_EQ(file_lines.size(), expected.size()) << file;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(text_after_timestamp(file_lines[i]), expected[i]);
  // lines_of() would accept a last record without its newline, so this is checked on the raw text.
  EXPECT_TRUE(file.ends_with("\n"));
  // The folder must be 0700 and the file 0600, open to the owner alone.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "pellar-desktop.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Log, PluginUsesFiveMebibytesAndKeepsFourInTheBundleFolder) {
  BuildSettings settings;
  settings.bundle_id = "test.velk.rivuzov";
  const auto config = plugin(settings, Environment{std::nullopt, dir.path});
  ASSERT_EQ(config.sinks.size(), 2u);
  // The order of the sinks is part of what is checked: the file first, standard error second.
  const auto file = std::dynamic_pointer_cast<shell::FileSink>(config.sinks[0]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->current_path(), dir.path / "test.velk.rivuzov" / "logs" / "pellar-desktop.log");
  EXPECT_EQ(file->max_bytes(), 5'242'880u);
  EXPECT_EQ(file->keep(), 4u);
  EXPECT_TRUE(std::dynamic_pointer_cast<shell::StderrSink>(config.sinks[1]));

  // Without a usable folder there is no file, but standard error still logs.
  for (const Environment& env : {Environment{"/home/a", std::nullopt}, Environment{"/home/a", fs::path("rel")}}) {
    // A relative state folder counts as no folder at all.
    const auto c = plugin(settings, env);
    ASSERT_EQ(c.sinks.size(), 1u);
    EXPECT_TRUE(std::dynamic_pointer_cast<shell::StderrSink>(c.sinks[0]));
  }
  // Each of these ids is not a plain folder name: it is empty, a dot name or contains a slash, and
  // could place the logs outside a folder of their own.
  for (const char* id : {"", ".", "..", "a/b", "../x"}) {
    settings.bundle_id = id;
    EXPECT_FALSE(log_folder(settings, Environment{std::nullopt, dir.path})) << id;
  }
}

TEST_F(Log, BuilderKeepsAtLeastOneFile) {
  // Zero and negative values are raised to 1, so -3 must not wrap into a huge unsigned count.
  for (const auto& [keep, expected] : std::vector<std::pair<std::int64_t, std::size_t>>{{-3, 1}, {0, 1}, {1, 1}, {4, 4}}) {
    const auto config = builder(FileTarget{dir.path}, 100, keep, Environment{});
    ASSERT_EQ(config.sinks.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<shell::FileSink>(config.sinks[0])->keep(), expected) << keep;
  }
}

TEST_F(Log, RotatesAtFiveMebibytesKeepingFourOlderFiles) {
  // Rotated files an earlier run left count against the four.
  for (const char* old : {"pellar-desktop_2001-01-01_00-00-00.000.log", "pellar-desktop_2001-01-02_00-00-00.000.log",
                          "pellar-desktop_2001-01-02_00-00-00.000-1.log"}) {
    std::ofstream(dir.path / old) << "old\n";
  }
  std::ofstream(dir.path / "unrelated.log") << "stays\n";
  // The configured sink itself is driven, so 30 MiB need not pass through
  // redaction (the record path is covered above).
  const auto config = builder(FileTarget{dir.path}, max_file_size, keep_count, Environment{});
  ASSERT_EQ(config.sinks.size(), 1u);
  // The reference stays valid because config holds the sink by shared pointer until the test ends.
  shell::Sink& sink = *config.sinks[0];

  // Numbered records of ~1 KiB: 30 MiB in all, so six files' worth.
  std::string filler;
  while (filler.size() < 1000) filler += " worker output";
  const int count = 31'000;
  for (int i = 0; i < count; ++i) {
    // Records are passed without a newline; the sink ends each line itself.
    sink.write(std::to_string(i) + " " + filler);
  }
  const auto old_files = rotated(dir.path, "pellar-desktop");
  ASSERT_EQ(old_files.size(), 4u);
  // The three seeded files are the oldest by name, so they must be the first to go once newer
  // rotations fill the four places.
  for (const auto& f : old_files) EXPECT_FALSE(f.filename().string().starts_with("pellar-desktop_2001")) << f;
  EXPECT_TRUE(fs::exists(dir.path / "unrelated.log"));

  // Oldest to newest, the surviving files hold the latest records in order,
  // with no gap and every file within the limit.
  std::vector<fs::path> files = old_files;
  files.push_back(dir.path / "pellar-desktop.log");
  // -1 means no record read yet. Four old files and the active one hold at most 25 MiB of the 30,
  // so the oldest records are gone and the first surviving number is not known beforehand.
  int next = -1;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    EXPECT_LE(fs::file_size(f), max_file_size);
    // A file is rotated only when the next record would not fit.
    if (f != files.back()) {
      // The filler is 72 * 14 = 1008 bytes, so a record with its number, space and newline takes
      // at most 1015. A file closed for lack of room is therefore less than 1100 bytes short of
      // the limit.
      EXPECT_GT(fs::file_size(f), max_file_size - 1100);
    }
    for (const auto& l : lines_of(read_file(f))) {
      const std::string& text = l;
      const int number = std::stoi(text);
      if (next >= 0) {
        ASSERT_EQ(number, next);
      }
      next = number + 1;
      ASSERT_TRUE(text.ends_with(" " + filler));
    }
  }
  // Proves that the newest record survived; it also fails if no record was read, as next would
  // still be -1.
  EXPECT_EQ(next, count);
}

TEST_F(Log, ConcurrentWritersNeverInterleaveOrLoseLines) {
  // The small limit forces many rotations, about 1.2 MB of records into 64 KiB files, while
  // keeping 1000 files means none is deleted and each line can be accounted for.
  auto sink = std::make_shared<shell::FileSink>(dir.path, "t", 64 * 1024, 1000);
  shell::LogConfig config;
  config.sinks.push_back(sink);
  shell::install(config);
  const int threads = 8, per_thread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        // The number of dots follows from the record number, so a line that was cut or mixed with
        // another fails the count further down.
        shell::log(Level::Info, "w", "thread " + std::to_string(t) + " record " + std::to_string(i) +
                                         std::string(static_cast<std::size_t>(i % 97), '.'));
      }
    });
  }
  // Reinstalling while writers run must not disturb them.
  for (int i = 0; i < 50; ++i) shell::install(config);
  for (auto& w : workers) w.join();

  std::vector<int> seen(threads, 0);
  auto files = rotated(dir.path, "t");
  files.push_back(dir.path / "t.log");
  for (const auto& f : files) {
    EXPECT_LE(fs::file_size(f), 64u * 1024);
    for (const auto& l : lines_of(read_file(f))) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "INFO w: thread %d record %d", &t, &i), 2) << l;
      ASSERT_TRUE(t >= 0 && t < threads);
      // seen holds the next record number expected from each thread. A thread logs one record
      // after another and the files are read oldest first, so its numbers must rise by one without
      // gaps.
      EXPECT_EQ(i, seen[static_cast<std::size_t>(t)]++) << l;
      EXPECT_EQ(std::count(l.begin(), l.end(), '.'), i % 97) << l;
    }
  }
  // Catches records missing from the end of a thread's run, which the step-by-step check cannot
  // notice.
  for (int n : seen) EXPECT_EQ(n, per_thread);
}

TEST_F(Log, LongestTreeDecidesTheLevel) {
  shell::LogConfig config;
  config.default_level = Level::Error;
  config.module_levels = {{"a", Level::Warn}, {"a::b", Level::Trace}};
  struct T {
    const char* target;
    Level expected;
  };
  // Where several trees match, the longest wins: "a::b::c" lies under both "a" and "a::b" and gets
  // Trace. "a::bc" is only under "a", and "ab" is under neither, so it falls back to the default.
  for (const T& t : std::vector<T>{{"a", Level::Warn}, {"a::x", Level::Warn}, {"a::b", Level::Trace},
                                   {"a::b::c", Level::Trace}, {"a::bc", Level::Warn}, {"ab", Level::Error},
                                   {"", Level::Error}}) {
    EXPECT_EQ(config.level_for(t.target), t.expected) << t.target;
  }
  EXPECT_TRUE(config.admits({Level::Warn, "a::x"}));
  EXPECT_FALSE(config.admits({Level::Info, "a::x"}));
}

TEST_F(Log, DisabledRecordsAreNeverBuiltAndFailuresStayInside) {
  int built = 0;
  const auto message = [&] {
    // Counts how often the message expression is evaluated; the macros must test the level and
    // target before touching it.
    ++built;
    return std::string("m");
  };
  VELK_LOG_INFO("rivuzov::cloud_model", message());  // nothing installed yet
  // An empty environment has no state folder, so standard error is the only sink.
  shell::install(plugin(BuildSettings{}, Environment{}));
  CapturedStderr err(dir.path / "stderr");
  VELK_LOG_DEBUG("rivuzov::cloud_model", message());
  // Error passes the level but the target is not admitted, so the message must still not be built.
  VELK_LOG_ERROR("rivuzov::vault", message());
  EXPECT_EQ(built, 0);
  VELK_LOG_WARN("rivuzov::cloud_model", message());
  EXPECT_EQ(built, 1);

  shell::LogConfig throwing;
  throwing.formatter = [](const shell::Record&) -> std::string { throw std::runtime_error("formatter"); };
  shell::install(throwing);
  EXPECT_NO_THROW(shell::log(Level::Error, "x", "y"));
  // The single line is the Warn record; the call with the throwing formatter adds nothing to
  // standard error.
  EXPECT_EQ(lines_of(err.text()).size(), 1u);
}

TEST_F(Log, UnwritableFolderIsReportedOnceAndLosesOnlyTheRecord) {
  // A regular file where a parent folder is needed makes creating the folder fail even for root,
  // which permission bits would not.
  std::ofstream(dir.path / "file") << "not a folder";
  auto sink = std::make_shared<shell::FileSink>(dir.path / "file" / "logs", "x", 1000, 4);
  CapturedStderr err(dir.path / "stderr");
  for (int i = 0; i < 5; ++i) sink->write("line");
  const auto reports = lines_of(err.text());
  ASSERT_EQ(reports.size(), 1u) << err.text();
  EXPECT_TRUE(reports[0].starts_with("rivuzov log: ")) << reports[0];
}

}  // namespace
}  // namespace velk::logging
