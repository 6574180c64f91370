// Shell updates on a FakeApp configured like rivuzov, against a loopback HTTPS
// release channel whose artifacts are signed by the real minisign.
#include "cloud_updates/cloud_updates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "cloud_client/app.h"
#include "release_fixture.h"
#include "velk/base/files.h"
#include "velk/shell/testing/fake_app.h"
#include "velk/test/wait.h"

namespace {
namespace fs = std::filesystem;
namespace cu = rivuzov::cloud_updates;
using velk::Json;
using velk::test::ReleaseServer;

// The page lies below the deployment path, which is what lets a window showing it use the update
// commands.
constexpr std::string_view kDeployment = "https://cloud.velk.test/velk-bot/bot";
constexpr std::string_view kCloudPage = "https://cloud.velk.test/velk-bot/bot/chat";

// Success becomes a fixed text, so comparing with an expected message fails readably instead of
// reading an error that is not there.
template <class T>
std::string error_of(const velk::Result<T>& result) {
  return result ? std::string("(no error)") : result.error();
}

// File names and contents of the new build's archive. Plain text is enough, since the tests read
// the installed file back and never run it.
const std::map<std::string, std::string> kNewBuild = {{"rivuzov", "new build"}, {"velk-model-worker", "new worker"}};

// One complete setup per test: a signing key, a release server, a temporary install folder holding
// an old build, and the app with its update state. Tests publish a release, drive the commands
// through the app and then look at the folder, the status and the server's record.
struct Harness {
  // The clock is handed on by reference, so a test that brings its own must declare it before the
  // harness. Without an updater the endpoint and key stay unset, and the commands then answer that
  // updates are unavailable.
  explicit Harness(bool with_updater = true, velk::Clock& clock = velk::Clock::steady()) {
    settings.version = "1.0.11";
    settings.deployment_url = std::string(kDeployment);
    settings.bundle_id = "test.velk.updates";
    if (with_updater) {
      settings.updater_endpoint = server.manifest_url();
      settings.updater_pubkey = key.pubkey_base64();
    }
    auto config = rivuzov::cloud_client::app_config(settings);
    // gtest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so a failed setup throws and gtest reports the exception.
    if (!config) throw std::runtime_error(config.error());
    app = std::make_unique<velk::shell::testing::FakeApp>(std::move(*config), velk::shell::LocalPages(), clock);
    for (auto label : {"main", "business-login"}) {
      velk::shell::WindowDefinition window;
      window.label = label;
      // Windows are made on the UI thread. An empty outer result means that the call did not
      // finish within 20 seconds, and an inner false that no window was made.
      auto made = app->run_on_ui([&] { return app->create_window(window).has_value(); }, std::chrono::seconds(20));
      if (!made || !*made) throw std::runtime_error("no window");
      // Both windows show the same cloud page, so when business-login is refused later, only its
      // label can be the reason.
      app->fake_window(label)->commit(*velk::Url::parse(kCloudPage));
    }

    // old-only.txt is not part of the new build. Its absence later shows that the install replaced
    // the folder, and its presence that nothing was touched.
    write(install_dir / "rivuzov", "old build");
    write(install_dir / "old-only.txt", "old");
    auto options = cu::options_for(*app, settings);
    // The options come from the same function the app uses; only the target is redirected, so an
    // install lands in the temporary folder.
    options.install_dir = install_dir;
    options.executable = "rivuzov";
    options.platform = velk::shell::updater::current_platform();
    updates = std::make_shared<cu::CloudUpdates>(options);
    app->manage(updates);
    cu::register_update_commands(*app, settings);
  }
  ~Harness() {
    // A transfer paused halfway would keep its task pending, so the gate opens first. The app is
    // then destroyed while the server and the install folder its tasks use still exist.
    server.release_gate();
    velk::test::wait_until([&] { return app->tasks().pending() == 0; }, std::chrono::seconds(60));
    app.reset();
  }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  velk::Result<Json> call(std::string command, Json args = Json::object(), std::string_view label = "main") {
    // Two layers of failure: no answer within 90 seconds becomes "no answer", while an error from
    // the command itself is passed through unchanged.
    auto answer = app->invoke(label, std::move(command), std::move(args), std::nullopt, std::chrono::seconds(90));
    if (!answer) return velk::fail("no answer");
    return *answer;
  }
  velk::Result<Json> request(std::string locale = "en-US") {
    return call("cloud_request_shell_update", {{"locale", locale}});
  }
  std::future<velk::Result<Json>> request_async(std::string locale = "en-US") {
    // The locale is copied into the thread, but the harness is only pointed to. A future from
    // std::async waits in its destructor, so one declared after the harness is finished before the
    // harness goes.
    return std::async(std::launch::async, [this, locale] { return request(locale); });
  }
  Json status() {
    auto s = call("cloud_shell_update_status");
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Json();
  }
  // Reads the state directly, so it works whatever page the window shows, whereas status() goes
  // through the command and its checks.
  cu::Status raw_status() { return *cu::with_status(*updates, [](cu::Status& s) { return s; }); }
  // Stands in for a background check that found a release. Without a known version a request ends
  // at once, before it contacts the server.
  void set_known_version(std::optional<std::string> version) {
    ASSERT_TRUE(cu::with_status(*updates, [&](cu::Status& s) { s.version = version; }));
  }

