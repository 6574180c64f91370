// The worker's event-stream reader. The body arrives in chunks cut wherever
// the network pleases, so the events read must not depend on the cuts: the
// input is read once whole and once cut at points taken from its first bytes.
#include <vector>

#include "sse.h"
#include "support.h"

using velk::fuzz::require;

namespace {
struct Reading {
  std::vector<velk::worker::SseEvent> events;
  velk::worker::SseParser::Status status = velk::worker::SseParser::Status::more;
};

// Small enough that the size limit is reached; the handler stops after `stop_after` events.
Reading read(const std::vector<std::string_view>& chunks, std::size_t stop_after) {
  velk::worker::SseParser parser(1024);
  Reading r;
  auto on_event = [&](const velk::worker::SseEvent& e) {
    r.events.push_back(e);
    return r.events.size() < stop_after;
  };
  for (auto chunk : chunks) {
    r.status = parser.feed(chunk, on_event);
    if (r.status != velk::worker::SseParser::Status::more) break;
  }
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t stop_after = 1 + data[0] % 8;
  const std::uint8_t cut_seed = data[1];
  std::string_view body = velk::fuzz::text(data + 2, size - 2);

  std::vector<std::string_view> cut;
  std::size_t at = 0, step = 1 + cut_seed % 7;
  while (at < body.size()) {
    std::size_t n = std::min(step, body.size() - at);
    cut.push_back(body.substr(at, n));
    at += n;
    step = 1 + (step * 5 + cut_seed) % 13;
  }

  Reading whole = read({body}, stop_after);
  Reading pieces = read(cut, stop_after);
  require(whole.status == pieces.status);
  require(whole.events.size() == pieces.events.size());
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    require(whole.events[i].event == pieces.events[i].event);
    require(whole.events[i].data == pieces.events[i].data);
  }
  return 0;
}
