// The GTK back end with the real web view under Xvfb.
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "gtk_internal.h"
#include "gtk_test_support.h"
#include "velk/base/files.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

extern char** environ;

using namespace velk;
using namespace velk::shell;
using namespace std::chrono_literals;

namespace {

// A bad URL is recorded as a test failure, and about:blank is returned so that the caller does not
// dereference an empty result.
Url url(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : *Url::parse("about:blank");
}

// A view without a copy: the string has to outlive its use. The callers pass the constants below.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

using test::gtk_ui::js;
using test::gtk_ui::pump_until;
using test::gtk_ui::wait_js;

// script-src has 'self' but no 'unsafe-inline'. That is what stops the inline script in kIndex
// while app.js, from the same origin, may run.
const std::string kCsp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
const std::string kIndex =
    "<!doctype html><html><head><script>window.__inline = 1;</script><script src=\"app.js\"></script></head>"
    "<body>local</body></html>";
// window.__conn is set only after the fetch has been answered, so tests have to wait for it rather
// than read it once.
const std::string kAppJs =
    "window.__external = 1;"
    "fetch('/connection.json').then(r => r.json()).then(j => { window.__conn = j; });";
const std::string kOther = "<!doctype html><p>other</p>";

struct Served {
  std::string type = "text/html";
  std::string body;
  test::HeaderList headers;
};

// Joins a real GTK app to a local TLS server. A test fills pages_ with serve(), creates the app
// with make_app(), opens windows with open() and waits with finished(). Handlers and load
// callbacks write to the members below, which the tests then inspect. Waiting has to go through
// the pumping helpers, because the app's work happens on the main loop.
class GtkShell : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::TlsServer>([this](const test::TestRequest& req, test::TestResponder& res) {
      // Holds the answer to /slow until slow_release_ is set, or for 60s at most. A navigation
      // there stays started but uncommitted. The wait comes before pages_mutex_ is taken, so other
      // requests and serve() are not blocked by it.
      if (req.path == "/slow") {
        std::unique_lock lock(slow_mutex_);
        slow_cv_.wait_for(lock, 60s, [&] { return slow_release_; });
      }
      std::lock_guard lock(pages_mutex_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) return res.respond(404, {{"content-type", "text/plain"}}, "no");
      // A copy, so the content type added next does not pile up in the stored page with each
      // request.
      auto headers = it->second.headers;
      headers.emplace_back("content-type", it->second.type);
      res.respond(200, headers, it->second.body);
    });
    top_ = server_->url("/");
    // Drops the trailing slash so that top_ + "/a" has just one.
    top_.pop_back();
    // The same server under another host name. To the browser that is a different origin, which
    // the frame test needs.
    other_origin_ = server_->url_for("localhost", "/");
    other_origin_.pop_back();
  }

  void TearDown() override {
    {
      std::lock_guard lock(slow_mutex_);
      // A test may end early with a request still held in /slow. It is let go first, so that
      // stopping the server does not have to wait for the handler's timeout.
      slow_release_ = true;
    }
    slow_cv_.notify_all();
    // The app goes before the server, so no window is still loading from a server that has
    // stopped.
    app_.reset();
    server_.reset();
  }

  void serve(const std::string& path, Served page) {
    std::lock_guard lock(pages_mutex_);
    pages_[path] = std::move(page);
  }

  // An app whose "main" window may call echo/stream/hold from the local page and from top_.
  gtk::GtkApp& make_app(std::function<void(AppOptions&)> tune = {}) {
    AppOptions options;
    options.config.identifier = "test.velk.gtk";
    // "ghost" is granted but has no handler, and "hold" is granted only to remote pages. The
    // refusal test relies on both.
    options.config.capabilities = {
        {"local", {"main"}, true, {}, {"echo", "stream", "ghost", "ordered"}},
        {"remote", {"main"}, false, {top_ + "/*"}, {"echo", "stream", "hold"}},
    };
    options.pages = LocalPages(kCsp);
    options.pages.add_asset("index.html", bytes(kIndex));
    options.pages.add_asset("app.js", bytes(kAppJs));
    options.pages.add_asset("other.html", bytes(kOther));
    options.pages.add_route("/connection.json", [](const Url&) {
      return LocalResponse{200, "application/json", R"({"ok":true})", {}};
    });
    options.data_dir = dir_.path();
    // Runs after the defaults are in place and before the app is created, so a test can override
    // any of them.
    if (tune) tune(options);
    auto app = gtk::create_app(std::move(options));
    EXPECT_TRUE(app) << (app ? "" : app.error());
    app_ = std::move(*app);
    auto& g = static_cast<gtk::GtkApp&>(*app_);
    // Keeps each call that got past the capability check, so a test can count what really arrived,
    // and sends back what the shell said about the caller.
    g.dispatcher().add("echo", [this](const Invocation& c, Responder r) {
      calls_.push_back(c);
      r.resolve(Json{{"url", c.caller_url.str()}, {"label", c.window_label}, {"args", c.args}});
    });
    g.dispatcher().add("ordered", [](const Invocation&, Responder r) {
      // Neither level is in alphabetical order ("version" before "phase", "zeta" before "alpha"),
      // so sorting anywhere on the way to the page would show.
      OrderedJson value = OrderedJson::object();
      value["version"] = "1.2.0";
      value["phase"] = "downloading";
      value["downloaded"] = 10;
      value["total"] = OrderedJson::object();
      value["total"]["zeta"] = 1;
      value["total"]["alpha"] = 2;
      r.resolve(std::move(value));
    });
    g.dispatcher().add("stream", [this](const Invocation& c, Responder r) {
      auto ch = Args(c).optional_channel("onBody");
      if (!ch) return r.reject(ch.error());
      if (!*ch) return r.reject("no channel");
      // Kept beyond the call so that a test can go on sending after the command has been answered,
      // and after the page has gone.
      channel_ = **ch;
      r.resolve(nullptr);
    });
    return g;
  }

  Window* open(WindowDefinition def) {
    // A definition with its own on_page_load is left alone. Its loads are then not recorded in
    // loads_, and finished() cannot see them.
    if (!def.on_page_load)
      def.on_page_load = [this](Window&, const PageLoadEvent& e) { loads_.push_back(e); };
    auto w = app_->create_window(std::move(def));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    return w ? *w : nullptr;
  }

  // Searches the whole history, so a URL that already finished once succeeds at once; wait for one
  // that has not been loaded before in the test. Both sides go through Url, so they are compared
  // in the same written form.
  bool finished(const std::string& u) {
    return pump_until([&] {
      for (const auto& e : loads_)
        if (e.phase == PageLoadPhase::finished && e.url.str() == url(u).str()) return true;
      return false;
    });
  }

  // Declared first and so destroyed last, after everything that keeps files in it.
  test::TempDir dir_;
  std::unique_ptr<test::TlsServer> server_;
  std::mutex pages_mutex_;
  // Read by the server's handler and written by serve(), both under pages_mutex_.
  std::map<std::string, Served> pages_;
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  bool slow_release_ = false;
  std::string top_, other_origin_;
  std::unique_ptr<App> app_;
  std::vector<Invocation> calls_;
  std::vector<PageLoadEvent> loads_;
  std::optional<PageChannel> channel_;
};

