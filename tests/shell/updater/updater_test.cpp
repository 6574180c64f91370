/*
 * Tests the updater from version parsing to the swap of the install folder. The version and
 * signature tests call the parsing and verifying functions directly. The check and download tests
 * run a real Updater against a ReleaseServer, with a fresh SigningKey whose public half goes into
 * the options. The install test needs no server: it hands archives to install() and compares the
 * folder before and after. Each test makes its own keys, server and folders, so none depends on
 * another having run.
 */
#include "velk/shell/updater.h"

#include <gtest/gtest.h>

#include <fstream>

#include "release_fixture.h"
#include "velk/base/files.h"

namespace {
namespace fs = std::filesystem;
namespace up = velk::shell::updater;
using velk::test::ReleaseServer;
using velk::test::SigningKey;

// Bad text is recorded as a failure and yields a default Version, so the calling test goes on.
up::Version version(std::string_view text) {
  auto v = up::parse_version(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(up::Version{});
}

// Leading zeros are refused in the three main numbers and in numeric pre-release parts, yet
// allowed in build metadata: "1.0.12-01" is bad while "1.0.0+01" has its own place in the order.
// Numeric parts compare as numbers, so beta.2 comes before beta.11, which plain text order would
// reverse. The last entry starts with 2^64 - 1, the largest value a 64-bit unsigned number holds.
TEST(UpdaterVersion, ParsesStrictlyAndOrdersTotally) {
  for (std::string_view bad : {"", "v1.0.12", "1.0", "1.0.12.1", "1.0.012", "01.0.0", "1.0.12-", "1.0.12-01",
                               "1.0.12+", "1.0.12-a..b", "1.0.12 ", "1.0.x", "1.0.12+a_b", "-1.0.0"})
    EXPECT_FALSE(up::parse_version(bad)) << bad;

  // Ascending; build metadata takes part, so no two of these compare equal.
  const std::vector<std::string_view> ordered = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",          "1.0.0+01",   "1.0.0+2",      "1.0.0+10",
      "1.0.0+10.a",  "1.0.0+a",       "1.0.1",            "1.1.0",      "2.0.0",        "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(up::compare(version(ordered[i]), version(ordered[i])), 0) << ordered[i];
    // Compares every pair, not just neighbours, and in both directions: 18 versions make 153
    // pairs. An order that holds between neighbours but is not transitive would fail here.
    for (std::size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_LT(up::compare(version(ordered[i]), version(ordered[j])), 0) << ordered[i] << " < " << ordered[j];
      EXPECT_GT(up::compare(version(ordered[j]), version(ordered[i])), 0) << ordered[j] << " > " << ordered[i];
    }
  }
}

// A higher number is not enough: pre-releases such as 2.0.0-rc.1 are held back. Build metadata
// does count, so 1.0.11+build.2 is newer than the running 1.0.11.
TEST(UpdaterVersion, OffersOnlyNewerReleases) {
  const auto running = version("1.0.11");
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"1.0.12", true},  {"1.1.0", true},         {"2.0.0", true},  {"1.0.11+build.2", true},
      {"1.0.11", false}, {"1.0.12-beta.1", false}, {"1.0.10", false}, {"2.0.0-rc.1", false},
  };
  for (auto [candidate, offered] : cases) EXPECT_EQ(up::newer_release(running, version(candidate)), offered) << candidate;
}

// Replaces line `index` of a minisign file given as Base64.
std::string with_line(const std::string& signature_base64, std::size_t index, const std::string& line) {
  std::string text = velk::test::text_of_base64(signature_base64);
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The index counts from zero, and at() throws if the file has fewer lines, so a changed file
  // layout cannot go unnoticed.
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return velk::test::base64_of(out);
}

// The span only borrows the characters, so the string must outlive its use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(UpdaterSignature, VerifiesMinisignFilesAndRefusesEveryAlteration) {
  SigningKey key, other;
  const std::string data = "the release archive\x01\x02";
  const std::string hashed = key.sign(data);
  const std::string legacy = key.sign(data, /*legacy=*/true);
  // Makes sure the two samples really differ in form. The second line starts with the algorithm's
  // two letters in Base64: "ED" for the hashed form encodes to "RU", and "Ed" for the legacy form
  // to "RW". Both searches give the same position only if those letters follow the first line
  // break directly.
  ASSERT_EQ(velk::test::text_of_base64(hashed).find("\nRU"), velk::test::text_of_base64(hashed).find('\n'));
  ASSERT_EQ(velk::test::text_of_base64(legacy).find("\nRW"), velk::test::text_of_base64(legacy).find('\n'));

  EXPECT_TRUE(up::verify_minisign(key.pubkey_base64(), hashed, bytes_of(data)));
  EXPECT_TRUE(up::verify_minisign(key.pubkey_base64(), legacy, bytes_of(data)));

  const std::string text = velk::test::text_of_base64(hashed);
  // Cuts into the last line of the signature file and encodes the rest again, so the outer Base64
  // is still valid and the refusal must come from reading the file itself.
  const std::string truncated = velk::test::base64_of(text.substr(0, text.size() - 20));
  // Each row pairs a signature with the data it is checked against. The altered trusted comment
  // leaves both the data and the main signature intact, so only the second signature in the file,
  // which covers that comment, can reveal it.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> refused = {
      {"tampered data", {hashed, data + "!"}},
      {"tampered data, legacy", {legacy, "The release archive\x01\x02"}},
      {"tampered trusted comment", {with_line(hashed, 2, "trusted comment: timestamp:1700000000\tfile:other"), data}},
      {"signature of another key", {other.sign(data), data}},
      {"truncated signature", {truncated, data}},
      {"not Base64", {"%%%", data}},
      {"empty", {"", data}},
  };
  for (const auto& [name, c] : refused)
    EXPECT_FALSE(up::verify_minisign(key.pubkey_base64(), c.first, bytes_of(c.second))) << name;

  // Well-formed Base64 is not enough; the content has to be a key file.
  EXPECT_FALSE(up::check_public_key("dGV4dA=="));
  EXPECT_TRUE(up::check_public_key(key.pubkey_base64()));
}

