#pragma once
// A fake cloud job queue over loopback HTTPS, a headless shell with the cloud
// window on a page of the service, and the scripted worker beside the test
// executable.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "cloud_client/connection.h"
#include "cloud_model/channel.h"
#include "velk/shell/log.h"
#include "velk/shell/testing/fake_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"
#include "velk/test/wait.h"

namespace rivuzov::cloud_model::testing {

using velk::Json;
using namespace std::chrono_literals;

inline const std::string kBase = "/velk-bot/bot";
inline const std::string kQueue = kBase + "/api/desktop-model/";
inline const std::string kCookieValue = "tok-1";
inline const std::string kCookie = "better-auth.session_token=" + kCookieValue;

inline constexpr int kDropConnection = -1;  // a Reply status: close without answering
inline constexpr int kStall = -2;           // a Reply status: hold the poll until the client goes away

struct Reply {
  Reply(int status = 204, std::string body = {}, std::chrono::milliseconds delay = {})
      : status(status), body(std::move(body)), delay(delay) {}
  int status;
  std::string body;
  std::chrono::milliseconds delay;
};

// The cloud's job queue, scripted per test. Polls and claims take the next
// scripted reply; once the polls run out, `idle` answers (500 by default,
// which ends the channel).
class FakeCloud {
 public:
  FakeCloud()
      : server_([this](const velk::test::TestRequest& req, velk::test::TestResponder& res) { handle(req, res); },
                options()) {}
  ~FakeCloud() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  std::string deployment() const { return server_.url(kBase); }
  std::string page() const { return server_.url(kBase + "/chat/1"); }

  void poll(Reply r) {
    std::lock_guard lock(mutex_);
    polls_.push_back(std::move(r));
  }
  void claim(Reply r) {
    std::lock_guard lock(mutex_);
    claims_.push_back(std::move(r));
  }
  // An offer for job (its "id" is the challenge) and the claim that grants it.
  void job(const Json& job, const Json& step = nullptr) {
    Json offer = {{"challenge", job["id"]}, {"unknownKey", 1}};
    if (!step.is_null()) offer["step"] = step;
    poll({200, offer.dump()});
    claim({200, job.dump()});
  }
  void set_idle(Reply r) {
    std::lock_guard lock(mutex_);
    idle_ = std::move(r);
  }
  // Answers to polls and claims chosen per request (for example by channel)
  // instead of the shared script; nullopt falls back to the script.
  using Route = std::function<std::optional<Reply>(const velk::test::TestRequest&)>;
  void set_route(Route route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }
  void set_result_status(int status) { result_status_ = status; }
  // `wanted_until`, when given, holds the answer until it is true (or 60 s
  // pass): a "no longer wanted" that should find the worker already running.
  void set_active_status(int status, std::function<bool()> wanted_until = {}) {
    active_status_ = status;
    std::lock_guard lock(mutex_);
    wanted_until_ = std::move(wanted_until);
  }

