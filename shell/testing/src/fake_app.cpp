/*
 * Stands in for a desktop app in tests: a real thread serves as the UI thread and runs queued
 * closures one by one, while test threads push work to it and wait for the answer. Windows,
 * dialogs and the tray do nothing visible; they record what was asked of them and replay answers
 * that the test prepared. App state lies under the app's mutex and window state under the window's
 * own mutex, and the handlers given by a test are called with neither held, so they may call back
 * in. A closed window moves to a second list and lives as long as the app, which keeps raw window
 * pointers usable after a close.
 */
#include "velk/shell/testing/fake_app.h"

#include <cassert>

namespace velk::shell::testing {

// ---------------------------------------------------------------- FakeWindow

class FakeChannelSink final : public PageChannelSink {
 public:
  // The document number is fixed here, so the sink stays tied to the page that was loaded when it
  // was made.
  FakeChannelSink(FakeWindow* window, std::uint64_t document, std::shared_ptr<std::atomic<bool>> alive)
      : window_(window), document_(document), alive_(std::move(alive)) {}
  bool deliver(std::uint64_t channel_id, OrderedJson message) override;

 private:
  // Not owned; it may be followed only after alive_ has been read as true.
  FakeWindow* window_;
  std::uint64_t document_;
  // Shared with the app, so the flag can still be read after the app itself is destroyed.
  std::shared_ptr<std::atomic<bool>> alive_;
};

FakeWindow::FakeWindow(FakeApp& app, WindowDefinition definition)
    : app_(app), definition_(std::move(definition)) {
  visible_ = definition_.visible;
  title_ = definition_.title;
  url_ = definition_.url;
}

// Built on assert, so the check vanishes when NDEBUG is defined. It needs app_ in scope, which
// limits it to window members.
#define VELK_UI_ONLY() assert(app_.on_ui_thread() && "UI thread only")

void FakeWindow::show() {
  VELK_UI_ONLY();
  // The lock is needed even on the UI thread, because test threads read and set the same fields
  // through the accessors below.
  std::lock_guard lock(mutex_);
  visible_ = true;
}
void FakeWindow::hide() {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  visible_ = false;
}
void FakeWindow::focus() {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  ++focus_;
}
void FakeWindow::unminimize() {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  ++unminimize_;
}
// A closed window is reported as not visible, whatever visible_ holds.
bool FakeWindow::is_visible() const {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  return visible_ && !closed_;
}
void FakeWindow::set_title(std::string title) {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  title_ = std::move(title);
}
// Only records the request. The current address and document number stay as they are until
// commit() runs, so a test decides when a navigation takes effect.
void FakeWindow::navigate(const Url& url) {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  navigations_.push_back(url);
}
std::optional<Url> FakeWindow::current_url() const {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  return url_;
}
std::uint64_t FakeWindow::document_id() const {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  return document_;
}
void FakeWindow::clear_browsing_data(std::function<void(Result<void>)> done) {
  VELK_UI_ONLY();
  {
    std::lock_guard lock(mutex_);
    ++clears_;
    cookies_.clear();
  }
  // Posted after the lock is released, and run in a later turn of the UI loop. The cookies are
  // already gone by then.
  app_.post_to_ui([done = std::move(done)] {
    if (done) done({});
  });
}
// Answers with the prepared error if one is set, otherwise with the stored cookies. The answer is
// copied at the time of the call, so a set_cookies() made before the callback runs does not change
// it.
void FakeWindow::cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
  VELK_UI_ONLY();
  Result<std::vector<Cookie>> answer;
  {
    std::lock_guard lock(mutex_);
    // The callback is dropped without being called, which lets a test exercise a caller's timeout.
    if (cookies_never_) return;
    if (cookie_error_) answer = fail(*cookie_error_);
    else answer = cookies_;
  }
  // Like the web view, the answer comes later, never inside the call.
  app_.post_to_ui([done = std::move(done), answer = std::move(answer)]() mutable {
    if (done) done(std::move(answer));
  });
}
void FakeWindow::eval(std::string script) {
  VELK_UI_ONLY();
  std::lock_guard lock(mutex_);
  evals_.push_back(std::move(script));
}
// The script is recorded but not run; the callback gets whatever set_eval_result() stored last.
void FakeWindow::eval_with_result(std::string script, std::function<void(Result<Json>)> done) {
  VELK_UI_ONLY();
  Result<Json> answer;
  {
    std::lock_guard lock(mutex_);
    evals_.push_back(std::move(script));
    answer = eval_result_;
  }
  app_.post_to_ui([done = std::move(done), answer = std::move(answer)]() mutable {
    if (done) done(std::move(answer));
  });
}
void FakeWindow::start_drag() { VELK_UI_ONLY(); }
void FakeWindow::toggle_maximize() { VELK_UI_ONLY(); }

