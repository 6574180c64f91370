// The worker's request loop on arbitrary standard input: every line is read
// as a request and answered. Provider and MCP calls that a line manages to
// describe go to a proxy that refuses connections, so nothing leaves the
// machine and no call waits.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "session.h"
#include "support.h"

using velk::fuzz::require;

namespace {
int null_out = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Port 1 on loopback has no listener: every proxied connection is refused at once.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, "http://127.0.0.1:1", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  require(null_out >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int in = memfd_create("velk-fuzz-stdin", MFD_CLOEXEC);
  require(in >= 0);
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = write(in, data + written, size - written);
    require(n > 0);
    written += static_cast<std::size_t>(n);
  }
  require(lseek(in, 0, SEEK_SET) == 0);

  velk::worker::SessionOptions options;
  options.max_line_bytes = 4096;  // small, so the too-long path is reached
  options.provider_silence.before_head = std::chrono::milliseconds(2000);
  options.provider_silence.between_chunks = std::chrono::milliseconds(2000);
  options.mcp.total = std::chrono::milliseconds(2000);
  require(velk::worker::run_session(in, null_out, options) == 0);
  close(in);
  return 0;
}
