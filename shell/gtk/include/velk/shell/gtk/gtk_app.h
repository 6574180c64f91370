#pragma once
// The GTK 3 + WebKitGTK back end of App. No GTK type appears here.
#include <memory>

#include "velk/base/result.h"
#include "velk/shell/app.h"

namespace velk::shell::gtk {

// Initialises GTK on the calling thread, which becomes the UI thread. Fails
// with a clear message when there is no display. With options.single_instance
// and another copy running, tells that copy and exits the process with code 0.
Result<std::unique_ptr<App>> create_app(AppOptions options);

}  // namespace velk::shell::gtk