  // Publishes version with an artifact whose served bytes, signature and transfer the test chooses.
  std::string publish(const std::string& version, const std::string& served, const std::string& signature,
                      bool content_length = true, std::optional<std::size_t> pause_after = std::nullopt) {
    const std::string url = server.artifact_url(version);
    ReleaseServer::Artifact artifact;
    artifact.bytes = served;
    artifact.content_length = content_length;
    artifact.pause_after = pause_after;
    // The artifact is in place before the manifest names it, so a check running at the same time
    // cannot be sent to a file that is not there yet. Bytes and signature are not compared here,
    // which lets tests publish pairs that do not match.
    server.put_artifact(velk::Url::parse(url)->path(), artifact);
    server.publish(version, url, signature);
    return url;
  }
  std::string publish_signed(const std::string& version, const std::string& archive, bool content_length = true,
                             std::optional<std::size_t> pause_after = std::nullopt) {
    return publish(version, archive, key.sign(archive), content_length, pause_after);
  }
  std::size_t artifact_requests() const {
    std::size_t n = 0;
    // The comparison adds one for each request that is not for the manifest, so the result counts
    // artifact downloads.
    for (const auto& r : server.requests()) n += r.path != velk::test::kManifestPath;
    return n;
  }
  std::string installed() const { return *velk::files::read(install_dir / "rivuzov"); }

  velk::test::SigningKey key;
  ReleaseServer server;
  velk::test::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  fs::path install_dir = dir / "velk-bot";
  velk::BuildSettings settings;
  std::unique_ptr<velk::shell::testing::FakeApp> app;
  std::shared_ptr<cu::CloudUpdates> updates;
};

TEST(CloudUpdatesRules, ArtifactMustLieInTheChannelFolderOfItsVersion) {
  const auto manifest = *velk::Url::parse("https://releases.velk.test/statics/apps/velk-bot/stable/latest.json");
  const velk::shell::updater::Platform linux_x64{"linux", "x86_64"};
  // The folder replaces the manifest's last two path parts: .../velk-bot/stable/latest.json
  // becomes .../velk-bot/ followed by system, version and architecture, here linux/1.0.12/x86_64/.
  const std::string folder = "https://releases.velk.test/statics/apps/velk-bot/linux/1.0.12/x86_64/";
  // Port 443 is the default for https and so counts as the same origin, while 8443 does not. The
  // ../../ case resolves to linux/1.0.11/x86_64/, the folder of another version. Exactly one plain
  // file name must follow the folder: a subfolder, an empty name, an escape such as %20 and a
  // tilde are all refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {folder + "rivuzov-1.0.12_linux.tar.gz", true},
      {"https://releases.velk.test:443/statics/apps/velk-bot/linux/1.0.12/x86_64/a", true},
      {"https://other.velk.test/statics/apps/velk-bot/linux/1.0.12/x86_64/a.tar.gz", false},
      {"https://releases.velk.test:8443/statics/apps/velk-bot/linux/1.0.12/x86_64/a.tar.gz", false},
      {"http://releases.velk.test/statics/apps/velk-bot/linux/1.0.12/x86_64/a.tar.gz", false},
      {folder + "a.tar.gz?sig=1", false},
      {folder + "a.tar.gz#f", false},
      {"https://u:p@releases.velk.test/statics/apps/velk-bot/linux/1.0.12/x86_64/a.tar.gz", false},
      {"https://releases.velk.test/statics/apps/velk-bot/linux/1.0.11/x86_64/a.tar.gz", false},
      {"https://releases.velk.test/statics/apps/velk-bot/linux/1.0.12/aarch64/a.tar.gz", false},
      {"https://releases.velk.test/statics/apps/velk-bot/mac/1.0.12/x86_64/a.tar.gz", false},
      {folder + "../../1.0.11/x86_64/a.tar.gz", false},
      {folder + "sub/a.tar.gz", false},
      {folder, false},
      {folder + "a%20b.tar.gz", false},
      {folder + "a~b", false},
  };
  for (const auto& [text, ok] : cases) {
    auto url = velk::Url::parse(text);
    // Every case must be a valid URL, so that a false below comes from the matching rule and not
    // from the parser.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(cu::artifact_matches(manifest, *url, "1.0.12", linux_x64), ok) << text;
  }
}

