#pragma once
// Private parts of the GTK back end, shared between its source files.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "velk/shell/app.h"
#include "velk/shell/single_instance.h"
#include "velk/shell/window_state.h"

namespace velk::shell::gtk {

class GtkApp;

// What outlives a window for other threads: page-channel sinks check it.
struct WindowCore {
  std::atomic<bool> alive{true};
  std::atomic<std::uint64_t> document{0};
  std::mutex mutex;
  std::deque<std::tuple<std::uint64_t, std::uint64_t, std::string>> outbox;  // document, channel, JSON text
  bool flush_posted = false;
};

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkApp& app, WindowDefinition definition);
  ~GtkWindowImpl() override;
  Result<void> build(WebKitWebContext* context);

  const std::string& label() const override { return definition_.label; }
  void show() override;
  void hide() override;
  void focus() override;
  void unminimize() override;
  void close() override;
  bool request_close() override;
  bool is_visible() const override;
  void set_title(std::string title) override;
  void navigate(const Url& url) override;
  std::optional<Url> current_url() const override;
  std::uint64_t document_id() const override;
  void clear_browsing_data(std::function<void(Result<void>)> done) override;
  void cookies(std::function<void(Result<std::vector<Cookie>>)> done) override;
  void eval(std::string script) override;
  void eval_with_result(std::string script, std::function<void(Result<Json>)> done) override;
  void start_drag() override;
  void toggle_maximize() override;

  GtkWidget* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const std::shared_ptr<WindowCore>& core() const { return core_; }
  void flush_channels();  // UI thread
  bool destroyed() const { return destroyed_; }
  void record_size();  // into the app's window sizes

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static void on_resource_load_started(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer);

  NavigationDecision ask_navigation(const NavigationRequest& request);
  void decide_navigation_action(WebKitPolicyDecision* decision, bool new_window);
  void decide_response(WebKitResponsePolicyDecision* decision);
  void report_load(PageLoadPhase phase, const Url& url);
  void report_start(const std::optional<Url>& url);
  void main_load_ended(const std::optional<std::string>& failing_uri, bool cancelled);
  void handle_call(std::string_view text, WebKitScriptMessageReply* reply);

  GtkApp& app_;
  WindowDefinition definition_;
  std::shared_ptr<WindowCore> core_ = std::make_shared<WindowCore>();
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::optional<Url> committed_;
  bool destroyed_ = false;

  // Denied navigations let through until their response shows the frame
  // (recheck_top_level_denials), by target without its fragment. A frame and
  // the top frame may be on their way to the same target: each is counted.
  struct Deferred {
    NavigationRequest request;
    int pending = 0;
  };
  std::map<std::string, Deferred> deferred_;
  void defer(const std::string& key, const NavigationRequest& request);
  // One pending navigation to key is over; its request, if it was one.
  std::optional<NavigationRequest> undefer(const std::string& key);
  // The top frame's provisional load. Its start is reported once the first
  // request names the URL; a deferred one is never reported.
  enum class MainLoad { idle, held, reported, deferred, dropped };
  MainLoad main_load_ = MainLoad::idle;
  std::string main_key_;          // deferred_ key of a deferred top-level load
  bool start_reported_ = false;   // of the current top-level load
  bool swallow_finish_ = false;   // the finish after a load nobody was told of
};

class GtkApp final : public App {
 public:
  explicit GtkApp(AppOptions options);
  ~GtkApp() override;
  Result<void> init();

  void post_to_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<Window*> create_window(WindowDefinition definition) override;
  Result<void> set_tray(TrayDefinition tray) override;
  void quit(int code) override;
  void restart() override;
  Dispatcher& dispatcher() override { return dispatcher_; }
  const Capabilities& capabilities() const override { return capabilities_; }
  const AppConfig& config() const override { return options_.config; }
  const LocalPages& pages() const override { return options_.pages; }
  UrlOpener& url_opener() override { return *opener_; }
  Dialogs& dialogs() override { return *dialogs_; }
  TaskPool& tasks() override { return *tasks_; }
  TimerService& timers() override { return *timers_; }
  Result<int> run(std::function<Result<void>(App&)> setup) override;

  // Back-end internals.
  // post_to_ui that stays safe to call after the app is gone (it then drops the task).
  using Poster = std::function<void(std::function<void()>)>;
  Poster poster() const;
  void window_destroyed(GtkWindowImpl* window);  // UI thread
  WindowStateStore* window_sizes() { return sizes_.get(); }
  bool developer_extras() const { return options_.developer_extras; }
  GtkAccelGroup* accelerators() const { return accel_; }
  void run_tray_item(const std::string& id);
  void save_window_sizes();

  // Tests: answers the open dialog (confirm or cancel); false when none is open.
  bool answer_dialog(bool confirm);
  // Tests: the tray menu's item texts and accelerator labels, in order.
  std::vector<std::pair<std::string, std::string>> tray_items() const;
  // Tests: the status-bar indicator (an AppIndicator), nullptr before set_tray.
  GObject* tray_indicator() const;

 private:
  struct UiQueue;
  WebKitWebContext* context_for(const std::optional<std::array<std::uint8_t, 16>>& id);
  static void serve_local(WebKitURISchemeRequest* request, gpointer self);

  AppOptions options_;
  Capabilities capabilities_;
  Dispatcher dispatcher_;
  std::shared_ptr<UrlOpener> opener_;
  std::unique_ptr<Dialogs> dialogs_;
  TaskPool* tasks_;
  TimerService* timers_;
  std::thread::id ui_thread_;
  std::shared_ptr<UiQueue> queue_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<WindowStateStore> sizes_;
  std::map<std::string, WebKitWebContext*> contexts_;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>, std::less<>> windows_;
  std::vector<std::unique_ptr<GtkWindowImpl>> dying_;
  GtkAccelGroup* accel_ = nullptr;
  struct Tray;
  std::unique_ptr<Tray> tray_;
};

struct GtkApp::Tray {
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, std::string>> items;  // text, accelerator label
  std::vector<GClosure*> closures;
  GtkAccelGroup* shown_accelerators = nullptr;  // for display only
  std::function<void(const std::string&)> on_menu;

  ~Tray() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
    if (shown_accelerators) g_object_unref(shown_accelerators);
  }
};

std::unique_ptr<Dialogs> make_dialogs(GtkApp& app);
bool answer_open_dialog(Dialogs& dialogs, bool confirm);

}  // namespace velk::shell::gtk
