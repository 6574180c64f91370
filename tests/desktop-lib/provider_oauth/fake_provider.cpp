/*
 * Plays the sign-in servers of Google, xAI and Unbiased AI over local TLS, and supplies the clocks
 * and the raw loopback client the tests need. Requests enter through handle(), which picks the
 * endpoint by path; a code issued by an authorization endpoint is remembered and must come back at
 * the matching token endpoint. Tests script answers and read back polls and secrets from their own
 * thread while the server answers on another, so that state is guarded by mutex_. A scripted
 * answer affects only requests that arrive after it is set.
 */
#include "velk/test/fake_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "velk/base/crypto.h"
#include "velk/base/http_client.h"
#include "velk/base/url.h"

namespace velk::test {
namespace {

constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// device_authorization compares the whole string, so the order of the scopes and the single spaces
// between them count.
constexpr std::string_view kXaiScope =
    "openid profile email offline_access grok-cli:access api:access";
constexpr const char* kXaiAccountsHost = "accounts.velk.test";

// Keeps order and duplicates. Empty pieces are skipped, a name without "=" gets an empty value,
// and only the first "=" splits: "a=b=c&&d" gives a with "b=c" and d with "".
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : percent_decode(pair.substr(eq + 1), true);
    // A broken percent escape becomes U+FFFD, so the pair stays in the list and fails a later
    // comparison instead of vanishing.
    out.emplace_back(name.value_or("\xEF\xBF\xBD"), value.value_or("\xEF\xBF\xBD"));
  }
  return out;
}

// The first of several equal names wins. An absent name gives nullopt and a present but empty one
// gives "", a difference the client_secret check relies on.
std::optional<std::string> field(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void json_reply(TestResponder& responder, int status, const Json& body) {
  responder.respond(status, {{"content-type", "application/json"}}, body.dump());
}

void oauth_error(TestResponder& responder, int status, std::string_view error,
                 std::string_view description) {
  json_reply(responder, status, Json{{"error", error}, {"error_description", description}});
}

void send_reply(TestResponder& responder, const ProviderReply& reply) {
  // Status 0 stands for a dropped connection: the socket is closed with no HTTP answer at all.
  if (reply.status == 0) return responder.close();
  responder.respond(reply.status, {{"content-type", "application/json"}}, reply.body);
}

// Two hex digits per byte, so 24 bytes give 48 characters.
std::string hex_token(int length_bytes) {
  return crypto::hex_lower(crypto::random_bytes(static_cast<std::size_t>(length_bytes)));
}

}  // namespace

// ---- VirtualClock ----

Clock::time_point VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool VirtualClock::sleep_until(time_point deadline, std::stop_token stop) {
  // Sleeping takes no real time here, so a stop can matter only before the jump; there is no wait
  // to interrupt.
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mutex_);
  // Time only moves forward. A deadline already passed returns true at once and leaves the clock
  // as it is.
  if (deadline > now_) now_ = deadline;
  return true;
}

// ---- HeldClock ----

bool HeldClock::sleep_until(time_point, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The count is raised under the lock that the wait then releases, so a test that reads a count
  // above zero knows the sleeper has reached its wait.
  ++sleepers_;
  // The predicate is never true and the deadline is ignored, so only a stop request ends this
  // wait. That is why the result is always false.
  woken_.wait(lock, stop, [] { return false; });
  --sleepers_;
  return false;
}

int HeldClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

// ---- FakeProvider ----

FakeProvider::FakeProvider(const Clock* clock) : clock_(clock ? *clock : Clock::steady()) {
  // One certificate for every provider of the process: issuing one costs a key.
  static const CertFiles cert =
      TestPki::shared().issue({"accounts.velk.test", "oauth.velk.test", "auth.velk.test",
                               "platform.velk.test", "127.0.0.1"});
  TlsServerOptions options;
  options.cert = cert;
  // The server is created last, in the constructor's body, because its handler calls back into
  // this object and needs the other members to exist.
  server_ = std::make_unique<TlsServer>(
      [this](const TestRequest& request, TestResponder& responder) { handle(request, responder); },
      std::move(options));
}

// The server stops before any member is destroyed, since a request still being handled would use
// the mutex and the scripted answers.
FakeProvider::~FakeProvider() { server_->stop(); }

std::string FakeProvider::platform_url() const {
  return "https://platform.velk.test:" + std::to_string(server_->port());
}

