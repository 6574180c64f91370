/*
 * Runs the shell's commands through a fake app against a simulated cloud server and checks what
 * each one answers and leaves behind. The simulator is shared by the suite and reset before each
 * test, while each test gets a new ShellUnderTest. A test first plants a file or a simulator
 * setting where it needs one, then runs start(), which loads the state and opens the connection
 * page, and only then uses call(). Results are read from the answer, the flags of the shared
 * Connection, the window's navigations and clears, the identity file and the simulator's request
 * count.
 */
#include "cloud_client/connect.h"

#include <fstream>
#include <future>
#include <gtest/gtest.h>

#include "cloud_client/messages.h"
#include "cloud_sim.h"
#include "fixture.h"
#include "velk/base/files.h"
#include "velk/shell/commands.h"

namespace rivuzov::cloud_client {
namespace {

using rivuzov::testing::ShellUnderTest;
using rivuzov::testing::url;

class CloudCommands : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this function, so sim stays null and SetUp stops each test before
  // it can use the pointer.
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
    // The request counts in these tests are absolute (0 or 1), so requests and refusals of an
    // earlier test must not carry over.
    ASSERT_TRUE(sim->reset());
    shell = std::make_unique<ShellUnderTest>(sim->deployment());
  }
  void TearDown() override { shell.reset(); }

  // Opens the local page that later calls come from when they name no other caller. A failed
  // ASSERT in here ends start() but not the test that called it.
  void start() {
    ASSERT_TRUE(shell->setup());
    shell->window().commit(url("velk-app://localhost/"));
  }
  // Sends the command with an empty argument object, as the page given in `as`, or as the window's
  // current page when it is absent. A missing answer becomes an ordinary failure, so tests can
  // read error() without checking two layers.
  velk::Result<velk::Json> call(std::string command, std::optional<velk::Url> as = std::nullopt) {
    auto answer = shell->app->invoke("main", std::move(command), velk::Json::object(), std::move(as));
    if (!answer) return velk::fail("no answer");
    return *answer;
  }
  std::filesystem::path identity_path() const { return *identity_file(shell->settings); }
  // The profile is taken from the window's definition, so this shows what the window was really
  // opened with, not what the file says.
  Identity window_identity() { return *shell->window().definition().data_store_id; }
  std::string sign_url() const { return sim->deployment() + "/sign"; }

  static velk::test::CloudSim* sim;
  std::unique_ptr<ShellUnderTest> shell;
};
velk::test::CloudSim* CloudCommands::sim = nullptr;

TEST_F(CloudCommands, FirstConnectionKeepsTheProfileAndShowsTheSignPage) {
  start();
  // Proves that the file read further down was written by this call.
  ASSERT_FALSE(std::filesystem::exists(identity_path()));
  auto result = call("connect_cloud");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is_null());

  EXPECT_TRUE(shell->connection->verified.load());
  EXPECT_FALSE(shell->connection->connecting.load());
  EXPECT_EQ(shell->window().navigations(), std::vector<velk::Url>{url(sign_url())});
  // A first connection has nothing remembered to differ from, so the window's data is kept and its
  // current profile is what gets stored.
  EXPECT_EQ(shell->window().clear_count(), 0);
  auto stored = parse_stored_connection(velk::files::read(identity_path()).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (StoredConnection{sim->deployment(), "cloud-sim-1", window_identity()}));
}

TEST_F(CloudCommands, ARefusalIsTheAnswerAndARetryConnects) {
  start();
  ASSERT_TRUE(sim->set("handshake", {{"refuse", "shell-version"}}));
  auto refused = call("connect_cloud");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), messages::kIncompatible);
  EXPECT_FALSE(shell->connection->verified.load());
  // The flag has to drop on failure too; left set, the retry below would be turned away as a
  // second connection.
  EXPECT_FALSE(shell->connection->connecting.load());
  EXPECT_FALSE(std::filesystem::exists(identity_path()));

  ASSERT_TRUE(sim->set("handshake", {{"refuse", nullptr}}));
  EXPECT_TRUE(call("connect_cloud"));
}

TEST_F(CloudCommands, OneConnectionAtATime) {
  start();
  // Long enough for the second call to land while the first waits, even on a loaded machine.
  ASSERT_TRUE(sim->set("handshake", {{"refuse", "slow"}, {"delayMs", 6000}}));
  // call() blocks until the answer arrives, so the first connection needs its own thread. If the
  // test ends early, the future's destructor still waits for that thread, which uses this fixture.
  auto first = std::async(std::launch::async, [&] { return call("connect_cloud"); });
  const std::string path = "/velk-bot/bot/api/copilotkit/info";
  // Polls for at most 3000 x 10 ms = 30 s. Once the simulator has counted the request, the first
  // call is known to be under way, and its 6 s delay leaves time for the second.
  for (int i = 0; i < 3000 && sim->count(path) < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sim->count(path), 1);
  auto second = call("connect_cloud");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), messages::kAlreadyConnecting);
  EXPECT_TRUE(first.get());
  // The count is still 1 after both calls, so the second was refused before it sent anything.
  EXPECT_EQ(sim->count(path), 1);
  EXPECT_FALSE(shell->connection->connecting.load());
}

