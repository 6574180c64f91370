#pragma once
// Headless stand-ins for App and Window. The UI thread is real (a thread that
// runs posted tasks in order), so code under test keeps its threading; the
// web view is not: tests set the committed URL, fire page events and read
// what the code did (navigations, opened URLs, channel messages, dialogs).
//
// Test-side members (marked "test:") may be called from any thread except the
// UI thread when they wait for it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "velk/shell/app.h"

namespace velk::shell::testing {

class FakeApp;

struct ChannelMessage {
  std::uint64_t channel_id;
  std::uint64_t document_id;
  Json message;
  std::string text;  // as the page receives it, keys in the sender's order
};

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeApp& app, WindowDefinition definition);

  // Window
  const std::string& label() const override { return definition_.label; }
  void show() override;
  void hide() override;
  void focus() override;
  void unminimize() override;
  void close() override;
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

  const WindowDefinition& definition() const { return definition_; }

  // test: a committed top-level navigation to url (new document, channels of
  // the old one go dead). Fires no handlers; see load().
  void commit(const Url& url);
  // test: the handler's decision for a navigation request (allow without a handler).
  NavigationDecision request_navigation(NavigationRequest request);
  // test: fires on_page_load; a committed phase also commits the URL.
  void load(PageLoadPhase phase, const Url& url);
  // The user's close button; true when the window closed. Also from the test thread.
  bool request_close() override;

  // test: what the code did.
  std::vector<Url> navigations() const;  // navigate() calls, in order
  std::vector<ChannelMessage> channel_messages() const;
  std::vector<std::string> evals() const;
  std::string title() const;
  int focus_count() const;
  int unminimize_count() const;
  int clear_count() const;
  bool closed() const;

  // test: the cookie store. With never_answer, cookies() never calls done.
  void set_cookies(std::vector<Cookie> cookies);
  void set_cookie_failure(std::optional<std::string> error);
  void set_cookies_never_answer(bool never);
  // test: the answer eval_with_result gives (default: null).
  void set_eval_result(Result<Json> result);

  std::shared_ptr<PageChannelSink> channel_sink();  // bound to the current document

 private:
  friend class FakeApp;
  friend class FakeChannelSink;
  FakeApp& app_;
  WindowDefinition definition_;
  mutable std::mutex mutex_;
  std::optional<Url> url_;
  std::uint64_t document_ = 1;
  bool visible_ = true, closed_ = false;
  std::string title_;
  std::vector<Url> navigations_;
  std::vector<ChannelMessage> messages_;
  std::vector<std::string> evals_;
  int focus_ = 0, unminimize_ = 0, clears_ = 0;
  std::vector<Cookie> cookies_;
  std::optional<std::string> cookie_error_;
  bool cookies_never_ = false;
  Result<Json> eval_result_ = Json();
};

class FakeUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const Url& url) override;
  std::vector<Url> opened() const;  // test

 private:
  mutable std::mutex mutex_;
  std::vector<Url> opened_;
};

class FakeDialogs final : public Dialogs {
 public:
  void message(MessageDialog dialog, std::function<void()> done) override;
  void confirm(ConfirmDialog dialog, std::function<void(bool)> done) override;

  // test: answers for coming confirm dialogs, in order; without one a dialog
  // stays open until answer_pending().
  void queue_answer(bool confirm);
  bool answer_pending(bool confirm);  // false when no dialog is open
  std::vector<ConfirmDialog> confirms() const;
  std::vector<MessageDialog> messages() const;

 private:
  mutable std::mutex mutex_;
  std::deque<bool> answers_;
  std::deque<std::function<void(bool)>> pending_;
  std::vector<ConfirmDialog> confirms_;
  std::vector<MessageDialog> messages_;
};

class FakeApp final : public App {
 public:
  explicit FakeApp(AppConfig config = {}, LocalPages pages = LocalPages(), Clock& clock = Clock::steady());
  ~FakeApp() override;

  // App
  void post_to_ui(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<Window*> create_window(WindowDefinition definition) override;
  Result<void> set_tray(TrayDefinition tray) override;
  void quit(int code) override;
  void restart() override;
  Dispatcher& dispatcher() override { return dispatcher_; }
  const Capabilities& capabilities() const override { return capabilities_; }
  const AppConfig& config() const override { return config_; }
  const LocalPages& pages() const override { return pages_; }
  UrlOpener& url_opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  TaskPool& tasks() override { return *tasks_; }
  TimerService& timers() override { return timers_; }
  Result<int> run(std::function<Result<void>(App&)> setup) override;

  // test: a page of window `label` calls command with args, as the shell
  // would: caller = the window's committed URL (or `as` when given),
  // capability check when check_capabilities, then the dispatcher. Waits for
  // the answer; nullopt when none came within timeout.
  std::optional<Result<Json>> invoke(std::string_view label, std::string command, Json args = Json::object(),
                                     std::optional<Url> as = std::nullopt,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // test: the same, with the answer exactly as the page would receive it (key order kept).
  std::optional<Result<OrderedJson>> invoke_ordered(std::string_view label, std::string command,
                                                    Json args = Json::object(), std::optional<Url> as = std::nullopt,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool check_capabilities = true;

  // test: windows by label (also after close), the tray, quit and restart requests.
  FakeWindow* fake_window(std::string_view label);
  std::optional<TrayDefinition> tray() const;
  void click_tray(const std::string& item_id);  // runs on_menu on the UI thread and waits
  std::optional<int> quit_code() const;
  int restart_count() const;
  FakeUrlOpener& opener() { return opener_; }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  // test: waits until every task posted so far has run.
  void drain_ui();

 private:
  friend class FakeWindow;
  void ui_loop();
  void close_window(std::string_view label);

  AppConfig config_;
  LocalPages pages_;
  Capabilities capabilities_;
  Dispatcher dispatcher_;
  FakeUrlOpener opener_;
  FakeDialogs dialogs_;
  std::unique_ptr<TaskPool> tasks_;
  TimerService timers_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::optional<int> quit_code_;
  int restarts_ = 0;
  std::optional<TrayDefinition> tray_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;  // live
  std::vector<std::unique_ptr<FakeWindow>> closed_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::thread ui_;
};

}  // namespace velk::shell::testing
