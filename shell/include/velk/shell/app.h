#pragma once
// The application: the UI thread, windows, commands, managed state and the
// facilities native code uses. A back end (shell/gtk, or shell/testing for
// headless tests) implements it.
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "velk/base/result.h"
#include "velk/base/tasks.h"
#include "velk/shell/app_config.h"
#include "velk/shell/capabilities.h"
#include "velk/shell/commands.h"
#include "velk/shell/dialogs.h"
#include "velk/shell/local_pages.h"
#include "velk/shell/tray.h"
#include "velk/shell/url_opener.h"
#include "velk/shell/window.h"

namespace velk::shell {

// What a back end needs to build an App.
struct AppOptions {
  AppConfig config;
  LocalPages pages;
  // Website-data stores (one folder per data_store_id) and the window sizes.
  // Empty: $XDG_DATA_HOME/<config.identifier>.
  std::filesystem::path data_dir;
  bool remember_window_sizes = true;
  // Claim single-instance ownership; a second copy calls exit(0) while the app
  // is being built, after the first copy was told (see on_second_launch).
  bool single_instance = false;
  std::function<void(class App&)> on_second_launch;  // UI thread
  std::shared_ptr<UrlOpener> url_opener;              // default: system_url_opener()
  TaskPool* tasks = nullptr;                          // default: TaskPool::shared()
  TimerService* timers = nullptr;                     // default: TimerService::shared()
  // Test builds only: web inspector and TLS trust of test certificates.
  bool developer_extras = false;
};

class App {
 public:
  virtual ~App() = default;

  // Runs fn on the UI thread later, from any thread (also from the UI thread).
  virtual void post_to_ui(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;

  // Runs fn on the UI thread and waits at most timeout for its value; nullopt
  // on time-out (fn may still run later; its value is then dropped). Inline
  // when already on the UI thread. Never call it with a lock held that UI
  // tasks take.
  template <class F, class T = std::invoke_result_t<F&>>
  std::optional<T> run_on_ui(F fn, std::chrono::milliseconds timeout);

  // UI thread only.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  bool has_window_with_prefix(std::string_view prefix) const;
  // A label that already exists is an error; so is an unreadable definition.
  virtual Result<Window*> create_window(WindowDefinition definition) = 0;
  virtual Result<void> set_tray(TrayDefinition tray) = 0;
  // Ends the event loop; run() returns code. Any thread.
  virtual void quit(int code) = 0;
  // Starts this executable anew and ends this process (after an update).
  virtual void restart() = 0;

  // Any thread.
  virtual Dispatcher& dispatcher() = 0;
  virtual const Capabilities& capabilities() const = 0;
  virtual const AppConfig& config() const = 0;
  virtual const LocalPages& pages() const = 0;
  virtual UrlOpener& url_opener() = 0;
  virtual Dialogs& dialogs() = 0;  // its calls: UI thread
  virtual TaskPool& tasks() = 0;
  virtual TimerService& timers() = 0;

  // Runs the event loop until quit(). setup runs once on the UI thread when the
  // loop starts; its error ends the loop at once and is returned.
  virtual Result<int> run(std::function<Result<void>(App&)> setup) = 0;

  // Managed state: one shared value per type, from any thread. manage() of a
  // type already held keeps the first value and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> value);
  template <class T>
  std::shared_ptr<T> state() const;  // nullptr when not managed

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// ---- implementation of the templates ----

template <class F, class T>
std::optional<T> App::run_on_ui(F fn, std::chrono::milliseconds timeout) {
  static_assert(!std::is_void_v<T>, "run_on_ui needs a value; use post_to_ui for void work");
  if (on_ui_thread()) return std::optional<T>(fn());
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  post_to_ui([slot, fn = std::move(fn)]() mutable {
    T value = fn();
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(value));
    slot->ready.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, timeout, [&] { return slot->value.has_value(); })) return std::nullopt;
  return std::move(slot->value);
}

template <class T>
bool App::manage(std::shared_ptr<T> value) {
  std::lock_guard lock(state_mutex_);
  return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
      .second;
}

template <class T>
std::shared_ptr<T> App::state() const {
  std::lock_guard lock(state_mutex_);
  auto it = states_.find(std::type_index(typeid(T)));
  if (it == states_.end()) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

inline bool App::has_window_with_prefix(std::string_view prefix) const {
  for (const auto& label : window_labels())
    if (label.starts_with(prefix)) return true;
  return false;
}

}  // namespace velk::shell
