/*
 * Exercises FakeApp, the shell's in-memory test double, from a thread that is not its UI thread.
 * Window work is sent over with run_on_ui or post_to_ui, while commands go through invoke, which
 * checks the window's committed URL against the capabilities before a handler sees them. The
 * handlers answer through a Responder, at once or later from the task pool. FakeWindow's extra
 * methods stand in for the page and the user: they commit URLs, request closes and navigations,
 * and record channel messages.
 */
#include <gtest/gtest.h>

#include <future>

#include "velk/shell/testing/fake_app.h"
#include "velk/test/wait.h"

using namespace velk;
using namespace velk::shell;
using namespace velk::shell::testing;
using namespace std::chrono_literals;

namespace {

Url url(std::string_view text) { return *Url::parse(text); }

// The two capabilities do not overlap: a local page gets only local_cmd, a page under
// cloud.velk.test only remote_cmd and stream. Changing the committed URL therefore swaps what the
// same window may call.
AppConfig config() {
  AppConfig c;
  c.identifier = "test.velk.fake";
  c.capabilities = {{"local", {"main"}, true, {}, {"local_cmd"}},
                    {"remote", {"main"}, false, {"https://cloud.velk.test/*"}, {"remote_cmd", "stream"}}};
  return c;
}

}  // namespace

TEST(FakeApp, RunOnUiInlineOnTheUiThreadAndTimesOut) {
  FakeApp app(config());
  EXPECT_FALSE(app.on_ui_thread());
  // The inner call already runs on the UI thread. Were it queued, it would wait for the very
  // thread it blocks, time out after 1s and make value() throw.
  auto nested = app.run_on_ui([&] { return app.run_on_ui([&] { return app.on_ui_thread(); }, 1s).value(); }, 10s);
  EXPECT_EQ(nested, true);

  std::atomic<bool> release{false};
  // Keeps the UI thread busy until release is set, so the next task cannot start within its 50ms
  // and run_on_ui gives nullopt.
  app.post_to_ui([&] { test::wait_until([&] { return release.load(); }, 30s); });
  EXPECT_EQ(app.run_on_ui([] { return 1; }, 50ms), std::nullopt);
  release = true;
  // The posted task refers to the local release flag, so it has to finish before this scope ends.
  app.drain_ui();
}

TEST(FakeApp, InvokeChecksCapabilitiesOfTheCommittedUrl) {
  FakeApp app(config());
  app.dispatcher().add("local_cmd", [](const Invocation& c, Responder r) { r.resolve(c.caller_url.str()); });
  app.dispatcher().add("remote_cmd", [&app](const Invocation& c, Responder r) {
    // Long work on the pool, answered from there.
    app.tasks().spawn([c, r] { r.resolve(c.args.value("n", 0) + 1); });
  });
  auto created = app.run_on_ui(
      [&] {
        WindowDefinition def;
        def.label = "main";
        def.url = url("velk-app://localhost/");
        return app.create_window(std::move(def)).has_value();
      },
      10s);
  ASSERT_EQ(created, true);
  // Gives access to the fake's own controls, such as commit(), which a plain Window lacks.
  auto* w = app.fake_window("main");

  EXPECT_EQ(app.invoke("main", "local_cmd")->value(), "velk-app://localhost/");
  // The page's view of a result: keys in the handler's order.
  app.dispatcher().add("ordered_cmd", [](const Invocation&, Responder r) {
    r.resolve(OrderedJson{{"version", "1.0"}, {"phase", "idle"}, {"downloaded", 0}, {"total", nullptr}});
  });
  // ordered_cmd is in no capability, so the check is off just for this call.
  app.check_capabilities = false;
  auto ordered = app.invoke_ordered("main", "ordered_cmd");
  ASSERT_TRUE(ordered && *ordered);
  // Sorted keys would put "downloaded" first, so this text shows that the handler's order is kept.
  EXPECT_EQ(to_json_text(**ordered), R"({"version":"1.0","phase":"idle","downloaded":0,"total":null})");
  app.check_capabilities = true;
  // The window still shows the local page, to which remote_cmd is not granted.
  EXPECT_EQ(app.invoke("main", "remote_cmd")->error(), not_allowed_message("remote_cmd"));
  w->commit(url("https://cloud.velk.test/velk-bot/bot"));
  // The handler adds 1 to the argument: 41 gives 42. The answer comes from a pool task, after the
  // handler itself has returned.
  EXPECT_EQ(app.invoke("main", "remote_cmd", {{"n", 41}})->value(), 42);
  EXPECT_EQ(app.invoke("main", "local_cmd")->error(), not_allowed_message("local_cmd"));
  EXPECT_FALSE(app.invoke("nowhere", "local_cmd")->has_value());
}

