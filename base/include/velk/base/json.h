#pragma once
// JSON values. Every parse of outside input goes through parse_json, which
// never throws. ordered_json is used where the key order of output is fixed.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace velk {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// nullopt when text is not exactly one JSON value (surrounding white space allowed).
std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// Compact serialisation; invalid UTF-8 in strings is replaced, never thrown.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

}  // namespace velk
