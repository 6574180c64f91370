// Where a local model key is filed, and which jobs get it.
#include "cloud_model/model_keys.h"

#include <gtest/gtest.h>

#include "vault/vault.h"
#include "velk/test/temp_dir.h"

namespace rivuzov::cloud_model {
namespace {

namespace fs = std::filesystem;

// The service text ends in a slash and the base URL below does not. Both go into the key's tuple
// as text, so adding or dropping a slash selects another folder.
constexpr std::string_view kService = "https://cloud.velk.test/velk-bot/bot/";
constexpr std::string_view kOpenAi = "https://api.openai.com/v1";

// Dereferences the parse result unchecked, so it is only for literals known to be valid URLs.
velk::Url url(std::string_view text) { return *velk::Url::parse(text); }

TEST(ModelKeyLocation, TupleTextEscapesOnlyQuotesBackslashesAndControls) {
  // Expected text and digest written out independently of the code.
  const std::string actor = "ac\"t\\or\x01\x1f\b\f\r\n\t\xc3\xa9";
  EXPECT_EQ(key_tuple_text(kService, actor, "v1", "openai", kOpenAi),
            R"(["https://cloud.velk.test/velk-bot/bot/","ac\"t\\or\u0001\u001f\b\f\r\n\t)"
            "\xc3\xa9"
            R"(","v1","openai","https://api.openai.com/v1"])");

