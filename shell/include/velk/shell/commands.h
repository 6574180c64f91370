#pragma once
// Commands: a page calls `window.__velkInvoke(name, args)`; the shell finds the
// caller (window label and the committed URL of the top document; calls from
// sub-frames never reach native code), checks the capabilities, and hands the
// call to the Dispatcher, which runs the registered handler.
//
// Page side (installed in the top frame of every page of every window):
//   window.__velkInvoke(command, args) -> Promise   resolves with the JSON value
//                                                  or rejects with the message text
//   window.__velkChannel() -> channel              {id, onmessage}; JSON-serialises
//                                                  as {"__velkChannel": id}
//   window.__velkUnregisterCallback(id)            forgets a channel of this page
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/page_channel.h"

namespace velk::shell {

class Capabilities;

struct Invocation {
  std::string command;
  Json args = Json::object();
  std::string window_label;
  Url caller_url;               // committed URL of the calling top document
  std::uint64_t document_id = 0;  // that document (Window::document_id at the call)
  std::shared_ptr<PageChannelSink> channels;  // page channels of that document
};

// The answer to one call: resolve or reject exactly once, from any thread.
// Copies share one answer. When the last copy goes away unanswered, the call
// is rejected with kUnansweredMessage.
//
// The value reaches the page with its object keys in the order they have
// here: build results whose key order matters as OrderedJson. A Json value
// arrives with its keys sorted, as Json keeps them.
class Responder {
 public:
  using Sink = std::function<void(Result<OrderedJson>)>;
  explicit Responder(Sink sink);

  void resolve(OrderedJson value) const;
  void resolve(const Json& value) const;
  // Plain values (nullptr, numbers, text, ...).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Json> && !std::is_same_v<std::remove_cvref_t<T>, OrderedJson> &&
             std::is_constructible_v<OrderedJson, T>)
  void resolve(T&& value) const {
    resolve(OrderedJson(std::forward<T>(value)));
  }
  void reject(std::string message) const;
  // resolve(value) or reject(error).
  void answer(Result<OrderedJson> result) const;
  void answer(const Result<Json>& result) const;
  void answer(std::unexpected<std::string> error) const;
  bool answered() const;

  static constexpr std::string_view kUnansweredMessage = "the command ended without an answer";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A handler may answer at once or later; long work goes to a TaskPool (the
// handler chooses), the UI thread only runs short steps.
using CommandHandler = std::function<void(const Invocation&, Responder)>;

// Rejections of the shell itself (the handler never runs).
std::string not_found_message(std::string_view command);    // unknown command
std::string not_allowed_message(std::string_view command);  // refused by the capabilities
std::string bad_args_message(std::string_view command, std::string_view key, std::string_view why);

class Dispatcher {
 public:
  // false when the name is already taken (the first handler stays).
  bool add(std::string name, CommandHandler handler);
  bool has(std::string_view name) const;

  // Capability check (when caps is given), then the handler by exact name.
  // Refusals answer the responder with the shell's messages above.
  void dispatch(const Invocation& call, Responder responder, const Capabilities* caps) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// Reading arguments by exact key. Each failure is the shell's argument error,
// ready to reject with.
class Args {
 public:
  explicit Args(const Invocation& call) : call_(call) {}

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;  // missing or null: none
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<Json> array(std::string_view key) const;
  // A page channel argument; missing or null: none.
  Result<std::optional<PageChannel>> optional_channel(std::string_view key) const;

 private:
  Result<const Json*> find(std::string_view key) const;  // nullptr when missing
  const Invocation& call_;
};

}  // namespace velk::shell