TEST(CloudUpdatesRules, StatusJsonAndDialogTexts) {
  cu::Status status;
  // Compared as text, so the order of the keys counts too. Unset values appear as null and are not
  // left out.
  EXPECT_EQ(velk::to_json_text(status.to_json()), R"({"version":null,"phase":"idle","downloaded":0,"total":null})");
  status.version = "1.0.12";
  status.phase = cu::Phase::downloading;
  status.downloaded = 7;
  status.total = 9;
  EXPECT_EQ(velk::to_json_text(status.to_json()),
            R"({"version":"1.0.12","phase":"downloading","downloaded":7,"total":9})");

  for (std::string_view locale : {"zh-CN", "zh", "zh-Hant-TW"}) {
    auto d = cu::confirm_dialog(locale, "1.0.11", "1.0.12");
    EXPECT_EQ(d.title, "更新 Velk Bot") << locale;
    EXPECT_EQ(d.message, "从 v1.0.11 更新到 v1.0.12。下载并验证后，应用将重启。");
    EXPECT_EQ(d.confirm_label, "更新并重启");
    EXPECT_EQ(d.cancel_label, "稍后");
  }
  // The choice depends on a lower-case "zh" at the start, so "ZH" and "Zh-CN" get English. The
  // empty string and "z" are shorter than that prefix and must fall back as well.
  for (std::string_view locale : {"ZH", "en-US", "", "z", "Zh-CN"}) {
    auto d = cu::confirm_dialog(locale, "1.0.11", "1.0.12");
    EXPECT_EQ(d.title, "Update Velk Bot") << locale;
    EXPECT_EQ(d.message, "Update from v1.0.11 to v1.0.12. The app restarts after the download is verified.");
    EXPECT_EQ(d.confirm_label, "Update and restart");
    EXPECT_EQ(d.cancel_label, "Later");
  }
}

