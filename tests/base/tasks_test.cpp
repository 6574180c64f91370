#include "velk/base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <vector>

namespace velk {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits on other threads; tests never expect to reach it.
constexpr auto kPatience = 60s;

// A flag other threads can set and a test can wait on.
class Signal {
 public:
  void set() {
    std::lock_guard l(m_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, kPatience, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard l(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(ManualClock, SleepersWakeOnlyWhenAdvancedPastTheirDeadline) {
  ManualClock clock;
  auto start = clock.now();
  std::promise<bool> woke;
  std::jthread sleeper([&] { woke.set_value(clock.sleep_until(start + 10s, {})); });
  auto result = woke.get_future();
  clock.advance(9s);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(clock.now() - start, 10s);

  // A stop request ends the sleep early and says so.
  std::stop_source stop;
  std::promise<bool> stopped;
  std::jthread t([&] { stopped.set_value(clock.sleep_for(1h, stop.get_token())); });
  stop.request_stop();
  auto s = stopped.get_future();
  ASSERT_EQ(s.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(s.get());
}

TEST(SteadyClock, SleepsAndIsStoppable) {
  Clock& clock = Clock::steady();
  auto before = clock.now();
  EXPECT_TRUE(clock.sleep_for(5ms, {}));
  EXPECT_GE(clock.now() - before, 5ms);
  std::stop_source stop;
  std::jthread t([&] { stop.request_stop(); });
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));
}

TEST(TaskPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
  constexpr int kBlockers = 12;
  std::latch all_running(kBlockers), release(1);
  Signal short_task;
  TaskPool pool(64, 2);  // destroyed first: its tasks use the objects above
  for (int i = 0; i < kBlockers; ++i)
    pool.spawn([&] {
      all_running.count_down();
      release.wait();
    });
  // Only possible if the pool started a thread for each blocker.
  all_running.wait();
  pool.spawn([&] { short_task.set(); });
  EXPECT_TRUE(short_task.wait());
  EXPECT_GE(pool.pending(), static_cast<std::size_t>(kBlockers));
  release.count_down();
}

TEST(TaskPool, BoundedPoolQueuesAndDestructorDrainsEverything) {
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    TaskPool pool(2, 0);
    for (int i = 0; i < 20; ++i)
      pool.spawn([&] {
        int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++done;
      });
    pool.spawn([] { throw std::runtime_error("a failing task"); });
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 2);
  EXPECT_GE(peak.load(), 1);
}

TEST(TimerService, ManualClockAdvanceFiresDueTimersInDeadlineOrder) {
  // Everything the callbacks touch outlives the service (destroyed first, joining its thread).
  ManualClock clock;
  std::mutex m;
  std::vector<std::string> fired;
  Signal at5, at60, at3600;
  TimerService timers(clock);
  auto record = [&](std::string name, Signal* signal = nullptr) {
    return [&, name, signal] {
      {
        std::lock_guard l(m);
        fired.push_back(name);
      }
      if (signal) signal->set();
    };
  };
  timers.after(60s, record("60s", &at60));
  timers.after(5s, record("5s", &at5));
  timers.after(1h, record("1h", &at3600));
  auto cancelled = timers.after(30s, record("30s"));

  EXPECT_TRUE(timers.cancel(cancelled));
  EXPECT_FALSE(timers.cancel(cancelled));
  clock.advance(5s);
  ASSERT_TRUE(at5.wait());
  clock.advance(55s);
  ASSERT_TRUE(at60.wait());
  // One thread runs timers in order: the hour has not come, so it has not fired.
  {
    std::lock_guard l(m);
    EXPECT_EQ(fired, (std::vector<std::string>{"5s", "60s"}));
  }
  EXPECT_FALSE(at3600.is_set());
  clock.advance(1h);
  ASSERT_TRUE(at3600.wait());
  std::lock_guard l(m);
  EXPECT_EQ(fired, (std::vector<std::string>{"5s", "60s", "1h"}));
}

TEST(TimerService, EarlierTimerInterruptsALongerSleepAndWeakOwnersAreSkipped) {
  Signal late, soon, after_owner;
  std::atomic<bool> touched{false};
  TimerService timers;  // the real clock
  timers.after(1h, [&] { late.set(); });
  timers.after(1ms, [&] { soon.set(); });
  EXPECT_TRUE(soon.wait());
  EXPECT_FALSE(late.is_set());

  // The pattern owners use: the callback holds a weak reference.
  {
    auto owner = std::make_shared<int>(7);
    timers.after(1ms, [weak = std::weak_ptr<int>(owner), &touched] {
      if (auto o = weak.lock()) touched = true;
    });
  }
  timers.after(2ms, [&] { after_owner.set(); });
  EXPECT_TRUE(after_owner.wait());
  EXPECT_FALSE(touched.load());
  EXPECT_FALSE(timers.cancel(12345));
}

TEST(TimerService, DestructionDropsPendingTimersWithoutRunningThem) {
  ManualClock clock;
  std::atomic<bool> ran{false};
  {
    TimerService timers(clock);
    timers.after(1s, [&] { ran = true; });
  }
  clock.advance(1h);
  EXPECT_FALSE(ran.load());
}

TEST(Race, ReturnsTheFirstResultAndStopsTheLoser) {
  for (bool a_first : {true, false}) {
    std::atomic<bool> loser_saw_stop{false};
    auto fast = [](std::stop_token) { return std::string("fast"); };
    auto slow = [&](std::stop_token stop) {
      bool stopped = !Clock::steady().sleep_for(1h, stop);
      loser_saw_stop = stopped;
      return std::string("slow");
    };
    std::string winner = a_first ? race<std::string>(fast, slow) : race<std::string>(slow, fast);
    EXPECT_EQ(winner, "fast");
    EXPECT_TRUE(loser_saw_stop.load());  // race returned only after the loser ended
  }
}

}  // namespace
}  // namespace velk
