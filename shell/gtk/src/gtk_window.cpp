/*
 * Puts one web page in a GTK window and links it to the app: calls from the page go to the
 * dispatcher, while answers, channel messages and scripts go back. build() creates the view and
 * connects the signal handlers, which then drive the navigation state in main_load_, deferred_ and
 * committed_. A top-level load passes through policy decision, start, perhaps redirects, response,
 * commit and finish, and each handler relies on what the earlier ones left in that state.
 * WindowCore is shared with channel sinks on other threads; its document counter tells which page
 * a message belongs to.
 */
#include <cassert>

#include "bridge_scripts.h"
#include "gtk_internal.h"
#include "velk/base/json.h"
#include "velk/shell/url_opener.h"

namespace velk::shell::gtk {
namespace {

// With NDEBUG the assert expands to nothing, so in such builds keeping to the UI thread is up to
// the caller.
#define VELK_UI_ONLY() assert(app_.on_ui_thread() && "UI thread only")

// Larger calls are refused unread: no command of this app takes megabytes.
constexpr std::size_t kMaxCallBytes = 16u << 20;

// Null counts as no URL, so the results of WebKit's getters can be passed in unchecked.
std::optional<Url> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  return Url::parse(uri);
}

// A response names its request without the fragment the navigation had.
std::string deferral_key(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// Denied navigations held back this many distinct targets at most; beyond
// that they are dropped at once (a top-level one then goes nowhere).
constexpr std::size_t kMaxDeferred = 256;

// The value's text keeps its key order; the page's JSON.parse keeps it too.
std::string answer_text(const Result<OrderedJson>& result) {
  // Success and failure share one envelope, so the page gets a normal reply either way: the result
  // 42 becomes {"ok":true,"value":42}.
  OrderedJson envelope = result ? OrderedJson{{"ok", true}, {"value", *result}}
                                : OrderedJson{{"ok", false}, {"error", result.error()}};
  return to_json_text(envelope);
}

// One JavaScript context of the UI process for building answers (UI thread only).
JSCContext* reply_context() {
  // Created at the first answer and kept until the process ends; nothing unrefs it.
  static JSCContext* context = jsc_context_new();
  return context;
}

// Holds an async completion until WebKit calls back.
template <class F>
struct Pending {
  // Travels through WebKit as a raw pointer; the callback puts it in a unique_ptr at once, so each
  // return path frees it.
  F done;
};

// Bound to one document of one window. The number is fixed at construction, so a sink made for
// document 3 refuses messages once the counter reads 4, even if the same URL was loaded again.
class ChannelSink final : public PageChannelSink {
 public:
  ChannelSink(GtkApp::Poster post, std::shared_ptr<WindowCore> core, GtkWindowImpl* window, std::uint64_t document)
      : post_(std::move(post)), core_(std::move(core)), window_(window), document_(document) {}

  // False means the window or the document is gone; true means queued, not shown. The document can
  // still change after this check, which is why flush_channels() compares the number again.
  bool deliver(std::uint64_t channel_id, OrderedJson message) override {
    if (!core_->alive.load() || core_->document.load() != document_) return false;
    std::string text = to_json_text(message);
    bool post = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->outbox.emplace_back(document_, channel_id, std::move(text));
      // exchange gives the old value, so just the first message after a flush posts a task: three
      // messages queued before the flush runs cause one post.
      post = !std::exchange(core_->flush_posted, true);
    }
    // One UI task flushes everything queued meanwhile, in order, as one script.
    if (post) {
      // Posted after the lock is released, because flush_channels() takes the same mutex. The task
      // holds the core by shared_ptr, so alive can be read even when the window object no longer
      // exists.
      post_([core = core_, window = window_] {
        if (core->alive.load()) window->flush_channels();
      });
    }
    return true;
  }

 private:
  GtkApp::Poster post_;
  std::shared_ptr<WindowCore> core_;
  GtkWindowImpl* window_;  // used only while core->alive
  std::uint64_t document_;
};

}  // namespace