TEST(CloudUpdatesCommands, OnlyTheCloudWindowOnATrustedPageOfABuildWithUpdates) {
  {
    Harness without(/*with_updater=*/false);
    EXPECT_EQ(without.call("cloud_shell_update_status"), velk::Result<Json>(velk::fail(std::string(cu::messages::kUnavailable))));
    EXPECT_EQ(without.request(), velk::Result<Json>(velk::fail(std::string(cu::messages::kUnavailable))));
    // A build without an updater gives an error here, which differs from a successful check that
    // found no release.
    EXPECT_FALSE(cu::check(*without.updates));
  }
  Harness h;
  EXPECT_EQ(h.status(), Json::parse(R"({"version":null,"phase":"idle","downloaded":0,"total":null})"));
  const velk::Result<Json> refused = velk::fail(std::string(cu::messages::kUnavailable));
  // The module's own checks, behind the capabilities.
  h.app->check_capabilities = false;
  // With the app's capability check switched off, the refusal can only come from the update
  // commands themselves.
  EXPECT_EQ(h.call("cloud_shell_update_status", Json::object(), "business-login"), refused);
  // Same host, but outside the deployment path. Going back to the cloud page makes the command
  // work again, so the page is judged on each call.
  h.app->fake_window("main")->commit(*velk::Url::parse("https://cloud.velk.test/elsewhere"));
  EXPECT_EQ(h.call("cloud_shell_update_status"), refused);
  EXPECT_EQ(h.request(), refused);
  h.app->fake_window("main")->commit(*velk::Url::parse(kCloudPage));
  EXPECT_TRUE(h.call("cloud_shell_update_status"));
  EXPECT_FALSE(h.call("cloud_request_shell_update", Json::object())) << "\"locale\" is required";
  // Neither the refused calls nor the status query may reach the release server.
  EXPECT_EQ(h.server.requests().size(), 0u);
}

TEST(CloudUpdatesCheck, OffersOnlyNewerReleasesInsideTheChannel) {
  Harness h;
  const std::string archive = velk::test::make_archive(kNewBuild);
  const std::string sig = h.key.sign(archive);

  // Status 204 means that there is no release: the check succeeds with an empty value, unlike the
  // 500 further down, which is an error.
  h.server.set_manifest(204, "");
  auto none = cu::check(*h.updates);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  const std::string query = h.server.requests().back().query;
  ASSERT_TRUE(query.starts_with("t=")) << query;
  // The search starts at 2, just behind "t=", and finding nothing means that only digits follow.
  EXPECT_EQ(query.find_first_not_of("0123456789", 2), std::string::npos) << query;

  h.publish("1.0.12", archive, sig);
  auto offered = cu::check(*h.updates);
  ASSERT_TRUE(offered && *offered) << (offered ? "none" : offered.error());
  EXPECT_EQ((*offered)->version, "1.0.12");

  // By semantic versioning 1.0.12-beta.1 is newer than the running 1.0.11, yet it is not offered;
  // neither is the same version again.
  for (auto version : {"1.0.12-beta.1", "1.0.11"}) {
    h.publish(version, archive, sig);
    auto result = cu::check(*h.updates);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result) << version;
  }

  // The signature fits the archive in every case, so the location alone decides: another host, a
  // query string, and the 1.0.11 folder for a release that calls itself 1.0.12.
  const std::vector<std::string> outside = {
      h.server.url_for("releases.velk.test", "/statics/apps/velk-bot/linux/1.0.12/" +
                                                 velk::shell::updater::current_platform().arch + "/rivuzov.tar.gz"),
      h.server.artifact_url("1.0.12") + "?x=1",
      h.server.artifact_url("1.0.11"),
  };
  for (const auto& url : outside) {
    h.server.publish("1.0.12", url, sig);
    EXPECT_EQ(error_of(cu::check(*h.updates)), cu::messages::kOutsideChannel) << url;
  }
  h.server.set_manifest(500, "{}");
  EXPECT_EQ(error_of(cu::check(*h.updates)), cu::messages::kCheckFailed);

  // A separate set of options is spoiled one part at a time, and each part is repaired before the
  // next, so every message has a single cause. The server still answers 500, so a check that got
  // as far as that answer would report kCheckFailed instead.
  auto broken = cu::options_for(*h.app, h.settings);
  broken.updater->endpoints = {"not a url"};
  EXPECT_EQ(error_of(cu::check(cu::CloudUpdates(broken))), cu::messages::kEndpointUnavailable);
  broken.updater->endpoints = {h.server.manifest_url()};
  broken.wall_clock_ms = [] { return std::optional<std::int64_t>(); };
  EXPECT_EQ(error_of(cu::check(cu::CloudUpdates(broken))), cu::messages::kNoCheckTime);
  broken.wall_clock_ms = nullptr;
  broken.updater->pubkey = "bm90IGEga2V5";
  EXPECT_EQ(error_of(cu::check(cu::CloudUpdates(broken))), cu::messages::kUpdaterUnavailable);
}

