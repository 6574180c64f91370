// A local page rendered by the real web view under Xvfb, saved as a PNG of
// the screen under the build tree's artefacts folder for people to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtk_internal.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/screenshot.h"

using namespace velk;
using namespace velk::shell;
using namespace std::chrono_literals;

namespace {

const bool kNoAccessibilityBridge = setenv("NO_AT_BRIDGE", "1", 1) == 0;

// A colour no default widget draws, so finding it proves the page was painted.
const std::string kPage =
    "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:#2a7d4f;color:#fff;"
    "font:32px sans-serif}</style></head><body><p>Velk Bot</p></body></html>";
constexpr const char* kPageColour = "srgb(42,125,79)";
constexpr int kX = 60, kY = 640, kWidth = 480, kHeight = 320;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}


}  // namespace

TEST(ShellScreenshot, ALocalPageIsPaintedAndSaved) {
  const char* binary_dir = std::getenv("VELK_BINARY_DIR");
  ASSERT_NE(binary_dir, nullptr);
  const auto artefacts = std::filesystem::path(binary_dir) / "artefacts";
  std::filesystem::create_directories(artefacts);
  const auto png = artefacts / "shell-local-page.png";
  std::filesystem::remove(png);

  test::TempDir dir;
  AppOptions options;
  options.config.identifier = "test.velk.screenshot";
  options.pages = LocalPages("default-src 'self'; style-src 'self' 'unsafe-inline'");
  options.pages.add_asset("index.html", {reinterpret_cast<const unsigned char*>(kPage.data()), kPage.size()});
  options.data_dir = dir.path();
  options.remember_window_sizes = false;
  auto app = gtk::create_app(std::move(options));
  ASSERT_TRUE(app) << app.error();

  bool loaded = false;
  WindowDefinition def;
  def.label = "main";
  def.url = (*app)->pages().root();
  def.width = kWidth;
  def.height = kHeight;
  def.on_page_load = [&](Window&, const PageLoadEvent& e) { loaded |= e.phase == PageLoadPhase::finished; };
  auto w = (*app)->create_window(std::move(def));
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(pump_until([&] { return loaded; }));

  // Away from where the other GUI tests' windows open (there is no window manager).
  auto* gw = GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(*w)->gtk_window());
  gtk_window_move(gw, kX, kY);
  ASSERT_TRUE(pump_until([&] {
    int x = -1, y = -1;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(gw)), &x, &y);
    return x == kX && y == kY;
  }));

  // The first frame may come after load-finished, and another test's window
  // may cover ours for a moment: shoot until the page's colour is where the
  // page is.
  const std::string shoot = "import -window root '" + png.string() + "' 2>&1";
  const std::string probe = "convert '" + png.string() + "' -format '%[pixel:p{" + std::to_string(kX + kWidth / 2) +
                            "," + std::to_string(kY + kHeight - 20) + "}]' info:";
  std::string pixel;
  ASSERT_TRUE(pump_until([&] {
    gtk_window_present(gw);
    std::string out = velk::test::run_command(shoot);
    EXPECT_EQ(out, "") << "import: " << out;
    pixel = velk::test::run_command(probe);
    return pixel == kPageColour;
  }, 90s)) << "colour at the page: " << pixel;

  auto [width, height] = velk::test::png_size(png);
  EXPECT_GE(width, unsigned(kX + kWidth));
  EXPECT_GE(height, unsigned(kY + kHeight));
  std::printf("screenshot: %s (%ux%u)\n", png.c_str(), width, height);
}
