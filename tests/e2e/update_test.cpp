// A shell update from the cloud page to the re-executed new build: the real
// rivuzov runs from an install folder of its own, cloud-sim serves a release
// channel signed by scripts/sign-release with the real minisign, the native
// confirmation dialog is answered through its own buttons, and the shell
// downloads, verifies, swaps its folder and starts the new build in place.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

#include "flow.h"
#include "release_fixture.h"
#include "sim_suite.h"
#include "velk/base/files.h"
#include "velk/shell/updater.h"
#include "velk/test/screenshot.h"
#include "velk/test/temp_dir.h"

namespace rivuzov::e2e {
namespace {
namespace fs = std::filesystem;

// This build's version, and the next patch release.
const std::string kRunning = VELK_E2E_SHELL_VERSION;
const std::string kRelease = [] {
  auto version = velk::shell::updater::parse_version(kRunning).value();
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch + 1);
}();
const velk::shell::updater::Platform kPlatform = velk::shell::updater::current_platform();
constexpr std::string_view kVersionFile = "test-version";
constexpr auto kUpdateLimit = std::chrono::seconds(240);

constexpr const char* kStatusScript =
    "return window.__velkInvoke('cloud_shell_update_status', {})"
    ".then(v => v, e => 'rejected: ' + String(e));";

velk::Json status(const velk::Json& version, const std::string& phase, std::uint64_t downloaded = 0,
                  const velk::Json& total = nullptr) {
  return {{"version", version}, {"phase", phase}, {"downloaded", downloaded}, {"total", total}};
}

// Starts the request and leaves its outcome in a page global: it does not
// answer before the dialog is, and after a confirmed update never.
std::string request_script(const std::string& locale) {
  return "window.__velkUpdateOutcome = null;"
         "window.__velkInvoke('cloud_request_shell_update', {locale: " + js_text(locale) + "})"
         ".then(v => { window.__velkUpdateOutcome = {ok: true, value: v}; },"
         "      e => { window.__velkUpdateOutcome = {ok: false, error: String(e)}; });"
         "return true;";
}
constexpr const char* kOutcomeScript = "return window.__velkUpdateOutcome;";

void copy_program(const fs::path& from, const fs::path& into) {
  fs::copy_file(from, into / from.filename(), fs::copy_options::overwrite_existing);
  fs::permissions(into / from.filename(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& file) {
  return velk::files::read(file).value_or("<unreadable>");
}

// The X windows of that process now mapped on the display, by their titles.
std::vector<std::string> mapped_titles(pid_t pid) {
  std::vector<std::string> titles;
  std::istringstream ids(velk::test::run_command("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                                 " --name . 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    std::string title = velk::test::run_command("xdotool getwindowname " + id + " 2>/dev/null");
    while (!title.empty() && title.back() == '\n') title.pop_back();
    titles.push_back(title);
  }
  return titles;
}

bool has_title(pid_t pid, const std::string& title) {
  auto titles = mapped_titles(pid);
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

class ShellUpdate : public SimSuite {
 protected:
  // A folder laid out as the self-updating archive installs it: the shell and
  // the worker at its top.
  fs::path install_folder(const fs::path& folder) {
    fs::create_directories(folder);
    copy_program(VELK_E2E_RIVUZOV, folder);
    copy_program(VELK_E2E_WORKER, folder);
    return folder;
  }

  // Publishes folder's contents as release kRelease on cloud-sim's channel,
  // the way a release is published: tar as scripts/package does, then
  // scripts/sign-release.
  void publish(const fs::path& folder) {
    const fs::path archive = work / archive_name();
    std::vector<std::string> tar = {"tar", "--create", "--gzip", "--file", archive.string(), "--directory",
                                    folder.string()};
    for (const auto& entry : fs::directory_iterator(folder)) tar.push_back(entry.path().filename().string());
    ASSERT_EQ(velk::test::run_program(tar), 0);
    ASSERT_EQ(velk::test::run_program({VELK_E2E_SIGN_RELEASE, "--archive", archive.string(), "--version",
                                       kRelease, "--secret-key", key.secret_key_file().string(),
                                       "--public-key", key.public_key_file().string(), "--origin", sim->origin(),
                                       "--platform", kPlatform.key(), "--out", (work / "channel").string()}),
              0);
    ASSERT_TRUE(sim->set("updates", {{"folder", (work / "channel").string()}}));
  }

  // A release that never gets installed: stand-ins of the shell and the
  // worker that only satisfy the release script's checks.
  void publish_stand_ins() {
    const fs::path next = work / "next";
    fs::create_directories(next);
    for (auto name : {"rivuzov", "velk-model-worker"}) {
      write_text(next / name, "#!/bin/sh\n");
      fs::permissions(next / name, fs::perms::owner_all, fs::perm_options::replace);
    }
    publish(next);
  }

  // Where the published archive lies: on cloud-sim, and in the channel folder.
  static std::string archive_name() { return "rivuzov-" + kRelease + "-" + kPlatform.key() + ".tar.gz"; }
  static std::string artifact_path() {
    return "/statics/apps/velk-bot/" + kPlatform.os + "/" + kRelease + "/" + kPlatform.arch + "/" + archive_name();
  }
  fs::path artifact_file() const { return work / "channel" / artifact_path().substr(1); }

  // The names in the folder that holds the install folder.
  static std::vector<std::string> beside(const fs::path& installed) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed.parent_path()))
      names.push_back(entry.path().filename());
    return names;
  }

  ShellProcess launch(const fs::path& program) {
    Launch how;
    how.program = program;
    how.env = {{"VELK_TEST_UPDATER_ENDPOINT", sim->origin() + std::string(velk::test::kManifestPath)},
               {"VELK_TEST_UPDATER_PUBKEY", key.pubkey_base64()},
               {"VELK_TEST_VERSION_FILE", std::string(kVersionFile)}};
    auto shell = ShellProcess::start(folders, sim->deployment(), how);
    EXPECT_TRUE(shell) << shell.error();
    EXPECT_TRUE(shell->wait_ready(kFlowLimit));
    return std::move(*shell);
  }

  // Signed in, with the update found by the start-up check.
  void ready_for_update(const ShellProcess& shell) {
    ASSERT_TRUE(sign_in(shell, *sim));
    EXPECT_EQ(shell.eval("return window.__VELK_CLOUD_SHELL_UPDATER__;").value_or(velk::Json()), true);
    ASSERT_TRUE(page_says(shell, kStatusScript, status(kRelease, "idle")))
        << shell.eval(kStatusScript).value_or(velk::Json());
  }

  // The one native dialog once it is open.
  std::optional<velk::Json> open_dialog(const ShellProcess& shell) {
    std::optional<velk::Json> found;
    eventually([&] {
      auto answer = shell.control({{"op", "dialogs"}});
      if (!answer || (*answer)["dialogs"].size() != 1) return false;
      found = (*answer)["dialogs"][0];
      return true;
    }, kFlowLimit);
    return found;
  }

  velk::test::TempDir work;
  velk::test::SigningKey key;
};

TEST_F(ShellUpdate, AConfirmedUpdateSwapsTheFolderAndStartsTheNewBuild) {
  const fs::path installed = install_folder(work / "app" / "rivuzov");
  write_text(installed / "only-in-the-old-build", "old");
  const fs::path next = install_folder(work / "next");
  write_text(next / kVersionFile, kRelease + "\n");
  publish(next);
  const std::string artifact = artifact_path();
  const auto size = fs::file_size(artifact_file());

  auto shell = launch(installed / "rivuzov");
  ready_for_update(shell);
  const pid_t pid = shell.pid();
  ASSERT_TRUE(shell.eval(request_script("en-US")));

  auto dialog = open_dialog(shell);
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["title"], "Update Velk Bot");
  EXPECT_EQ((*dialog)["message"], "Update from v" + kRunning + " to v" + kRelease +
                                      ". The app restarts after the download is verified.");
  EXPECT_EQ((*dialog)["buttons"], velk::Json::array({"Later", "Update and restart"}));
  EXPECT_EQ((*dialog)["parent"], "main");
  EXPECT_TRUE(eventually([&] { return has_title(pid, "Update Velk Bot"); }, kFlowLimit));
  EXPECT_EQ(shell.eval(kStatusScript).value_or(velk::Json()), status(kRelease, "confirming"));
  EXPECT_EQ(sim->count(artifact), 0);

  // The download, held by cloud-sim after its first bytes, as the page sees it.
  constexpr std::uint64_t kHeld = 65536;
  ASSERT_TRUE(sim->set("updates", {{"holdAfter", kHeld}}));
  ASSERT_TRUE(shell.control({{"op", "answer-dialog"}, {"confirm", true}}));
  EXPECT_TRUE(page_says(shell, kStatusScript, status(kRelease, "downloading", kHeld, size)))
      << shell.eval(kStatusScript).value_or(velk::Json());
  auto during = shell.eval(
      "return window.__velkInvoke('cloud_request_shell_update', {locale: 'en'}).then(v => ({value: v}));");
  EXPECT_EQ(during.value_or(velk::Json()), velk::Json({{"value", nullptr}}));
  ASSERT_TRUE(sim->set("updates", {{"holdAfter", nullptr}}));

  const std::string started = "[cloud-client] started version=" + kRelease + " platform=" + kPlatform.os;
  ASSERT_TRUE(eventually([&] { return folders.log().find(started) != std::string::npos; }, kUpdateLimit));

  // The same process, now the new build, from the same path.
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(shell.pid(), pid);
  ASSERT_TRUE(shell.wait_ready(kFlowLimit));
  EXPECT_EQ(read_text(installed / kVersionFile), kRelease + "\n");
  EXPECT_FALSE(fs::exists(installed / "only-in-the-old-build"));
  EXPECT_EQ(beside(installed), std::vector<std::string>{"rivuzov"}) << "the old build or an unpacked copy was left";
  EXPECT_EQ(sim->count(artifact), 1);

  // The new build finds nothing newer than itself.
  ASSERT_TRUE(eventually([&] { return url_of(shell) == sim->deployment() + "/sign"; }, kFlowLimit));
  EXPECT_TRUE(page_says(shell, kStatusScript, status(nullptr, "idle")))
      << shell.eval(kStatusScript).value_or(velk::Json());
}

TEST_F(ShellUpdate, TheDialogSpeaksThePageLanguageAndLaterLeavesTheUpdateWaiting) {
  publish_stand_ins();

  auto shell = launch(VELK_E2E_RIVUZOV);
  ready_for_update(shell);

  struct Case {
    std::string locale, title, message;
    std::vector<std::string> buttons;
  };
  const std::string en_message = "Update from v" + kRunning + " to v" + kRelease +
                                 ". The app restarts after the download is verified.";
  const std::vector<Case> cases = {
      {"zh-CN", "更新 Velk Bot",
       "从 v" + kRunning + " 更新到 v" + kRelease + "。下载并验证后，应用将重启。",
       {"稍后", "更新并重启"}},
      // Only a lower-case "zh" picks Chinese.
      {"ZH", "Update Velk Bot", en_message, {"Later", "Update and restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_TRUE(shell.eval(request_script(c.locale)));
    auto dialog = open_dialog(shell);
    ASSERT_TRUE(dialog);
    EXPECT_EQ((*dialog)["title"], c.title);
    EXPECT_EQ((*dialog)["message"], c.message);
    EXPECT_EQ((*dialog)["buttons"], velk::Json(c.buttons));
    EXPECT_TRUE(eventually([&] { return has_title(shell.pid(), c.title); }, kFlowLimit));
    // A second request while this one waits for the user changes nothing.
    auto second = shell.eval(
        "return window.__velkInvoke('cloud_request_shell_update', {locale: 'en'}).then(v => ({value: v}));");
    EXPECT_EQ(second.value_or(velk::Json()), velk::Json({{"value", nullptr}}));
    EXPECT_EQ(shell.eval(kStatusScript).value_or(velk::Json()), status(kRelease, "confirming"));

    ASSERT_TRUE(shell.control({{"op", "answer-dialog"}, {"confirm", false}}));
    EXPECT_TRUE(page_says(shell, kOutcomeScript, {{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(shell.eval(kStatusScript).value_or(velk::Json()), status(kRelease, "idle"));
    EXPECT_TRUE(eventually([&] { return !has_title(shell.pid(), c.title); }, kFlowLimit));
    EXPECT_EQ(shell.control({{"op", "dialogs"}}).value_or(velk::Json())["dialogs"], velk::Json::array());
  }
  EXPECT_TRUE(shell.running());
  EXPECT_EQ(sim->count(artifact_path()), 0);
}

TEST_F(ShellUpdate, AnAlteredDownloadIsRefusedAndTheRunningBuildStays) {
  const fs::path installed = install_folder(work / "app" / "rivuzov");
  write_text(installed / "only-in-the-old-build", "old");
  publish_stand_ins();
  // One byte more than was signed, as a broken mirror or an attacker would serve it.
  std::ofstream(artifact_file(), std::ios::binary | std::ios::app) << 'x';
  const auto size = fs::file_size(artifact_file());

  auto shell = launch(installed / "rivuzov");
  ready_for_update(shell);
  ASSERT_TRUE(shell.eval(request_script("en-US")));
  ASSERT_TRUE(open_dialog(shell));
  ASSERT_TRUE(shell.control({{"op", "answer-dialog"}, {"confirm", true}}));

  EXPECT_TRUE(page_says(shell, kOutcomeScript,
                        {{"ok", false}, {"error", "Could not download and verify the desktop update. Try again."}}))
      << shell.eval(kOutcomeScript).value_or(velk::Json());
  // Back to idle; the download's counts keep their last values.
  EXPECT_EQ(shell.eval(kStatusScript).value_or(velk::Json()), status(kRelease, "idle", size, size));
  EXPECT_EQ(sim->count(artifact_path()), 1);
  EXPECT_TRUE(shell.running());
  EXPECT_TRUE(fs::exists(installed / "only-in-the-old-build"));
  EXPECT_FALSE(fs::exists(installed / kVersionFile));
  EXPECT_EQ(beside(installed), std::vector<std::string>{"rivuzov"});
  const std::string log = folders.log();
  EXPECT_EQ(log.find("[cloud-client] started version="), log.rfind("[cloud-client] started version="))
      << "the shell started again";
}

}  // namespace
}  // namespace rivuzov::e2e
