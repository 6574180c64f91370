// The single attempt of the process: replacing, cancelling and finishing it
// from several threads, and the small shared helpers.
#include <regex>
#include <set>

#include "harness.h"
#include "velk/test/env_var.h"
#include "velk/test/wait.h"

namespace velk::provider_oauth {
namespace {

using test::EnvVar;

constexpr std::string_view kCanceled = "Sign-in was canceled.";

// A zero wait only reads the future's state and does not block, so it can show that a finish is
// still running.
bool ready(std::future<Result<ModelAuthorization>>& future) {
  return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

// The two rows cover a begin that succeeds and one that is refused: "Google" with a capital letter
// is no known provider here, yet that call still ends the running attempt.
TEST(OauthAttempt, AnyBeginCancelsTheRunningFinish) {
  EnvVar xai_client{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", std::nullopt};
  EnvVar platform{"PELLAR_UNBIASED_PLATFORM_URL", std::nullopt};
  struct Case {
    const char* provider;
    std::optional<std::string> begin_error;
  } cases[] = {
      {"unbiased", std::nullopt},
      {"Google", "That provider does not support this sign-in flow."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    test::HeldClock clock;  // the finish can only end by being cancelled
    Harness h{clock};
    auto first = begin_model_auth("xai", h.context);
    ASSERT_TRUE(first) << first.error();
    auto finish = h.finish_async(first->attempt_id);
    // The finish has to be inside its clock wait before the next begin. If the begin came first,
    // the finish would find its attempt gone and report "no longer active" instead of the
    // cancellation.
    ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() > 0; }));

    auto second = begin_model_auth(c.provider, h.context);
    if (c.begin_error) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), *c.begin_error);
    } else {
      ASSERT_TRUE(second) << second.error();
      EXPECT_NE(second->attempt_id, first->attempt_id);
    }
    ASSERT_EQ(finish.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = finish.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kCanceled);
    // The first id stays dead in both rows, even where the refused begin put no new attempt in its
    // place.
    auto again = finish_model_auth(first->attempt_id, h.context);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "That sign-in is no longer active.");
    // The attempt belongs to the process and not to the harness, so a row that began a second one
    // ends it before the next row starts.
    if (second) cancel(second->attempt_id);
  }
}

TEST(OauthAttempt, CancelWakesAWaitingGoogleSignInAndClosesItsListener) {
  EnvVar id{"PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_ID", "client"};
  EnvVar quota{"PELLAR_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT", "quota"};
  test::HeldClock clock;
  Harness h{clock};
  auto auth = begin_model_auth("google", h.context);
  ASSERT_TRUE(auth) << auth.error();
  int port = 0;
  // The listener's port appears only inside redirect_uri. query_pairs has already decoded the
  // value, so it parses as an ordinary URL.
  for (const auto& [name, value] : test::query_pairs(auth->url)) {
    if (name == "redirect_uri") port = Url::parse(value)->port().value_or(0);
  }
  auto finish = h.finish_async(auth->attempt_id);
  ASSERT_TRUE(test::wait_until([&] { return clock.sleepers() > 0; }));

  // An id that does not match must change nothing: the future is still pending and the finish
  // still sleeps on the clock.
  cancel("some-other-attempt");
  EXPECT_FALSE(ready(finish));
  EXPECT_TRUE(clock.sleepers() > 0);

  cancel(auth->attempt_id);
  ASSERT_EQ(finish.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = finish.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCanceled);
  // loopback_exchange fails only when it cannot open a socket or connect. A listener that accepted
  // and hung up would give an empty success, so this shows that the port itself is closed.
  EXPECT_FALSE(test::loopback_exchange(port, "GET / HTTP/1.1\r\n\r\n")) << "listener still open";
  auto again = finish_model_auth(auth->attempt_id, h.context);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That sign-in is no longer active.");
}

TEST(OauthAttempt, ASecondFinishIsRefusedAndLeavesTheFirstRunning) {
  EnvVar xai_client{"PELLAR_XAI_MODEL_OAUTH_CLIENT_ID", std::nullopt};
  // The first finish has to go on polling and succeed after the refusals, which a held clock would
  // prevent.
  Harness h{Clock::steady()};
  h.provider.patch_device_answer({{"interval", 0}});  // polls every second of real time
  auto auth = begin_model_auth("xai", h.context);
  ASSERT_TRUE(auth) << auth.error();

  auto unknown = finish_model_auth("not-the-attempt", h.context);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "That sign-in is no longer active.");

  auto first = h.finish_async(auth->attempt_id);
  // A poll seen by the provider proves that the first finish has taken the attempt. Without this
  // wait the second call could win the race and the roles would swap.
  ASSERT_TRUE(test::wait_until([&] { return h.provider.poll_count() > 0; }));
  auto second = finish_model_auth(auth->attempt_id, h.context);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "That sign-in is already being completed.");

  // Approval comes after the refusal, so the success below shows that the refused call did not
  // disturb the first one.
  h.provider.approve();
  auto result = first.get();
  EXPECT_TRUE(result) << result.error();
}

// Base64url carries 6 bits per character, so 32 bytes (256 bits) need 43 characters without
// padding. regex_match tests the whole string, so a trailing "=" would fail.
TEST(OauthAttempt, RandomValuesAre43Base64UrlCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string value = random();
    EXPECT_TRUE(std::regex_match(value, std::regex("[A-Za-z0-9_-]{43}"))) << value;
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Only the ends are trimmed: "two words " keeps its inner space. Text that is blank or not valid
// UTF-8 gives the same result as an unset variable.
TEST(OauthAttempt, ConfiguredValuesAreTrimmedAndEmptyOnesAbsent) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> value;
  } cases[] = {
      {"  value\t\n", "value"},
      {"two words ", "two words"},
      {"\xC2\xA0value\xE2\x80\x83", "value"},  // Unicode spaces count as white space
      {" \t\r\n", std::nullopt},
      {"", std::nullopt},
      {"bad\xFFutf8", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar variable{"PELLAR_TEST_CONFIGURED_VALUE", c.raw};
    EXPECT_EQ(configured("PELLAR_TEST_CONFIGURED_VALUE"), c.value) << c.raw.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velk::provider_oauth
