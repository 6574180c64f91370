// The two page scripts in the real web view under Xvfb: which requests get a
// channel value, what they carry, and the failures a page sees.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "cloud_model/page_scripts.h"
#include "velk/shell/gtk/gtk_app.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

// GTK, fontconfig, D-Bus and JavaScriptCore keep process-wide caches that
// LeakSanitizer cannot see through; only those libraries are excused.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this hook itself and matches each newline-ended entry against the frames
  // of a leak's stack, so a leak with no frame in these four libraries is still reported.
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libdbus-1.so\n"
         "leak:libgtk-3.so\n";
}

namespace {

using namespace velk;
using namespace velk::shell;
using namespace std::chrono_literals;

// EXPECT_TRUE records the failure but lets the test run on, so a text that does not parse still
// has to yield some Url, and about:blank fills that place.
Url url(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : *Url::parse("about:blank");
}

// The span only borrows the characters, so the text must outlive it. The caller passes a string
// literal, which lives as long as the program.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The test thread is the UI thread: waiting means running the main loop.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds returns true without an
  // iteration. FALSE makes the iteration non-blocking; a blocking one could sit in the loop past
  // the deadline when no event arrives. The 2 ms sleep is taken only when nothing was dispatched.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Scripts are written as the body of an async function, with return and await at the top level.
// The callback needs the main loop, so pumping is what lets the answer arrive. The outer optional
// tells "no answer yet" from an answer that is itself an error.
Result<Json> js(Window* w, std::string script) {
  std::optional<Result<Json>> answer;
  w->eval_with_result(std::move(script), [&](Result<Json> r) { answer = std::move(r); });
  if (!pump_until([&] { return answer.has_value(); })) return fail("script timed out");
  return *answer;
}

// The chat page of these tests supplies the hook that creates a body channel. It counts the
// channels made and collects what arrives on them in one shared list. __bodyChannels stays
// undefined until the first channel exists, which is why a reader that may come earlier adds "||
// 0".
const std::string kPage =
    "<!doctype html><html><head><script>"
    "window.__bodyMessages = [];"
    "window.__velkModelBodyChannel = () => {"
    "  const c = __velkChannel((m) => window.__bodyMessages.push(m));"
    "  window.__bodyChannels = (window.__bodyChannels || 0) + 1;"
    "  return c;"
    "};"
    "</script></head><body>cloud</body></html>";

// How the start_model_channel handler treats a call: resolve it with a fixed value, keep its
// responder unanswered, or reject it.
enum class Shell { answer, never, reject };

// Each test gets its own HTTPS server and app. The evidence comes from two sides: the requests the
// server recorded, and the calls, body channels and unanswered responders that the command handler
// kept.
class PageScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the chat page is HTML. Every other request gets 200 and an empty object whatever its
    // path, so a fetch succeeds even on a made-up route and the test judges it by the recorded
    // request.
    server_ = std::make_unique<test::TlsServer>([](const test::TestRequest& req, test::TestResponder& res) {
      if (req.method == "GET" && req.path == "/velk-bot/bot/chat")
        return res.respond(200, {{"content-type", "text/html"}}, kPage);
      res.respond(200, {{"content-type", "application/json"}}, "{}");
    });
    // Dropping the final slash leaves a bare origin, to which paths that start with a slash can be
    // appended. other_ reaches the same server under the name localhost, so the page sees a
    // foreign origin while its requests still land in the same record.
    top_ = server_->url("/");
    top_.pop_back();
    other_ = server_->url_for("localhost", "/");
    other_.pop_back();

