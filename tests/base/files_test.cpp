/*
 * Runs atomic writes, capped reads and the XDG base folder lookups against the real file system
 * and environment. Each Files test gets a fresh temporary folder, so listing it after a write
 * shows whether a temporary file was left behind. The folder lookups run under ScopedEnv, which
 * changes variables of the whole process and puts them back at scope exit, so no other thread may
 * use the environment meanwhile.
 */
#include "velk/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velk::files {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the template must be a writable
    // string, which then holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "velk-files-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sorted because directory_iterator promises no order and the tests compare whole vectors.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line runs.
  static void put(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }
  fs::path dir_;
};

TEST_F(Files, WriteAtomicCreatesAndReplacesWithTheModeAndNoLeftovers) {
  ::umask(022);
  fs::path file = dir_ / "cloud-deployment.json";
  ASSERT_TRUE(write_atomic(file, "first", 0600));
  EXPECT_EQ(read(file).value(), "first");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_TRUE(write_atomic(file, std::string(100000, 'x'), 0600));
  EXPECT_EQ(read(file).value(), std::string(100000, 'x'));
  // Shrinks the file from 100000 bytes to none; a tail of the longer text would show up in the
  // read.
  ASSERT_TRUE(write_atomic(file, ""));
  EXPECT_EQ(read(file).value(), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"cloud-deployment.json"});
}

TEST_F(Files, WriteAtomicReplacesASymlinkItselfNotItsTarget) {
  fs::path target = dir_ / "elsewhere", link = dir_ / "vault";
  put(target, "precious");
  fs::create_symlink(target, link);
  // A rename swaps the directory entry without following the link, whereas opening the path for
  // writing would have overwritten "precious".
  ASSERT_TRUE(write_atomic(link, "new", 0600));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read(link).value(), "new");
  EXPECT_EQ(read(target).value(), "precious");
}

TEST_F(Files, WriteAtomicFailuresLeaveTheOldFileAndNoTemporary) {
  // The destination is a non-empty folder: the rename fails after the temporary was written.
  fs::create_directory(dir_ / "busy");
  put(dir_ / "busy" / "inside", "keep");
  auto r = write_atomic(dir_ / "busy", "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("busy"), std::string::npos) << r.error();
  EXPECT_EQ(entries(), std::vector<std::string>{"busy"});
  EXPECT_EQ(read(dir_ / "busy" / "inside").value(), "keep");

  EXPECT_FALSE(write_atomic(dir_ / "missing" / "file", "data"));
  EXPECT_FALSE(write_atomic(dir_ / "", "data"));

  if (::geteuid() != 0) {  // root ignores folder permissions
    fs::path file = dir_ / "locked" / "f";
    fs::create_directory(dir_ / "locked");
    put(file, "old");
    // Without write permission no entry can be created in the folder, although the file inside is
    // itself writable.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(write_atomic(file, "new"));
    // Write permission has to come back before TearDown, or remove_all could not unlink the file.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    EXPECT_EQ(read(file).value(), "old");
  }
}

TEST_F(Files, ReadRefusesLinksWhenAskedNonFilesAndOversizedFiles) {
  fs::path file = dir_ / "f", link = dir_ / "l";
  put(file, "12345");
  fs::create_symlink(file, link);
  EXPECT_EQ(read(link).value(), "12345");
  auto refused = read(link, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("symbolic link"), std::string::npos);
  EXPECT_EQ(read(file, true).value(), "12345");

  // The cap is inclusive: five bytes pass a cap of 5 and fail a cap of 4.
  EXPECT_EQ(read(file, false, 5).value(), "12345");
  EXPECT_FALSE(read(file, false, 4));
  EXPECT_FALSE(read(dir_ / "absent"));
  EXPECT_FALSE(read(dir_));
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read(dir_ / "fifo"));  // returns instead of waiting for a writer
  // Files that report no size still obey the cap.
  EXPECT_FALSE(read("/proc/self/maps", false, 8));
  EXPECT_TRUE(read("/proc/self/stat"));
}

// A null value unsets the variable. Only the pointer to the name is kept, so the name must outlive
// the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied first, because setenv may invalidate what getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(XdgFolders, VariablesWinAndHomeIsTheFallback) {
  // A null input means unset, and nullopt means no folder. A relative or empty XDG value counts as
  // unset, so "relative" with home /home/u gives /home/u/.local/share.
  struct {
    const char *home, *data, *config, *state;
    std::optional<fs::path> want_data, want_config, want_state;
  } rows[] = {
      {"/home/u", nullptr, nullptr, nullptr, "/home/u/.local/share", "/home/u/.config", "/home/u/.local/state"},
      {"/home/u", "/x/data", "/x/conf", "/x/state", "/x/data", "/x/conf", "/x/state"},
      {"/home/u", "relative", "", nullptr, "/home/u/.local/share", "/home/u/.config", "/home/u/.local/state"},
      {nullptr, "/x/data", nullptr, nullptr, "/x/data", std::nullopt, std::nullopt},
      {"not-absolute", nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    ScopedEnv h("HOME", r.home), d("XDG_DATA_HOME", r.data), c("XDG_CONFIG_HOME", r.config),
        s("XDG_STATE_HOME", r.state);
    EXPECT_EQ(data_home(), r.want_data);
    EXPECT_EQ(config_home(), r.want_config);
    EXPECT_EQ(state_home(), r.want_state);
  }
}

}  // namespace
}  // namespace velk::files
