/*
 * Looks for a newer release on a repeating timer, reports progress to the page, and takes an
 * accepted request through dialog, download, installation and restart. Background checks and
 * requests meet in the shared Status: a check records the version that a request needs before it
 * is accepted, and the phase keeps the two from overwriting each other. Both reach the endpoint
 * through configure() and check(). The page commands pass authorize() first, and since that waits
 * for the UI thread, their work runs in pool tasks. Register the commands before starting the
 * background chain, because registration creates the state that the chain uses.
 */
#include "cloud_updates/cloud_updates.h"

#include <condition_variable>
#include <mutex>

#include "cloud_client/handshake.h"
#include "cloud_client/page_trust.h"
#include "velk/shell/commands.h"

namespace rivuzov::cloud_updates {
namespace shell = velk::shell;
namespace updater = velk::shell::updater;
namespace {

constexpr auto kWindowReadLimit = std::chrono::seconds(5);
constexpr std::string_view kChannelRoot = "/statics/apps/velk-bot/";

// The sign is tested on the raw count because the cast to milliseconds truncates toward zero: half
// a millisecond before the epoch would become 0 and look valid.
std::optional<std::int64_t> system_wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// Spelled out as ASCII ranges so that the answer does not depend on the locale. "/" and "%" are
// absent, which keeps the checked name to one path segment without escapes.
bool file_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// One text for each refusal in authorize(), so the page cannot tell a missing updater entry from a
// wrong window or page.
velk::Result<void> unavailable() { return velk::fail(std::string(messages::kUnavailable)); }

// The configured updater, its manifest URL as configured, and the URL of this
// check (with the cache-busting "t").
struct Configured {
  updater::Updater updater;
  // Kept without the "t" pair; check() compares the download URL with it.
  velk::Url manifest;
};

// Built anew for each check and again for the download, so each gets its own timestamp. Only the
// first configured endpoint is used.
velk::Result<Configured> configure(const CloudUpdates& updates) {
  const auto& config = updates.options.updater;
  if (!config || config->endpoints.empty()) return velk::fail(std::string(messages::kEndpointUnavailable));
  auto manifest = velk::Url::parse(config->endpoints.front());
  if (!manifest) return velk::fail(std::string(messages::kEndpointUnavailable));

  auto clock = updates.options.wall_clock_ms ? updates.options.wall_clock_ms : system_wall_clock_ms;
  auto now = clock();
  if (!now) return velk::fail(std::string(messages::kNoCheckTime));
  // The fragment has to go first: a pair appended after "#" would belong to the fragment and not
  // reach the server.
  const velk::Url base = manifest->without_fragment();
  const std::string pair = velk::form_encode({{"t", std::to_string(*now)}});
  // With the clock at 5000, "/m.json?c=a#top" becomes "/m.json?c=a&t=5000", and "/m.json" becomes
  // "/m.json?t=5000".
  const std::string checked = base.str() + (base.query() ? "&" : "?") + pair;
  auto endpoint = updater::parse_endpoint(checked);
  if (!endpoint) return velk::fail(std::string(messages::kEndpointUnavailable));

  updater::UpdaterOptions options;
  options.endpoint = *endpoint;
  options.pubkey = config->pubkey;
  options.running_version = updates.running_version();
  options.platform = updates.options.platform;
  options.timeout = updates.options.timeout;
  options.version_rule = updater::newer_release;
  options.max_download_bytes = updates.options.max_download_bytes;
  auto built = updater::Updater::build(std::move(options));
  if (!built) return velk::fail(std::string(messages::kUpdaterUnavailable));
  return Configured{std::move(*built), *manifest};
}

// A one-shot answer from another thread. When the last holder of the sender
// goes away without answering, the waiter gets `fallback`.
template <class T>
class OneShot {
 public:
  // Owned jointly by waiter and sender, so either side may finish first without leaving the other
  // a dangling mutex.
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    // The first value wins. The sender's destructor relies on this, since it calls set() even
    // after a real answer was sent.
    void set(T v) {
      std::lock_guard lock(mutex);
      if (value) return;
      value.emplace(std::move(v));
      ready.notify_all();
    }
  };
  class Sender {
   public:
    Sender(std::shared_ptr<State> state, T fallback) : state_(std::move(state)), fallback_(std::move(fallback)) {}
    ~Sender() { state_->set(std::move(fallback_)); }
    void send(T v) { state_->set(std::move(v)); }

   private:
    std::shared_ptr<State> state_;
    T fallback_;
  };

