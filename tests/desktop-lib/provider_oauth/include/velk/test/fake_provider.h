#pragma once
// A stand-in for the model providers' OAuth endpoints over real HTTPS on
// 127.0.0.1: Google's authorization and token endpoints (authorization code
// with PKCE), and the device authorization grant of xAI and Unbiased AI.
// The server checks what a real provider checks (grant type, client, code,
// PKCE verifier, redirect URI) and answers in the providers' JSON.
//
// settings() points the build settings at it through the test host names of
// velk-testenv (accounts/oauth/auth/platform.velk.test), all served here.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/base/build_settings.h"
#include "velk/base/clock.h"
#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/test/tls_server.h"

namespace velk::test {

// A clock whose sleeps return at once, moving the time to their deadline, so a
// sign-in that polls for ten minutes runs in moments. A stop wins over a sleep.
class VirtualClock final : public Clock {
 public:
  time_point now() const override;
  bool sleep_until(time_point deadline, std::stop_token stop) override;

 private:
  mutable std::mutex mutex_;
  time_point now_{};
};

struct ProviderReply {
  int status = 200;  // 0: the connection is dropped without an answer
  std::string body;  // sent as application/json whatever it holds
};

class FakeProvider {
 public:
  // clock stamps the device polls (poll_times); nullptr: the steady clock.
  explicit FakeProvider(const Clock* clock = nullptr);
  ~FakeProvider();

  // Build settings whose provider hosts are this server.
  BuildSettings settings() const;
  std::string platform_url() const;  // Unbiased AI's platform origin here
  TlsServer& server() { return *server_; }
  const TlsServer& server() const { return *server_; }

  // ---- Device authorization (xAI and Unbiased AI) ----
  // Merged into the device authorization answer (a null member removes a key).
  void patch_device_answer(Json patch);
  // Replaces the device authorization answer altogether.
  void set_device_reply(ProviderReply reply);
  // Answers to the next polls, in order, before the approval state applies.
  void queue_token_replies(std::vector<ProviderReply> replies);
  // Merged into the token answer of an approved poll.
  void patch_token_answer(Json patch);
  void approve();
  void deny();
  std::size_t poll_count() const;
  std::vector<Clock::time_point> poll_times() const;

  // ---- Google ----
  // The client secret the token endpoint insists on (nothing: none allowed).
  void expect_client_secret(std::optional<std::string> secret);
  // The consent page sends the browser back with this error instead of a code.
  void deny_google(std::string error);
  // Replaces the answer of an otherwise valid code exchange.
  void set_google_token_reply(ProviderReply reply);
  std::size_t google_exchanges() const;  // valid code exchanges

  // Acts as the browser: loads the authorization URL, follows its redirect to
  // the loopback listener and returns that listener's raw reply.
  Result<std::string> sign_in_with_browser(const std::string& authorization_url);

  // Every secret handed out or received (codes, tokens, verifiers, the client
  // secret), for checking that none reaches an error text.
  std::vector<std::string> secrets() const;

 private:
  struct Issued;
  void handle(const TestRequest& request, TestResponder& responder);
  void google_authorize(const TestRequest& request, TestResponder& responder);
  void google_token(const TestRequest& request, TestResponder& responder);
  void device_authorization(const TestRequest& request, TestResponder& responder, bool xai);
  void device_token(const TestRequest& request, TestResponder& responder, bool xai);
  void remember_secret(const std::string& secret);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<Json> device_patches_;  // applied in order
  std::optional<ProviderReply> device_reply_;
  std::deque<ProviderReply> token_replies_;
  std::vector<Json> token_patches_;
  bool approved_ = false;
  bool denied_ = false;
  std::vector<Clock::time_point> poll_times_;
  std::string device_code_;
  std::string device_client_id_;
  std::optional<std::string> expected_secret_;
  std::optional<std::string> google_denial_;
  std::optional<ProviderReply> google_token_reply_;
  std::vector<Json> google_codes_;  // {code, client_id, redirect_uri, challenge, used}
  std::size_t google_exchanges_ = 0;
  std::vector<std::string> secrets_;
  int counter_ = 0;
  std::unique_ptr<TlsServer> server_;  // last: stops before the state above goes
};

// A clock that never moves: every sleep lasts until it is stopped. Shows that a
// waiting sign-in ends because it was cancelled, not because time passed.
class HeldClock final : public Clock {
 public:
  time_point now() const override { return time_point{}; }
  bool sleep_until(time_point deadline, std::stop_token stop) override;
  int sleepers() const;  // sleeps now in progress

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any woken_;
  int sleepers_ = 0;
};

// Connects to 127.0.0.1:port, writes bytes (then ends its side when
// half_close), and reads until the peer closes.
Result<std::string> loopback_exchange(int port, std::string_view bytes, bool half_close = false);
// The query parameters of a URL, form-decoded, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url_or_query);

}  // namespace velk::test