BuildSettings FakeProvider::settings() const {
  // Starts from the compiled settings, so whatever is not replaced below keeps its built-in value.
  BuildSettings settings = BuildSettings::compiled();
  std::string port = std::to_string(server_->port());
  settings.google_accounts_origin = "https://accounts.velk.test:" + port;
  settings.google_token_origin = "https://oauth.velk.test:" + port;
  settings.xai_auth_origin = "https://auth.velk.test:" + port;
  // This is a bare host without the server's port. The xAI verification URL is only compared and
  // never fetched in this flow, so it can use the default HTTPS port.
  settings.xai_accounts_host = kXaiAccountsHost;
  settings.xai_client_id = "0f6a3b9e-5c1d-4e2f-8a7b-9c0d1e2f3a4b";
  settings.unbiased_client_id = "ubFakeDesktopClient001";
  settings.unbiased_platform_url = platform_url();
  return settings;
}

void FakeProvider::patch_device_answer(Json patch) {
  std::lock_guard lock(mutex_);
  // Patches add up and are merged in the order given, so a later one overrides an earlier one.
  device_patches_.push_back(std::move(patch));
}
void FakeProvider::set_device_reply(ProviderReply reply) {
  std::lock_guard lock(mutex_);
  device_reply_ = std::move(reply);
}
void FakeProvider::queue_token_replies(std::vector<ProviderReply> replies) {
  std::lock_guard lock(mutex_);
  // Appends to what is already queued; each poll with a valid code takes one reply from the front.
  for (auto& reply : replies) token_replies_.push_back(std::move(reply));
}
void FakeProvider::patch_token_answer(Json patch) {
  std::lock_guard lock(mutex_);
  token_patches_.push_back(std::move(patch));
}
void FakeProvider::approve() {
  std::lock_guard lock(mutex_);
  // Nothing clears this flag again. If deny() was called as well, the denial wins, because
  // device_token checks it first.
  approved_ = true;
}
void FakeProvider::deny() {
  std::lock_guard lock(mutex_);
  denied_ = true;
}
std::size_t FakeProvider::poll_count() const {
  std::lock_guard lock(mutex_);
  return poll_times_.size();
}
std::vector<Clock::time_point> FakeProvider::poll_times() const {
  std::lock_guard lock(mutex_);
  return poll_times_;
}
void FakeProvider::expect_client_secret(std::optional<std::string> secret) {
  std::lock_guard lock(mutex_);
  // Without a value the token request must not contain client_secret at all; even an empty one is
  // refused.
  expected_secret_ = std::move(secret);
  if (expected_secret_) secrets_.push_back(*expected_secret_);
}
void FakeProvider::deny_google(std::string error) {
  std::lock_guard lock(mutex_);
  google_denial_ = std::move(error);
}
void FakeProvider::set_google_token_reply(ProviderReply reply) {
  std::lock_guard lock(mutex_);
  google_token_reply_ = std::move(reply);
}
std::size_t FakeProvider::google_exchanges() const {
  std::lock_guard lock(mutex_);
  return google_exchanges_;
}
std::vector<std::string> FakeProvider::secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}
// Takes no lock of its own: each caller already holds mutex_, and locking it a second time on the
// same thread would not work.
void FakeProvider::remember_secret(const std::string& secret) { secrets_.push_back(secret); }

void FakeProvider::handle(const TestRequest& request, TestResponder& responder) {
  // The Google page is the only address opened by a browser, so it is checked before the rule that
  // everything else must be a form POST.
  if (request.method == "GET" && request.path == "/o/oauth2/v2/auth") {
    return google_authorize(request, responder);
  }
  if (request.method != "POST") return responder.respond(405);
  // The match is exact: a content type with a charset added is refused too.
  if (request.header("content-type") != "application/x-www-form-urlencoded") {
    return oauth_error(responder, 400, "invalid_request", "expected a form body");
  }
  if (request.path == "/token") return google_token(request, responder);
  // The last argument tells the shared device handlers which provider they play: true for xAI,
  // false for Unbiased AI.
  if (request.path == "/oauth2/device/code") return device_authorization(request, responder, true);
  if (request.path == "/api/oauth/device_authorization") {
    return device_authorization(request, responder, false);
  }
  if (request.path == "/oauth2/token") return device_token(request, responder, true);
  if (request.path == "/api/oauth/token") return device_token(request, responder, false);
  responder.respond(404);
}