  explicit OneShot(T fallback)
      : state_(std::make_shared<State>()), sender_(std::make_shared<Sender>(state_, std::move(fallback))) {}
  // Hand this to the other side; drop the OneShot's own reference with it.
  std::shared_ptr<Sender> take_sender() { return std::move(sender_); }
  // Call take_sender() first: while the OneShot still holds the sender, its destructor cannot run
  // and a lost answer would block here for good. The predicate covers an answer that came before
  // the wait. The value is moved out, so wait once.
  T wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->value.has_value(); });
    return std::move(*state_->value);
  }

 private:
  // Declared before sender_ because the constructor passes it to the Sender, and members are
  // initialised in declaration order.
  std::shared_ptr<State> state_;
  std::shared_ptr<Sender> sender_;
};

// Blocks until the user decides, with no time limit. It must not run on the UI thread, which has
// to be free to run the posted closure.
bool ask(shell::App& app, shell::ConfirmDialog dialog) {
  OneShot<bool> answer(false);  // closed without an answer: not confirmed
  app.post_to_ui([&app, dialog = std::move(dialog), sender = answer.take_sender()]() mutable {
    // The callback holds its own reference to the sender, so the fallback is given only once the
    // dialog code has dropped the callback too.
    app.dialogs().confirm(std::move(dialog), [sender](bool confirmed) { sender->send(confirmed); });
  });
  return answer.wait();
}

// Each empty option is filled separately from the running process: for "/opt/bot/app" the folder
// becomes "/opt/bot" and the executable "app".
velk::Result<void> install_on_worker(shell::App& app, const CloudUpdates& updates, std::string bytes) {
  std::filesystem::path folder = updates.options.install_dir;
  std::filesystem::path executable = updates.options.executable;
  if (folder.empty() || executable.empty()) {
    auto running = updater::running_executable();
    if (!running) return velk::fail(std::string(messages::kInstallFailed));
    if (folder.empty()) folder = running->parent_path();
    if (executable.empty()) executable = running->filename();
  }
  using Outcome = std::optional<velk::Result<void>>;  // none: the worker gave no result
  // The outer optional separates a worker that ended without a result from an installation that
  // reported failure; the two give the user different messages.
  OneShot<Outcome> done(std::nullopt);
  app.tasks().spawn([sender = done.take_sender(), folder, executable, bytes = std::move(bytes)] {
    try {
      sender->send(Outcome(updater::install(folder, bytes, executable)));
    } catch (...) {
      // No result: the waiter's fallback tells the user it did not finish.
    }
  });
  auto outcome = done.wait();
  if (!outcome) return velk::fail(std::string(messages::kDidNotFinish));
  if (!*outcome) return velk::fail(std::string(messages::kInstallFailed));
  return {};
}

// Does not look at the current phase. Callers use it only after request_update() has moved the
// phase away from idle.
velk::Result<void> set_phase(CloudUpdates& updates, Phase phase) {
  return with_status(updates, [phase](Status& s) { s.phase = phase; });
}

// Steps after the request was accepted; true when the application restarts.
velk::Result<bool> run_update(shell::App& app, CloudUpdates& updates, const std::string& label,
                              const std::string& locale) {
  // Asks again instead of trusting the recorded version, which may be as old as the last
  // background check; the download also needs the release itself.
  auto release = check(updates);
  if (!release) return velk::fail(release.error());
  auto recorded = with_status(updates, [&](Status& s) {
    s.version = *release ? std::optional<std::string>((*release)->version) : std::nullopt;
  });
  if (!recorded) return velk::fail(recorded.error());
  // The newer release is gone. The version was cleared just above, so the page stops offering it.
  if (!*release) return false;

  // Authorised a second time because the window may have moved to another page during the network
  // check.
  if (auto allowed = authorize(app, updates, label); !allowed) return velk::fail(allowed.error());
  auto dialog = confirm_dialog(locale, updates.running_version(), (*release)->version);
  dialog.parent = label;
  if (!ask(app, std::move(dialog))) return false;

  if (auto set = set_phase(updates, Phase::downloading); !set) return velk::fail(set.error());
  auto configured = configure(updates);
  if (!configured) return velk::fail(configured.error());
  // The callback's first argument is added up as the size of one piece: pieces of 4096 and 1000
  // leave downloaded at 5096. The total is overwritten only when one is given.
  auto bytes = configured->updater.download(**release, [&updates](std::size_t n, std::optional<std::uint64_t> total) {
    // The progress is for the page; a status that cannot be updated does not stop the download.
    (void)with_status(updates, [&](Status& s) {
      s.downloaded += n;
      if (total) s.total = total;
    });
  });
  if (!bytes) return velk::fail(std::string(messages::kDownloadFailed));

  // Set before the installation, so the page reads "restarting" while files are being replaced.
  if (auto set = set_phase(updates, Phase::restarting); !set) return velk::fail(set.error());
  if (auto installed = install_on_worker(app, updates, std::move(*bytes)); !installed)
    return velk::fail(installed.error());
  app.restart();
  return true;
}

