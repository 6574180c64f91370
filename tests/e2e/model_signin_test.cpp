// A model sign-in started from the cloud's model settings page in the real
// rivuzov, against the fake provider's device authorization over HTTPS. The
// credential the provider hands out is a canary: it may reach the page that
// asked for it, and nothing on the way may log or keep it in the clear.
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>

#include "cloud_sim.h"
#include "e2e_output.h"
#include "flow.h"
#include "shell_process.h"
#include "sim_suite.h"
#include "velk/test/fake_provider.h"

namespace rivuzov::e2e {
namespace {

class ModelSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velk::test::CloudSim::start();
    ASSERT_TRUE(started) << started.error();
    sim.emplace(std::move(*started));
    provider.patch_device_answer({{"interval", 1}});
    provider.patch_token_answer({{"access_token", secret}});
    // rivuzov inherits these: the provider's platform is the fake one.
    setenv("PELLAR_UNBIASED_PLATFORM_URL", provider.platform_url().c_str(), 1);
    setenv("PELLAR_UNBIASED_OAUTH_CLIENT_ID", provider.settings().unbiased_client_id.c_str(), 1);
  }
  void TearDown() override { keep_flow_output(folders, sim ? &*sim : nullptr, HasFailure()); }

  // Signs in to the cloud, opens the models page that begins the sign-in at
  // once and returns the page's finish report.
  std::optional<velk::Json> sign_in_to_provider(ShellProcess& shell) {
    if (!shell.wait_ready(kFlowLimit) || !sign_in(shell, *sim)) return std::nullopt;
    if (!shell.control({{"op", "navigate"}, {"url", sim->deployment() + "/models?auto=unbiased"}})) return std::nullopt;
    return page_report(*sim, "model-settings", "finish");
  }

  void expect_secret_kept(ShellProcess& shell) {
    EXPECT_EQ(sim->requests().value().dump().find(secret), std::string::npos);
    EXPECT_EQ(sim->state().value().dump().find(secret), std::string::npos);
    ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
    EXPECT_EQ(shell.wait_exit(kFlowLimit), 0);
    EXPECT_EQ(folders.log().find(secret), std::string::npos);
    EXPECT_EQ(files_holding(folders.root(), secret), std::vector<std::string>{});
  }

  velk::test::FakeProvider provider;
  UserFolders folders;
  std::optional<velk::test::CloudSim> sim;
  const std::string secret = canary_secret();
};

TEST_F(ModelSignIn, AnApprovedDeviceSignInReachesThePage) {
  provider.approve();
  auto shell = ShellProcess::start(folders, sim->deployment());
  ASSERT_TRUE(shell) << shell.error();
  auto finish = sign_in_to_provider(*shell);
  ASSERT_TRUE(finish);
  EXPECT_EQ((*finish)["ok"], true) << *finish;
  EXPECT_EQ((*finish)["provider"], "unbiased") << *finish;
  EXPECT_EQ((*finish)["hasSecret"], true) << *finish;

  auto begin = page_report(*sim, "model-settings", "begin");
  ASSERT_TRUE(begin);
  EXPECT_TRUE((*begin)["url"].get<std::string>().starts_with(provider.platform_url() + "/")) << *begin;
  EXPECT_FALSE((*begin)["userCode"].get<std::string>().empty());
  EXPECT_GE(provider.poll_count(), 1u);
  expect_secret_kept(*shell);
}

TEST_F(ModelSignIn, ADeniedSignInFailsWithTheProvidersAnswer) {
  provider.deny();
  auto shell = ShellProcess::start(folders, sim->deployment());
  ASSERT_TRUE(shell) << shell.error();
  auto finish = sign_in_to_provider(*shell);
  ASSERT_TRUE(finish);
  EXPECT_EQ((*finish)["ok"], false) << *finish;
  EXPECT_FALSE((*finish)["error"].get<std::string>().empty());
  EXPECT_EQ((*finish).dump().find(secret), std::string::npos);
  expect_secret_kept(*shell);
}

}  // namespace
}  // namespace rivuzov::e2e
