// Channels end without leaving anything behind: stopped at shutdown wherever
// they wait, and a thousand of them, ended every way the loop knows, leave
// the process with the threads, open files and child processes it had.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include "harness.h"

namespace rivuzov::cloud_model::testing {
namespace {

struct ProcessCounts {
  int threads = 0, fds = 0, children = 0;
  std::string thread_names;  // for a failure message
};

int entries_of(const char* folder) {
  int n = -1;  // opendir's own descriptor shows up in /proc/self/fd; "." and ".." are skipped
  if (DIR* d = ::opendir(folder)) {
    n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Children of this process, reaped or not (a zombie still has its /proc entry).
int children_of_this_process() {
  const std::string self = std::to_string(::getpid());
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between the listing and the read; it is then no child.
    std::string stat(512, '\0');
    const int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = ::read(fd, stat.data(), stat.size());
    ::close(fd);
    if (got <= 0) continue;
    stat.resize(static_cast<std::size_t>(got));
    auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    n += ppid == self;
  }
  ::closedir(d);
  return n;
}

// The names of the threads now running, for a failure message.
std::string thread_names() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out += " " + name;
  }
  return out;
}

ProcessCounts counts() {
  ProcessCounts c;
  c.threads = entries_of("/proc/self/task");
  c.fds = entries_of("/proc/self/fd") - 1;
  c.children = children_of_this_process();
  c.thread_names = thread_names();
  return c;
}

std::string show(const ProcessCounts& c) {
  return "threads=" + std::to_string(c.threads) + " fds=" + std::to_string(c.fds) +
         " children=" + std::to_string(c.children) + " (threads:" + c.thread_names + ")";
}

// The TCP connections by socket inode: "local -> remote (state)", ports in hex.
std::map<std::string, std::string> tcp_sockets() {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    out["socket:[" + inode + "]"] = local + " -> " + remote + " (" + state + ")";
  }
  return out;
}

// What the open descriptors are, for a failure message.
std::string open_files() {
  std::string out;
  auto tcp = tcp_sockets();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    out += "\n  " + e.path().filename().string() + " -> " + target;
    if (auto it = tcp.find(target); it != tcp.end()) out += " " + it->second;
  }
  return out;
}

// Threads of the libraries' own pools (GLib's, behind the proxy lookup) that
// may stay after growing with more channels at once than the warm-up ran.
constexpr int kPoolThreads = 2;

