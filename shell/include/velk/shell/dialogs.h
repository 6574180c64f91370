#pragma once
// Native message and confirmation dialogs. Called on the UI thread; the answer
// comes later on the UI thread (never a nested main loop).
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velk::shell {

struct MessageDialog {
  std::string title;
  std::string message;
  std::optional<std::string> parent;  // window label
  std::string ok_label = "OK";
};

struct ConfirmDialog {
  std::string title;
  std::string message;
  std::optional<std::string> parent;  // window label
  std::string confirm_label = "OK";
  std::string cancel_label = "Cancel";
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(MessageDialog dialog, std::function<void()> done) = 0;
  // true only for the confirm button; cancel or closing the dialog gives false.
  virtual void confirm(ConfirmDialog dialog, std::function<void(bool)> done) = 0;

  // Test builds' hooks (UI thread): the dialogs open now, oldest first, as
  // their widgets show them, and pressing a button of the newest one (the
  // confirm or the cancel button; a message dialog's only button either way).
  // Back ends without them show nothing and press nothing.
  struct Shown {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;  // in the order they were added
    std::string parent;                // label of the window it belongs to; empty: none
  };
  virtual std::vector<Shown> shown() const { return {}; }
  virtual bool press(bool /*confirm*/) { return false; }
};

}  // namespace velk::shell
