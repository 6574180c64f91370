#pragma once
// The user's own provider API keys, kept encrypted in the vault on this
// machine and never sent to the cloud service. Each key is filed under a folder
// derived from (service base URL, account, version, provider, base URL), so a
// job can only ever use a key stored for exactly its own tuple.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client/connection.h"
#include "cloud_model/job_protocol.h"  // LocalKey: whose key, for which version
#include "velk/base/build_settings.h"
#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/app.h"
#include "velk/shell/commands.h"

namespace rivuzov::cloud_model {

namespace messages {
inline constexpr std::string_view kInvalidModelService = "Invalid model service.";
inline constexpr std::string_view kSignInToSave = "Sign in to save desktop model keys.";
inline constexpr std::string_view kCouldNotVerifyAccount =
    "Could not verify the account for the local model key.";
inline constexpr std::string_view kAccountChanged = "The model settings account has changed.";
inline constexpr std::string_view kWindowUnavailable = "Model settings window is unavailable.";
inline constexpr std::string_view kStorageUnavailable = "Desktop key storage unavailable.";
inline constexpr std::string_view kUnsupportedProvider =
    "Use a supported desktop model provider and an HTTPS endpoint in production.";
}  // namespace messages

// The account request may take this long in all.
inline constexpr std::chrono::seconds kAccountCheckTimeout{10};

struct KeyLocation {
  std::filesystem::path folder;  // <application folder>/model-keys/<64 hex digits>
  std::string key_name;          // the vault name, "OPENAI_API_KEY" or "ANTHROPIC_API_KEY"
  bool operator==(const KeyLocation&) const = default;
};

// The compact JSON array of the tuple's texts, escaping only '"', '\\' and
// U+0000..U+001F; every other byte stands as it is. Its SHA-256 names the folder.
std::string key_tuple_text(std::string_view service, std::string_view actor, std::string_view version,
                           std::string_view provider, std::string_view base_url);

// nullopt for a provider other than exactly "openai" or "anthropic", or a base
// URL that is not an absolute https URL. `service` is the service base URL's text.
std::optional<KeyLocation> model_key_location(const std::filesystem::path& app_folder, std::string_view service,
                                              std::string_view actor, std::string_view version,
                                              std::string_view provider, std::string_view base_url);

// The per-user folder of this application for configuration: $XDG_CONFIG_HOME
// (or ~/.config) joined with the bundle identifier.
velk::Result<std::filesystem::path> application_folder(const velk::BuildSettings& settings);

// Puts the stored key for the job's tuple into request["connection"]["apiKey"].
// false (and the request untouched) when the request is not an object with a
// "connection", that connection already carries "apiKey" or "oauth" (any
// value, null too), its "provider"/"baseUrl" are not texts, the tuple is not
// supported, or no key is stored or readable. Blocks on the vault.
bool add_local_key(const std::filesystem::path& app_folder, const velk::Url& service, const LocalKey& key,
                   velk::Json& request);

// `store_model_keys` as a blocking step (off the UI thread): checks the caller
// and the signed-in account with the cloud service, then remembers each key.
// keys: ModelKeyInput objects, already checked to hold the four strings.
velk::Result<void> store_keys(velk::shell::App& app, const cloud_client::Connection& connection,
                              const velk::shell::Invocation& call, std::string_view actor,
                              const velk::Json& keys);

// The page command: arguments checked on the calling thread, the rest on the task pool.
void store_model_keys(velk::shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection,
                      const velk::shell::Invocation& call, velk::shell::Responder responder);

void register_model_key_commands(velk::shell::App& app,
                                 const std::shared_ptr<cloud_client::Connection>& connection);

}  // namespace rivuzov::cloud_model
