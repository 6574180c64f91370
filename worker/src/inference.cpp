/*
 * Turns one inference request into a streaming HTTPS call to a model provider and relays the
 * answer as JSON lines. The request is checked first, and a bad one is refused with a three-byte
 * status before any connection is made. After a 2xx head the relay writes "OK", then one line per
 * forwarded provider event plus plain text lines, a closing "done" or "error" line, and an empty
 * line. Other statuses are answered with the status alone. The relay's flags decide which of these
 * steps may still happen, so the status must come first and the end line last.
 */
#include "inference.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "sse.h"
#include "text.h"
#include "velk/base/url.h"

namespace velk::worker {

namespace {

constexpr std::string_view kAnthropicVersion = "2023-06-01";
// 16 MiB, counted over the whole answer as it is gathered, before any of it is parsed.
constexpr std::size_t kMaxJsonBody = 16u << 20;  // a non-streamed answer
constexpr std::size_t kMaxEvent = 16u << 20;

enum class Provider { openai, anthropic };

// The status reply for a provider's HTTP status. A rejected key is a refusal;
// other client and server errors pass through; anything else is a bad gateway.
std::string status_reply(int status) {
  // Every result is three bytes long, so the reader can take a fixed length: 401 gives "NO" and a
  // line feed, 429 gives "429", and a redirect such as 302 gives "502".
  if (status == 401) return "NO\n";
  if (status >= 400 && status <= 599) return std::to_string(status);
  return "502";
}

// The string member key of an object, without ever throwing on other types.
std::string string_member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}


std::optional<Url> usable_base_url(const OrderedJson& value) {
  if (!value.is_string()) return std::nullopt;
  auto url = Url::parse(value.get<std::string>());
  // Keys travel only over TLS; a base URL is a plain prefix, so a query or
  // fragment would end up in the middle of the request URL.
  if (!url || url->scheme() != "https" || url->host().empty() || !url->userinfo().empty() ||
      url->query() || url->fragment())
    return std::nullopt;
  return url;
}

// Trailing slashes go first, so a base ending in "/v1/" does not produce a double slash. For
// Anthropic, a base with or without "/v1" ends in "/v1/messages"; for OpenAI nothing is added for
// the version, so the base must already contain it.
std::string endpoint_url(Provider provider, const Url& base) {
  std::string text = base.str();
  while (text.ends_with('/')) text.pop_back();
  if (provider == Provider::openai) return text + "/chat/completions";
  // Anthropic base URLs are written both with and without the API version.
  if (text.ends_with("/v1")) return text + "/messages";
  return text + "/v1/messages";
}

void diagnose(const char* what, const std::string& detail = {}) {
  // Standard error is for people debugging the worker; the shell discards it.
  // Nothing secret ever goes here.
  std::fprintf(stderr, "velk-model-worker: inference %s%s%s\n", what, detail.empty() ? "" : " ",
               detail.c_str());
}

// Everything about one streamed answer, from the status reply to the end line.
class Relay {
 public:
  Relay(Provider provider, Output& out, std::string api_key, std::string text_id)
      : provider_(provider), out_(out), key_(std::move(api_key)), text_id_(std::move(text_id)) {}

  // The flag is set even if the write fails, so run_inference does not try to send a second status
  // afterwards.
  bool reply(std::string_view bytes) {
    replied_ = true;
    return out_.write(bytes);
  }
  bool replied() const { return replied_; }
  bool streaming() const { return streaming_; }

  // The response head of a successful call: the status reply is "OK".
  bool start(std::optional<std::string> content_type) {
    streaming_ = true;
    // A missing content type is taken as an event stream, as that is what was asked for. Any other
    // type is gathered whole and parsed in finish.
    sse_ = !content_type || content_type->find("text/event-stream") != std::string::npos;
    return reply("OK\n");
  }

  // Returns false to end the transfer, which is also the normal way out after the provider's end
  // mark. A chunk may hold part of an event or several; the parser keeps the rest for the next
  // call.
  bool body(std::string_view chunk) {
    if (finished()) return false;
    if (!sse_) {
      if (json_.size() + chunk.size() > kMaxJsonBody) return fail("too-large", "the provider's answer is too large");
      json_.append(chunk);
      return true;
    }
    auto status = parser_.feed(chunk, [this](const SseEvent& e) { return event(e); });
    if (status == SseParser::Status::too_large) return fail("too-large", "a provider event is too large");
    return status == SseParser::Status::more && !finished();
  }