// Creates no widgets; that can fail and is left to build(), which must succeed before the window
// is used.
GtkWindowImpl::GtkWindowImpl(GtkApp& app, WindowDefinition definition)
    : app_(app), definition_(std::move(definition)) {}

GtkWindowImpl::~GtkWindowImpl() {
  // Comes first so that flush tasks already posted leave this object alone.
  core_->alive.store(false);
  if (window_ && !destroyed_) {
    destroyed_ = true;  // no handlers while tearing down
    // The handlers carry this as their data. With them disconnected, destroying the widget here
    // reports nothing: on_destroyed and window_destroyed() are not called, unlike after close().
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
  // This is the reference from webkit_user_content_manager_new(), held apart from the view's own,
  // so it is released here however the window ended, and also when build() failed early.
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
}

// The order matters: the message handler, the scripts and the signal handlers are all in place
// before the load at the end, so the first document already has the bridge and its load events are
// seen.
Result<void> GtkWindowImpl::build(WebKitWebContext* context) {
  context_ = context;
  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                                kBridgeWorld))
    return fail("the command bridge could not be installed");
  // The handler's name is the signal's detail, which limits the callback to messages sent to that
  // handler.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_script_message), this);

  auto add_script = [&](std::string_view source, const char* world) {
    std::string text(source);
    // A null world means the page's own. Scripts go into the top frame only, at document start,
    // before the page's own scripts run.
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  // The relay runs in the world the message handler was registered for; the page bridge and the
  // window's init scripts share the page's globals.
  add_script(kRelayScript, kBridgeWorld);
  add_script(kPageBridgeScript, nullptr);
  for (const auto& s : definition_.init_scripts) add_script(s, nullptr);

  // Both properties are construct-only: the context and the content manager cannot be changed once
  // the view exists.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, app_.developer_extras());

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), definition_.title.c_str());
  int width = definition_.width, height = definition_.height;
  // A size remembered under this label takes precedence over the one in the definition.
  if (auto* sizes = app_.window_sizes())
    if (auto remembered = sizes->size(definition_.label)) {
      width = remembered->width;
      height = remembered->height;
    }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  if (definition_.min_width || definition_.min_height) {
    GdkGeometry geometry{};
    // The hint covers both dimensions, so a missing one becomes 1: a minimum width of 800 alone
    // gives 800 by 1.
    geometry.min_width = definition_.min_width.value_or(1);
    geometry.min_height = definition_.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window_), definition_.resizable);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (app_.accelerators()) gtk_window_add_accel_group(GTK_WINDOW(window_), app_.accelerators());

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "resource-load-started", G_CALLBACK(on_resource_load_started), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  gtk_widget_show(GTK_WIDGET(view_));
  if (definition_.visible) gtk_widget_show(window_);
  // Runs for invisible windows too, so their page is loaded before they are first shown.
  webkit_web_view_load_uri(view_, definition_.url ? definition_.url->str().c_str() : "about:blank");
  return {};
}

