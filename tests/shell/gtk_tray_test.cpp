// The status-bar icon as a desktop panel sees it: the item the app registers
// with the panel's watcher over the session bus, its properties, and its menu
// read and clicked through the menu protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "gtk_test_support.h"
#include "status_notifier_host.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/test/temp_dir.h"

using namespace velk;
using namespace velk::shell;
using namespace std::chrono_literals;
using test::gtk_ui::pump_until;

namespace {

// Drops one reference, so a Variant has to be built from a reference its maker owns, never from a
// borrowed pointer or a floating value.
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// A call from the host's connection; the answer comes back on this thread's
// main loop, which keeps the app answering meanwhile.
Result<Variant> call(GDBusConnection* bus, const test::StatusNotifierHost::Item& item, const std::string& path,
                     const char* iface, const char* method, GVariant* params) {
  // Shared between call() and the callback. It lives on the heap because the callback can still
  // run after call() has given up waiting and its stack frame is gone.
  struct Answer {
    bool done = false;
    GVariant* value = nullptr;
    std::string error;
  };
  auto answer = std::make_shared<Answer>();
  auto* held = new std::shared_ptr<Answer>(answer);
  // The bus gives up after 20000 ms, well before pump_until's default 60 s, so a silent item
  // normally ends as a D-Bus error with its own message and not as "no answer". The call takes
  // over a floating params, which is why callers pass a fresh g_variant_new and never release it.
  g_dbus_connection_call(
      bus, item.service.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer user) {
        // Takes back the heap-allocated shared_ptr handed over as user data, so this reference to
        // the Answer goes when the callback ends.
        std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(user));
        GError* error = nullptr;
        (*a)->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error) (*a)->error = error->message;
        g_clear_error(&error);
        (*a)->done = true;
      },
      held);
  if (!pump_until([&] { return answer->done; })) return fail(std::string(method) + ": no answer");
  if (!answer->value) return fail(std::string(method) + ": " + answer->error);
  // The reply's reference passes to the Variant here. A method reply is a tuple, even for a single
  // value, so callers still have to unpack it.
  return Variant(answer->value);
}

// "&s" lends a pointer into dict, which the returned string copies. A missing key and a value of
// another type both give "", so comparing with "" can't tell them from an empty text.
std::string text_of(GVariant* dict, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(dict, key, "&s", &value) ? value : "";
}

struct MenuEntry {
  // The number the menu gave the entry; the test sends it back in Event to click that entry.
  int id;
  std::string label;
  std::string shortcut;  // "Control+q"
};

// The top level of a menu layout: (u revision, (i id, a{sv} properties, av children)).
std::vector<MenuEntry> entries(GVariant* layout) {
  std::vector<MenuEntry> out;
  guint revision = 0;
  GVariant* root = nullptr;
  // "@" hands out the inner tuple as a GVariant of its own, with a reference to release, instead
  // of unpacking it.
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each element of an "av" is a variant wrapped around the real child. Unwrapping gives a
    // second reference, so both boxed and child are released below.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry{};
    GVariant* props = nullptr;
    // The null skips the child's own children, so entries of a submenu are not collected.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
    entry.label = text_of(props, "label");
    // The shortcut is a list of key combinations, each a list of key names. Without the property,
    // or with another type, the lookup gives null and the entry's shortcut stays empty.
    if (GVariant* shortcut = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
      for (gsize k = 0; k < g_variant_n_children(shortcut); ++k) {
        GVariant* keys = g_variant_get_child_value(shortcut, k);
        gsize n = 0;
        const char** parts = g_variant_get_strv(keys, &n);
        // For [["Control", "q"]] the first part is added bare and the second with a "+", giving
        // "Control+q". A second combination would be joined on with "+" as well.
        for (gsize p = 0; p < n; ++p) entry.shortcut += (entry.shortcut.empty() ? "" : "+") + std::string(parts[p]);
        // Only the array is freed: its strings belong to keys, which therefore has to be released
        // after the loop has copied them.
        g_free(parts);
        g_variant_unref(keys);
      }
      g_variant_unref(shortcut);
    }
    out.push_back(std::move(entry));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return out;
}