// Follows a local page from its load to its commands: policy, route, arguments, key order and
// refusals.
TEST_F(GtkShell, LocalPagesRunUnderTheirPolicyAndReachCommands) {
  make_app();
  WindowDefinition def;
  def.label = "main";
  def.url = url("velk-app://localhost/");
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished("velk-app://localhost/"));
  EXPECT_EQ(w->current_url()->str(), "velk-app://localhost/");

  EXPECT_EQ(wait_js(w, "window.__conn").value(), (Json{{"ok", true}}));
  EXPECT_EQ(js(w, "return [window.__inline ?? null, window.__external ?? null];").value(),
            Json::array({nullptr, 1}));  // the inline script was blocked

  auto echo = js(w, "return await window.__velkInvoke('echo', {a: [1, 'x']});");
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ((*echo)["url"], "velk-app://localhost/");
  EXPECT_EQ((*echo)["label"], "main");
  EXPECT_EQ((*echo)["args"], (Json{{"a", {1, "x"}}}));

  auto keys = js(w,
                 "const v = await window.__velkInvoke('ordered', {});"
                 "return [Object.keys(v), Object.keys(v.total)];");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, Json::array({Json::array({"version", "phase", "downloaded", "total"}),
                                Json::array({"zeta", "alpha"})}));

  // A refusal reaches the page as a rejected promise whose value is the message itself. "Echo"
  // shows that names are case-sensitive, since "echo" is granted.
  auto refusals = js(w,
                     "const out = [];"
                     "for (const c of ['hold', 'nope', 'Echo', 'ghost']) {"
                     "  try { await window.__velkInvoke(c, {}); out.push('resolved'); } catch (e) { out.push(e); } }"
                     "return out;");
  // Granted but not registered ("ghost") is the only way to reach "not found".
  EXPECT_EQ(refusals.value(), Json::array({not_allowed_message("hold"), not_allowed_message("nope"),
                                           not_allowed_message("Echo"), not_found_message("ghost")}));
}

