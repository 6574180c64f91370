#include "velk/base/http_client.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "trust_store.h"
#include "velk/base/byte_pipe.h"

namespace velk::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop looks at its stop token and deadline even when
// nothing wakes it.
constexpr int kPollMs = 100;
// The upload relay reads ahead of libcurl by at most this much.
constexpr std::size_t kUploadAhead = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The bundle libcurl was built to trust, when its TLS is OpenSSL's (the one
// whose contexts take the shared store); empty otherwise, and libcurl then
// reads the bundle itself.
const std::string& system_bundle() {
  static const std::string path = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (!v || !v->ssl_version || std::string_view(v->ssl_version).rfind("OpenSSL/", 0) != 0) return std::string();
    std::string found;
    if (CURL* e = curl_easy_init()) {
      char* built_in = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in) found = built_in;
      curl_easy_cleanup(e);
    }
    return found;
  }();
  return path;
}

// Called by libcurl for each TLS connection before its handshake.
CURLcode use_shared_trust_store(CURL*, void* ssl_ctx, void* bundle) {
  X509_STORE* store = shared_trust_store(*static_cast<const std::string*>(bundle));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);
  return CURLE_OK;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

ErrorKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::cancelled;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::too_large;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // schemes are checked before sending: this is the peer (e.g. HTTP/0.9)
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_RANGE_ERROR:
      return ErrorKind::protocol;
    default:
      return ErrorKind::other;
  }
}

// The proxy the web view would use for this URL: GLib's resolver honours the
// desktop settings and the *_proxy / no_proxy variables. Empty means direct.
std::string proxy_for(const std::string& url, std::stop_token stop) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // not owned
  if (!resolver) return {};
  std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable(g_cancellable_new(), &g_object_unref);
  gchar** proxies = nullptr;
  {
    // A resolver that consults the network (PAC, WPAD) must not outlast a cancel.
    std::stop_callback cancel(stop, [c = cancellable.get()] { g_cancellable_cancel(c); });
    GError* error = nullptr;
    proxies = g_proxy_resolver_lookup(resolver, url.c_str(), cancellable.get(), &error);
    g_clear_error(&error);
  }
  if (!proxies) return {};
  std::string chosen;
  for (gchar** p = proxies; *p; ++p) {
    std::string_view entry(*p);
    if (entry == "direct://" || entry.empty()) continue;
    chosen = entry;
    break;
  }
  g_strfreev(proxies);
  // GLib says "socks://" where libcurl wants a version.
  if (chosen.rfind("socks://", 0) == 0) chosen = "socks5://" + chosen.substr(8);
  return chosen;
}

// State shared by libcurl's callbacks (on the calling thread) and the relay
// thread that moves a streamed request body out of its BytePipe.
struct Transfer {
  const Request& request;
  const ClientOptions& options;
  const BodySink* sink = nullptr;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Response response;
  bool head_done = false;
  std::size_t received = 0;
  bool too_large = false;
  bool refused = false;  // on_head or the sink said stop

  // Upload relay.
  std::mutex upload_mutex;
  std::condition_variable_any upload_changed;
  std::string upload;  // bytes read from the pipe, not yet handed to libcurl
  bool upload_end = false;
  bool upload_paused = false;

  Transfer(const Request& r, const ClientOptions& o) : request(r), options(o) {}

