/*
 * Stores the page's provider API keys in the local vault and puts them into inference requests
 * that ask for one. The store command checks its arguments at once, then works on the task pool,
 * where the page's account, session and address must all fit before anything is written. The job
 * side starts from a request without a credential and looks the key up. Both sides compute the
 * vault folder with the same function, so a key is found again only if service, actor, version,
 * provider and base URL have exactly the same text.
 */
#include "cloud_model/model_keys.h"

#include <array>
#include <chrono>
#include <utility>

#include "business_login/cookies.h"
#include "cloud_client/page_trust.h"
#include "vault/vault.h"
#include "velk/base/crypto.h"
#include "velk/base/files.h"
#include "velk/base/http_client.h"

namespace rivuzov::cloud_model {
namespace shell = velk::shell;
namespace {

// Bounds the wait for the UI thread, so an unresponsive window makes the save fail instead of
// holding a pool thread.
constexpr std::chrono::seconds kUiWait{10};

struct Provider {
  std::string_view name;
  std::string_view key_name;
};
// Names are matched exactly, so "OpenAI" is not supported. The second column is the entry name
// given to the vault for both storing and reading, so it has to stay the same for stored keys to
// be found.
constexpr std::array<Provider, 2> kProviders{{
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
}};

// The result is hashed into a folder name, so its bytes must stay stable: another escape for the
// same character would lead to another folder and leave earlier keys unfound.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the control
    // character test below; as unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string text(std::string_view message) { return std::string(message); }

// The string member `key` of an object, if it is one.
const std::string* string_member(const velk::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // Points into the object, so it must be used before that member is changed or removed.
  return it->get_ptr<const std::string*>();
}

// An element of `keys` has the four string members; anything else is an
// argument error, found before any check or write.
velk::Result<void> check_key_inputs(const shell::Invocation& call, const velk::Json& keys) {
  // store_keys dereferences these four members without testing them, so this has to pass first. An
  // empty list passes; whether the provider and URL are supported is only decided when each key is
  // stored.
  for (const auto& element : keys) {
    if (!element.is_object()) return velk::fail(shell::bad_args_message(call.command, "keys", "expected objects"));
    for (const char* member : {"version", "provider", "baseUrl", "apiKey"}) {
      if (string_member(element, member) == nullptr) {
        return velk::fail(shell::bad_args_message(call.command, "keys",
                                                  std::string("each key needs a string \"") + member + "\""));
      }
    }
  }
  return {};
}

std::optional<std::string> session_cookie(shell::App& app, const std::string& label, const velk::Url& url) {
  return velk::business_login::app_session_cookie(app, label, url);
}

// The account the cloud service says the page's session belongs to.
velk::Result<std::optional<std::string>> signed_in_account(const velk::Url& account_url,
                                                           const std::string& cookie, std::string_view actor) {
  // An error means the service could not be asked or gave no usable answer; an empty optional
  // means it answered without a user id. The caller shows different messages for the two.
  const std::string unverified = text(messages::kCouldNotVerifyAccount);
  velk::http::ClientOptions options;
  options.total_timeout = kAccountCheckTimeout;
  std::optional<velk::http::Client> client;
  // Construction may throw, and the optional lets it happen inside the try while the client stays
  // usable after it.
  try {
    client.emplace(options);
  } catch (...) {
    return velk::fail(unverified);
  }
  velk::http::Request request;
  request.method = "GET";
  request.url = account_url.str();
  request.headers.push_back({"cookie", cookie, true});
  request.headers.push_back({"x-pellar-account-id", std::string(actor), true});
  auto response = client->send(request);
  if (!response || response->status < 200 || response->status > 299) return velk::fail(unverified);
  auto body = velk::parse_json(response->body);
  if (!body) return velk::fail(unverified);
  const velk::Json* id = nullptr;
  if (body->is_object()) {
    auto user = body->find("user");
    if (user != body->end() && user->is_object()) {
      auto found = user->find("id");
      if (found != user->end()) id = &*found;
    }
  }
  // A body such as {"user":null} ends here: valid JSON, but nobody is signed in.
  if (id == nullptr || !id->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(id->get<std::string>());
}

}  // namespace

std::string key_tuple_text(std::string_view service, std::string_view actor, std::string_view version,
                           std::string_view provider, std::string_view base_url) {
  std::string out = "[";
  bool first = true;
  for (const std::string_view part : {service, actor, version, provider, base_url}) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, part);
  }
  out += ']';
  return out;
}

std::optional<KeyLocation> model_key_location(const std::filesystem::path& app_folder, std::string_view service,
                                              std::string_view actor, std::string_view version,
                                              std::string_view provider, std::string_view base_url) {
  // Parsed only to require a valid https address; the parsed form is not used for the digest.
  auto endpoint = velk::Url::parse(base_url);
  if (!endpoint || endpoint->scheme() != "https") return std::nullopt;
  const Provider* found = nullptr;
  for (const auto& known : kProviders) {
    if (known.name == provider) found = &known;
  }
  if (found == nullptr) return std::nullopt;
  // The tuple holds the base URL as the page gave it, so "B" and "B/" are two tuples.
  const auto digest = velk::crypto::sha256(key_tuple_text(service, actor, version, provider, base_url));
  // The folder name is 64 hexadecimal digits, so none of the page's own text becomes part of the
  // path.
  return KeyLocation{app_folder / "model-keys" / velk::crypto::hex_lower(digest), std::string(found->key_name)};
}

velk::Result<std::filesystem::path> application_folder(const velk::BuildSettings& settings) {
  auto config = velk::files::config_home();
  // An empty bundle id would make the result the configuration folder itself, shared with other
  // programs.
  if (!config || settings.bundle_id.empty()) return velk::fail(text(messages::kStorageUnavailable));
  return *config / settings.bundle_id;
}