  auto location = model_key_location("/app", kService, actor, "v1", "openai", kOpenAi);
  ASSERT_TRUE(location);
  // The folder name is a digest of 64 hex digits, so no actor or service text shows in the path.
  // Any change to the tuple's text, even in escaping, moves the folder, and keys already stored
  // would no longer be found.
  EXPECT_EQ(location->folder,
            fs::path("/app/model-keys/9f327559efca60f767a23c9ee6cade40a98a217ae07fffa65a71f447c9827003"));
  EXPECT_EQ(location->key_name, "OPENAI_API_KEY");
  // The same tuple always gives the same folder.
  EXPECT_EQ(model_key_location("/app", kService, actor, "v1", "openai", kOpenAi), location);
}

TEST(ModelKeyLocation, OnlyTheTwoProvidersOverHttps) {
  // An empty key_name marks a pair that must be refused. Provider names match by exact case, and
  // the base URL needs its https scheme written out.
  struct Case {
    const char* provider;
    const char* base_url;
    std::optional<std::string> key_name;
  } cases[] = {
      {"openai", "https://api.openai.com/v1", "OPENAI_API_KEY"},
      {"anthropic", "https://api.anthropic.com", "ANTHROPIC_API_KEY"},
      {"OpenAI", "https://api.openai.com/v1", std::nullopt},
      {"Anthropic", "https://api.anthropic.com", std::nullopt},
      {"google", "https://generativelanguage.googleapis.com", std::nullopt},
      {"", "https://api.openai.com/v1", std::nullopt},
      {"openai", "http://api.openai.com/v1", std::nullopt},
      {"openai", "api.openai.com/v1", std::nullopt},
      {"openai", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.base_url);
    auto location = model_key_location("/app", kService, "user-1", "v1", c.provider, c.base_url);
    if (c.key_name) {
      ASSERT_TRUE(location);
      EXPECT_EQ(location->key_name, *c.key_name);
    } else {
      EXPECT_FALSE(location);
    }
  }
  // Every member of the tuple selects its own folder.
  const auto base = model_key_location("/app", kService, "user-1", "v1", "openai", kOpenAi)->folder;
  // Each line changes one member and keeps the rest. In the last the only difference is a final
  // slash, so base URLs are told apart as text, not by where they lead.
  EXPECT_NE(model_key_location("/app", "https://other.velk.test/", "user-1", "v1", "openai", kOpenAi)->folder, base);
  EXPECT_NE(model_key_location("/app", kService, "user-2", "v1", "openai", kOpenAi)->folder, base);
  EXPECT_NE(model_key_location("/app", kService, "user-1", "v2", "openai", kOpenAi)->folder, base);
  EXPECT_NE(model_key_location("/app", kService, "user-1", "v1", "openai", std::string(kOpenAi) + "/")->folder, base);
}

TEST(AddLocalKey, FindsTheKeyStoredForExactlyTheJobsTuple) {
  velk::test::TempDir app;
  auto location = model_key_location(app.path(), kService, "user-1", "v1", "openai", kOpenAi);
  ASSERT_TRUE(location);
  // Stored under the folder computed from the raw service text, while add_local_key() below starts
  // from a parsed Url. The lookup succeeds only if both yield the same text, final slash included.
  ASSERT_TRUE(velk::vault::remember(location->folder, location->key_name, "sk-local-1"));

  const velk::Json connection = {{"provider", "openai"}, {"baseUrl", kOpenAi}, {"model", "gpt"}};
  velk::Json request = {{"connection", connection}, {"messages", velk::Json::array()}};
  ASSERT_TRUE(add_local_key(app.path(), url(kService), LocalKey{"user-1", "v1"}, request));
  // The expected value is the original connection plus one field, so the comparison also catches a
  // lost or altered member. The model name takes no part in finding the key.
  velk::Json expected = connection;
  expected["apiKey"] = "sk-local-1";
  EXPECT_EQ(request["connection"], expected);
  EXPECT_EQ(request["messages"], velk::Json::array());

  // One key is in the vault, for user-1, v1, openai and the base URL without a slash. The first
  // six cases ask for a different tuple; the others have credentials already or a malformed
  // request. An apiKey of null still counts as present, so the test is for the member, not its
  // value.
  struct Case {
    const char* name;
    std::string service;
    LocalKey key;
    velk::Json request;
  } misses[] = {
      {"other version", std::string(kService), {"user-1", "v2"}, {{"connection", connection}}},
      {"other actor", std::string(kService), {"user-2", "v1"}, {{"connection", connection}}},
      {"other service", "https://other.velk.test/", {"user-1", "v1"}, {{"connection", connection}}},
      {"base URL with a final slash", std::string(kService), {"user-1", "v1"},
       {{"connection", {{"provider", "openai"}, {"baseUrl", std::string(kOpenAi) + "/"}}}}},
      {"provider with capitals", std::string(kService), {"user-1", "v1"},
       {{"connection", {{"provider", "OpenAI"}, {"baseUrl", kOpenAi}}}}},
      {"a provider with no stored key", std::string(kService), {"user-1", "v1"},
       {{"connection", {{"provider", "anthropic"}, {"baseUrl", kOpenAi}}}}},
      {"apiKey already there, even null", std::string(kService), {"user-1", "v1"},
       {{"connection", {{"provider", "openai"}, {"baseUrl", kOpenAi}, {"apiKey", nullptr}}}}},
      {"oauth already there", std::string(kService), {"user-1", "v1"},
       {{"connection", {{"provider", "openai"}, {"baseUrl", kOpenAi}, {"oauth", {{"token", "t"}}}}}}},
      {"provider not a text", std::string(kService), {"user-1", "v1"},
       {{"connection", {{"provider", 1}, {"baseUrl", kOpenAi}}}}},
      {"no baseUrl", std::string(kService), {"user-1", "v1"}, {{"connection", {{"provider", "openai"}}}}},
      {"connection not an object", std::string(kService), {"user-1", "v1"}, {{"connection", "openai"}}},
      {"no connection", std::string(kService), {"user-1", "v1"}, {{"provider", "openai"}}},
      {"request not an object", std::string(kService), {"user-1", "v1"}, velk::Json::array({connection})},
  };
  // Not const, because add_local_key() edits the request in place. The copy taken first shows that
  // a miss leaves it exactly as it was, even when it is an array.
  for (auto& c : misses) {
    SCOPED_TRACE(c.name);
    const velk::Json before = c.request;
    EXPECT_FALSE(add_local_key(app.path(), url(c.service), c.key, c.request));
    EXPECT_EQ(c.request, before);
  }
}

TEST(AddLocalKey, AnUnreadableVaultIsNoKey) {
  velk::test::TempDir app;
  auto location = model_key_location(app.path(), kService, "user-1", "v1", "anthropic", "https://api.anthropic.com");
  // A location exists for this provider and URL, so the false below comes from reading the vault
  // and not from a refused tuple.
  ASSERT_TRUE(location);
  // A directory where the secret file belongs: the vault reports a Problem.
  fs::create_directories(location->folder / ".secrets" / "ANTHROPIC_API_KEY.secret");
  velk::Json request = {{"connection", {{"provider", "anthropic"}, {"baseUrl", "https://api.anthropic.com"}}}};
  const velk::Json before = request;
  // A vault failure looks the same to the caller as a missing key: false, with the request
  // unchanged and no exception.
  EXPECT_FALSE(add_local_key(app.path(), url(kService), LocalKey{"user-1", "v1"}, request));
  EXPECT_EQ(request, before);
}

}  // namespace
}  // namespace rivuzov::cloud_model
