// The real worker against fake OpenAI-style and Anthropic-style providers over
// HTTPS with the test CA.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "harness.h"
#include "velk/test/test_pki.h"

namespace velk::worker_test {
namespace {

// Text lines are told by their first bytes, so type must come first in them. The same object with
// its members in another order would not be counted as text.
constexpr std::string_view kTextPrefix = R"({"type":"desktop-text",)";

// The provider is started once for the suite, while tests start their own workers. Its events
// queue up across requests, so next_event gives the oldest one not yet taken, whichever request
// caused it.
class WorkerInference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cert = test::TestPki::shared().issue({"127.0.0.1"});
    // The provider is told the key that inference_request sends by default, so it can report
    // whether a request carried the right one.
    provider_ = Peer::start("llm", cert.cert, cert.key, {"--api-key", kApiKey});
  }
  // Ends the peer and its reader thread here instead of leaving them to static destruction.
  static void TearDownTestSuite() { provider_.reset(); }

  // The two bases differ on purpose: this one carries the version, the other leaves it to the
  // worker.
  static std::string openai_base() { return provider_->url("/v1"); }
  static std::string anthropic_base() { return provider_->url(""); }

  // Runs one request that must be answered "OK"; returns its output lines.
  static std::vector<std::string> stream(Worker& worker, const Json& request) {
    EXPECT_TRUE(worker.send(to_json_text(request)));
    // The status must be taken before the lines, or read_output would return OK as the first of
    // them.
    EXPECT_EQ(worker.read(3), "OK\n");
    auto lines = worker.read_output();
    EXPECT_TRUE(lines) << "output did not end with an empty line";
    return lines.value_or(std::vector<std::string>{});
  }

  // last is the final line of whatever type, so it holds the done or error object, which goes into
  // neither list.
  struct Parsed {
    std::vector<Json> texts, events;
    std::optional<Json> last;
  };
  static Parsed parse(const std::vector<std::string>& lines) {
    Parsed p;
    for (const auto& line : lines) {
      auto value = parse_json(line);
      EXPECT_TRUE(value && value->is_object()) << line;
      if (!value) continue;
      // Checked on every line that parses, so each test using parse also tests that the API key
      // stays out of the output.
      EXPECT_EQ(line.find(kApiKey), std::string::npos) << "the key leaked: " << line;
      if (line.starts_with(kTextPrefix))
        p.texts.push_back(*value);
      else if ((*value)["type"] == "event")
        p.events.push_back(*value);
      p.last = *value;
    }
    return p;
  }

  // Compares the text as a whole, so how the provider's text was split into deltas does not matter
  // here.
  static std::string joined(const std::vector<Json>& texts) {
    std::string all;
    for (const auto& t : texts) all += t["delta"].get<std::string>();
    return all;
  }

  static inline std::unique_ptr<Peer> provider_;
};

TEST_F(WorkerInference, OpenAiStreamBecomesTextLinesEventLinesAndDone) {
  Worker worker;
  auto p = parse(stream(worker, inference_request("openai", openai_base(), "ok")));
  EXPECT_EQ(joined(p.texts), "Hello \u00e9\n\"world\"");
  ASSERT_FALSE(p.texts.empty());
  for (const auto& t : p.texts) {
    EXPECT_EQ(t["id"], "chatcmpl-test1");
    EXPECT_EQ(t.size(), 3u);  // type, id, delta
  }
  EXPECT_EQ(p.events.size(), 4u);  // role, two texts, finish; [DONE] is not an event
  EXPECT_EQ(*p.last, Json({{"type", "done"}}));

  // The provider's own record shows what the worker sent. The request sets no stream member, so
  // the worker must have added it.
  auto seen = provider_->next_event();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["path"], "/v1/chat/completions");
  EXPECT_EQ((*seen)["auth"], true);
  EXPECT_EQ((*seen)["body"]["stream"], true);
  EXPECT_EQ((*seen)["body"]["model"], "ok");
}

