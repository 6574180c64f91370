/*
 * Runs the application's GTK main loop and owns what lives on it: windows, web contexts and the
 * queue that carries work from other threads to the UI thread. create_app() builds the object and
 * init() claims the single instance, opens the display and creates the loop; run() then turns that
 * loop until a posted quit ends it. Windows are looked up by label, and a destroyed one is parked
 * in a second list so that pointers still in use stay valid for a while. Restarting replaces the
 * process image, using the command line recorded at load time.
 */
#include "velk/shell/gtk/gtk_app.h"

#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtk_internal.h"
#include "velk/base/crypto.h"
#include "velk/base/files.h"

namespace velk::shell::gtk {
namespace {

// How this process was started. An update replaces the install folder while
// the app runs, and from then on /proc/self/exe names the old, removed build;
// the path taken before that still names the file the new build put there.
struct LaunchCommand {
  std::string executable;  // empty when it could not be read
  std::vector<std::string> args;
};

// The kernel ends each argument in cmdline with a NUL, so "app\0--x\0" reads as {"app", "--x"} and
// empty arguments keep their place. The list is never returned empty, so restart() has an argv[0]
// to pass.
LaunchCommand read_launch_command() {
  LaunchCommand out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.executable = exe.string();
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.args.push_back(arg);
  if (out.args.empty()) out.args.push_back(out.executable.empty() ? "rivuzov" : out.executable);
  return out;
}

const LaunchCommand& launch_command() {
  static const LaunchCommand command = read_launch_command();
  return command;
}

// Taken while the program loads, before any code could start an update.
[[maybe_unused]] const LaunchCommand& kLaunchCommandAtLoad = launch_command();

}  // namespace

// Posted tasks run in posting order from one idle source, so a burst of posts
// costs one wake-up of the main loop.
struct GtkApp::UiQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  // True from the post that attaches an idle source until drain() takes the tasks; meanwhile
  // further posts only append.
  bool scheduled = false;
  // Set once by the destructor and never cleared; later posts are dropped.
  bool closed = false;

  static gboolean drain(gpointer user) {
    auto* self = static_cast<std::shared_ptr<UiQueue>*>(user);
    auto& q = **self;
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(q.mutex);
      // Taking the whole batch frees the queue for new posts while tasks run. If A, from a batch
      // of A and B, posts C, then C finds `scheduled` false and gets a source of its own.
      batch.swap(q.tasks);
      q.scheduled = false;
    }
    for (auto& task : batch) {
      {
        std::lock_guard lock(q.mutex);
        // Checked before each task, because an earlier one may have destroyed the app whose
        // pointer the rest captured. The lock is released before the call, since a task that posts
        // would otherwise deadlock on this mutex.
        if (q.closed) break;
      }
      task();
    }
    return G_SOURCE_REMOVE;
  }
};

// The later initialisers read options_, not the moved-from parameter, so options_ must stay
// declared ahead of those members. The constructing thread is recorded as the UI thread.
GtkApp::GtkApp(AppOptions options)
    : options_(std::move(options)),
      capabilities_(options_.config.capabilities, options_.pages.origin()),
      opener_(options_.url_opener ? options_.url_opener : system_url_opener()),
      tasks_(options_.tasks ? options_.tasks : &TaskPool::shared()),
      timers_(options_.timers ? options_.timers : &TimerService::shared()),
      ui_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<UiQueue>()) {
  (void)launch_command();
}

GtkApp::~GtkApp() {
  {
    std::lock_guard lock(queue_->mutex);
    // Closing comes first: queued tasks hold a bare `this`, while the queue itself can outlive the
    // app through posters and attached sources.
    queue_->closed = true;
    queue_->tasks.clear();
  }
  tray_.reset();
  windows_.clear();
  dying_.clear();
  for (auto& [id, context] : contexts_) g_object_unref(context);
  // Both pointers are still null when init() failed early, hence the tests.
  if (accel_) g_object_unref(accel_);
  if (loop_) g_main_loop_unref(loop_);
}

