// Which frame a navigation belongs to, as the navigation handler is told it,
// with the real web view under Xvfb and pages from loopback HTTPS servers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gtk_internal.h"
#include "gtk_test_support.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/shell/testing/fake_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

using namespace velk;
using namespace velk::shell;
using namespace std::chrono_literals;
using test::gtk_ui::js;
using test::gtk_ui::pump_until;
using test::gtk_ui::wait_js;

namespace {

// Every frame page tells the top page where it is once it runs; a page that
// was held back never runs.
const std::string kFramePage =
    "<!doctype html><p>frame</p><script>parent.postMessage({ran: location.pathname}, '*');</script>";

// The top page keeps what its frames said. Its load finishes only once every
// frame's navigation has either loaded or been dropped.
const std::string kTopScript =
    "<script>window.__ran = [];"
    "addEventListener('message', e => { if (e.data && e.data.ran) __ran.push(e.data.ran); });</script>";

class GtkFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::TlsServer>([this](const test::TestRequest& req, test::TestResponder& res) {
      if (req.path == "/redir") return res.respond(302, {{"location", req.query.substr(3)}});  // ?to=
      if (req.path == "/denied/both") {
        // The top frame's request is answered once a frame's for the same target has been.
        std::unique_lock lock(both_mutex_);
        if (req.header("sec-fetch-dest") == "document") {
          both_cv_.wait_for(lock, 60s, [&] { return frame_answered_ || stopping_; });
          lock.unlock();
          // Time for that answer to reach the view first.
          std::this_thread::sleep_for(300ms);
        } else {
          frame_answered_ = true;
          both_cv_.notify_all();
        }
      }
      if (req.path == "/frame/self")  // goes on by itself once it has run
        return res.respond(200, {{"content-type", "text/html"}},
                           kFramePage + "<script>location.href = '/denied/self';</script>");
      if (req.path.starts_with("/denied/") || req.path == "/frame")
        return res.respond(200, {{"content-type", "text/html"}}, kFramePage);
      std::lock_guard lock(pages_mutex_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) return res.respond(404, {{"content-type", "text/plain"}}, "no");
      res.respond(200, {{"content-type", "text/html"}}, it->second);
    });
    base_ = server_->url("/");
    base_.pop_back();
    AppOptions options;
    options.config.identifier = "test.velk.frames";
    options.data_dir = dir_.path();
    options.url_opener = opener_;
    auto app = gtk::create_app(std::move(options));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }

  void TearDown() override {
    {
      std::lock_guard lock(both_mutex_);
      stopping_ = true;
    }
    both_cv_.notify_all();
    app_.reset();
    server_.reset();
  }

  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(pages_mutex_);
    pages_[path] = kTopScript + std::move(body);
  }

  // The contract of a window whose denial hands top-level targets to the
  // browser: anything under /denied/ is refused.
  Window* open(const std::string& path, bool recheck = true) {
    WindowDefinition def;
    def.label = "main";
    def.url = *Url::parse(base_ + path);
    def.recheck_top_level_denials = recheck;
    def.on_navigation = [this](Window&, const NavigationRequest& r) {
      asked_.push_back(r);
      if (r.url.str() == "about:srcdoc" || !r.url.path().starts_with("/denied/")) return NavigationDecision::allow;
      if (r.is_main_frame) (void)app_->url_opener().open(r.url);
      return NavigationDecision::deny;
    };
    def.on_page_load = [this](Window&, const PageLoadEvent& e) { loads_.push_back(e); };
    auto w = app_->create_window(std::move(def));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    EXPECT_TRUE(finished(path));
    return *w;
  }

  bool finished(const std::string& path) {
    return pump_until([&] {
      for (const auto& e : loads_)
        if (e.phase == PageLoadPhase::finished && e.url.str() == base_ + path) return true;
      return false;
    });
  }

  // What the handler was asked about url, in order: true for top-level.
  std::vector<bool> asked_about(const std::string& url) const {
    std::vector<bool> out;
    for (const auto& r : asked_)
      if (r.url.str() == url) out.push_back(r.is_main_frame);
    return out;
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == path;
    return n;
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    for (const auto& u : opener_->opened()) out.push_back(u.str());
    return out;
  }

  std::vector<std::string> loads_since(std::size_t from) const {
    std::vector<std::string> out;
    const char* names[] = {"started", "committed", "finished", "failed"};
    for (std::size_t i = from; i < loads_.size(); ++i)
      out.push_back(std::string(names[static_cast<int>(loads_[i].phase)]) + " " + loads_[i].url.str());
    return out;
  }

  test::TempDir dir_;
  std::unique_ptr<test::TlsServer> server_;
  std::string base_;
  std::mutex pages_mutex_;
  std::map<std::string, std::string> pages_;
  std::mutex both_mutex_;
  std::condition_variable both_cv_;
  bool frame_answered_ = false, stopping_ = false;
  std::shared_ptr<shell::testing::FakeUrlOpener> opener_ = std::make_shared<shell::testing::FakeUrlOpener>();
  std::unique_ptr<App> app_;
  std::vector<NavigationRequest> asked_;
  std::vector<PageLoadEvent> loads_;
};

