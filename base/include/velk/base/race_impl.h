#pragma once
// Implementation of velk::race (header-only because it is a template).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace velk {

template <class T>
T race(std::function<T(std::stop_token)> a, std::function<T(std::stop_token)> b) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> winner;
  std::stop_source sa, sb;
  auto run = [&](std::function<T(std::stop_token)>& f, std::stop_source& mine, std::stop_source& other) {
    T value = f(mine.get_token());
    std::lock_guard lock(m);
    if (!winner) {
      winner.emplace(std::move(value));
      other.request_stop();
      cv.notify_all();
    }
  };
  {
    std::jthread ta([&] { run(a, sa, sb); });
    std::jthread tb([&] { run(b, sb, sa); });
  }  // joins both: the loser is stopped and reaped before we return
  return std::move(*winner);
}

}  // namespace velk
