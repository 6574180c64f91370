/*
 * Covers the connection state that outlives a run: which deployment was last used and which
 * browser profile belongs to it. The first tests check the pure steps on plain values: the base
 * URL, the choice of the next identity, and writing and parsing the record. StartupLoad then uses
 * real files under its own DataHome, where load_connection fills a Connection from the file and
 * save_connection updates both. The last tests check the two JSON documents built from the
 * settings and the state.
 */
#include "cloud_client/connection.h"

#include <fstream>
#include <gtest/gtest.h>

#include "cloud_client/messages.h"
#include "test_dirs.h"
#include "velk/base/files.h"

namespace rivuzov::cloud_client {
namespace {

// Has no trailing slash. Stored records are matched against exactly this text, while origin()
// returns the same address with a slash added.
constexpr std::string_view kDeployment = "https://cloud.velk.test/velk-bot/bot";

velk::BuildSettings settings() {
  velk::BuildSettings s;
  s.version = "1.0.11";
  s.deployment_url = std::string(kDeployment);
  s.bundle_id = "test.velk.cloud-client";
  return s;
}

// Consecutive bytes that wrap after 255: identity_of(250) is 250 to 255, then 0 to 9. As the bytes
// all differ, a swapped or shifted one shows up.
Identity identity_of(std::uint8_t first) {
  Identity id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Builds a JSON array of equal numbers, for example "[7,7,7]" for a count of 3. The value is an
// int, so entries that fit no byte, such as 256 or -1, can be written too.
std::string profile_text(int count, int value = 7) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

TEST(ServiceOrigin, BaseUrlAndItsRefusals) {
  auto s = settings();
  auto base = origin(s);
  ASSERT_TRUE(base);
  // The slash matters when relative paths are resolved: without it, the last segment "bot" would
  // be replaced instead of extended.
  EXPECT_EQ(base->str(), "https://cloud.velk.test/velk-bot/bot/");

  s.deployment_url = "http://cloud.velk.test/velk-bot/bot";
  EXPECT_EQ(origin(s).error(), messages::kHttpsOnly);
  // Text that does not parse has its own message, apart from that for a valid URL with the wrong
  // scheme.
  s.deployment_url = "not a url";
  EXPECT_EQ(origin(s).error(), messages::kInvalidCloudConfig);
}

TEST(NextIdentity, ChangesOnlyForAnotherRememberedDeployment) {
  const Identity current = identity_of(1);
  // Remembers a different profile from the current one, to show which of the two is kept.
  const StoredConnection same{std::string(kDeployment), "dep-1", identity_of(100)};

  auto first = next_identity(std::nullopt, "dep-1", current, kDeployment);
  EXPECT_FALSE(first.changed);
  EXPECT_EQ(first.connection, (StoredConnection{std::string(kDeployment), "dep-1", current}));

  auto unchanged = next_identity(same, "dep-1", current, kDeployment);
  EXPECT_FALSE(unchanged.changed);
  // For the same deployment the result carries the profile in use, identity_of(1), not the
  // remembered identity_of(100).
  EXPECT_EQ(unchanged.connection.profile, current);

  // One record differs only in the identifier and the other only in the origin; either difference
  // is enough for a change.
  for (const auto& remembered :
       {StoredConnection{std::string(kDeployment), "dep-0", current},
        StoredConnection{"https://other.velk.test/velk-bot/bot", "dep-1", current}}) {
    auto changed = next_identity(remembered, "dep-1", current, kDeployment);
    EXPECT_TRUE(changed.changed);
    EXPECT_EQ(changed.connection.deployment_id, "dep-1");
    EXPECT_EQ(changed.connection.origin, kDeployment);
    // A change has to bring a new profile, so that the other deployment does not go on with the
    // old one's browser data.
    EXPECT_NE(changed.connection.profile, current);
  }
}

TEST(IdentityFile, RoundTripsInItsExactFormat) {
  // The quotes in the identifier test the escaping, and the bytes from 250 up test that they are
  // written as unsigned numbers.
  StoredConnection record{std::string(kDeployment), "dep-\"1\"", identity_of(250)};
  std::string text = serialise(record);
  // The text is compared exactly, which fixes the key order and the absence of spaces.
  EXPECT_EQ(text,
            "{\"origin\":\"https://cloud.velk.test/velk-bot/bot\",\"deploymentId\":\"dep-\\\"1\\\"\","
            "\"profile\":[250,251,252,253,254,255,0,1,2,3,4,5,6,7,8,9]}");
  EXPECT_EQ(parse_stored_connection(text), record);
}

TEST(IdentityFile, AcceptsAnyKeyOrderAndIgnoresOtherKeys) {
  // The ignored "extra" object has an "origin" of its own, with a number in it. It must neither
  // replace the outer key nor count as its duplicate.
  auto parsed = parse_stored_connection(
      "{ \"profile\": " + profile_text(16, 255) +
      ", \"extra\": {\"origin\": 1}, \"deploymentId\": \"d\", \"origin\": \"o\" }\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->origin, "o");
  EXPECT_EQ(parsed->deployment_id, "d");
  // 255 is the highest value a profile entry may have; 256 is refused in the next test.
  EXPECT_EQ(parsed->profile[15], 255);
}

// After the first three texts, each one breaks a single rule: a missing or repeated key, a wrong
// type, 15 or 17 entries instead of 16, an entry outside 0 to 255, a fraction such as 1.0, or more
// text after the document.
TEST(IdentityFile, RefusesInvalidDocuments) {
  const std::string p16 = profile_text(16);
  const std::vector<std::string> invalid = {
      "",
      "not json",
      "[]",
      "{\"origin\":\"o\",\"deploymentId\":\"d\"}",
      "{\"origin\":\"o\",\"profile\":" + p16 + "}",
      "{\"deploymentId\":\"d\",\"profile\":" + p16 + "}",
      "{\"origin\":\"o\",\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":" + p16 + "}",
      "{\"origin\":1,\"deploymentId\":\"d\",\"profile\":" + p16 + "}",
      "{\"origin\":\"o\",\"deploymentId\":null,\"profile\":" + p16 + "}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":" + profile_text(15) + "}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":" + profile_text(17) + "}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":" + profile_text(16, 256) + "}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":" + profile_text(16, -1) + "}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":[1.0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":\"0123456789abcdef\"}",
      "{\"origin\":\"o\",\"deploymentId\":\"d\",\"profile\":" + p16 + "} {}",
  };
  for (const auto& text : invalid) EXPECT_FALSE(parse_stored_connection(text)) << text;
}

// Each test gets a new fixture and so a new DataHome, which starts without an identity file.
class StartupLoad : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return *identity_file(settings()); }
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load_connection reads it.
    std::ofstream(file(), std::ios::binary) << text;
  }
  testing::DataHome home;
};

