// parse_json on arbitrary text; an accepted value serialises to text that
// parses again.
#include "support.h"
#include "velk/base/json.h"

using velk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = velk::fuzz::text(data, size);
  if (auto value = velk::parse_json(input)) {
    std::string text = velk::to_json_text(*value);
    auto again = velk::parse_json(text);
    require(again.has_value());
    require(velk::to_json_text(*again) == text);
  }
  if (auto ordered = velk::parse_ordered_json(input)) {
    require(velk::parse_ordered_json(velk::to_json_text(*ordered)).has_value());
  }
  return 0;
}