// Closes without asking on_close_requested; request_close() is the path that asks.
void FakeWindow::close() {
  VELK_UI_ONLY();
  app_.close_window(label());
}

// Address and document number change under one lock, so a reader that takes both under the lock
// gets a matching pair. If the number goes from 3 to 4 here, sinks made for document 3 refuse
// further messages.
void FakeWindow::commit(const Url& url) {
  std::lock_guard lock(mutex_);
  url_ = url;
  ++document_;
}

// Plays the page asking to navigate: the handler decides on the UI thread while the caller waits.
// Without a handler the answer is allow, and in neither case does the window's address change.
NavigationDecision FakeWindow::request_navigation(NavigationRequest request) {
  return *app_.run_on_ui(
      [this, request] {
        if (!definition_.on_navigation) return NavigationDecision::allow;
        return definition_.on_navigation(*this, request);
      },
      std::chrono::seconds(30));
}

void FakeWindow::load(PageLoadPhase phase, const Url& url) {
  // Committed before the handler runs, so the handler already sees the new address and document
  // number. Other phases leave both alone.
  if (phase == PageLoadPhase::committed) commit(url);
  app_.run_on_ui(
      [this, phase, url] {
        if (definition_.on_page_load) definition_.on_page_load(*this, PageLoadEvent{phase, url});
        return true;
      },
      std::chrono::seconds(30));
}

bool FakeWindow::request_close() {
  return *app_.run_on_ui(
      [this] {
        // A handler that returns true keeps the window open, and the caller gets false.
        if (definition_.on_close_requested && definition_.on_close_requested(*this)) return false;
        app_.close_window(label());
        return true;
      },
      std::chrono::seconds(30));
}

// This and the getters after it return copies made under the lock, so a test can inspect them
// while the UI thread goes on changing the window.
std::vector<Url> FakeWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}
std::vector<ChannelMessage> FakeWindow::channel_messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<std::string> FakeWindow::evals() const {
  std::lock_guard lock(mutex_);
  return evals_;
}
std::string FakeWindow::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
int FakeWindow::focus_count() const {
  std::lock_guard lock(mutex_);
  return focus_;
}
int FakeWindow::unminimize_count() const {
  std::lock_guard lock(mutex_);
  return unminimize_;
}
int FakeWindow::clear_count() const {
  std::lock_guard lock(mutex_);
  return clears_;
}
bool FakeWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
void FakeWindow::set_cookies(std::vector<Cookie> cookies) {
  std::lock_guard lock(mutex_);
  cookies_ = std::move(cookies);
}
void FakeWindow::set_cookie_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  cookie_error_ = std::move(error);
}
void FakeWindow::set_cookies_never_answer(bool never) {
  std::lock_guard lock(mutex_);
  cookies_never_ = never;
}
void FakeWindow::set_eval_result(Result<Json> result) {
  std::lock_guard lock(mutex_);
  eval_result_ = std::move(result);
}

// Takes the window's mutex itself, so it must not be called with that mutex held.
std::shared_ptr<PageChannelSink> FakeWindow::channel_sink() {
  std::lock_guard lock(mutex_);
  return std::make_shared<FakeChannelSink>(this, document_, app_.alive_);
}

// Returns false once the app has gone, the window is closed or a newer document has been
// committed; such messages are not recorded.
bool FakeChannelSink::deliver(std::uint64_t channel_id, OrderedJson message) {
  // The app keeps closed windows alive, so the pointer is valid while the app is.
  if (!alive_->load()) return false;
  std::lock_guard lock(window_->mutex_);
  if (window_->closed_ || window_->document_ != document_) return false;
  // Tests compare contents; the text keeps the order the page would see.
  std::string text = to_json_text(message);
  // Braced initialisers are evaluated left to right, so the text is parsed before it is moved
  // away. Text that fails to parse is stored beside a default Json value.
  window_->messages_.push_back({channel_id, document_, parse_json(text).value_or(Json()), std::move(text)});
  return true;
}

// ------------------------------------------------------------- FakeUrlOpener

Result<void> FakeUrlOpener::open(const Url& url) {
  // A refused address is not recorded, so opened() lists just the ones that passed.
  if (!openable_in_browser(url)) return fail("only https addresses without credentials open in the browser");
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return {};
}
std::vector<Url> FakeUrlOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// --------------------------------------------------------------- FakeDialogs