    AppOptions options;
    options.config.identifier = "test.velk.page-scripts";
    options.config.capabilities = {{"cloud", {"main"}, false, {top_ + "/*"}, {"start_model_channel"}},
                                   {"local", {"main"}, true, {}, {"start_model_channel"}}};
    options.pages = LocalPages("default-src 'self'");
    options.pages.add_asset("index.html", bytes("<!doctype html><p>local</p>"));
    options.data_dir = dir_.path();
    auto app = gtk::create_app(std::move(options));
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with an
    // app_ that was never set; reset() on an empty pointer does nothing.
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    app_->dispatcher().add("start_model_channel", [this](const Invocation& call, Responder responder) {
      // Recorded before the mode is looked at, so a test can prove from an empty calls_ that the
      // shell was never asked.
      calls_.push_back(call);
      // onBody is optional: the outer check asks whether the argument could be read, the inner one
      // whether the page sent it. Only chat runs bring one, so channels_ can be shorter than
      // calls_.
      auto channel = Args(call).optional_channel("onBody");
      if (channel && *channel) channels_.push_back(**channel);
      switch (mode_) {
        case Shell::answer: return responder.resolve("v3.test-channel");
        case Shell::reject: return responder.reject("Desktop model transport is busy.");
        // Moving the responder into held_ keeps the call open until the test resolves it or
        // TearDown clears the list.
        case Shell::never: held_.push_back(std::move(responder)); return;
      }
    });
  }

  void TearDown() override {
    // Held responders go while the app they belong to still exists. The app goes before the server
    // its page talks to, and before the members that the command handler and the page-load
    // callback reach through this.
    held_.clear();
    app_.reset();
    server_.reset();
  }

  // Meant to be called once per test: finished_ is never set back, so a second call would find it
  // above zero and return before its page had loaded. A null result is left to the caller's
  // ASSERT_TRUE.
  Window* open(const std::string& address) {
    WindowDefinition def;
    def.label = "main";
    def.url = url(address);
    def.init_scripts = {std::string(rivuzov::cloud_model::abort_signal_script()),
                        std::string(rivuzov::cloud_model::model_channel_script())};
    // A load reports more than one phase, and counting only the finished ones makes finished_ the
    // number of completed page loads.
    def.on_page_load = [this](Window&, const PageLoadEvent& e) {
      if (e.phase == PageLoadPhase::finished) ++finished_;
    };
    auto w = app_->create_window(std::move(def));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return nullptr;
    EXPECT_TRUE(pump_until([&] { return finished_ > 0; }));
    return *w;
  }

  // The request the server saw for ?case=<name>.
  std::optional<test::TestRequest> seen(const std::string& name) {
    // The whole query must match and the first hit is returned, so a case name may be used only
    // once in a test. An empty result means that the request never reached the server.
    for (auto& r : server_->requests())
      if (r.query == "case=" + name) return r;
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the folder that holds the app's data, declared
  // first, is removed last.
  test::TempDir dir_;
  std::unique_ptr<test::TlsServer> server_;
  std::string top_, other_;
  std::unique_ptr<App> app_;
  Shell mode_ = Shell::answer;
  std::vector<Invocation> calls_;
  std::vector<PageChannel> channels_;
  std::vector<Responder> held_;
  int finished_ = 0;
};

TEST_F(PageScripts, GlobalsAnnounceTheDesktop) {
  auto* w = open(top_ + "/velk-bot/bot/chat");
  ASSERT_TRUE(w);
  // The values are read before the page tries to change them. Plain assignment must have no
  // effect, and redefining with another value must throw a TypeError; any other exception yields
  // 'other', which fails the comparison with false as well.
  auto flags = js(w,
                  "const before = [window.__VELK_CLOUD_CLIENT__, window.__VELK_LOCAL_MODEL_KEYS__,"
                  " window.__velkDesktopModelChannels];"
                  "window.__VELK_CLOUD_CLIENT__ = false;"
                  "let redefined = true;"
                  "try { Object.defineProperty(window, '__VELK_CLOUD_CLIENT__', {value: 2}); }"
                  "catch (e) { redefined = e instanceof TypeError ? false : 'other'; }"
                  "return {before, after: window.__VELK_CLOUD_CLIENT__, redefined,"
                  " fetchParams: fetch.length};");
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_EQ((*flags)["before"], Json::array({true, true, true}));
  EXPECT_EQ((*flags)["after"], true);
  EXPECT_EQ((*flags)["redefined"], false);
  // The browser's own fetch reports a length of 1, since its second parameter is optional. A
  // length of 2 shows that the page is calling the replacement.
  EXPECT_EQ((*flags)["fetchParams"], 2);

  // Not over https: no local model keys.
  w->navigate(url("velk-app://localhost/"));
  // open() already saw one finished load, so the local page is ready once the count reaches two.
  ASSERT_TRUE(pump_until([&] { return finished_ > 1; }));
  auto local = js(w,
                  "return [window.__VELK_CLOUD_CLIENT__, typeof window.__VELK_LOCAL_MODEL_KEYS__,"
                  " window.__velkDesktopModelChannels];");
  ASSERT_TRUE(local) << local.error();
  // The script returns typeof for the missing global because JSON has no undefined; inside an
  // array it would turn into null and look like a real value.
  EXPECT_EQ(*local, Json::array({true, "undefined", true}));
}