TEST(CloudUpdatesRequest, ConfirmedUpdateDownloadsVerifiesInstallsAndRestarts) {
  Harness h;
  const std::string archive = velk::test::make_archive(kNewBuild);
  h.publish_signed("1.0.12", archive);
  cu::start(*h.app, h.updates);  // the first check runs at once
  // The request acts only on a version that is already known, so the test waits until the first
  // check has recorded it.
  ASSERT_TRUE(velk::test::wait_until([&] { return h.raw_status().version == "1.0.12"; }));

  // The answer is queued beforehand because request() does not return until the dialog has been
  // answered.
  h.app->fake_dialogs().queue_answer(true);
  auto answer = h.request("en-US");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(h.app->restart_count(), 1);
  EXPECT_EQ(h.installed(), "new build");
  // The install replaces the whole folder, so a file that only the old build had is gone.
  EXPECT_FALSE(fs::exists(h.install_dir / "old-only.txt"));
  EXPECT_EQ(h.status(), (Json{{"version", "1.0.12"}, {"phase", "restarting"}, {"downloaded", archive.size()},
                              {"total", archive.size()}}));
  ASSERT_EQ(h.app->fake_dialogs().confirms().size(), 1u);
  EXPECT_EQ(h.app->fake_dialogs().confirms()[0].parent, "main");
  EXPECT_EQ(h.app->fake_dialogs().confirms()[0].title, "Update Velk Bot");
  // The artifact download is the last request the server sees; nothing is fetched after it.
  EXPECT_EQ(h.server.requests().back().header("accept"), "application/octet-stream");

  // Restarting is not idle: a second request changes nothing.
  EXPECT_EQ(h.request(), velk::Result<Json>(Json(nullptr)));
  // FakeApp only counts restarts and the process goes on, which is what makes the phase after the
  // restart visible here.
  EXPECT_EQ(h.app->restart_count(), 1);
}

TEST(CloudUpdatesRequest, CancelWithdrawalAndUnknownVersionEndQuietly) {
  Harness h;
  h.publish_signed("1.0.12", velk::test::make_archive(kNewBuild));

  // Nothing known yet: null, no check.
  EXPECT_EQ(h.request(), velk::Result<Json>(Json(nullptr)));
  EXPECT_EQ(h.server.manifest_requests(), 0u);

  // The dialog follows the locale; cancelling leaves everything as it was.
  const std::vector<std::pair<std::string, std::string>> locales = {
      {"zh-CN", "更新 Velk Bot"}, {"zh", "更新 Velk Bot"}, {"ZH", "Update Velk Bot"},
      {"en-US", "Update Velk Bot"}, {"", "Update Velk Bot"}};
  for (const auto& [locale, title] : locales) {
    // Each round starts with a known version and an idle phase, so it reaches the dialog and tests
    // only the effect of the locale.
    h.set_known_version("1.0.12");
    h.app->fake_dialogs().queue_answer(false);
    EXPECT_EQ(h.request(locale), velk::Result<Json>(Json(nullptr))) << locale;
    EXPECT_EQ(h.app->fake_dialogs().confirms().back().title, title) << locale;
    EXPECT_EQ(h.raw_status().phase, cu::Phase::idle);
  }
  // The download starts only after consent, so five cancelled requests have fetched no artifact.
  EXPECT_EQ(h.artifact_requests(), 0u);
  EXPECT_EQ(h.installed(), "old build");

  // Withdrawn on the re-check: version forgotten, no dialog.
  const auto dialogs = h.app->fake_dialogs().confirms().size();
  h.server.set_manifest(204, "");
  // Cancelling kept the version, so this request gets as far as the re-check, where the 204 ends
  // it before a dialog opens.
  EXPECT_EQ(h.request(), velk::Result<Json>(Json(nullptr)));
  EXPECT_EQ(h.status(), Json::parse(R"({"version":null,"phase":"idle","downloaded":0,"total":null})"));
  EXPECT_EQ(h.app->fake_dialogs().confirms().size(), dialogs);

  // A failing re-check reports its message and returns to idle.
  h.set_known_version("1.0.12");
  h.server.set_manifest(500, "");
  EXPECT_EQ(h.request(), velk::Result<Json>(velk::fail(std::string(cu::messages::kCheckFailed))));
  EXPECT_EQ(h.raw_status().phase, cu::Phase::idle);
  EXPECT_EQ(h.app->restart_count(), 0);
}