velk::Result<velk::Json> request_update(shell::App& app, CloudUpdates& updates, const std::string& label,
                                        const std::string& locale) {
  if (auto allowed = authorize(app, updates, label); !allowed) return velk::fail(allowed.error());
  auto accepted = with_status(updates, [](Status& s) {
    // Without a recorded version there is nothing to confirm, so a request that precedes the first
    // successful find is ignored.
    if (s.phase != Phase::idle || !s.version) return false;
    // Clears the figures of an earlier attempt in the same step that claims the phase, so no
    // reader sees them beside "confirming".
    s.downloaded = 0;
    s.total.reset();
    s.phase = Phase::confirming;
    return true;
  });
  if (!accepted) return velk::fail(accepted.error());
  // A request that was not accepted is no error: the page gets null, as it does when the user
  // declines.
  if (!*accepted) return velk::Json(nullptr);

  auto outcome = run_update(app, updates, label, locale);
  // A failure or a declined dialog reopens the way for requests. After a restart call the phase
  // stays "restarting", which keeps further requests out until the process ends.
  if (!outcome || !*outcome) (void)set_phase(updates, Phase::idle);
  if (!outcome) return velk::fail(outcome.error());
  return velk::Json(nullptr);
}

// The next timer is set only when a check has ended, so checks in one chain do not overlap and the
// real period is the interval plus the check's duration. The weak pointer lets the chain end with
// the CloudUpdates object.
void schedule_check(shell::App& app, std::weak_ptr<CloudUpdates> weak, velk::Clock::duration delay) {
  app.timers().after(delay, [&app, weak] {
    if (weak.expired()) return;
    app.tasks().spawn([&app, weak] {
      auto updates = weak.lock();
      if (!updates) return;
      try {
        auto release = check(*updates);
        // A failed check leaves the version found earlier in place; only a successful one replaces
        // or clears it.
        if (release) {
          (void)with_status(*updates, [&](Status& s) {
            // Tested inside the locked step because a request may have been accepted while this
            // check was under way.
            if (s.phase != Phase::idle) return;
            s.version = *release ? std::optional<std::string>((*release)->version) : std::nullopt;
          });
        }
      } catch (...) {
        // The background check reports nothing; the next one tries again.
      }
      // Placed after the try block so that an exception does not end the chain.
      schedule_check(app, weak, updates->options.check_interval);
    });
  });
}

}  // namespace

std::string_view to_string(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::confirming: return "confirming";
    case Phase::downloading: return "downloading";
    case Phase::restarting: return "restarting";
  }
  return "idle";
}

// After an attempt ends, downloaded and total keep its last figures until the next accepted
// request clears them.
velk::OrderedJson Status::to_json() const {
  velk::OrderedJson out = velk::OrderedJson::object();
  out["version"] = version ? velk::OrderedJson(*version) : velk::OrderedJson(nullptr);
  out["phase"] = std::string(to_string(phase));
  out["downloaded"] = downloaded;
  out["total"] = total ? velk::OrderedJson(*total) : velk::OrderedJson(nullptr);
  return out;
}

Options options_for(const shell::App& app, const velk::BuildSettings& settings) {
  Options options;
  options.settings = settings;
  options.updater = app.config().updater;
  return options;
}

CloudUpdates::CloudUpdates(Options options) : options(std::move(options)) {}

// Serves both the updater's version comparison and the dialog text, so the two agree.
std::string CloudUpdates::running_version() const {
  return options.settings.version.empty() ? std::string(cloud_client::kShellVersion) : options.settings.version;
}

// For os "linux", version "1.4.0" and arch "x86_64", the path must start with
// "/statics/apps/velk-bot/linux/1.4.0/x86_64/". A rest of "bot.tar.gz" passes; "sub/bot.tar.gz"
// fails on the slash, and an empty rest fails too.
bool artifact_matches(const velk::Url& manifest, const velk::Url& download, std::string_view version,
                      const updater::Platform& platform) {
  if (download.scheme() != manifest.scheme() || download.host() != manifest.host() ||
      download.effective_port() != manifest.effective_port())
    return false;
  if (!download.userinfo().empty() || download.query() || download.fragment()) return false;
  const std::string folder =
      std::string(kChannelRoot) + platform.os + "/" + std::string(version) + "/" + platform.arch + "/";
  std::string_view path = download.path();
  if (version.empty() || !path.starts_with(folder)) return false;
  std::string_view file = path.substr(folder.size());
  if (file.empty()) return false;
  for (char c : file)
    if (!file_name_char(c)) return false;
  return true;
}