void GtkWindowImpl::show() {
  VELK_UI_ONLY();
  // window_ keeps its old value after the widget is gone, so destroyed_ is what tells whether it
  // may be used.
  if (!destroyed_) gtk_widget_show(window_);
}
void GtkWindowImpl::hide() {
  VELK_UI_ONLY();
  if (!destroyed_) gtk_widget_hide(window_);
}
void GtkWindowImpl::focus() {
  VELK_UI_ONLY();
  if (destroyed_) return;
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}
void GtkWindowImpl::unminimize() {
  VELK_UI_ONLY();
  if (!destroyed_) gtk_window_deiconify(GTK_WINDOW(window_));
}
// Does not ask on_close_requested; request_close() does. on_destroy() runs inside the destroy
// call, so on_destroyed has been called when this returns.
void GtkWindowImpl::close() {
  VELK_UI_ONLY();
  if (!destroyed_) gtk_widget_destroy(window_);
}
bool GtkWindowImpl::request_close() {
  VELK_UI_ONLY();
  if (destroyed_) return true;
  // True from the handler means it keeps the window open, and false is returned here. If the
  // handler closed the window itself and returned false, close() finds destroyed_ set and does
  // nothing.
  if (definition_.on_close_requested && definition_.on_close_requested(*this)) return false;
  close();
  return true;
}
// Reads the widget's visible flag, so a minimized window still counts as visible.
bool GtkWindowImpl::is_visible() const {
  VELK_UI_ONLY();
  return !destroyed_ && gtk_widget_get_visible(window_);
}
void GtkWindowImpl::set_title(std::string title) {
  VELK_UI_ONLY();
  if (!destroyed_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}
void GtkWindowImpl::navigate(const Url& url) {
  VELK_UI_ONLY();
  if (!destroyed_) webkit_web_view_load_uri(view_, url.str().c_str());
}
// The URL of the last commit, not the view's, which may already name a page still loading. Empty
// before the first commit and after the page's process has ended.
std::optional<Url> GtkWindowImpl::current_url() const {
  VELK_UI_ONLY();
  return committed_;
}
// Starts at 0 and goes up by one at each commit and each end of the page's process, so reloading
// the same URL gives a new number.
std::uint64_t GtkWindowImpl::document_id() const {
  VELK_UI_ONLY();
  return core_->document.load();
}

void GtkWindowImpl::clear_browsing_data(std::function<void(Result<void>)> done) {
  VELK_UI_ONLY();
  auto* pending = new Pending<std::function<void(Result<void>)>>{std::move(done)};
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
  // The time span of 0 sets no age limit. The data belongs to the web context, so other windows
  // built on the same context lose theirs as well.
  webkit_website_data_manager_clear(
      data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<Pending<std::function<void(Result<void>)>>> p(
            static_cast<Pending<std::function<void(Result<void>)>>*>(user));
        GError* error = nullptr;
        bool ok = webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
        Result<void> r;
        if (!ok) {
          r = fail(std::string("clearing browsing data failed: ") + (error ? error->message : "unknown error"));
          g_clear_error(&error);
        }
        if (p->done) p->done(std::move(r));
      },
      pending);
}

void GtkWindowImpl::cookies(std::function<void(Result<std::vector<Cookie>>)> done) {
  VELK_UI_ONLY();
  using Done = std::function<void(Result<std::vector<Cookie>>)>;
  auto* pending = new Pending<Done>{std::move(done)};
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
  WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(data);
  webkit_cookie_manager_get_all_cookies(
      manager, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<Pending<Done>> p(static_cast<Pending<Done>*>(user));
        GError* error = nullptr;
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        // A null list is also what an empty cookie store gives, so failure is told by error; no
        // cookies yields an empty vector.
        if (error) {
          std::string message = std::string("reading cookies failed: ") + error->message;
          g_clear_error(&error);
          if (p->done) p->done(fail(std::move(message)));
          return;
        }
        std::vector<Cookie> out;
        for (GList* it = list; it; it = it->next) {
          auto* c = static_cast<SoupCookie*>(it->data);
          Cookie cookie;
          const char* v;
          cookie.name = (v = soup_cookie_get_name(c)) ? v : "";
          cookie.value = (v = soup_cookie_get_value(c)) ? v : "";
          cookie.domain = (v = soup_cookie_get_domain(c)) ? v : "";
          // An empty path is replaced by "/" as well as a missing one.
          cookie.path = (v = soup_cookie_get_path(c)) && *v ? v : "/";
          cookie.secure = soup_cookie_get_secure(c);
          cookie.http_only = soup_cookie_get_http_only(c);
          // A session cookie has no expiry date, and its expiry field stays unset.
          if (GDateTime* expires = soup_cookie_get_expires(c))
            cookie.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(expires)));
          out.push_back(std::move(cookie));
        }
        // The caller owns the list and the cookies in it; the strings were copied above, so both
        // can go.
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        if (p->done) p->done(std::move(out));
      },
      pending);
}