TEST(CloudUpdatesRequest, ASecondRequestWhileConfirmingAnswersNull) {
  Harness h;
  h.publish_signed("1.0.12", velk::test::make_archive(kNewBuild));
  h.set_known_version("1.0.12");
  // No answer is queued, so the dialog stays open and the first request blocks; it therefore runs
  // on a thread of its own.
  auto first = h.request_async();
  ASSERT_TRUE(velk::test::wait_until([&] { return h.app->fake_dialogs().confirms().size() == 1; }));
  EXPECT_EQ(h.status()["phase"], "confirming");
  // Returns null at once because the phase is not idle. The first request keeps its dialog, and no
  // second one opens.
  EXPECT_EQ(h.request(), velk::Result<Json>(Json(nullptr)));
  EXPECT_EQ(h.app->fake_dialogs().confirms().size(), 1u);
  EXPECT_EQ(h.status()["phase"], "confirming");
  // Answering the open dialog lets the first request finish, after which get() can return.
  ASSERT_TRUE(h.app->fake_dialogs().answer_pending(false));
  EXPECT_EQ(first.get(), velk::Result<Json>(Json(nullptr)));
  EXPECT_EQ(h.status()["phase"], "idle");
}

TEST(CloudUpdatesRequest, BadSignaturesAreRefusedBeforeAnythingIsInstalled) {
  Harness h;
  velk::test::SigningKey other;
  const std::string archive = velk::test::make_archive(kNewBuild);
  const std::string good = h.key.sign(archive);
  const std::string good_text = velk::test::text_of_base64(good);
  std::string comment_changed = good_text;
  // The leading line break keeps the search from matching inside "untrusted comment: " on the
  // first line. The search text is 18 characters long, so the x lands at the start of the trusted
  // comment itself.
  comment_changed.insert(comment_changed.find("\ntrusted comment: ") + 18, "x");

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"tampered artifact", archive.substr(0, archive.size() - 1) + "!", good},
      {"tampered trusted comment", archive, velk::test::base64_of(comment_changed)},
      {"another key", archive, other.sign(archive)},
      {"truncated signature", archive, velk::test::base64_of(good_text.substr(0, good_text.size() / 2))},
  };
  for (const auto& [name, served, signature] : cases) {
    h.publish("1.0.12", served, signature);
    h.set_known_version("1.0.12");
    h.app->fake_dialogs().queue_answer(true);
    // A failed verification is reported as a failed download, before the install folder is
    // touched.
    EXPECT_EQ(h.request(), velk::Result<Json>(velk::fail(std::string(cu::messages::kDownloadFailed)))) << name;
    EXPECT_EQ(h.installed(), "old build") << name;
    EXPECT_TRUE(fs::exists(h.install_dir / "old-only.txt")) << name;
    EXPECT_EQ(h.raw_status().phase, cu::Phase::idle) << name;
  }
  EXPECT_EQ(h.app->restart_count(), 0);

  // A verified archive that is not a build of this app is not installed either.
  h.publish_signed("1.0.12", velk::test::make_archive({{"readme.txt", "no executable"}}));
  h.set_known_version("1.0.12");
  h.app->fake_dialogs().queue_answer(true);
  // Here the signature is good and the download passes, so the failure comes from the install
  // step, which finds no executable named rivuzov in the archive.
  EXPECT_EQ(h.request(), velk::Result<Json>(velk::fail(std::string(cu::messages::kInstallFailed))));
  EXPECT_EQ(h.installed(), "old build");
  EXPECT_EQ(h.raw_status().phase, cu::Phase::idle);
  EXPECT_EQ(h.app->restart_count(), 0);
}