TEST_F(PageScripts, InterceptionTable) {
  auto* w = open(top_ + "/velk-bot/bot/chat");
  ASSERT_TRUE(w);
  // The expected treatment of a request: unchanged means the body arrives as sent, channel means
  // velkClient is added with stream false, and chat means it is added with stream true and a body
  // channel is opened.
  struct Case {
    std::string name, path, method, body;
    enum { unchanged, channel, chat } expect;
  };
  const std::string run = R"({"method":"agent/run","params":{"a":1}})";
  // On /api/copilotkit itself the method inside the body decides: agent/run is a chat,
  // agent/suggest gets a channel, while info or unreadable JSON passes untouched. On the agent/...
  // paths the last segment decides, even with an empty object as body. A leading /x, a trailing
  // slash and a lower-case post still match, but /api/plugins/call/x does not.
  const std::vector<Case> cases = {
      {"env-run", "/api/copilotkit", "POST", run, Case::chat},
      {"env-suggest", "/x/api/copilotkit/", "POST", R"({"method":"agent/suggest"})", Case::channel},
      {"env-info", "/api/copilotkit", "POST", R"({"method":"info"})", Case::unchanged},
      {"env-bad-json", "/api/copilotkit", "POST", "{nope", Case::unchanged},
      {"agent-run", "/x/api/copilotkit/agent/default/run", "POST", "{}", Case::chat},
      {"agent-suggest", "/api/copilotkit/beta/agent/default/suggest", "POST", "{}", Case::channel},
      {"plugins-call", "/api/plugins/call", "POST", R"({"velkClient":{"old":1},"x":[1]})", Case::channel},
      {"plugins-lower", "/api/plugins/call", "post", "{}", Case::channel},
      {"servers", "/api/plugins/servers", "POST", "{}", Case::channel},
      {"servers-id", "/api/plugins/servers/abc", "POST", "{}", Case::channel},
      {"business", "/api/plugins/for/7/business-connections/9", "POST", "{}", Case::channel},
      {"approval", "/api/approvals/42/decision", "POST", "{}", Case::channel},
      {"resources", "/api/me/resources/files", "POST", "{}", Case::channel},
      {"media", "/api/components/media-page", "POST", "{}", Case::channel},
      {"media-3", "/api/components/media-page/3", "POST", "{}", Case::channel},
      {"title", "/api/channels/5/desktop-title", "POST", "{}", Case::channel},
      {"models-test", "/api/settings/models/test", "POST", "{}", Case::channel},
      {"suggestions", "/api/task-suggestions", "POST", "{}", Case::channel},
      {"confirmation", "/api/task-suggestions/confirmation", "POST", "{}", Case::channel},
      {"me", "/api/me", "POST", "{}", Case::unchanged},
      {"call-deeper", "/api/plugins/call/x", "POST", "{}", Case::unchanged},
      {"get", "/api/plugins/call", "GET", "", Case::unchanged},
  };
  std::string script = "const out = {};\n";
  // All fetches go into one script and are awaited in turn. Each has its own try block, so a
  // failure is noted under its case name and the later cases still run.
  for (const auto& c : cases) {
    // dump() turns any text into a valid JavaScript string literal, quotes included, so even the
    // broken body {nope can be embedded. The body is left out when empty because fetch throws on a
    // GET that has one.
    std::string init = "{method: " + Json(c.method).dump() + ", headers: {'x-probe': '1'}";
    if (!c.body.empty()) init += ", body: " + Json(c.body).dump();
    init += "}";
    script += "try { await fetch(" + Json(c.path + "?case=" + c.name).dump() + ", " + init +
              "); out[" + Json(c.name).dump() + "] = 'sent'; } catch (e) { out[" + Json(c.name).dump() +
              "] = String(e); }\n";
  }
  // A Request input, and another origin.
  script += "await fetch(new Request('/api/plugins/call?case=request', {method: 'POST', body: '{\"r\":1}'}));\n";
  // The server sends no CORS headers, so this fetch rejects and the error is dropped. The POST
  // still arrives, because a plain string body without extra headers needs no preflight; adding
  // x-probe here would cause one.
  script += "try { await fetch(" + Json(other_ + "/api/plugins/call?case=foreign").dump() +
            ", {method: 'POST', body: '{}'}); } catch (e) {}\n";
  script += "return {out, bodyChannels: window.__bodyChannels || 0};";
  auto result = js(w, script);
  ASSERT_TRUE(result) << result.error();

  int chats = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*result)["out"][c.name], "sent");
    auto req = seen(c.name);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->header("x-probe"), "1");
    // Compared as raw text, which also covers the body that is not JSON and the GET without a
    // body.
    if (c.expect == Case::unchanged) {
      EXPECT_EQ(req->body, c.body);
      continue;
    }
    auto body = parse_json(req->body);
    ASSERT_TRUE(body) << req->body;
    // A velkClient sent by the page is replaced, not merged. The plugins-call case sends
    // {"velkClient":{"old":1},"x":[1]}, so once the key is removed from both sides {"x":[1]} must
    // remain on each.
    Json original = *parse_json(c.body);
    original.erase("velkClient");
    Json velk_client = (*body)["velkClient"];
    body->erase("velkClient");
    EXPECT_EQ(*body, original);
    chats += c.expect == Case::chat;
    EXPECT_EQ(velk_client, (Json{{"type", "desktop"},
                                 {"channel", "v3.test-channel"},
                                 {"stream", c.expect == Case::chat}}));
    EXPECT_EQ(req->header("content-type"), "application/json");
    // Parsing would hide a repeated key, so the raw text is searched from both ends. Equal
    // positions mean one occurrence, as the comparison above has shown that the key is there.
    EXPECT_EQ(req->body.find("\"velkClient\""), req->body.rfind("\"velkClient\""));
  }
  // Only the two chat cases, env-run and agent-run, may open a body channel, so both sides are 2.
  EXPECT_EQ((*result)["bodyChannels"], chats);
  auto request = seen("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(parse_json(request->body), (Json{{"r", 1}, {"velkClient", {{"type", "desktop"},
                                                                        {"channel", "v3.test-channel"},
                                                                        {"stream", false}}}}));
  auto foreign = seen("foreign");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->body, "{}");

  // Body channels travel as page channels; the shell can talk through them.
  ASSERT_EQ(channels_.size(), static_cast<std::size_t>(chats));
  EXPECT_TRUE(channels_[0].send(Json{{"delta", "hi"}}));
  // The page polls for at most 3000 times 10 ms, about 30 seconds, which ends before the 60
  // seconds that js() waits. The timeouts hand control back so that the message can be delivered.
  auto got = js(w, "for (let i = 0; i < 3000 && !window.__bodyMessages.length; i++)"
                   " await new Promise(r => setTimeout(r, 10)); return window.__bodyMessages;");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Json::array({Json{{"delta", "hi"}}}));
}