// No callback is given, so the result and any script error are lost; eval_with_result() is the
// variant that reports them.
void GtkWindowImpl::eval(std::string script) {
  VELK_UI_ONLY();
  if (destroyed_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The script is the body of an async function: it can await, and must use return to give a value.
// "return 1 + 1" crosses as the text "2" and is parsed to 2, while a script without a return
// answers null.
void GtkWindowImpl::eval_with_result(std::string script, std::function<void(Result<Json>)> done) {
  VELK_UI_ONLY();
  using Done = std::function<void(Result<Json>)>;
  if (destroyed_) {
    // Posted rather than called here, so done runs after this method has returned, as it does for
    // an open window.
    app_.post_to_ui([done = std::move(done)] {
      if (done) done(fail("the window is closed"));
    });
    return;
  }
  // The value crosses as JSON text, so any result (undefined too) comes back the same way.
  std::string body = "const __v = await (async () => {\n" + script +
                     "\n})();\nreturn __v === undefined ? \"null\" : JSON.stringify(__v);";
  auto* pending = new Pending<Done>{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer user) {
        std::unique_ptr<Pending<Done>> p(static_cast<Pending<Done>*>(user));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        Result<Json> r = Json();
        if (!value) {
          r = fail(std::string("script failed: ") + (error ? error->message : "unknown error"));
          g_clear_error(&error);
        } else {
          // JSON.stringify gives undefined for a function, for example; the value is then no
          // string, text stays null and the answer is a failure.
          char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
          auto parsed = text ? parse_json(text) : std::optional<Json>();
          g_free(text);
          if (parsed) r = std::move(*parsed);
          else r = fail("script answer is not JSON");
          g_object_unref(value);
        }
        if (p->done) p->done(std::move(r));
      },
      pending);
}

void GtkWindowImpl::start_drag() {
  VELK_UI_ONLY();
  if (destroyed_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0, y = 0;
  // These are root-window coordinates, which the move call expects. The 1 is the primary mouse
  // button, taken to be the one held down.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowImpl::toggle_maximize() {
  VELK_UI_ONLY();
  if (destroyed_) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
  else gtk_window_maximize(GTK_WINDOW(window_));
}

void GtkWindowImpl::flush_channels() {
  std::deque<std::tuple<std::uint64_t, std::uint64_t, std::string>> batch;
  {
    // The queue is emptied and the flag cleared under one lock. A message added later then sees
    // false and posts a new flush; clearing the flag separately could leave a message waiting with
    // no task to send it.
    std::lock_guard lock(core_->mutex);
    batch.swap(core_->outbox);
    core_->flush_posted = false;
  }
  if (destroyed_) return;
  const std::uint64_t now = core_->document.load();
  Json list = Json::array();
  // Messages of earlier documents are dropped: with the counter at 5, an entry stamped 4 is
  // skipped. The text is already JSON and goes into the list as a string.
  for (auto& [document, channel, text] : batch)
    if (document == now) list.push_back(Json::array({channel, std::move(text)}));
  if (list.empty()) return;
  // Runs in the relay's world; a document that replaced the sender's (even one
  // not yet reported as committed) holds no channel of that id, so it drops them.
  std::string script = "window.__velkRelayDeliver && window.__velkRelayDeliver(" + to_json_text(list) + ");";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Without a handler everything is allowed. Some callers ignore the answer and ask just so that the
// handler can act on the request, as main_load_ended() and on_create() do.
NavigationDecision GtkWindowImpl::ask_navigation(const NavigationRequest& request) {
  if (!definition_.on_navigation) return NavigationDecision::allow;
  return definition_.on_navigation(*this, request);
}

// A second navigation to the same key raises the count to 2 and replaces the stored request with
// its own.
void GtkWindowImpl::defer(const std::string& key, const NavigationRequest& request) {
  auto& entry = deferred_[key];
  entry.request = request;
  ++entry.pending;
}

std::optional<NavigationRequest> GtkWindowImpl::undefer(const std::string& key) {
  auto it = deferred_.find(key);
  if (it == deferred_.end()) return std::nullopt;
  // Copied before the count drops, since erasing the entry destroys the stored request. With a
  // count of 2 the entry stays for the other navigation.
  NavigationRequest request = it->second.request;
  if (--it->second.pending == 0) deferred_.erase(it);
  return request;
}

void GtkWindowImpl::report_load(PageLoadPhase phase, const Url& url) {
  if (definition_.on_page_load) definition_.on_page_load(*this, PageLoadEvent{phase, url});
}

// The view's URI at the start of a page-initiated load is still the page
// being left, so the start waits for the top frame's first request.
void GtkWindowImpl::report_start(const std::optional<Url>& url) {
  // Marked as reported even without a URL, so the start is not tried again at commit.
  main_load_ = MainLoad::reported;
  start_reported_ = true;
  if (url) report_load(PageLoadPhase::started, *url);
}

void GtkWindowImpl::on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                             WebKitURIRequest* request, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  // The first resource of a top-frame load is its main resource; sub-frames never are.
  if (self->destroyed_ || self->main_load_ != MainLoad::held || webkit_web_view_get_main_resource(view) != resource)
    return;
  const char* uri = webkit_uri_request_get_uri(request);
  std::string key = deferral_key(uri ? uri : "");
  // The target was denied but let through, so the load stays unreported. Its key is kept so that
  // the count can be given back if the load ends before a response.
  if (self->deferred_.contains(key)) {
    self->main_load_ = MainLoad::deferred;
    self->main_key_ = std::move(key);
    return;
  }
  self->report_start(parse_uri(uri));
}

void GtkWindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  if (self->destroyed_) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // Nothing is reported yet, and whatever an earlier load left behind is cleared.
      self->main_load_ = MainLoad::held;
      self->start_reported_ = false;
      self->swallow_finish_ = false;
      self->main_key_.clear();
      return;
    case WEBKIT_LOAD_REDIRECTED: {
      // The redirect's target was asked as a navigation of its own: the load
      // is deferred from here on exactly when that target was denied.
      const char* uri = webkit_web_view_get_uri(view);
      std::string key = deferral_key(uri ? uri : "");
      const bool denied = self->deferred_.contains(key);
      // No response will be decided for the address the redirect left, so its count is given back
      // here. When A redirects to B and both were denied, A's entry is released and main_key_
      // becomes B.
      if (self->main_load_ == MainLoad::deferred) self->undefer(self->main_key_);
      if (denied) {
        self->main_load_ = MainLoad::deferred;
        self->main_key_ = std::move(key);
      } else if (!self->start_reported_) {
        self->report_start(parse_uri(uri));
      } else {
        self->main_load_ = MainLoad::reported;  // the started URL stays the reported one
      }
      return;
    }
    case WEBKIT_LOAD_COMMITTED: {
      auto url = parse_uri(webkit_web_view_get_uri(view));
      // Covers loads that commit without a reported start, so that started comes before committed.
      if (!self->start_reported_) self->report_start(url);
      self->main_load_ = MainLoad::idle;
      // The old document's frames went with it, and the new one's have not started.
      self->deferred_.clear();
      // At commit the view's URI is the new document's; from here on it is the caller's URL.
      self->committed_ = url;
      // Raised before the event goes out, so a handler that reads document_id() gets the new
      // number. From here on, sinks of the old document refuse messages.
      self->core_->document.fetch_add(1);
      if (url) self->report_load(PageLoadPhase::committed, *url);
      return;
    }
    case WEBKIT_LOAD_FINISHED: {
      const MainLoad load = std::exchange(self->main_load_, MainLoad::idle);
      // Ended without a response or a load-failed (a TLS error does that).
      if (load == MainLoad::deferred) self->main_load_ended(std::nullopt, false);
      if (load == MainLoad::deferred || load == MainLoad::dropped) {
        // A load nobody was told of ends unseen too.
        if (!self->start_reported_) return;
      } else if (std::exchange(self->swallow_finish_, false)) {
        // on_load_failed() left the flag for a load that was never announced; reading it also
        // clears it, so it silences one finish.
        return;
      } else if (load == MainLoad::held) {
        // The load ended while still held, so its start is reported now, ahead of the finish.
        // report_start() leaves the state at reported, hence the reset after it.
        self->report_start(parse_uri(webkit_web_view_get_uri(view)));
        self->main_load_ = MainLoad::idle;
      }
      // Carries the URL of the committed document; with none committed, no finish is reported.
      if (self->committed_) self->report_load(PageLoadPhase::finished, *self->committed_);
      return;
    }
  }
}

