#pragma once
// Driving the GTK back end from a test whose thread is the UI thread.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/shell/window.h"

namespace velk::test::gtk_ui {

using namespace std::chrono_literals;

// Waiting means running the main loop.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline Result<Json> js(shell::Window* w, std::string script) {
  std::optional<Result<Json>> answer;
  w->eval_with_result(std::move(script), [&](Result<Json> r) { answer = std::move(r); });
  if (!pump_until([&] { return answer.has_value(); })) return fail("script timed out");
  return *answer;
}

// Waits in the page until expr is truthy, then answers its value.
inline Result<Json> wait_js(shell::Window* w, const std::string& expr) {
  return js(w, "for (let i = 0; i < 3000; i++) { const v = (" + expr +
                   "); if (v) return v; await new Promise(r => setTimeout(r, 10)); } return null;");
}

// Real clicks (XTest through xdotool) at a window placed at x, y of the
// screen; there is no window manager, so the window lands exactly there.
class Clicker {
 public:
  Clicker(GtkWindow* window, int x, int y) : window_(window), x_(x), y_(y) {}

  bool place() {
    gtk_window_move(window_, x_, y_);
    return pump_until([&] {
      int x = -1, y = -1;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window_)), &x, &y);
      return x == x_ && y == y_;
    });
  }

  // Clicks at x, y of the window until seen holds: a click that lands before
  // the window is mapped on a loaded machine is simply lost.
  bool click_until(int x, int y, const std::function<bool()>& seen) {
    for (int i = 0; i < 20; ++i) {
      gtk_window_present(window_);
      std::string cmd = "xdotool mousemove " + std::to_string(x_ + x) + " " + std::to_string(y_ + y) + " click 1";
      if (std::system(cmd.c_str()) != 0) return false;
      if (pump_until(seen, 3s)) return true;
    }
    return false;
  }

 private:
  GtkWindow* window_;
  int x_, y_;
};

}  // namespace velk::test::gtk_ui
