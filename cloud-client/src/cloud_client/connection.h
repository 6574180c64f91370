#pragma once
// What the shell remembers about its one cloud deployment, and the managed
// state of the current connection.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/build_settings.h"
#include "velk/base/guarded.h"
#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/base/url.h"

namespace rivuzov::cloud_client {

inline constexpr std::string_view kIdentityFileName = "cloud-deployment.json";
inline constexpr std::string_view kTestDeploymentVariable = "VELK_TEST_DEPLOYMENT_URL";
// Test builds: a bundle identifier of its own, so parallel test runs neither
// share folders nor take each other for a second launch.
inline constexpr std::string_view kTestBundleIdVariable = "VELK_TEST_BUNDLE_ID";
// Test builds: a release channel of the test's own, since test builds carry
// no "updater" entry of their own.
inline constexpr std::string_view kTestUpdaterEndpointVariable = "VELK_TEST_UPDATER_ENDPOINT";
inline constexpr std::string_view kTestUpdaterPubkeyVariable = "VELK_TEST_UPDATER_PUBKEY";
// Test builds: a file (relative paths: in the folder of the running
// executable) whose text is the version this build reports. It names a file
// in the install folder rather than carrying the version itself because an
// update re-executes with the same environment; the folder it installs brings
// its own file, the way a newer build brings its own version.
inline constexpr std::string_view kTestVersionFileVariable = "VELK_TEST_VERSION_FILE";
// Test builds: the model providers' sign-in hosts, so a test's own
// authorization server on an ephemeral port can stand in for Google and xAI.
inline constexpr std::string_view kTestGoogleAccountsOriginVariable = "VELK_TEST_GOOGLE_ACCOUNTS_ORIGIN";
inline constexpr std::string_view kTestGoogleTokenOriginVariable = "VELK_TEST_GOOGLE_TOKEN_ORIGIN";
inline constexpr std::string_view kTestXaiAuthOriginVariable = "VELK_TEST_XAI_AUTH_ORIGIN";
inline constexpr std::string_view kTestXaiAccountsHostVariable = "VELK_TEST_XAI_ACCOUNTS_HOST";

// A web-view data-store identifier.
using Identity = std::array<std::uint8_t, 16>;

Identity random_identity();

struct StoredConnection {
  std::string origin;         // the deployment URL it was stored for
  std::string deployment_id;  // "deploymentId" of the last successful handshake
  Identity profile{};         // data store of the cloud window
  bool operator==(const StoredConnection&) const = default;
};

// The compiled build settings; in test builds only, the deployment URL may be
// replaced through VELK_TEST_DEPLOYMENT_URL so tests can point at a local
// peer, and the bundle identifier through VELK_TEST_BUNDLE_ID; the updater
// endpoint, its public key, the version and the provider sign-in hosts
// through the variables above.
velk::BuildSettings effective_settings();

// Managed state of the connection, shared by every thread. The three locks are
// never held together.
struct Connection {
  explicit Connection(velk::BuildSettings build);

  const velk::BuildSettings settings;
  velk::Guarded<Identity> identity;                           // fixed once loaded
  velk::Guarded<std::optional<StoredConnection>> stored;      // as on disk
  std::atomic<std::uint64_t> page_loads{0};                   // trusted page-load events
  velk::Guarded<std::optional<std::string>> notice;           // for the connection page
  std::atomic<bool> connecting{false};
  std::atomic<bool> verified{false};
  std::atomic<bool> identity_changed{false};
};

// The service base URL: the deployment URL followed by "/".
velk::Result<velk::Url> origin(const velk::BuildSettings& settings);

// <data home>/<bundle id>/cloud-deployment.json.
velk::Result<std::filesystem::path> identity_file(const velk::BuildSettings& settings);

struct NextIdentity {
  StoredConnection connection;
  bool changed = false;
};
// The record to remember after a handshake that reported deployment_id.
NextIdentity next_identity(const std::optional<StoredConnection>& remembered,
                           std::string_view deployment_id, const Identity& identity,
                           std::string_view deployment_url);

// The identity file's format. parse gives nullopt for anything but exactly one
// object with the three keys, each once and of its type ("profile": 16
// integers from 0 to 255); other keys are ignored.
std::optional<StoredConnection> parse_stored_connection(std::string_view text);
std::string serialise(const StoredConnection& record);

// Start-up: fills identity and stored from the identity file. A missing,
// unreadable, invalid or foreign file is no error.
velk::Result<void> load_connection(Connection& connection);

enum class SaveError { no_path, failed };
// Writes the identity file atomically, then replaces stored.
std::expected<void, SaveError> save_connection(Connection& connection,
                                               const StoredConnection& record);

// The answer of `cloud_connection_info` (the notice is taken out of the state).
velk::Result<velk::OrderedJson> connection_info(Connection& connection);

// The static "/connection.json" document of the local pages.
std::string connection_json(const velk::BuildSettings& settings);

}  // namespace rivuzov::cloud_client
