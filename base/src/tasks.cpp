#include "velk/base/tasks.h"

#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>

namespace velk {

// ---------------------------------------------------------------- TaskPool

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable work;      // a task was queued, or the pool is closing
  std::condition_variable finished;  // a thread ended or a task finished
  std::deque<std::function<void()>> queue;
  std::size_t max_threads, keep;
  std::size_t threads = 0, idle = 0, unfinished = 0;
  bool closing = false;
  static void run(std::shared_ptr<State> s);
};

namespace {

// Idle threads beyond `keep` linger this long in case more work arrives.
constexpr auto kIdleLinger = std::chrono::seconds(20);

}  // namespace

void TaskPool::State::run(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  while (true) {
    while (s->queue.empty() && !s->closing) {
      ++s->idle;
      bool timed_out = false;
      if (s->threads > s->keep) {
        timed_out = s->work.wait_for(lock, kIdleLinger) == std::cv_status::timeout;
      } else {
        s->work.wait(lock);
      }
      --s->idle;
      if (timed_out && s->queue.empty() && s->threads > s->keep) {
        --s->threads;
        s->finished.notify_all();
        return;
      }
    }
    if (s->queue.empty()) break;  // closing and drained
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task must report its own failures; one that throws is not allowed
      // to take the whole process down with it.
      std::fputs("velk: a background task ended with an exception\n", stderr);
    }
    task = nullptr;  // release captures before counting the task as finished
    lock.lock();
    --s->unfinished;
    s->finished.notify_all();
  }
  --s->threads;
  s->finished.notify_all();
}

TaskPool::TaskPool(std::size_t max_threads, std::size_t keep) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->keep = keep;
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
  state_->finished.wait(lock, [&] { return state_->threads == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(task));
  ++state_->unfinished;
  // Grow whenever every thread is busy, so a task never waits behind blockers
  // unless the pool is at its bound.
  if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
    ++state_->threads;
    try {
      std::thread(State::run, state_).detach();
    } catch (const std::system_error&) {
      --state_->threads;  // out of threads: the task waits for a running one
      state_->work.notify_one();
    }
  } else {
    state_->work.notify_one();
  }
}

std::size_t TaskPool::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->unfinished;
}

bool TaskPool::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->finished.wait_for(lock, limit, [&] { return state_->unfinished == 0; });
}

TaskPool& TaskPool::shared() {
  // Never destroyed: at exit, tasks may still be blocked in the network, and
  // waiting for them would hang the quit.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

// ------------------------------------------------------------ TimerService

struct TimerService::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> queue;
  std::unordered_map<Id, decltype(queue)::iterator> by_id;
  Id next_id = 1;
  std::stop_source wake;  // interrupts the current sleep on the clock
  bool closing = false;
  std::thread thread;
  static void run(Clock& clock, std::shared_ptr<State> s);
};

void TimerService::State::run(Clock& clock, std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  while (!s->closing) {
    if (s->queue.empty()) {
      s->changed.wait(lock, [&] { return s->closing || !s->queue.empty(); });
      continue;
    }
    auto first = s->queue.begin();
    if (clock.now() >= first->first) {
      auto fn = std::move(first->second.second);
      s->by_id.erase(first->second.first);
      s->queue.erase(first);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        std::fputs("velk: a timer callback ended with an exception\n", stderr);
      }
      fn = nullptr;
      lock.lock();
      continue;
    }
    auto deadline = first->first;
    s->wake = std::stop_source();
    auto token = s->wake.get_token();
    lock.unlock();
    clock.sleep_until(deadline, token);
    lock.lock();
  }
}

TimerService::TimerService(Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {
  state_->thread = std::thread(State::run, std::ref(clock_), state_);
}

TimerService::~TimerService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->wake.request_stop();
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id()) {
      state_->thread.detach();  // destroyed from one of its own callbacks
    } else {
      state_->thread.join();
    }
  }
}

TimerService::Id TimerService::after(Clock::duration delay, std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  Id id = state_->next_id++;
  auto deadline = clock_.now() + delay;
  bool earliest = state_->queue.empty() || deadline < state_->queue.begin()->first;
  auto it = state_->queue.emplace(deadline, std::pair{id, std::move(fn)});
  state_->by_id.emplace(id, it);
  if (earliest) state_->wake.request_stop();
  state_->changed.notify_all();
  return id;
}

bool TimerService::cancel(Id id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(state_->mutex);
  auto found = state_->by_id.find(id);
  if (found == state_->by_id.end()) return false;
  dropped = std::move(found->second->second.second);
  state_->queue.erase(found->second);
  state_->by_id.erase(found);
  return true;
}

TimerService& TimerService::shared() {
  static TimerService* service = new TimerService();
  return *service;
}

}  // namespace velk
