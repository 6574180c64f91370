// The identity file as read from disk: whatever parses is written back by
// serialise() to a file that parses to the same record.
#include "cloud_client/connection.h"
#include "support.h"

using velk::fuzz::require;
namespace cc = rivuzov::cloud_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = velk::fuzz::text(data, size);
  auto record = cc::parse_stored_connection(input);
  if (!record) return 0;
  auto again = cc::parse_stored_connection(cc::serialise(*record));
  require(again.has_value() && *again == *record);

  return 0;
}