  // The transfer is over (well or not): writes the last line and the end line.
  void finish(const TransferOutcome& outcome) {
    // If the stream has already ended, the outcome is ignored: stopping the transfer after
    // "[DONE]" must not be reported as a lost connection.
    if (!finished()) {
      if (!outcome.result) {
        if (outcome.silent_peer)
          fail("stalled", "the provider stopped sending");
        else
          fail("interrupted", "the connection to the provider was lost");
      } else if (!sse_) {
        complete_json();
      } else if (provider_ == Provider::openai && finish_seen_) {
        // Some OpenAI-style servers end the stream without "[DONE]".
        done_ = true;
      } else {
        fail("incomplete", "the provider's stream ended early");
      }
    }
    if (done_) emit(OrderedJson{{"type", "done"}});
    // Written after success and failure alike, because the empty line is what tells the reader
    // that the answer is over.
    out_.write("\n");
  }

 private:
  // Covers a broken output too, so the provider is not read any further when nobody can receive
  // the answer.
  bool finished() const { return done_ || failed_ || out_.broken(); }

  // The lines of the answer pass through here, so the key is removed from forwarded events as well
  // as from error texts. The line feed is added last and ends the line; those inside strings are
  // escaped by the JSON writer.
  bool emit(const OrderedJson& line) {
    std::string text = to_json_text(line);
    redact(text);
    text.push_back('\n');
    return out_.write(text);
  }

  // A provider might echo the key back in an error text; it never leaves us.
  void redact(std::string& text) const {
    // A very short key could match ordinary JSON, such as the member name "type", and replacing it
    // would damage the line. An empty key would match everywhere, and the loop would not end.
    if (key_.size() < 8) return;
    for (std::size_t at = text.find(key_); at != std::string::npos; at = text.find(key_, at))
      text.replace(at, key_.size(), "[redacted]");
  }

  // Always returns false, so callers can return its result to stop the stream. Only the first
  // failure is reported: once one is set, or the answer is done, later calls write nothing.
  bool fail(const char* code, std::string message) {
    if (finished()) return false;
    failed_ = true;
    diagnose("stream failed", code);
    OrderedJson line;
    line["type"] = "error";
    line["code"] = code;
    line["message"] = std::move(message);
    emit(line);
    return false;
  }

  void text(const std::string& delta) {
    if (delta.empty()) return;
    OrderedJson line;
    line["type"] = "desktop-text";
    // The request's own id wins, then the provider's message id, then a fixed word. The message id
    // must therefore be stored before the first text is written, or the pieces of one answer would
    // carry different ids.
    line["id"] = !text_id_.empty() ? text_id_ : !message_id_.empty() ? message_id_ : "text";
    line["delta"] = delta;
    emit(line);
  }

  bool forward(const SseEvent& e, const OrderedJson& data) {
    OrderedJson line;
    line["type"] = "event";
    if (!e.event.empty()) line["event"] = e.event;
    line["data"] = data;
    return emit(line);
  }

  // Adds only the parts that are strings. An error with type "overloaded" and message "busy" gives
  // "the provider reported an error: overloaded (busy)"; one that is not an object gives just the
  // first words.
  static std::string provider_error(const OrderedJson& error) {
    std::string text = "the provider reported an error";
    if (error.is_object()) {
      if (auto t = error.find("type"); t != error.end() && t->is_string()) text += ": " + t->get<std::string>();
      if (auto m = error.find("message"); m != error.end() && m->is_string())
        text += " (" + m->get<std::string>() + ")";
    }
    return text;
  }

  // Handles one complete event and returns whether the parser should go on. The OpenAI end mark
  // has to be caught before parsing, since "[DONE]" is not a JSON object and would count as an
  // invalid stream.
  bool event(const SseEvent& e) {
    if (provider_ == Provider::openai && e.data == "[DONE]") {
      done_ = true;
      return false;
    }
    auto data = parse_ordered_json(e.data);
    if (!data || !data->is_object()) return fail("invalid-stream", "the provider sent an event that is not a JSON object");
    if (provider_ == Provider::anthropic) return anthropic(e, *data);
    return openai(e, *data);
  }