  std::vector<velk::test::TestRequest> requests(const std::string& prefix) const {
    std::vector<velk::test::TestRequest> out;
    for (auto& r : server_.requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  std::string stats() const {
    return "connections=" + std::to_string(server_.connection_count()) +
           " handshake_failures=" + std::to_string(server_.handshake_failures()) +
           " requests=" + std::to_string(server_.requests().size());
  }
  std::vector<velk::test::TestRequest> polls() const { return queue_requests(false); }
  std::vector<velk::test::TestRequest> claims() const { return queue_requests(true); }
  std::vector<velk::test::TestRequest> results() const { return requests(kQueue + "result/"); }

 private:
  static velk::test::TlsServerOptions options() {
    velk::test::TlsServerOptions o;
    o.max_connections = 128;
    return o;
  }

  std::vector<velk::test::TestRequest> queue_requests(bool claims) const {
    std::vector<velk::test::TestRequest> out;
    for (auto& r : requests(kQueue + "next"))
      if (r.header("x-velk-job").has_value() == claims) out.push_back(r);
    return out;
  }

  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  void answer(velk::test::TestResponder& res, const Reply& r) {
    if (r.delay.count() > 0) pause(r.delay);
    if (r.status == kDropConnection) return res.close();
    if (r.status == kStall) return res.stall();
    res.respond(r.status, {{"content-type", "application/json"}}, r.body);
  }

  void handle(const velk::test::TestRequest& req, velk::test::TestResponder& res) {
    if (req.method != "POST") return res.respond(405);
    if (req.path == kQueue + "next") {
      Route route;
      {
        std::lock_guard lock(mutex_);
        route = route_;
      }
      if (route)
        if (auto routed = route(req)) return answer(res, *routed);
      Reply r;
      {
        std::lock_guard lock(mutex_);
        auto& queue = req.header("x-velk-job") ? claims_ : polls_;
        if (!queue.empty()) {
          r = queue.front();
          queue.pop_front();
        } else {
          r = req.header("x-velk-job") ? Reply{500} : idle_;
        }
      }
      return answer(res, r);
    }
    if (req.path.starts_with(kQueue + "active/")) {
      int status = active_status_;
      if (status == 204) pause(1s);  // a long poll that keeps saying "still wanted"
      std::function<bool()> wanted_until;
      {
        std::lock_guard lock(mutex_);
        wanted_until = wanted_until_;
      }
      if (wanted_until)
        velk::test::wait_until([&] { return wanted_until() || stopping(); }, 60s);
      return res.respond(status);
    }
    if (req.path.starts_with(kQueue + "result/")) return res.respond(result_status_);
    res.respond(404);
  }

  velk::test::TlsServer server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> polls_, claims_;
  Route route_;
  Reply idle_{500};
  std::atomic<int> result_status_{200};
  std::atomic<int> active_status_{204};
  std::function<bool()> wanted_until_;
};

// Every record of the channel's target, as "LEVEL message".
class LogCapture {
 public:
  LogCapture() {
    sink_ = std::make_shared<Sink>();
    velk::shell::LogConfig config;
    config.default_level = velk::shell::Level::Trace;
    config.formatter = [](const velk::shell::Record& r) {
      return std::string(velk::shell::level_name(r.level)) + " " + std::string(r.message);
    };
    config.filter = [](const velk::shell::Metadata& m) { return m.target == kLogTarget; };
    config.sinks.push_back(sink_);
    velk::shell::install(config);
  }
  ~LogCapture() { velk::shell::install(std::nullopt); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  int count(const std::string& line) const {
    int n = 0;
    for (auto& l : lines()) n += l == line;
    return n;
  }
  bool has(const std::string& line) const { return count(line) > 0; }

 private:
  struct Sink final : velk::shell::Sink {
    void write(std::string_view line) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

// A manual clock that tells how many sleeps have begun, so a test moves time
// only once the code is really waiting.
class CountingClock final : public velk::Clock {
 public:
  time_point now() const override { return inner_.now(); }
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    ++sleeps_;
    return inner_.sleep_until(deadline, stop);
  }
  void advance(duration d) { inner_.advance(d); }
  int sleeps() const { return sleeps_; }

 private:
  velk::ManualClock inner_;
  std::atomic<int> sleeps_{0};
};

inline velk::Url url(std::string_view text) {
  auto u = velk::Url::parse(text);
  if (!u) throw std::runtime_error("bad URL " + std::string(text));
  return *u;
}

// A job the test worker runs with script.
inline Json inference_job(const std::string& id, const Json& script, const std::string& actor = "with-key") {
  return {{"id", id},
          {"ticket", "ticket-" + id},
          {"display", {{"threadId", "th-1"}, {"runId", "run-1"}, {"actor", "agent"}}},
          {"inference", {{"connection", {{"provider", "openai"}, {"baseUrl", "https://api.velk.test/v1"}}},
                         {"script", script}}},
          {"localKey", {{"actor", actor}, {"version", "v1"}}}};
}

inline Json mcp_job(const std::string& id, const Json& script,
                    const std::string& endpoint = "https://mcp.velk.test/mcp") {
  return {{"id", id},
          {"ticket", "ticket-" + id},
          {"mcp", {{"endpoint", endpoint}, {"ticket", "mcp-ticket"}, {"name", "tool"},
                   {"arguments", {{"script", script}}}}}};
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  velk::test::wait_until([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() {
    velk::BuildSettings s;
    s.version = "1.0.11";
    s.deployment_url = cloud.deployment();
    s.bundle_id = "test.velk.cloud-model";
    connection = std::make_shared<cloud_client::Connection>(s);
    connection->verified = true;
    auto made = *app.run_on_ui(
        [&] {
          velk::shell::WindowDefinition def;
          def.label = "main";
          return app.create_window(std::move(def)).has_value();
        },
        10s);
    EXPECT_TRUE(made);
    window().commit(url(cloud.page()));
    window().set_cookies({session_cookie()});
  }

  // The cloud app's sign-in cookie in the window.
  static velk::shell::Cookie session_cookie() {
    velk::shell::Cookie c;
    c.name = "better-auth.session_token";
    c.value = kCookieValue;
    c.domain = "127.0.0.1";
    c.path = "/";
    c.secure = true;
    return c;
  }

  ~ChannelTest() override { stop_leftover_channels(); }

  // Channels end on their own; the shell they read must outlive them. When
  // a failed test leaves some running they are stopped here, before the
  // fake cloud and shell they use are destroyed under them. A fixture whose
  // own members answer the channels' requests calls this in its destructor.
  void stop_leftover_channels() {
    if (all_ended()) return;
    ADD_FAILURE() << "channels still running";
    if (channels.stop_all(60s) != 0 || !all_ended()) {
      std::fprintf(stderr, "channels did not stop; ending the test process\n");
      std::abort();
    }
  }

  bool all_ended(std::chrono::milliseconds timeout = 60s) {
    return velk::test::wait_until([] { return WORKERS().in_use() == 0; }, timeout);
  }

  velk::shell::testing::FakeWindow& window() { return *app.fake_window("main"); }

  ChannelEnvironment env() {
    ChannelEnvironment e;
    e.app = &app;
    e.channels = &channels;
    e.idle = &pool;
    e.add_key = [](const std::filesystem::path&, const velk::Url&, const LocalKey& key, Json& inference) {
      if (key.actor != "with-key") return false;
      inference["connection"]["apiKey"] = "sk-local";
      return true;
    };
    e.app_folder = [this]() -> velk::Result<std::filesystem::path> { return folder.path(); };
    return e;
  }

  velk::Result<std::string> start(bool with_body = true, ChannelEnvironment e = {}) {
    if (!e.app) e = env();
    std::optional<velk::shell::PageChannel> body;
    if (with_body) body.emplace(7, window().channel_sink());
    return start_channel(e, *connection, "main", url(cloud.page()), body);
  }

  LogCapture log;
  FakeCloud cloud;
  velk::test::TempDir folder;
  velk::ManualClock clock;
  CountingClock channel_clock;  // for channels that should wait on a test's time
  velk::TimerService timers{clock};
  IdlePool pool{timers};
  std::shared_ptr<cloud_client::Connection> connection;
  velk::shell::testing::FakeApp app;
  ChannelSet channels;  // the test's own channels unless a test gives them another set
};

}  // namespace rivuzov::cloud_model::testing
