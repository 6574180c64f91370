/*
 * Runs a sign-in attempt from begin to finish or cancel, and holds the HTTP, JSON and waiting
 * helpers the providers share. begin_for puts a new Flow in the single ACTIVE slot, cancels the
 * one before it, lets the provider prepare and stores the resulting Pending in the flow.
 * finish_authorization looks the flow up by attempt id, takes the Pending out so that it is used
 * once, and runs the provider's completion without holding a lock. Cancelling only marks the flow;
 * the working thread notices at its next check and returns kCanceled.
 */
#include "provider_oauth/provider_oauth.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "provider_oauth/flows.h"
#include "velk/base/crypto.h"

namespace velk::provider_oauth {
namespace {

using namespace std::chrono_literals;

// Our own holders never throw while holding these locks, so this is not
// expected to be seen; it stands for a lock a failed holder left poisoned.
constexpr const char* kStateUnavailable = "The sign-in state is unavailable. Restart velkbot.";

// Covers a whole request. Cancellation is not checked while one is running, so this also bounds
// that delay.
constexpr std::chrono::milliseconds kRequestTimeout{25000};
constexpr const char* kUserAgent = "Pellar/desktop-provider-oauth";
// The longest sleep between two looks at the cancelled flag.
constexpr auto kWaitSlice = 100ms;

// Trims Unicode white space from both ends of valid UTF-8.
std::string trim_white_space(std::string_view text) {
  // Offsets are kept with the characters because the text is also trimmed from its end, and UTF-8
  // characters differ in length.
  std::vector<std::pair<std::size_t, gunichar>> chars;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p)) {
    chars.emplace_back(static_cast<std::size_t>(p - text.data()), g_utf8_get_char(p));
  }
  std::size_t first = 0;
  while (first < chars.size() && g_unichar_isspace(chars[first].second)) ++first;
  std::size_t last = chars.size();
  while (last > first && g_unichar_isspace(chars[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t begin = chars[first].first;
  // The end is where the first trimmed character starts, or the text's end if none was trimmed.
  // For "  ab ", first is 2 and last is 4, so bytes 2 to 4 remain: "ab".
  std::size_t end = last < chars.size() ? chars[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

// One slot for the process, so at most one attempt is active; it is empty when there is none.
// Being a function-local static, it is created on first use, safely even from several threads.
Guarded<std::shared_ptr<Flow>>& ACTIVE() {
  static Guarded<std::shared_ptr<Flow>> active;
  return active;
}

// ---- Shared operations ----

std::string random() { return crypto::base64url_encode(crypto::random_bytes(32)); }

// Exceptions from building the client become failed Results here, so callers need no try block of
// their own.
Result<http::Client> http() {
  try {
    http::ClientOptions options;
    options.total_timeout = kRequestTimeout;
    options.user_agent = kUserAgent;
    return http::Client(std::move(options));
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("The HTTP client could not be built.");
  }
}

Result<http::Response> post_form(const std::string& url, std::string body) {
  auto client = http();
  if (!client) return fail(client.error());
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(body);
  auto response = client->send(request);
  // Only a failed exchange is an error here. A 4xx or 5xx answer is returned like any other, and
  // response_json judges the status.
  if (!response) return fail(response.error().message);
  return std::move(*response);
}

std::optional<std::string> configured(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view value(raw);
  // Checked before trimming, because the trim steps through the text by UTF-8 lead bytes and could
  // run past the end of malformed input.
  if (!g_utf8_validate_len(value.data(), value.size(), nullptr)) return std::nullopt;
  std::string trimmed = trim_white_space(value);
  // A variable that is unset, malformed or blank gives the same nullopt, so callers have one case
  // to handle.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Result<std::string> required(const Json& response, std::string_view key) {
  const Json* value = member(response, key);
  // A missing key, a value of another type and an empty string all count as omitted, so a success
  // is never empty.
  if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
    return value->get<std::string>();
  }
  return fail("The provider omitted " + std::string(key) + " from its sign-in response.");
}

std::string description(const Json& response) {
  const Json* value = member(response, "error_description");
  if (value == nullptr) value = member(response, "error");
  if (value != nullptr && value->is_string()) return value->get<std::string>();
  return "request refused";
}

Result<Json> response_json(const http::Response& response) {
  // Parsed before the status is checked, because error answers carry their reason in JSON too.
  // Status 400 with {"error":"invalid_grant"} gives "Provider sign-in failed (400):
  // invalid_grant".
  auto json = parse_json(response.body);
  if (!json) return fail("The provider returned an unreadable sign-in response.");
  if (response.status < 200 || response.status > 299) {
    return fail("Provider sign-in failed (" + std::to_string(response.status) +
                "): " + description(*json));
  }
  return std::move(*json);
}

Result<void> wait(const Flow& flow, Clock& clock, Clock::duration duration) {
  std::stop_token stop = flow.stop_token();
  // A wait of 250 ms sleeps 100, 100 and 50 ms, with a cancellation check before each sleep and
  // one after the last. A zero wait skips the loop and still makes that final check.
  while (duration > Clock::duration::zero()) {
    if (flow.cancelled()) return fail(kCanceled);
    Clock::duration slice = std::min<Clock::duration>(duration, kWaitSlice);
    clock.sleep_until(clock.now() + slice, stop);
    duration -= slice;
  }
  if (flow.cancelled()) return fail(kCanceled);
  return {};
}

Result<void> wait_seconds(const Flow& flow, Clock& clock, std::uint64_t seconds) {
  // A provider may ask for any interval; beyond a century it is as good as forever.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 s, about 3.15e18 ns, which fits a signed 64-bit count of nanoseconds
  // (limit about 9.22e18).
  return wait(flow, clock, std::chrono::seconds(std::min(seconds, kLongest)));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left above b, because computing a + b first would already have
  // wrapped round.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  // Null is accepted so that the result of member can be passed straight in.
  if (value == nullptr) return std::nullopt;
  // Unsigned values go first: is_number_integer is true for them as well, and one above the int64
  // range would look negative if read as signed. Fractions and numbers in quotes give nullopt.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t device_interval(const Json& response) {
  auto interval = non_negative_integer(member(response, "interval"));
  return interval ? std::max<std::uint64_t>(*interval, 1) : 5;
}

Clock::time_point device_expiry(const Json& response, const Clock& clock,
                                std::chrono::seconds fallback) {
  auto expires_in = non_negative_integer(member(response, "expires_in"));
  auto lifetime =
      expires_in ? std::chrono::seconds(std::min<std::uint64_t>(*expires_in, 1800)) : fallback;
  return clock.now() + lifetime;
}

Result<Credentials> credentials_from_tokens(const Json& tokens, const TokenRequest& request) {
  const bool google = request.provider == TokenProvider::google;
  std::uint64_t lifetime = 0;
  auto expires_in = non_negative_integer(member(tokens, "expires_in"));
  // A lifetime of 0 is treated like a missing one: an error for Google, an assumed hour for the
  // other provider.
  if (expires_in && *expires_in > 0) {
    lifetime = *expires_in;
  } else if (google) {
    return fail("The provider did not return a token expiry.");
  } else {
    lifetime = 3600;
  }

  Credentials record;
  record.session_id = random();
  auto access = required(tokens, "access_token");
  if (!access) return fail(access.error());
  auto refresh = required(tokens, "refresh_token");
  if (!refresh) return fail(refresh.error());

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // System time rather than the context's Clock, since expires_at is stored as milliseconds since
  // the Unix epoch.
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  // Saturates like the addition below, so a huge lifetime means the latest possible expiry and not
  // a small wrapped value. 3600 s becomes 3,600,000 ms.
  std::uint64_t lifetime_ms = lifetime > kMax / 1000 ? kMax : lifetime * 1000;

  record.provider = google ? "google" : "xai";
  record.client_id = request.client_id;
  record.client_secret = request.client_secret;
  record.access_token = std::move(*access);
  record.refresh_token = std::move(*refresh);
  record.expires_at = saturating_add(now_ms, lifetime_ms);
  const Json* scope = member(tokens, "scope");
  // OAuth lets a server leave out the scope when it granted what was asked for, so the requested
  // scope is recorded then.
  record.scope = scope != nullptr && scope->is_string()
                     ? scope->get<std::string>()
                     : std::string(google ? kGoogleScope : kXaiScope);
  record.quota_project = request.quota_project;
  record.proxy_token = random();
  return record;
}

// ---- Results as JSON ----

OrderedJson Credentials::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = 1;
  out["sessionId"] = session_id;
  out["provider"] = provider;
  out["clientId"] = client_id;
  // Optional members are left out when unset, not written as null. Authorization::to_json differs:
  // its userCode key is always there.
  if (client_secret) out["clientSecret"] = *client_secret;
  out["accessToken"] = access_token;
  out["refreshToken"] = refresh_token;
  out["expiresAt"] = expires_at;
  out["scope"] = scope;
  if (quota_project) out["quotaProject"] = *quota_project;
  out["proxyToken"] = proxy_token;
  return out;
}

OrderedJson Authorization::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["attemptId"] = attempt_id;
  out["url"] = url;
  out["userCode"] = user_code ? OrderedJson(*user_code) : OrderedJson(nullptr);
  return out;
}

OrderedJson to_json(const ModelAuthorization& authorization) {
  OrderedJson out = OrderedJson::object();
  // The "kind" member tells a reader which of the two shapes follows: a plain key, or a whole
  // credentials record.
  if (const auto* key = std::get_if<ApiKeyAuthorization>(&authorization)) {
    out["kind"] = "apiKey";
    out["provider"] = key->provider;
    out["apiKey"] = key->api_key;
  } else {
    const auto& oauth = std::get<OAuthAuthorization>(authorization);
    out["kind"] = "oauth";
    out["provider"] = oauth.provider;
    out["record"] = oauth.record.to_json();
  }
  return out;
}

// ---- Attempts ----

Result<Authorization> begin_for(std::string_view provider, const Context& context) {
  auto flow = std::make_shared<Flow>(random());
  // The previous attempt is cancelled before the provider is even looked at, so
  // any begin, also one that fails, ends it.
  auto replaced = ACTIVE().with([&](std::shared_ptr<Flow>& slot) {
    // Swapping and cancelling under one lock means two concurrent begins cannot both stay active:
    // the later one finds the earlier flow in the slot and cancels it.
    auto previous = std::exchange(slot, flow);
    if (previous) previous->cancel();
    return previous;
  });
  if (!replaced) return fail(kStateUnavailable);
  replaced->reset();  // a replaced Google attempt closes its listener here

  // Stands for any provider name that none of the branches below matches.
  Result<Prepared> prepared = fail("That provider does not support this sign-in flow.");
  if (provider == "google") {
    prepared = prepare_google(context);
  } else if (provider == "xai") {
    prepared = prepare_xai(context);
  } else if (provider == "unbiased") {
    prepared = prepare_unbiased(context);
  }
  if (!prepared) return fail(prepared.error());
  // Another begin or a cancel may have ended this attempt while the provider was preparing; its
  // URL must not be handed out then.
  if (flow->cancelled()) return fail(kCanceled);

  Authorization authorization{flow->attempt_id(), std::move(prepared->url),
                              std::move(prepared->user_code)};
  // Stored before the attempt id is returned, so a caller that finishes straight away finds it.
  auto stored = flow->pending.with(
      [&](std::optional<Pending>& pending) { pending = std::move(prepared->pending); });
  if (!stored) return fail(kStateUnavailable);
  return authorization;
}

Result<Authorization> begin_model_auth(std::string_view provider, const Context& context) {
  return begin_for(provider, context);
}

Result<ModelAuthorization> finish_flow(const Flow& flow, Pending& pending, const Context& context) {
  // The type held in the variant picks the completion, so the provider's name is not needed again.
  // The last branch takes whatever is neither Google nor xAI.
  return std::visit(
      [&](auto& state) -> Result<ModelAuthorization> {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, GooglePending>) {
          return complete_google(flow, state, context);
        } else if constexpr (std::is_same_v<State, XaiPending>) {
          return complete_xai(flow, state, context);
        } else {
          return complete_unbiased(flow, state, context);
        }
      },
      pending);
}

Result<ModelAuthorization> finish_authorization(std::string_view attempt_id,
                                                const Context& context) {
  auto found = ACTIVE().with([&](std::shared_ptr<Flow>& slot) -> std::shared_ptr<Flow> {
    // Returns a second owner, which keeps the flow alive through the completion even if a new
    // begin or a cancel empties the slot.
    if (slot && slot->attempt_id() == attempt_id) return slot;
    return nullptr;
  });
  if (!found) return fail(kStateUnavailable);
  std::shared_ptr<Flow> flow = std::move(*found);
  if (!flow) return fail("That sign-in is no longer active.");

  auto taken = flow->pending.with(
      [](std::optional<Pending>& pending) { return std::exchange(pending, std::nullopt); });
  if (!taken) return fail(kStateUnavailable);
  if (!*taken) return fail("That sign-in is already being completed.");

  // Runs without the ACTIVE lock, as it can take minutes, and cancel and begin_for need that lock
  // to stop it.
  Result<ModelAuthorization> result = finish_flow(*flow, **taken, context);
  // A cancellation that arrives after the provider's last check still wins, and the new
  // credentials are dropped. A failure keeps its own message.
  if (result && flow->cancelled()) result = fail(kCanceled);
  (void)ACTIVE().with([&](std::shared_ptr<Flow>& slot) {
    // A newer attempt may have taken the slot during the completion; comparing the pointers leaves
    // that one in place.
    if (slot == flow) slot.reset();
  });
  return result;
}

Result<ModelAuthorization> finish_model_auth(std::string_view attempt_id, const Context& context) {
  return finish_authorization(attempt_id, context);
}

void cancel(std::string_view attempt_id) {
  auto removed = ACTIVE().with([&](std::shared_ptr<Flow>& slot) -> std::shared_ptr<Flow> {
    // An id that is unknown or already finished is ignored, so a late cancel cannot hit a newer
    // attempt.
    if (!slot || slot->attempt_id() != attempt_id) return nullptr;
    slot->cancel();
    return std::exchange(slot, nullptr);
  });
  (void)removed;  // dropped outside the lock
}

}  // namespace velk::provider_oauth
