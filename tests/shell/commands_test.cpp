/*
 * Checks how a shell command travels from a window's call to its answer. A Dispatcher looks up the
 * handler by name, asks Capabilities whether the calling window and URL may use it, and passes the
 * handler an Invocation and a Responder. Args reads typed values out of the Invocation, and the
 * Responder delivers one result or error. The tests capture that outcome in a shared Answer, while
 * the URL rules are also tested directly, without a dispatcher.
 */
#include <gtest/gtest.h>

#include "velk/shell/capabilities.h"
#include "velk/shell/commands.h"

using namespace velk;
using namespace velk::shell;

namespace {

// Dereferences the parse result unchecked, so the text must be a valid URL.
Url url(std::string_view text) { return *Url::parse(text); }

// Defaults to the main window on the app's own origin; a test that needs another caller changes
// the fields afterwards.
Invocation call(std::string command, Json args = Json::object()) {
  Invocation c;
  c.command = std::move(command);
  c.args = std::move(args);
  c.window_label = "main";
  c.caller_url = url("velk-app://localhost/");
  return c;
}

struct Answer {
  std::optional<Result<OrderedJson>> value;
  // Counts deliveries, since value alone would not show that a second answer had overwritten the
  // first.
  int count = 0;
};

Responder recorder(std::shared_ptr<Answer> a) {
  // The callback holds its own reference to the record, so it can still write there when the
  // Responder is destroyed.
  return Responder([a](Result<OrderedJson> r) {
    a->value = std::move(r);
    ++a->count;
  });
}

}  // namespace

TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  auto a = std::make_shared<Answer>();
  {
    Responder r = recorder(a);
    Responder copy = r;
    copy.resolve(42);
    r.reject("late");  // ignored: the first answer stands
  }
  ASSERT_EQ(a->count, 1);
  EXPECT_EQ(a->value->value(), 42);

  auto b = std::make_shared<Answer>();
  {
    Responder r = recorder(b);
    Responder kept = r;  // copies share the answer; only the last one going away counts
  }
  ASSERT_EQ(b->count, 1);
  EXPECT_EQ(b->value->error(), Responder::kUnansweredMessage);
}

TEST(Responder, OrderedValuesKeepTheirKeyOrderAndJsonResultsStillAnswer) {
  OrderedJson status = OrderedJson::object();
  // Neither level is in alphabetical order: "version" comes before "phase", and "z" before "a". A
  // sorting container would change the expected text.
  status["version"] = "1.2.0";
  status["phase"] = "downloading";
  status["downloaded"] = 10;
  status["total"] = nullptr;
  status["nested"] = OrderedJson::object();
  status["nested"]["z"] = 1;
  status["nested"]["a"] = 2;
  auto ordered = std::make_shared<Answer>();
  recorder(ordered).resolve(status);
  ASSERT_TRUE(ordered->value->has_value());
  // The first * opens the optional in Answer, the second the Result inside it.
  EXPECT_EQ(to_json_text(**ordered->value),
            R"({"version":"1.2.0","phase":"downloading","downloaded":10,"total":null,"nested":{"z":1,"a":2}})");

  auto failed = std::make_shared<Answer>();
  recorder(failed).answer(Result<Json>(fail("no connection")));
  EXPECT_EQ(failed->value->error(), "no connection");

  auto plain = std::make_shared<Answer>();
  // Plain Json sorts its keys, so "b" then "a" comes out as "a" then "b".
  recorder(plain).answer(Result<Json>(Json{{"b", 1}, {"a", Json::array({"x"})}}));
  EXPECT_EQ(to_json_text(plain->value->value()), R"({"a":["x"],"b":1})");
}

TEST(Dispatcher, ExactNamesCapabilityCheckAndFirstHandlerWins) {
  Dispatcher d;
  int runs = 0;
  EXPECT_TRUE(d.add("connect_cloud", [&](const Invocation&, Responder r) {
    ++runs;
    r.resolve(nullptr);
  }));
  // The second add reports false and must leave the first handler in place; the run counter below
  // confirms which one is called.
  EXPECT_FALSE(d.add("connect_cloud", [](const Invocation&, Responder r) { r.resolve(1); }));
  // The fields are name, windows, whether the app's own origin counts, URL patterns and commands.
  // The last argument is that origin.
  Capabilities caps({{"c", {"main"}, true, {}, {"connect_cloud"}}}, "velk-app://localhost");

  auto ok = std::make_shared<Answer>();
  d.dispatch(call("connect_cloud"), recorder(ok), &caps);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(ok->value->has_value());

  auto wrong_case = std::make_shared<Answer>();
  // Without capabilities, only the name lookup can decide, and it is case-sensitive.
  d.dispatch(call("Connect_Cloud"), recorder(wrong_case), nullptr);
  EXPECT_EQ(wrong_case->value->error(), not_found_message("Connect_Cloud"));

  auto refused = std::make_shared<Answer>();
  auto remote = call("connect_cloud");
  // Only the URL differs from the accepted call. The capability covers the app's origin and lists
  // no patterns, so a remote page is refused, and runs staying at 1 shows the handler was not
  // reached.
  remote.caller_url = url("https://cloud.velk.test/velk-bot/bot");
  d.dispatch(remote, recorder(refused), &caps);
  EXPECT_EQ(refused->value->error(), not_allowed_message("connect_cloud"));
  EXPECT_EQ(runs, 1);
}

