/*
 * Reads cookies from an app window and keeps those that belong to a given URL.
 * authorization_cookies posts the read to the UI thread and blocks its caller on a Slot until a
 * Sender answers or the time runs out. cookie_in_scope judges domain, path and secure flag, once
 * while the callback filters and again when scoped_cookie picks a single record.
 * app_session_cookie puts these together into a name=value pair for a Cookie header.
 */
#include "business_login/cookies.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "velk/shell/app.h"
#include "velk/shell/cookie.h"
#include "velk/shell/window.h"

namespace velk::business_login {
namespace {

std::string_view without_leading_dot(std::string_view domain) {
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

// These two names may also match a parent domain over https; other cookies need the exact host.
bool subdomain_cookie(std::string_view name) { return name == "fx_admin_token" || name == "fx_admin_siteId"; }

bool host_exact(const CookieRecord& cookie, const Url& url) {
  return cookie.domain && without_leading_dot(*cookie.domain) == url.host();
}

// The one-shot answer of a cookie read. Whoever holds the last reference to a
// Sender without having answered (a dropped callback, a window that went away)
// answers "none", so the waiting thread never waits longer than it must.
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<std::vector<CookieRecord>> value;
};

class Sender {
 public:
  explicit Sender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { send(std::nullopt); }

  // The first answer wins. The destructor also calls this, and its "none" must not replace cookies
  // already delivered.
  void send(std::optional<std::vector<CookieRecord>> value) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->done) return;
    slot_->done = true;
    slot_->value = std::move(value);
    slot_->ready.notify_all();
  }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace

bool cookie_in_scope(const CookieRecord& cookie, const Url& url) {
  if (!cookie.domain || url.host().empty()) return false;
  const std::string_view domain = without_leading_dot(*cookie.domain);
  // A bare "." names no domain; it must not match every host that ends in one.
  if (domain.empty()) return false;

  const std::string& host = url.host();
  bool host_ok = host == domain;
  if (!host_ok && subdomain_cookie(cookie.name) && url.scheme() == "https") {
    // The character before the suffix must be a dot. For domain a.example, host shop.a.example has
    // one at index 14 - 9 - 1 = 4 and matches, while xa.example has an x at index 0 and does not.
    host_ok = host.size() > domain.size() && std::string_view(host).ends_with(domain) &&
              host[host.size() - domain.size() - 1] == '.';
  }
  if (!host_ok) return false;

  const std::string_view cookie_path = cookie.path ? std::string_view(*cookie.path) : std::string_view("/");
  const std::string_view url_path = url.path().empty() ? std::string_view("/") : std::string_view(url.path());
  // Equal paths are handled first, so the index below stays inside url_path. Cookie path /api
  // covers /api/me but not /apix.
  const bool path_ok =
      url_path == cookie_path ||
      (url_path.starts_with(cookie_path) &&
       (cookie_path.ends_with('/') || url_path[cookie_path.size()] == '/'));
  if (!path_ok) return false;

  // A cookie with no secure flag is treated as not secure and may go to any scheme.
  return !cookie.secure.value_or(false) || url.scheme() == "https";
}

std::optional<std::string> scoped_cookie(std::span<const CookieRecord> cookies, const Url& url,
                                         std::string_view name) {
  const CookieRecord* best = nullptr;
  for (const auto& cookie : cookies) {
    if (cookie.name != name || !cookie_in_scope(cookie, url)) continue;
    // An exact host beats a parent domain, whatever the order. Between two equally good matches
    // the later one wins.
    if (best && host_exact(*best, url) && !host_exact(cookie, url)) continue;
    best = &cookie;
  }
  if (!best) return std::nullopt;
  return best->value;
}

crypto::Digest token_digest(std::string_view text) { return crypto::sha256(text); }

std::optional<std::vector<CookieRecord>> authorization_cookies(shell::App& app, std::string_view window_label,
                                                               std::span<const std::string_view> names,
                                                               const Url& url, std::chrono::milliseconds timeout) {
  // The UI thread would wait for itself.
  if (app.on_ui_thread()) return std::nullopt;

  // Shared because the callback may still run after this function has timed out and returned.
  auto slot = std::make_shared<Slot>();
  auto sender = std::make_shared<Sender>(slot);
  std::vector<std::string> wanted(names.begin(), names.end());
  app.post_to_ui([&app, label = std::string(window_label), wanted = std::move(wanted), url, sender]() mutable {
    shell::Window* window = app.window(label);
    if (!window) return;  // the sender dropped here answers none
    window->cookies([wanted = std::move(wanted), url = std::move(url),
                     sender = std::move(sender)](Result<std::vector<shell::Cookie>> all) {
      // Returning without an answer is enough: once the callback is released, the Sender reports
      // none.
      if (!all) return;
      std::vector<CookieRecord> kept;
      for (auto& cookie : *all) {
        if (std::find(wanted.begin(), wanted.end(), cookie.name) == wanted.end()) continue;
        // Host-only cookies of another host never count, even for a parent domain.
        if (!cookie.domain.starts_with('.') && cookie.domain != url.host()) continue;
        CookieRecord record{std::move(cookie.name), std::string(),
                            cookie.domain.empty() ? std::nullopt : std::optional<std::string>(cookie.domain),
                            cookie.path.empty() ? std::nullopt : std::optional<std::string>(cookie.path),
                            cookie.secure};
        // The value is moved in only after the scope check, so values of cookies that fail it are
        // not carried along.
        if (!cookie_in_scope(record, url)) continue;
        record.value = std::move(cookie.value);
        kept.push_back(std::move(record));
      }
      sender->send(std::move(kept));
    });
  });
  // Gives up this thread's own reference. While it was held, a dropped callback could not trigger
  // the Sender's destructor, and the wait below would run to its full timeout.
  sender.reset();

  std::unique_lock lock(slot->mutex);
  if (!slot->ready.wait_for(lock, timeout, [&] { return slot->done; })) return std::nullopt;
  return std::move(slot->value);
}

std::optional<std::string> app_session_cookie(shell::App& app, std::string_view window_label, const Url& url,
                                              std::chrono::milliseconds timeout) {
  // The order sets the preference: the secure name is tried first and the other is used only if no
  // cookie of that name is in scope.
  static constexpr std::string_view names[] = {secure_session_cookie_name, session_cookie_name};
  const auto cookies = authorization_cookies(app, window_label, names, url, timeout);
  if (!cookies) return std::nullopt;
  for (const std::string_view name : names) {
    if (auto value = scoped_cookie(*cookies, url, name)) return std::string(name) + "=" + *value;
  }
  return std::nullopt;
}

}  // namespace velk::business_login
