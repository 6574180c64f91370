// Url::parse and join on arbitrary text: the first line is parsed, the rest
// is resolved against it. What the parser accepts is its normalised form, so
// reading that form again must give the same URL.
#include "support.h"
#include "velk/base/url.h"

using velk::fuzz::require;

namespace {
void check_fixed_point(const velk::Url& url) {
  auto again = velk::Url::parse(url.str());
  require(again.has_value());
  require(*again == url);
  require(again->origin() == url.origin());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [first, rest] = velk::fuzz::split(velk::fuzz::text(data, size));
  if (auto url = velk::Url::parse(first)) {
    check_fixed_point(*url);
    (void)url->effective_port();
    (void)url->host_kind();
    check_fixed_point(url->without_fragment());
    if (auto joined = url->join(rest)) check_fixed_point(*joined);
  }
  for (bool plus : {false, true}) {
    if (auto decoded = velk::percent_decode(first, plus)) {
      // Whatever decodes survives a round trip through the encoder.
      auto back = velk::percent_decode(velk::percent_encode(*decoded), plus);
      require(back.has_value() && *back == *decoded);
    }
  }
  (void)velk::form_encode({{first, rest}});
  return 0;
}
