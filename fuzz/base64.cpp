// The strict Base64 and Base64url decoders: whatever they accept is exactly
// what the matching encoder writes for the decoded bytes.
#include "support.h"
#include "velk/base/crypto.h"

using velk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = velk::fuzz::text(data, size);
  if (auto decoded = velk::crypto::base64_decode(input)) {
    require(velk::crypto::base64_encode(*decoded) == input);
  }
  if (auto decoded = velk::crypto::base64url_decode(input)) {
    require(velk::crypto::base64url_encode(*decoded) == input);
  }
  // And the encoders' output always decodes back to the bytes.
  auto raw = velk::fuzz::bytes(input);
  auto padded = velk::crypto::base64_decode(velk::crypto::base64_encode(raw));
  require(padded && std::equal(padded->begin(), padded->end(), raw.begin(), raw.end()));
  auto url = velk::crypto::base64url_decode(velk::crypto::base64url_encode(raw));
  require(url && std::equal(url->begin(), url->end(), raw.begin(), raw.end()));
  return 0;
}
