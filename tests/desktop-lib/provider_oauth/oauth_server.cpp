/*
 * Starts a Node.js authorization server as a child process, follows its token traffic, and plays
 * the user in front of its pages with libcurl. The child first prints its port, then one JSON
 * event per line; a reader thread records these events, runs a test's hook if one is set for that
 * request, and writes "ack" to let a held token request go on. The mutex guards the recorded
 * requests, the issued tokens and the hooks, which the test thread and the reader share. The
 * browser half loads a page, picks its form out of the HTML with regular expressions, posts it and
 * follows the redirects itself, so that it can stop at the loopback listener's address.
 */
#include "velk/test/oauth_server.h"

#include <curl/curl.h>

#include <cstring>
#include <regex>

#include "velk/base/http_client.h"
#include "velk/base/url.h"
#include "velk/test/fake_provider.h"
#include "velk/test/test_pki.h"

namespace velk::test {

namespace {

// Generous: a loaded machine under ASan starts Node.js slowly. A start that
// prints nothing in that time is tried once more with a fresh process (once
// seen on a loaded CI machine: Node.js silent for a minute, the next start
// fine), so one stuck peer does not fail a test of the shell.
constexpr int kStartMs = 45000;
constexpr int kStartAttempts = 2;

// A missing key or a value that is not a string gives an empty string, so an incomplete event is
// recorded with blanks and does not throw on the reader thread.
std::string text_member(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Spawns the script, waits for the port line and only then starts the reader thread. A spawn that
// fails ends the call at once; only a child that prints no usable port is given the second
// attempt.
Result<std::unique_ptr<OAuthServer>> OAuthServer::start(const Clock* clock,
                                                         const std::string& google_secret) {
  const std::filesystem::path dir = VELK_OAUTH_PEER_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "oidc-provider")) {
    return fail("the npm packages of " + dir.string() + " are missing: run scripts/npm-install");
  }
  // One certificate for every provider host the flows and the browser use.
  CertFiles cert = TestPki::shared().issue(
      {"127.0.0.1", "accounts.velk.test", "oauth.velk.test", "auth.velk.test", "platform.velk.test"});
  std::unique_ptr<OAuthServer> server;
  std::string seen;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    // env finds node on PATH.
    auto process = ChildProcess::spawn(
        "/usr/bin/env", {"node", (dir / "server.js").string(), "--cert", cert.cert.string(), "--key",
                          cert.key.string(), "--xai-accounts-host", kXaiAccountsHost,
                          "--google-secret", google_secret});
    if (!process) return fail("cannot start the OAuth server: " + process.error());
    // The object owns the child from here on, so dropping it in a failed attempt also ends that
    // child. No reader thread exists yet, which leaves the port line to this function alone.
    server.reset(new OAuthServer(std::move(*process), clock));
    auto line = server->process_.read_line(64, kStartMs);
    // The port must be the whole line and nothing but digits; this keeps a warning or stack trace
    // from reaching stoi, which throws on text without a leading number.
    if (line && !line->empty() && line->find_first_not_of("0123456789") == std::string::npos) {
      server->port_ = std::stoi(*line);
      break;
    }
    // Collects one reason per attempt for the final error, for example " attempt 1: silent, still
    // running; attempt 2: ended;".
    seen += " attempt " + std::to_string(attempt) + ": " +
            (line ? "printed something else" : server->process_.alive() ? "silent, still running" : "ended") + ";";
    server.reset();  // the process is killed with it
  }
  if (!server) return fail("the OAuth server printed no port (" + seen + " )");
  // Starting the thread after port_ is set means port_ never changes while two threads run, so it
  // is read without the mutex. The raw pointer stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move and its destructor joins the thread.
  server->reader_ = std::thread([s = server.get()] { s->read_events(); });
  return server;
}

// The clock is kept by reference, so a clock passed in must outlive the server.
OAuthServer::OAuthServer(ChildProcess process, const Clock* clock)
    : process_(std::move(process)), clock_(clock ? *clock : Clock::steady()) {}

// The reader looks at stop_ between reads, so the join waits for about one read timeout at most,
// plus the time of a hook that is still running.
OAuthServer::~OAuthServer() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}  // then the process is killed with process_