void FakeDialogs::message(MessageDialog dialog, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(dialog));
  }
  // Called at once on the caller's thread, after the lock is released, so the callback may open
  // another dialog.
  if (done) done();
}
// Uses the oldest queued answer if there is one; otherwise the callback is parked until
// answer_pending().
void FakeDialogs::confirm(ConfirmDialog dialog, std::function<void(bool)> done) {
  std::optional<bool> answer;
  {
    std::lock_guard lock(mutex_);
    confirms_.push_back(std::move(dialog));
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    } else {
      pending_.push_back(std::move(done));
      return;
    }
  }
  if (done) done(*answer);
}
// Serves later confirm() calls only. Dialogs that are already waiting are not released by it.
void FakeDialogs::queue_answer(bool confirm) {
  std::lock_guard lock(mutex_);
  answers_.push_back(confirm);
}
// Answers the dialog that has waited longest: with A and then B pending, the first call answers A.
// Returns false if none is waiting.
bool FakeDialogs::answer_pending(bool confirm) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    done = std::move(pending_.front());
    pending_.pop_front();
  }
  if (done) done(confirm);
  return true;
}
std::vector<ConfirmDialog> FakeDialogs::confirms() const {
  std::lock_guard lock(mutex_);
  return confirms_;
}
std::vector<MessageDialog> FakeDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// ------------------------------------------------------------------- FakeApp

FakeApp::FakeApp(AppConfig config, LocalPages pages, Clock& clock)
    : config_(std::move(config)),
      pages_(std::move(pages)),
      capabilities_(config_.capabilities, pages_.origin()),
      tasks_(std::make_unique<TaskPool>()),
      timers_(clock) {
  // Started in the constructor's body, when the mutex, queue and other members the loop uses have
  // been constructed.
  ui_ = std::thread([this] { ui_loop(); });
}

FakeApp::~FakeApp() {
  // Tasks may still wait on the UI thread, so they end first.
  tasks_.reset();
  {
    std::lock_guard lock(mutex_);
    // From here on new posts are refused, which lets the loop empty its queue and end.
    stopping_ = true;
  }
  cv_.notify_all();
  ui_.join();
  // Cleared after the join but before the members are destroyed, so a sink that outlives the app
  // finds the flag false instead of following its window pointer.
  alive_->store(false);
}

void FakeApp::ui_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // The wait ends with an empty queue only when the app is stopping. Work queued before the stop
    // is therefore still run.
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Released while the closure runs, because closures post more work and look up windows under
    // this same mutex.
    lock.unlock();
    fn();
    lock.lock();
  }
}

void FakeApp::post_to_ui(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Dropped silently: a callback posted this late is never called.
    if (stopping_) return;
    queue_.push_back(std::move(fn));
  }
  // The UI loop and run() wait on the same condition variable for different things. Waking just
  // one could pick the wrong waiter and leave the other asleep.
  cv_.notify_all();
}

bool FakeApp::on_ui_thread() const { return std::this_thread::get_id() == ui_.get_id(); }

// Finds open windows only; fake_window() also finds closed ones.
Window* FakeApp::window(std::string_view label) {
  assert(on_ui_thread());
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FakeApp::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Labels are unique among open windows. Closing a window frees its label for a new one.
Result<Window*> FakeApp::create_window(WindowDefinition definition) {
  assert(on_ui_thread());
  if (definition.label.empty()) return fail("a window needs a label");
  std::lock_guard lock(mutex_);
  if (windows_.contains(definition.label)) return fail("a window labelled " + definition.label + " already exists");
  // Copied first, since the definition is moved into the window before the label is used as the
  // key.
  auto label = definition.label;
  auto w = std::make_unique<FakeWindow>(*this, std::move(definition));
  auto* raw = w.get();
  windows_.emplace(label, std::move(w));
  return raw;
}

// An unknown or already closed label is ignored, so on_destroyed runs once per window.
void FakeApp::close_window(std::string_view label) {
  FakeWindow* w = nullptr;
  {
    // Moved in one step, so fake_window() finds it at every moment.
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    w = it->second.get();
    closed_.push_back(std::move(it->second));
    windows_.erase(it);
  }
  {
    std::lock_guard lock(w->mutex_);
    w->closed_ = true;
    w->visible_ = false;
  }
  // Runs last and without locks: the window already counts as closed and its label is free, so the
  // handler may create a successor with the same label.
  if (w->definition_.on_destroyed) w->definition_.on_destroyed(*w);
}

Result<void> FakeApp::set_tray(TrayDefinition tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  return {};
}

void FakeApp::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: quit(1) followed by quit(0) leaves 1.
    if (!quit_code_) quit_code_ = code;
  }
  cv_.notify_all();
}

