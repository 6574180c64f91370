/*
 * Shows message and confirm boxes as GTK dialogs without blocking the caller. Both kinds go
 * through open(), which builds the dialog, adds it to open_ and passes the answer to a callback
 * from the "response" signal. answer() presses a button of the newest entry, so an answer given by
 * code takes the same path as a click.
 */
#include "gtk_internal.h"
#include "velk/build_settings_values.h"

namespace velk::shell::gtk {
namespace {

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp& app) : app_(app) {}

  void message(MessageDialog d, std::function<void()> done) override {
    open(d.title, d.message, d.parent, {{d.ok_label, GTK_RESPONSE_OK}}, GTK_MESSAGE_INFO,
         [done = std::move(done)](int) {
           if (done) done();
         });
  }

  void confirm(ConfirmDialog d, std::function<void(bool)> done) override {
    open(d.title, d.message, d.parent, {{d.cancel_label, GTK_RESPONSE_CANCEL}, {d.confirm_label, GTK_RESPONSE_ACCEPT}},
         GTK_MESSAGE_QUESTION, [done = std::move(done)](int response) {
           // Cancel, Escape and closing the dialog give other response codes, so they report
           // false; the callback still runs.
           if (done) done(response == GTK_RESPONSE_ACCEPT);
         });
  }

#if VELK_TEST_BUILD_VALUE
  std::vector<Shown> shown() const override {
    std::vector<Shown> out;
    for (GtkDialog* dialog : open_) {
      Shown s;
      if (const char* title = gtk_window_get_title(GTK_WINDOW(dialog))) s.title = title;
      gchar* secondary = nullptr;
      g_object_get(dialog, "secondary-text", &secondary, nullptr);
      if (secondary) s.message = secondary;
      g_free(secondary);
      // A response the dialog has no button for gives null and is skipped, so a message box lists
      // just its OK label and a confirm box lists cancel before confirm.
      for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_OK}) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
        if (!button || !GTK_IS_BUTTON(button)) continue;
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        s.buttons.emplace_back(label ? label : "");
      }
      GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
      for (const auto& label : app_.window_labels()) {
        auto* w = dynamic_cast<GtkWindowImpl*>(app_.window(label));
        if (parent && w && GTK_WINDOW(w->gtk_window()) == parent) s.parent = label;
      }
      out.push_back(std::move(s));
    }
    return out;
  }
  bool press(bool confirm) override { return answer(confirm); }
#endif

  bool answer(bool confirm) {
    if (open_.empty()) return false;
    GtkDialog* dialog = open_.back();
    // A message box has neither of these two buttons, so the fallback below presses OK whether
    // confirm is true or false.
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, confirm ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    if (!button) button = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
    if (!button) return false;
    // The click emits "response" before it returns: by then the handler has destroyed the dialog
    // and run its callback, so dialog must not be used afterwards.
    gtk_button_clicked(GTK_BUTTON(button));
    return true;
  }

 private:
  // Owned by the signal connection, whose destroy notify deletes it together with the handler.
  struct Open {
    GtkDialogs* owner;
    std::function<void(int)> done;
  };

  void open(const std::string& title, const std::string& text, const std::optional<std::string>& parent,
            std::vector<std::pair<std::string, int>> buttons, GtkMessageType type, std::function<void(int)> done) {
    GtkWindow* parent_window = nullptr;
    if (parent)
      if (auto* w = dynamic_cast<GtkWindowImpl*>(app_.window(*parent))) parent_window = GTK_WINDOW(w->gtk_window());
    GtkWidget* dialog = gtk_message_dialog_new(parent_window, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE,
                                               "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    for (const auto& [label, response] : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
    // Answered through the response signal, so the main loop never nests.
    auto* state = new Open{this, std::move(done)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, int response, gpointer user) {
          auto* s = static_cast<Open*>(user);
          // Taken off the list before the callback runs, so a callback that opens or answers
          // another dialog does not find this one.
          std::erase(s->owner->open_, d);
          // Moved to a local because s belongs to the connection, which ends when the dialog is
          // destroyed.
          auto done = std::move(s->done);
          s->done = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (done) done(response);
        }),
        state, [](gpointer p, GClosure*) { delete static_cast<Open*>(p); }, GConnectFlags(0));
    open_.push_back(GTK_DIALOG(dialog));
    gtk_widget_show_all(dialog);
  }

  GtkApp& app_;
  std::vector<GtkDialog*> open_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(GtkApp& app) { return std::make_unique<GtkDialogs>(app); }

bool answer_open_dialog(Dialogs& dialogs, bool confirm) { return static_cast<GtkDialogs&>(dialogs).answer(confirm); }

}  // namespace velk::shell::gtk