velk::Result<std::optional<updater::Release>> check(const CloudUpdates& updates, std::stop_token stop) {
  auto configured = configure(updates);
  if (!configured) return velk::fail(configured.error());
  auto release = configured->updater.check(stop);
  if (!release) return velk::fail(std::string(messages::kCheckFailed));
  // Applied here so that neither the background check nor a request can record or download a
  // release that breaks the rule.
  if (*release && !artifact_matches(configured->manifest, (*release)->download_url, (*release)->version,
                                    updates.options.platform))
    return velk::fail(std::string(messages::kOutsideChannel));
  return release;
}

velk::Result<void> authorize(shell::App& app, const CloudUpdates& updates, std::string_view window_label) {
  // These tests need no window, so a refusal here costs no trip to the UI thread.
  if (!updates.options.updater || window_label != cloud_client::kCloudWindowLabel) return unavailable();
  auto current = app.run_on_ui(
      [&app, label = std::string(window_label)]() -> std::optional<velk::Url> {
        auto* window = app.window(label);
        return window ? window->current_url() : std::nullopt;
      },
      kWindowReadLimit);
  // The outer optional is empty when the UI thread gave no answer, the inner one when there is no
  // window or no URL. Both count as a refusal.
  if (!current || !*current || !cloud_client::trusted_page(**current, updates.options.settings))
    return unavailable();
  return {};
}

shell::ConfirmDialog confirm_dialog(std::string_view locale, std::string_view running, std::string_view release) {
  shell::ConfirmDialog dialog;
  const std::string from(running), to(release);
  // The match is case-sensitive: "zh" and "zh-CN" pick Chinese, any other value English.
  if (locale.starts_with("zh")) {
    dialog.title = "更新 Velk Bot";
    dialog.message = "从 v" + from + " 更新到 v" + to + "。下载并验证后，应用将重启。";
    dialog.confirm_label = "更新并重启";
    dialog.cancel_label = "稍后";
  } else {
    dialog.title = "Update Velk Bot";
    dialog.message = "Update from v" + from + " to v" + to + ". The app restarts after the download is verified.";
    dialog.confirm_label = "Update and restart";
    dialog.cancel_label = "Later";
  }
  return dialog;
}

// Call once; each call starts a chain of its own. Without an updater entry it does nothing.
void start(shell::App& app, const std::shared_ptr<CloudUpdates>& updates) {
  if (!updates || !updates->options.updater) return;
  schedule_check(app, updates, velk::Clock::duration::zero());
}

void cloud_shell_update_status(shell::App& app, const std::shared_ptr<CloudUpdates>& updates,
                               const shell::Invocation& call, shell::Responder responder) {
  app.tasks().spawn([&app, updates, label = call.window_label, responder] {
    if (auto allowed = authorize(app, *updates, label); !allowed) return responder.reject(allowed.error());
    // Copies the status under the lock, so the JSON is built after the lock is released.
    auto status = with_status(*updates, [](Status& s) { return s; });
    if (!status) return responder.reject(status.error());
    responder.resolve(status->to_json());  // keys in their fixed order
  });
}

void cloud_request_shell_update(shell::App& app, const std::shared_ptr<CloudUpdates>& updates,
                                const shell::Invocation& call, shell::Responder responder) {
  auto locale = shell::Args(call).string("locale");
  if (!locale) return responder.reject(locale.error());
  app.tasks().spawn([&app, updates, label = call.window_label, locale = *locale, responder] {
    // The answer comes only when the whole request is over, dialog and download included;
    // meanwhile the page can follow it through the status command.
    responder.answer(request_update(app, *updates, label, locale));
  });
}

void register_update_commands(shell::App& app, const velk::BuildSettings& settings) {
  (void)app.manage(std::make_shared<CloudUpdates>(options_for(app, settings)));
  // Read back rather than reusing the object made above, because one managed earlier stays in
  // place.
  auto updates = app.state<CloudUpdates>();
  auto& dispatcher = app.dispatcher();
  // The handlers share ownership, which also keeps the background chain's weak pointer valid.
  dispatcher.add("cloud_shell_update_status", [&app, updates](const shell::Invocation& call, shell::Responder r) {
    cloud_shell_update_status(app, updates, call, std::move(r));
  });
  dispatcher.add("cloud_request_shell_update", [&app, updates](const shell::Invocation& call, shell::Responder r) {
    cloud_request_shell_update(app, updates, call, std::move(r));
  });
}

// Fails unless the state is already managed. A missing updater entry still counts as success,
// since start() then just returns.
velk::Result<void> start_updates(shell::App& app) {
  auto updates = app.state<CloudUpdates>();
  if (!updates) return velk::fail(std::string(messages::kUpdaterUnavailable));
  start(app, updates);
  return {};
}

}  // namespace rivuzov::cloud_updates
