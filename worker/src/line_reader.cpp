#include "line_reader.h"

#include <cerrno>
#include <unistd.h>

namespace velk::worker {

namespace {
constexpr std::size_t kChunk = 1 << 16;
}

LineReader::LineReader(int fd, std::size_t max_line_bytes) : fd_(fd), max_(max_line_bytes) {}

bool LineReader::fill() {
  char chunk[kChunk];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

LineReader::Next LineReader::next() {
  bool discarding = false;
  for (;;) {
    std::size_t lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos) {
      if (discarding || lf > max_) {
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return {Status::too_long, {}};
      }
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      scanned_ = 0;
      return {Status::line, std::move(line)};
    }
    if (buffer_.size() > max_) {
      // Too long already: drop what we have and keep skipping to the line feed.
      discarding = true;
      buffer_.clear();
    }
    scanned_ = buffer_.size();
    if (!fill()) {
      // A last line without its line feed is incomplete: the writer went away
      // mid-request, so there is nobody to answer.
      return {Status::end, {}};
    }
  }
}

}  // namespace velk::worker