// An iframe's own navigations: the denied ones go nowhere, and nothing of
// them reaches the browser; the allowed ones load.
TEST_F(GtkFrames, SubFrameNavigationsAreToldAsSuchAndDeniedOnesOnlyDropped) {
  struct Case {
    const char* name;
    std::string src;
    std::string denied_path;  // the target the handler refuses; empty: none
    std::string shows;        // where the frame is in the end
  };
  const Case cases[] = {
      {"denied src", "/denied/src", "/denied/src", "blank"},
      {"redirect into a denied page", "/redir?to=/denied/redirected", "/denied/redirected", "blank"},
      {"the frame navigating itself", "/frame/self", "/denied/self", "/frame/self"},
      {"allowed src", "/frame", "", "/frame"},
  };
  std::string body;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    body += "<iframe id=f" + std::to_string(i) + " src=\"" + cases[i].src + "\"></iframe>";
  serve("/top", body);
  auto* w = open("/top");
  ASSERT_NE(w, nullptr);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto at = js(w, "return document.getElementById('f" + std::to_string(i) + "').contentWindow.location.pathname;");
    EXPECT_EQ(at.value_or(Json()), c.shows);
    if (c.denied_path.empty()) continue;
    // Asked once, as a sub-frame; the request went out and its answer was dropped.
    EXPECT_EQ(asked_about(base_ + c.denied_path), std::vector<bool>{false});
    EXPECT_EQ(requests_for(c.denied_path), 1u);
  }
  EXPECT_EQ(js(w, "return __ran.slice().sort();").value(), Json::array({"/frame", "/frame/self"}));
  EXPECT_EQ(opened(), std::vector<std::string>{});
  EXPECT_EQ(w->current_url()->str(), base_ + "/top");
  EXPECT_EQ(loads_since(0), (std::vector<std::string>{"started " + base_ + "/top", "committed " + base_ + "/top",
                                                     "finished " + base_ + "/top"}));
}

TEST_F(GtkFrames, SrcdocFramesAreAskedAsSubFrames) {
  serve("/top", "<iframe srcdoc=\"<p>inline</p><script>parent.postMessage({ran: 'srcdoc'}, '*')</script>\"></iframe>");
  auto* w = open("/top");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(wait_js(w, "__ran.includes('srcdoc')").value(), true);
  EXPECT_EQ(asked_about("about:srcdoc"), std::vector<bool>{false});
}

// A denied top-level navigation is told as top-level (so the browser gets it)
// and leaves the window as it was: same document, same committed URL, and the
// page-load handler never hears of it.
TEST_F(GtkFrames, DeniedTopLevelNavigationsReachTheHandlerAsTopLevel) {
  test::TlsServerOptions bad_cert;
  bad_cert.cert = test::TestPki::shared().self_signed();
  test::TlsServer untrusted([](const test::TestRequest&, test::TestResponder& res) { res.respond(200); }, bad_cert);
  std::string closed_port;
  {
    test::TlsServer gone([](const test::TestRequest&, test::TestResponder& res) { res.respond(200); });
    closed_port = std::to_string(gone.port());
  }
  struct Case {
    const char* name;
    std::string script;  // run in the top page
    std::string opened;  // what the browser is handed
  };
  const Case cases[] = {
      {"location.href", "location.href = '/denied/script#part'", base_ + "/denied/script#part"},
      {"redirect into a denied page", "location.href = '/redir?to=/denied/redirected'", base_ + "/denied/redirected"},
      {"nothing listens", "location.href = 'https://127.0.0.1:" + closed_port + "/denied/refused'",
       "https://127.0.0.1:" + closed_port + "/denied/refused"},
      {"certificate refused", "location.href = '" + untrusted.url("/denied/tls") + "'", untrusted.url("/denied/tls")},
  };
  serve("/top", "<p>top</p>");
  serve("/after", "<p>after</p>");
  auto* w = open("/top");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(js(w, "window.__stayed = 'yes'; return 1;"));
  const auto document = w->document_id();
  const std::size_t loads_before = loads_.size();

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(js(w, c.script + "; return 1;"));
    expected.push_back(c.opened);
    ASSERT_TRUE(pump_until([&] { return opened().size() == expected.size(); })) << c.name;
    EXPECT_EQ(opened(), expected);
    EXPECT_EQ(asked_about(c.opened), (std::vector<bool>{false, true}));
    EXPECT_EQ(w->current_url()->str(), base_ + "/top");
    EXPECT_EQ(w->document_id(), document);
    EXPECT_EQ(js(w, "return window.__stayed ?? null;").value(), "yes");
  }
  EXPECT_EQ(requests_for("/denied/script"), 1u);  // what the deferral costs: the GET itself

  // Only the redirecting page, which was allowed, is seen to start, and then
  // to fail, leaving the page it left finished. A page-initiated load is
  // reported with its own URL.
  ASSERT_TRUE(js(w, "location.href = '/after'; return 1;"));
  ASSERT_TRUE(finished("/after"));
  EXPECT_EQ(loads_since(loads_before),
            (std::vector<std::string>{"started " + base_ + "/redir?to=/denied/redirected",
                                      "failed " + base_ + "/denied/redirected", "finished " + base_ + "/top",
                                      "started " + base_ + "/after", "committed " + base_ + "/after",
                                      "finished " + base_ + "/after"}));
}