// The running version is fixed at 1.0.11, which the versions published in the tests are measured
// against. The default cap is 64 << 20 = 67108864 bytes, far above the archives used here.
up::Updater make_updater(const ReleaseServer& server, const SigningKey& key, std::uint64_t max_download = 64 << 20) {
  up::UpdaterOptions options;
  options.endpoint = *up::parse_endpoint(server.manifest_url());
  options.pubkey = key.pubkey_base64();
  options.running_version = "1.0.11";
  options.timeout = std::chrono::seconds(30);
  options.max_download_bytes = max_download;
  auto updater = up::Updater::build(options);
  EXPECT_TRUE(updater) << updater.error();
  return std::move(*updater);
}

TEST(UpdaterCheck, ReadsTheManifestOfTheRunningPlatform) {
  SigningKey key;
  ReleaseServer server;
  auto updater = make_updater(server, key);
  const std::string url = server.artifact_url("1.0.12");

  server.set_manifest(204, "");
  // The result has two levels: an error if the check failed, otherwise an optional release. Status
  // 204 is a successful check that finds none.
  auto none = updater.check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // The signature is only a placeholder: check() passes its text on unverified, and download() is
  // where it is tested against the key.
  server.publish("1.0.12", url, "c2ln");
  auto found = updater.check();
  ASSERT_TRUE(found && *found) << (found ? "no release" : found.error());
  EXPECT_EQ((*found)->version, "1.0.12");
  EXPECT_EQ((*found)->running_version, "1.0.11");
  EXPECT_EQ((*found)->download_url.str(), url);
  EXPECT_EQ((*found)->signature, "c2ln");
  EXPECT_EQ(server.requests().back().header("accept"), "application/json");

  // The same version and a pre-release are both valid answers, so they give an empty result and
  // not an error.
  for (auto not_newer : {"1.0.11", "1.0.12-beta.1"}) {
    server.publish(not_newer, url, "c2ln");
    auto result = updater.check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result) << not_newer;
  }

  // A manifest without an entry for the running platform is an error, unlike the 204 above. The
  // last row does have that entry, under the real platform key, but its address is relative and
  // its signature is missing.
  const std::vector<std::pair<int, std::string>> failures = {
      {500, "{}"},
      {302, ""},
      {200, "not json"},
      {200, R"({"version": 5, "platforms": {}})"},
      {200, R"({"version": "1.0.12.0", "platforms": {}})"},
      {200, R"({"version": "1.0.12", "platforms": {"darwin-aarch64": {"url": "https://a.b/c", "signature": "x"}}})"},
      {200, R"({"version": "1.0.12", "platforms": {")" + up::current_platform().key() + R"(": {"url": "relative"}}})"},
  };
  for (const auto& [status, body] : failures) {
    server.set_manifest(status, body);
    // The count must rise by exactly one, so a failed check also does not ask for the manifest a
    // second time.
    const auto before = server.manifest_requests();
    EXPECT_FALSE(updater.check()) << status << " " << body;
    EXPECT_EQ(server.manifest_requests(), before + 1) << "a redirect is never followed";
  }
}

TEST(UpdaterCheck, RefusesEndpointsAndOptionsItCannotUse) {
  for (auto bad : {"http://127.0.0.1/latest.json", "not a url", "https://u:p@host/latest.json", "https://host/l#f"})
    EXPECT_FALSE(up::parse_endpoint(bad)) << bad;
  SigningKey key;
  up::UpdaterOptions options;
  options.endpoint = *up::parse_endpoint("https://127.0.0.1/latest.json");
  options.pubkey = key.pubkey_base64();
  // One option is wrong at a time: first the version with a good key, then the key with a good
  // version, so each refusal has a single cause.
  options.running_version = "one";
  EXPECT_FALSE(up::Updater::build(options));
  options.running_version = "1.0.11";
  options.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(up::Updater::build(options));
}

