/*
 * Runs rivuzov as a child process in a throwaway folder tree and drives it over a Unix socket, one
 * JSON line each way. The folders come first and must outlast the process, because its
 * environment, log and socket path all point into them. After a start, callers wait until the
 * control socket answers before sending requests. Exit codes are collected by polling and then
 * remembered, since a child can be waited for only once.
 */
#include "shell_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace rivuzov::e2e {
namespace {

// Later writes win: the inherited environment, then the per-test folders, then launch.env, so a
// launch can override any variable set here.
std::vector<std::string> environment_for(const UserFolders& folders, const std::string& deployment,
                                         const Launch& launch) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Only the first '=' splits, so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars["XDG_DATA_HOME"] = folders.data().string();
  vars["XDG_STATE_HOME"] = (folders.root() / "state").string();
  vars["XDG_CONFIG_HOME"] = (folders.root() / "config").string();
  vars["XDG_CACHE_HOME"] = (folders.root() / "cache").string();
  vars["HOME"] = (folders.root() / "home").string();
  vars["VELK_TEST_DEPLOYMENT_URL"] = deployment;
  vars["VELK_TEST_CONTROL"] = (folders.root() / "control.sock").string();
  vars["VELK_TEST_BUNDLE_ID"] = folders.bundle_id();
  // Sanitizer builds: the desktop libraries' own leaks at exit are not ours.
  std::string lsan = "suppressions=" VELK_E2E_LSAN_SUPPRESSIONS ":print_suppressions=0";
  // Inherited options stay in front: "a=1" becomes "a=1:suppressions=...".
  if (auto it = vars.find("LSAN_OPTIONS"); it != vars.end() && !it->second.empty()) lsan = it->second + ":" + lsan;
  vars["LSAN_OPTIONS"] = lsan;
  for (const auto& [k, v] : launch.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Polls every 20 ms. Empty means still running at the limit, -1 that waitpid failed, and a death
// by signal gives 128 plus its number, so SIGKILL gives 137. The child is checked before the
// clock, so a zero limit still looks once.
std::optional<int> reap(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

UserFolders::UserFolders() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rivuzov-e2e-XXXXXX").string();
  // mkdtemp overwrites the X's in place, hence the writable string. Its suffix also makes the
  // bundle id: rivuzov-e2e-Ab12Cd gives test.velk.rivuzov-Ab12Cd.
  root_ = mkdtemp(tmpl.data());
  for (auto sub : {"data", "state", "config", "cache", "home"}) std::filesystem::create_directories(root_ / sub);
  bundle_id_ = "test.velk.rivuzov-" + root_.filename().string().substr(std::string("rivuzov-e2e-").size());
}

// Gives an empty string when the log does not exist yet.
std::string UserFolders::log() const {
  std::ifstream in(log_file());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

UserFolders::~UserFolders() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::filesystem::path UserFolders::identity_file() const {
  return data() / bundle_id_ / "cloud-deployment.json";
}

velk::Result<pid_t> ShellProcess::spawn(const UserFolders& folders, const std::string& deployment,
                                        const Launch& launch) {
  // envp and argv hold bare pointers into env and program, so both must stay alive and unchanged
  // until posix_spawn returns.
  auto env = environment_for(folders, deployment, launch);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launch.program.empty() ? std::string(VELK_E2E_RIVUZOV) : launch.program.string();
  std::vector<char*> argv{program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending lets a second copy in the same folders add to the log without erasing the first
  // one's output. Stderr is duplicated from descriptor 1, so this open has to come first.
  posix_spawn_file_actions_addopen(&actions, 1, folders.log_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is read here and not errno.
  if (rc != 0) return velk::fail(std::string("rivuzov did not start: ") + std::strerror(rc));
  return pid;
}

velk::Result<ShellProcess> ShellProcess::start(const UserFolders& folders, const std::string& deployment,
                                               const Launch& launch) {
  // Clears a socket file left by an earlier run in the same folders. run_second_copy calls spawn
  // directly and so leaves the first copy's socket in place.
  std::filesystem::remove(folders.root() / "control.sock");
  auto pid = spawn(folders, deployment, launch);
  if (!pid) return velk::fail(pid.error());
  return ShellProcess(*pid, folders.root() / "control.sock");
}

std::optional<int> ShellProcess::run_second_copy(const UserFolders& folders, const std::string& deployment,
                                                 std::chrono::seconds limit) {
  auto pid = spawn(folders, deployment);
  if (!pid) return std::nullopt;
  auto code = reap(*pid, limit);
  // On a timeout the copy is killed and reaped so no zombie remains, and the caller still gets an
  // empty result.
  if (!code) {
    kill(*pid, SIGKILL);
    reap(*pid, std::chrono::seconds(10));
  }
  return code;
}

// The moved-from object gets pid -1, which keeps its destructor from stopping the child that now
// belongs to the new one.
ShellProcess::ShellProcess(ShellProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), socket_(std::move(other.socket_)), exit_code_(other.exit_code_) {}

ShellProcess::~ShellProcess() {
  // Once an exit code is stored the pid has been reaped and may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !exit_code_) {
    // Quitting lets the web view's helper processes end with it.
    if (control({{"op", "tray"}, {"item", "quit-cloud"}}) && reap(pid_, std::chrono::seconds(15))) return;
    kill(pid_, SIGKILL);
    reap(pid_, std::chrono::seconds(30));
  }
}

bool ShellProcess::running() {
  if (exit_code_) return false;
  if (auto code = reap(pid_, std::chrono::seconds(0))) {
    exit_code_ = code;
    return false;
  }
  return true;
}

std::optional<int> ShellProcess::wait_exit(std::chrono::seconds limit) {
  // A timeout leaves exit_code_ empty, so a later call can wait again.
  if (!exit_code_) exit_code_ = reap(pid_, limit);
  return exit_code_;
}

// Opens a new connection for each request, so no state carries over between calls.
velk::Result<velk::Json> ShellProcess::control(const velk::Json& request) const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return velk::fail("no socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return velk::fail("control socket not ready");
  }
  std::string line = velk::to_json_text(request) + "\n";
  // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the test process.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    close(fd);
    return velk::fail("control request not sent");
  }
  std::string answer;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waking at least once a second lets the loop notice its 60-second deadline even when nothing
    // arrives.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  auto value = velk::parse_json(answer);
  if (!value) return velk::fail("no control answer");
  // An answer without "ok" counts as a failure too.
  if (!value->value("ok", false)) return velk::fail("control: " + value->value("error", std::string("?")));
  return *value;
}

velk::Result<velk::Json> ShellProcess::eval(const std::string& script) const {
  auto answer = control({{"op", "eval"}, {"script", script}});
  if (!answer) return velk::fail(answer.error());
  return (*answer)["value"];
}

// Ready means the window request was answered with ok; a refused connection or a failed answer is
// retried until the limit.
bool ShellProcess::wait_ready(std::chrono::seconds limit) const {
  return eventually([&] { return control({{"op", "window"}}).has_value(); }, limit);
}

}  // namespace rivuzov::e2e