// Changes the request only in its last step, so every false leaves it as it was; forward then
// answers the job with status 428.
bool add_local_key(const std::filesystem::path& app_folder, const velk::Url& service, const LocalKey& key,
                   velk::Json& request) {
  if (!request.is_object()) return false;
  auto connection = request.find("connection");
  if (connection == request.end() || !connection->is_object()) return false;
  // A job that brings its own credential is not given a local one.
  if (connection->contains("apiKey") || connection->contains("oauth")) return false;
  const std::string* provider = string_member(*connection, "provider");
  const std::string* base_url = string_member(*connection, "baseUrl");
  if (provider == nullptr || base_url == nullptr) return false;
  auto location = model_key_location(app_folder, service.str(), key.actor, key.version, *provider, *base_url);
  if (!location) return false;
  auto stored = velk::vault::recall(location->folder, location->key_name);
  // A failed vault read and a missing entry are treated alike: there is no key to add.
  if (!stored || !*stored) return false;
  (*connection)["apiKey"] = std::move(**stored);
  return true;
}

// Blocks on a web request and then on the UI thread, so it must not run on the UI thread. The
// checks come before the first write, and an empty list still goes through them.
velk::Result<void> store_keys(shell::App& app, const cloud_client::Connection& connection,
                              const shell::Invocation& call, std::string_view actor, const velk::Json& keys) {
  auto service = cloud_client::model_auth_service(connection, call);
  if (!service) return velk::fail(service.error());
  auto account_url = service->join("api/me");
  if (!account_url) return velk::fail(text(messages::kInvalidModelService));

  const std::string& label = call.window_label;
  auto cookie = session_cookie(app, label, *account_url);
  if (!cookie) return velk::fail(text(messages::kSignInToSave));

  auto account = signed_in_account(*account_url, *cookie, actor);
  if (!account) return velk::fail(account.error());
  // A signed-out session and another user's session get the same answer.
  if (!*account || **account != actor) return velk::fail(text(messages::kAccountChanged));

  // The page may have signed out or in as someone else while we asked.
  auto cookie_after = session_cookie(app, label, *account_url);
  // The whole cookie text is compared, so a session renewed for the same account is refused too.
  if (!cookie_after || *cookie_after != *cookie) return velk::fail(text(messages::kAccountChanged));

  // The window is looked up and read on the UI thread; label is captured as a copy, so the lambda
  // does not lean on this call's strings.
  auto page = app.run_on_ui(
      [&app, label]() -> std::optional<velk::Url> {
        auto* window = app.window(label);
        if (window == nullptr) return std::nullopt;
        return window->current_url();
      },
      kUiWait);
  // The outer test covers a UI call that failed or ran out of time, the inner one a label without
  // a window.
  if (!page || !*page) return velk::fail(text(messages::kWindowUnavailable));
  // The page may have moved to another site during the account request, and then its keys are not
  // stored.
  if (!cloud_client::page_in_service(**page, *service)) return velk::fail(text(messages::kAccountChanged));

  auto folder = application_folder(connection.settings);
  if (!folder) return velk::fail(folder.error());

  // Keys before a failing element stay stored: each is whole on its own.
  for (const auto& element : keys) {
    // The service text must equal what add_local_key gets from its own service URL, since it is
    // part of the digest.
    auto location = model_key_location(*folder, service->str(), actor, *string_member(element, "version"),
                                       *string_member(element, "provider"), *string_member(element, "baseUrl"));
    if (!location) return velk::fail(text(messages::kUnsupportedProvider));
    // The vault's own message is for its callers, not for the page.
    if (!velk::vault::remember(location->folder, location->key_name, *string_member(element, "apiKey"))) {
      return velk::fail(text(messages::kStorageUnavailable));
    }
  }
  return {};
}

// Argument errors are answered before any work is queued. From then on the responder belongs to
// the shared answer, which makes sure the page gets a reply.
void store_model_keys(shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection,
                      const shell::Invocation& call, shell::Responder responder) {
  shell::Args args(call);
  auto actor = args.string("actor");
  if (!actor) return responder.reject(actor.error());
  auto keys = args.array("keys");
  if (!keys) return responder.reject(keys.error());
  if (auto checked = check_key_inputs(call, *keys); !checked) return responder.reject(checked.error());

  // Answers "storage unavailable" if the work never runs to its end.
  struct Answer {
    explicit Answer(shell::Responder r) : responder(std::move(r)) {}
    // A copy would run the destructor's fallback a second time for the same call.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    shell::Responder responder;
    ~Answer() {
      if (!responder.answered()) responder.reject(text(messages::kStorageUnavailable));
    }
  };
  auto answer = std::make_shared<Answer>(std::move(responder));
  // The task can outlive this call, so it holds its own call, actor and keys and shares the
  // connection. The app is held by reference and must outlive the task.
  app.tasks().spawn([&app, connection, call, answer, actor = std::move(*actor), keys = std::move(*keys)]() mutable {
    try {
      auto stored = store_keys(app, *connection, call, actor, keys);
      if (stored) answer->responder.resolve(nullptr);
      else answer->responder.reject(std::move(stored.error()));
    } catch (...) {
      // Left unanswered: the fallback answers.
    }
    // Drops the task's hold now, so after an exception the fallback reply does not wait for the
    // task object to be destroyed.
    answer.reset();
  });
}

void register_model_key_commands(shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection) {
  app.dispatcher().add("store_model_keys", [&app, connection](const shell::Invocation& call, shell::Responder r) {
    store_model_keys(app, connection, call, std::move(r));
  });
}

}  // namespace rivuzov::cloud_model
