#pragma once
// Native windows hosting a web view. Every Window member except label() runs
// on the UI thread only (they assert it). Handlers run on the UI thread.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/cookie.h"

namespace velk::shell {

class Window;

enum class NavigationDecision { allow, deny };

struct NavigationRequest {
  Url url;
  // The web view does not tell sub-frame loads from top-level ones when it
  // asks. Without WindowDefinition::recheck_top_level_denials this is a best
  // guess (true for all but about:srcdoc); with it, see there.
  bool is_main_frame = true;
  // A link with target=_blank or a window.open(). The shell never opens a
  // second web view for a page: the decision is ignored and nothing opens.
  bool is_new_window = false;
  bool user_gesture = false;
};

enum class PageLoadPhase { started, committed, finished, failed };

struct PageLoadEvent {
  PageLoadPhase phase;
  // started: the URL the top frame requests (not the page it leaves);
  // committed and later: the committed URL.
  Url url;
};

enum class PageProcessEnd { crashed, out_of_memory, terminated };

struct WindowDefinition {
  std::string label;
  std::string title;
  std::optional<Url> url;  // none: about:blank
  int width = 800, height = 600;
  std::optional<int> min_width, min_height;
  bool resizable = true;
  bool visible = true;
  // A website-data store (cookies, storage, caches) of its own, in the folder
  // named by the 32 hex digits under the app's data folder. None: the app's
  // default store, shared by windows without an identifier.
  std::optional<std::array<std::uint8_t, 16>> data_store_id;
  // Run in this order at document start, in the top frame only, before the
  // page's own scripts, on every page the window loads.
  std::vector<std::string> init_scripts;

  // Asked for every navigation; without a handler every navigation is allowed.
  std::function<NavigationDecision(Window&, const NavigationRequest&)> on_navigation;
  // For handlers whose denial does something for top-level navigations only
  // (such as handing the URL to the browser). Every navigation is then asked
  // first with is_main_frame = false, and the answer must not depend on it.
  // A denied https GET without credentials still goes to the network until
  // its response shows the frame: a top-level one is dropped and asked again
  // with is_main_frame = true (its answer is not used; the navigation stays
  // denied), also when it fails before any response (not when it is
  // cancelled); a sub-frame one is only dropped. A held-back top-level load
  // is not reported to on_page_load (one that an allowed page redirected
  // there ends as failed, like other failed loads), and current_url() does
  // not change. Other denials are final at once, without a second question.
  bool recheck_top_level_denials = false;
  std::function<void(Window&, const PageLoadEvent&)> on_page_load;
  // true prevents the close (the user's close button / window manager).
  std::function<bool(Window&)> on_close_requested;
  // After the window is gone (for whatever reason); the Window is still readable.
  std::function<void(Window&)> on_destroyed;
  std::function<void(Window&, const std::optional<Url>& last_url, PageProcessEnd)>
      on_page_process_ended;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;  // any thread

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void unminimize() = 0;
  // Destroys the window (on_close_requested is not asked). The Window object
  // stays valid until the current UI task ends; don't keep the pointer.
  virtual void close() = 0;
  // What the user's close button does: asks on_close_requested, then closes
  // unless prevented. true when the window closed.
  virtual bool request_close() = 0;
  virtual bool is_visible() const = 0;
  virtual void set_title(std::string title) = 0;

  virtual void navigate(const Url& url) = 0;
  // The committed URL of the top document, never a provisional one.
  virtual std::optional<Url> current_url() const = 0;
  // Changes on every committed top-level navigation.
  virtual std::uint64_t document_id() const = 0;

  // Cookies, storage and caches of this window's data store.
  virtual void clear_browsing_data(std::function<void(Result<void>)> done) = 0;
  // Every cookie of this window's data store; done runs on the UI thread.
  virtual void cookies(std::function<void(Result<std::vector<Cookie>>)> done) = 0;

  // Runs script in the top document's main world; no answer.
  virtual void eval(std::string script) = 0;
  // Runs script (a function body; its `return` value is the answer, awaited
  // when it is a promise) and answers the JSON of the result.
  virtual void eval_with_result(std::string script, std::function<void(Result<Json>)> done) = 0;

  // The page-granted window moves (see capabilities.h).
  virtual void start_drag() = 0;
  virtual void toggle_maximize() = 0;
};

}  // namespace velk::shell
