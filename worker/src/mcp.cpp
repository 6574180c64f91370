/*
 * Runs an MCP job as a short series of JSON-RPC messages over HTTP POST and reduces the outcome to
 * a receipt. run_mcp checks the job, then takes one Session through initialize, the initialized
 * notification and, unless operationOnly is true, tools/call. Session::post returns either an
 * Answer or a finished receipt, and a receipt ends the series. The posts share one deadline, so
 * time spent on an early one is lost to the later ones. What initialize teaches must be stored
 * with set_session before the next post, because base_request copies it into the headers.
 */
#include "mcp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <variant>

#include "sse.h"
#include "text.h"
#include "transfer.h"
#include "velk/base/url.h"

namespace velk::worker {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxAnswer = 16u << 20;
// Separate from the job's deadline, so a session can still be closed after the deadline has
// passed. With the default total of 100 s this makes about 103 s at worst, still inside the 110 s
// the shell waits.
constexpr milliseconds kCloseLimit{3000};

enum class Stage { initialize, call };

// The fallback for failures that have no more specific code; it tells only which step went wrong.
std::string stage_receipt(Stage stage) { return stage == Stage::initialize ? "INI\n" : "RPC\n"; }

void diagnose(const char* what, const std::string& detail = {}) {
  // For people debugging the worker; the shell discards standard error. The
  // ticket and the tool arguments never go here.
  std::fprintf(stderr, "velk-model-worker: mcp %s%s%s\n", what, detail.empty() ? "" : " ", detail.c_str());
}

bool contains_ci(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); });
  return it != text.end();
}

// The order decides: a timeout wins even if its message mentions resolving. Name lookup failures
// are recognised by message text alone, so rewording those messages in the client would change the
// receipt.
std::string transport_receipt(const http::Error& error) {
  if (error.kind == http::ErrorKind::timeout) return "TMO\n";
  if (contains_ci(error.message, "resolve")) return "DNS\n";
  if (error.kind == http::ErrorKind::tls) return "TLS\n";
  return "NET\n";
}

bool visible_ascii(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7e; });
}



// A JSON-RPC response whose id is ours, from a JSON body or an event stream.
bool is_response_to(const Json& message, int id) {
  // The id must be a JSON integer: for id 1, a message with "id": "1" is skipped. An error
  // response counts as a match too, and the caller has to tell it from a result.
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer() || it->get<long long>() != id) return false;
  return message.contains("result") || message.contains("error");
}

struct Answer {
  int status = 0;
  std::optional<std::string> session_id;
  Json message;  // the JSON-RPC response, or null for a notification
};

class Session {
 public:
  Session(std::string endpoint, std::string ticket, SteadyClock::time_point deadline)
      : endpoint_(std::move(endpoint)), ticket_(std::move(ticket)), deadline_(deadline) {}