Result<void> GtkApp::init() {
  // Before the display: a second copy only has to tell the first one.
  if (options_.single_instance) {
    // Three outcomes: an error, a null pointer when another copy holds the claim, or the instance
    // object to keep for as long as this copy runs.
    auto claimed = SingleInstance::claim(options_.config.identifier);
    if (!claimed) return fail(claimed.error());
    if (!*claimed) std::exit(0);  // the running copy has been told
    instance_ = std::move(*claimed);
    instance_->on_second_launch([this] {
      // Goes through the queue so the handler runs on the UI thread, and a launch reported during
      // start-up waits until run() turns the loop.
      post_to_ui([this] {
        if (options_.on_second_launch) options_.on_second_launch(*this);
      });
    });
  }
  // Unlike gtk_init(), this returns FALSE instead of ending the process, so the caller can report
  // the missing display.
  if (!gtk_init_check(nullptr, nullptr))
    return fail("cannot open a display: no graphical session is available (set DISPLAY or WAYLAND_DISPLAY)");
  if (options_.data_dir.empty()) {
    auto home = files::data_home();
    if (!home) return fail("cannot determine the application data folder (HOME is not set)");
    options_.data_dir = *home / options_.config.identifier;
  }
  if (options_.remember_window_sizes)
    sizes_ = std::make_unique<WindowStateStore>(options_.data_dir / "window-state.json");
  accel_ = gtk_accel_group_new();
  loop_ = g_main_loop_new(nullptr, FALSE);
  dialogs_ = make_dialogs(*this);

  dispatcher_.add(std::string(kWindowDragCommand), [this](const Invocation& call, Responder r) {
    // The window is looked up again for each call because it may have closed since sending it; the
    // call then resolves with null all the same.
    if (auto* w = window(call.window_label)) w->start_drag();
    r.resolve(nullptr);
  });
  dispatcher_.add(std::string(kWindowMaximizeCommand), [this](const Invocation& call, Responder r) {
    if (auto* w = window(call.window_label)) w->toggle_maximize();
    r.resolve(nullptr);
  });
  return {};
}

namespace {

template <class Queue>
void post_to(const std::shared_ptr<Queue>& queue, std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->closed) return;
    queue->tasks.push_back(std::move(fn));
    // Only the post that flips the flag attaches a source: of three posts before a drain, the
    // first sees false and schedules, the other two see true.
    schedule = !std::exchange(queue->scheduled, true);
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, behind GTK's redraws; raised to the default, posted
    // tasks are not held back by a busy display.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source owns its own shared_ptr to the queue, deleted with the source, so a pending drain
    // never touches a freed queue.
    g_source_set_callback(source, &Queue::drain, new std::shared_ptr<Queue>(queue),
                          [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
    // A null context means the default one, the same that loop_ runs; a source attached elsewhere
    // would never fire.
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
}

}  // namespace

void GtkApp::post_to_ui(std::function<void()> fn) { post_to(queue_, std::move(fn)); }

// Captures the queue and not `this`, so a poster may be kept and called after the app is gone; its
// tasks are then dropped.
GtkApp::Poster GtkApp::poster() const {
  return [queue = queue_](std::function<void()> fn) { post_to(queue, std::move(fn)); };
}

// A destroyed window counts as absent even while it is still in the map. The pointer is borrowed:
// look it up again instead of storing it.
Window* GtkApp::window(std::string_view label) {
  assert(on_ui_thread());
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->destroyed() ? nullptr : it->second.get();
}

std::vector<std::string> GtkApp::window_labels() const {
  assert(on_ui_thread());
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_)
    if (!w->destroyed()) out.push_back(label);
  return out;
}

// Windows with the same id share one context, and with it cookies and cache. The 16 bytes become a
// folder name of 32 hex digits, which cannot clash with "default". The result is borrowed;
// contexts_ holds the reference until the destructor.
WebKitWebContext* GtkApp::context_for(const std::optional<std::array<std::uint8_t, 16>>& id) {
  std::string name = id ? crypto::hex_lower(*id) : std::string("default");
  if (auto it = contexts_.find(name); it != contexts_.end()) return it->second;
  auto base = options_.data_dir / "webview" / name;
  std::string data_dir = (base / "data").string(), cache_dir = (base / "cache").string();
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
      cache_dir.c_str(), nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // Sign-in cookies live here: the store is the user's alone.
  std::error_code ec;
  // The folders must exist before their permissions can be narrowed and before the cookie database
  // is opened inside them.
  std::filesystem::create_directories(base / "data", ec);
  std::filesystem::permissions(options_.data_dir / "webview", std::filesystem::perms::owner_all, ec);
  std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
  std::string cookie_file = (base / "data" / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);  // the context holds it
  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkApp::serve_local, this, nullptr);
  // Secure, so the local page is a secure context and https pages may refer to it.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  contexts_.emplace(name, context);
  return context;
}

