// The restart-after-update test runs a copy of this program from a temporary
// install folder:
//   <root>/app/shell_relaunch_probe <root> <more args...>
// Its first run replaces <root>/app with a folder whose program of the same
// name is a script that writes "new build" and its arguments to <root>/marker,
// then calls App::restart(). Should the old build start again instead, it
// writes "old build" there and exits 3. Exit 2: the app could not be built.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "velk/shell/gtk/gtk_app.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libatk-bridge-2.0.so\nleak:libdbus-1.so\n";
}

namespace fs = std::filesystem;

namespace {

// A descriptor some library opened without close-on-exec; the new build must
// not inherit it.
constexpr int kLibraryFd = 99;

velk::Result<void> swap_install_folder(const fs::path& root, const fs::path& program) {
  const fs::path staged = root / "app.new", aside = root / "app.old";
  std::error_code ec;
  fs::create_directories(staged, ec);
  if (ec) return velk::fail("create " + staged.string() + ": " + ec.message());
  {
    std::ofstream script(staged / program.filename());
    script << "#!/bin/sh\n"
           << "{ echo 'new build'; for a in \"$@\"; do echo \"$a\"; done;"
           << " if [ -e /proc/$$/fd/" << kLibraryFd << " ]; then echo 'descriptor inherited'; fi; } > '"
           << (root / "marker").string()
           << "'\n";
    if (!script) return velk::fail("write the new build");
  }
  if (::chmod((staged / program.filename()).c_str(), 0755) != 0) return velk::fail("chmod the new build");
  fs::rename(root / "app", aside, ec);
  if (!ec) fs::rename(staged, root / "app", ec);
  if (!ec) fs::remove_all(aside, ec);
  if (ec) return velk::fail("swap the install folder: " + ec.message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  setenv("NO_AT_BRIDGE", "1", 1);
  const fs::path root = argv[1];
  if (fs::exists(root / "swapped")) {
    std::ofstream(root / "marker") << "old build\n";
    return 3;
  }
  velk::shell::AppOptions options;
  options.config.identifier = "test.velk.relaunch";
  options.data_dir = root / "data";
  auto app = velk::shell::gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 2;
  }
  auto ran = (*app)->run([&](velk::shell::App& a) -> velk::Result<void> {
    if (auto swapped = swap_install_folder(root, fs::path(argv[0])); !swapped) return swapped;
    std::ofstream(root / "swapped") << "1\n";
    if (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd != kLibraryFd) {
      ::dup2(fd, kLibraryFd);
      ::close(fd);
    }
    a.restart();
    return {};
  });
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
  return ran ? *ran : 2;
}