// A held-back top-level load ended before its response told its frame: the
// failure is the page's own (the browser will show it), so it is asked as
// top-level now, unless something else replaced or stopped it.
void GtkWindowImpl::main_load_ended(const std::optional<std::string>& failing_uri, bool cancelled) {
  std::string key = std::exchange(main_key_, {});
  // After a redirect the failing address can differ from the remembered key; if it is itself held
  // back, it is the one to settle.
  if (failing_uri && deferred_.contains(deferral_key(*failing_uri))) key = deferral_key(*failing_uri);
  // Comes before the cancelled check, so that a cancelled load gives its count back too.
  auto request = undefer(key);
  if (!request || cancelled) return;
  // The request was stored as a sub-frame's, since its frame was unknown then. The answer is not
  // used because the load is already over.
  request->is_main_frame = true;
  ask_navigation(*request);
}

gboolean GtkWindowImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  if (self->destroyed_) return FALSE;
  auto url = parse_uri(uri);
  // A dropped load was already asked about in decide_response(); a deferred one failed before any
  // response, so its question is asked now.
  if (self->main_load_ == MainLoad::dropped || self->main_load_ == MainLoad::deferred) {
    if (self->main_load_ == MainLoad::deferred)
      self->main_load_ended(uri ? std::optional<std::string>(uri) : std::nullopt,
                            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
    self->main_load_ = MainLoad::idle;
    // A load whose start was reported (a redirect led it to a denied
    // target) ends like any failed one; one nobody was told of ends unseen.
    if (self->start_reported_) {
      if (url) self->report_load(PageLoadPhase::failed, *url);
    } else {
      // WebKit sends a finish after the failure. With main_load_ back at idle, that finish could
      // not be recognised without this flag.
      self->swallow_finish_ = true;
    }
    return TRUE;  // and no error page in its place
  }
  // A load that failed before its first request still gets its start reported, so that failed does
  // not arrive alone.
  if (self->main_load_ == MainLoad::held) self->report_start(url);
  if (url) self->report_load(PageLoadPhase::failed, *url);
  return FALSE;
}

