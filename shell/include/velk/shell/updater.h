#pragma once
// The updater facility: checks a static release manifest, downloads the
// artifact of the running platform, verifies its minisign signature and swaps
// the install folder for the archive's contents.
//
// Manifest (JSON):
//   {"version": "1.0.12", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
// "signature" is the Base64 of the whole minisign signature file of the
// artifact; the updater's public key is the Base64 of a minisign public key
// file. The artifact is a gzip-compressed tar archive of the install folder's
// contents (its members relative to the folder).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/base/url.h"

namespace velk::shell::updater {

// ---- versions ----

// A semantic version, strictly parsed ("1.0.12", "1.0.12-beta.1+build.5"; no "v").
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty: a release
  std::vector<std::string> build;  // build metadata identifiers
  std::string text;                // as parsed
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0. Semantic-version precedence, then build metadata as a tie-break
// (none before any; numeric identifiers by value, before alphanumeric ones; a
// shorter list of equal prefix first), so that only equal texts compare equal.
int compare(const Version& a, const Version& b);
// The release channel's rule: a release (no pre-release part) greater than the running version.
bool newer_release(const Version& running, const Version& candidate);

// ---- platform ----

struct Platform {
  std::string os;    // "linux"
  std::string arch;  // "x86_64"
  std::string key() const { return os + "-" + arch; }  // the manifest's platform entry
};
Platform current_platform();

// ---- signatures ----

// Verifies data against a minisign signature file (Base64 of the file's text)
// with a minisign public key file (Base64 of the file's text): the key
// identifiers must match, the signature ("ED": over BLAKE2b-512 of data,
// legacy "Ed": over data) must verify, and so must the global signature over
// the signature and its trusted comment.
Result<void> verify_minisign(std::string_view pubkey_base64, std::string_view signature_base64,
                             std::span<const std::uint8_t> data);
// Whether pubkey_base64 is a readable minisign public key file.
Result<void> check_public_key(std::string_view pubkey_base64);

// ---- the updater ----

struct Release {
  std::string version;
  std::string running_version;
  Url download_url;
  std::string signature;  // Base64 of the minisign signature file
  std::string notes;
  std::string pub_date;
};

// The manifest URL, when it is an absolute https URL without credentials or fragment.
Result<Url> parse_endpoint(std::string_view text);

struct UpdaterOptions {
  Url endpoint;  // from parse_endpoint
  std::string pubkey;
  std::string running_version;
  Platform platform = current_platform();
  std::chrono::milliseconds timeout{30000};  // each request: the manifest, the download
  // Whether candidate should be offered; default newer_release.
  std::function<bool(const Version& running, const Version& candidate)> version_rule;
  std::uint64_t max_download_bytes = 512ull << 20;
  std::size_t max_manifest_bytes = 1u << 20;
  std::string user_agent;
};

// Progress of a download: the length of each received chunk, and the length
// the server announced (none without a Content-Length).
using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Refuses an unreadable running version or public key.
  static Result<Updater> build(UpdaterOptions options);

  // The manifest: 204 is "no update"; any other status but 200, an unreadable
  // manifest, or a newer release without an entry for this platform is an error.
  Result<std::optional<Release>> check(std::stop_token stop = {}) const;
  // The artifact's bytes, returned only after their signature verified.
  Result<std::string> download(const Release& release, const Progress& progress,
                               std::stop_token stop = {}) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}
  UpdaterOptions options_;
};

// Replaces install_dir with the contents of a verified archive: the archive is
// unpacked into a fresh folder beside install_dir, which must then hold
// `required` (relative path) as an executable regular file; the two folders are
// exchanged in one rename and the old contents removed. On any failure
// install_dir is left as it was and nothing is left beside it.
Result<void> install(const std::filesystem::path& install_dir, std::string_view archive,
                     const std::filesystem::path& required);

// The folder and file name of this process's executable.
Result<std::filesystem::path> running_executable();

// Replaces this process with executable, keeping its arguments. Returns only on failure.
Result<void> relaunch(const std::filesystem::path& executable);

}  // namespace velk::shell::updater