TEST(Args, ReadsByExactKeyAndTypes) {
  auto c = call("x", {{"s", "text"}, {"n", nullptr}, {"b", true}, {"num", 3}, {"ch", {{"__velkChannel", 7}}},
                      {"badch", {{"__velkChannel", "7"}}}, {"list", Json::array({1})}});
  Args args(c);
  EXPECT_EQ(args.string("s").value(), "text");
  EXPECT_FALSE(args.string("S").has_value());  // keys are exact
  EXPECT_FALSE(args.string("num").has_value());
  EXPECT_EQ(args.optional_string("n").value(), std::nullopt);
  EXPECT_EQ(args.optional_string("missing").value(), std::nullopt);
  // An optional value may be null or absent, but one of the wrong type is an error, not an empty
  // value.
  EXPECT_FALSE(args.optional_string("b").has_value());
  EXPECT_TRUE(args.boolean("b").value());
  EXPECT_FALSE(args.optional_boolean("s").has_value());
  EXPECT_EQ(args.array("list")->size(), 1u);
  auto ch = args.optional_channel("ch");
  ASSERT_TRUE(ch.has_value() && ch->has_value());
  EXPECT_EQ((*ch)->id(), 7u);
  EXPECT_FALSE((*ch)->send(1));  // no sink: nowhere to deliver
  // The channel id must be a number: 7 is accepted above, the string "7" is not.
  EXPECT_FALSE(args.optional_channel("badch").has_value());
  EXPECT_EQ(args.string("missing").error(), bad_args_message("x", "missing", "missing required key"));

  // With an array in place of the arguments object, even an optional read fails instead of
  // reporting a missing key.
  auto not_object = call("x", Json::array());
  EXPECT_FALSE(Args(not_object).optional_string("a").has_value());
}

TEST(Capabilities, WindowsOriginsAndPatterns) {
  const std::string base = "https://cloud.velk.test:8443/velk-bot/bot";
  // "local" has the origin flag set and no patterns, the other three the reverse. That is why
  // model_auth_begin is refused on the app's own page although its window matches.
  Capabilities caps(
      {
          {"local", {"main"}, true, {}, {"connect_cloud"}},
          {"services", {"main"}, false, {"https://cloud.velk.test:8443/*"}, {"model_auth_begin"}},
          {"window", {"main"}, false, {base + "/*"}, {"drag"}},
          {"logins", {"login-*"}, false, {"https://cloud.velk.test:8443/*"}, {"login_cmd"}},
      },
      "velk-app://localhost");
  struct Case {
    const char* command;
    const char* window;
    std::string url;
    bool allowed;
  };
  // The text before a star must match in full. "drag" needs the slash after bot, so neither the
  // base URL nor base + "x/y" passes; "login-*" takes login-42 but not login. Scheme, host and
  // port must agree too: without :8443 the https default port 443 applies and the call is refused.
  const Case cases[] = {
      {"connect_cloud", "main", "velk-app://localhost/", true},
      {"connect_cloud", "main", "velk-app://localhost/index.html", true},  // any page of the origin
      {"connect_cloud", "other", "velk-app://localhost/", false},
      {"connect_cloud", "main", base + "/sign", false},
      {"connect_cloud", "main", "http://localhost/", false},
      {"connect_cloud", "main", "velk-app://localhost.evil/", false},
      {"model_auth_begin", "main", "velk-app://localhost/", false},
      {"model_auth_begin", "main", base + "/sign", true},
      {"model_auth_begin", "main", "https://cloud.velk.test:8443/elsewhere?x#y", true},
      {"model_auth_begin", "main", "HTTPS://CLOUD.velk.test:8443/a", true},  // normalised
      {"model_auth_begin", "main", "https://cloud.velk.test/a", false},       // other port
      {"model_auth_begin", "main", "http://cloud.velk.test:8443/a", false},
      {"model_auth_begin", "main", "https://cloud.velk.test.evil.test:8443/a", false},
      {"model_auth_begin", "main", "https://user@cloud.velk.test:8443/a", false},
      {"model_auth_begin", "login-1", base + "/sign", false},
      {"drag", "main", base + "/x", true},
      {"drag", "main", base, false},
      {"drag", "main", base + "x/y", false},
      {"login_cmd", "login-42", base, true},
      {"login_cmd", "login", base, false},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(caps.allowed(c.command, c.window, *u), c.allowed) << c.command << " " << c.window << " " << c.url;
  }
}

TEST(Capabilities, PatternsWithoutAPathNeverMatchOtherHosts) {
  // "https://host*" would reach "https://host.evil"; such a pattern is inert.
  EXPECT_FALSE(url_matches("https://cloud.velk.test*", url("https://cloud.velk.test.evil/")));
  EXPECT_FALSE(url_matches("https://cloud.velk.test*", url("https://cloud.velk.test/")));
  // Without a star the path must be equal: "/" matches "/" but not "/a".
  EXPECT_TRUE(url_matches("https://cloud.velk.test/", url("https://cloud.velk.test/")));
  EXPECT_FALSE(url_matches("https://cloud.velk.test/", url("https://cloud.velk.test/a")));
}
