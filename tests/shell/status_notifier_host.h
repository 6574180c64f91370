#pragma once
// A stand-in for the desktop panel's status-bar host: it owns
// org.kde.StatusNotifierWatcher on the session bus, on a connection and a
// thread of its own (so an app calling it synchronously cannot stall it),
// and records the items that register.
#include <gio/gio.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/base/result.h"

namespace velk::test {

class StatusNotifierHost {
 public:
  struct Item {
    std::string service;  // the registering connection's unique name
    std::string path;     // its item's object path
  };

  // Waits (at most timeout) until the watcher's name is ours: another test's
  // host on the same bus may hold it until it stops.
  static Result<std::unique_ptr<StatusNotifierHost>> start(std::chrono::milliseconds timeout);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  std::vector<Item> items() const;  // any thread
  // The host's own connection, for the test's calls to the items.
  GDBusConnection* connection() const { return connection_; }

 private:
  StatusNotifierHost() = default;
  void run();
  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* iface,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* iface,
                               const char* name, GError** error, gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  enum class State { starting, owned, failed } state_ = State::starting;
  std::string error_;
  std::vector<Item> items_;
};

}  // namespace velk::test
