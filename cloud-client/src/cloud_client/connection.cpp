/*
 * Keeps the link between a deployment and the web-view data store used for it, in memory and in a
 * JSON file under the user's data folder. At start-up load_connection turns the file into identity
 * and stored, or picks a random identity when there is no usable record. After each successful
 * handshake next_identity decides whether the data store may be kept, and save_connection writes
 * the result to disk before updating stored. The build settings, which test builds can override
 * from the environment, decide both the file's folder and the deployment the record must match.
 */
#include "cloud_client/connection.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud_client/handshake.h"
#include "cloud_client/messages.h"
#include "velk/base/crypto.h"
#include "velk/base/files.h"
#include "velk/build_settings_values.h"

namespace rivuzov::cloud_client {
namespace {

#if VELK_TEST_BUILD_VALUE
// Uses the first line of the file, without trailing spaces and carriage returns: "1.2.3 \r" gives
// "1.2.3". Any failure, an empty line or more than 64 bytes gives nullopt, and the caller then
// keeps the compiled version.
std::optional<std::string> test_version_override() {
  const char* name = std::getenv(kTestVersionFileVariable.data());
  if (!name || !*name) return std::nullopt;
  std::filesystem::path file = name;
  if (file.is_relative()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // Resolved against the executable's folder, not the working directory, so the result does not
    // depend on where the program was started.
    file = exe.parent_path() / file;
  }
  std::ifstream in(file);
  std::string version;
  if (!in || !std::getline(in, version)) return std::nullopt;
  while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
  if (version.empty() || version.size() > 64) return std::nullopt;
  return version;
}
#endif



// nlohmann keeps the last of duplicate keys silently; the identity file must
// refuse them, so top-level keys are counted on a SAX pass.
class TopLevelKeys : public nlohmann::json_sax<velk::Json> {
 public:
  // Stays true once set; the handlers still return true, so the pass runs on to the end of the
  // text.
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Depth 1 is the outermost object. {"a":1,"a":2} is flagged, while {"a":{"b":1,"b":2}} is not,
    // because "b" is met at depth 2.
    if (depth_ == 1 && !keys_.insert(name).second) duplicate = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays count as depth too, so keys of objects inside a top-level array are not taken for
    // top-level keys.
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  std::set<std::string> keys_;
};

bool has_duplicate_top_level_key(std::string_view text) {
  TopLevelKeys keys;
  try {
    velk::Json::sax_parse(text, &keys);
  } catch (...) {
    return true;  // unreadable: treat as invalid
  }
  return keys.duplicate;
}

// All or nothing: one element that is out of range or not an integer discards the whole profile. A
// value such as 5.0 is a float to the parser and is refused.
std::optional<Identity> parse_profile(const velk::Json& value) {
  if (!value.is_array() || value.size() != 16) return std::nullopt;
  Identity out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const auto& n = value[i];
    // Tested first because is_number_integer is also true for unsigned values; a huge unsigned
    // number read as int64 could wrap into range.
    if (n.is_number_unsigned()) {
      auto v = n.get<std::uint64_t>();
      if (v > 255) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(v);
    } else if (n.is_number_integer()) {
      auto v = n.get<std::int64_t>();
      if (v < 0 || v > 255) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

Identity random_identity() {
  auto bytes = velk::crypto::random_bytes(16);
  Identity out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// An empty environment variable counts as unset for the overrides here, apart from the updater
// key. The names are string_views over literals, so data() is null-terminated as getenv needs.
velk::BuildSettings effective_settings() {
  velk::BuildSettings settings = velk::BuildSettings::compiled();
#if VELK_TEST_BUILD_VALUE
  if (settings.test_build) {
    if (const char* url = std::getenv(kTestDeploymentVariable.data()); url && *url) {
      settings.deployment_url = url;
    }
    // This also moves the identity file, whose folder is named after the bundle identifier.
    if (const char* id = std::getenv(kTestBundleIdVariable.data()); id && *id) {
      settings.bundle_id = id;
    }
    if (const char* endpoint = std::getenv(kTestUpdaterEndpointVariable.data()); endpoint && *endpoint) {
      settings.updater_endpoint = endpoint;
      // Replaced together with the endpoint, even when the variable is missing, so the compiled
      // key is not paired with a test endpoint.
      const char* pubkey = std::getenv(kTestUpdaterPubkeyVariable.data());
      settings.updater_pubkey = pubkey ? pubkey : "";
    }
    if (auto version = test_version_override()) settings.version = *version;
    for (auto [variable, field] : {std::pair{kTestGoogleAccountsOriginVariable, &settings.google_accounts_origin},
                                   std::pair{kTestGoogleTokenOriginVariable, &settings.google_token_origin},
                                   std::pair{kTestXaiAuthOriginVariable, &settings.xai_auth_origin},
                                   std::pair{kTestXaiAccountsHostVariable, &settings.xai_accounts_host}}) {
      if (const char* value = std::getenv(variable.data()); value && *value) *field = value;
    }
  }
#endif
  return settings;
}

// The random identity makes the state usable before load_connection replaces it.
Connection::Connection(velk::BuildSettings build)
    : settings(std::move(build)), identity(random_identity()) {}

velk::Result<velk::Url> origin(const velk::BuildSettings& settings) {
  auto base = velk::Url::parse(settings.deployment_url + "/");
  if (!base) return velk::fail(std::string(messages::kInvalidCloudConfig));
  if (base->scheme() != "https") return velk::fail(std::string(messages::kHttpsOnly));
  return *base;
}

velk::Result<std::filesystem::path> identity_file(const velk::BuildSettings& settings) {
  auto data = velk::files::data_home();
  // An empty bundle identifier would drop a path level and put the file straight into the data
  // home.
  if (!data || settings.bundle_id.empty()) {
    return velk::fail(std::string(messages::kConnectionStateUnreadable));
  }
  return *data / settings.bundle_id / kIdentityFileName;
}

NextIdentity next_identity(const std::optional<StoredConnection>& remembered,
                           std::string_view deployment_id, const Identity& identity,
                           std::string_view deployment_url) {
  // No remembered record means a first connection, which is not a change and keeps the current
  // identity. A remembered id "a" answered by "b" is a change and gets a new random profile. The
  // live identity is not modified here; the new one exists only in the returned record.
  bool changed = remembered.has_value() &&
                 !(remembered->origin == deployment_url && remembered->deployment_id == deployment_id);
  return NextIdentity{
      .connection = StoredConnection{.origin = std::string(deployment_url),
                                     .deployment_id = std::string(deployment_id),
                                     .profile = changed ? random_identity() : identity},
      .changed = changed,
  };
}

std::optional<StoredConnection> parse_stored_connection(std::string_view text) {
  auto value = velk::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  // Needs the text, because duplicates are already gone from the parsed value.
  if (has_duplicate_top_level_key(text)) return std::nullopt;
  auto origin_it = value->find("origin");
  auto id_it = value->find("deploymentId");
  auto profile_it = value->find("profile");
  if (origin_it == value->end() || id_it == value->end() || profile_it == value->end()) {
    return std::nullopt;
  }
  if (!origin_it->is_string() || !id_it->is_string()) return std::nullopt;
  auto profile = parse_profile(*profile_it);
  if (!profile) return std::nullopt;
  return StoredConnection{.origin = origin_it->get<std::string>(),
                          .deployment_id = id_it->get<std::string>(),
                          .profile = *profile};
}

// Must stay readable by parse_stored_connection: the same three keys, with the profile as plain
// numbers from 0 to 255.
std::string serialise(const StoredConnection& record) {
  velk::OrderedJson out = velk::OrderedJson::object();
  out["origin"] = record.origin;
  out["deploymentId"] = record.deployment_id;
  auto profile = velk::OrderedJson::array();
  for (auto b : record.profile) profile.push_back(static_cast<unsigned>(b));
  out["profile"] = std::move(profile);
  return velk::to_json_text(out);
}

// On a first start the identity is random and stored is empty; the first successful handshake then
// saves that same identity, so the next start finds the data store again. The result is an error
// only when the path cannot be formed or a lock cannot be used.
velk::Result<void> load_connection(Connection& connection) {
  auto path = identity_file(connection.settings);
  if (!path) return velk::fail(path.error());

  std::optional<StoredConnection> remembered;
  // Reads are limited to 64 << 10, or 65536 bytes.
  if (auto text = velk::files::read(*path, /*no_follow=*/false, 64 << 10)) {
    remembered = parse_stored_connection(*text);
    if (remembered && remembered->origin != connection.settings.deployment_url) {
      // Dropping the record also gives this run a random identity, so one deployment's data store
      // is not reused for another.
      remembered.reset();  // written for another deployment
    }
  }
  Identity start = remembered ? remembered->profile : random_identity();

  auto set_identity = connection.identity.with([&](Identity& id) { id = start; });
  if (!set_identity) return velk::fail(std::string(messages::kInvalidConnectionState));
  auto set_stored = connection.stored.with([&](auto& stored) { stored = remembered; });
  if (!set_stored) return velk::fail(std::string(messages::kInvalidConnectionState));
  return {};
}

std::expected<void, SaveError> save_connection(Connection& connection,
                                               const StoredConnection& record) {
  auto path = identity_file(connection.settings);
  if (!path) return std::unexpected(SaveError::no_path);
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(SaveError::failed);
  // Disk first, memory second: if the write fails, stored still describes the file as it was.
  if (!velk::files::write_atomic(*path, serialise(record), 0644)) {
    return std::unexpected(SaveError::failed);
  }
  auto set = connection.stored.with([&](auto& stored) { stored = record; });
  if (!set) return std::unexpected(SaveError::failed);
  return {};
}

velk::Result<velk::OrderedJson> connection_info(Connection& connection) {
  // Swapped out under the lock, so each notice reaches one answer and two concurrent calls cannot
  // both report it.
  auto taken = connection.notice.with([](std::optional<std::string>& notice) {
    std::optional<std::string> out;
    out.swap(notice);
    return out;
  });
  if (!taken) return velk::fail(std::string(messages::kNoticeUnreadable));
  velk::OrderedJson out = velk::OrderedJson::object();
  out["profile"] = "cloud-client";
  out["serverOrigin"] = connection.settings.deployment_url;
  out["protocolVersion"] = kProtocolVersion;
  out["shellVersion"] = std::string(kShellVersion);
  // taken has two layers: the outer one says the lock worked, the inner one whether there was a
  // notice. Without a notice the page gets null.
  out["error"] = taken->has_value() ? velk::OrderedJson(**taken) : velk::OrderedJson(nullptr);
  return out;
}

// Depends on the settings alone and leaves the notice untouched, so it can be served repeatedly
// with the same result.
std::string connection_json(const velk::BuildSettings& settings) {
  velk::OrderedJson out = velk::OrderedJson::object();
  out["profile"] = "cloud-client";
  out["serverOrigin"] = settings.deployment_url;
  out["apiBasePath"] = "/velk-bot/bot/api";
  out["protocolVersion"] = kProtocolVersion;
  out["allowLocalServices"] = false;
  out["allowHostExecution"] = false;
  return velk::to_json_text(out);
}

}  // namespace rivuzov::cloud_client
