// The channel start and the job queue protocol against a fake cloud over HTTPS.
#include <regex>
#include <set>

#include "harness.h"

namespace rivuzov::cloud_model::testing {
namespace {

// The limit wins first: once completed reaches it, even at 0 of 0, the answer is finish. Below the
// limit the first step advances, and a later one advances only if it had calls and all of them
// settled. With 3 of 8 steps done, 2 calls and 2 settled advance, but 2 calls and 1 settled
// finish.
TEST(JobProtocol, StepCommand) {
  struct Case {
    Step step;
    std::string_view command;
  };
  const Case cases[] = {
      {{0, 8, 5, 1}, "advance"},  // the first step goes ahead whatever the calls
      {{0, 1, 0, 0}, "advance"},
      {{3, 8, 2, 2}, "advance"},  // every call of the last step settled
      {{3, 8, 2, 1}, "finish"},
      {{3, 8, 0, 0}, "finish"},   // a step without calls ends the run
      {{8, 8, 2, 2}, "finish"},
      {{2, 2, 0, 0}, "finish"},
      {{0, 0, 0, 0}, "finish"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(step_command(c.step), c.command)
        << c.step.completed << "/" << c.step.limit << " calls " << c.step.calls << " settled " << c.step.settled;
}

// Unknown keys are ignored and a null step counts as no step. A wrong type, a key in another
// letter case, or a step with a missing, negative or fractional count refuses the whole offer and
// not just that part.
TEST(JobProtocol, DecodingIsExactAboutKeysAndTypes) {
  EXPECT_TRUE(decode_offer(R"({"challenge":"a","extra":[1]})"));
  EXPECT_TRUE(decode_offer(R"({"challenge":"a","step":null})"));
  auto stepped = decode_offer(R"({"challenge":"a","step":{"completed":1,"limit":4,"calls":2,"settled":2}})");
  ASSERT_TRUE(stepped && stepped->step);
  EXPECT_EQ(stepped->step->limit, 4u);
  for (const char* bad : {R"({"Challenge":"a"})", R"({"challenge":1})", R"([])", "not json",
                          R"({"challenge":"a","step":{"completed":1,"limit":4,"calls":2}})",
                          R"({"challenge":"a","step":{"completed":-1,"limit":4,"calls":2,"settled":0}})",
                          R"({"challenge":"a","step":{"completed":1.5,"limit":4,"calls":2,"settled":0}})"})
    EXPECT_FALSE(decode_offer(bad)) << bad;

  // Optional parts may be left out, but a part that is present must be complete: a display with
  // only threadId or a localKey without version fails the job.
  auto job = decode_job(R"({"id":"j","ticket":"t","workerScope":"s","inference":{"x":1},
      "display":{"threadId":"a","runId":"b","actor":"c"},"localKey":{"actor":"u","version":"v"},"more":0})");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->worker_scope, "s");
  EXPECT_EQ(job->display->run_id, "b");
  EXPECT_FALSE(job->mcp);
  // Only endpoint and ticket are required here; the rest falls back to false, no name and null
  // arguments.
  auto mcp = decode_job(R"({"id":"j","ticket":"t","mcp":{"endpoint":"https://m/","ticket":"k"}})");
  ASSERT_TRUE(mcp && mcp->mcp);
  EXPECT_FALSE(mcp->mcp->operation_only);
  EXPECT_FALSE(mcp->mcp->name);
  EXPECT_TRUE(mcp->mcp->arguments.is_null());
  for (const char* bad : {R"({"id":"j"})", R"({"id":"j","ticket":"t","display":{"threadId":"a"}})",
                          R"({"id":"j","ticket":"t","mcp":{"endpoint":"https://m/"}})",
                          R"({"id":"j","ticket":"t","mcp":{"endpoint":"e","ticket":"k","operationOnly":"yes"}})",
                          R"({"id":"j","ticket":"t","localKey":{"actor":"u"}})"})
    EXPECT_FALSE(decode_job(bad)) << bad;
}

using ChannelStart = ChannelTest;

// A running channel holds one of 32 permits until it ends, so the 33rd start is refused at once
// and does not wait for a free one.
TEST_F(ChannelStart, ThirtyTwoChannelsAtOnceAndTheNextAfterOneEnds) {
  cloud.set_idle({204, "", 100ms});  // every channel keeps polling
  std::set<std::string> values;
  const std::regex shape("v3\\.[0-9a-f]{64}");
  for (int i = 0; i < 32; ++i) {
    auto value = start();
    ASSERT_TRUE(value) << i << ": " << value.error();
    EXPECT_TRUE(std::regex_match(*value, shape)) << *value;
    values.insert(*value);
  }
  // A set drops duplicates, so 32 entries prove that no two channels got the same value.
  EXPECT_EQ(values.size(), 32u);
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Desktop model transport is busy.");

  // One answer that is neither 204 nor an offer ends a channel.
  cloud.poll({500});
  // The permit comes back only after some channel has read the 500, so the next start must wait
  // for the count to fall to 31 or it could still be refused.
  ASSERT_TRUE(velk::test::wait_until([] { return WORKERS().in_use() == 31; }));
  EXPECT_TRUE(start());
  // From here each channel's next poll gets a 500, which lets them all end before the fixture is
  // torn down.
  cloud.set_idle({500});
  EXPECT_TRUE(all_ended());
}

// Every start here fails for a different reason, and the two checks at the end show that none of
// them kept a permit or sent a poll.
TEST_F(ChannelStart, RefusedCallersGiveThePermitBack) {
  const std::string verified_only = "Model sign-in requires the current verified secure App connection.";
  EXPECT_EQ(start_channel(env(), *connection, "other", url(cloud.page()), std::nullopt).error(), verified_only);
  EXPECT_EQ(start_channel(env(), *connection, "main", url("https://elsewhere.velk.test/"), std::nullopt).error(),
            verified_only);
  auto no_folder = env();
  no_folder.app_folder = []() -> velk::Result<std::filesystem::path> { return velk::fail("none"); };
  EXPECT_EQ(start(true, no_folder).error(), "Desktop key storage unavailable.");
  // Verification is dropped last because the folder case above needs a connection that passes.
  connection->verified = false;
  EXPECT_EQ(start().error(), verified_only);
  EXPECT_EQ(WORKERS().in_use(), 0);
  EXPECT_TRUE(cloud.polls().empty());
}

// This start takes no page argument and judges the page the window is on, which is why committing
// another address is enough to have it refused.
TEST_F(ChannelStart, BusinessChannelTakesTheWindowsPageAndHasNoBodyChannel) {
  cloud.job(mcp_job("m1", Json::array()), {{"completed", 0}, {"limit", 1}, {"calls", 0}, {"settled", 0}});
  auto value = start_business_channel(env(), *connection);
  ASSERT_TRUE(value) << value.error();
  ASSERT_TRUE(all_ended());
  // One poll means the stepped offer itself ended the channel; had polling gone on, the idle 500
  // would have made a second.
  EXPECT_EQ(cloud.polls().size(), 1u);
  EXPECT_TRUE(cloud.claims().empty());  // a stepped offer needs a body channel

  window().commit(url("https://elsewhere.velk.test/"));
  EXPECT_EQ(start_business_channel(env(), *connection).error(),
            "Model sign-in requires the current verified secure App connection.");
}

TEST_F(ChannelStart, CommandAnswersWithTheValueAndReadsOnBody) {
  auto e = env();
  app.dispatcher().add("start_model_channel", [e, this](const velk::shell::Invocation& call,
                                                        velk::shell::Responder responder) {
    start_model_channel(e, connection, call, std::move(responder));
  });
  app.check_capabilities = false;
  // The script writes a status line, one text event and a closing blank line. The event is what
  // should reach the page as a channel message.
  cloud.job(inference_job("j1", Json::array({Json{{"write", "OK\n"}},
                                             Json{{"write", R"({"type":"desktop-text","id":"m","delta":"hi"})" "\n"}},
                                             Json{{"write", "\n"}}})));
  // The object under onBody stands for a page channel, and its number 41 must come back as the id
  // on the messages sent to the page.
  auto answer = app.invoke("main", "start_model_channel", {{"onBody", {{"__velkChannel", 41}}}});
  // The answer has two layers: the outer one is empty if the command never answered, the inner one
  // holds the value or the error.
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  EXPECT_TRUE((*answer)->is_string());
  ASSERT_TRUE(velk::test::wait_until([&] { return !window().channel_messages().empty(); }));
  EXPECT_EQ(window().channel_messages()[0].channel_id, 41u);

  // An onBody of the wrong type must still be answered, with an error, so the caller is not left
  // waiting.
  auto bad = app.invoke("main", "start_model_channel", {{"onBody", "nope"}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

using JobQueue = ChannelTest;

// Both polls must carry the value that start returned, since that is how the cloud tells one
// channel from another.
TEST_F(JobQueue, PollsCarryTheChannelAndTheLongPollPreference) {
  cloud.poll({204});
  auto value = start();
  ASSERT_TRUE(value);
  ASSERT_TRUE(all_ended());
  auto polls = cloud.polls();
  ASSERT_EQ(polls.size(), 2u);  // 204 goes straight on; the 500 ends it
  for (const auto& p : polls) {
    EXPECT_EQ(p.header("cookie"), kCookie);
    EXPECT_EQ(p.header("x-velk-model-channel"), *value);
    EXPECT_EQ(p.header("prefer"), "wait=5");
    EXPECT_TRUE(p.body.empty());
  }
}

// A 404 is forgiven only while no poll has succeeded. The two before the 204 are retried, the one
// after it ends the channel, so four of the five scripted replies are used.
TEST_F(JobQueue, EarlyNotFoundIsRetriedLaterNotFoundEnds) {
  cloud.poll({404});
  cloud.poll({404});
  cloud.poll({204});
  cloud.poll({404});
  cloud.poll({204});  // never reached
  auto e = env();
  e.clock = &channel_clock;
  ASSERT_TRUE(start(true, e));
  // Each early 404 waits 200 ms on the channel's clock.
  for (int sleeps = 1; sleeps <= 2; ++sleeps) {
    // Time may move only once the sleep has begun. Advancing earlier would put the deadline 200 ms
    // past the new time, and nothing would then wake the channel.
    ASSERT_TRUE(velk::test::wait_until([&] { return channel_clock.sleeps() == sleeps; }));
    channel_clock.advance(200ms);
  }
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(cloud.polls().size(), 4u);
}

// Here no poll ever succeeds. Moving the clock 3 s during the first wait passes the grace period,
// so the second 404 is final.
TEST_F(JobQueue, NotFoundAfterTheGraceEnds) {
  cloud.poll({404});
  cloud.poll({404});
  auto e = env();
  e.clock = &channel_clock;
  ASSERT_TRUE(start(true, e));
  ASSERT_TRUE(velk::test::wait_until([&] { return channel_clock.sleeps() == 1; }));
  channel_clock.advance(3s);
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(cloud.polls().size(), 2u);
}

TEST_F(JobQueue, SteppedOffers) {
  // Two of two steps done gives finish, and none of one gives advance.
  const Json finish_step = {{"completed", 2}, {"limit", 2}, {"calls", 0}, {"settled", 0}};
  const Json advance_step = {{"completed", 0}, {"limit", 1}, {"calls", 0}, {"settled", 0}};
  cloud.job(inference_job("s1", Json::array({Json{{"write", "OK\n\n"}}})), finish_step);
  cloud.job(inference_job("s2", Json::array({Json{{"write", "OK\n\n"}}})), advance_step);
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  auto claims = cloud.claims();
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].header("x-velk-step-command"), "finish");
  EXPECT_EQ(claims[0].header("x-velk-job"), "s1");
  EXPECT_EQ(claims[1].header("x-velk-step-command"), "advance");

  // Without a body channel a stepped job is never claimed.
  cloud.job(inference_job("s3", Json::array()), advance_step);
  cloud.poll({204});
  ASSERT_TRUE(start(false));
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(cloud.claims().size(), 2u);
  // The first channel polled three times, for two offers and the closing 500. The second polled
  // once: the s3 offer ended it, and the 204 behind it stays unread.
  EXPECT_EQ(cloud.polls().size(), 3u + 1u);
}

// Each of these failures is logged once and ends the channel without another poll or a result. The
// cases can share one log and cloud because the records differ and each case uses up the replies
// it queued.
TEST_F(JobQueue, ClaimOutcomes) {
  struct Case {
    Reply claim;
    std::string record;  // empty: none
  };
  const Case cases[] = {
      {{409}, "WARN [desktop-transport] claim failed status=Some(409) connect=false timeout=false"},
      {{kDropConnection}, "WARN [desktop-transport] claim failed status=None connect=false timeout=false"},
      {{200, "{\"id\":3}"}, "WARN [desktop-transport] claim-decode failed status=None connect=false timeout=false"},
      {{200, R"({"id":"other","ticket":"t"})"}, "WARN [desktop-transport] claim did not match offer"},
  };
  for (const auto& c : cases) {
    cloud.poll({200, R"({"challenge":"c1"})"});
    cloud.claim(c.claim);
    const auto polls_before = cloud.polls().size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(log.count(c.record), 1) << c.record;
    EXPECT_EQ(cloud.polls().size(), polls_before + 1) << c.record;
    EXPECT_TRUE(cloud.results().empty());
  }
}

// A 204 to a claim means the job was not granted, which is no error: the channel polls again and
// runs m1, the only job with a result.
TEST_F(JobQueue, UngrantedClaimGoesBackToPolling) {
  cloud.poll({200, R"({"challenge":"c1"})"});
  cloud.claim({204});
  cloud.job(mcp_job("m1", Json::array({Json{{"write", "OK\n\n"}}})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  ASSERT_EQ(cloud.results().size(), 1u);
  EXPECT_EQ(cloud.results()[0].path, kQueue + "result/m1");
}

TEST_F(JobQueue, SigningOutEndsTheChannelAtTheNextOffer) {
  cloud.set_idle({204, "", 50ms});
  ASSERT_TRUE(start());
  ASSERT_TRUE(velk::test::wait_until([&] { return !cloud.polls().empty(); }));
  // The cookies go before the offer is queued, so the channel cannot pick up the offer while still
  // signed in.
  window().set_cookies({});
  cloud.job(mcp_job("m1", Json::array()));
  ASSERT_TRUE(all_ended());
  EXPECT_TRUE(cloud.claims().empty());
}

TEST_F(JobQueue, LeavingTheServiceEndsTheChannel) {
  cloud.set_idle({204, "", 50ms});
  ASSERT_TRUE(start());
  window().commit(url(cloud.deployment() + "/settings/models"));  // still inside: goes on
  const auto seen = cloud.polls().size();
  // A poll may already be under way when the page changes, so the test waits for more than two
  // further ones to be sure the channel polled after the move.
  ASSERT_TRUE(velk::test::wait_until([&] { return cloud.polls().size() > seen + 2; }));
  EXPECT_EQ(WORKERS().in_use(), 1);
  window().commit(url("https://elsewhere.velk.test/"));
  EXPECT_TRUE(all_ended());
}

// The start itself succeeds, because the missing cookie is only noticed once the channel runs; it
// then ends without sending a request.
TEST_F(JobQueue, ChannelWithoutASessionCookieNeverPolls) {
  window().set_cookies({});
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  EXPECT_TRUE(cloud.polls().empty());
}

}  // namespace
}  // namespace rivuzov::cloud_model::testing