  bool openai(const SseEvent& e, const OrderedJson& data) {
    // The raw event goes out before it is interpreted, so the reader sees the provider's own error
    // object ahead of the error line.
    if (!forward(e, data)) return false;
    if (auto error = data.find("error"); error != data.end()) return fail("provider-error", provider_error(*error));
    if (message_id_.empty())
      if (auto id = data.find("id"); id != data.end() && id->is_string()) message_id_ = id->get<std::string>();
    auto choices = data.find("choices");
    // A chunk without choices is no fault; it has been forwarded and simply adds no text.
    if (choices == data.end() || !choices->is_array()) return true;
    for (const auto& choice : *choices) {
      if (!choice.is_object()) continue;
      auto index = choice.find("index");
      // A choice without an index counts as the first. With indexes 0 and 1 in one chunk, both are
      // forwarded in the event, but only index 0 gives a text line.
      bool first = index == choice.end() || (index->is_number_integer() && index->get<long long>() == 0);
      // Noted for any choice, hence before the skip below; finish relies on it when the stream
      // ends without "[DONE]".
      if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string())
        finish_seen_ = true;
      if (!first) continue;  // only the first choice is shown on the page
      auto delta = choice.find("delta");
      if (delta == choice.end() || !delta->is_object()) continue;
      if (auto content = delta->find("content"); content != delta->end() && content->is_string())
        text(content->get<std::string>());
    }
    return true;
  }

  bool anthropic(const SseEvent& e, const OrderedJson& data) {
    std::string type;
    if (auto t = data.find("type"); t != data.end() && t->is_string()) type = t->get<std::string>();
    // Keep-alive events are dropped before forwarding, so they never reach the output.
    if (type == "ping") return true;
    if (!forward(e, data)) return false;
    if (type == "error") return fail("provider-error", provider_error(data.value("error", OrderedJson())));
    if (type == "message_start") {
      auto message = data.find("message");
      if (message != data.end() && message->is_object())
        if (auto id = message->find("id"); id != message->end() && id->is_string()) message_id_ = id->get<std::string>();
    } else if (type == "content_block_delta") {
      auto delta = data.find("delta");
      // Other kinds of delta are forwarded in the event but add no text line.
      if (delta != data.end() && delta->is_object() && string_member(*delta, "type") == "text_delta")
        if (auto t = delta->find("text"); t != delta->end() && t->is_string()) text(t->get<std::string>());
    } else if (type == "message_stop") {
      // The stop event has already been forwarded; returning false ends the transfer, and finish
      // then writes the "done" line.
      done_ = true;
      return false;
    }
    return true;
  }

  // A server that answered without streaming: one event with the whole answer.
  void complete_json() {
    auto data = parse_ordered_json(json_);
    if (!data || !data->is_object()) {
      fail("invalid-answer", "the provider's answer is not a JSON object");
      return;
    }
    // An empty event has no name, so the line carries the whole answer under "data" without an
    // "event" member.
    forward(SseEvent{}, *data);
    if (auto error = data->find("error"); error != data->end() && !error->is_null()) {
      fail("provider-error", provider_error(*error));
      return;
    }
    if (provider_ == Provider::openai) {
      if (auto id = data->find("id"); id != data->end() && id->is_string()) message_id_ = id->get<std::string>();
      auto choices = data->find("choices");
      if (choices != data->end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
        // value returns a new object here, and the const reference keeps it alive to the end of
        // the block. Without a message it is null and gives no text.
        const auto& message = (*choices)[0].value("message", OrderedJson());
        if (message.is_object())
          if (auto c = message.find("content"); c != message.end() && c->is_string()) text(c->get<std::string>());
      }
    } else {
      // Stored before the text blocks are written, because their lines may need it as their id.
      // Several text blocks become several lines with the same id.
      if (auto id = data->find("id"); id != data->end() && id->is_string()) message_id_ = id->get<std::string>();
      auto content = data->find("content");
      if (content != data->end() && content->is_array())
        for (const auto& block : *content)
          if (block.is_object() && string_member(block, "type") == "text")
            if (auto t = block.find("text"); t != block.end() && t->is_string()) text(t->get<std::string>());
    }
    done_ = true;
  }

  Provider provider_;
  Output& out_;
  // text_id_ comes from the request and may be empty; message_id_ is filled from the provider's
  // answer.
  std::string key_, text_id_, message_id_;
  SseParser parser_{kMaxEvent};
  std::string json_;
  bool replied_ = false, streaming_ = false, sse_ = true;
  // done_ and failed_ are never both set: fail does nothing once the answer is done, and a failure
  // keeps further events out.
  bool done_ = false, failed_ = false, finish_seen_ = false;
};


}  // namespace