void FakeProvider::google_authorize(const TestRequest& request, TestResponder& responder) {
  auto query = form_pairs(request.query);
  auto client_id = field(query, "client_id");
  auto redirect_uri = field(query, "redirect_uri");
  auto state = field(query, "state");
  auto challenge = field(query, "code_challenge");
  // A SHA-256 digest is 32 bytes, which is 43 base64url characters without padding, so another
  // length cannot be an S256 challenge. The redirect must go to the literal loopback address.
  bool valid = client_id && !client_id->empty() && redirect_uri &&
               redirect_uri->starts_with("http://127.0.0.1:") &&
               redirect_uri->ends_with("/oauth/callback") && state && !state->empty() &&
               challenge && challenge->size() == 43 && field(query, "response_type") == "code" &&
               field(query, "code_challenge_method") == "S256" && field(query, "scope");
  // A bad request gets a plain 400 and no redirect, so sign_in_with_browser can report it
  // directly.
  if (!valid) return responder.respond(400, {{"content-type", "text/plain"}}, "invalid request");

  // The state goes back in both outcomes, approval and denial, so the client can match the
  // callback to its attempt.
  std::string location = *redirect_uri + "?state=" + percent_encode(*state);
  {
    std::lock_guard lock(mutex_);
    // A denial issues no code, so nothing can be exchanged afterwards.
    if (google_denial_) {
      location += "&error=" + percent_encode(*google_denial_);
    } else {
      std::string code = "4/0A" + hex_token(24);
      remember_secret(code);
      // The code is tied to the client, the redirect and the challenge it was issued for;
      // google_token compares all three.
      google_codes_.push_back(Json{{"code", code},
                                   {"client_id", *client_id},
                                   {"redirect_uri", *redirect_uri},
                                   {"challenge", *challenge},
                                   {"used", false}});
      location +=
          "&code=" + percent_encode(code) + "&scope=" + percent_encode(*field(query, "scope"));
    }
  }
  responder.respond(302, {{"location", location}});
}

