// The GTK shell layer with the real web view: cold start to the first local
// page, resident memory of the shell and its web processes, command round
// trips and page-channel delivery. Each speed figure is printed beside a
// baseline measured in the same page in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velk/shell/app.h"
#include "velk/shell/gtk/gtk_app.h"

using namespace velk;
using namespace velk::shell;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// Builds a GTK app and drives it from a second thread, since the UI thread has to stay in the
// app's loop. drive() posts work to the UI thread and blocks on futures until the page answers,
// measuring in turn page loads, memory, command round trips and channel delivery. The
// bench_channel command hands the page's channel to the driver through g_channel. The time here is
// taken during static initialisation, before the body of main() runs, so the cold start figure
// includes building the app.
const Steady::time_point kProcessStart = Steady::now();

constexpr int kRoundTrips = 2000;
constexpr int kMessages = 10000;

const std::string kIndex = "<!doctype html><html><head><title>bench</title></head><body>bench</body></html>";

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

// Runs script in the window's page from the driver thread and waits for its answer.
Result<Json> js(App& app, const std::string& label, std::string script) {
  // Shared because the callback can still hold the promise after js() has timed out and returned.
  // js() must not run on the UI thread, where it would block the loop that produces its answer.
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  app.post_to_ui([&app, label, script = std::move(script), answer]() mutable {
    Window* w = app.window(label);
    // Answers at once, so a missing window does not cost the full 120 s.
    if (!w) return answer->set_value(fail("no window " + label));
    w->eval_with_result(std::move(script), [answer](Result<Json> r) { answer->set_value(std::move(r)); });
  });
  if (future.wait_for(120s) != std::future_status::ready) return fail("script timed out");
  return future.get();
}

// Opens a window on the local root and waits for its load to finish; the
// time from the call to load-finished.
Result<double> open_local(App& app, const std::string& label) {
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  auto start = Steady::now();
  app.post_to_ui([&app, label, finished] {
    WindowDefinition def;
    def.label = label;
    def.url = app.pages().root();
    // A page may report finished more than once, for example after a reload, and a second
    // set_value on the same promise would throw.
    auto done = std::make_shared<bool>(false);
    def.on_page_load = [finished, done](Window&, const PageLoadEvent& e) {
      if (e.phase == PageLoadPhase::finished && !*done) {
        *done = true;
        finished->set_value();
      }
    };
    // A window that cannot be created is printed here and reaches the caller as the timeout below.
    if (auto w = app.create_window(std::move(def)); !w) std::fprintf(stderr, "window: %s\n", w.error().c_str());
  });
  if (future.wait_for(120s) != std::future_status::ready) return fail("the local page did not finish loading");
  return ms_since(start);
}

// RSS counts a shared page in full for each process, while PSS splits it among the sharers. So 100
// kB shared by two processes add 200 to the RSS total and 100 to the PSS total.
struct Memory {
  long rss_kb = 0, pss_kb = 0;
};

std::optional<Memory> memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  Memory m;
  std::string key;
  long value;
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    // Skips the header line of smaps_rollup, an address range followed by text that does not read
    // as a number.
    if (!(fields >> key >> value)) continue;
    if (key == "Rss:") m.rss_kb = value;
    if (key == "Pss:") m.pss_kb = value;
  }
  return m;
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Every process below pid (WebKit may start its helpers through a sandbox launcher).
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one: "812 (a) b) S 800" gives state S and parent
    // 800.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid) children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  // Walks the parent-to-child map with a stack, so grandchildren are found too; root itself is not
  // in the result.
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(p);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