// A frame asked for while the top frame is already on its way to the same
// denied target: each is held back on its own. The frame's answer comes first.
TEST_F(GtkFrames, AFrameAndTheTopFrameBoundForOneDeniedTarget) {
  serve("/top", "<p>top</p>");
  auto* w = open("/top");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(js(w, "window.__stayed = 'yes'; location.href = '/denied/both'; return 1;"));
  ASSERT_TRUE(pump_until([&] { return requests_for("/denied/both") == 1; }));
  // The page being left still runs until the next one commits.
  ASSERT_TRUE(js(w, "const f = document.createElement('iframe'); f.src = '/denied/both'; document.body.append(f);"
                    "return 1;"));
  ASSERT_TRUE(pump_until([&] { return opened().size() == 1; }));
  EXPECT_EQ(opened(), std::vector<std::string>{base_ + "/denied/both"});
  EXPECT_EQ(asked_about(base_ + "/denied/both"), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(requests_for("/denied/both"), 2u);
  EXPECT_EQ(w->current_url()->str(), base_ + "/top");
  EXPECT_EQ(js(w, "return [window.__stayed ?? null, __ran];").value(), Json::array({"yes", Json::array()}));
}

// The same target from a real click on a link (XTest), next to an iframe
// holding it: only the click reaches the browser.
TEST_F(GtkFrames, AClickedLinkOpensInTheBrowserAndTheSameFrameDoesNot) {
  serve("/top",
        "<a id=link href=\"/denied/target\" style=\"position:fixed;left:0;top:0;width:300px;height:300px;"
        "display:block\">go</a><iframe id=f src=\"/denied/target\""
        " style=\"position:fixed;left:400px;top:0\"></iframe>");
  auto* w = open("/top");
  ASSERT_NE(w, nullptr);
  const std::string target = base_ + "/denied/target";
  EXPECT_EQ(requests_for("/denied/target"), 1u);
  EXPECT_EQ(opened(), std::vector<std::string>{});

  // Where no other test's window or click lands: theirs open at 0,0, and at
  // 1100,560 and 60,640 of the shared screen.
  test::gtk_ui::Clicker clicker(GTK_WINDOW(static_cast<gtk::GtkWindowImpl*>(w)->gtk_window()), 1000, 0);
  ASSERT_TRUE(clicker.place());
  ASSERT_EQ(wait_js(w, "document.elementFromPoint(100, 100)?.id === 'link'").value(), true);
  ASSERT_TRUE(clicker.click_until(100, 100, [&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{target});
  EXPECT_EQ(asked_about(target), (std::vector<bool>{false, false, true}));  // frame, click, click as top-level
  EXPECT_TRUE(asked_.back().user_gesture);
  EXPECT_EQ(w->current_url()->str(), base_ + "/top");
}

// Without the recheck nothing denied is ever requested, and the handler gets
// the old best guess.
TEST_F(GtkFrames, WithoutRecheckDenialsAreFinalAtOnce) {
  serve("/top", "<iframe src=\"/denied/src\"></iframe>");
  auto* w = open("/top", false);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(asked_about(base_ + "/denied/src"), std::vector<bool>{true});
  EXPECT_EQ(requests_for("/denied/src"), 0u);
}

}  // namespace