  // One POST of a JSON-RPC message; id < 0 means a notification (no response expected).
  std::variant<Answer, std::string> post(const Json& message, int id, Stage stage) {
    // The cast truncates, so with less than a whole millisecond left the post is not started.
    auto left = std::chrono::duration_cast<milliseconds>(deadline_ - SteadyClock::now());
    if (left <= milliseconds(0)) return std::string("TMO\n");
    http::Request request = base_request("POST", left);
    request.body = to_json_text(message);
    request.headers.push_back({"content-type", "application/json"});
    request.headers.push_back({"accept", "application/json, text/event-stream"});

    Answer answer;
    std::string body;
    bool sse = false, head = false, found = false, too_large = false;
    SseParser parser(kMaxAnswer);
    // Returning false makes the parser report stopped, which makes the body handler below end the
    // transfer.
    auto on_event = [&](const SseEvent& e) {
      auto parsed = parse_json(e.data);
      if (parsed && is_response_to(*parsed, id)) {
        answer.message = std::move(*parsed);
        found = true;
        return false;  // the rest of the stream is not ours to wait for
      }
      return true;  // notifications and server requests on the way are skipped
    };
    TransferHandlers handlers;
    handlers.head = [&](int status, const std::vector<http::Header>& headers) {
      head = true;
      answer.status = status;
      auto type = header_of(headers, "content-type");
      sse = type && type->find("text/event-stream") != std::string::npos;
      answer.session_id = header_of(headers, "mcp-session-id");
      // Going on is worthwhile only for a 2xx reply to a request. For other statuses and for
      // notifications the head says enough, and the body is not read.
      return status >= 200 && status <= 299 && id >= 0;
    };
    handlers.body = [&](std::string_view chunk) {
      if (head && sse) {
        auto s = parser.feed(chunk, on_event);
        too_large = s == SseParser::Status::too_large;
        return s == SseParser::Status::more;
      }
      // Checked before appending, so body never grows past kMaxAnswer.
      if (body.size() + chunk.size() > kMaxAnswer) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };

    // Both limits equal the whole time left, so silence as such is not cut short earlier than the
    // deadline.
    Silence silence{left, left};
    TransferOutcome outcome = transfer(client(left), std::move(request), silence, handlers);
    if (outcome.result) {
      // The head handler did not run, so status, type and session id come from the finished
      // result. Any body was then collected as plain text, even if it is an event stream.
      if (!head) {
        answer.status = outcome.result->status;
        auto type = outcome.result->header("content-type");
        sse = type && type->find("text/event-stream") != std::string::npos;
        answer.session_id = outcome.result->header("mcp-session-id");
        if (body.empty()) body = outcome.result->body;
      }
    } else if (!(head && (found || answer.status < 200 || answer.status > 299 || id < 0))) {
      // Our handlers stop the transfer once they have what they need; any
      // other end is a failure of the exchange.
      if (too_large) return stage_receipt(stage);
      // Tested before the error itself, because the watchdog ends the transfer by cancelling it
      // and the error need not look like a timeout.
      if (outcome.silent_peer) return std::string("TMO\n");
      diagnose("exchange failed", outcome.result.error().message);
      return transport_receipt(outcome.result.error());
    }
    // The HTTP status becomes the receipt, so 404 gives "404" and a line feed. A status outside
    // both 2xx and 400 to 599, such as 302, gets the stage receipt.
    if (answer.status >= 400 && answer.status <= 599) return std::to_string(answer.status) + "\n";
    if (answer.status < 200 || answer.status > 299) return stage_receipt(stage);
    if (id < 0) return answer;
    if (!found) {
      if (sse) {
        // With a head, the stream was already parsed as it arrived; feeding it again is needed
        // only when it was collected unparsed.
        if (!head) parser.feed(body, on_event);
      } else if (auto parsed = parse_json(body); parsed && is_response_to(*parsed, id)) {
        answer.message = std::move(*parsed);
        found = true;
      } else if (parsed && parsed->is_array()) {
        // A batch: the first element that answers our id is taken and the others are ignored.
        for (auto& m : *parsed)
          if (is_response_to(m, id)) {
            answer.message = m;
            found = true;
            break;
          }
      }
    }
    if (!found) {
      diagnose("answer unusable");
      return stage_receipt(stage);
    }
    return answer;
  }

  void set_session(std::string id, std::string version) {
    session_id_ = std::move(id);
    protocol_ = std::move(version);
  }

  // Ends the server's session; a server may refuse (405), which is fine.
  void close() {
    // Without an id the server opened no session, so there is nothing to end.
    if (session_id_.empty()) return;
    http::Request request = base_request("DELETE", kCloseLimit);
    (void)client(kCloseLimit).send(request);
  }

 private:
  http::Request base_request(const char* method, milliseconds) {
    http::Request request;
    request.method = method;
    request.url = endpoint_;
    if (!ticket_.empty()) request.headers.push_back({"authorization", "Bearer " + ticket_, true});
    if (!session_id_.empty()) request.headers.push_back({"mcp-session-id", session_id_, true});
    if (!protocol_.empty()) request.headers.push_back({"mcp-protocol-version", protocol_});
    return request;
  }

  // Builds a new client for each exchange, since the timeouts depend on the time left. This
  // destroys the previous one, so the returned reference holds only until the next call. With
  // 100000 ms left connecting may take 10000, with 4000 left only 4000.
  http::Client& client(milliseconds left) {
    http::ClientOptions options;
    options.total_timeout = std::max(left, milliseconds(1));
    options.connect_timeout = std::min(left, milliseconds(10000));
    options.user_agent = "velk-model-worker/" VELK_WORKER_VERSION;
    options.max_response_bytes = kMaxAnswer;
    client_.emplace(options);
    return *client_;
  }

