#pragma once
// The asynchronous runtime: a task pool whose tasks may block (it grows on
// demand, so long blockers never starve short ones), one timer service, and
// racing of two operations.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "velk/base/clock.h"

namespace velk {

class TaskPool {
 public:
  // max_threads bounds the pool; idle threads above `keep` exit after a while.
  explicit TaskPool(std::size_t max_threads = 256, std::size_t keep = 4);
  ~TaskPool();  // waits for running tasks
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);
  // Tasks not yet finished.
  std::size_t pending() const;
  // Waits at most limit for every task queued so far to finish; true once none is left.
  bool wait_idle(std::chrono::milliseconds limit) const;

  static TaskPool& shared();  // the process runtime

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One deadline queue for every delayed callback of the process. A callback
// holding a weak reference does nothing when its owner is gone.
class TimerService {
 public:
  using Id = std::uint64_t;
  explicit TimerService(Clock& clock = Clock::steady());
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn on the service's thread once clock().now() >= now + delay.
  // Callbacks must be short; long work goes to a TaskPool.
  Id after(Clock::duration delay, std::function<void()> fn);
  // true if it was still pending (and now never runs).
  bool cancel(Id id);
  Clock& clock() const { return clock_; }

  static TimerService& shared();

 private:
  struct State;
  Clock& clock_;
  std::shared_ptr<State> state_;
};

// Runs a and b at once, each with its own stop token; returns the first result
// (a's if both finish together), requests the loser to stop and waits for it.
template <class T>
T race(std::function<T(std::stop_token)> a, std::function<T(std::stop_token)> b);

}  // namespace velk

#include "velk/base/race_impl.h"
