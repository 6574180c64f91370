// scripts/sign-release against the real updater: what it publishes must be
// found, verified and installed by the shell's own update code, and what it
// refuses must leave no manifest behind.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_updates/cloud_updates.h"
#include "velk/shell/updater.h"
#include "velk/test/temp_dir.h"
#include "velk/test/tls_server.h"

namespace {

namespace fs = std::filesystem;
namespace updater = velk::shell::updater;

// Used both as a URL path and, without its leading slash, as a file path below the channel folder.
constexpr std::string_view kManifestPath = "/statics/apps/velk-bot/stable/latest.json";
const std::string kArchiveName = "rivuzov-1.0.12-linux-x86_64.tar.gz";

struct RunResult {
  // Stays -1 when the program could not be started, the wait failed or a signal ended it. A bare
  // "not 0" check therefore passes in those cases too, so tests of a refusal also look at err.
  int code = -1;
  std::string err;
};

// Runs a program with stdin from /dev/null; its exit code and standard error.
RunResult run(const std::vector<std::string>& args, const fs::path& scratch) {
  // argv needs writable char pointers, so the arguments are copied. The pointers stay valid
  // because copy is not changed after they are taken.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path err_file = scratch / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A file, unlike a pipe, cannot fill up and block the child while the parent only waits. Runs
  // sharing a scratch folder reuse this file, and O_TRUNC drops the text of the run before.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  RunResult result;
  // Bare names such as minisign and tar are looked up in PATH; a path with a slash is used as it
  // is. Failure comes back as the return value, not through errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_file);
  std::stringstream text;
  text << in.rdbuf();
  result.err = text.str();
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes, bool executable) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

std::string base64_of_file(const fs::path& path, const fs::path& scratch) {
  const fs::path out = scratch / "b64.txt";
  // Encodes the whole file, not just one line of it. -w0 turns off line wrapping, so the result is
  // a single line without a newline; the quotes allow spaces in the paths.
  std::string command = "base64 -w0 '" + path.string() + "' > '" + out.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_file(out);
}

fs::path source_dir() {
  // The environment variable, read at run time, wins over the path compiled in.
  const char* dir = std::getenv("VELK_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(VELK_TEST_SOURCE_DIR);
}

// Gives each test its own folder with two key pairs and a TLS server over its channel subfolder.
// sign() writes into that subfolder and the server reads files afresh for each request, so
// whatever a test publishes or replaces later is what the updater from make_updater() gets.
class ReleaseChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret half of "other" is never used. Its public half is paired with the release secret
    // key to get a signature that does not verify. -W makes keys without a password, since run()
    // gives minisign no input to read one from.
    for (const char* key : {"release", "other"}) {
      ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (dir_ / (std::string(key) + ".pub")).string(), "-s",
                     (dir_ / (std::string(key) + ".key")).string()},
                    dir_.path())
                    .code,
                0);
    }
    server_ = std::make_unique<velk::test::TlsServer>(
        [this](const velk::test::TestRequest& request, velk::test::TestResponder& responder) {
          // The leading slash has to go: appending an absolute path with / would discard dir_ and
          // "channel".
          const fs::path file = dir_ / "channel" / request.path.substr(1);
          // Refusing ".." keeps requests inside the channel folder. Folders and missing files both
          // fail is_regular_file and get a 404.
          if (request.path.find("..") != std::string::npos || !fs::is_regular_file(file))
            return responder.respond(404);
          responder.respond(200, {{"content-type", "application/octet-stream"}}, read_file(file));
        });
    const std::string url = server_->url("/");
    // Cuts the trailing slash, because the origin handed to the script must have no path.
    origin_ = url.substr(0, url.size() - 1);
  }

  // An archive of an install folder holding these files (name -> executable).
  fs::path make_archive(const std::map<std::string, bool>& files, const std::string& marker = "1.0.12") {
    const fs::path folder = dir_ / "install-src";
    // Files of an earlier call would otherwise stay in the folder. The archive itself has one
    // fixed name, so each call also replaces the previous archive.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // --directory makes tar resolve the names inside the folder, so the entries sit at the top
    // level of the archive with no folder in front.
    std::vector<std::string> args = {"tar", "--create", "--gzip", "--file", (dir_ / kArchiveName).string(),
                                     "--directory", folder.string()};
    for (const auto& [name, executable] : files) {
      // The marker ends up in each file's text, so archives with the same file names can still
      // differ in content.
      write_file(folder / name, "#!/bin/sh\necho " + name + " " + marker + "\n", executable);
      args.push_back(name);
    }
    EXPECT_EQ(run(args, dir_.path()).code, 0);
    return dir_ / kArchiveName;
  }

  // Signs with the release secret key whatever public_key says; that argument only picks the key
  // passed for verification. An empty origin means the test server's, as a default argument cannot
  // name the member origin_.
  RunResult sign(const fs::path& archive, const std::string& version, const std::string& notes,
           const std::string& public_key = "release", std::string origin = {}) {
    if (origin.empty()) origin = origin_;
    return run({(source_dir() / "scripts/sign-release").string(), "--archive", archive.string(), "--version",
                version, "--secret-key", (dir_ / "release.key").string(), "--public-key",
                (dir_ / (public_key + ".pub")).string(), "--origin", origin, "--notes", notes, "--platform",
                updater::current_platform().key(), "--out", (dir_ / "channel").string()},
               dir_.path());
  }

  fs::path manifest_file() const { return dir_ / "channel" / kManifestPath.substr(1); }

  updater::Updater make_updater() {
    updater::UpdaterOptions options;
    auto endpoint = updater::parse_endpoint(server_->url(kManifestPath));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
    // return an updater.
    EXPECT_TRUE(endpoint.has_value());
    options.endpoint = *endpoint;
    options.pubkey = base64_of_file(dir_ / "release.pub", dir_.path());
    // One patch step below the 1.0.12 the tests publish, so that release counts as newer.
    options.running_version = "1.0.11";
    auto built = updater::Updater::build(std::move(options));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return std::move(*built);
  }

  velk::test::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the server is gone before the folder it
  // reads from.
  std::unique_ptr<velk::test::TlsServer> server_;
  std::string origin_;
};