TEST_F(PageScripts, RefusalsAndAborts) {
  auto* w = open(top_ + "/velk-bot/bot/chat");
  ASSERT_TRUE(w);
  // The signal is aborted before fetch is called, and its reason is the plain string 'gone'. The
  // promise must reject with that very value, which is why the catch handler returns e as it is.
  auto result = js(w,
                   "const attempt = async (name, init) => {"
                   "  try { await fetch('/api/plugins/call?case=' + name, init); return 'sent'; }"
                   "  catch (e) { return e instanceof TypeError ? 'TypeError: ' + e.message : 'other: ' + e; } };"
                   "const aborted = new AbortController(); aborted.abort('gone');"
                   "return {"
                   "  array: await attempt('array', {method: 'POST', body: '[]'}),"
                   "  nul: await attempt('null', {method: 'POST', body: 'null'}),"
                   "  text: await attempt('text', {method: 'POST', body: '\"x\"'}),"
                   "  invalid: await attempt('invalid', {method: 'POST', body: '{'}),"
                   "  aborted: await fetch('/api/plugins/call?case=aborted',"
                   "     {method: 'POST', body: '{}', signal: aborted.signal}).then(() => 'sent', (e) => e),"
                   "};");
  ASSERT_TRUE(result) << result.error();
  const std::string message = "TypeError: Desktop execution requires a JSON object.";
  EXPECT_EQ((*result)["array"], message);
  EXPECT_EQ((*result)["nul"], message);
  EXPECT_EQ((*result)["text"], message);
  // The message for broken JSON is left open; only the refusal counts. The same kind of body
  // passes through on /api/copilotkit, as env-bad-json shows.
  EXPECT_NE((*result)["invalid"], "sent");
  EXPECT_EQ((*result)["aborted"], "gone");
  for (const char* name : {"array", "null", "text", "invalid", "aborted"}) EXPECT_FALSE(seen(name)) << name;
  EXPECT_TRUE(calls_.empty());

  // A refusing shell: the request still goes, without a channel.
  mode_ = Shell::reject;
  auto refused = js(w, "await fetch('/api/copilotkit?case=refused', {method: 'POST',"
                       " body: JSON.stringify({method: 'agent/run'})}); return window.__bodyChannels;");
  ASSERT_TRUE(refused) << refused.error();
  // The body channel is created before the shell's answer is known, so a refused call has still
  // opened one.
  EXPECT_EQ(*refused, 1);
  auto req = seen("refused");
  ASSERT_TRUE(req);
  EXPECT_EQ((*parse_json(req->body))["velkClient"], (Json{{"type", "desktop"}, {"stream", false}}));
  ASSERT_EQ(channels_.size(), 1u);
  // send() succeeds on the shell's side even though the page has dropped its end, so the proof has
  // to come from the page's message list. The 300 ms pause gives a stray message time to show up.
  EXPECT_TRUE(channels_[0].send(Json{{"late", true}}));
  auto none = js(w, "await new Promise(r => setTimeout(r, 300)); return window.__bodyMessages.length;");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);  // the body channel was unregistered
}

