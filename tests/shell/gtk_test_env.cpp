// What every GUI test program of the shell sets up before main().
#include <cstdlib>

// GTK, fontconfig, D-Bus, the accessibility bridge and JavaScriptCore keep
// process-wide caches (fonts, atom tables, a VM per context, the bridge's
// names when no accessibility bus answers) that are never freed and that
// LeakSanitizer cannot see through. Only those libraries are excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libatk-bridge-2.0.so\n";
}

namespace {

// The accessibility bridge talks to a bus that may or may not come up in time
// on a loaded machine; the tests don't use it, so its timing stays out of them.
const bool kNoAccessibilityBridge = setenv("NO_AT_BRIDGE", "1", 1) == 0;

}  // namespace