struct Progressed {
  std::uint64_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  up::Progress callback() {
    // The callback holds a pointer to this object, which must therefore outlive the download. It
    // adds up n, because each call reports the bytes newly received and not the running total.
    return [this](std::size_t n, std::optional<std::uint64_t> total) {
      received += n;
      totals.push_back(total);
    };
  }
};

TEST(UpdaterDownload, ReportsProgressAndReturnsOnlyVerifiedBytes) {
  SigningKey key;
  ReleaseServer server;
  auto updater = make_updater(server, key, /*max_download=*/4u << 20);
  const std::string data(300000, 'x');
  // The platform in this path is plain text: the server looks artifacts up by the whole path, so
  // the test does not depend on the machine it runs on.
  const std::string path = "/statics/apps/velk-bot/linux/1.0.12/x86_64/";
  for (bool length : {true, false}) {
    const std::string file = length ? "with-length.tar.gz" : "chunked.tar.gz";
    ReleaseServer::Artifact artifact;
    artifact.bytes = data;
    artifact.content_length = length;
    server.put_artifact(path + file, artifact);
    up::Release release{.version = "1.0.12", .running_version = "1.0.11",
                        .download_url = *velk::Url::parse(server.url(path + file)), .signature = key.sign(data),
                        .notes = "", .pub_date = ""};
    Progressed progress;
    auto bytes = updater.download(release, progress.callback());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, data);
    EXPECT_EQ(progress.received, data.size());
    ASSERT_FALSE(progress.totals.empty());
    // Each call must carry the total: 300000 when the server sends a length, and no value when the
    // body is chunked.
    for (auto total : progress.totals) EXPECT_EQ(total, length ? std::optional<std::uint64_t>(data.size()) : std::nullopt);
    EXPECT_EQ(server.requests().back().header("accept"), "application/octet-stream");

    // A genuine signature by the right key, but for other bytes, so the transfer succeeds and the
    // verification has to refuse it. The null callback shows that progress is optional.
    release.signature = key.sign(data + "tampered");
    EXPECT_FALSE(updater.download(release, nullptr)) << file;
  }

  ReleaseServer::Artifact big;
  // 5 << 20 is 5242880 bytes, above this updater's cap of 4194304. The signature matches the data,
  // so only the size can be the reason for the refusal.
  big.bytes = std::string(5u << 20, 'y');
  server.put_artifact(path + "big.tar.gz", big);
  up::Release release{.version = "1.0.12", .running_version = "1.0.11",
                      .download_url = *velk::Url::parse(server.url(path + "big.tar.gz")),
                      .signature = key.sign(big.bytes), .notes = "", .pub_date = ""};
  EXPECT_FALSE(updater.download(release, nullptr)) << "larger than the cap";
  release.download_url = *velk::Url::parse(server.url(path + "missing.tar.gz"));
  EXPECT_FALSE(updater.download(release, nullptr)) << "404";
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Only regular files are listed, by path relative to root, so an empty folder or a changed mode
// does not show in a comparison.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = *velk::files::read(entry.path());
  return files;
}

// The iterator gives names in no fixed order. The callers expect a single name; a longer list
// would have to be sorted first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(UpdaterInstall, SwapsTheWholeFolderOrLeavesItAsItWas) {
  velk::test::TempDir dir;
  const auto install_dir = dir / "velk-bot";
  write(install_dir / "rivuzov", "old build");
  write(install_dir / "old-only.txt", "gone after the update");
  // The folder gets mode 0750 so that the last checks can tell whether the new folder took over
  // the old one's permissions.
  fs::permissions(install_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  const auto old_tree = tree(install_dir);

  const std::vector<std::pair<std::string, std::string>> broken = {
      {"not an archive", "garbage bytes"},
      {"no executable", velk::test::make_archive({{"velk-model-worker", "w"}})},
      {"truncated", velk::test::make_archive({{"rivuzov", std::string(100000, 'n')}}).substr(0, 200)},
  };
  for (const auto& [name, archive] : broken) {
    // After each refusal the old files must be unchanged and the parent folder must hold nothing
    // but velk-bot, so an unpacking folder or a set-aside copy left behind fails the test.
    EXPECT_FALSE(up::install(install_dir, archive, "rivuzov")) << name;
    EXPECT_EQ(tree(install_dir), old_tree) << name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velk-bot"}) << name << ": left-overs beside the folder";
  }

  // old-only.txt is not in this list, so the comparison of trees below also proves that files of
  // the old build are gone and not merged with the new ones.
  const std::map<std::string, std::string> new_files = {
      {"rivuzov", "new build"}, {"velk-model-worker", "worker"}, {"lib/libx.so", "library"}};
  auto installed = up::install(install_dir, velk::test::make_archive(new_files), "rivuzov");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(tree(install_dir), new_files);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"velk-bot"});
  EXPECT_EQ(fs::status(install_dir).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_NE(fs::status(install_dir / "rivuzov").permissions() & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