  bool stop_requested() const { return request.stop.stop_requested(); }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: what came before belonged to an interim (1xx) response.
    t.response.headers.clear();
    t.head_done = false;
    return n;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !t.head_done) {
      t.head_done = true;
      t.response.status = static_cast<int>(status);
      if (t.request.on_head && !t.request.on_head(t.response.status, t.response.headers)) {
        t.refused = true;
        return 0;
      }
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    auto& last = t.response.headers.back().value;  // obsolete line folding
    last += " ";
    last += trim(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.push_back(Header{lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.received += n;
  if (t.options.max_response_bytes != 0 && t.received > t.options.max_response_bytes) {
    t.too_large = true;
    return 0;
  }
  if (t.sink) {
    if (!(*t.sink)(std::string_view(data, n))) {
      t.refused = true;
      return 0;
    }
  } else {
    t.response.body.append(data, n);
  }
  return n;
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t room = size * count;
  std::lock_guard lock(t.upload_mutex);
  if (!t.upload.empty()) {
    const size_t n = std::min(room, t.upload.size());
    std::memcpy(buffer, t.upload.data(), n);
    t.upload.erase(0, n);
    t.upload_changed.notify_all();
    return n;
  }
  if (t.upload_end) return 0;
  // Nothing yet: the transfer loop resumes us when the relay brings more.
  t.upload_paused = true;
  return CURL_READFUNC_PAUSE;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop_requested() ? 1 : 0;
}

// Moves the streamed body from the pipe to the transfer, keeping at most
// kUploadAhead bytes in between so the pipe's back-pressure still reaches
// its writer.
void relay_upload(Transfer& t, BytePipe& pipe, std::stop_token stop) {
  std::vector<std::uint8_t> chunk(16 * 1024);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(t.upload_mutex);
      if (!t.upload_changed.wait(lock, stop, [&] { return t.upload.size() < kUploadAhead; })) return;
    }
    const std::size_t n = pipe.read(chunk, stop);
    if (n == 0 && stop.stop_requested()) return;
    {
      std::lock_guard lock(t.upload_mutex);
      if (n == 0)
        t.upload_end = true;
      else
        t.upload.append(reinterpret_cast<const char*>(chunk.data()), n);
    }
    curl_multi_wakeup(t.multi);
    if (n == 0) return;
  }
}

std::string message_of(CURLcode code, const char* detail) {
  if (detail && *detail) {
    std::string text(detail);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return text;
  }
  return curl_easy_strerror(code);
}

// libcurl's texts name hosts and ports, not header values; this makes sure of
// it for the values this request carried, whatever a future libcurl says.
std::string scrub(std::string message, const Request& request) {
  for (const auto& h : request.headers) {
    if (h.value.size() < 4) continue;
    for (auto pos = message.find(h.value); pos != std::string::npos; pos = message.find(h.value, pos))
      message.replace(pos, h.value.size(), "[redacted]");
  }
  return message;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::connect: return "connect";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::tls: return "tls";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::protocol: return "protocol";
    case ErrorKind::other: return "other";
  }
  return "other";
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& h : headers)
    if (lower(h.name) == want) return h.value;
  return std::nullopt;
}

struct Client::Impl {
  ClientOptions options;

  // A client's transfers take turns on a few multi handles. Where the
  // process-wide trust store is not used (a libcurl whose TLS is not
  // OpenSSL's), libcurl's own CA cache lives in the multi handle, and a kept
  // handle spares the next transfer parsing the bundle again. Connections are
  // still not reused.
  static constexpr std::size_t kIdleMultis = 4;
  mutable std::mutex multis_mutex;
  mutable std::vector<CURLM*> idle_multis;