void GtkApp::serve_local(WebKitURISchemeRequest* request, gpointer user) {
  auto* self = static_cast<GtkApp*>(user);
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  LocalResponse response = url ? self->options_.pages.respond(*url)
                               : LocalResponse{400, "text/plain; charset=utf-8", "bad request", {}};
  // Copies the body, so WebKit can go on reading the stream after `response` is gone.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!self->options_.pages.csp().empty())
    soup_message_headers_append(headers, "Content-Security-Policy", self->options_.pages.csp().c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

Result<Window*> GtkApp::create_window(WindowDefinition definition) {
  assert(on_ui_thread());
  if (definition.label.empty()) return fail("a window needs a label");
  if (auto it = windows_.find(definition.label); it != windows_.end()) {
    if (!it->second->destroyed()) return fail("a window labelled " + definition.label + " already exists");
    // Frees the label for the new window while the old object stays alive for callers that may
    // still hold it.
    dying_.push_back(std::move(it->second));
    windows_.erase(it);
  }
  auto* context = context_for(definition.data_store_id);
  // Copied before the definition is moved into the window, as the map needs it afterwards.
  auto label = definition.label;
  auto window = std::make_unique<GtkWindowImpl>(*this, std::move(definition));
  // The window is registered only once built; on failure it is destroyed here and the label stays
  // free.
  if (auto built = window->build(context); !built) return fail(built.error());
  auto* raw = window.get();
  windows_.emplace(std::move(label), std::move(window));
  return raw;
}

void GtkApp::window_destroyed(GtkWindowImpl* window) {
  // Freed on a later turn of the loop: the caller of close() may still hold it.
  auto it = windows_.find(window->label());
  // Compares the pointer as well as the label, because a new window may already have taken the
  // label over.
  if (it == windows_.end() || it->second.get() != window) return;
  dying_.push_back(std::move(it->second));
  windows_.erase(it);
  // The raw pointer serves only as an identity to compare and is not dereferenced.
  post_to_ui([this, window] {
    std::erase_if(dying_, [&](const auto& w) { return w.get() == window; });
  });
}

void GtkApp::save_window_sizes() {
  if (!sizes_) return;
  for (auto& [label, w] : windows_)
    if (!w->destroyed()) w->record_size();
  (void)sizes_->save();  // a size that cannot be kept is not worth failing the exit for
}

void GtkApp::quit(int code) {
  // Stored before the posted task can stop the loop, so run() reads the new code. Posting also
  // lets a quit requested before run() take effect, as stopping a loop that has not started does
  // nothing.
  exit_code_.store(code);
  post_to_ui([this] {
    if (loop_) g_main_loop_quit(loop_);
  });
}

void GtkApp::restart() {
  post_to_ui([this] {
    // A successful exec never returns to run(), so sizes must be saved here.
    save_window_sizes();
    const LaunchCommand& command = launch_command();
    std::vector<std::string> args = command.args;
    std::vector<char*> argv;
    // argv points into `args`, which must not change from here until the exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Our descriptors are close-on-exec, so the new copy can claim the instance lock.
    instance_.reset();
    // Libraries' descriptors may not be; the new image must start with none of them.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(command.executable.empty() ? "/proc/self/exe" : command.executable.c_str(), argv.data());
    quit(1);  // exec failed: end rather than run half-replaced
  });
}

Result<int> GtkApp::run(std::function<Result<void>(App&)> setup) {
  assert(on_ui_thread());
  std::optional<std::string> setup_error;
  // Setup runs as a posted task, so the loop is already turning when it creates windows. The
  // captures by reference hold because run() stays on the stack until the loop ends.
  post_to_ui([&] {
    if (!setup) return;
    if (auto r = setup(*this); !r) {
      setup_error = r.error();
      g_main_loop_quit(loop_);
    }
  });
  g_main_loop_run(loop_);
  save_window_sizes();
  // A setup failure takes precedence over any exit code given to quit().
  if (setup_error) return fail(*setup_error);
  return exit_code_.load();
}

bool GtkApp::answer_dialog(bool confirm) { return answer_open_dialog(*dialogs_, confirm); }

Result<std::unique_ptr<App>> create_app(AppOptions options) {
  auto app = std::make_unique<GtkApp>(std::move(options));
  if (auto r = app->init(); !r) return fail(r.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace velk::shell::gtk
