/*
 * Checks how a byte stream is split into server-sent events, and when the parser stops. A table of
 * streams is fed in pieces of several sizes and has to give the same events each time, which shows
 * that the parser keeps its state between calls. The second test covers the two early ends: a
 * handler that returns false, and an event that grows past the size bound.
 */
#include "sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::worker {
namespace {

// Feeds the stream to one parser, piece by piece, and collects copies of the events. The last
// piece may be shorter, since substr stops at the end. The piece size must not be zero, or the
// loop would not advance.
std::vector<SseEvent> parse_in_pieces(std::string_view stream, std::size_t piece) {
  SseParser parser;
  std::vector<SseEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    parser.feed(stream.substr(at, piece), [&](const SseEvent& e) {
      events.push_back(e);
      return true;
    });
  return events;
}

struct Case {
  const char* name;
  std::string stream;
  // An event without an "event" field is expected with an empty name, not with a default one.
  std::vector<std::pair<std::string, std::string>> events;  // (event, data)
};

TEST(WorkerSseParser, ReadsEventsWhateverTheChunking) {
  const std::vector<Case> cases = {
      {"lf", "data: a\n\ndata: b\n\n", {{"", "a"}, {"", "b"}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a"}, {"", "b"}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"", "a"}, {"", "b"}}},
      {"named events", "event: message_start\ndata: {}\n\nevent: ping\ndata: x\n\n",
       {{"message_start", "{}"}, {"ping", "x"}}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {{"", "one\ntwo\n three"}}},
      {"comments and unknown fields", ": keep-alive\nid: 7\nretry: 10\nfoo: bar\ndata: x\n\n", {{"", "x"}}},
      {"event without data is not dispatched", "event: lonely\n\ndata: y\n\n", {{"", "y"}}},
      {"empty data is an event", "data:\n\n", {{"", ""}}},
      {"field without colon", "data\n\n", {{"", ""}}},
      {"byte order mark", "\xEF\xBB\xBF" "data: z\n\n", {{"", "z"}}},
      {"unterminated last event is dropped", "data: a\n\ndata: b\n", {{"", "a"}}},
      {"colon inside the value", "data: {\"a\":\"b: c\"}\n\n", {{"", "{\"a\":\"b: c\"}"}}},
  };
  for (const auto& c : cases) {
    // Pieces of one byte separate CR from LF and cut the byte order mark in three; the last size
    // hands over the whole stream at once.
    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), c.stream.size()}) {
      auto events = parse_in_pieces(c.stream, piece);
      // Has to stop the test on a mismatch, because the loop below indexes both lists with the
      // same i.
      ASSERT_EQ(events.size(), c.events.size()) << c.name << " in pieces of " << piece;
      for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event, c.events[i].first) << c.name << " #" << i;
        EXPECT_EQ(events[i].data, c.events[i].second) << c.name << " #" << i;
      }
    }
  }
}

TEST(WorkerSseParser, StopsWhenTheHandlerSaysSoAndWhenAnEventIsTooLarge) {
  SseParser stopping;
  int seen = 0;
  // Both events are complete in this one call, yet the second must not be delivered once the
  // handler has returned false.
  auto status = stopping.feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) {
    ++seen;
    return false;
  });
  EXPECT_EQ(status, SseParser::Status::stopped);
  EXPECT_EQ(seen, 1);
  // Stopping is final: a later feed reports it again, and the unchanged counter shows that the
  // handler was not called.
  EXPECT_EQ(stopping.feed("data: 3\n\n", [&](const SseEvent&) { return ++seen, true; }), SseParser::Status::stopped);
  EXPECT_EQ(seen, 1);

  // Many data lines of one event count together against the bound.
  SseParser bounded(64);
  std::string lines;
  // Each line carries only 10 bytes of data, but 20 of them make 200, past the bound of 64. No
  // empty line ever ends the event.
  for (int i = 0; i < 20; ++i) lines += "data: 0123456789\n";
  EXPECT_EQ(bounded.feed(lines, [](const SseEvent&) { return true; }), SseParser::Status::too_large);
  SseParser one_line(64);
  // The line has no end yet, so the bound must hold for unfinished input as well.
  EXPECT_EQ(one_line.feed("data: " + std::string(100, 'x'), [](const SseEvent&) { return true; }),
            SseParser::Status::too_large);
}

}  // namespace
}  // namespace velk::worker