TEST_F(WorkerInference, AnthropicStreamWithOrWithoutVersionInTheBaseUrl) {
  Worker worker;
  // Both bases must lead to /v1/messages: the version is added to the first and not doubled for
  // the second, whose last slash must not leave an empty path segment.
  for (const std::string& base : {anthropic_base(), anthropic_base() + "/v1/"}) {
    auto request = inference_request("anthropic", base, "ok");
    request["textId"] = "msg-on-page";
    auto p = parse(stream(worker, request));
    EXPECT_EQ(joined(p.texts), "Hi there") << base;
    // A textId in the request takes the place of the provider's own id on the text lines.
    for (const auto& t : p.texts) EXPECT_EQ(t["id"], "msg-on-page");
    // Pings keep the connection alive and carry no content, so they are not passed on.
    for (const auto& e : p.events) EXPECT_NE(e["data"]["type"], "ping");
    EXPECT_EQ(*p.last, Json({{"type", "done"}}));
    auto seen = provider_->next_event();
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["path"], "/v1/messages") << base;
    EXPECT_EQ((*seen)["auth"], true);
    EXPECT_EQ((*seen)["anthropicVersion"], "2023-06-01");
  }
}

TEST_F(WorkerInference, StatusRepliesForRefusalsAndFailuresKeepTheWorkerServing) {
  // Each reply is exactly three bytes, either NO with a line feed or a status number, so one
  // fixed-size read fits every case. A provider reached over a redirect or not reached at all
  // gives 502.
  struct Case {
    const char* name;
    Json request;
    std::string reply;
    bool reaches_provider;
  };
  auto without_body = inference_request("openai", openai_base(), "ok");
  without_body.erase("body");
  const std::vector<Case> cases = {
      {"key rejected", inference_request("openai", openai_base(), "ok", "sk-wrong-key-000000"), "NO\n", true},
      {"rate limited", inference_request("openai", openai_base(), "status-429"), "429", true},
      {"provider down", inference_request("anthropic", anthropic_base(), "status-503"), "503", true},
      {"redirect is not followed", inference_request("openai", openai_base(), "status-307"), "502", true},
      {"no key", inference_request("openai", openai_base(), "ok", std::nullopt), "NO\n", false},
      {"unsupported provider", inference_request("OpenAI", openai_base(), "ok"), "400", false},
      {"plain http", inference_request("openai", "http://127.0.0.1:1/v1", "ok"), "400", false},
      {"no body", without_body, "400", false},
      {"nothing listening", inference_request("openai", "https://127.0.0.1:1/v1", "ok"), "502", false},
  };
  // One worker serves all cases, so a byte too many or too few in one reply would shift the next
  // and show up there.
  Worker worker;
  for (const auto& c : cases) {
    ASSERT_TRUE(worker.send(to_json_text(c.request))) << c.name;
    EXPECT_EQ(worker.read(3), c.reply) << c.name;
    if (c.reaches_provider) {
      // Takes the event of this request off the queue, so that it is not mistaken for that of a
      // later one.
      EXPECT_TRUE(provider_->next_event()) << c.name;
    }
  }
  // Still in step after all of them.
  EXPECT_EQ(joined(parse(stream(worker, inference_request("openai", openai_base(), "ok"))).texts),
            "Hello \u00e9\n\"world\"");
  provider_->next_event();
}

// The worker has already answered OK when these streams break, so the failure can only be told
// inside the output, as a last line of type error before the empty end line.
TEST_F(WorkerInference, BrokenStreamsEndWithAnErrorLineAndTheEndLine) {
  struct Case {
    const char* name;
    const char* provider;
    const char* model;
    const char* code;  // nullptr: ends with "done"
    const char* text;
  };
  // What counts as finished differs: an OpenAI-style stream that reported its finish is done even
  // without [DONE], but an Anthropic-style one that stops early is incomplete. An answer sent in
  // one piece becomes text and done as well.
  const std::vector<Case> cases = {
      {"connection cut", "openai", "cut", "interrupted", "before the cut"},
      {"event that is not JSON", "openai", "garbage", "invalid-stream", ""},
      {"error event echoing the key", "openai", "error-event", "provider-error", "some"},
      {"anthropic overloaded", "anthropic", "overloaded", "provider-error", ""},
      {"anthropic stream ends early", "anthropic", "no-stop", "incomplete", ""},
      {"openai stream without [DONE] but finished", "openai", "no-done", nullptr, "partial"},
      {"answer that is not streamed", "openai", "json", nullptr, "whole answer"},
  };
  Worker worker;
  for (const auto& c : cases) {
    std::string base = std::string(c.provider) == "openai" ? openai_base() : anthropic_base();
    auto p = parse(stream(worker, inference_request(c.provider, base, c.model)));
    // Text that came before the failure is still delivered, as "before the cut" is.
    EXPECT_EQ(joined(p.texts), c.text) << c.name;
    ASSERT_TRUE(p.last) << c.name;
    if (c.code) {
      EXPECT_EQ((*p.last)["type"], "error") << c.name;
      EXPECT_EQ((*p.last)["code"], c.code) << c.name;
      // Only the code is fixed; the message may be worded freely.
      EXPECT_TRUE((*p.last)["message"].is_string()) << c.name;
    } else {
      EXPECT_EQ(*p.last, Json({{"type", "done"}})) << c.name;
    }
    provider_->next_event();
  }
}

