// What the release channel supplies: version texts, the manifest URL, and
// minisign public keys and signatures (Base64 of the files' text). The input
// is "pubkey\nsignature\ndata"; the first line doubles as a version text.
// Without the secret key nothing made up here may verify, except the signed
// sample from the corpus, which verifies only over its own data.
#include "support.h"
#include "velk/shell/updater.h"

namespace up = velk::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pubkey, rest] = velk::fuzz::split(velk::fuzz::text(data, size));
  auto [signature, signed_data] = velk::fuzz::split(rest);

  auto version = up::parse_version(pubkey);
  auto other = up::parse_version(signature);
  if (version && other) {
    // Only equal texts compare equal, and the order is antisymmetric.
    int ab = up::compare(*version, *other), ba = up::compare(*other, *version);
    velk::fuzz::require((ab == 0) == (version->text == other->text));
    velk::fuzz::require((ab < 0) == (ba > 0));
    (void)up::newer_release(*version, *other);
  }
  (void)up::parse_endpoint(pubkey);
  (void)up::check_public_key(pubkey);
  (void)up::verify_minisign(pubkey, signature, velk::fuzz::bytes(signed_data));
  return 0;
}