void GtkWindowImpl::decide_navigation_action(WebKitPolicyDecision* decision, bool new_window) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* target = webkit_navigation_action_get_request(action);
  auto url = parse_uri(webkit_uri_request_get_uri(target));
  // An address that cannot be parsed is refused without asking the handler.
  if (!url) {
    webkit_policy_decision_ignore(decision);
    return;
  }
  const bool recheck = definition_.recheck_top_level_denials && !new_window;
  // With recheck the question is first put as for a sub-frame, because the frame shows only at the
  // response. Otherwise all but about:srcdoc, the address of an iframe's inline document, counts
  // as top-level.
  NavigationRequest request{*url, recheck ? false : url->str() != "about:srcdoc", new_window,
                            static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
  NavigationDecision answer = ask_navigation(request);
  // New windows are refused whatever the answer; the handler can still act on the request.
  if (new_window) {
    webkit_policy_decision_ignore(decision);
    return;
  }
  if (answer == NavigationDecision::allow) {
    // An entry left by an earlier denial would make decide_response() drop this allowed load.
    if (recheck) deferred_.erase(deferral_key(url->str()));
    webkit_policy_decision_use(decision);
    return;
  }
  // Only what the top-level question could hand to the browser is worth a
  // request: a GET of an https address without credentials.
  const char* method = webkit_uri_request_get_http_method(target);
  // A missing method counts as GET. A full table still accepts targets it already holds: with 256
  // entries a new address is refused, while a repeated one just raises its count.
  if (recheck && openable_in_browser(*url) && (!method || std::string_view(method) == "GET") &&
      (deferred_.size() < kMaxDeferred || deferred_.contains(deferral_key(url->str())))) {
    defer(deferral_key(url->str()), request);
    // The request goes out although it was denied, but decide_response() finds the entry and
    // ignores the response, so the page is not shown.
    webkit_policy_decision_use(decision);
    return;
  }
  webkit_policy_decision_ignore(decision);
}

