// Google: authorization code with PKCE (S256); the browser is redirected to a
// one-shot listener on 127.0.0.1.
#include <glib.h>

#include <string>
#include <vector>

#include "provider_oauth/flows.h"
#include "velk/base/crypto.h"
#include "velk/base/url.h"

namespace velk::provider_oauth {
namespace {

using namespace std::chrono_literals;

// Counted from the start of complete_google, not from the moment the URL was handed out. The loop
// tests it between connections, so a read that has already begun can still run past it.
constexpr auto kDeadline = 600s;
constexpr auto kAcceptPause = 100ms;
// Applies to one connection's request line. Cancellation is not looked at during that read, so
// this is also how long it can go unnoticed there.
constexpr std::chrono::milliseconds kCallbackReadLimit{2000};

constexpr const char* kInvalidCallback = "Invalid sign-in callback.";
constexpr std::string_view kInvalidReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nInvalid sign-in callback.";
constexpr std::string_view kNotApprovedReply =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\nSign-in was not approved. Return to "
    "velkbot.";
constexpr std::string_view kApprovedReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nReturn to velkbot "
    "to finish signing in.";

// The white-space-separated words of valid UTF-8 text.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into the text, which must outlive them. "GET /x HTTP/1.1" gives GET, /x and
  // HTTP/1.1, and a run of spaces gives no empty word.
  std::vector<std::string_view> out;
  const char* start = nullptr;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; p = g_utf8_next_char(p)) {
    bool space = g_unichar_isspace(g_utf8_get_char(p));
    if (space && start != nullptr) {
      out.emplace_back(start, static_cast<std::size_t>(p - start));
      start = nullptr;
    } else if (!space && start == nullptr) {
      start = p;
    }
  }
  // Text that ends inside a word has no white space after it to close that word.
  if (start != nullptr) out.emplace_back(start, static_cast<std::size_t>(end - start));
  return out;
}

// The first value of a query parameter, form-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // With no further '&', the pair above already took all that was left, and the empty query ends
    // the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    // A bare name counts as present with an empty value: in "x=1&error", looking up error gives ""
    // rather than nullopt.
    if (eq == std::string_view::npos) return std::string();
    auto value = percent_decode(pair.substr(eq + 1), true);
    // A value that cannot be decoded is passed over, so a later pair of the same name can still
    // answer.
    if (value) return value;
  }
  return std::nullopt;
}