  std::string endpoint_, ticket_;
  SteadyClock::time_point deadline_;
  std::string session_id_, protocol_;
  std::optional<http::Client> client_;
};

}  // namespace

std::string run_mcp(const OrderedJson& request, const McpLimits& limits) {
  auto deadline = SteadyClock::now() + limits.total;
  auto job = request.find("mcp");
  if (job == request.end() || !job->is_object()) return "400\n";
  auto endpoint = job->find("endpoint");
  auto ticket = job->find("ticket");
  if (endpoint == job->end() || !endpoint->is_string() || ticket == job->end() || !ticket->is_string())
    return "400\n";
  std::string ticket_text = ticket->get<std::string>();
  // An empty ticket passes this check; base_request then sends no authorization header.
  if (has_control_chars(ticket_text)) return "400\n";

  auto url = Url::parse(endpoint->get<std::string>());
  // The ticket is a credential: it goes only to a TLS endpoint named plainly.
  if (!url || url->scheme() != "https" || url->host().empty() || !url->userinfo().empty()) {
    diagnose("endpoint unusable");
    return "URL\n";
  }

  bool operation_only = false;
  if (auto o = job->find("operationOnly"); o != job->end() && !o->is_null()) {
    if (!o->is_boolean()) return "400\n";
    operation_only = o->get<bool>();
  }
  std::optional<std::string> name;
  if (auto n = job->find("name"); n != job->end() && !n->is_null()) {
    if (!n->is_string()) return "400\n";
    name = n->get<std::string>();
  }

  Session session(url->without_fragment().str(), ticket_text, deadline);

  Json init = {{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "initialize"},
               {"params",
                {{"protocolVersion", kMcpProtocolVersions[0]},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "velk-model-worker"}, {"version", VELK_WORKER_VERSION}}}}}};
  auto initialized = session.post(init, 1, Stage::initialize);
  if (auto* receipt = std::get_if<std::string>(&initialized)) return *receipt;
  auto& answer = std::get<Answer>(initialized);
  // The conditional yields a temporary copy whose life the reference extends. For an error
  // response it is null, version stays empty and the check below refuses it.
  const Json& result = answer.message.contains("result") ? answer.message["result"] : Json();
  std::string version;
  if (result.is_object())
    if (auto v = result.find("protocolVersion"); v != result.end() && v->is_string()) version = v->get<std::string>();
  if (std::none_of(std::begin(kMcpProtocolVersions), std::end(kMcpProtocolVersions),
                   [&](const char* known) { return version == known; })) {
    diagnose("initialize refused or protocol version unsupported");
    return "INI\n";
  }
  std::string session_id;
  if (answer.session_id) {
    // The id is sent back as a header in later requests, so an empty one, or one with spaces or
    // control characters, is refused. A missing header is fine.
    if (!visible_ascii(*answer.session_id)) return "INI\n";
    session_id = *answer.session_id;
  }
  session.set_session(session_id, version);

  // From here on a failure replaces the receipt instead of returning, so that close() at the end
  // is always reached.
  std::string receipt = "OK\n\n";
  Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  auto noted = session.post(note, -1, Stage::initialize);
  if (auto* r = std::get_if<std::string>(&noted)) {
    receipt = *r;
  } else if (!operation_only) {
    if (!name) {
      receipt = "RPC\n";  // nothing to call
    } else {
      Json params = {{"name", *name}};
      if (auto a = job->find("arguments"); a != job->end() && !a->is_null()) params["arguments"] = Json(*a);
      Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", params}};
      auto called = session.post(call, 2, Stage::call);
      if (auto* r2 = std::get_if<std::string>(&called)) {
        receipt = *r2;
      } else {
        const Json& message = std::get<Answer>(called).message;
        auto res = message.find("result");
        // Success needs a result object whose isError is absent or not true: {"isError": true}
        // gives RPC, {"content": []} keeps OK. An error response has no result and so fails as
        // well.
        bool tool_error = res == message.end() || !res->is_object() ||
                          (res->contains("isError") && (*res)["isError"] == true);
        if (tool_error) {
          diagnose("tool call failed");
          receipt = "RPC\n";
        }
      }
    }
  }
  session.close();
  return receipt;
}

}  // namespace velk::worker