TEST(GtkTrayOverDBus, ThePanelSeesTheItemAndItsMenuRunsTheHandler) {
  auto host = test::StatusNotifierHost::start(120s);
  ASSERT_TRUE(host) << host.error();
  test::TempDir dir;
  AppOptions options;
  options.config.identifier = "test.velk.tray";
  options.data_dir = dir.path();
  auto made = gtk::create_app(std::move(options));
  ASSERT_TRUE(made) << made.error();
  std::unique_ptr<App> app = std::move(*made);

  std::vector<std::string> clicked;
  TrayDefinition tray;
  // The process id keeps the id distinct from that of another test process running at the same
  // time.
  tray.id = "rivuzov-tray-" + std::to_string(getpid());
  tray.tooltip = "Velk Bot";
  tray.width = tray.height = 36;
  // Four bytes per pixel, 36 * 36 * 4 = 5184 in all, matching the width and height above.
  tray.rgba.assign(36 * 36 * 4, 0x80);
  tray.items = {{"open", "Open Velk Bot", std::nullopt}, {"quit-cloud", "Quit", "CmdOrCtrl+KeyQ"}};
  tray.on_menu = [&](const std::string& id) { clicked.push_back(id); };
  ASSERT_TRUE(app->set_tray(tray));

  // Only this process's item counts: other tests on the bus may show theirs.
  GError* error = nullptr;
  // GLib shares one session connection per process, so this yields the unique name under which the
  // item is expected. The match below relies on the app registering over that same connection.
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(own, nullptr) << error->message;
  const std::string self = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  std::optional<test::StatusNotifierHost::Item> item;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& i : (*host)->items())
      if (i.service == self) item = i;
    return item.has_value();
  }));
  GDBusConnection* bus = (*host)->connection();

  auto all = call(bus, *item, item->path, "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all) << all.error();
  // GetAll answers with a one-element tuple; child 0 is the property dictionary.
  GVariant* props = g_variant_get_child_value(all->get(), 0);
  EXPECT_EQ(text_of(props, "Id"), tray.id);
  EXPECT_EQ(text_of(props, "Title"), "Velk Bot");
  EXPECT_EQ(text_of(props, "Status"), "Active");
  EXPECT_EQ(text_of(props, "Category"), "ApplicationStatus");
  // The panel loads the icon by its absolute file name: the image as given.
  const std::filesystem::path icon = text_of(props, "IconName");
  EXPECT_TRUE(icon.is_absolute()) << icon;
  int width = 0, height = 0;
  EXPECT_NE(gdk_pixbuf_get_file_info(icon.c_str(), &width, &height), nullptr) << icon;
  EXPECT_EQ(width, 36);
  EXPECT_EQ(height, 36);
  const char* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
  // menu_path points into props, so it is copied before props is released.
  const std::string menu = menu_path;
  g_variant_unref(props);

  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // all properties.
  auto layout = call(bus, *item, menu, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout) << layout.error();
  auto shown = entries(layout->get());
  // Stops here on any other count, since the lines below index both entries.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].label, "Open Velk Bot");
  EXPECT_EQ(shown[0].shortcut, "");
  EXPECT_EQ(shown[1].label, "Quit");
  EXPECT_EQ(shown[1].shortcut, "Control+q");

  // A click in the panel's menu: each item runs the handler with its own id.
  for (const auto& [entry, id] : {std::pair{shown[1], "quit-cloud"}, std::pair{shown[0], "open"}}) {
    SCOPED_TRACE(id);
    const std::size_t before = clicked.size();
    auto sent = call(bus, *item, menu, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(sent) << sent.error();
    // The answer to Event doesn't prove that the handler has run, so the main loop is pumped until
    // the list grows.
    ASSERT_TRUE(pump_until([&] { return clicked.size() > before; }));
    EXPECT_EQ(clicked.back(), id);
  }
  // The loop looks only at the last id; the whole list also rules out a click that ran a handler
  // twice.
  EXPECT_EQ(clicked, (std::vector<std::string>{"quit-cloud", "open"}));
}

}  // namespace