  ~Impl() {
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
  }
  CURLM* take_multi() const {
    {
      std::lock_guard lock(multis_mutex);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void give_back(CURLM* m) const {
    if (!m) return;
    {
      std::lock_guard lock(multis_mutex);
      if (idle_multis.size() < kIdleMultis) {
        idle_multis.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  std::expected<Response, Error> run(const Request& request, const BodySink* sink) const;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  global_init();
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<Response, Error> Client::send(const Request& request) const { return impl_->run(request, nullptr); }

std::expected<Response, Error> Client::send_streaming(const Request& request, const BodySink& sink) const {
  return impl_->run(request, &sink);
}

std::expected<Response, Error> Client::Impl::run(const Request& request, const BodySink* sink) const {
  // Whatever happens, a streamed body's writer must not stay blocked on a
  // reader that has gone.
  struct PipeCloser {
    const std::shared_ptr<BytePipe>& pipe;
    ~PipeCloser() {
      if (pipe) pipe->close_read();
    }
  } pipe_closer{request.body_pipe};

  if (request.stop.stop_requested()) return fail(ErrorKind::cancelled, "The request was cancelled");
  const std::string scheme = lower(request.url.substr(0, request.url.find(':')));
  if (options.https_only && (scheme != "https" || request.url.compare(scheme.size(), 3, "://") != 0))
    return fail(ErrorKind::other, "Refused to send a request to a URL that is not HTTPS");
  if (scheme != "https" && scheme != "http") return fail(ErrorKind::other, "Unsupported URL scheme");
  if (!is_token(request.method)) return fail(ErrorKind::other, "Invalid request method");

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return fail(ErrorKind::other, "Invalid request header name");
    if (!is_header_value(h.value)) return fail(ErrorKind::other, "Invalid value for request header " + h.name);
    has_content_type = has_content_type || lower(h.name) == "content-type";
    // libcurl drops "name:" with an empty value; "name;" sends it empty.
    if (!add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return fail(ErrorKind::other, "Out of memory");
  }
  // No "Expect: 100-continue" round trip, and no made-up form content type.
  add_header("Expect:");
  if (!has_content_type) add_header("Content-Type:");

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  struct MultiLease {
    const Impl& impl;
    CURLM* handle;
    ~MultiLease() { impl.give_back(handle); }
    CURLM* get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }
  } multi{*this, take_multi()};
  if (!easy || !multi) return fail(ErrorKind::other, "Could not start an HTTP transfer");

  Transfer t(request, options);
  t.sink = sink;
  t.easy = easy.get();
  t.multi = multi.get();
  char error_text[CURL_ERROR_SIZE] = {0};

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  // The system bundle alone (the hashed folder beside it holds the same
  // certificates), parsed once for the process rather than by each
  // connection (or each multi handle's cache).
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  if (const std::string& bundle = system_bundle(); !bundle.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust_store);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &bundle);
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (options.total_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.max_response_bytes != 0)
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  // An empty proxy switches off libcurl's own reading of the *_proxy
  // variables: the resolver has already decided.
  const std::string proxy = proxy_for(request.url, request.stop);
  if (request.stop.stop_requested()) return fail(ErrorKind::cancelled, "The request was cancelled");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  const bool streamed_body = request.body_pipe != nullptr;
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (streamed_body || !request.body.empty() || request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (streamed_body) {
      // Unknown length: chunked on HTTP/1.1.
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_upload);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(ErrorKind::other, "Could not start an HTTP transfer");
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};

  std::stop_callback wake_on_stop(request.stop, [m = multi.get()] { curl_multi_wakeup(m); });
  std::jthread relay;
  if (streamed_body) relay = std::jthread([&t, &request](std::stop_token st) { relay_upload(t, *request.body_pipe, st); });

  const auto deadline = options.total_timeout.count() > 0 ? SteadyClock::now() + options.total_timeout
                                                           : SteadyClock::time_point::max();
  std::optional<Error> loop_error;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      loop_error = Error{ErrorKind::other, curl_multi_strerror(mc)};
      break;
    }
    if (running == 0) break;
    if (request.stop.stop_requested()) {
      loop_error = Error{ErrorKind::cancelled, "The request was cancelled"};
      break;
    }
    // libcurl's own limit covers this too; ours also holds while the
    // transfer is paused waiting for the streamed body.
    if (SteadyClock::now() >= deadline) {
      loop_error = Error{ErrorKind::timeout, "Operation timed out after " + std::to_string(options.total_timeout.count()) +
                                                 " milliseconds"};
      break;
    }
    bool resume = false;
    {
      std::lock_guard lock(t.upload_mutex);
      if (t.upload_paused && (!t.upload.empty() || t.upload_end)) {
        t.upload_paused = false;
        resume = true;
      }
    }
    if (resume) {
      curl_easy_pause(e, CURLPAUSE_CONT);
      continue;
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  if (relay.joinable()) {
    relay.request_stop();
    relay.join();
  }
  if (loop_error) return std::unexpected(*loop_error);

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;

  if (code != CURLE_OK) {
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail(ErrorKind::too_large,
                  "The response body is larger than " + std::to_string(options.max_response_bytes) + " bytes");
    if (request.stop.stop_requested()) return fail(ErrorKind::cancelled, "The request was cancelled");
    if (t.refused) return fail(ErrorKind::cancelled, "The response was refused by its reader");
    return fail(classify(code), scrub(message_of(code, error_text), request));
  }
  if (!t.head_done) {
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
  }
  return std::move(t.response);
}

}  // namespace velk::http

#if defined(__SANITIZE_THREAD__)
// GLib's proxy resolver answers from its own thread pool and hands the result
// over through GLib's futex-based locks, which ThreadSanitizer cannot see; the
// reports it then makes about that hand-over are not ours to act on.
extern "C" const char* __tsan_default_suppressions() {
  return "race:proxy_for\n"
         "race:libproxy.so\n"
         "race:libgio-2.0.so\n"
         "race:libglib-2.0.so\n";
}
#endif