void report_memory() {
  std::printf("\nresident memory with one window (kB):\n");
  Memory total;
  auto line = [&](pid_t pid, const std::string& what) {
    auto m = memory_of(pid);
    // A process that ended since the scan is left out of both the list and the total.
    if (!m) return;
    std::printf("  %-28s pid %-8d RSS %8ld  PSS %8ld\n", what.c_str(), pid, m->rss_kb, m->pss_kb);
    total.rss_kb += m->rss_kb;
    total.pss_kb += m->pss_kb;
  };
  line(getpid(), "shell");
  for (pid_t child : descendants(getpid())) line(child, comm_of(child));
  std::printf("  %-28s %12s RSS %8ld  PSS %8ld\n", "total", "", total.rss_kb, total.pss_kb);
}

// Filled by the bench_channel handler and copied by the driver thread, both under the mutex below.
std::optional<PageChannel> g_channel;
std::mutex g_channel_mutex;

Result<void> drive(App& app) {
  // Cold start: from the start of main() to the first local page's load-finished.
  auto cold = open_local(app, "bench");
  if (!cold) return fail(cold.error());
  // Counted from kProcessStart, not from open_local's own start, whose figure would leave out
  // building the app.
  double cold_ms = ms_since(kProcessStart);
  auto warm = open_local(app, "warm");
  if (!warm) return fail(warm.error());
  std::printf("cold start to the first local page loaded: %.1f ms\n", cold_ms);
  std::printf("a second window's local page loaded:       %.1f ms\n", *warm);
  std::printf("cold start takes %.2fx the time of a warm window\n", cold_ms / *warm);
  app.post_to_ui([&app] {
    if (Window* w = app.window("warm")) w->close();
  });
  // The warm window's web process may take a moment to go; memory is read with one window.
  if (!js(app, "bench", "return 1;")) return fail("page gone");
  std::this_thread::sleep_for(2s);
  report_memory();

  // Command round trip page -> native -> page, beside a round trip through a
  // MessageChannel inside the page (one task hop each way).
  auto trips = js(app, "bench",
                  "const N = " + std::to_string(kRoundTrips) + ";"
                  "for (let i = 0; i < 100; i++) await window.__velkInvoke('bench_echo', {i});"
                  "let t0 = performance.now();"
                  "for (let i = 0; i < N; i++) await window.__velkInvoke('bench_echo', {i});"
                  "const invoke = (performance.now() - t0) / N;"
                  "const mc = new MessageChannel(); let wake = null;"
                  "mc.port2.onmessage = e => mc.port2.postMessage(e.data);"
                  "mc.port1.onmessage = e => wake(e.data);"
                  "const hop = i => new Promise(r => { wake = r; mc.port1.postMessage({i}); });"
                  "for (let i = 0; i < 100; i++) await hop(i);"
                  "t0 = performance.now();"
                  "for (let i = 0; i < N; i++) await hop(i);"
                  "const local = (performance.now() - t0) / N;"
                  "return {invoke, local};");
  if (!trips) return fail("round trips: " + trips.error());
  // Both are means in milliseconds per call, taken after 100 unmeasured warm-up calls; 0.25 prints
  // as 250 us.
  double invoke_ms = (*trips)["invoke"].get<double>(), local_ms = (*trips)["local"].get<double>();
  std::printf("\ncommand round trip (%d calls): %.1f us each\n", kRoundTrips, invoke_ms * 1000);
  std::printf("in-page MessageChannel round trip:  %.1f us each\n", local_ms * 1000);
  std::printf("a command round trip takes %.1fx the time of an in-page round trip\n", invoke_ms / local_ms);

  // Page-channel delivery: native code sends kMessages small messages; the
  // time until the page has seen the last, beside the same number of
  // messages posted through a MessageChannel inside the page. Both include
  // one script answer back to native code.
  auto opened = js(app, "bench",
                   "const ch = window.__velkChannel(); let n = 0;"
                   "window.__all = new Promise(r => { ch.onmessage = () => { if (++n === " +
                       std::to_string(kMessages) + ") r(n); }; });"
                   "await window.__velkInvoke('bench_channel', {ch}); return true;");
  if (!opened) return fail("channel: " + opened.error());
  // The page's script returned after bench_channel had resolved, and that happens after the
  // channel is stored, so the optional is filled. The copy lets the sends below run without the
  // lock.
  PageChannel channel = [] {
    std::lock_guard lock(g_channel_mutex);
    return *g_channel;
  }();
  auto start = Steady::now();
  for (int i = 0; i < kMessages; ++i)
    if (!channel.send(Json{{"i", i}, {"text", "delta"}})) return fail("channel send refused");
  // The counter was set up before the first send, so it starts with message one, and its promise
  // keeps the result even if the last message came before this script runs.
  auto seen = js(app, "bench", "return await window.__all;");
  double channel_ms = ms_since(start);
  if (!seen || *seen != kMessages) return fail("channel: not every message arrived");

  start = Steady::now();
  auto local = js(app, "bench",
                  "const mc = new MessageChannel(); let n = 0;"
                  "const all = new Promise(r => { mc.port2.onmessage = () => { if (++n === " +
                      std::to_string(kMessages) + ") r(n); }; });"
                  "for (let i = 0; i < " + std::to_string(kMessages) +
                      "; i++) mc.port1.postMessage({i, text: 'delta'});"
                  "return await all;");
  double local_channel_ms = ms_since(start);
  if (!local) return fail("in-page messages: " + local.error());
  std::printf("\npage channel, %d messages from native code: %.1f ms (%.0f messages/s)\n", kMessages, channel_ms,
              kMessages / channel_ms * 1000);
  std::printf("in-page MessageChannel, %d messages:        %.1f ms\n", kMessages, local_channel_ms);
  std::printf("page-channel delivery takes %.1fx the time of in-page messages\n", channel_ms / local_channel_ms);
  return {};
}

}  // namespace

