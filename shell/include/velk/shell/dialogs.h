#pragma once
// Native message and confirmation dialogs. Called on the UI thread; the answer
// comes later on the UI thread (never a nested main loop).
#include <functional>
#include <optional>
#include <string>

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
};

}  // namespace velk::shell
