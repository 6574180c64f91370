#pragma once
// An injectable monotonic clock, so tests never sleep through 15 s, 60 s or an hour.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace velk {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Blocks until now() >= deadline or stop is requested; false if stopped.
  virtual bool sleep_until(time_point deadline, std::stop_token stop) = 0;
  bool sleep_for(duration d, std::stop_token stop) { return sleep_until(now() + d, stop); }

  static Clock& steady();  // the real clock
};

// A clock that moves only when told. Sleepers wake when advance() passes their deadline.
class ManualClock final : public Clock {
 public:
  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop) override;
  void advance(duration d);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any moved_;
  time_point now_{};
};

}  // namespace velk