int main() {
  // Keeps GTK from starting its accessibility bridge; it has to be set before the app is created.
  setenv("NO_AT_BRIDGE", "1", 1);
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/velk-shell-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;

  AppOptions options;
  options.config.identifier = "bench.velk.shell";
  Capability local;
  local.identifier = "bench";
  // These labels, and the commands below, have to match the ones drive() uses.
  local.windows = {"bench", "warm"};
  local.local = true;
  local.commands = {"bench_echo", "bench_channel"};
  options.config.capabilities = {local};
  options.pages = LocalPages("default-src 'self'");
  options.pages.add_asset("index.html",
                          {reinterpret_cast<const unsigned char*>(kIndex.data()), kIndex.size()});
  options.data_dir = folder;
  options.remember_window_sizes = false;

  auto app = gtk::create_app(std::move(options));
  if (!app) {
    std::fprintf(stderr, "shell_bench: %s\n", app.error().c_str());
    return 1;
  }
  App& a = **app;
  a.dispatcher().add("bench_echo", [](const Invocation& call, Responder r) { r.resolve(call.args); });
  a.dispatcher().add("bench_channel", [](const Invocation& call, Responder r) {
    auto ch = Args(call).optional_channel("ch");
    if (!ch || !*ch) return r.reject("no channel");
    std::lock_guard lock(g_channel_mutex);
    g_channel = **ch;
    r.resolve(nullptr);
  });

  std::string error;
  std::thread driver;
  // The callback just starts the driver and returns; running drive() here would block the loop
  // that its futures wait for.
  auto code = a.run([&](App& running) -> Result<void> {
    driver = std::thread([&] {
      auto done = drive(running);
      if (!done) error = done.error();
      running.quit(done ? 0 : 1);
    });
    return {};
  });
  // The driver uses the app and writes error, so it is joined before the app is destroyed and
  // error is read. It is not joinable when run() failed before starting it.
  if (driver.joinable()) driver.join();
  // Destroyed before its data folder is removed, so the files do not vanish under a live app.
  app->reset();
  std::filesystem::remove_all(folder);
  if (!error.empty()) std::fprintf(stderr, "shell_bench: %s\n", error.c_str());
  return code && *code == 0 ? 0 : 1;
}
