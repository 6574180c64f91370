// The handshake answer of "api/copilotkit/info" and the version texts in it.
#include "cloud_client/handshake.h"
#include "support.h"
#include "velk/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = velk::fuzz::text(data, size);
  if (auto answer = velk::parse_json(input)) (void)rivuzov::cloud_client::handshake(*answer);
  (void)rivuzov::cloud_client::version(input);
  return 0;
}