TEST_F(PageScripts, SilentShellDelaysTheRequestTwoSecondsAtMost) {
  auto* w = open(top_ + "/velk-bot/bot/chat");
  ASSERT_TRUE(w);
  mode_ = Shell::never;
  // The first fetch measures the full wait for a shell that never answers. The second is aborted
  // after 100 ms, while it is still waiting, and must reject with 'stop' at that point instead of
  // being sent.
  auto result = js(w,
                   "const started = performance.now();"
                   "await fetch('/api/copilotkit?case=silent', {method: 'POST',"
                   " body: JSON.stringify({method: 'agent/run', x: 1})});"
                   "const waited = performance.now() - started;"
                   "const aborter = new AbortController();"
                   "setTimeout(() => aborter.abort('stop'), 100);"
                   "const abortedWait = await fetch('/api/copilotkit?case=abort-wait', {method: 'POST',"
                   " body: JSON.stringify({method: 'agent/run'}), signal: aborter.signal}).then(() => 'sent', e => e);"
                   "return {waited, abortedWait};");
  ASSERT_TRUE(result) << result.error();
  EXPECT_GE((*result)["waited"].get<double>(), 1900.0);
  EXPECT_EQ((*result)["abortedWait"], "stop");
  EXPECT_FALSE(seen("abort-wait"));
  auto req = seen("silent");
  ASSERT_TRUE(req);
  EXPECT_EQ(parse_json(req->body),
            (Json{{"method", "agent/run"}, {"x", 1}, {"velkClient", {{"type", "desktop"}, {"stream", false}}}}));

  // The answer that comes too late is never announced, and its body channel is gone.
  ASSERT_EQ(held_.size(), 2u);
  held_[0].resolve("v3.late");
  for (auto& c : channels_) EXPECT_TRUE(c.send(Json{{"late", true}}));
  auto none = js(w, "await new Promise(r => setTimeout(r, 300)); return window.__bodyMessages.length;");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0);
}

TEST_F(PageScripts, AbortSignalAnyWhereTheViewLacksIt) {
  auto* w = open(top_ + "/velk-bot/bot/chat");
  ASSERT_TRUE(w);
  // Deleting the property imitates a view without AbortSignal.any. The indirect eval then runs the
  // script in global scope, as an init script would run.
  auto result = js(w, "delete AbortSignal.any;"
                      "(0, eval)(" + Json(std::string(rivuzov::cloud_model::abort_signal_script())).dump() + ");"
                      "const d = Object.getOwnPropertyDescriptor(AbortSignal, 'any');"
                      "const a = new AbortController(), b = new AbortController();"
                      "const s = AbortSignal.any([a.signal, b.signal]);"
                      "const before = s.aborted;"
                      "let fired = 0; s.addEventListener('abort', () => fired++);"
                      "b.abort('b-reason'); a.abort('a-reason');"
                      "const c = new AbortController(); c.abort('early');"
                      "const pre = AbortSignal.any([new AbortController().signal, c.signal]);"
                      "const empty = AbortSignal.any([]);"
                      "return {polyfilled: !String(d.value).includes('[native code]'), name: d.value.name,"
                      " writable: d.writable, configurable: d.configurable, before, after: s.aborted,"
                      " reason: s.reason, fired, pre: [pre.aborted, pre.reason], empty: empty.aborted};");
  ASSERT_TRUE(result) << result.error();
  // b aborts first, so its reason stays and the later abort of a does not fire the event again. A
  // source that was aborted beforehand yields a signal that is already aborted with reason
  // "early", and an empty list yields one that is not aborted.
  EXPECT_EQ(*result, (Json{{"polyfilled", true},
                           {"name", "any"},
                           {"writable", true},
                           {"configurable", true},
                           {"before", false},
                           {"after", true},
                           {"reason", "b-reason"},
                           {"fired", 1},
                           {"pre", Json::array({true, "early"})},
                           {"empty", false}}));
}

}  // namespace