TEST_F(GtkShell, OnlyTheTopDocumentCanCallAndInitScriptsRunInOrderThere) {
  make_app();
  // The frame comes from another origin (localhost vs 127.0.0.1). It can post
  // messages to the top window, which the relay must ignore.
  serve("/frame", {"text/html",
                   "<!doctype html><script>"
                   "const report = {invoke: typeof window.__velkInvoke, order: window.__order ?? null};"
                   "parent.postMessage({__velkBridge: 'call', id: 1, command: 'echo', args: '{\"forged\":true}'}, '*');"
                   "parent.postMessage({report}, '*');"
                   "</script>"});
  // The copy in __seen is taken by the page's first script, so it shows that the init scripts had
  // run by then. The listener is added before the iframe is parsed, so the report cannot arrive
  // too early.
  serve("/top", {"text/html",
                 "<!doctype html><script>window.__seen = window.__order.slice();"
                 "window.addEventListener('message', e => { if (e.data && e.data.report) window.__report = e.data.report; });"
                 "</script><iframe src=\"" + other_origin_ + "/frame\"></iframe>"});
  WindowDefinition def;
  def.label = "main";
  def.url = url(top_ + "/top");
  // The second script uses the array made by the first and would throw if they ran the other way
  // round.
  def.init_scripts = {"window.__order = ['first'];", "window.__order.push('second');"};
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished(top_ + "/top"));

  EXPECT_EQ(js(w, "return window.__seen;").value(), Json::array({"first", "second"}));
  auto report = wait_js(w, "window.__report");
  ASSERT_TRUE(report) << report.error();
  // The frame got neither the bridge nor the init scripts, though it sits in the same window.
  EXPECT_EQ((*report)["invoke"], "undefined");
  EXPECT_EQ((*report)["order"], nullptr);

  // Messages reach the relay in order, so once the top page's own call is
  // answered, a forged one would have been seen first.
  auto echo = js(w, "return await window.__velkInvoke('echo', {});");
  ASSERT_TRUE(echo) << echo.error();
  // Exactly one call, with empty arguments. The forged one would have made it two and carried
  // "forged".
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].args, Json::object());
  EXPECT_EQ(calls_[0].caller_url.str(), url(top_ + "/top").str());
}

