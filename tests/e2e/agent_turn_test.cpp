// An agent turn from the cloud web app through the real rivuzov, the real
// velk-model-worker and the fake model provider, with the user's own key
// stored on this desktop first. The key is a canary: it must reach the
// provider and nothing else.
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <random>

#include "../worker/harness.h"
#include "cloud_sim.h"
#include "e2e_output.h"
#include "flow.h"
#include "shell_process.h"
#include "sim_suite.h"
#include "velk/test/test_pki.h"

namespace rivuzov::e2e {
namespace {

constexpr auto kLimit = kFlowLimit;
// What the fake provider's "ok" model streams, OpenAI-style.
const std::string kAnswer = "Hello \u00e9\n\"world\"";

struct ProviderCase {
  std::string provider;
  std::string path;    // where the worker sends the request for base URL <peer>/v1
  std::string answer;  // what the provider's "ok" model streams
};
void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.provider; }

class AgentTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velk::test::CloudSim::start();
    ASSERT_TRUE(started) << started.error();
    sim.emplace(std::move(*started));
    auto cert = velk::test::TestPki::shared().issue();
    provider = velk::worker_test::Peer::start("llm", cert.cert, cert.key, {"--api-key", key});
  }
  void TearDown() override { keep_flow_output(folders, sim ? &*sim : nullptr, HasFailure()); }

  // Stores the provider key through the model settings page.
  void store_key(const ShellProcess& shell, const std::string& base_url, const std::string& kind = "openai") {
    ASSERT_TRUE(shell.control({{"op", "navigate"}, {"url", sim->deployment() + "/models"}}));
    ASSERT_TRUE(page_says(shell, "return document.getElementById('actor')?.value ?? null;", "user-1"));
    ASSERT_TRUE(shell.eval("document.getElementById('provider').value = " + js_text(kind) +
                           "; document.getElementById('base-url').value = " + js_text(base_url) +
                           "; document.getElementById('api-key').value = " + js_text(key) +
                           "; document.getElementById('store').click(); return true;"));
    auto stored = page_report(*sim, "model-settings", "store");
    ASSERT_TRUE(stored);
    ASSERT_EQ((*stored)["ok"], true) << *stored;
  }

  UserFolders folders;
  std::optional<velk::test::CloudSim> sim;
  std::unique_ptr<velk::worker_test::Peer> provider;
  const std::string key = canary_secret();
};

class AgentTurnWith : public AgentTurn, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(AgentTurnWith, RunsThroughTheShellAndTheWorkerWithTheStoredKey) {
  const ProviderCase& c = GetParam();
  auto shell = ShellProcess::start(folders, sim->deployment());
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE(shell->wait_ready(kLimit));
  ASSERT_TRUE(sign_in(*shell, *sim));
  const std::string base_url = provider->url("/v1");
  store_key(*shell, base_url, c.provider);

  // The channel's page script routes the turn to the desktop.
  EXPECT_EQ(shell->eval("return window.__VELK_CLOUD_CLIENT__ === true;").value_or(velk::Json()), true)
      << "the cloud window lacks the desktop model channel script";
  ASSERT_TRUE(shell->control({{"op", "navigate"},
                              {"url", sim->deployment() + "/?turn=Say%20hello&model=ok&provider=" + c.provider +
                                         "&baseUrl=" + base_url}}));
  auto turn = page_report(*sim, "agent-turn");
  ASSERT_TRUE(turn);
  ASSERT_EQ((*turn)["ok"], true) << *turn;
  EXPECT_EQ((*turn)["reply"], c.answer);  // relayed by the cloud from the NDJSON result
  // The same text reached the page directly from the shell, as it streamed.
  EXPECT_TRUE(page_says(*shell, "return document.getElementById('turn-live')?.textContent ?? null;", c.answer));

  auto state = sim->state().value();
  const auto& runs = state["agentRun"]["runs"];
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(shell->eval("return document.getElementById('turn-live').dataset.runId;").value_or(velk::Json()),
            runs[0]["jobId"]);
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_TRUE(runs[0]["channel"].get<std::string>().starts_with("v3.")) << runs[0];
  EXPECT_EQ(runs[0]["stream"], true);
  const auto& results = state["desktopModel"]["results"];
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0]["id"], runs[0]["jobId"]);
  EXPECT_EQ(results[0]["status"], "200");
  EXPECT_EQ(results[0]["ticket"], "ticket-" + runs[0]["jobId"].get<std::string>());
  EXPECT_EQ(results[0]["contentType"], "application/x-ndjson");
  const auto body = results[0]["body"].get<std::string>();
  EXPECT_TRUE(body.ends_with("{\"type\":\"done\"}\n")) << body;
  EXPECT_EQ(body.find("desktop-text"), std::string::npos) << "text lines are the page's, not the cloud's";

  // The provider got the stored key in its own header, and the prompt.
  auto asked = provider->events_until([&](const velk::Json& e) { return e.value("path", "") == c.path; });
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back()["path"], c.path);
  EXPECT_EQ(asked.back()["auth"], true);
  EXPECT_EQ(asked.back()["body"]["model"], "ok");
  EXPECT_EQ(asked.back()["body"]["messages"], 1);

  // The key is nowhere else: not in what the cloud saw, not in the shell's
  // log, not in the clear in any file the shell keeps.
  EXPECT_EQ(sim->requests().value().dump().find(key), std::string::npos);
  EXPECT_EQ(state.dump().find(key), std::string::npos);
  ASSERT_TRUE(shell->control({{"op", "tray"}, {"item", "quit-cloud"}}));
  EXPECT_EQ(shell->wait_exit(kLimit), 0);
  EXPECT_EQ(folders.log().find(key), std::string::npos);
  EXPECT_EQ(files_holding(folders.root(), key), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentTurnWith,
                         ::testing::Values(ProviderCase{"openai", "/v1/chat/completions", kAnswer},
                                           ProviderCase{"anthropic", "/v1/messages", "Hi there"}),
                         [](const auto& info) { return info.param.provider; });

TEST_F(AgentTurn, AKeyOfAnotherVersionIsNotUsedAndTheProviderIsNeverAsked) {
  auto shell = ShellProcess::start(folders, sim->deployment());
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE(shell->wait_ready(kLimit));
  ASSERT_TRUE(sign_in(*shell, *sim));
  const std::string base_url = provider->url("/v1");
  store_key(*shell, base_url);

  // A key stored for another version does not serve this one.
  ASSERT_TRUE(shell->control({{"op", "navigate"},
                              {"url", sim->deployment() + "/?turn=hi&model=ok&version=v2&baseUrl=" + base_url}}));
  auto turn = page_report(*sim, "agent-turn");
  ASSERT_TRUE(turn);
  auto state = sim->state().value();
  const auto& results = state["desktopModel"]["results"];
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0]["status"], "428") << results[0];  // no key for this tuple
  EXPECT_EQ(results[0]["body"], "");
  EXPECT_EQ((*turn)["reply"], "\n[status 428]") << *turn;
  EXPECT_FALSE(provider->next_event(2000).has_value());
}

}  // namespace
}  // namespace rivuzov::e2e
