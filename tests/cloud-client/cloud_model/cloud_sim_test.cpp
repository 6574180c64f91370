// A channel against cloud-sim's job queue: jobs queued in the sim are claimed,
// run by the worker and reported; the channel ends when the page leaves.
#include "cloud_sim.h"
#include "harness.h"

namespace rivuzov::cloud_model::testing {
namespace {

// Sets up its own window, cookie and environment because the fixture in the harness is tied to the
// scripted fake cloud.
TEST(CloudSimQueue, JobsQueuedInTheSimAreRunAndReported) {
  auto sim = velk::test::CloudSim::start();
  ASSERT_TRUE(sim) << sim.error();
  // The sim must know the same token that the window's cookie carries below, or the channel's
  // requests would not belong to a session.
  ASSERT_TRUE(sim->set("session", {{"tokens", {{kCookieValue, "user-1"}}}}));

  velk::BuildSettings settings;
  settings.deployment_url = sim->deployment();
  settings.bundle_id = "test.velk.cloud-model";
  auto connection = std::make_shared<cloud_client::Connection>(settings);
  connection->verified = true;
  velk::test::TempDir folder;
  velk::shell::testing::FakeApp app;
  // The window is created on the UI thread, and the result says whether that worked within 10 s.
  ASSERT_TRUE(*app.run_on_ui(
      [&] {
        velk::shell::WindowDefinition def;
        def.label = "main";
        return app.create_window(std::move(def)).has_value();
      },
      10s));
  auto& window = *app.fake_window("main");
  const auto page = url(sim->deployment() + "/chat");
  window.commit(page);
  velk::shell::Cookie cookie;
  cookie.name = "better-auth.session_token";
  cookie.value = kCookieValue;
  cookie.domain = "127.0.0.1";
  cookie.path = "/";
  cookie.secure = true;
  window.set_cookies({cookie});

  ChannelEnvironment env;
  env.app = &app;
  // Adds a key for whatever actor the job names, so the inference job cannot fail for lack of one.
  env.add_key = [](const std::filesystem::path&, const velk::Url&, const LocalKey&, Json& inference) {
    inference["connection"]["apiKey"] = "sk-local";
    return true;
  };
  env.app_folder = [&]() -> velk::Result<std::filesystem::path> { return folder.path(); };
  auto value = start_channel(env, *connection, "main", page, velk::shell::PageChannel(3, window.channel_sink()));
  ASSERT_TRUE(value) << value.error();

  // The output is split by kind: the desktop-text line goes to the page's channel, while the done
  // line becomes the body of the reported result.
  const Json text = Json::array({Json{{"write", "OK\n"}},
                                 Json{{"write", R"({"type":"desktop-text","id":"m","delta":"hi"})" "\n"}},
                                 Json{{"write", "{\"done\":true}\n"}}, Json{{"write", "\n"}}});
  // Both jobs are queued in one update and the channel takes them in order, so m1 is reported
  // before i1.
  ASSERT_TRUE(sim->set("desktopModel", {{"jobs", Json::array({mcp_job("m1", Json::array({Json{{"write", "OK\n\n"}}})),
                                                              inference_job("i1", text)})}}));
  Json results;
  // A failed state read counts as not yet and is tried again. The sim's requests and state are
  // printed only if the wait runs out.
  ASSERT_TRUE(velk::test::wait_until([&] {
    auto state = sim->state();
    if (!state) return false;
    results = (*state)["desktopModel"]["results"];
    return results.size() == 2;
  }, 60s)) << sim->requests()->dump() << "\n" << sim->state()->dump();
  EXPECT_EQ(results[0]["id"], "m1");
  // The tool job's script writes nothing after its OK header, and it is reported with 204; the
  // inference job has a body and is reported with 200.
  EXPECT_EQ(results[0]["status"], "204");
  EXPECT_EQ(results[1]["id"], "i1");
  EXPECT_EQ(results[1]["status"], "200");
  EXPECT_EQ(results[1]["ticket"], "ticket-i1");
  EXPECT_EQ(results[1]["contentType"], "application/x-ndjson");
  EXPECT_EQ(results[1]["body"], "{\"done\":true}\n");
  ASSERT_EQ(window.channel_messages().size(), 1u);
  EXPECT_EQ(window.channel_messages()[0].message["delta"], "hi");

  window.commit(url("https://elsewhere.velk.test/"));
  // The channel reads the window and folder owned by this test, so it has to end before they go
  // out of scope.
  EXPECT_TRUE(velk::test::wait_until([] { return WORKERS().in_use() == 0; }, 60s));
}

}  // namespace
}  // namespace rivuzov::cloud_model::testing