TEST_F(WorkerInference, SilentProviderIsGivenUpOnBeforeAndDuringTheStream) {
  // Nothing has been answered while the response head is awaited, so this silence can still become
  // a 504 in place of OK.
  Worker before({"--head-silence-ms=5000"});
  ASSERT_TRUE(before.send(to_json_text(inference_request("openai", openai_base(), "stall-head"))));
  EXPECT_EQ(before.read(3), "504");
  provider_->next_event();

  // The limits are command-line options, so the second one needs its own worker. OK has been sent
  // by then, which leaves an error line after the text already passed on.
  Worker during({"--stream-silence-ms=3000"});
  auto p = parse(stream(during, inference_request("openai", openai_base(), "stall-body")));
  EXPECT_EQ(joined(p.texts), "then silence");
  ASSERT_TRUE(p.last);
  EXPECT_EQ((*p.last)["type"], "error");
  EXPECT_EQ((*p.last)["code"], "stalled");
}

TEST_F(WorkerInference, HeldBackOutputIsNotTakenForASilentProvider) {
  // The shell stops reading while the cloud connection is slow; the worker
  // then waits on its own output, which must not count against the provider.
  Worker worker({"--stream-silence-ms=1000"});
  ASSERT_TRUE(worker.send(to_json_text(inference_request("openai", openai_base(), "big"))));
  // Waits until the request has reached the provider, so the pause below falls into the answer and
  // not into the start-up.
  ASSERT_TRUE(provider_->next_event());
  // Three times the silence limit of 1000 ms: a worker that counted its blocked writes as silence
  // would end the stream with an error instead of done.
  std::this_thread::sleep_for(3s);  // the hold-up itself, not a wait for something
  EXPECT_EQ(worker.read(3), "OK\n");
  auto lines = worker.read_output(120000);
  ASSERT_TRUE(lines);
  auto p = parse(*lines);
  // No delta may be lost or merged during the pause.
  EXPECT_EQ(p.texts.size(), 10000u);
  EXPECT_EQ(*p.last, Json({{"type", "done"}}));
}

TEST_F(WorkerInference, ProviderTextCannotForgeLinesOrEndTheOutput) {
  Worker worker;
  auto lines = stream(worker, inference_request("openai", openai_base(), "inject"));
  auto p = parse(lines);
  // The forged object arrives only inside an event line; the text with line
  // feeds stays one escaped delta.
  ASSERT_EQ(p.texts.size(), 1u);
  // The text looks like a text line followed by two line feeds. Written out raw, it would add a
  // forged line, and its second line feed would make the empty line that ends the output.
  EXPECT_EQ(p.texts[0]["delta"], "{\"type\":\"desktop-text\",\"id\":\"x\",\"delta\":\"fake\"}\n\n");
  EXPECT_EQ(p.texts[0]["id"], "chatcmpl-test1");
  EXPECT_EQ(*p.last, Json({{"type", "done"}}));
  for (const auto& line : lines) EXPECT_FALSE(line.empty());
  provider_->next_event();
}

TEST_F(WorkerInference, LargeRequestIsPassedWhole) {
  Worker worker;
  auto request = inference_request("openai", openai_base(), "ok");
  Json messages = Json::array();
  // 2000 messages of 4000 letters each make 8,000,000 bytes of content, and the letter changes
  // from one message to the next.
  for (int i = 0; i < 2000; ++i) messages.push_back({{"role", "user"}, {"content", std::string(4000, 'a' + i % 26)}});
  request["body"]["messages"] = messages;  // about 8 MB on one line
  EXPECT_EQ(joined(parse(stream(worker, request)).texts), "Hello \u00e9\n\"world\"");
  auto seen = provider_->next_event();
  ASSERT_TRUE(seen);
  // The provider reports the number of messages it received, not the messages themselves.
  EXPECT_EQ((*seen)["body"]["messages"], 2000);
}

}  // namespace
}  // namespace velk::worker_test