void GtkWindowImpl::decide_response(WebKitResponsePolicyDecision* decision) {
  const bool main = webkit_response_policy_decision_is_main_frame_main_resource(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  // An entry means this navigation was denied, and the response is ignored in any frame. A
  // sub-frame's ends there; a top-level one is asked again, now as such.
  if (auto request = undefer(deferral_key(uri ? uri : ""))) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    if (main) {
      // Tells on_load_failed() and the finish that the question has been asked. undefer() has
      // already given the count back, so the key is cleared.
      main_load_ = MainLoad::dropped;
      main_key_.clear();
      request->is_main_frame = true;
      ask_navigation(*request);
    }
    return;
  }
  // The last point before the commit to announce a load whose first request did not do so.
  if (main && main_load_ == MainLoad::held) report_start(parse_uri(uri));
  // Shown in place when the view can show it; nothing is downloaded.
  if (webkit_response_policy_decision_is_mime_type_supported(decision))
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
  else webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  // WebKit follows a navigation nobody decided on, so every case answers explicitly.
  if (self->destroyed_) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      self->decide_navigation_action(decision, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      return TRUE;
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

GtkWidget* GtkWindowImpl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  if (self->destroyed_) return nullptr;
  // window.open() comes here without a new-window policy decision first.
  if (auto url = parse_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
    // The two true values mark the request as top-level and for a new window. Null is returned
    // whatever the answer, so no view is created.
    NavigationRequest request{*url, true, true, static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
    self->ask_navigation(request);
  }
  return nullptr;
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  // TRUE stops the close; FALSE lets GTK destroy the window, which leads to on_destroy().
  if (self->definition_.on_close_requested && self->definition_.on_close_requested(*self)) return TRUE;
  return FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  if (self->destroyed_) return;
  // Must come before destroyed_ is set, because record_size() does nothing after that.
  self->record_size();
  self->destroyed_ = true;
  self->core_->alive.store(false);
  if (self->definition_.on_destroyed) self->definition_.on_destroyed(*self);
  // Kept last: the app owns the window objects, so self is not used after this call.
  self->app_.window_destroyed(self);
}

void GtkWindowImpl::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  if (self->destroyed_) return;
  // Copied because committed_ is reset before the handler runs, and the handler is told which page
  // was lost.
  auto last = self->committed_;
  self->deferred_.clear();
  self->main_load_ = MainLoad::idle;
  self->start_reported_ = false;
  self->swallow_finish_ = false;
  // The document is gone with its process: its channels must not reach a reload.
  self->core_->document.fetch_add(1);
  // Until the next commit, handle_call() refuses calls because there is no caller URL.
  self->committed_.reset();
  PageProcessEnd end = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageProcessEnd::out_of_memory
                       : reason == WEBKIT_WEB_PROCESS_CRASHED             ? PageProcessEnd::crashed
                                                                          : PageProcessEnd::terminated;
  if (self->definition_.on_page_process_ended) self->definition_.on_page_process_ended(*self, last, end);
}

void GtkWindowImpl::record_size() {
  if (destroyed_ || !window_) return;
  if (auto* sizes = app_.window_sizes()) {
    int w = 0, h = 0;
    // This size leaves out the window manager's decorations, as gtk_window_set_default_size()
    // expects, so build() can restore it unchanged.
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    sizes->set_size(definition_.label, WindowSize{w, h});
  }
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer user) {
  // The event comes for moves too, so an unchanged size may be recorded again. FALSE lets GTK go
  // on handling it.
  static_cast<GtkWindowImpl*>(user)->record_size();
  return FALSE;
}

gboolean GtkWindowImpl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer user) {
  auto* self = static_cast<GtkWindowImpl*>(user);
  std::string text;
  // Anything but a string leaves text empty. That fails to parse in handle_call(), so the page
  // gets a refusal instead of no answer.
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  self->handle_call(text, reply);
  return TRUE;
}