TEST(CloudUpdatesRequest, ProgressShowsTheAnnouncedTotalOnlyWhenThereIsOne) {
  for (bool content_length : {false, true}) {
    // A successful update ends in the restarting phase, which accepts no further request, so each
    // round needs a fresh harness.
    Harness h;
    const std::string archive = velk::test::make_archive({{"rivuzov", std::string(200000, 'r')}});
    const std::size_t first_part = archive.size() / 2;
    // The server stops after half of the bytes until release_gate() is called, which holds the
    // download still while its progress is read.
    h.publish_signed("1.0.12", archive, content_length, first_part);
    h.set_known_version("1.0.12");
    h.app->fake_dialogs().queue_answer(true);
    auto answer = h.request_async();

    ASSERT_TRUE(velk::test::wait_until([&] { return h.raw_status().downloaded >= first_part; }, std::chrono::seconds(60)));
    auto midway = h.status();
    EXPECT_EQ(midway["phase"], "downloading");
    EXPECT_LT(midway["downloaded"].get<std::uint64_t>(), archive.size());
    // Without a Content-Length header the total is unknown and stays null, even after the download
    // is complete.
    EXPECT_EQ(midway["total"], content_length ? Json(archive.size()) : Json(nullptr)) << content_length;

    h.server.release_gate();
    EXPECT_EQ(answer.get(), velk::Result<Json>(Json(nullptr)));
    auto done = h.status();
    EXPECT_EQ(done["downloaded"], archive.size());
    EXPECT_EQ(done["total"], content_length ? Json(archive.size()) : Json(nullptr));
    EXPECT_EQ(h.app->restart_count(), 1);
  }
}

TEST(CloudUpdatesBackground, ChecksAtOnceThenHourlyAndOnlyRecordsWhileIdle) {
  // Declared before the harness, so it outlives the app that refers to it.
  velk::ManualClock clock;
  Harness h(/*with_updater=*/true, clock);
  const std::string archive = velk::test::make_archive(kNewBuild);
  h.publish_signed("1.0.12", archive);
  ASSERT_TRUE(cu::start_updates(*h.app));
  ASSERT_TRUE(velk::test::wait_until([&] { return h.raw_status().version == "1.0.12"; }));
  EXPECT_EQ(h.server.manifest_requests(), 1u);

  // Waiting for idle tasks first makes sure the previous check is over before the clock moves. The
  // request count then shows that the next check has begun, and the last wait that its result is
  // stored. The number passed in is the running total, which stands at 1 after the first check.
  auto hour_passes = [&](std::size_t expected_requests) {
    ASSERT_TRUE(velk::test::wait_until([&] { return h.app->tasks().pending() == 0; }));
    clock.advance(std::chrono::seconds(3600));
    ASSERT_TRUE(velk::test::wait_until([&] { return h.server.manifest_requests() == expected_requests; }));
    ASSERT_TRUE(velk::test::wait_until([&] { return h.app->tasks().pending() == 0; }));
  };

  // An update under way keeps its version.
  h.publish_signed("1.0.13", archive);
  // The hourly check still asks the server during confirmation, but 1.0.13 must not replace the
  // version the user is being asked about.
  ASSERT_TRUE(cu::with_status(*h.updates, [](cu::Status& s) { s.phase = cu::Phase::confirming; }));
  hour_passes(2);
  EXPECT_EQ(h.raw_status().version, "1.0.12");

  ASSERT_TRUE(cu::with_status(*h.updates, [](cu::Status& s) { s.phase = cu::Phase::idle; }));
  hour_passes(3);
  EXPECT_EQ(h.raw_status().version, "1.0.13");

  // A failing check changes nothing; a withdrawn release is forgotten.
  h.server.set_manifest(500, "");
  hour_passes(4);
  EXPECT_EQ(h.raw_status().version, "1.0.13");
  h.server.set_manifest(204, "");
  hour_passes(5);
  // Only an answer that there is no release clears the version; the error an hour earlier left
  // 1.0.13 in place.
  EXPECT_EQ(h.raw_status().version, std::nullopt);
}

}  // namespace
