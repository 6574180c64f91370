/*
 * Loops over short writes and interrupted calls until no bytes are left; any other failure sets
 * broken_, which later calls check first.
 */
#include "output.h"

#include <cerrno>
#include <unistd.h>

namespace velk::worker {

bool Output::write(std::string_view bytes) {
  if (broken_) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velk::worker
