// Log redaction on arbitrary record text: the first line is the home folder,
// the rest the message. Slow rules show up as time-outs.
#include "logging/logging.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [home_line, message] = velk::fuzz::split(velk::fuzz::text(data, size));
  auto home = velk::logging::home_folder(home_line);
  (void)velk::logging::scrub(message, home);
  (void)velk::logging::line("2024-01-01T00:00:00.000Z", velk::logging::Level::Info, "rivuzov::cloud_client",
                            message, home);
  return 0;
}
