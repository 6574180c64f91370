#include "velk/base/json.h"

namespace velk {
namespace {

// nlohmann's parser is iterative, but copying, comparing and dumping a value
// recurse once per nesting level, so a hostile "[[[[..." of a few megabytes
// would overflow the stack long after parsing succeeded. No document this
// program reads comes near this depth.
constexpr int kMaxDepth = 512;

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

template <class J>
std::optional<J> parse(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  // allow_exceptions = false: errors yield a discarded value instead of throwing.
  J value = J::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) { return parse<Json>(text); }
std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  return parse<OrderedJson>(text);
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velk