TEST_F(GtkShell, NavigationDecisionsAndNewWindows) {
  make_app();
  serve("/a", {"text/html",
               "<!doctype html><a id=blank target=_blank href=\"" + top_ +
                   "/new\" style=\"position:fixed;left:0;top:0;width:400px;height:400px;display:block\">x</a>"});
  serve("/b", {"text/html", "<!doctype html><p>b</p>"});
  std::vector<NavigationRequest> asked;
  WindowDefinition def;
  def.label = "main";
  def.url = url(top_ + "/a");
  // Records each question before answering it, so denied navigations can be checked too. Only
  // /denied is refused.
  def.on_navigation = [&](Window&, const NavigationRequest& r) {
    asked.push_back(r);
    return r.url.path() == "/denied" ? NavigationDecision::deny : NavigationDecision::allow;
  };
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished(top_ + "/a"));
  // The identifier belongs to the document, not the window. It must stay the same after a refused
  // navigation and be greater once /b has loaded.
  auto before = w->document_id();

  js(w, "location.href = '/denied'; return 1;");
  // The script returns before the policy question is asked, so the test waits for the question and
  // then checks that nothing moved.
  ASSERT_TRUE(pump_until([&] { return !asked.empty() && asked.back().url.path() == "/denied"; }));
  EXPECT_EQ(w->current_url()->path(), "/a");
  EXPECT_EQ(w->document_id(), before);

  // A real click (XTest) on a target=_blank link: asked as a new window, and nothing opens.
  // Clicks are repeated until seen: a click that lands before the window is
  // mapped on a loaded machine is simply lost.
  // Away from the corner where other tests' windows open (there is no window manager).
  auto* gw = GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(w)->gtk_window());
  test::gtk_ui::Clicker clicker(gw, 1100, 560);
  ASSERT_TRUE(clicker.place());
  // Waits until the link is laid out under the point that is clicked next; it covers 0 to 400 in
  // both directions.
  ASSERT_EQ(wait_js(w, "document.elementFromPoint(100, 100)?.id === 'blank'").value(), true);
  auto click_until = [&](int x, int y, const std::function<bool()>& seen) { return clicker.click_until(x, y, seen); };
  ASSERT_TRUE(click_until(100, 100, [&] { return !asked.empty() && asked.back().is_new_window; }));
  EXPECT_EQ(asked.back().url.path(), "/new");
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});

  // window.open() with a user gesture comes through the create signal.
  js(w, "window.addEventListener('click', () => window.open('" + top_ + "/popup')); return 1;");
  // 500,500 lies outside the 400px link, so the click reaches only the listener just added and its
  // window.open().
  ASSERT_TRUE(click_until(500, 500, [&] { return !asked.empty() && asked.back().url.path() == "/popup"; }));
  EXPECT_TRUE(asked.back().is_new_window);
  EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(w->current_url()->path(), "/a");

  js(w, "location.href = '/b'; return 1;");
  ASSERT_TRUE(finished(top_ + "/b"));
  EXPECT_EQ(w->current_url()->path(), "/b");
  EXPECT_GT(w->document_id(), before);
}

// The view's own URI already names the page being loaded while the old document still runs. A
// command has to be judged by the document that sent it, so current_url() and caller_url must stay
// with the committed page.
TEST_F(GtkShell, CurrentUrlIsTheCommittedOneWhileALoadIsPending) {
  make_app();
  serve("/a", {"text/html", "<!doctype html><p>a</p>"});
  serve("/slow", {"text/html", "<!doctype html><p>slow</p>"});
  WindowDefinition def;
  def.label = "main";
  def.url = url(top_ + "/a");
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished(top_ + "/a"));

  w->navigate(url(top_ + "/slow"));
  // The first request was for /a, so a second one means that the server now holds /slow.
  ASSERT_TRUE(pump_until([&] { return server_->request_count() >= 2; }));
  ASSERT_TRUE(pump_until([&] {
    return !loads_.empty() && loads_.back().phase == PageLoadPhase::started && loads_.back().url.path() == "/slow";
  }));
  auto* impl = static_cast<gtk::GtkWindowImpl*>(w);
  EXPECT_STREQ(webkit_web_view_get_uri(impl->web_view()), url(top_ + "/slow").str().c_str());  // provisional
  EXPECT_EQ(w->current_url()->path(), "/a");
  auto echo = js(w, "return await window.__velkInvoke('echo', {});");  // the old document still runs
  ASSERT_TRUE(echo) << echo.error();
  // The caller is /a, although the view itself already reports /slow.
  EXPECT_EQ(url((*echo)["url"].get<std::string>()).path(), "/a");

  {
    // Set under the mutex that the handler waits with, so the wake-up cannot slip in between its
    // check and its wait.
    std::lock_guard lock(slow_mutex_);
    slow_release_ = true;
  }
  slow_cv_.notify_all();
  ASSERT_TRUE(finished(top_ + "/slow"));
  EXPECT_EQ(w->current_url()->path(), "/slow");
}