// Follows one release from signing to an installed folder; each stage works on the output of the
// one before, so a failed stage ends the test.
TEST_F(ReleaseChannel, PublishedReleaseIsFoundVerifiedAndInstalled) {
  const fs::path archive = make_archive({{"rivuzov", true}, {"velk-model-worker", true}, {"velk-redact", true}});
  // Notes that break a hand-written manifest unless every character is escaped.
  const std::string notes = "Fixes \"quoted\" C:\\path\nsecond line\ttab, 更新说明, bell\x07.";
  RunResult signed_run = sign(archive, "1.0.12", notes);
  ASSERT_EQ(signed_run.code, 0) << signed_run.err;

  const updater::Updater updater = make_updater();
  auto found = updater.check();
  ASSERT_TRUE(found.has_value()) << found.error();
  // There are two layers: the outer one holds an error when the check failed, the inner one is
  // empty when the check worked but found nothing to offer.
  ASSERT_TRUE(found->has_value()) << "the published release was not offered";
  const updater::Release& release = **found;
  EXPECT_EQ(release.version, "1.0.12");
  EXPECT_EQ(release.notes, notes);

  // The shell's channel rule accepts where the artifact was put.
  auto manifest_url = velk::Url::parse(server_->url(kManifestPath));
  ASSERT_TRUE(manifest_url.has_value());
  EXPECT_TRUE(rivuzov::cloud_updates::artifact_matches(*manifest_url, release.download_url, release.version))
      << release.download_url.str();

  auto bytes = updater.download(release, [](std::size_t, std::optional<std::uint64_t>) {});
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, read_file(archive));

  const fs::path installed = dir_ / "opt" / "rivuzov";
  fs::create_directories(installed);
  // An older shell is already in place, so the later read shows that install replaced it. The
  // worker is not there beforehand, so its presence shows that new files are added too.
  write_file(installed / "rivuzov", "#!/bin/sh\necho old\n", true);
  auto done = updater::install(installed, *bytes, "rivuzov");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(installed / "rivuzov"), "#!/bin/sh\necho rivuzov 1.0.12\n");
  EXPECT_TRUE(fs::exists(installed / "velk-model-worker"));
}

TEST_F(ReleaseChannel, RefusedReleasesLeaveNoManifest) {
  const std::map<std::string, bool> complete = {{"rivuzov", true}, {"velk-model-worker", true}};
  struct Case {
    const char* what;
    std::map<std::string, bool> files;
    std::string version;
    std::string public_key;
    std::string origin;  // empty: the server's
    std::string message;
  };
  // Each row spoils one thing and keeps the rest valid, so the expected message points at that one
  // rule. In "signed by another key", for example, archive and version are fine and only the
  // public key does not belong to the secret key.
  const std::vector<Case> cases = {
      {"no worker beside the shell", {{"rivuzov", true}}, "1.0.12", "release", "", "has no top-level velk-model-worker"},
      {"shell not executable", {{"rivuzov", false}, {"velk-model-worker", true}}, "1.0.12", "release", "",
       "rivuzov in"},
      {"pre-release", complete, "1.0.12-beta.1", "release", "", "is a pre-release"},
      {"not a version", complete, "v1.0.12", "release", "", "is not a release version"},
      {"signed by another key", complete, "1.0.12", "other", "", "does not verify"},
      {"plain http origin", complete, "1.0.12", "release", "http://127.0.0.1:1", "origin must be"},
      {"origin with a path", complete, "1.0.12", "release", "https://127.0.0.1:1/elsewhere", "origin must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts every case without a channel folder, so a manifest found afterwards could only come
    // from this run.
    fs::remove_all(dir_ / "channel");
    RunResult r = sign(make_archive(c.files), c.version, "notes", c.public_key, c.origin);
    EXPECT_NE(r.code, 0);
    // Tells the intended refusal from any other failure, such as a script that did not start.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(manifest_file()));
  }
}

// The manifest stays as signed and only the file it points to changes, so check() must still
// succeed and the refusal has to come from download().
TEST_F(ReleaseChannel, ArtifactReplacedAfterSigningIsRefusedBeforeInstall) {
  ASSERT_EQ(sign(make_archive({{"rivuzov", true}, {"velk-model-worker", true}}), "1.0.12", "").code, 0);
  // Someone with write access to the web root swaps the artifact.
  const fs::path published = dir_ / "channel/statics/apps/velk-bot/linux/1.0.12" /
                             updater::current_platform().arch / kArchiveName;
  // make_archive() rewrites the local archive, not the published copy; the copy here is what
  // changes the channel. The published file already exists, so without overwrite_existing
  // copy_file would fail.
  fs::copy_file(make_archive({{"rivuzov", true}, {"velk-model-worker", true}}, "evil"), published,
                fs::copy_options::overwrite_existing);

  const updater::Updater updater = make_updater();
  auto found = updater.check();
  // Asserted first, because a failed download says nothing about the replaced file unless a
  // release was found.
  ASSERT_TRUE(found.has_value() && found->has_value());
  auto bytes = updater.download(**found, [](std::size_t, std::optional<std::uint64_t>) {});
  EXPECT_FALSE(bytes.has_value());
}

}  // namespace
