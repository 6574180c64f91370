/*
 * Takes a page's command call to its registered handler and brings one answer back. Dispatcher
 * checks the capabilities, copies the handler out of its table and runs it with a Responder. The
 * handler reads its arguments through Args, whose failures are finished messages that can go
 * straight to the Responder. Copies of a Responder share one state: the first answer wins, and a
 * handler that drops them all unanswered is answered for by the state's destructor.
 */
#include "velk/shell/commands.h"

#include "velk/shell/capabilities.h"

namespace velk::shell {

// The destructor runs when the last Responder sharing the state goes, on whichever thread lets go
// of it. The sink may be called from there, so it must not throw: an exception leaving a
// destructor ends the process.
struct Responder::State {
  Sink sink;
  std::atomic<bool> done{false};
  ~State() {
    if (!done.exchange(true) && sink) sink(fail(std::string(kUnansweredMessage)));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// The exchange tests and sets the flag in one step, so of two racing threads just one reaches the
// sink. The flag is set before the sink runs: answered() can be true while delivery is still going
// on, and an answer given from inside the sink is dropped.
void Responder::answer(Result<OrderedJson> result) const {
  if (state_->done.exchange(true)) return;  // a second answer is a handler bug; the first one stands
  if (state_->sink) state_->sink(std::move(result));
}
void Responder::answer(const Result<Json>& result) const {
  if (result) resolve(*result);
  else reject(result.error());
}
void Responder::answer(std::unexpected<std::string> error) const {
  answer(Result<OrderedJson>(std::move(error)));
}
void Responder::resolve(OrderedJson value) const { answer(Result<OrderedJson>(std::move(value))); }
// The explicit conversion selects the OrderedJson overload; passing the value on as it is would
// call this function again without end.
void Responder::resolve(const Json& value) const { resolve(OrderedJson(value)); }
void Responder::reject(std::string message) const { answer(fail(std::move(message))); }
bool Responder::answered() const { return state_->done.load(); }

std::string not_found_message(std::string_view command) {
  return "command " + std::string(command) + " not found";
}
std::string not_allowed_message(std::string_view command) {
  return "command " + std::string(command) + " not allowed on this page";
}
std::string bad_args_message(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(why);
}

// Returns false and keeps the first handler when the name is taken.
bool Dispatcher::add(std::string name, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  return handlers_.emplace(std::move(name), std::move(handler)).second;
}

bool Dispatcher::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return handlers_.find(name) != handlers_.end();
}

// A null caps skips the permission check. With caps the check comes before the lookup, so a page
// gets the same refusal for a forbidden command whether or not it exists.
void Dispatcher::dispatch(const Invocation& call, Responder responder, const Capabilities* caps) const {
  if (caps && !caps->allowed(call)) {
    responder.reject(not_allowed_message(call.command));
    return;
  }
  // A copy, so the call needs neither the lock nor the table entry. It stays empty for an unknown
  // name, and an empty handler that was registered is reported as not found too.
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(call.command);
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    responder.reject(not_found_message(call.command));
    return;
  }
  // The handler runs outside the lock so it may register or dispatch further commands.
  handler(call, std::move(responder));
}

bool is_channel_value(const Json& value) {
  // The size test keeps an ordinary object that merely contains the key from passing as a channel.
  // {"__velkChannel": 7} passes; -1 and 7.0 do not.
  if (!value.is_object() || value.size() != 1) return false;
  auto it = value.find("__velkChannel");
  if (it == value.end() || !it->is_number_integer()) return false;
  // Unsigned is tested first because a number of 2^63 or more would turn negative when read as
  // int64.
  return it->is_number_unsigned() || it->get<std::int64_t>() >= 0;
}

// Has three outcomes: a failure when the arguments are neither an object nor null, a null pointer
// when the key is absent, else a pointer into call_.args, not a copy. Callers must test the Result
// first and then the pointer.
Result<const Json*> Args::find(std::string_view key) const {
  if (!call_.args.is_object()) {
    if (call_.args.is_null()) return static_cast<const Json*>(nullptr);
    return fail(bad_args_message(call_.command, key, "the arguments are not an object"));
  }
  auto it = call_.args.find(key);
  if (it == call_.args.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<std::string> Args::string(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(bad_args_message(call_.command, key, "missing required key"));
  // An explicit null ends here as a wrong type; only an absent key is reported as missing.
  if (!(*v)->is_string()) return fail(bad_args_message(call_.command, key, "expected a string"));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  // Absent and null both mean "not given", while an empty string counts as given.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(bad_args_message(call_.command, key, "expected a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(bad_args_message(call_.command, key, "missing required key"));
  if (!(*v)->is_boolean()) return fail(bad_args_message(call_.command, key, "expected a boolean"));
  return (*v)->get<bool>();
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<bool>();
  if (!(*v)->is_boolean()) return fail(bad_args_message(call_.command, key, "expected a boolean"));
  return std::optional<bool>((*v)->get<bool>());
}

Result<Json> Args::array(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(bad_args_message(call_.command, key, "missing required key"));
  if (!(*v)->is_array()) return fail(bad_args_message(call_.command, key, "expected an array"));
  // Returns a copy of the array; its elements are unchecked and left to the handler.
  return **v;
}

Result<std::optional<PageChannel>> Args::optional_channel(std::string_view key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v || (*v)->is_null()) return std::optional<PageChannel>();
  // Must come before the read below, which relies on the key being present and its number not
  // being negative.
  if (!is_channel_value(**v)) return fail(bad_args_message(call_.command, key, "expected a page channel"));
  return std::optional<PageChannel>(PageChannel((**v)["__velkChannel"].get<std::uint64_t>(), call_.channels));
}

}  // namespace velk::shell