// A channel is tied to the document that made it. This sends from the main thread and from another
// one, then navigates away and expects the sends to fail.
TEST_F(GtkShell, PageChannelsDeliverInOrderOnlyToTheirDocument) {
  make_app();
  WindowDefinition def;
  def.label = "main";
  def.url = url("velk-app://localhost/");
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished("velk-app://localhost/"));
  // Turning the channel into JSON must give an object whose __velkChannel is the channel's id,
  // because that is how it travels as an argument.
  auto r = js(w,
              "window.__got = [];"
              "const ch = window.__velkChannel(m => window.__got.push(m));"
              "await window.__velkInvoke('stream', {onBody: ch});"
              "return JSON.parse(JSON.stringify(ch)).__velkChannel === ch.id;");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  ASSERT_TRUE(channel_);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(channel_->send({{"i", i}}));
  auto got = wait_js(w, "window.__got.length === 50 && window.__got");
  ASSERT_TRUE(got && got->is_array());
  // Compares each message with its position, so a lost, repeated or swapped one fails.
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*got)[i]["i"], i);

  // Sending from another thread works too.
  bool sent = false;
  // The thread is joined at once, so reading sent afterwards is no race.
  std::thread([&] { sent = channel_->send({{"i", 50}}); }).join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(wait_js(w, "window.__got.length === 51").value(), true);

  w->navigate(url("velk-app://localhost/other.html"));
  ASSERT_TRUE(finished("velk-app://localhost/other.html"));
  EXPECT_FALSE(channel_->send({{"i", 99}}));
  // The new document never had __got, so nothing of the old page was carried over or delivered to
  // it.
  EXPECT_EQ(js(w, "return window.__got ?? null;").value(), nullptr);
}

TEST_F(GtkShell, AnEndedPageProcessIsReportedAndItsChannelsGoDead) {
  make_app();
  // The outer optional tells whether the handler ran at all, the inner one whether there was a
  // last URL.
  std::optional<std::pair<std::optional<Url>, PageProcessEnd>> ended;
  WindowDefinition def;
  def.label = "main";
  def.url = url("velk-app://localhost/other.html");
  def.on_page_process_ended = [&](Window&, const std::optional<Url>& last, PageProcessEnd why) {
    ended.emplace(last, why);
  };
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished("velk-app://localhost/other.html"));
  // A channel without a callback is enough here, since only the result of send() matters. The
  // return gives js() a value to hand back.
  ASSERT_TRUE(js(w, "await window.__velkInvoke('stream', {onBody: window.__velkChannel()}); return 1;"));
  ASSERT_TRUE(channel_);

  webkit_web_view_terminate_web_process(static_cast<gtk::GtkWindowImpl*>(w)->web_view());
  ASSERT_TRUE(pump_until([&] { return ended.has_value(); }));
  EXPECT_EQ(ended->first->str(), "velk-app://localhost/other.html");
  EXPECT_EQ(ended->second, PageProcessEnd::terminated);
  // With the process gone no document is committed, so there is no current URL. The last one is
  // known only through the handler's argument.
  EXPECT_FALSE(w->current_url());
  EXPECT_FALSE(channel_->send(1));

  // The window lives on: it loads again in a fresh process.
  w->navigate(url("velk-app://localhost/"));
  ASSERT_TRUE(finished("velk-app://localhost/"));
  EXPECT_TRUE(js(w, "return await window.__velkInvoke('echo', {});").has_value());
}