TEST_F(CloudCommands, AChangedIdentityIsSavedClearedAndNeedsARestart) {
  Identity old{};
  old.fill(7);
  std::filesystem::create_directories(identity_path().parent_path());
  // Must be written before start(), which loads it. The origin matches and only the deployment
  // identifier differs from the simulator's "cloud-sim-1", so that difference alone causes the
  // change.
  std::ofstream(identity_path()) << serialise({sim->deployment(), "previous-deployment", old});
  start();
  EXPECT_EQ(window_identity(), old);

  auto changed = call("connect_cloud");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), messages::kIdentityChanged);
  EXPECT_TRUE(shell->connection->identity_changed.load());
  EXPECT_FALSE(shell->connection->verified.load());
  EXPECT_TRUE(shell->window().navigations().empty());
  // Clearing the window's data is queued for the UI thread, so the queue has to run before the
  // clear is counted.
  shell->app->drain_ui();
  EXPECT_EQ(shell->window().clear_count(), 1);
  auto stored = parse_stored_connection(velk::files::read(identity_path()).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->deployment_id, "cloud-sim-1");
  EXPECT_NE(stored->profile, old);

  // After a change, further calls are refused until a restart, and without a new handshake: the
  // count below stays at 1 after three calls.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("connect_cloud").error(), messages::kRestartToSignIn);
  EXPECT_EQ(sim->count("/velk-bot/bot/api/copilotkit/info"), 1);

  // The next start uses the saved profile and connects without another change.
  shell = std::make_unique<ShellUnderTest>(sim->deployment());
  // Each ShellUnderTest holds its own DataHome, so the record saved by the first shell is written
  // again for the second, before start() reads it.
  std::filesystem::create_directories(identity_path().parent_path());
  std::ofstream(identity_path()) << serialise(*stored);
  start();
  EXPECT_EQ(window_identity(), stored->profile);
  EXPECT_TRUE(call("connect_cloud"));
}

TEST_F(CloudCommands, UnwritableIdentityFileIsAConnectionFailure) {
  start();
  // A folder with something in it cannot be replaced by a file, so the save fails although the
  // handshake succeeds. The connection then must not count as verified.
  std::filesystem::create_directories(identity_path() / "in-the-way");
  EXPECT_EQ(call("connect_cloud").error(), messages::kConnectionFailed);
  EXPECT_FALSE(shell->connection->verified.load());
}

// Two layers refuse callers: the capabilities, by command and page, and then the command itself,
// which accepts only the exact connection page. The expected message tells which layer answered.
TEST_F(CloudCommands, WhoMayCallWhat) {
  start();
  const auto cloud_page = url(sim->deployment() + "/agent");
  const auto other_path = url(sim->origin() + "/elsewhere");
  const auto local_other = url("velk-app://localhost/index.html");
  struct Case {
    std::string command;
    std::optional<velk::Url> as;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"model_auth_begin", std::nullopt, velk::shell::not_allowed_message("model_auth_begin")},
      {"connect_cloud", cloud_page, velk::shell::not_allowed_message("connect_cloud")},
      {"cloud_connection_info", cloud_page, velk::shell::not_allowed_message("cloud_connection_info")},
      {"connect_cloud", other_path, velk::shell::not_allowed_message("connect_cloud")},
      // Allowed by the capabilities (same origin), refused by the command's own check.
      {"connect_cloud", local_other, std::string(messages::kOnlyConnectionPage)},
      {"cloud_connection_info", local_other, std::string(messages::kOnlyConnectionPage)},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.as);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command << " as " << (c.as ? c.as->str() : "connection page");
  }
  EXPECT_EQ(sim->count("/velk-bot/bot/api/copilotkit/info"), 0);
}

TEST_F(CloudCommands, NamesMatchExactly) {
  start();
  // With the capabilities off, an unknown name gets as far as the command lookup and its not-found
  // message.
  shell->app->check_capabilities = false;
  // Other case, a trailing space, a mere prefix and the empty name: none may be trimmed, folded or
  // completed into a match.
  for (std::string name : {"Connect_Cloud", "connect_cloud ", "CLOUD_CONNECTION_INFO", "connect", ""}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), velk::shell::not_found_message(name)) << name;
  }
  EXPECT_TRUE(call("cloud_connection_info"));
}

TEST_F(CloudCommands, ConnectionInfoForTheConnectionPage) {
  start();
  auto info = call("cloud_connection_info");
  ASSERT_TRUE(info);
  // Compares the whole object, so an added or missing key fails too. With no notice waiting,
  // "error" is present and null.
  EXPECT_EQ(*info, (velk::Json{{"profile", "cloud-client"}, {"serverOrigin", sim->deployment()},
                               {"protocolVersion", 1}, {"shellVersion", "1.0.11"}, {"error", nullptr}}));
}

}  // namespace
}  // namespace rivuzov::cloud_client
