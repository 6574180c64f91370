#pragma once
// Test builds only: a control socket through which end-to-end tests read and
// drive the running shell (the page's DOM, the window, the tray menu, the
// connection flags). Started only when VELK_TEST_CONTROL names a socket path.
//
// Protocol: one JSON request line per connection, one JSON answer line.
// Window ops act on the cloud window unless "label" names another window.
//   {"op":"eval","script":"return document.title"}  -> {"ok":true,"value":...}
//   {"op":"window"}            -> {"ok":true,"exists":b,"visible":b,"url":s|null}
//   {"op":"windows"}           -> {"ok":true,"windows":[{"label":s,"visible":b,"url":s|null}]}
//   {"op":"wait_window","label":s|"prefix":s,"present":b,"timeoutMs":n}
//                              -> {"ok":true,"labels":[...]} once a window matches
//                                 (present) or none does (present false); n <= 50000
//   {"op":"show"} / {"op":"hide"} / {"op":"close"}   (close: as the close button)
//   {"op":"navigate","url":s}  -> through the window's navigation policy
//   {"op":"tray","item":s}     -> the status-bar menu item
//   {"op":"connection"}        -> {"ok":true,"verified":b,"connecting":b,
//                                  "identityChanged":b,"pageLoads":n,"identity":hex}
//   {"op":"dialogs"}           -> {"ok":true,"dialogs":[{"title","message","buttons":[s],"parent"}]}
//                                 the native dialogs open now, oldest first
//   {"op":"answer-dialog","confirm":b} -> presses that button of the newest dialog
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "cloud_client/connection.h"
#include "velk/shell/app.h"

namespace rivuzov::cloud_client {

inline constexpr std::string_view kTestControlVariable = "VELK_TEST_CONTROL";

class TestControl {
 public:
  // nullptr unless VELK_TEST_CONTROL is set and the socket could be made.
  static std::unique_ptr<TestControl> start_from_environment(velk::shell::App& app,
                                                             std::shared_ptr<Connection> connection);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

 private:
  TestControl(velk::shell::App& app, std::shared_ptr<Connection> connection, int listen_fd,
              std::string path);
  void serve();
  std::string handle(const std::string& line);
  velk::Json wait_window(const velk::Json& request);

  velk::shell::App& app_;
  std::shared_ptr<Connection> connection_;
  int listen_fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::thread thread_;
};

}  // namespace rivuzov::cloud_client
