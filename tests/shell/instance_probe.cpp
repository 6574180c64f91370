// A second copy for the single-instance and no-display tests:
//   shell_instance_probe <identifier> <data folder>
// Exits 0 when another copy holds the identifier (after telling it), 3 when it
// became the first copy itself, 2 when the app could not be built.
#include <cstdio>
#include <cstdlib>

#include "velk/shell/gtk/gtk_app.h"

// As in the GUI tests: the accessibility bridge and GTK keep process-wide
// data that is never freed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libatk-bridge-2.0.so\nleak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  setenv("NO_AT_BRIDGE", "1", 1);
  velk::shell::AppOptions options;
  options.config.identifier = argv[1];
  options.data_dir = argv[2];
  options.single_instance = true;
  auto app = velk::shell::gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  return 3;
}