TEST_F(GtkShell, CookiesOfTheWindowsStore) {
  make_app();
  // One cookie is HttpOnly, which page scripts cannot read, so finding it shows that the cookies
  // come from the store. The other differs in path.
  serve("/set", {"text/html", "<!doctype html><p>set</p>",
                 {{"set-cookie", "sid=abc123; Path=/; Secure; HttpOnly"}, {"set-cookie", "pref=1; Path=/x"}}});
  WindowDefinition def;
  def.label = "main";
  def.url = url(top_ + "/set");
  // The 13 bytes not listed are zero. A window with an id keeps its data in a folder of its own.
  def.data_store_id = std::array<std::uint8_t, 16>{1, 2, 3};
  auto* w = open(std::move(def));
  ASSERT_TRUE(finished(top_ + "/set"));

  std::optional<Result<std::vector<Cookie>>> got;
  w->cookies([&](auto r) { got = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  ASSERT_TRUE(*got) << got->error();
  std::map<std::string, Cookie> by_name;
  for (auto& c : **got) by_name[c.name] = c;
  ASSERT_TRUE(by_name.contains("sid"));
  EXPECT_EQ(by_name["sid"].value, "abc123");
  EXPECT_EQ(by_name["sid"].domain, "127.0.0.1");
  EXPECT_TRUE(by_name["sid"].secure);
  EXPECT_TRUE(by_name["sid"].http_only);
  EXPECT_EQ(by_name["pref"].path, "/x");
  // The folder name is the id in hexadecimal, two digits a byte: 1, 2, 3 gives 010203, followed by
  // 26 zeros for the other 13 bytes.
  auto store = dir_ / "webview" / "01020300000000000000000000000000";
  EXPECT_TRUE(std::filesystem::exists(store / "data"));
  // Only the owner may enter the folder: it holds session cookies. The mask takes in the group and
  // other bits, so either being set would fail.
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  std::optional<Result<void>> cleared;
  w->clear_browsing_data([&](Result<void> r) { cleared = r; });
  ASSERT_TRUE(pump_until([&] { return cleared.has_value(); }));
  // Without this the next wait would end at once on the first answer.
  got.reset();
  w->cookies([&](auto r) { got = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_TRUE(*got && (*got)->empty());
}

// A handler that returns true keeps its window alive, merely hidden here. A window without one is
// destroyed, and its label can be used again.
TEST_F(GtkShell, CloseRequestsCanBePreventedAndClosedWindowsGo) {
  make_app();
  int destroyed = 0;
  WindowDefinition main;
  main.label = "main";
  main.on_close_requested = [](Window& w) {
    w.hide();
    return true;
  };
  auto* w = open(std::move(main));
  WindowDefinition login;
  login.label = "login-1";
  login.on_destroyed = [&](Window&) { ++destroyed; };
  auto* l = open(std::move(login));
  EXPECT_FALSE(app_->create_window(WindowDefinition{.label = "main"}).has_value());

  // Takes the same route as the title bar's close button. It works through the main loop, hence
  // the wait.
  gtk_window_close(GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(w)->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return !w->is_visible(); }));
  // Hidden is not closed: the app still finds the same window under its label.
  EXPECT_EQ(app_->window("main"), w);
  w->show();
  EXPECT_TRUE(w->is_visible());
  EXPECT_FALSE(w->request_close());  // the same from native code
  EXPECT_FALSE(w->is_visible());

  gtk_window_close(GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(l)->gtk_window()));
  ASSERT_TRUE(pump_until([&] { return destroyed == 1; }));
  EXPECT_EQ(app_->window("login-1"), nullptr);
  EXPECT_FALSE(app_->has_window_with_prefix("login-"));
  EXPECT_TRUE(app_->create_window(WindowDefinition{.label = "login-1"}).has_value());  // the label is free again
}

TEST_F(GtkShell, TrayMenuShortcutRunAndQuit) {
  auto& g = make_app();
  std::vector<std::string> clicked;
  TrayDefinition tray;
  tray.id = "rivuzov-test";
  tray.tooltip = "Velk Bot";
  tray.width = tray.height = 36;
  // Four bytes per pixel: 36 * 36 * 4 = 5184.
  tray.rgba.assign(36 * 36 * 4, 0x80);
  // The shortcut is written for every platform; on this one "CmdOrCtrl+KeyQ" has to appear as
  // "Ctrl+Q".
  tray.items = {{"open", "Open Velk Bot", std::nullopt}, {"quit-cloud", "Quit", "CmdOrCtrl+KeyQ"}};
  tray.on_menu = [&](const std::string& id) { clicked.push_back(id); };
  ASSERT_TRUE(g.set_tray(tray));  // works without any status-bar host
  // The icon goes by its file, never through an icon theme path.
  auto* indicator = APP_INDICATOR(g.tray_indicator());
  ASSERT_NE(indicator, nullptr);
  EXPECT_EQ(app_indicator_get_icon_theme_path(indicator), nullptr);
  const std::filesystem::path icon = app_indicator_get_icon(indicator);
  EXPECT_TRUE(icon.is_absolute()) << icon;
  int icon_width = 0, icon_height = 0;
  // Reads the file itself, so the icon must exist on disk as a valid image of the given size.
  EXPECT_NE(gdk_pixbuf_get_file_info(icon.c_str(), &icon_width, &icon_height), nullptr) << icon;
  EXPECT_EQ(icon_width, 36);
  EXPECT_EQ(icon_height, 36);
  auto items = g.tray_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].first, "Open Velk Bot");
  EXPECT_EQ(items[1].second, "Ctrl+Q");

  auto* w = open(WindowDefinition{.label = "main"});
  // Triggers the shortcut directly on the window, without needing keyboard focus. The tray was set
  // before the window was opened, so a new window must pick up its shortcuts.
  gtk_accel_groups_activate(G_OBJECT(static_cast<gtk::GtkWindowImpl*>(w)->gtk_window()), GDK_KEY_q,
                            GDK_CONTROL_MASK);
  EXPECT_EQ(clicked, std::vector<std::string>{"quit-cloud"});

  TrayDefinition bad = tray;
  // 10 bytes cannot fill a 36 by 36 icon, so the definition is refused.
  bad.rgba.resize(10);
  EXPECT_FALSE(g.set_tray(bad));

  std::optional<bool> answer;
  g.dialogs().confirm({"Update", "Update now?", "main", "Update and restart", "Later"},
                      [&](bool yes) { answer = yes; });
  // Answers the open question as if its button had been pressed. The callback has run when this
  // returns.
  EXPECT_TRUE(g.answer_dialog(true));
  EXPECT_EQ(answer, true);

  auto code = g.run([](App& app) {
    // Posted rather than called directly, so that quit() happens inside the running loop. Its code
    // becomes the result of run().
    app.post_to_ui([&app] { app.quit(7); });
    return Result<void>();
  });
  EXPECT_EQ(code.value(), 7);
  // When the start function fails, run() returns that error instead of an exit code.
  auto failed = g.run([](App&) { return Result<void>(fail("Missing cloud window")); });
  EXPECT_EQ(failed.error(), "Missing cloud window");

  // Window sizes are saved when the loop ends and used for the next window of that label.
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(w)->gtk_window()), &width, &height);
  EXPECT_EQ(WindowStateStore(dir_ / "window-state.json").size("main"), (WindowSize{width, height}));
  // Edited only after run() has ended, because that is when the app writes this file.
  WindowStateStore edited(dir_ / "window-state.json");
  edited.set_size("main", {900, 700});
  ASSERT_TRUE(edited.save());
  // The first app is gone before the second one reads the file.
  app_.reset();
  make_app();
  auto* again = open(WindowDefinition{.label = "main", .width = 400, .height = 300});
  // The saved 900 by 700 wins over the 400 by 300 in the definition, which serves only when
  // nothing was saved.
  gtk_window_get_default_size(GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(again)->gtk_window()), &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 700);
}