TEST_F(StartupLoad, FileIsBesideTheBundleIdentifier) {
  EXPECT_EQ(file(), home.path() / "test.velk.cloud-client" / "cloud-deployment.json");
}

// None of these files is an error: loading succeeds with nothing remembered. The last record
// differs from the configured deployment only by a trailing slash and is still treated as foreign.
TEST_F(StartupLoad, MissingInvalidOrForeignFilesStartFresh) {
  for (const std::string& text :
       {std::string(), std::string("{\"origin\":"),
        serialise({"https://other.velk.test/velk-bot/bot", "d", identity_of(9)}),
        serialise({std::string(kDeployment) + "/", "d", identity_of(9)})}) {
    // The empty text means that no file is written. It has to come first, because later rounds
    // leave their file in place.
    if (!text.empty()) write(text);
    Connection connection(settings());
    ASSERT_TRUE(load_connection(connection));
    EXPECT_EQ(connection.stored.with([](auto& s) { return s; }).value(), std::nullopt) << text;
    // identity_of(9) is the profile in the foreign records, which must not be taken over along
    // with their file.
    EXPECT_NE(connection.identity.with([](auto& id) { return id; }).value(), identity_of(9));
  }
}

TEST_F(StartupLoad, RememberedProfileBecomesTheIdentity) {
  StoredConnection record{std::string(kDeployment), "dep-1", identity_of(40)};
  write(serialise(record));
  Connection connection(settings());
  ASSERT_TRUE(load_connection(connection));
  EXPECT_EQ(connection.identity.with([](auto& id) { return id; }).value(), identity_of(40));
  EXPECT_EQ(connection.stored.with([](auto& s) { return s; }).value(), record);
}

TEST_F(StartupLoad, NoDataFolderIsAnError) {
  // Both variables have to go, since the usual fallback for a missing XDG_DATA_HOME is a folder
  // below HOME.
  unsetenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  std::string saved = old_home ? old_home : "";
  unsetenv("HOME");
  Connection connection(settings());
  auto loaded = load_connection(connection);
  // Restored before the assertions, because a failed ASSERT returns at once and would leave later
  // tests without HOME.
  if (old_home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), messages::kConnectionStateUnreadable);
}

TEST_F(StartupLoad, SaveWritesTheFileAndTheState) {
  Connection connection(settings());
  StoredConnection record{std::string(kDeployment), "dep-2", identity_of(3)};
  ASSERT_TRUE(save_connection(connection, record));
  EXPECT_EQ(velk::files::read(file()).value(), serialise(record));
  EXPECT_EQ(connection.stored.with([](auto& s) { return s; }).value(), record);

  // A folder where the file should be: the write fails and the state keeps the old record.
  std::filesystem::remove(file());
  std::filesystem::create_directories(file() / "blocker");
  EXPECT_EQ(save_connection(connection, {std::string(kDeployment), "dep-3", identity_of(4)}).error(),
            SaveError::failed);
  // The file is written first and the state follows only on success, so memory does not run ahead
  // of the disk.
  EXPECT_EQ(connection.stored.with([](auto& s) { return s; }).value(), record);
}

TEST(ConnectionInfo, HandsOutTheNoticeOnce) {
  Connection connection(settings());
  (void)connection.notice.with([](auto& n) { n = std::string(messages::kPageLoadTimedOut); });
  auto first = connection_info(connection);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, velk::OrderedJson::parse(R"({"profile":"cloud-client",
      "serverOrigin":"https://cloud.velk.test/velk-bot/bot","protocolVersion":1,
      "shellVersion":"1.0.11","error":"云端页面加载未完成，请检查网络与 HTTPS 证书后重试。"})"));
  // Reading the notice also takes it out: the second answer still has the "error" key, but with
  // null.
  EXPECT_TRUE(connection_info(connection).value()["error"].is_null());
}

TEST(ConnectionJson, StaticDocument) {
  // The base path is the path of the deployment URL plus "/api", without the host: "/velk-bot/bot"
  // becomes "/velk-bot/bot/api".
  EXPECT_EQ(connection_json(settings()),
            "{\"profile\":\"cloud-client\",\"serverOrigin\":\"https://cloud.velk.test/velk-bot/bot\","
            "\"apiBasePath\":\"/velk-bot/bot/api\",\"protocolVersion\":1,"
            "\"allowLocalServices\":false,\"allowHostExecution\":false}");
}

}  // namespace
}  // namespace rivuzov::cloud_client