bool same_text(std::string_view a, std::string_view b) {
  return crypto::equal({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                       {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// One connection to the listener: nullopt means "not the callback, keep waiting";
// a value is the authorization code.
Result<std::optional<std::string>> receive_callback(CallbackConnection connection,
                                                    const GooglePending& pending) {
  auto line = connection.read_request_line(kCallbackReadLimit);
  if (!line) return fail(line.error());
  auto parts = words(*line);
  // The second word is the request target, which is parsed below, so a line with fewer than two
  // words cannot be a callback.
  if (parts.size() < 2) return fail(kInvalidCallback);
  auto url = Url::parse("http://localhost" + std::string(parts[1]));
  if (!url) return fail(kInvalidCallback);

  std::optional<std::string> state;
  if (url->query()) state = query_value(*url->query(), "state");
  // The state is compared before error or code is looked at, so a request without this attempt's
  // state can neither supply a code nor report a refusal.
  if (url->path() != "/oauth/callback" || !state || !same_text(*state, pending.state)) {
    // Anyone on this machine can knock on the port; only the right callback ends the wait.
    (void)connection.reply_and_close(kInvalidReply);
    // Success with an empty inner optional: complete_google goes on accepting, while a failed
    // Result ends its loop.
    return std::optional<std::string>();
  }

  // A state was found above, and that is possible only when the URL has a query, so the
  // dereference holds.
  const std::string& query = *url->query();
  if (auto error = query_value(query, "error")) {
    (void)connection.reply_and_close(kNotApprovedReply);
    return fail("Google sign-in was not approved: " + *error);
  }
  auto code = query_value(query, "code");
  if (!code || code->empty()) return fail("Google did not return an authorization code.");
  // The browser is answered before the code is exchanged for tokens, which is why the page only
  // says to return and finish. If the reply cannot be written, the code is dropped and the attempt
  // fails.
  if (auto written = connection.reply_and_close(kApprovedReply); !written) {
    return fail(written.error());
  }
  return code;
}

}  // namespace

Result<Prepared> prepare_google(const Context& context) {
  // Both required settings are read before the listener opens, so a build without them fails
  // without taking a port.
  auto client_id = configured("PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_ID");
  if (!client_id) {
    return fail(
        "Google sign-in needs this velkbot build's registered desktop OAuth client. Use an API "
        "key until it is configured.");
  }
  auto quota_project = configured("PELLAR_GOOGLE_MODEL_OAUTH_QUOTA_PROJECT");
  if (!quota_project) {
    return fail("Google sign-in needs a Google Cloud quota project with the Gemini API enabled.");
  }
  // Optional: when unset, complete_google leaves client_secret out of the token request.
  auto client_secret = configured("PELLAR_GOOGLE_MODEL_OAUTH_CLIENT_SECRET");

  // The listener must exist before the redirect URI can be built, because the system picks the
  // port. A browser that connects before complete_google runs waits in the listen queue.
  auto listener = LoopbackListener::open();
  if (!listener) return fail(listener.error());
  std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listener->port()) + "/oauth/callback";

  std::string verifier = random();
  std::string state = random();
  // Only the hash of the verifier travels in the browser URL. The verifier itself stays in
  // GooglePending and is sent with the code, which lets Google check that both requests come from
  // the same client.
  std::string challenge = crypto::base64url_encode(crypto::sha256(verifier));

  // Offline access with a forced consent screen makes Google issue a refresh token even to a user
  // who agreed before; credentials_from_tokens fails without one.
  std::string url = context.settings->google_accounts_origin + "/o/oauth2/v2/auth?" +
                    form_encode({{"client_id", *client_id},
                                 {"redirect_uri", redirect_uri},
                                 {"response_type", "code"},
                                 {"scope", kGoogleScope},
                                 {"access_type", "offline"},
                                 {"prompt", "consent"},
                                 {"state", state},
                                 {"code_challenge", challenge},
                                 {"code_challenge_method", "S256"}});

  // The moves come last because the URL above still reads the client id, redirect URI and state.
  GooglePending pending{
      .listener = std::move(*listener),
      .state = std::move(state),
      .code_verifier = std::move(verifier),
      .redirect_uri = std::move(redirect_uri),
      .client_id = std::move(*client_id),
      .client_secret = std::move(client_secret),
      .quota_project = std::move(*quota_project),
  };
  return Prepared{std::move(pending), std::move(url), std::nullopt};
}

Result<ModelAuthorization> complete_google(const Flow& flow, GooglePending& pending,
                                           const Context& context) {
  Clock& clock = *context.clock;
  const auto deadline = clock.now() + kDeadline;
  if (flow.cancelled()) return fail(kCanceled);

  std::optional<std::string> code;
  while (!code) {
    if (clock.now() >= deadline) return fail("Google sign-in timed out. Try signing in again.");
    auto accepted = pending.listener.accept();
    if (!accepted) return fail(accepted.error());
    if (!*accepted) {
      // The pause keeps the non-blocking accept from spinning, and wait is also where a
      // cancellation is noticed while no browser has connected.
      if (auto waited = wait(flow, clock, kAcceptPause); !waited) return fail(waited.error());
      continue;
    }
    auto received = receive_callback(std::move(**accepted), pending);
    if (!received) return fail(received.error());
    // A connection that was not the callback leaves code empty, and the loop accepts again at
    // once, without the pause.
    code = std::move(*received);
  }

  // The redirect URI has to equal the one in the authorization URL, so the stored string is sent
  // again instead of being rebuilt.
  std::string body = form_encode({{"client_id", pending.client_id},
                                  {"code", *code},
                                  {"code_verifier", pending.code_verifier},
                                  {"redirect_uri", pending.redirect_uri},
                                  {"grant_type", "authorization_code"}});
  if (pending.client_secret) body += "&" + form_encode({{"client_secret", *pending.client_secret}});
  auto response = post_form(context.settings->google_token_origin + "/token", std::move(body));
  if (!response) return fail(response.error());
  auto tokens = response_json(*response);
  if (!tokens) return fail(tokens.error());
  // The POST does not watch for cancellation, so one that came during it is caught here, before
  // any credentials are built.
  if (flow.cancelled()) return fail(kCanceled);

  auto record =
      credentials_from_tokens(*tokens, TokenRequest{.provider = TokenProvider::google,
                                                    .client_id = pending.client_id,
                                                    .client_secret = pending.client_secret,
                                                    .quota_project = pending.quota_project});
  if (!record) return fail(record.error());
  return OAuthAuthorization{"google", std::move(*record)};
}

}  // namespace velk::provider_oauth
