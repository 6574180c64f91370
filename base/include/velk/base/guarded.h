#pragma once
// A value behind a mutex that becomes poisoned when an exception escapes while
// it is held. A poisoned Guarded is never repaired: every later access reports
// Poisoned, and callers turn that into their operation's fixed message.
#include <atomic>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velk {

struct Poisoned {};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs f(T&) under the lock and returns its result, or Poisoned.
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    std::lock_guard lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::unexpected(Poisoned{});
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
        std::forward<F>(f)(value_);
        return {};
      } else {
        return std::forward<F>(f)(value_);
      }
    } catch (...) {
      poisoned_.store(true, std::memory_order_relaxed);
      throw;
    }
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace velk