// Takes one request through checks, transfer and end line. The checks run in a fixed order, so a
// request with several faults gets the reply for the first: an unknown provider gives 400 even
// when the key is missing as well.
void run_inference(const OrderedJson& request, Output& out, const Silence& limits) {
  auto refuse = [&](std::string_view reply, const char* why) {
    diagnose(why);
    out.write(reply);
  };

  auto connection = request.find("connection");
  if (connection == request.end() || !connection->is_object()) return refuse("400", "request has no connection");
  // A missing provider becomes null, which equals neither name and ends in the same refusal as an
  // unknown one.
  auto provider_name = connection->value("provider", OrderedJson());
  Provider provider;
  if (provider_name == "openai")
    provider = Provider::openai;
  else if (provider_name == "anthropic")
    provider = Provider::anthropic;
  else
    return refuse("400", "provider unsupported");
  auto base = usable_base_url(connection->value("baseUrl", OrderedJson()));
  if (!base) return refuse("400", "base URL unusable");
  auto key = connection->find("apiKey");
  if (key == connection->end() || !key->is_string() || key->get<std::string>().empty())
    return refuse("NO\n", "request has no API key");
  std::string api_key = key->get<std::string>();
  // The key goes into a header line, where a line break would start another header.
  if (has_control_chars(api_key)) return refuse("400", "API key malformed");
  auto body_in = request.find("body");
  if (body_in == request.end() || !body_in->is_object()) return refuse("400", "request has no body");
  std::string text_id;
  if (auto t = request.find("textId"); t != request.end()) {
    if (!t->is_string()) return refuse("400", "textId is not a string");
    text_id = t->get<std::string>();
  }

  // Copied because the request is const; a "stream" member sent by the caller is overwritten.
  OrderedJson body = *body_in;
  body["stream"] = true;  // the relay speaks only streams

  http::Request call;
  call.method = "POST";
  call.url = endpoint_url(provider, *base);
  call.body = to_json_text(body);
  call.headers.push_back({"content-type", "application/json"});
  call.headers.push_back({"accept", "text/event-stream"});
  if (provider == Provider::openai) {
    call.headers.push_back({"authorization", "Bearer " + api_key, true});
  } else {
    call.headers.push_back({"x-api-key", api_key, true});
    call.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  }

  http::ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(0);  // streams last as long as the model writes
  options.connect_timeout = std::chrono::milliseconds(10000);
  options.user_agent = "velk-model-worker/" VELK_WORKER_VERSION;
  options.max_response_bytes = std::size_t(1) << 40;  // bounded per event and per answer instead
  http::Client client(options);

  Relay relay(provider, out, api_key, text_id);
  TransferHandlers handlers;
  handlers.head = [&](int status, const std::vector<http::Header>& headers) {
    if (status >= 200 && status <= 299) return relay.start(header_of(headers, "content-type"));
    // Marks the relay as replied but not streaming, so after the transfer neither a second status
    // nor an end line is written.
    relay.reply(status_reply(status));
    diagnose("provider status", std::to_string(status));
    return false;  // an error body is neither needed nor passed on
  };
  std::string early;  // body bytes that came before we learnt the status
  // What happens to a chunk depends on the status: after a good one it is relayed, after a bad one
  // the transfer is stopped, and before it is known the chunk is kept, up to 32 MiB in total.
  handlers.body = [&](std::string_view chunk) {
    if (relay.streaming()) return relay.body(chunk);
    if (relay.replied()) return false;
    if (early.size() + chunk.size() > kMaxJsonBody + kMaxEvent) return false;
    early.append(chunk);
    return true;
  };

  TransferOutcome outcome = transfer(client, std::move(call), limits, handlers);

  if (!relay.replied()) {
    // The head never reached a handler: decide from the finished exchange.
    if (!outcome.result) {
      // Silence and timeouts give 504, other transport failures 502. No "OK" has been sent yet, so
      // a bare status is still a complete reply.
      bool slow = outcome.silent_peer || outcome.result.error().kind == http::ErrorKind::timeout;
      diagnose(slow ? "provider silent" : "provider unreachable");
      out.write(slow ? "504" : "502");
      return;
    }
    const http::Response& response = *outcome.result;
    if (response.status < 200 || response.status > 299) {
      diagnose("provider status", std::to_string(response.status));
      out.write(status_reply(response.status));
      return;
    }
    if (!relay.start(response.header("content-type"))) return;
    // The body is either in the chunks kept earlier or in the finished response. It is relayed in
    // one piece, and finish then treats it like a streamed answer.
    std::string bytes = early.empty() ? response.body : early;
    relay.body(bytes);
  }
  if (relay.streaming()) relay.finish(outcome);
}

}  // namespace velk::worker
