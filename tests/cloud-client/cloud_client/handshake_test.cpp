/*
 * Checks how a deployment's handshake answer is judged, from the version text up to the real
 * request. version() and handshake() are pure and run through tables, where each handshake case
 * changes one valid answer and names the expected message. request_handshake() is then run against
 * a simulator shared by the suite and reset before each test. There the server's refusals, broken
 * transfers and the wrong scheme have to end in the right message.
 */
#include "cloud_client/handshake.h"

#include <gtest/gtest.h>

#include "cloud_client/messages.h"
#include "cloud_sim.h"

namespace rivuzov::cloud_client {
namespace {

using V = std::array<std::uint64_t, 3>;

// A version is exactly three parts of digits, each with at most one leading plus sign, and no
// spaces. Each part must fit 64 unsigned bits: 18446744073709551615 is the largest that does, and
// one more is refused instead of wrapping to 0.
TEST(ShellVersion, ParsesThreeUnsignedNumbers) {
  const std::vector<std::pair<std::string_view, std::optional<V>>> cases = {
      {"1.0.11", V{1, 0, 11}},
      {"0.99.0", V{0, 99, 0}},
      {"+1.+0.+11", V{1, 0, 11}},
      {"18446744073709551615.0.0", V{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.x", std::nullopt},
      {"1.0.11.0", std::nullopt},
      {"1..11", std::nullopt},
      {"1.0.", std::nullopt},
      {"++1.0.0", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"+.0.0", std::nullopt},
      {" 1.0.0", std::nullopt},
      {"1.0.0 ", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(version(text), expected) << text;
}

// The valid answer that the cases below start from. It is parsed anew on each call, so a case can
// change its copy freely, and its unknown key "other" must do no harm.
velk::Json ready() {
  return velk::Json::parse(R"({"mode":"sse","storage":"postgres","durableHistory":true,
      "clientProtocol":{"min":1,"max":1},"minShellVersion":"1.0.0","deploymentId":"dep-1",
      "other":"ignored"})");
}

TEST(CloudHandshake, AcceptsACompatibleReadyDeployment) {
  EXPECT_EQ(handshake(ready()).value(), "dep-1");
}

TEST(CloudHandshake, EachCheckHasItsMessage) {
  struct Case {
    std::string name;
    std::function<void(velk::Json&)> change;
    std::optional<std::string_view> error;  // nullopt: accepted
  };
  // An identifier may have 1 to 200 bytes, so this one just passes and one more "d" fails. Control
  // characters are refused as well: tab, DEL and U+0085, while U+00A0, just above that range, is
  // accepted.
  const std::string id200(200, 'd');
  // Protocol 1 must lie within min and max: 0..1 and 1..5 pass, 2..3 and 0..0 do not. The minimum
  // shell version is compared as numbers from the left, so 0.99.0 is below 1.0.11 although 99 is
  // the larger part, while 1.0.12 is too high. Values of the wrong type or form count as
  // incompatible.
  const std::vector<Case> cases = {
      {"mode", [](auto& j) { j["mode"] = "poll"; }, messages::kNotReady},
      {"storage missing", [](auto& j) { j.erase("storage"); }, messages::kNotReady},
      {"durable as text", [](auto& j) { j["durableHistory"] = "true"; }, messages::kNotReady},
      {"durable false", [](auto& j) { j["durableHistory"] = false; }, messages::kNotReady},
      {"ready wins over version", [](auto& j) { j["mode"] = 1; j["minShellVersion"] = "9.0.0"; },
       messages::kNotReady},
      {"protocol 0..1", [](auto& j) { j["clientProtocol"] = {{"min", 0}, {"max", 1}}; }, std::nullopt},
      {"protocol 1..5", [](auto& j) { j["clientProtocol"] = {{"min", 1}, {"max", 5}}; }, std::nullopt},
      {"protocol 2..3", [](auto& j) { j["clientProtocol"] = {{"min", 2}, {"max", 3}}; }, messages::kIncompatible},
      {"protocol 0..0", [](auto& j) { j["clientProtocol"] = {{"min", 0}, {"max", 0}}; }, messages::kIncompatible},
      {"protocol 1.0", [](auto& j) { j["clientProtocol"] = {{"min", 1.0}, {"max", 1}}; }, messages::kIncompatible},
      {"protocol -1", [](auto& j) { j["clientProtocol"] = {{"min", -1}, {"max", 1}}; }, messages::kIncompatible},
      {"protocol missing max", [](auto& j) { j["clientProtocol"] = {{"min", 1}}; }, messages::kIncompatible},
      {"protocol not object", [](auto& j) { j["clientProtocol"] = 1; }, messages::kIncompatible},
      {"shell 1.0.11", [](auto& j) { j["minShellVersion"] = "1.0.11"; }, std::nullopt},
      {"shell 0.99.0", [](auto& j) { j["minShellVersion"] = "0.99.0"; }, std::nullopt},
      {"shell 1.0.12", [](auto& j) { j["minShellVersion"] = "1.0.12"; }, messages::kIncompatible},
      {"shell 1.1.0", [](auto& j) { j["minShellVersion"] = "1.1.0"; }, messages::kIncompatible},
      {"shell 1.0", [](auto& j) { j["minShellVersion"] = "1.0"; }, messages::kIncompatible},
      {"shell 1.0.x", [](auto& j) { j["minShellVersion"] = "1.0.x"; }, messages::kIncompatible},
      {"shell number", [](auto& j) { j["minShellVersion"] = 1; }, messages::kIncompatible},
      {"id 200 bytes", [&](auto& j) { j["deploymentId"] = id200; }, std::nullopt},
      {"id 201 bytes", [&](auto& j) { j["deploymentId"] = id200 + "d"; }, messages::kBadDeploymentId},
      {"id 200 bytes of UTF-8", [](auto& j) {
         std::string id = "xx";
         // 2 bytes of "xx" plus 66 characters of 3 bytes each make 200 bytes, exactly at the
         // limit, in only 68 characters.
         for (int i = 0; i < 66; ++i) id += "部";
         j["deploymentId"] = id;
       }, std::nullopt},
      {"id empty", [](auto& j) { j["deploymentId"] = ""; }, messages::kBadDeploymentId},
      {"id tab", [](auto& j) { j["deploymentId"] = "a\tb"; }, messages::kBadDeploymentId},
      {"id DEL", [](auto& j) { j["deploymentId"] = "a\x7f"; }, messages::kBadDeploymentId},
      {"id C1", [](auto& j) { j["deploymentId"] = "a\xc2\x85"; }, messages::kBadDeploymentId},
      {"id non-ASCII", [](auto& j) { j["deploymentId"] = "部署-\xc2\xa0"; }, std::nullopt},
      {"id missing", [](auto& j) { j.erase("deploymentId"); }, messages::kBadDeploymentId},
      {"id number", [](auto& j) { j["deploymentId"] = 7; }, messages::kBadDeploymentId},
  };
  for (const auto& c : cases) {
    // A fresh answer for each case keeps one change from reaching the next.
    auto answer = ready();
    c.change(answer);
    auto result = handshake(answer);
    if (c.error) {
      // Stops here on an unexpected success, because error() may only be read from a failed
      // result.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
  }
  // An answer that is no object at all is reported as not ready, like one that lacks the expected
  // fields.
  EXPECT_EQ(handshake(velk::Json::array()).error(), messages::kNotReady);
}

// The request itself, against cloud-sim over real HTTPS.
class CloudHandshakeRequest : public ::testing::Test {
 protected:
  // If the start fails, sim stays null and SetUp fails each test instead of using it.
  static void SetUpTestSuite() {
    auto started = velk::test::CloudSim::start();
    ASSERT_TRUE(started) << started.error();
    sim = new velk::test::CloudSim(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->reset());
  }
  // Only the URL is set; the request needs neither a shell version nor a bundle identifier from
  // the settings.
  velk::BuildSettings settings() const {
    velk::BuildSettings s;
    s.deployment_url = sim->deployment();
    return s;
  }
  static velk::test::CloudSim* sim;
};
velk::test::CloudSim* CloudHandshakeRequest::sim = nullptr;

TEST_F(CloudHandshakeRequest, ReadsTheDeploymentIdentifier) {
  // A value set just for this test shows that the result comes from the server's answer.
  ASSERT_TRUE(sim->set("handshake", {{"deploymentId", "sim-42"}}));
  EXPECT_EQ(request_handshake(settings()).value(), "sim-42");
  // One call sends one request, without a retry.
  EXPECT_EQ(sim->count("/velk-bot/bot/api/copilotkit/info"), 1);
}

// Answers that arrive but are unsuitable keep the message of the check they fail. A bad status, a
// redirect or a body that is not JSON all become the general connection failure.
TEST_F(CloudHandshakeRequest, RefusalsOfTheDeployment) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"not-ready", messages::kNotReady},
      {"protocol", messages::kIncompatible},
      {"shell-version", messages::kIncompatible},
      {"deployment-id", messages::kBadDeploymentId},
      {"status", messages::kConnectionFailed},
      {"redirect", messages::kConnectionFailed},
      {"not-json", messages::kConnectionFailed},
  };
  for (const auto& [refuse, message] : cases) {
    ASSERT_TRUE(sim->set("handshake", {{"refuse", refuse}}));
    auto result = request_handshake(settings());
    ASSERT_FALSE(result) << refuse;
    EXPECT_EQ(result.error(), message) << refuse;
  }
  // The 302 was not followed to the sign page.
  EXPECT_EQ(sim->count("/velk-bot/bot/sign"), 0);
}

TEST_F(CloudHandshakeRequest, UnsentRequestsWriteOneLineWithoutTheUrl) {
  for (std::string refuse : {"close", "slow"}) {
    // "close" fails at once, while "slow" would answer only after 60 s, so there the request's own
    // time limit has to end the wait.
    ASSERT_TRUE(sim->set("handshake", {{"refuse", refuse}, {"delayMs", 60000}}));
    ::testing::internal::CaptureStderr();
    auto result = request_handshake(settings());
    // Capturing ends before the first assertion, so an early return cannot leave stderr
    // redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << refuse;
    EXPECT_EQ(result.error(), messages::kConnectionFailed);
    EXPECT_TRUE(err.starts_with(messages::kHandshakeFailedPrefix)) << err;
    // One newline means one log line, and the next check keeps the deployment's address out of it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find(sim->deployment()), std::string::npos) << err;
  }
}

TEST_F(CloudHandshakeRequest, OnlyHttpsIsAsked) {
  auto s = settings();
  // Uses the simulator's own port with the wrong scheme. The message about HTTPS, not the one for
  // a failed connection, shows that the scheme is checked before anything is sent.
  s.deployment_url = "http://127.0.0.1:" + std::to_string(sim->port()) + "/velk-bot/bot";
  EXPECT_EQ(request_handshake(s).error(), messages::kHttpsOnly);
  EXPECT_EQ(sim->count("/velk-bot/bot/api/copilotkit/info"), 0);
}

}  // namespace
}  // namespace rivuzov::cloud_client