// Runs on the reader thread until stop_ is set or the child has ended. Lines that are not JSON,
// and events with neither "issued" nor "token", are skipped without an answer.
void OAuthServer::read_events() {
  while (!stop_) {
    // The short timeout lets the loop notice stop_ even when the server is quiet; getting no line
    // is therefore normal, and only a dead child ends the loop.
    auto line = process_.read_line(1 << 20, 200);
    if (!line) {
      if (!process_.alive()) break;
      continue;
    }
    auto event = parse_json(*line);
    if (!event) continue;
    if (event->contains("issued")) {
      std::lock_guard lock(mutex_);
      for (const char* key : {"access_token", "refresh_token"}) {
        if (std::string token = text_member(*event, key); !token.empty()) issued_.push_back(token);
      }
      continue;
    }
    if (!event->contains("token")) continue;
    // The hook is moved out under the lock but called without it, since it may take as long as a
    // whole browser sign-in and may call methods here that lock the same mutex.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // The time is read before the ack is written, while the flow that sent the request still
      // waits for its answer.
      requests_.push_back({text_member(*event, "path"), text_member(*event, "grant_type"),
                           text_member(*event, "client_id"), clock_.now()});
      // The size after the push is the number of this request counted from 1, the same numbering
      // that on_token_request uses.
      auto it = hooks_.find(requests_.size());
      if (it != hooks_.end()) {
        hook = std::move(it->second);
        hooks_.erase(it);
        // Set under the same lock that takes the hook out of the map, so clear_token_hooks finds
        // the hook either still in the map or marked as running, with no gap between.
        hook_running_ = true;
      }
    }
    if (hook) {
      hook();
      hook = nullptr;  // what it captured goes here, not after the wait below has ended
      std::lock_guard lock(mutex_);
      hook_running_ = false;
      hook_done_.notify_all();
    }
    // Sent for every token event, with or without a hook; otherwise the server would go on holding
    // the request.
    process_.write_all("ack\n");
  }
}

std::vector<OAuthServer::TokenRequest> OAuthServer::token_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Numbers run over the server's whole life, because requests_ is never cleared, not even by a
// "reset" control. Tests therefore add the count so far: with 7 earlier requests, the third poll
// is number 10. A hook for a number already passed does not run, and a second hook for the same
// number replaces the first.
void OAuthServer::on_token_request(std::size_t n, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  hooks_[n] = std::move(fn);
}

std::vector<std::string> OAuthServer::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// Must not be called from inside a hook: hook_running_ is then true until that hook returns, so
// the wait would not end.
void OAuthServer::clear_token_hooks() {
  // The flow that a hook's request held has seen the hook's effect only
  // through the server, which the race detector cannot follow; the wait is
  // also the order it can see.
  std::unique_lock lock(mutex_);
  hooks_.clear();
  hook_done_.wait(lock, [&] { return !hook_running_; });
}

std::string OAuthServer::platform_url() const {
  return "https://platform.velk.test:" + std::to_string(port_);
}

BuildSettings OAuthServer::settings() const {
  BuildSettings settings = BuildSettings::compiled();
  std::string port = std::to_string(port_);
  settings.google_accounts_origin = "https://accounts.velk.test:" + port;
  settings.google_token_origin = "https://oauth.velk.test:" + port;
  settings.xai_auth_origin = "https://auth.velk.test:" + port;
  settings.xai_accounts_host = kXaiAccountsHost;
  settings.xai_client_id = kXaiClient;
  settings.unbiased_client_id = kUnbiasedClient;
  settings.unbiased_platform_url = platform_url();
  return settings;
}

// A failed transfer and any status but 200 are both errors, so a test does not go on with a change
// the server did not accept.
Result<void> OAuthServer::control(const Json& change) {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  http::Client client(options);
  http::Request request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + std::to_string(port_) + "/_control";
  request.headers = {{"content-type", "application/json"}};
  request.body = to_json_text(change);
  auto response = client.send(request);
  if (!response) return fail("control: " + response.error().message);
  if (response->status != 200) return fail("control answered " + std::to_string(response->status));
  return {};
}

// ---- the browser ----

namespace {

struct Tag {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// &amp; comes last so that text escaped twice loses one level only: "&amp;lt;" becomes "&lt;",
// whereas decoding &amp; first would turn it into "<".
std::string unescape_html(std::string text) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (auto pos = text.find(entity); pos != std::string::npos; pos = text.find(entity, pos)) {
      text.replace(pos, std::strlen(entity), character);
      // Steps past the inserted character so that it is not read again as the start of an entity:
      // "&amp;amp;" gives "&amp;" and not "&".
      pos += std::strlen(character);
    }
  }
  return text;
}