void GtkWindowImpl::handle_call(std::string_view text, WebKitScriptMessageReply* reply) {
  // Keeps the reply alive after the signal handler returns. The matching unref is at the end of
  // send, so a call has to be answered exactly once.
  webkit_script_message_reply_ref(reply);
  // Answers may come from any thread; WebKit objects are touched on the UI thread only.
  // The pool may answer after the app is gone: hold only what outlives it.
  Responder responder([post = app_.poster(), ui = std::this_thread::get_id(), reply](Result<OrderedJson> result) {
    std::string answer = answer_text(result);
    // The answer is already text at this point, so the thread that answers touches no WebKit
    // object; it merely carries the reply pointer.
    auto send = [reply, answer = std::move(answer)] {
      JSCValue* value = jsc_value_new_string(reply_context(), answer.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
    };
    if (std::this_thread::get_id() == ui) send();
    else post(std::move(send));
  });

  // The limit is 16 * 1048576 = 16777216 bytes; a call of exactly that size is still read.
  if (destroyed_ || text.size() > kMaxCallBytes) {
    responder.reject("the call could not be read");
    return;
  }
  auto outer = parse_json(text);
  // The checks build on each other: contains() and the lookups by name run only once the value is
  // known to be an object that has the key.
  if (!outer || !outer->is_object() || !outer->contains("command") || !(*outer)["command"].is_string() ||
      !outer->contains("args") || !(*outer)["args"].is_string()) {
    responder.reject("the call could not be read");
    return;
  }
  // The arguments are JSON inside a JSON string and need a second parse:
  // {"command":"x","args":"[1]"} gives the array [1].
  auto args = parse_json((*outer)["args"].get<std::string>());
  if (!args) {
    responder.reject("the call's arguments are not JSON");
    return;
  }
  Invocation call;
  call.command = (*outer)["command"].get<std::string>();
  call.args = std::move(*args);
  // The label, URL and document number come from this window's state, not from the message, so the
  // page cannot choose them.
  call.window_label = definition_.label;
  // The relay lives only in the top frame, and WebKit delivers a document's
  // messages before the commit of the next one, so the caller is the
  // committed top document.
  if (!committed_) {
    responder.reject(not_allowed_message(call.command));
    return;
  }
  call.caller_url = *committed_;
  call.document_id = core_->document.load();
  // Tied to the document that made the call, so messages for it stop once another page commits.
  call.channels = std::make_shared<ChannelSink>(app_.poster(), core_, this, call.document_id);
  app_.dispatcher().dispatch(call, std::move(responder), &app_.capabilities());
}

}  // namespace velk::shell::gtk
