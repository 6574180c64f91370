/*
 * Runs a merchant login asked for by a cloud page and answers with a boolean or an error. The
 * arguments are parsed on the calling thread; a pool task then builds one Authorize, whose run()
 * checks the caller, service address, arguments and window label before it touches the shared
 * login registry. A cancel call branches off there, while a login goes on to confirm the account,
 * open the merchant window and wait for the capture. The attempt's stop token links these steps:
 * destroying the window stops it, and a wait that it cuts short ends as false, not as an error.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "business_login/login_commands.h"
#include "business_login/messages.h"
#include "velk/base/json.h"
#include "velk/base/tasks.h"
#include "velk/shell/log.h"
#include "velk/shell/window.h"

namespace velk::business_login {
namespace {

constexpr std::string_view kMerchantWindowTitle = "商家业务登录 · Velk Bot";

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The accepted characters can stand in a URL path segment without escaping. A slash, dot or
// percent sign is refused, so the id cannot change the shape of the callback path that
// attempt_login builds from it.
bool server_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Code points below 0x20 and from 0x7F to 0x9F; the text is valid UTF-8, so
// the C1 controls are the two-byte forms C2 80 to C2 9F.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then every non-ASCII byte would be negative and count as below
    // 0x20. With the cast, C3 A9 (é) passes, C2 85 is caught by the test below, and C2 A0 passes
    // because A0 is above 9F.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Absent and empty differ for the optional fields: without a bot_id the login uses the configured
// page, while an empty bot_id is refused by run().
struct BusinessArgs {
  std::string expected_account;
  std::string server_id;
  std::string version;
  std::optional<std::string> site_id, bot_id, challenge_id, login_url, request_id;
  bool cancel = false;
};

Result<BusinessArgs> read_args(const shell::Invocation& call) {
  shell::Args args(call);
  BusinessArgs out;
  auto expected = args.string("expectedAccountId");
  if (!expected) return fail(expected.error());
  auto server = args.string("serverId");
  if (!server) return fail(server.error());
  auto version = args.string("version");
  if (!version) return fail(version.error());
  out.expected_account = std::move(*expected);
  out.server_id = std::move(*server);
  out.version = std::move(*version);
  struct Optional {
    std::string_view key;
    std::optional<std::string>* into;
  };
  // Each key is paired with the field it fills, so one loop handles all five. The pointers refer
  // to the local out, which is returned only after the loop is done with them.
  const Optional optional_keys[] = {{"siteId", &out.site_id},       {"botId", &out.bot_id},
                                    {"challengeId", &out.challenge_id}, {"loginUrl", &out.login_url},
                                    {"requestId", &out.request_id}};
  for (const auto& key : optional_keys) {
    auto value = args.optional_string(key.key);
    if (!value) return fail(value.error());
    *key.into = std::move(*value);
  }
  auto cancel = args.optional_boolean("cancel");
  if (!cancel) return fail(cancel.error());
  // A missing cancel flag means a login, not a cancellation.
  out.cancel = cancel->value_or(false);
  return out;
}

// Runs work against the attempt's cancellation: none when the attempt was
// cancelled first (work is then stopped and reaped), no_result when work
// delivered nothing.
template <class T>
std::optional<Result<T>> against_cancel(std::stop_token attempt, std::function<Result<T>(std::stop_token)> work,
                                        std::string_view no_result) {
  using Outcome = std::optional<Result<T>>;
  return race<Outcome>(
      [&](std::stop_token stop) -> Outcome {
        // An exception from work becomes an ordinary failure with the no_result text, so callers
        // handle errors in one form and still see a cancellation as an empty optional.
        try {
          return work(stop);
        } catch (...) {
          return Result<T>(fail(std::string(no_result)));
        }
      },
      [attempt](std::stop_token stop) -> Outcome {
        std::mutex mutex;
        std::condition_variable_any cancelled;
        // If the attempt is already stopped, this callback runs inside its own constructor, so the
        // mutex must not be held yet. Taking the mutex before notifying keeps the wake-up from
        // falling between the waiter's check of the condition and its sleep.
        std::stop_callback wake(attempt, [&] {
          std::lock_guard lock(mutex);
          cancelled.notify_all();
        });
        // Declared after the callback so that it is destroyed first. The callback's destructor
        // waits for a notification in progress on another thread, and that notification needs this
        // mutex.
        std::unique_lock lock(mutex);
        // Two things end this wait: the attempt being stopped, or the race stopping this side
        // through its own token once work has finished.
        cancelled.wait(lock, stop, [&] { return attempt.stop_requested(); });
        return std::nullopt;
      });
}

// One object serves one command call and lives on the pool task's stack. Without a registry in the
// environment it uses the process-wide LOGIN_REQUESTS, the one main() cancels at shutdown.
class Authorize {
 public:
  Authorize(const LoginEnvironment& env, BusinessArgs args, std::string caller_label, Url caller_url)
      : env_(env),
        app_(*env.app),
        a_(std::move(args)),
        caller_label_(std::move(caller_label)),
        caller_url_(std::move(caller_url)),
        registry_(env.requests ? *env.requests : LOGIN_REQUESTS()) {}

  Result<bool> run() {
    // A check that the environment does not supply counts as a refusal, so an incomplete
    // environment lets no caller through.
    if (caller_label_ != kCloudWindowLabel || !env_.trusted_page || !env_.trusted_page(caller_url_) ||
        !env_.verified || !env_.verified())
      return fail(std::string(msg::kUntrustedBusinessCaller));
    auto base = env_.service_base ? env_.service_base() : Result<Url>(fail(std::string(msg::kInvalidServiceAddress)));
    if (!base) return fail(base.error());

    if (!checked_server_and_site()) return fail(std::string(msg::kInvalidServerOrSite));
    // The bot and challenge ids come as a pair: one without the other is refused. The bot id must
    // also be non-empty, within the byte limit and free of control characters.
    if (a_.bot_id.has_value() != a_.challenge_id.has_value() ||
        (a_.bot_id && (a_.bot_id->empty() || a_.bot_id->size() > kMaxBotIdBytes || has_control(*a_.bot_id))))
      return fail(std::string(msg::kInvalidBotRequest));
    // The label is both the window's name and the key in the registry, so a later cancel must
    // carry the same challenge or request id to find this attempt.
    auto label = business_window_label(a_.challenge_id, a_.request_id);
    if (!label) return fail(label.error());

    if (registry_.poisoned()) return fail(std::string(msg::kLoginStateUnavailable));
    if (a_.cancel) return cancel(*label);

    auto started = registry_.with([&](LoginRequests& requests) { return requests.start(*label); });
    if (!started) return fail(std::string(msg::kLoginStateUnavailable));
    if (!*started) return fail(started->error());
    // Three layers are unwrapped here: whether the registry could be used, whether start accepted
    // the label, and whether it handed over a stop source. With no stop source the answer is a
    // plain false and no window is opened.
    if (!**started) return false;
    LoginAttempt attempt(registry_, std::move(***started));
    return attempt_login(*base, *label, attempt.token());
  }

 private:
  // A site id or a bot id must be present, for a cancel call too. The server id may be empty only
  // when cancelling, since a login needs it for the callback address.
  bool checked_server_and_site() const {
    if (!a_.bot_id && !a_.site_id) return false;
    if (a_.site_id && !valid_site_id(*a_.site_id)) return false;
    if (a_.server_id.size() > kMaxServerIdBytes) return false;
    if (!std::all_of(a_.server_id.begin(), a_.server_id.end(), server_id_char)) return false;
    return !a_.server_id.empty() || a_.cancel;
  }

  Result<bool> cancel(const std::string& label) {
    // A bare prefix means that no id was given, so the call does not say which login to cancel.
    if (label == kBusinessWindowPrefix) return fail(std::string(msg::kCancelNeedsRequestId));
    auto cancelled = registry_.with([&](LoginRequests& requests) { return requests.cancel(label); });
    if (!cancelled) return fail(std::string(msg::kLoginStateUnavailable));
    if (*cancelled) {
      // The window is closed only if the registry reported a cancellation. The label is looked up
      // on the UI thread, where the window may already be gone; that still counts as closed, and
      // only a UI thread that does not answer is an error.
      auto closed = app_.run_on_ui(
          [&] {
            if (auto* window = app_.window(label)) window->close();
            return true;
          },
          env_.ui_timeout);
      if (!closed) return fail(std::string(msg::kCannotCloseMerchantWindow));
    }
    return false;
  }

  // Does the login in a fixed order: addresses, account check, window, capture. The account comes
  // before the window so that a signed-out or switched account fails without a merchant page
  // appearing.
  Result<bool> attempt_login(const Url& base, const std::string& label, const std::stop_source& token) {
    auto callback_url = base.join("api/plugins/servers/" + a_.server_id + "/business-session");
    if (!callback_url) return fail(std::string(msg::kInvalidServiceAddress));
    auto entry = resolve_business_login_page(a_.bot_id.has_value(), a_.login_url, a_.site_id, env_.settings);
    if (!entry) return fail(entry.error());
    auto account_url = base.join("api/me");
    if (!account_url) return fail(std::string(msg::kInvalidServiceAddress));

    auto checked = against_cancel<std::optional<std::string>>(
        token.get_token(),
        [&](std::stop_token stop) -> Result<std::optional<std::string>> {
          auto cookie = app_session_cookie(app_, caller_label_, *account_url);
          auto client = http_client(kAccountCheckLimit);
          if (!client) return fail(client.error());
          auto verified = verify_login_account(*client, *account_url, cookie, a_.expected_account, stop);
          if (!verified) return fail(verified.error());
          return cookie;
        },
        msg::kAccountCheckUnavailable);
    // The outer optional is empty after a cancellation, the Result inside carries a failed check,
    // and the innermost optional is the cookie itself.
    if (!checked) return false;
    if (!*checked) return fail(checked->error());
    const std::optional<std::string> initial_cookie = std::move(**checked);
    // A separate test is needed because the account check accepts a missing cookie and sends an
    // empty header for it. The capture below is handed this cookie and relies on it being there.
    if (!initial_cookie) return fail(std::string(msg::kSignInFirst));
    // A cancellation can arrive just after the check has finished; testing again here avoids
    // opening a window for an attempt that has already ended.
    if (token.stop_requested()) return false;

    auto shared_entry = std::make_shared<const MerchantEntry>(std::move(*entry));
    auto pages = std::make_shared<Guarded<MerchantPages>>();
    auto opened = open_window(label, shared_entry, pages, token);
    if (!opened) return fail(opened.error());
    VELK_LOG_INFO(kLogTarget, "[merchant-login] native window opened");

    CaptureServices services;
    services.app = &app_;
    services.clock = env_.clock;
    services.deadline = capture_deadline(env_.settings);
    services.http_client = env_.http_client;
    services.start_business_channel = env_.start_business_channel;
    services.ui_timeout = env_.ui_timeout;
    CaptureRequest request;
    request.caller_label = caller_label_;
    request.window_label = label;
    request.entry = shared_entry;
    request.pages = pages;
    request.callback_url = *callback_url;
    request.service_base = base;
    request.expected_account = a_.expected_account;
    request.version = a_.version;
    request.site_id = a_.site_id;
    request.bot_id = a_.bot_id;
    request.challenge_id = a_.challenge_id;
    request.initial_cookie = initial_cookie;

    auto captured = against_cancel<bool>(
        token.get_token(),
        [&](std::stop_token stop) { return capture_merchant_login(services, request, stop); },
        msg::kLoginUnfinished);

    // Closing the window cancels the token itself, so decide on the focus first.
    const bool cancelled = token.stop_requested();
    // Nothing waits for this task, so it may run after this object is gone. It therefore holds
    // copies of the labels and the app pointer instead of this.
    app_.post_to_ui([app = &app_, label, caller = caller_label_, cancelled] {
      if (auto* window = app->window(label)) window->close();
      if (!cancelled)
        if (auto* window = app->window(caller)) window->focus();
    });
    if (!captured) return false;
    return *captured;
  }

  // Opens the merchant window and wires it to the attempt. The handlers hold shared pointers and a
  // copy of the stop source because they live with the window, not with this call.
  Result<void> open_window(const std::string& label, const std::shared_ptr<const MerchantEntry>& entry,
                           const std::shared_ptr<Guarded<MerchantPages>>& pages, const std::stop_source& token) {
    shell::WindowDefinition definition;
    definition.label = label;
    definition.title = std::string(kMerchantWindowTitle);
    definition.url = entry->entry_url;
    definition.width = kLoginWindowWidth;
    definition.height = kLoginWindowHeight;
    // Shared by all navigations of this window, so the limit covers the whole login. It ends a
    // loop in which a page keeps sending the window back to an address that needs upgrading.
    auto upgrades = std::make_shared<std::atomic<int>>(0);
    shell::App* app = &app_;
    definition.on_navigation = [entry, upgrades, token, app](shell::Window& window,
                                                            const shell::NavigationRequest& request) {
      if (request.is_new_window) return shell::NavigationDecision::deny;
      if (entry->permits(request.url)) return shell::NavigationDecision::allow;
      // The counter is raised only when an upgrade exists, because the left side is tested first.
      // The original request is denied either way; the https address is loaded by a separate
      // navigation.
      if (auto https = entry->upgrade(request.url); https && upgrades->fetch_add(1) < kMaxUpgrades) {
        app->post_to_ui([app, label = window.label(), https = *https, token] {
          // The attempt may have ended, or the window closed, before this task runs, hence the
          // token test and the fresh lookup by label.
          if (token.stop_requested()) return;
          if (auto* target = app->window(label)) target->navigate(https);
        });
      }
      return shell::NavigationDecision::deny;
    };
    definition.on_page_load = [pages](shell::Window&, const shell::PageLoadEvent& event) {
      if (event.phase != shell::PageLoadPhase::started && event.phase != shell::PageLoadPhase::finished) return;
      (void)pages->with(
          [&](MerchantPages& state) { state.observe(event.url, event.phase == shell::PageLoadPhase::finished); });
    };
    // Copies of a stop source share one state, so closing the window by hand ends the same attempt
    // that attempt_login is waiting on.
    definition.on_destroyed = [token](shell::Window&) mutable { token.request_stop(); };

    auto created = app_.run_on_ui(
        [&, definition = std::move(definition)]() mutable -> Result<void> {
          // The test and the creation run in one UI task, so two logins cannot both find no window
          // and then both open one. Business and MCP windows exclude each other as well.
          if (app_.has_window_with_prefix(kBusinessWindowPrefix) || app_.has_window_with_prefix(kMcpWindowPrefix))
            return fail(std::string(msg::kLoginWindowOpen));
          auto window = app_.create_window(std::move(definition));
          if (!window) {
            VELK_LOG_WARN(kLogTarget, "[merchant-login] native window failed to open");
            return fail(std::string(msg::kMerchantWindowFailed));
          }
          return {};
        },
        std::chrono::seconds(30));
    // An outer failure means that the UI thread gave no answer in time; a refusal by the task
    // itself comes back as the inner result at the end.
    if (!created) {
      // The UI may still build it later; it must not outlive this attempt.
      app_.post_to_ui([app = &app_, label] {
        if (auto* window = app->window(label)) window->close();
      });
      VELK_LOG_WARN(kLogTarget, "[merchant-login] native window failed to open");
      return fail(std::string(msg::kMerchantWindowFailed));
    }
    return *created;
  }

  Result<http::Client> http_client(std::chrono::milliseconds limit) const {
    return env_.http_client ? env_.http_client(limit) : cloud_http_client(limit);
  }

  // Held by reference, so the environment must outlive run(). The pool task in authorize_business
  // ensures this by keeping its shared pointer.
  const LoginEnvironment& env_;
  shell::App& app_;
  BusinessArgs a_;
  std::string caller_label_;
  Url caller_url_;
  Guarded<LoginRequests>& registry_;
};

}  // namespace

// Accepts the 8-4-4-4-12 form: 32 hex digits in either case and four dashes make 36 characters.
// Braces and undashed forms are refused.
bool uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex_digit(text[i])) return false;
  }
  return true;
}

// A challenge id gives prefix-id and a request id gives prefix-local-id, so the two kinds cannot
// collide. Neither id gives the bare prefix; both together, or one that is not a UUID, is an
// error.
Result<std::string> business_window_label(const std::optional<std::string>& challenge_id,
                                          const std::optional<std::string>& request_id) {
  const std::string prefix(kBusinessWindowPrefix);
  if (!challenge_id && !request_id) return prefix;
  if (challenge_id && !request_id && uuid_text(*challenge_id)) return prefix + "-" + *challenge_id;
  if (request_id && !challenge_id && uuid_text(*request_id)) return prefix + "-local-" + *request_id;
  return fail(std::string(msg::kInvalidMerchantRequestId));
}

// Without a bot the page comes from the settings and login_url is ignored. With a bot the caller
// must supply the page, which has to pass merchant_https; a missing, overlong or unparsable
// address gets the same error.
Result<MerchantEntry> resolve_business_login_page(bool bot_given, const std::optional<std::string>& login_url,
                                                  const std::optional<std::string>& site_id,
                                                  const BuildSettings& settings) {
  MerchantEntry entry;
  entry.hosts = MerchantHosts::from(settings);
  entry.ports = MerchantPorts::from(settings);
  if (!bot_given) {
    auto page = Url::parse(settings.merchant_login_url);
    // A login page on the https port moves with it (a loopback stand-in's port in tests).
    if (page && page->scheme() == "https" && page->effective_port() == 443 && entry.ports.https != 443)
      page = with_scheme_and_port(*page, "https", entry.ports.https);
    if (!page) return fail(std::string(msg::kNoMerchantLoginPage));
    if (site_id) {
      // The fragment goes first, since a parameter appended behind it would not be part of the
      // query. With site id 42, a page ending in /login?x=1#top becomes /login?x=1&siteId=42, and
      // one without a query gets a question mark instead.
      std::string text = page->without_fragment().str();
      text += page->query() ? "&" : "?";
      text += form_encode({{"siteId", *site_id}});
      page = Url::parse(text);
      if (!page) return fail(std::string(msg::kNoMerchantLoginPage));
    }
    entry.entry_url = *page;
    entry.default_page = true;
    return entry;
  }
  if (!login_url || login_url->size() > kMaxLoginUrlBytes) return fail(std::string(msg::kNoMerchantLoginPage));
  auto page = Url::parse(*login_url);
  if (!page || !merchant_https(*page, entry.ports)) return fail(std::string(msg::kNoMerchantLoginPage));
  entry.entry_url = *page;
  entry.default_page = false;
  return entry;
}

// Asks the service who the cookie belongs to and compares the answer with the expected account. No
// response, a status outside 200 to 299 and unreadable JSON all count as a failed check; a missing
// or different id is reported as a changed account.
Result<void> verify_login_account(const http::Client& client, const Url& account_url,
                                  const std::optional<std::string>& app_cookie, std::string_view expected_account,
                                  std::stop_token stop) {
  http::Request request;
  request.method = "GET";
  request.url = account_url.str();
  request.headers.push_back({"x-pellar-account-id", std::string(expected_account), true});
  request.headers.push_back({"cookie", app_cookie.value_or(""), true});
  request.stop = std::move(stop);
  auto response = client.send(request);
  if (!response || response->status < 200 || response->status > 299)
    return fail(std::string(msg::kAccountCheckFailed));
  auto answer = parse_json(response->body);
  if (!answer) return fail(std::string(msg::kAccountCheckFailed));
  // Points into answer, which has to stay alive until the comparison below.
  const Json* id = nullptr;
  if (answer->is_object())
    if (auto user = answer->find("user"); user != answer->end() && user->is_object())
      if (auto found = user->find("id"); found != user->end()) id = &*found;
  // The id must be a JSON string: a numeric 42 does not match an expected account of "42".
  if (!id || !id->is_string() || id->get_ref<const std::string&>() != expected_account)
    return fail(std::string(msg::kAccountChanged));
  return {};
}

// Bad arguments are rejected at once on the calling thread. The rest blocks on the network and on
// the UI thread, so it runs on the task pool.
void authorize_business(const std::shared_ptr<const LoginEnvironment>& env, const shell::Invocation& call,
                        shell::Responder responder) {
  auto args = read_args(call);
  if (!args) return responder.reject(args.error());
  env->app->tasks().spawn([env, args = std::move(*args), label = call.window_label, url = call.caller_url,
                           responder = std::move(responder)]() mutable {
    auto result = Authorize(*env, std::move(args), std::move(label), std::move(url)).run();
    if (result) responder.resolve(Json(*result));
    else responder.reject(std::move(result.error()));
  });
}

// Both commands share one environment, which their handlers keep alive. Its app pointer is used
// right here and must already be set.
void register_login_commands(LoginEnvironment env) {
  auto shared = std::make_shared<const LoginEnvironment>(std::move(env));
  auto& dispatcher = shared->app->dispatcher();
  dispatcher.add("authorize_business", [shared](const shell::Invocation& call, shell::Responder responder) {
    authorize_business(shared, call, std::move(responder));
  });
  dispatcher.add("mcp_login", [shared](const shell::Invocation& call, shell::Responder responder) {
    mcp_login(shared, call, std::move(responder));
  });
}

}  // namespace velk::business_login