// Every <form>, <input> and <button> tag of a page, in order.
std::vector<Tag> tags(const std::string& html) {
  static const std::regex tag_re(R"(<(form|input|button)\b([^>]*)>)", std::regex::icase);
  // Matches name="value" pairs in double quotes only; attributes without a value, or quoted
  // otherwise, do not show up in the Tag.
  static const std::regex attr_re(R"(([A-Za-z_:][-A-Za-z0-9_:.]*)\s*=\s*"([^"]*)\")");
  std::vector<Tag> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag_re); it != std::sregex_iterator(); ++it) {
    Tag tag{(*it)[1].str(), {}};
    std::string attrs = (*it)[2].str();
    for (auto a = std::sregex_iterator(attrs.begin(), attrs.end(), attr_re); a != std::sregex_iterator(); ++a) {
      tag.attributes[(*a)[1].str()] = unescape_html((*a)[2].str());
    }
    out.push_back(std::move(tag));
  }
  return out;
}

std::string attribute(const Tag& tag, const std::string& name) {
  auto it = tag.attributes.find(name);
  return it == tag.attributes.end() ? std::string() : it->second;
}

// The page's one form: its action and the values its inputs hold.
struct Form {
  std::string action;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<Tag> buttons;
};

// Takes the action from the first form, but inputs and buttons from the whole page, which suits
// pages with a single form. Buttons are kept apart from the fields because they are not posted. A
// form without an action yields an empty one, which submit resolves to the page's own URL.
Result<Form> form_of(const std::string& html) {
  Form form;
  bool found = false;
  for (const Tag& tag : tags(html)) {
    if (tag.name == "form" && !found) {
      form.action = attribute(tag, "action");
      found = true;
    } else if (tag.name == "input" && !attribute(tag, "name").empty()) {
      form.fields.emplace_back(attribute(tag, "name"), attribute(tag, "value"));
    } else if (tag.name == "button") {
      form.buttons.push_back(tag);
    }
  }
  if (!found) return fail("no form on the page: " + html.substr(0, 400));
  return form;
}

// Overwrites the first field of that name in place, or appends a new one, so hidden inputs of the
// page are still posted along with it.
void set_field(Form& form, const std::string& name, const std::string& value) {
  for (auto& [n, v] : form.fields) {
    if (n == name) {
      v = value;
      return;
    }
  }
  form.fields.emplace_back(name, value);
}

// libcurl treats a return value other than the number of bytes it passed as a write error and
// aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

bool is_loopback_redirect(const std::string& url) { return url.starts_with("http://127.0.0.1:"); }

}  // namespace

// One curl handle serves all requests of a browser, which is what carries the session cookies from
// page to page.
struct Browser::Impl {
  CURL* curl = nullptr;
  curl_slist* connect_to = nullptr;

  struct Answer {
    long status = 0;
    std::string body;
    std::string location;  // absolute
    std::string url;
  };

  // Makes exactly one request. Curl does not follow redirects unless told to, so go sees each one
  // and decides.
  Result<Answer> send(const std::string& url, const std::optional<std::string>& form_body) {
    Answer answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (form_body) {
      // Curl keeps this pointer without copying the body, so form_body must live until the
      // transfer is done. Setting it also turns the request into a POST.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form_body->c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
    } else {
      // The handle remembers the method of the request before, so a GET after a POST has to be
      // asked for.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) return fail(url + ": " + curl_easy_strerror(code));
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    char* location = nullptr;
    // Curl resolves a relative Location against the request URL here and leaves null when there is
    // no redirect. The string belongs to the handle, hence the copy.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location) answer.location = location;
    answer.url = url;
    return answer;
  }

  // Loads a URL (a POST when form_body is set) and follows redirects as a
  // browser does, up to the first page; a redirect to the loopback listener
  // is not followed but returned as the page's url with no html.
  Result<Page> go(std::string url, std::optional<std::string> form_body) {
    for (int hop = 0; hop < 20; ++hop) {
      auto answer = send(url, form_body);
      if (!answer) return fail(answer.error());
      if (answer->status >= 300 && answer->status < 400 && !answer->location.empty()) {
        url = answer->location;
        // The hop after a form post is a plain GET, so the fields are not sent again to the next
        // address.
        form_body.reset();
        if (is_loopback_redirect(url)) return Page{url, ""};
        continue;
      }
      if (answer->status != 200) {
        return fail(url + " answered " + std::to_string(answer->status) + ": " + answer->body);
      }
      return Page{url, std::move(answer->body)};
    }
    return fail("too many redirects");
  }

  static std::string encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
      if (!body.empty()) body += '&';
      body += percent_encode(name) + "=" + percent_encode(value);
    }
    return body;
  }

  // The action is passed apart from the form so that a button's formaction can take its place. It
  // may be relative and is resolved against the page's URL; the fields are posted whatever method
  // the form names.
  Result<Page> submit(const Page& page, const Form& form, const std::string& action) {
    auto target = Url::parse(page.url);
    if (!target) return fail("page URL " + page.url);
    auto resolved = target->join(action.empty() ? page.url : action);
    if (!resolved) return fail("form action " + action);
    return go(resolved->str(), encode(form.fields));
  }
};

