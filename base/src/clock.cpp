#include "velk/base/clock.h"

namespace velk {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_until(time_point deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate never holds: only the deadline or the stop request end the wait.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& Clock::steady() {
  // Never destroyed: a thread still winding down during exit may read it.
  static SteadyClock& clock = *new SteadyClock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  moved_.wait(lock, stop, [&] { return now_ >= deadline; });
  return now_ >= deadline && !stop.stop_requested();
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  moved_.notify_all();
}

}  // namespace velk
