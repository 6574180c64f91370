#include <libayatana-appindicator/app-indicator.h>

#include <cassert>

#include "gtk_internal.h"
#include "velk/base/files.h"

namespace velk::shell::gtk {

namespace {

// "CmdOrCtrl+KeyQ" -> Ctrl+q. Unknown parts make the whole accelerator unusable.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& mods) {
  key = 0;
  mods = GdkModifierType(0);
  while (!text.empty()) {
    auto plus = text.find('+');
    std::string_view part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control")
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    else if (part == "Alt") mods = GdkModifierType(mods | GDK_MOD1_MASK);
    else if (part == "Shift") mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    else if (part.size() == 4 && part.starts_with("Key") && part[3] >= 'A' && part[3] <= 'Z')
      key = gdk_unicode_to_keyval(static_cast<guint32>(part[3] - 'A' + 'a'));
    else if (part.size() == 6 && part.starts_with("Digit") && part[5] >= '0' && part[5] <= '9')
      key = gdk_unicode_to_keyval(static_cast<guint32>(part[5]));
    else return false;
  }
  return key != 0;
}

struct ItemData {
  GtkApp* app;
  std::string id;
};

}  // namespace

void GtkApp::run_tray_item(const std::string& id) {
  if (tray_ && tray_->on_menu) tray_->on_menu(id);
}

Result<void> GtkApp::set_tray(TrayDefinition def) {
  assert(on_ui_thread());
  if (def.id.empty()) return fail("the status-bar icon needs an identifier");
  if (def.width <= 0 || def.height <= 0 ||
      def.rgba.size() != static_cast<std::size_t>(def.width) * static_cast<std::size_t>(def.height) * 4)
    return fail("the status-bar icon image does not match its size");

  // The indicator takes icons by file: write the image next to the app's data.
  auto dir = options_.data_dir / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(def.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, def.width,
                                               def.height, def.width * 4, nullptr, nullptr);
  std::string icon_path = (dir / (def.id + ".png")).string();
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = std::string("the status-bar icon could not be written: ") + error->message;
    g_clear_error(&error);
    return fail(message);
  }

  for (auto* closure : tray_ ? tray_->closures : std::vector<GClosure*>{})
    gtk_accel_group_disconnect(accel_, closure);
  tray_ = std::make_unique<Tray>();
  tray_->on_menu = def.on_menu;
  tray_->shown_accelerators = gtk_accel_group_new();
  // The icon goes by its absolute file name. An icon theme path would need
  // app_indicator_set_icon_theme_path, which reads past the end of its search
  // path list (a crash under ASan, garbage reads otherwise).
  tray_->indicator =
      G_OBJECT(app_indicator_new(def.id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  auto* indicator = APP_INDICATOR(tray_->indicator);
  app_indicator_set_icon_full(indicator, icon_path.c_str(), def.tooltip.c_str());
  app_indicator_set_title(indicator, def.tooltip.c_str());

  tray_->menu = gtk_menu_new();
  g_object_ref_sink(tray_->menu);
  for (const auto& item : def.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    auto* data = new ItemData{this, item.id};
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer user) {
          auto* d = static_cast<ItemData*>(user);
          d->app->run_tray_item(d->id);
        }),
        data, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
    std::string accel_label;
    guint key = 0;
    GdkModifierType mods{};
    if (item.accelerator && parse_accelerator(*item.accelerator, key, mods)) {
      // Shown in the menu, and a shortcut in every window of the app (a tray
      // menu alone is not reachable from the keyboard).
      char* label = gtk_accelerator_get_label(key, mods);
      accel_label = label;
      g_free(label);
      auto* accel_data = new ItemData{this, item.id};
      GClosure* closure = g_cclosure_new(
          G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer user) -> gboolean {
            auto* d = static_cast<ItemData*>(user);
            d->app->run_tray_item(d->id);
            return TRUE;
          }),
          accel_data, [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); });
      gtk_accel_group_connect(accel_, key, mods, GTK_ACCEL_VISIBLE, closure);
      tray_->closures.push_back(closure);
      // The label and the panel's copy of the menu read the shortcut from the
      // item's own accelerators. Those live in a group no window holds, so
      // only the closure above acts on the keys.
      gtk_widget_add_accelerator(widget, "activate", tray_->shown_accelerators, key, mods, GTK_ACCEL_VISIBLE);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray_->menu), widget);
    tray_->items.emplace_back(item.text, accel_label);
  }
  app_indicator_set_menu(indicator, GTK_MENU(tray_->menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

std::vector<std::pair<std::string, std::string>> GtkApp::tray_items() const {
  return tray_ ? tray_->items : std::vector<std::pair<std::string, std::string>>{};
}

GObject* GtkApp::tray_indicator() const { return tray_ ? tray_->indicator : nullptr; }

}  // namespace velk::shell::gtk