void FakeApp::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

// Runs setup on the UI thread, then blocks the calling thread until quit() has set a code. A
// failed setup returns its error without waiting.
Result<int> FakeApp::run(std::function<Result<void>(App&)> setup) {
  auto r = run_on_ui([&] { return setup ? setup(*this) : Result<void>(); }, std::chrono::hours(1));
  if (!r) return fail("setup did not run");
  if (!*r) return fail(r->error());
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a quit() made during setup ends the wait at once.
  cv_.wait(lock, [&] { return quit_code_.has_value(); });
  return *quit_code_;
}

// An empty optional means no answer came in time; an error inside it means the command was
// answered with a failure.
std::optional<Result<Json>> FakeApp::invoke(std::string_view label, std::string command, Json args,
                                            std::optional<Url> as, std::chrono::milliseconds timeout) {
  auto answer = invoke_ordered(label, std::move(command), std::move(args), std::move(as), timeout);
  if (!answer) return std::nullopt;
  if (!*answer) return Result<Json>(fail(answer->error()));
  return Result<Json>(Json(**answer));
}

std::optional<Result<OrderedJson>> FakeApp::invoke_ordered(std::string_view label, std::string command, Json args,
                                                           std::optional<Url> as,
                                                           std::chrono::milliseconds timeout) {
  // Waiting on the UI thread would block the very loop that has to run the command.
  assert(!on_ui_thread());
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Result<OrderedJson>> answer;
  };
  // Shared with the responder, so an answer that arrives after the timeout still writes to live
  // memory.
  auto slot = std::make_shared<Slot>();
  Responder responder([slot](Result<OrderedJson> r) {
    std::lock_guard lock(slot->mutex);
    slot->answer = std::move(r);
    slot->cv.notify_all();
  });
  post_to_ui([this, label = std::string(label), command = std::move(command), args = std::move(args),
              as = std::move(as), responder]() mutable {
    auto* w = fake_window(label);
    // fake_window() returns closed windows too, so the closed state has to be checked separately.
    if (!w || w->closed()) {
      responder.reject("no window labelled " + label);
      return;
    }
    Invocation call;
    call.command = std::move(command);
    call.args = std::move(args);
    call.window_label = label;
    {
      std::lock_guard lock(w->mutex_);
      // The caller's address is the one passed in, else the window's current one, else about:blank
      // for a window that has none.
      call.caller_url = as ? *as : (w->url_ ? *w->url_ : *Url::parse("about:blank"));
      call.document_id = w->document_;
    }
    // Outside the block above, because channel_sink() locks the same mutex.
    call.channels = w->channel_sink();
    // A null pointer is passed in place of the capabilities when check_capabilities is off.
    dispatcher_.dispatch(call, std::move(responder), check_capabilities ? &capabilities_ : nullptr);
  });
  responder = Responder(nullptr);  // only the posted task's copy may answer now
  std::unique_lock lock(slot->mutex);
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->answer.has_value(); })) return std::nullopt;
  return slot->answer;
}

// An open window wins over closed ones with the same label, and among closed ones the latest wins.
// If a label was closed, reused and closed again, the second window is returned.
FakeWindow* FakeApp::fake_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) return it->second.get();
  for (auto it = closed_.rbegin(); it != closed_.rend(); ++it)
    if ((*it)->label() == label) return it->get();
  return nullptr;
}

std::optional<TrayDefinition> FakeApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void FakeApp::click_tray(const std::string& item_id) {
  run_on_ui(
      [&] {
        std::function<void(const std::string&)> handler;
        {
          std::lock_guard lock(mutex_);
          // Copied under the lock and called after it, so the handler may replace the tray or
          // quit. With no tray set, the click does nothing.
          if (tray_) handler = tray_->on_menu;
        }
        if (handler) handler(item_id);
        return true;
      },
      std::chrono::seconds(30));
}

std::optional<int> FakeApp::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

int FakeApp::restart_count() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// Waits for an empty task to get its turn on the UI thread. Work queued ahead of it has then
// finished, but work which that work posted may still be waiting.
void FakeApp::drain_ui() {
  run_on_ui([] { return true; }, std::chrono::seconds(60));
}

}  // namespace velk::shell::testing
