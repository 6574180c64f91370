#pragma once
// An incremental reader of text/event-stream bodies (the HTML event-stream
// format): fields split over chunks, LF, CR and CRLF line ends, comments, and
// multi-line data. Bounded, because the body comes from outside.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velk::worker {

struct SseEvent {
  std::string event;  // empty when the stream named none
  std::string data;   // data lines joined by line feeds
};

class SseParser {
 public:
  enum class Status { more, stopped, too_large };
  // on_event returns false to stop reading (later bytes are ignored).
  using Handler = std::function<bool(const SseEvent&)>;

  explicit SseParser(std::size_t max_event_bytes = 16u << 20) : max_(max_event_bytes) {}
  Status feed(std::string_view chunk, const Handler& on_event);

 private:
  Status line(std::string_view text, const Handler& on_event);

  std::size_t max_;
  std::string line_;
  SseEvent pending_;
  bool after_cr_ = false;
  bool at_start_ = true;
  std::size_t bom_bytes_ = 0;
  bool stopped_ = false;
};

}  // namespace velk::worker