Browser::Browser(const OAuthServer& server) : impl_(std::make_unique<Impl>()) {
  impl_->curl = curl_easy_init();
  CURL* curl = impl_->curl;
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // the cookie engine, nothing read
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for timeouts, which matters in a program with threads: a browser
  // may run in a token hook, on the reader thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "velk-test-browser");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  // xAI's verification page is on the accounts host's default port.
  std::string mapping = std::string(OAuthServer::kXaiAccountsHost) + ":443:127.0.0.1:" +
                        std::to_string(server.port());
  // Curl connects to the local port but keeps the original host name for TLS and the Host header.
  // It does not copy the list, so Impl holds it and the destructor frees it after the handle.
  impl_->connect_to = curl_slist_append(nullptr, mapping.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, impl_->connect_to);
}

Browser::~Browser() {
  curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->connect_to);
}

// Works through login and consent pages in whatever order they come, up to four. It stops at a
// page without a form, which includes the empty html that go returns for a loopback redirect.
Result<Browser::Page> Browser::log_in_and_consent(Page page, const std::string& account, bool allow) {
  for (int step = 0; step < 4 && page.html.find("<form") != std::string::npos; ++step) {
    auto form = form_of(page.html);
    if (!form) return fail(form.error());
    // A placeholder only; both branches that reach the check below overwrite it.
    Result<Page> next = fail("");
    if (form->action.ends_with("/login")) {
      set_field(*form, "login", account);
      next = impl_->submit(page, *form, form->action);
    } else if (form->action.ends_with("/confirm")) {
      std::string action = form->action;
      if (!allow) {
        for (const Tag& button : form->buttons) {
          // Denying posts the same fields to the address that a button names in its formaction, as
          // a click on that button would.
          if (!attribute(button, "formaction").empty()) action = attribute(button, "formaction");
        }
      }
      next = impl_->submit(page, *form, action);
    } else {
      return page;  // neither login nor consent: the flow's own page
    }
    if (!next) return fail(next.error());
    page = std::move(*next);
  }
  return page;
}

// A denial must end at the loopback listener too, since the server reports it by redirect. The
// listener has to be served while this runs, which is why the Google test calls finish_model_auth
// on another thread.
Result<std::string> Browser::authorize(const std::string& authorization_url, bool allow,
                                       const std::string& account) {
  auto page = impl_->go(authorization_url, std::nullopt);
  if (!page) return fail(page.error());
  auto done = log_in_and_consent(std::move(*page), account, allow);
  if (!done) return fail(done.error());
  if (!is_loopback_redirect(done->url)) return fail("no redirect to the loopback listener: " + done->html);
  auto target = Url::parse(done->url);
  if (!target || !target->port()) return fail("redirect " + done->url);
  // The query carries the server's answer to the flow, so it is passed on as it came.
  std::string path = target->path() + (target->query() ? "?" + *target->query() : "");
  return loopback_exchange(*target->port(),
                           "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(*target->port()) +
                               "\r\nUser-Agent: velk-test-browser\r\nAccept: text/html\r\n\r\n");
}

// Walks from the code entry page to the confirmation page and then, if allowed, through login and
// consent. A refusal ends at the confirmation page, before any login.
Result<std::string> Browser::approve_device(const std::string& verification_uri,
                                            const std::string& user_code, bool allow,
                                            const std::string& account) {
  auto entry = impl_->go(verification_uri, std::nullopt);
  if (!entry) return fail(entry.error());
  auto form = form_of(entry->html);
  if (!form) return fail(form.error());
  set_field(*form, "user_code", user_code);
  auto confirm = impl_->submit(*entry, *form, form->action);
  if (!confirm) return fail(confirm.error());
  auto confirm_form = form_of(confirm->html);
  if (!confirm_form) return fail(confirm_form.error());
  // Here refusing is an extra field in the same form, unlike the consent page, where it is a
  // different address.
  if (!allow) set_field(*confirm_form, "abort", "yes");
  auto next = impl_->submit(*confirm, *confirm_form, confirm_form->action);
  if (!next) return fail(next.error());
  if (!allow) return next->html;
  auto done = log_in_and_consent(std::move(*next), account, true);
  if (!done) return fail(done.error());
  return done->html;
}

}  // namespace velk::test
