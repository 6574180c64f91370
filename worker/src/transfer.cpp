#include "transfer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velk::worker {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared between the transfer (which reports activity) and the watchdog thread.
struct Watch {
  std::mutex mutex;
  std::condition_variable_any changed;
  SteadyClock::time_point last = SteadyClock::now();
  bool head = false;   // the response head has arrived
  bool busy = false;   // a handler is running: the peer is not the one waiting
  bool fired = false;
  std::uint64_t changes = 0;  // wakes the watchdog to recompute its deadline

  void enter() {
    {
      std::lock_guard lock(mutex);
      busy = true;
      ++changes;
    }
    changed.notify_all();
  }
  void leave(bool head_arrived) {
    {
      std::lock_guard lock(mutex);
      busy = false;
      last = SteadyClock::now();
      head = head || head_arrived;
      ++changes;
    }
    changed.notify_all();
  }
};

}  // namespace

TransferOutcome transfer(const http::Client& client, http::Request request, const Silence& limits,
                         const TransferHandlers& handlers) {
  TransferOutcome outcome{std::unexpected(http::Error{http::ErrorKind::other, ""})};
  Watch watch;
  std::stop_source cancel;
  std::stop_callback forward_outer(request.stop, [&] { cancel.request_stop(); });
  request.stop = cancel.get_token();

  bool head_called = false;
  bool body_started = false;
  request.on_head = [&](int status, const std::vector<http::Header>& headers) {
    if (head_called) return true;
    head_called = true;
    if (!body_started) outcome.head_seen = true;
    watch.enter();
    bool go_on = handlers.head ? handlers.head(status, headers) : true;
    watch.leave(true);
    return go_on;
  };
  auto sink = [&](std::string_view chunk) {
    body_started = true;
    watch.enter();
    bool go_on = handlers.body ? handlers.body(chunk) : true;
    watch.leave(true);
    return go_on;
  };

  std::jthread watchdog([&](std::stop_token done) {
    std::unique_lock lock(watch.mutex);
    while (!done.stop_requested()) {
      auto limit = watch.head ? limits.between_chunks : limits.before_head;
      auto deadline = watch.last + limit;
      if (!watch.busy && SteadyClock::now() >= deadline) {
        watch.fired = true;
        lock.unlock();
        cancel.request_stop();
        return;
      }
      // While a handler runs there is no deadline; otherwise until it passes.
      // Either way any change of state makes us look again.
      std::uint64_t seen = watch.changes;
      auto wake = [&] { return watch.changes != seen; };
      if (watch.busy)
        watch.changed.wait(lock, done, wake);
      else
        watch.changed.wait_until(lock, done, deadline, wake);
    }
  });

  outcome.result = client.send_streaming(request, sink);
  watchdog.request_stop();
  watchdog.join();
  {
    std::lock_guard lock(watch.mutex);
    outcome.silent_peer = watch.fired;
  }
  return outcome;
}

}  // namespace velk::worker