// No more threads, descriptors or children than before. The fake cloud
// closes a finished connection only when it accepts the next one, so a probe
// request goes first; counts below the baseline are pool threads that have
// since ended.
::testing::AssertionResult no_more_than(const ProcessCounts& before, FakeCloud& cloud) {
  velk::http::Client client;
  velk::http::Request probe;
  probe.url = cloud.deployment() + "/probe";
  ProcessCounts now;
  // A probe a second, not one per check: GLib's pool threads that its work
  // lands on retire only after half a second without any.
  auto last_probe = std::chrono::steady_clock::now() - 1s;
  auto settled = [&] {
    if (std::chrono::steady_clock::now() - last_probe >= 1s) {
      (void)client.send(probe);
      last_probe = std::chrono::steady_clock::now();
    }
    now = counts();
    return now.threads <= before.threads + kPoolThreads && now.fds <= before.fds && now.children <= before.children;
  };
  if (velk::test::wait_until(settled, 60s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "before: " << show(before) << ", after: " << show(now)
                                       << "; open now:" << open_files();
}

// What the fake cloud answers each channel, by channel value: its polls and
// claims in order, then `idle`.
class Plans {
 public:
  struct Plan {
    std::deque<Reply> polls, claims;
    Reply idle{500};
    int polls_seen = 0;
  };

  explicit Plans(FakeCloud& cloud) {
    cloud.set_route([this](const velk::test::TestRequest& req) { return answer(req); });
  }

  void add(const std::string& channel, Plan plan) {
    std::lock_guard lock(mutex_);
    plans_[channel] = std::move(plan);
    added_.notify_all();
  }
  // Changes the plan of a running channel.
  template <class F>
  void change(const std::string& channel, F f) {
    std::lock_guard lock(mutex_);
    f(plans_.at(channel));
  }
  int polls_seen(const std::string& channel) {
    std::lock_guard lock(mutex_);
    auto it = plans_.find(channel);
    return it == plans_.end() ? 0 : it->second.polls_seen;
  }

 private:
  std::optional<Reply> answer(const velk::test::TestRequest& req) {
    auto channel = req.header("x-velk-model-channel");
    if (!channel) return std::nullopt;
    std::unique_lock lock(mutex_);
    // The channel may poll before the test, just back from starting it, has added its plan.
    if (!added_.wait_for(lock, 30s, [&] { return plans_.contains(*channel); })) return Reply{500};
    Plan& plan = plans_[*channel];
    auto& queue = req.header("x-velk-job") ? plan.claims : plan.polls;
    if (!req.header("x-velk-job")) ++plan.polls_seen;
    if (queue.empty()) return req.header("x-velk-job") ? Reply{500} : plan.idle;
    Reply r = queue.front();
    queue.pop_front();
    return r;
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::map<std::string, Plan> plans_;
};

Json write(std::string text) { return Json{{"write", std::move(text)}}; }

Reply offer_of(const Json& job) { return {200, Json{{"challenge", job["id"]}}.dump()}; }

class ChannelLifecycle : public ChannelTest {
 protected:
  ChannelLifecycle() : plans(cloud) {}
  ~ChannelLifecycle() override { stop_leftover_channels(); }  // the plans answer them

  std::string start_planned(Plans::Plan plan, ChannelEnvironment e = {}) {
    auto value = start(true, std::move(e));
    EXPECT_TRUE(value) << value.error();
    if (!value) return {};
    plans.add(*value, std::move(plan));
    return *value;
  }

  static Plans::Plan job_plan(const Json& job, Reply idle = {500}) {
    Plans::Plan p;
    p.polls.push_back(offer_of(job));
    p.claims.push_back({200, job.dump()});
    p.idle = idle;
    return p;
  }

  // Finished channels of each kind that starts something lazily the first
  // time (the HTTP stack, the proxy resolver and its pool, the UI hop, a
  // worker), so the counts taken after them hold only what later channels
  // could leak.
  ProcessCounts warm_up() {
    for (int i = 0; i < 16; ++i) {
      Plans::Plan undecodable;
      undecodable.polls.push_back({200, "[]"});
      start_planned(undecodable);
    }
    auto pooled = inference_job("warm", Json::array({write("OK\n"), write("{}\n"), write("\n")}));
    pooled["workerScope"] = "warm";
    start_planned(job_plan(pooled));
    start_planned(job_plan(mcp_job("warm-mcp", Json::array({write("OK\n\n")}))));
    EXPECT_TRUE(all_ended());
    clock.advance(kIdleExpiry);
    EXPECT_TRUE(velk::test::wait_until([&] { return pool.size() == 0; }));
    // In the state no_more_than compares in: the probe's connection the only one left open.
    velk::http::Client client;
    velk::http::Request probe;
    probe.url = cloud.deployment() + "/probe";
    (void)client.send(probe);
    return counts();
  }

  Plans plans;
};

TEST_F(ChannelLifecycle, StoppingEndsEveryChannelWhereverItWaits) {
  const ProcessCounts before = warm_up();
  ChannelSet set;
  auto e = env();
  e.channels = &set;
  auto pid_file = [&](const char* name) { return (folder / name).string(); };
  auto sleeper = [&](const char* name) {
    return Json::array({Json{{"pid_file", pid_file(name)}}, Json{{"sleep_ms", 60000}}});
  };

  Plans::Plan long_poll;
  long_poll.idle = {kStall};
  const std::string polling = start_planned(long_poll, e);

  auto graced = e;
  graced.clock = &channel_clock;  // never moved: the channel stays in its 404 pause
  Plans::Plan not_found;
  not_found.polls.push_back({404});
  start_planned(not_found, graced);

  start_planned(job_plan(mcp_job("mcp", sleeper("mcp"))), e);              // waiting for a receipt
  start_planned(job_plan(inference_job("reply", sleeper("reply"))), e);    // waiting for the status reply
  auto streaming = Json::array({write("OK\n"), write("{\"partial\":1}\n"), Json{{"pid_file", pid_file("stream")}},
                                Json{{"wait_file", pid_file("never")}}});
  start_planned(job_plan(inference_job("stream", streaming)), e);          // in the middle of the result body

  ASSERT_TRUE(velk::test::wait_until([&] { return plans.polls_seen(polling) > 0 && channel_clock.sleeps() > 0; }));
  std::vector<pid_t> workers;
  for (const char* name : {"mcp", "reply", "stream"}) workers.push_back(read_pid(folder / name));
  ASSERT_EQ(set.running(), 5u);

  EXPECT_EQ(set.stop_all(60s), 0u);
  EXPECT_EQ(set.running(), 0u);
  EXPECT_EQ(WORKERS().in_use(), 0);
  for (pid_t pid : workers) EXPECT_TRUE(process_gone(pid)) << pid;
  EXPECT_EQ(cloud.results().size(), 2u);  // the warm-up's: a stopped job reports nothing
  EXPECT_EQ(pool.size(), 0u);

  // Once stopped, the set starts nothing and the permit is not kept.
  auto refused = start(true, e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Desktop model transport is busy.");
  EXPECT_EQ(WORKERS().in_use(), 0);
  EXPECT_TRUE(no_more_than(before, cloud));
}

// Endings that one channel can be scripted into on its own.
enum class Ending { not_found_after_grace, undecodable_offer, claim_mismatch, worker_exits, finished_job };
constexpr Ending kEndings[] = {Ending::not_found_after_grace, Ending::undecodable_offer, Ending::claim_mismatch,
                               Ending::worker_exits, Ending::finished_job};

TEST_F(ChannelLifecycle, AThousandChannelsLeaveNothingBehind) {
  const ProcessCounts before = warm_up();
#if defined(__SANITIZE_THREAD__)
  // Under the race detector's slowdown a fifth of the run still holds every
  // ending, the sign-out and the shutdown; the other builds run all 1,000.
  constexpr int kRounds = 8, kPerRound = 25;
#else
  constexpr int kRounds = 40, kPerRound = 25;  // 1,000 channels, at most 25 at once
#endif
  std::map<Ending, int> ended_by;
  int signed_out = 0, stopped = 0, stopped_in_a_job = 0;

  for (int round = 0; round < kRounds; ++round) {
    const std::string r = std::to_string(round);
    if (round % 8 == 3) {
      // Signing out: every channel of the round is polling; the next offer finds no cookie.
      Plans::Plan waiting;
      waiting.idle = {204, "", 20ms};
      std::vector<std::string> values;
      for (int i = 0; i < kPerRound; ++i) values.push_back(start_planned(waiting));
      ASSERT_TRUE(velk::test::wait_until(
          [&] { return std::all_of(values.begin(), values.end(), [&](auto& v) { return plans.polls_seen(v) > 0; }); },
          120s)) << [&] {
            std::string out = "running=" + std::to_string(WORKERS().in_use()) + " " + cloud.stats() + "\n";
            for (auto& v : values) out += v + " polls=" + std::to_string(plans.polls_seen(v)) + "\n";
            for (auto& l : log.lines()) out += l + "\n";
            return out;
          }();
      window().set_cookies({});
      for (std::size_t i = 0; i < values.size(); ++i)
        plans.change(values[i], [&](Plans::Plan& p) { p.polls.push_back(offer_of(mcp_job(r + "-" + std::to_string(i), {}))); });
      ASSERT_TRUE(all_ended());
      window().set_cookies({session_cookie()});
      signed_out += kPerRound;
    } else if (round % 8 == 7) {
      // Shutdown: half the round in a held poll, half waiting on a worker.
      ChannelSet set;
      auto e = env();
      e.channels = &set;
      std::vector<std::filesystem::path> pid_files;
      for (int i = 0; i < kPerRound; ++i) {
        if (i % 2 == 0) {
          Plans::Plan held;
          held.idle = {kStall};
          start_planned(held, e);
        } else {
          pid_files.push_back(folder / ("stop-" + r + "-" + std::to_string(i)));
          auto job = mcp_job("stop-" + r + "-" + std::to_string(i),
                             Json::array({Json{{"pid_file", pid_files.back().string()}}, Json{{"sleep_ms", 60000}}}));
          start_planned(job_plan(job), e);
          ++stopped_in_a_job;
        }
      }
      for (auto& f : pid_files) read_pid(f);
      ASSERT_EQ(set.stop_all(60s), 0u);
      stopped += kPerRound;
    } else {
      for (int i = 0; i < kPerRound; ++i) {
        const Ending ending = kEndings[(round + i) % std::size(kEndings)];
        const std::string id = r + "-" + std::to_string(i);
        Plans::Plan plan;
        switch (ending) {
          case Ending::not_found_after_grace:
            plan.polls = {Reply{204}, Reply{404}};
            break;
          case Ending::undecodable_offer:
            plan.polls = {Reply{200, R"({"challenge":7})"}};
            break;
          case Ending::claim_mismatch:
            plan.polls = {Reply{200, R"({"challenge":"c-)" + id + "\"}"}};
            plan.claims = {Reply{200, R"({"id":"other","ticket":"t"})"}};
            break;
          case Ending::worker_exits:
            plan = job_plan(mcp_job(id, Json::array({Json{{"exit", 3}}})));
            break;
          case Ending::finished_job: {
            // Pooled afterwards under one of a few scopes, so pooled workers are also replaced.
            auto job = inference_job(id, Json::array({write("OK\n"), write("{\"n\":1}\n"), write("\n")}));
            job["workerScope"] = "scope-" + std::to_string(i % 3);
            plan = job_plan(job);
            break;
          }
        }
        start_planned(std::move(plan));
        ++ended_by[ending];
      }
      ASSERT_TRUE(all_ended());
    }
  }
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(signed_out + stopped + std::accumulate(ended_by.begin(), ended_by.end(), 0,
                                                   [](int n, auto& kv) { return n + kv.second; }),
            kRounds * kPerRound);

  // Each ending happened as scripted: the MCP failures and the finished jobs
  // reported, the claim mismatches logged, the signed-out and stopped channels silent.
  int mcp_failed = 0, finished = 0;
  for (const auto& result : cloud.results()) {
    mcp_failed += result.header("x-velk-status") == "502";
    finished += result.header("x-velk-status") == "200";
  }
  EXPECT_EQ(mcp_failed, ended_by[Ending::worker_exits]);
  EXPECT_EQ(finished, ended_by[Ending::finished_job] + 1);  // and the warm-up's
  EXPECT_EQ(log.count("WARN [desktop-transport] claim did not match offer"), ended_by[Ending::claim_mismatch]);
  EXPECT_EQ(static_cast<int>(cloud.claims().size()),
            ended_by[Ending::claim_mismatch] + ended_by[Ending::worker_exits] + ended_by[Ending::finished_job] +
                stopped_in_a_job + 2);

  // Pooled workers are children too, until they expire.
  EXPECT_GT(pool.size(), 0u);
  clock.advance(kIdleExpiry);
  ASSERT_TRUE(velk::test::wait_until([&] { return pool.size() == 0; }));
  EXPECT_TRUE(no_more_than(before, cloud));
}

}  // namespace
}  // namespace rivuzov::cloud_model::testing
