// The vault under hardship: writers killed at random instants, a full disk,
// and a permissive umask.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "problem/problem.h"
#include "vault/messages.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using namespace velk;
using namespace velk::vault;

namespace {

constexpr std::string_view kLabel = "test-label-17byte";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vault-durability-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path().filename().string());
  return found;
}

// A child running the helper, with its stdout and stderr on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

struct ExecArgs {
  std::vector<std::string> argv;
  int out_write = -1;
  int err_write = -1;
};

int exec_helper(void* raw) {
  auto* args = static_cast<ExecArgs*>(raw);
  ::dup2(args->out_write, STDOUT_FILENO);
  ::dup2(args->err_write, STDERR_FILENO);
  std::vector<char*> argv;
  for (auto& a : args->argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Starts the helper as the first process of a new PID namespace when we may
// (so every writer has the same process id, as writers in containers do), or
// as a plain child otherwise.
Child spawn(std::vector<std::string> argv, bool own_pid_namespace) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  ExecArgs args{std::move(argv), out[1], err[1]};
  Child child;
  if (own_pid_namespace) {
    static std::vector<char> stack(256 * 1024);
    child.pid = ::clone(exec_helper, stack.data() + stack.size(), CLONE_NEWPID | CLONE_VFORK | SIGCHLD, &args);
  } else {
    child.pid = ::fork();
    if (child.pid == 0) exec_helper(&args);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (child.pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn");
  }
  child.out = out[0];
  child.err = err[0];
  return child;
}

bool may_make_pid_namespace() {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(::unshare(CLONE_NEWPID) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits (bounded) for the first byte on `fd`; false at end of file or timeout.
bool wait_for_byte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) == 1;
}

fs::path helper_path() { return fs::path(VELK_VAULT_HELPER); }

TEST(VaultCrashTest, WriterKilledAtRandomInstantsLeavesOneWholeValue) {
  TempDir tmp;
  const fs::path base = tmp.path() / "app" / "model-keys" / "0123abcd";
  const std::string name = "OPENAI_API_KEY";
  // Different lengths, so a torn or half-replaced file could not pass for either.
  const std::string a = "sk-alpha";
  const std::string b = "sk-" + std::string(3000, 'b');

  const char* seed_env = std::getenv("VELK_CRASH_SEED");
  const std::uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
  std::printf("crash test seed %llu (VELK_CRASH_SEED=%llu repeats it)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 4000);

  const bool same_pid = may_make_pid_namespace();
  std::printf("writers %s\n", same_pid ? "share one process id (own PID namespace)" : "get fresh process ids");

  int rounds_with_leftover = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    Child child = spawn({helper_path().string(), "write", base.string(), name, a, b}, same_pid);
    // A completed write proves that whatever the last kill left behind does
    // not stand in the way of the next one.
    const bool wrote = wait_for_byte(child.out, std::chrono::seconds(60));
    if (wrote) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    const std::string errors = read_all(child.err);
    ::close(child.out);
    ::close(child.err);
    ASSERT_TRUE(wrote) << "the writer stopped before its first write: " << errors;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << errors;

    if (!temporaries_in(base / ".secrets").empty()) ++rounds_with_leftover;
    Vault fresh{std::string(kLabel)};
    auto recalled = fresh.recall(base, name);
    ASSERT_TRUE(recalled) << to_string(recalled.error());
    ASSERT_TRUE(recalled->has_value());
    ASSERT_TRUE(**recalled == a || **recalled == b) << "recalled " << recalled->value().size() << " bytes";
  }
  std::printf("%d of %d kills left a temporary file behind\n", rounds_with_leftover, kRounds);

  Vault later{std::string(kLabel)};
  ASSERT_TRUE(later.remember(base, name, "sk-after-the-crashes"));
  Vault fresh{std::string(kLabel)};
  EXPECT_EQ(fresh.recall(base, name)->value_or(""), "sk-after-the-crashes");
}

// Runs the helper's full-disk scenarios in a mount namespace of its own and
// returns its key=value report.
std::map<std::string, std::string> run_full_disk(const fs::path& mount_point) {
  Child child = spawn({"/usr/bin/unshare", "--mount", "--propagation", "private", helper_path().string(),
                       "full-disk", mount_point.string()},
                      false);
  const std::string out = read_all(child.out);
  const std::string errors = read_all(child.err);
  ::close(child.out);
  ::close(child.err);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  std::map<std::string, std::string> report;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report["exit"] = "failed: " + errors;
  return report;
}

TEST(VaultFullDiskTest, WriteThatDoesNotFitKeepsThePreviousValueWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (the tests run as root in velk-testenv)";
  TempDir tmp;
  const fs::path mount_point = tmp.path() / "tiny";
  fs::create_directory(mount_point);
  auto report = run_full_disk(mount_point);
  EXPECT_FALSE(report.contains("exit")) << report["exit"];
  if (report["mount"] != "ok") GTEST_SKIP() << "cannot mount a tmpfs here: " << report["mount"];

  const std::string save_failed = "problem:" + std::string(messages::save);
  for (const std::string scenario : {"plain", "model_key"}) {
    SCOPED_TRACE(scenario);
    auto at = [&](const std::string& key) { return report[scenario + "." + key]; };
    EXPECT_EQ(at("first"), "ok");
    EXPECT_EQ(at("big"), save_failed);
    EXPECT_EQ(at("same_vault"), "value:before-the-disk-filled");
    EXPECT_EQ(at("fresh_vault"), "value:before-the-disk-filled");
    // Only whole files: the secret (and its key), never a temporary or an empty one.
    const std::string files = at("files");
    EXPECT_EQ(files.find(".tmp"), std::string::npos) << files;
    EXPECT_EQ(files.find(":0"), std::string::npos) << files;
  }
  EXPECT_EQ(report["plain.files"], "SOME_TOKEN.secret:22");
  EXPECT_TRUE(report["model_key.files"].starts_with("KEY_ENCRYPTION_KEY.secret:44,OPENAI_API_KEY.secret:"))
      << report["model_key.files"];

  // Not even the key file fits: nothing is left half-made, and the same vault
  // seals once space is back.
  EXPECT_EQ(report["first_seal.full"], save_failed);
  EXPECT_EQ(report["first_seal.files_when_full"], "");
  EXPECT_EQ(report["first_seal.freed"], "ok");
  EXPECT_EQ(report["first_seal.fresh_vault"], "value:sk-first");
}

TEST(VaultUmaskTest, CreatedFoldersAndFilesAreOwnerOnlyUnderUmaskZero) {
  TempDir tmp;
  const fs::path base = tmp.path() / "app" / "model-keys" / "0123abcd";
  const mode_t previous = ::umask(0);
  Vault vault{std::string(kLabel)};
  const bool sealed = vault.remember(base, "OPENAI_API_KEY", "sk-umask").has_value();
  const bool stored = vault.remember(base, "SOME_TOKEN", "plain-umask").has_value();
  ::umask(previous);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(stored);

  for (const fs::path& folder : {tmp.path() / "app", tmp.path() / "app" / "model-keys", base, base / ".secrets"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const std::string file : {"OPENAI_API_KEY.secret", "SOME_TOKEN.secret", "KEY_ENCRYPTION_KEY.secret"})
    EXPECT_EQ(mode_of(base / ".secrets" / file), 0600u) << file;
}

}  // namespace