// Runs the probe program with an identifier and a data folder and gives its exit code. Negative
// values are this function's own: -1 when it could not be started, -2 when it did not end within
// 120s, -3 when a signal ended it. Without display, the child sees neither an X11 nor a Wayland
// display.
int spawn_probe(const std::string& identifier, const std::filesystem::path& data, bool display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The "=" is part of the match, so other variables that merely begin with the same letters are
    // kept.
    if (!display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
    env.emplace_back(v);
  }
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, since growing the vector could move the strings
  // they point into. The list ends with a null pointer, as posix_spawn needs.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = VELK_INSTANCE_PROBE, id = identifier, dir = data.string();
  char* argv[] = {program.data(), id.data(), dir.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  // The child is waited for while our main loop runs: the first copy answers it from there.
  int status = 0;
  pid_t done = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has ended. A blocking wait would stop
  // the main loop, and the child would wait in vain for an answer.
  pump_until([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; }, 120s);
  if (done != pid) {
    kill(pid, SIGKILL);
    // After the kill a blocking wait is fine, and it is needed to clear the child from the process
    // table.
    waitpid(pid, &status, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST_F(GtkShell, ASecondCopyShowsTheFirstAndExits) {
  // The process id keeps test runs at the same time from finding each other's first copy.
  const std::string id = "test.velk.single." + std::to_string(getpid());
  int launches = 0;
  make_app([&](AppOptions& o) {
    o.config.identifier = id;
    o.single_instance = true;
    o.on_second_launch = [&](App& app) {
      ++launches;
      if (auto* w = app.window("main")) {
        w->show();
        w->unminimize();
        w->focus();
      }
    };
  });
  auto* w = open(WindowDefinition{.label = "main"});
  // Hidden first, so that being visible at the end can only come from the second launch.
  w->hide();
  // The second copy ends with 0 after handing over to the first; the launch callback is waited for
  // separately.
  EXPECT_EQ(spawn_probe(id, dir_ / "second", true), 0);
  ASSERT_TRUE(pump_until([&] { return launches == 1; }));
  EXPECT_TRUE(w->is_visible());
}

TEST(GtkShellNoDisplay, CreatingTheAppFailsWithAMessage) {
  test::TempDir dir;
  // The probe exits with 2 when the app could not be created. A crash would give -3 instead.
  EXPECT_EQ(spawn_probe("test.velk.nodisplay." + std::to_string(getpid()), dir.path(), false), 2);
}

// An update swaps the install folder under the running app; its restart must
// start what is now installed at its path, with the same arguments.
TEST(GtkShellRestart, StartsTheBuildNowInstalledWithTheSameArguments) {
  test::TempDir root;
  std::filesystem::create_directories(root / "app");
  // Works on a copy, so the installed program can be replaced without touching the built one.
  const auto installed = root / "app" / "shell_relaunch_probe";
  std::filesystem::copy_file(VELK_RELAUNCH_PROBE, installed);
  std::filesystem::permissions(installed, std::filesystem::perms::owner_all);

  // An argument with a space and an empty one are the kind that get split or dropped when
  // arguments are joined into one command line.
  std::string program = installed.string(), dir = root.path().string(), spaced = "two words", empty;
  char* argv[] = {program.data(), dir.data(), spaced.data(), empty.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  pid_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  // waitpid gives 0 only while the child runs. No app lives in this process, so sleeping between
  // the checks holds nothing up.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the probe did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read as soon as the started process has ended, so the restarted build must have written the
  // marker by then. It lies beside the app folder, not in it.
  auto marker = files::read(root / "marker");
  ASSERT_TRUE(marker) << "nothing ran after the restart";
  // The marker has the build's name and then one line for each argument. The empty argument
  // accounts for the last bare line break.
  EXPECT_EQ(*marker, "new build\n" + dir + "\ntwo words\n\n");
}

}  // namespace
