#pragma once
// A release channel for tests: minisign keys made by the real minisign
// command, archives made by the real tar, and a loopback HTTPS server that
// publishes a manifest and artifacts below /statics/apps/velk-bot/.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

namespace velk::test {

inline constexpr std::string_view kManifestPath = "/statics/apps/velk-bot/stable/latest.json";

// Runs program with args, stdin and stdout from /dev/null; its exit code (-1 when it did not start).
int run_program(const std::vector<std::string>& args);

class SigningKey {
 public:
  SigningKey();  // minisign -G -W in a private folder; aborts the test on failure
  // Base64 of the public key file, as the build setting holds it.
  std::string pubkey_base64() const;
  // The key files, for tools that sign with them (scripts/sign-release).
  std::filesystem::path public_key_file() const { return dir_ / "key.pub"; }
  std::filesystem::path secret_key_file() const { return dir_ / "key.sec"; }
  // Base64 of the signature file of data; legacy picks the un-hashed "Ed" form.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:rivuzov.tar.gz") const;

 private:
  TempDir dir_;
};

// A gzip'd tar of the given files (relative path -> contents); "rivuzov" is made executable.
std::string make_archive(const std::map<std::string, std::string>& files);

// Base64 text of a file's bytes / decoded back.
std::string base64_of(const std::string& text);
std::string text_of_base64(const std::string& base64);

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();  // opens the gate so no handler waits on it

  struct Artifact {
    std::string bytes;
    bool content_length = true;
    // Sends this many bytes, then waits for release_gate() before the rest.
    std::optional<std::size_t> pause_after;
  };

  // "https://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const { return server_.url(path); }
  std::string url_for(std::string_view host, std::string_view path) const { return server_.url_for(host, path); }
  std::string manifest_url() const { return url(kManifestPath); }
  // The folder of a version's artifacts: https://.../statics/apps/velk-bot/<os>/<version>/<arch>/
  std::string artifact_url(std::string_view version, std::string_view file = "rivuzov.tar.gz") const;

  // What the manifest path answers: a status and a body.
  void set_manifest(int status, std::string body);
  // A manifest with one platform entry for the running platform.
  void publish(const std::string& version, const std::string& download_url, const std::string& signature);
  void put_artifact(const std::string& path, Artifact artifact);
  void release_gate();

  std::size_t manifest_requests() const;
  std::vector<TestRequest> requests() const { return server_.requests(); }

 private:
  void handle(const TestRequest& request, TestResponder& responder);
  mutable std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
  int manifest_status_ = 204;
  std::string manifest_body_;
  std::map<std::string, Artifact, std::less<>> artifacts_;
  std::atomic<std::size_t> manifest_requests_{0};
  TlsServer server_;  // last: stopped before the state its handler reads
};

}  // namespace velk::test
