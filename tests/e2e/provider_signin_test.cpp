// Google and xAI sign-in started from the cloud's model settings page in the
// real rivuzov, against the real OAuth 2.0 server of tests/peers/oauth. The
// test plays the user's browser: it opens the URL the page was given, logs in
// and consents on the server's pages (for Google the server then redirects
// to rivuzov's loopback listener; for xAI the user types the code). The Google
// client secret is a fresh canary, and the tokens the server issued may reach
// the page but no log or file.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "cloud_sim.h"
#include "e2e_output.h"
#include "flow.h"
#include "shell_process.h"
#include "sim_suite.h"
#include "velk/test/oauth_server.h"

namespace rivuzov::e2e {
namespace {

using velk::test::Browser;
using velk::test::OAuthServer;

constexpr std::string_view kApprovedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
    "Return to velkbot to finish signing in.";

class ProviderSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = velk::test::CloudSim::start();
    ASSERT_TRUE(started) << started.error();
    sim.emplace(std::move(*started));
    auto oauth = OAuthServer::start(nullptr, secret);
    ASSERT_TRUE(oauth) << oauth.error();
    server = std::move(*oauth);
  }
  void TearDown() override { keep_flow_output(folders, sim ? &*sim : nullptr, HasFailure()); }

  // rivuzov with its provider hosts on the test's server.
  velk::Result<ShellProcess> start_shell() {
    const velk::BuildSettings hosts = server->settings();
    Launch launch;
    launch.env = {
        {"VELK_TEST_GOOGLE_ACCOUNTS_ORIGIN", hosts.google_accounts_origin},
        {"VELK_TEST_GOOGLE_TOKEN_ORIGIN", hosts.google_token_origin},
        {"VELK_TEST_XAI_AUTH_ORIGIN", hosts.xai_auth_origin},
        {"VELK_TEST_XAI_ACCOUNTS_HOST", hosts.xai_accounts_host},
        {"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_ID", OAuthServer::kGoogleClient},
        {"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_SECRET", secret},
        {"PELLAR_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "velk-quota"},
        {"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", OAuthServer::kXaiClient},
    };
    return ShellProcess::start(folders, sim->deployment(), launch);
  }

  // Signs in to the cloud and opens the models page that begins the sign-in
  // at once; the page's begin report.
  std::optional<velk::Json> begin(ShellProcess& shell, const std::string& provider) {
    if (!shell.wait_ready(kFlowLimit) || !sign_in(shell, *sim)) return std::nullopt;
    if (!shell.control({{"op", "navigate"}, {"url", sim->deployment() + "/models?auto=" + provider}})) {
      return std::nullopt;
    }
    return page_report(*sim, "model-settings", "begin");
  }

  void expect_secrets_kept(ShellProcess& shell) {
    std::vector<std::string> secrets = server->issued_tokens();
    EXPECT_GE(secrets.size(), 2u) << "no access and refresh token issued";
    secrets.push_back(secret);
    ASSERT_TRUE(shell.control({{"op", "tray"}, {"item", "quit-cloud"}}));
    EXPECT_EQ(shell.wait_exit(kFlowLimit), 0);
    const std::string requests = sim->requests().value().dump();
    const std::string state = sim->state().value().dump();
    const std::string log = folders.log();
    for (const auto& s : secrets) {
      EXPECT_EQ(requests.find(s), std::string::npos);
      EXPECT_EQ(state.find(s), std::string::npos);
      EXPECT_EQ(log.find(s), std::string::npos);
      EXPECT_EQ(files_holding(folders.root(), s), std::vector<std::string>{});
    }
  }

  UserFolders folders;
  std::optional<velk::test::CloudSim> sim;
  std::unique_ptr<OAuthServer> server;
  const std::string secret = canary_secret();
};

TEST_F(ProviderSignIn, GoogleThroughTheLoopbackRedirect) {
  auto shell = start_shell();
  ASSERT_TRUE(shell) << shell.error();
  auto started = begin(*shell, "google");
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["ok"], true) << *started;
  const std::string url = (*started)["url"].get<std::string>();
  EXPECT_TRUE(url.starts_with(server->settings().google_accounts_origin + "/o/oauth2/v2/auth?")) << url;

  Browser browser(*server);
  auto reply = browser.authorize(url, true);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, kApprovedReply);

  auto finish = page_report(*sim, "model-settings", "finish");
  ASSERT_TRUE(finish);
  EXPECT_EQ((*finish)["ok"], true) << *finish;
  EXPECT_EQ((*finish)["provider"], "google") << *finish;
  EXPECT_EQ((*finish)["kind"], "oauth") << *finish;
  EXPECT_EQ((*finish)["hasSecret"], true) << *finish;
  expect_secrets_kept(*shell);
}

TEST_F(ProviderSignIn, XaiDeviceCodeTypedOnTheVerificationPage) {
  auto shell = start_shell();
  ASSERT_TRUE(shell) << shell.error();
  auto started = begin(*shell, "xai");
  ASSERT_TRUE(started);
  ASSERT_EQ((*started)["ok"], true) << *started;
  const std::string url = (*started)["url"].get<std::string>();
  const std::string user_code = (*started)["userCode"].get<std::string>();
  EXPECT_EQ(url, std::string("https://") + OAuthServer::kXaiAccountsHost + "/device?user_code=" + user_code);

  Browser browser(*server);
  auto page = browser.approve_device(url.substr(0, url.find('?')), user_code, true);
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("Sign-in Success"), std::string::npos) << *page;

  auto finish = page_report(*sim, "model-settings", "finish");
  ASSERT_TRUE(finish);
  EXPECT_EQ((*finish)["ok"], true) << *finish;
  EXPECT_EQ((*finish)["provider"], "xai") << *finish;
  EXPECT_EQ((*finish)["kind"], "oauth") << *finish;
  EXPECT_EQ((*finish)["hasSecret"], true) << *finish;
  EXPECT_GE(server->token_requests().size(), 1u);
  expect_secrets_kept(*shell);
}

}  // namespace
}  // namespace rivuzov::e2e
