/*
 * Builds signed releases with the external minisign and tar commands and serves them from an
 * in-process HTTPS server. A test makes an archive, signs its bytes, stores them with
 * put_artifact() and announces them with publish(); the updater's requests then arrive in
 * handle(). The test thread and the handler share the manifest, the artifacts and the gate under
 * one mutex, which handle() lets go before it writes a response. Failures of the tools are
 * recorded as test failures and the helpers still return.
 */
#include "release_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "velk/base/crypto.h"
#include "velk/base/files.h"
#include "velk/base/json.h"
#include "velk/shell/updater.h"

extern char** environ;

namespace velk::test {
namespace fs = std::filesystem;

int run_program(const std::vector<std::string>& args) {
  // posix_spawnp takes pointers to mutable characters, so argv points into this copy, which must
  // stay unchanged until the spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stdin and stdout are redirected: a tool that asks for input reads end of file, and its
  // error messages still reach the test's stderr.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A program ended by a signal has no exit code and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
std::string read_all(const fs::path& path) {
  auto text = files::read(path);
  if (!text) ADD_FAILURE() << text.error();
  return text ? *text : std::string();
}
void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
}  // namespace

SigningKey::SigningKey() {
  // -W makes a key without a password, so that neither this call nor sign() has to prompt for one.
  int rc = run_program({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  if (rc != 0) ADD_FAILURE() << "minisign -G failed: " << rc;
}

std::string SigningKey::pubkey_base64() const { return base64_of(read_all(dir_ / "key.pub")); }

std::string SigningKey::sign(const std::string& data, bool legacy, const std::string& trusted_comment) const {
  const auto file = dir_ / "artifact";
  const auto sig = dir_ / "artifact.minisig";
  write_all(file, data);
  // Every call reuses the same two file names. Without this removal, a failed run could leave the
  // previous signature to be read as the new one.
  fs::remove(sig);
  std::vector<std::string> args = {"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  // Index 2 is just behind "-S", which gives minisign -S -l -s and so on.
  if (legacy) args.insert(args.begin() + 2, "-l");
  if (int rc = run_program(args); rc != 0) ADD_FAILURE() << "minisign -S failed: " << rc;
  return base64_of(read_all(sig));
}

std::string make_archive(const std::map<std::string, std::string>& files) {
  TempDir dir;
  // The files get a folder of their own so that out.tar.gz, written beside it, does not become
  // part of the archive.
  const auto root = dir / "root";
  fs::create_directories(root);
  for (const auto& [name, contents] : files) {
    fs::create_directories((root / name).parent_path());
    write_all(root / name, contents);
    if (name == "rivuzov") fs::permissions(root / name, fs::perms::owner_all | fs::perms::group_read, fs::perm_options::replace);
  }
  const auto out = dir / "out.tar.gz";
  if (int rc = run_program({"tar", "-czf", out.string(), "-C", root.string(), "."}); rc != 0)
    ADD_FAILURE() << "tar failed: " << rc;
  return read_all(out);
}

std::string base64_of(const std::string& text) {
  return crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string text_of_base64(const std::string& base64) {
  auto bytes = crypto::base64_decode(base64);
  // Invalid Base64 gives an empty string, the same as empty input.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

ReleaseServer::ReleaseServer()
    : server_([this](const TestRequest& request, TestResponder& responder) { handle(request, responder); }) {}

ReleaseServer::~ReleaseServer() { release_gate(); }

// With os "linux", arch "x86_64" and version "1.0.12", the default file is at
// /statics/apps/velk-bot/linux/1.0.12/x86_64/rivuzov.tar.gz.
std::string ReleaseServer::artifact_url(std::string_view version, std::string_view file) const {
  auto platform = shell::updater::current_platform();
  return url("/statics/apps/velk-bot/" + platform.os + "/" + std::string(version) + "/" + platform.arch + "/" +
             std::string(file));
}

void ReleaseServer::set_manifest(int status, std::string body) {
  std::lock_guard lock(mutex_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

// The entry for a second platform makes the updater choose by key; its address and signature are
// of no use.
void ReleaseServer::publish(const std::string& version, const std::string& download_url, const std::string& signature) {
  Json manifest = {{"version", version},
                   {"notes", "Fixes."},
                   {"pub_date", "2025-01-01T00:00:00Z"},
                   {"platforms",
                    {{shell::updater::current_platform().key(), {{"url", download_url}, {"signature", signature}}},
                     {"darwin-aarch64", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}}}}};
  set_manifest(200, to_json_text(manifest));
}

void ReleaseServer::put_artifact(const std::string& path, Artifact artifact) {
  std::lock_guard lock(mutex_);
  artifacts_[path] = std::move(artifact);
}

// Nothing closes the gate again, so artifacts requested later no longer pause either.
void ReleaseServer::release_gate() {
  std::lock_guard lock(mutex_);
  gate_open_ = true;
  gate_cv_.notify_all();
}

std::size_t ReleaseServer::manifest_requests() const { return manifest_requests_; }

void ReleaseServer::handle(const TestRequest& request, TestResponder& responder) {
  std::unique_lock lock(mutex_);
  if (request.path == kManifestPath) {
    ++manifest_requests_;
    int status = manifest_status_;
    std::string body = manifest_body_;
    lock.unlock();
    return responder.respond(status, {{"content-type", "application/json"}}, status == 204 ? "" : body);
  }
  auto found = artifacts_.find(request.path);
  if (found == artifacts_.end()) {
    lock.unlock();
    return responder.respond(404, {}, "not found");
  }
  // A copy, because the views below must stay valid once the lock is released, even if
  // put_artifact() replaces the entry.
  Artifact artifact = found->second;
  if (artifact.content_length && !artifact.pause_after) {
    lock.unlock();
    return responder.respond(200, {{"content-type", "application/octet-stream"}}, artifact.bytes);
  }
  std::string_view bytes = artifact.bytes;
  // A pause beyond the end is cut to the size: pause_after 10 on 4 bytes sends all 4, then waits,
  // with nothing left to send.
  std::size_t first = std::min(artifact.pause_after.value_or(bytes.size()), bytes.size());
  lock.unlock();
  if (artifact.content_length) {
    // The header is written by hand because it must announce the full length while the body goes
    // out in two parts.
    responder.write_raw("HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                        std::to_string(bytes.size()) + "\r\nconnection: close\r\n\r\n");
    responder.write_raw(bytes.substr(0, first));
  } else {
    responder.start(200, {{"content-type", "application/octet-stream"}});
    // Empty pieces are skipped, since a chunk of length zero marks the end of a chunked body.
    if (first > 0) responder.chunk(bytes.substr(0, first));
  }
  if (artifact.pause_after) {
    lock.lock();
    // If nobody opens the gate, the rest is sent after 60 seconds anyway, so a forgotten release
    // slows a test but does not block it for good.
    gate_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return gate_open_; });
    lock.unlock();
  }
  if (artifact.content_length) {
    responder.write_raw(bytes.substr(first));
  } else {
    if (first < bytes.size()) responder.chunk(bytes.substr(first));
    responder.finish();
  }
}

}  // namespace velk::test
