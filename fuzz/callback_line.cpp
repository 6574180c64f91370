// The request line of a provider sign-in callback, read from a real socket as
// the loopback listener does, then taken apart the way the sign-in reads it:
// the target resolved under "http://localhost" and its query decoded.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "provider_oauth/loopback_listener.h"
#include "support.h"
#include "velk/base/url.h"

using velk::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket buffer holds this much without a reader; a callback is far smaller.
  if (size > 64 * 1024) return 0;
  int pair[2];
  require(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(pair[1], data + sent, size - sent);
    require(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  shutdown(pair[1], SHUT_WR);

  velk::provider_oauth::CallbackConnection connection(pair[0]);
  auto line = connection.read_request_line(std::chrono::milliseconds(2000));
  close(pair[1]);
  if (!line) return 0;
  require(line->find('\n') == std::string::npos);

  auto space = line->find(' ');
  if (space == std::string::npos) return 0;
  auto rest = std::string_view(*line).substr(space + 1);
  auto target = rest.substr(0, rest.find(' '));
  auto url = velk::Url::parse("http://localhost" + std::string(target));
  if (!url || !url->query()) return 0;
  std::string_view query = *url->query();
  while (!query.empty()) {
    auto amp = query.find('&');
    (void)velk::percent_decode(query.substr(0, amp), true);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return 0;
}
