#pragma once
// Reads request lines from a file descriptor. A line longer than the limit is
// skipped up to its line feed without being kept, so one oversized request
// costs no memory and the following requests stay in step.
#include <cstddef>
#include <string>

namespace velk::worker {

class LineReader {
 public:
  enum class Status { line, too_long, end };
  struct Next {
    Status status;
    std::string text;  // without the line feed; empty unless status == line
  };

  LineReader(int fd, std::size_t max_line_bytes);
  Next next();

 private:
  bool fill();  // false at end of input or on a read error

  int fd_;
  std::size_t max_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
};

}  // namespace velk::worker
