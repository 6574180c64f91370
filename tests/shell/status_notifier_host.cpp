/*
 * Plays the status notifier watcher on a private D-Bus connection, served by a worker thread with
 * its own GLib main loop. start() launches run() and waits on the condition variable until the
 * worker reports that it owns the name or that setup failed. From then on the bus callbacks run on
 * the worker and add to the item list, which a test reads through items(). One mutex guards the
 * state, the error text and that list. The destructor ends the loop and joins the worker before it
 * drops the GLib objects that both threads use.
 */
#include "status_notifier_host.h"

namespace velk::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' name='service' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' name='service' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s' name='service'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s' name='service'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

Result<std::unique_ptr<StatusNotifierHost>> StatusNotifierHost::start(std::chrono::milliseconds timeout) {
  std::unique_ptr<StatusNotifierHost> host(new StatusNotifierHost());
  host->context_ = g_main_context_new();
  host->loop_ = g_main_loop_new(host->context_, FALSE);
  host->thread_ = std::thread([h = host.get()] { h->run(); });
  // The lock is declared after the host, so an early return releases the mutex before the host is
  // destroyed. The destructor joins the worker, which may still need this mutex to report its
  // state; in the other order the join could hang.
  std::unique_lock lock(host->mutex_);
  if (!host->cv_.wait_for(lock, timeout, [&] { return host->state_ != State::starting; }))
    return fail("the status-bar host did not get the watcher's name in time");
  if (host->state_ == State::failed) return fail(host->error_);
  lock.unlock();
  return host;
}

void StatusNotifierHost::run() {
  // GDBus delivers method calls and the name callback on the context that is the thread's default
  // when they are registered, so this must come before the export and the name request. Otherwise
  // they would go to the global default context, which this loop does not run.
  g_main_context_push_thread_default(context_);
  auto failed = [&](std::string message) {
    std::lock_guard lock(mutex_);
    state_ = State::failed;
    error_ = std::move(message);
    cv_.notify_all();
  };
  GError* error = nullptr;
  // A connection of its own: the app's shared one lives on the test's main thread.
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address)
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  g_free(address);
  guint object = 0, owner = 0;
  GDBusNodeInfo* node = nullptr;
  // Without an address connection_ is still null, so this branch reports the error of whichever of
  // the two calls failed.
  if (!connection_) {
    failed(std::string("no session bus: ") + (error ? error->message : "unknown error"));
  } else {
    node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object already there.
    object = g_dbus_connection_register_object(connection_, kWatcherPath, node->interfaces[0], &vtable, this,
                                               nullptr, &error);
    if (!object) {
      failed(std::string("the watcher object could not be exported: ") + (error ? error->message : "?"));
    } else {
      // Without flags the request waits in the bus's queue while someone else holds the name.
      owner = g_bus_own_name_on_connection(
          connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const char*, gpointer self) {
            auto* h = static_cast<StatusNotifierHost*>(self);
            // connection_ was set on this thread before this locked change, so the caller that
            // start() wakes sees it too.
            std::lock_guard lock(h->mutex_);
            h->state_ = State::owned;
            h->cv_.notify_all();
          },
          nullptr, this, nullptr);
      g_main_loop_run(loop_);
    }
  }
  g_clear_error(&error);
  if (owner) g_bus_unown_name(owner);
  if (object) g_dbus_connection_unregister_object(connection_, object);
  if (node) g_dbus_node_info_unref(node);
  // This closes the connection but keeps the reference until the destructor has joined the thread,
  // so the pointer from connection() stays valid for the host's lifetime.
  if (connection_) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  // Whatever the closing queued on this context runs before the context goes.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_pop_thread_default(context_);
}

StatusNotifierHost::~StatusNotifierHost() {
  // Queued on the host's context, so it also ends a loop that has not started yet.
  if (loop_)
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  if (thread_.joinable()) thread_.join();
  if (connection_) g_object_unref(connection_);
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

std::vector<StatusNotifierHost::Item> StatusNotifierHost::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Repeated registrations are all kept, in order of arrival, and nothing removes an entry. A call
// to RegisterStatusNotifierHost skips the block and just gets the empty reply.
void StatusNotifierHost::on_method(GDBusConnection* connection, const char* sender, const char*, const char*,
                                   const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                                   gpointer self) {
  auto* host = static_cast<StatusNotifierHost*>(self);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // The argument is either the item's object path on the caller's
    // connection or a bus name whose item sits at the usual path.
    Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
    // Built before item is moved from. Sender ":1.7" with argument "/tray" gives ":1.7/tray";
    // argument "org.app" gives "org.app/StatusNotifierItem".
    std::string registered = item.service + item.path;
    {
      std::lock_guard lock(host->mutex_);
      host->items_.push_back(std::move(item));
    }
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", registered.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierHost::on_property(GDBusConnection*, const char*, const char*, const char*,
                                          const char* name, GError** error, gpointer self) {
  auto* host = static_cast<StatusNotifierHost*>(self);
  std::string_view property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  if (property == "RegisteredStatusNotifierItems") {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    // items() locks the mutex and returns a copy, so this callback must not hold the lock itself:
    // std::mutex is not recursive.
    for (const auto& item : host->items()) g_variant_builder_add(&list, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&list);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

}  // namespace velk::test