TEST(FakeApp, PageChannelsGoDeadAfterANavigation) {
  FakeApp app(config());
  std::optional<PageChannel> kept;
  app.dispatcher().add("stream", [&](const Invocation& c, Responder r) {
    // Two layers: the outer result fails on a malformed argument, the inner optional is empty when
    // none was passed. The call below passes one, so both can be dereferenced.
    auto ch = Args(c).optional_channel("onBody");
    if (!ch) return r.reject(ch.error());
    kept = **ch;
    // The handler resolves with what send() returned, so the true seen by the caller means that
    // the first message was delivered.
    r.resolve(kept->send({{"n", 1}}));
  });
  app.run_on_ui(
      [&] {
        WindowDefinition def;
        def.label = "main";
        def.url = url("https://cloud.velk.test/a");
        return app.create_window(std::move(def)).has_value();
      },
      10s);
  auto* w = app.fake_window("main");
  // An object with "__velkChannel" is how a page passes a channel; its number comes back as
  // channel_id.
  EXPECT_EQ(app.invoke("main", "stream", {{"onBody", {{"__velkChannel", 9}}}})->value(), true);
  EXPECT_TRUE(kept->send({{"n", 2}}));
  // Committing a load replaces the document the channel belonged to, even though the window is the
  // same.
  w->load(PageLoadPhase::committed, url("https://cloud.velk.test/b"));
  EXPECT_FALSE(kept->send({{"n", 3}}));
  auto messages = w->channel_messages();
  // The messages with n 1 and n 2 were recorded; the refused third one left no trace.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].message["n"], 2);
  EXPECT_EQ(messages[1].channel_id, 9u);
}

TEST(FakeApp, WindowsHandlersCookiesAndState) {
  FakeApp app(config());
  int destroyed = 0;
  auto made = app.run_on_ui(
      [&] {
        WindowDefinition main;
        main.label = "main";
        // Returning true prevents the close, so request_close() below gives false and the window
        // is only hidden.
        main.on_close_requested = [](Window& w) {
          w.hide();
          return true;
        };
        main.on_navigation = [](Window&, const NavigationRequest& r) {
          return r.url.scheme() == "https" ? NavigationDecision::allow : NavigationDecision::deny;
        };
        WindowDefinition login;
        login.label = "login-1";
        login.on_destroyed = [&](Window&) { ++destroyed; };
        bool ok = app.create_window(std::move(main)).has_value() && app.create_window(std::move(login)).has_value();
        WindowDefinition dup;
        dup.label = "main";
        // Labels are unique: a second "main" must be refused while the first exists.
        return ok && !app.create_window(std::move(dup)).has_value();
      },
      10s);
  ASSERT_EQ(made, true);
  auto* main = app.fake_window("main");
  EXPECT_FALSE(main->request_close());
  EXPECT_EQ(app.run_on_ui([&] { return app.window("main") && !main->is_visible(); }, 10s), true);
  EXPECT_EQ(main->request_navigation({url("http://x.test/"), true, false}), NavigationDecision::deny);
  EXPECT_EQ(main->request_navigation({url("https://x.test/"), true, false}), NavigationDecision::allow);

  // This window has no close handler, so the close goes through, and on_destroyed has run by the
  // time the call returns.
  EXPECT_TRUE(app.fake_window("login-1")->request_close());
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(app.run_on_ui([&] { return app.has_window_with_prefix("login-"); }, 10s), false);

  main->set_cookies({{"a", "1", "x.test", "/", true, false, std::nullopt}});
  std::promise<Result<std::vector<Cookie>>> got;
  // The cookies arrive in a callback. The promise carries them to the test thread, which blocks on
  // the future until then.
  app.post_to_ui([&] { app.window("main")->cookies([&](auto r) { got.set_value(std::move(r)); }); });
  auto cookies = got.get_future().get();
  ASSERT_TRUE(cookies);
  EXPECT_EQ(cookies->at(0).name, "a");

  struct Counter {
    int n = 0;
  };
  // Managed state is kept by type: the first Counter stays, the second is refused and does not
  // replace it. A type that was never managed gives a null pointer.
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{5})));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{6})));
  EXPECT_EQ(app.state<Counter>()->n, 5);
  EXPECT_EQ(app.state<std::string>(), nullptr);
}
