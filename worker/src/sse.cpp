#include "sse.h"

namespace velk::worker {

SseParser::Status SseParser::feed(std::string_view chunk, const Handler& on_event) {
  if (stopped_) return Status::stopped;
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (char c : chunk) {
    if (at_start_) {
      // A leading byte order mark is not part of the first field name; it
      // may arrive split over chunks like anything else.
      if (c == kBom[bom_bytes_]) {
        if (++bom_bytes_ == kBom.size()) at_start_ = false;
        continue;
      }
      at_start_ = false;
      line_.append(kBom.substr(0, bom_bytes_));
    }
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF pair
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      Status s = line(line_, on_event);
      line_.clear();
      if (s != Status::more) {
        stopped_ = true;
        return s;
      }
      continue;
    }
    line_.push_back(c);
    if (line_.size() + pending_.data.size() > max_) {
      stopped_ = true;
      return Status::too_large;
    }
  }
  return Status::more;
}

SseParser::Status SseParser::line(std::string_view text, const Handler& on_event) {
  if (text.empty()) {
    SseEvent event = std::move(pending_);
    pending_ = {};
    if (event.data.empty()) return Status::more;  // nothing to dispatch
    event.data.pop_back();                         // the last data line's feed
    return on_event(event) ? Status::more : Status::stopped;
  }
  if (text.front() == ':') return Status::more;  // comment (keep-alive)
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    pending_.data.append(value);
    pending_.data.push_back('\n');
  } else if (field == "event") {
    pending_.event = value;
  }
  // "id" and "retry" matter only to reconnecting clients; the worker never reconnects.
  return Status::more;
}

}  // namespace velk::worker
