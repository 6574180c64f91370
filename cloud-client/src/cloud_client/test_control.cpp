/*
 * Compiles to a stub that returns nullptr in release builds, and to a Unix socket server in test
 * builds. There, one thread accepts a client, reads one JSON line, passes it to handle and writes
 * one line back before it takes the next client. Window, tray and dialog operations are carried to
 * the UI thread, and the socket thread waits for their result for a limited time. The destructor
 * wakes and joins that thread before it closes the descriptors the thread uses, so the App must
 * outlive this object.
 */
#include "cloud_client/test_control.h"

#include "velk/build_settings_values.h"

#if !VELK_TEST_BUILD_VALUE

namespace rivuzov::cloud_client {

// Release builds carry no control socket.
std::unique_ptr<TestControl> TestControl::start_from_environment(velk::shell::App&,
                                                                 std::shared_ptr<Connection>) {
  return nullptr;
}
// Still defined here because the header declares it and unique_ptr needs it to delete the object.
TestControl::~TestControl() = default;

}  // namespace rivuzov::cloud_client

#else

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cloud_client/app.h"
#include "cloud_client/page_trust.h"
#include "velk/base/crypto.h"

namespace rivuzov::cloud_client {
namespace shell = velk::shell;
namespace {

constexpr auto kWait = std::chrono::seconds(30);
// 1 << 20 is 1,048,576 bytes; a line that reaches this length without a newline is dropped.
constexpr std::size_t kMaxLine = 1 << 20;

// Reads byte by byte, so nothing past the newline is consumed. The 30 seconds limit each gap
// between bytes, not the whole line. If the peer closes before sending a newline, the partial text
// is discarded.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

velk::Json failure(std::string message) { return {{"ok", false}, {"error", std::move(message)}}; }

std::string label_of(const velk::Json& request) {
  auto it = request.find("label");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return std::string(kCloudWindowLabel);
}

velk::Json window_view(shell::Window& window) {
  velk::Json out{{"label", window.label()}, {"visible", window.is_visible()}, {"url", nullptr}};
  if (auto url = window.current_url()) out["url"] = url->str();
  return out;
}

}  // namespace

std::unique_ptr<TestControl> TestControl::start_from_environment(shell::App& app,
                                                                 std::shared_ptr<Connection> connection) {
  const char* path = std::getenv(kTestControlVariable.data());
  if (!path || !*path) return nullptr;
  sockaddr_un addr{};
  // The path and its terminating zero must both fit in sun_path, so a length equal to the array
  // size is already too long; this keeps the strcpy below in bounds.
  if (std::strlen(path) >= sizeof(addr.sun_path)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  // The socket file gets its mode from the umask at bind time: with 077, group and others get no
  // access. The umask belongs to the whole process, so it is restored straight after bind. The
  // unlink before it removes a leftover file, which would make bind fail.
  mode_t old = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TestControl>(new TestControl(app, std::move(connection), fd, path));
}

TestControl::TestControl(shell::App& app, std::shared_ptr<Connection> connection, int listen_fd,
                         std::string path)
    : app_(app), connection_(std::move(connection)), listen_fd_(listen_fd), path_(std::move(path)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because serve reads wake_ and the other members as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

TestControl::~TestControl() {
  // The byte wakes the poll in serve. A request already being handled runs to its end first, so
  // the join can take as long as that request.
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
  ::unlink(path_.c_str());
}

// Clients are served one after another, so a long wait_window holds up the requests queued behind
// it.
void TestControl::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    // A signal can interrupt poll without any event; only that error is retried, others end the
    // thread.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[1].revents & POLLIN)) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (auto line = read_line(client)) write_all(client, handle(*line) + "\n");
    ::close(client);
  }
}

std::string TestControl::handle(const std::string& line) {
  auto request = velk::parse_json(line);
  if (!request || !request->is_object()) return velk::to_json_text(failure("bad request"));
  const std::string op = request->value("op", "");

  if (op == "connection") {
    auto identity = connection_->identity.with([](Identity& id) { return id; });
    return velk::to_json_text(velk::Json{
        {"ok", true},
        {"verified", connection_->verified.load()},
        {"connecting", connection_->connecting.load()},
        {"identityChanged", connection_->identity_changed.load()},
        {"pageLoads", connection_->page_loads.load()},
        {"identity", identity ? velk::crypto::hex_lower(*identity) : ""}});
  }

  if (op == "eval") {
    // Shared by this thread and the callbacks, so a script result that arrives after the timeout
    // still has a live promise to write to.
    auto promise = std::make_shared<std::promise<velk::Json>>();
    auto future = promise->get_future();
    std::string script = request->value("script", "");
    app_.post_to_ui([this, promise, script, label = label_of(*request)] {
      auto* window = app_.window(label);
      if (!window) return promise->set_value(failure("no window"));
      window->eval_with_result(script, [promise](velk::Result<velk::Json> result) {
        promise->set_value(result ? velk::Json{{"ok", true}, {"value", *result}} : failure(result.error()));
      });
    });
    if (future.wait_for(kWait) != std::future_status::ready) return velk::to_json_text(failure("timeout"));
    return velk::to_json_text(future.get());
  }

  // Stays on the socket thread because it sleeps between looks; on the UI thread it would block
  // the windows it waits for.
  if (op == "wait_window") return velk::to_json_text(wait_window(*request));

  // The operation and the request are copied into the lambda, so it holds no reference to this
  // stack frame.
  auto answer = app_.run_on_ui(
      [this, op, request = *request]() -> velk::Json {
        const std::string label = label_of(request);
        auto* window = app_.window(label);
        if (op == "windows") {
          velk::Json list = velk::Json::array();
          for (const auto& name : app_.window_labels())
            if (auto* each = app_.window(name)) list.push_back(window_view(*each));
          return {{"ok", true}, {"windows", std::move(list)}};
        }
        if (op == "window") {
          // Answered before the check for a missing window below, so asking about an absent window
          // succeeds with exists set to false.
          velk::Json out{{"ok", true}, {"exists", window != nullptr}, {"visible", false}, {"url", nullptr}};
          if (window) {
            out["visible"] = window->is_visible();
            if (auto url = window->current_url()) out["url"] = url->str();
          }
          return out;
        }
        if (op == "tray") {
          tray_definition(app_).on_menu(request.value("item", ""));
          return {{"ok", true}};
        }
        if (op == "dialogs") {
          velk::Json shown = velk::Json::array();
          for (const auto& d : app_.dialogs().shown())
            shown.push_back({{"title", d.title}, {"message", d.message}, {"buttons", d.buttons}, {"parent", d.parent}});
          return {{"ok", true}, {"dialogs", shown}};
        }
        if (op == "answer-dialog") {
          if (!app_.dialogs().press(request.value("confirm", false))) return failure("no dialog");
          return {{"ok", true}};
        }
        // Operations from here on need a window. An unknown operation that names a missing window
        // therefore reports the window, not the operation.
        if (!window) return failure("no window");
        if (op == "show") window->show();
        else if (op == "hide") window->hide();
        else if (op == "close" && label == kCloudWindowLabel) window->hide();  // what its close request does
        else if (op == "close") window->request_close();
        else if (op == "navigate") {
          auto url = velk::Url::parse(request.value("url", ""));
          if (!url) return failure("bad url");
          window->navigate(*url);
        } else {
          return failure("unknown op");
        }
        return {{"ok", true}};
      },
      kWait);
  if (!answer) return velk::to_json_text(failure("timeout"));
  return velk::to_json_text(*answer);
}

velk::Json TestControl::wait_window(const velk::Json& request) {
  const bool present = request.value("present", true);
  const auto label = request.find("label");
  const auto prefix = request.find("prefix");
  // When both fields are strings, label wins and prefix is ignored.
  const bool by_label = label != request.end() && label->is_string();
  if (!by_label && !(prefix != request.end() && prefix->is_string())) return failure("label or prefix needed");
  const std::string wanted = by_label ? label->get<std::string>() : prefix->get<std::string>();
  // A request for 60000 is cut to 50000 and a negative one becomes 0. Even 0 gives one look, since
  // the deadline is tested after the first check.
  const auto limit = std::chrono::milliseconds(std::clamp<long long>(request.value("timeoutMs", 30000LL), 0, 50000));
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto matching = app_.run_on_ui(
        [this, by_label, wanted] {
          velk::Json labels = velk::Json::array();
          for (const auto& name : app_.window_labels())
            if (by_label ? name == wanted : name.starts_with(wanted)) labels.push_back(name);
          return labels;
        },
        kWait);
    // With present true this needs a non-empty list, with present false an empty one. A UI call
    // that timed out has no value and counts as neither, so a stalled UI is not mistaken for a
    // closed window.
    if (matching && matching->empty() != present) return {{"ok", true}, {"labels", *matching}};
    if (std::chrono::steady_clock::now() >= end) return failure("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace rivuzov::cloud_client

#endif  // VELK_TEST_BUILD_VALUE