void FakeProvider::google_token(const TestRequest& request, TestResponder& responder) {
  auto form = form_pairs(request.body);
  std::lock_guard lock(mutex_);
  if (field(form, "grant_type") != "authorization_code") {
    return oauth_error(responder, 400, "unsupported_grant_type", "authorization_code expected");
  }
  // Both sides are optional: two absent values are equal, while a secret sent when none is
  // expected, or missing when one is, gets 401.
  if (field(form, "client_secret") != expected_secret_) {
    return oauth_error(responder, 401, "invalid_client", "The OAuth client was not found.");
  }
  auto code = field(form, "code");
  // The pointer into google_codes_ stays valid because the lock is held to the end and nothing is
  // added meanwhile.
  Json* issued = nullptr;
  for (auto& candidate : google_codes_) {
    if (code && candidate["code"] == *code) issued = &candidate;
  }
  // A missing verifier is hashed as empty text. That cannot match the stored challenge of a real
  // verifier, so the request ends as invalid_grant like any other mismatch.
  auto verifier = field(form, "code_verifier").value_or("");
  remember_secret(verifier);
  auto challenge = crypto::base64url_encode(crypto::sha256(verifier));
  // The null test has to come first, as the later terms read through the pointer. A mismatch
  // leaves the code unused, so a correct request can still redeem it.
  if (issued == nullptr || (*issued)["used"] == true ||
      field(form, "client_id") != (*issued)["client_id"].get<std::string>() ||
      field(form, "redirect_uri") != (*issued)["redirect_uri"].get<std::string>() ||
      challenge != (*issued)["challenge"].get<std::string>()) {
    return oauth_error(responder, 400, "invalid_grant", "Bad Request");
  }
  (*issued)["used"] = true;
  // Counted, and the code spent, before a scripted reply is looked at: a scripted failure still
  // uses up the code and shows in google_exchanges().
  ++google_exchanges_;
  if (google_token_reply_) {
    return send_reply(responder, *google_token_reply_);
  }
  std::string access = "ya29.a0" + hex_token(32);
  std::string refresh = "1//0g" + hex_token(32);
  remember_secret(access);
  remember_secret(refresh);
  json_reply(responder, 200,
             Json{{"access_token", access},
                  {"expires_in", 3599},
                  {"refresh_token", refresh},
                  {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                  {"token_type", "Bearer"}});
}

void FakeProvider::device_authorization(const TestRequest& request, TestResponder& responder,
                                        bool xai) {
  auto form = form_pairs(request.body);
  auto client_id = field(form, "client_id");
  if (!client_id || client_id->empty()) {
    return oauth_error(responder, 401, "invalid_client", "client_id is required");
  }
  // Each provider has its own required fields. A client that sends the wrong ones fails here,
  // before a device code exists.
  bool valid = xai ? field(form, "scope") == kXaiScope && field(form, "referrer") == "pellar"
                   : field(form, "device_name") == "Desktop";
  if (!valid) return oauth_error(responder, 400, "invalid_request", "unexpected form");

  std::lock_guard lock(mutex_);
  // Only the latest client id and device code are kept, so a new begin makes polls with the
  // earlier code fail as invalid_grant.
  device_client_id_ = *client_id;
  device_code_ = "dc_" + hex_token(24);
  remember_secret(device_code_);
  // The scripted reply replaces the answer entirely and ignores the patches.
  if (device_reply_) {
    return send_reply(responder, *device_reply_);
  }
  // The xAI address has no port and the Unbiased AI one carries the server's port, each matching
  // what settings() tells the client to accept.
  std::string verification =
      xai ? std::string("https://") + kXaiAccountsHost + "/device" : platform_url() + "/device";
  Json answer{{"device_code", device_code_},
              {"user_code", "WDJB-MJHT"},
              {"verification_uri", verification},
              {"verification_uri_complete", verification + "?user_code=WDJB-MJHT"},
              {"expires_in", 900},
              {"interval", 5}};
  // In a merge patch a null removes the member: {"interval": null} sends an answer without an
  // interval.
  for (const auto& patch : device_patches_) answer.merge_patch(patch);
  json_reply(responder, 200, answer);
}

void FakeProvider::device_token(const TestRequest& request, TestResponder& responder, bool xai) {
  auto form = form_pairs(request.body);
  std::lock_guard lock(mutex_);
  // Recorded before any check, so refused polls count as well. The time comes from clock_, which
  // lets a test on a virtual clock read exact intervals.
  poll_times_.push_back(clock_.now());
  if (field(form, "grant_type") != kDeviceGrant) {
    return oauth_error(responder, 400, "unsupported_grant_type", "device_code grant expected");
  }
  if (field(form, "client_id") != device_client_id_ || field(form, "device_code") != device_code_) {
    return oauth_error(responder, 400, "invalid_grant", "unknown device code");
  }
  // Scripted replies come before denial and approval, so a test can approve up front and still
  // have the first polls answered its own way.
  if (!token_replies_.empty()) {
    ProviderReply reply = std::move(token_replies_.front());
    token_replies_.pop_front();
    return send_reply(responder, reply);
  }
  if (denied_) return oauth_error(responder, 400, "access_denied", "The user denied the request");
  if (!approved_) {
    return oauth_error(responder, 400, "authorization_pending", "The user has not yet approved");
  }
  // xAI gets an access token, a refresh token and a lifetime. Unbiased AI gets a lasting key with
  // neither a refresh token nor an expiry.
  Json answer;
  if (xai) {
    std::string access = "xai-at-" + hex_token(32);
    std::string refresh = "xai-rt-" + hex_token(32);
    remember_secret(access);
    remember_secret(refresh);
    answer = Json{{"access_token", access},
                  {"refresh_token", refresh},
                  {"expires_in", 21600},
                  {"scope", std::string(kXaiScope)},
                  {"token_type", "Bearer"}};
  } else {
    std::string key = "ub_live_" + hex_token(24);
    remember_secret(key);
    answer = Json{{"access_token", key}, {"token_type", "Bearer"}};
  }
  for (const auto& patch : token_patches_) answer.merge_patch(patch);
  json_reply(responder, 200, answer);
}

Result<std::string> FakeProvider::sign_in_with_browser(const std::string& authorization_url) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  http::Client client(options);
  http::Request request;
  request.url = authorization_url;
  // The redirect must arrive here as a 302 and not be followed, because its target is checked
  // before the callback is made.
  auto page = client.send(request);
  if (!page) return fail("authorization page: " + page.error().message);
  auto location = page->header("location");
  if (page->status != 302 || !location) {
    return fail("authorization page answered " + std::to_string(page->status) + ": " + page->body);
  }
  auto target = Url::parse(*location);
  if (!target || target->scheme() != "http" || target->host() != "127.0.0.1" || !target->port()) {
    return fail("unexpected redirect " + *location);
  }
  // Rebuilds the request target from path and query, adding the "?" only if there is a query.
  std::string path = target->path() + (target->query() ? "?" + *target->query() : "");
  return loopback_exchange(*target->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                std::to_string(*target->port()) +
                                                "\r\nUser-Agent: test-browser\r\nAccept: "
                                                "text/html\r\n\r\n");
}

// Fails only if the socket cannot be opened or connected. After that, whatever was read is
// returned as a success, even if it is empty, so callers can tell a closed port from a silent
// listener.
Result<std::string> loopback_exchange(int port, std::string_view bytes, bool half_close) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
    // The text is taken before close(), which may overwrite errno.
    std::string error = std::strerror(errno);
    ::close(fd);
    return fail("connect: " + error);
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may give up early; read what it said
    sent += static_cast<std::size_t>(n);
  }
  // Closes only the sending side: the listener sees the end of the input and the reply can still
  // be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  std::array<char, 4096> buffer;
  while (true) {
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    // The 30 s limit applies to each wait and not to the whole exchange. On a timeout the bytes
    // read so far are returned.
    if (::poll(&pfd, 1, 30000) <= 0) break;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means the other side has closed, which is the normal end; no Content-Length is read.
    if (n <= 0) break;
    reply.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url_or_query) {
  std::size_t mark = url_or_query.find('?');
  if (mark != std::string_view::npos) url_or_query.remove_prefix(mark + 1);
  std::size_t hash = url_or_query.find('#');
  return form_pairs(url_or_query.substr(0, hash));
}

}  // namespace velk::test
