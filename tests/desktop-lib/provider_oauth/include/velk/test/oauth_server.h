#pragma once
// The real OAuth 2.0 authorization server of tests/peers/oauth (an npm
// package, run by Node.js) over HTTPS on 127.0.0.1, and a browser that signs
// in on its pages the way a user does.
//
// The server stands for all three providers at once: settings() points the
// provider hosts of the build settings at it through the test host names of
// velk-testenv. Every token request it receives is held until the reader here
// has noted the time of the given clock, so device polls are stamped with the
// virtual time at which the flow sent them.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velk/base/build_settings.h"
#include "velk/base/child_process.h"
#include "velk/base/clock.h"
#include "velk/base/json.h"
#include "velk/base/result.h"

namespace velk::test {

class OAuthServer {
 public:
  // The clients the server has registered.
  static constexpr const char* kGoogleClient = "google-desktop-client";
  // The canary prefix makes scripts/canary-scan look for it.
  static constexpr const char* kGoogleSecret = "sk-canary-oauth-peer-google-client";
  static constexpr const char* kXaiClient = "0f6a3b9e-5c1d-4e2f-8a7b-9c0d1e2f3a4b";
  static constexpr const char* kUnbiasedClient = "ubPeerDesktopClient0001";
  // xAI's verification page host; the browser reaches it on port 443 here.
  static constexpr const char* kXaiAccountsHost = "accounts.velk.test";

  // Starts the peer; stamps token requests with clock (nullptr: the steady
  // clock); google_secret: the Google client's registered secret. The error
  // says why it could not start (Node.js or the npm packages missing).
  static Result<std::unique_ptr<OAuthServer>> start(const Clock* clock = nullptr,
                                                    const std::string& google_secret = kGoogleSecret);
  ~OAuthServer();
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  int port() const { return port_; }
  // Build settings whose provider hosts are this server.
  BuildSettings settings() const;
  std::string platform_url() const;  // Unbiased AI's platform origin here

  // Changes answers for a test (see the server script): omitFromTokens,
  // slowDown, deviceReply, deviceCodeTtl, expireDeviceCodes, reset.
  Result<void> control(const Json& change);

  // One token request the server received, in order of arrival.
  struct TokenRequest {
    std::string path;
    std::string grant_type;
    std::string client_id;
    Clock::time_point at;  // the clock's time while the request was held
  };
  std::vector<TokenRequest> token_requests() const;
  // Runs fn while token request number n (from 1) is held, before the server
  // answers it: what the user does in the browser between two polls.
  void on_token_request(std::size_t n, std::function<void()> fn);
  // Drops the hooks that have not run (a flow that ended sooner) and waits
  // for one still running, so what a hook uses may go out of scope after.
  void clear_token_hooks();
  // Every access and refresh token the server has handed out.
  std::vector<std::string> issued_tokens() const;

 private:
  OAuthServer(ChildProcess process, const Clock* clock);
  void read_events();

  ChildProcess process_;
  const Clock& clock_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<TokenRequest> requests_;
  std::map<std::size_t, std::function<void()>> hooks_;
  bool hook_running_ = false;
  std::condition_variable hook_done_;
  std::vector<std::string> issued_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A user's browser: keeps cookies, follows redirects, fills in and submits
// the forms of the server's pages. It reaches the test hosts through
// velk-testenv's host names and trusts the test CA through the system store.
class Browser {
 public:
  explicit Browser(const OAuthServer& server);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Google: opens the authorization URL, logs in as account, then allows
  // (or denies) on the consent page. Returns the raw HTTP reply of the
  // loopback listener the server redirected to.
  Result<std::string> authorize(const std::string& authorization_url, bool allow,
                                const std::string& account = "ada");
  // Device grant: opens the verification page, types user_code, confirms
  // (or aborts), logs in and allows. Returns the text of the last page.
  Result<std::string> approve_device(const std::string& verification_uri,
                                     const std::string& user_code, bool allow,
                                     const std::string& account = "ada");

 private:
  struct Page {
    std::string url;
    std::string html;
  };
  struct Impl;
  Result<Page> log_in_and_consent(Page page, const std::string& account, bool allow);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::test
