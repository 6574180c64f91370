/*
 * Checks a bounded in-memory byte pipe between a writer and a reader: order and completeness of
 * the data, its end, and how blocked calls are released. The blocking tests put one side on
 * another thread, see that it is still waiting after 20 ms, then release it and expect a prompt
 * result.
 */
#include "velk/base/byte_pipe.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>
#include <vector>

namespace velk {
namespace {

using namespace std::chrono_literals;
// A limit for waits that should end almost at once; it is reached only when a call hangs.
constexpr auto kPatience = 60s;

TEST(BytePipe, CarriesEveryByteInOrderAndNeverHoldsMoreThanItsCapacity) {
  constexpr std::size_t kCapacity = 1000;
  BytePipe pipe(kCapacity);
  std::vector<std::uint8_t> sent(1 << 20);
  // Fixed seeds make the data and the chunk sizes the same on each run.
  std::mt19937 rng(42);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());

  // Declared after the pipe and the data, so it is joined before they are destroyed.
  std::jthread writer([&] {
    std::mt19937 sizes(7);
    std::size_t at = 0;
    while (at < sent.size()) {
      // Chunks run from 1 to 3000 bytes, up to three times the capacity, so many writes must pass
      // through in several pieces.
      std::size_t n = std::min<std::size_t>(sizes() % 3000 + 1, sent.size() - at);
      ASSERT_TRUE(pipe.write(std::span(sent.data() + at, n)));
      at += n;
    }
    // Without this the reader's loop would wait forever for more bytes.
    pipe.close_write();
  });
  std::vector<std::uint8_t> got, buf(4096);
  std::mt19937 sizes(9);
  std::size_t largest = 0;
  while (true) {
    // Asks for 1 to 4096 bytes and never for zero, so a result of 0 can only mean the end.
    std::size_t n = pipe.read(std::span(buf.data(), sizes() % buf.size() + 1));
    if (n == 0) break;
    largest = std::max(largest, n);
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(got, sent);
  EXPECT_LE(largest, kCapacity);
  EXPECT_TRUE(pipe.write_closed());
}

TEST(BytePipe, EndComesAfterTheLastBytesAndWritesAfterCloseFail) {
  BytePipe pipe(16);
  ASSERT_TRUE(pipe.write(std::string_view("tail")));
  pipe.close_write();
  // Only 4 of the 16 bytes are in use, so it is the close and not a lack of room that makes this
  // fail.
  EXPECT_FALSE(pipe.write(std::string_view("late")));
  std::array<std::uint8_t, 16> buf{};
  ASSERT_EQ(pipe.read(buf), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "tail");
  EXPECT_EQ(pipe.read(buf), 0u);
  EXPECT_EQ(pipe.read(buf), 0u);
}

TEST(BytePipe, BlockedWriterIsReleasedByStopOrByTheReaderLeaving) {
  for (bool by_stop : {true, false}) {
    BytePipe pipe(4);
    // Four bytes fill the pipe exactly, so the next write has to wait.
    ASSERT_TRUE(pipe.write(std::string_view("full")));
    std::stop_source stop;
    auto blocked = std::async(std::launch::async, [&] { return pipe.write(std::string_view("more"), stop.get_token()); });
    EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);  // full: it waits
    if (by_stop) {
      stop.request_stop();
    } else {
      pipe.close_read();
    }
    ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    // Once the reader has left, later writes fail too, even without a stop token.
    if (!by_stop) {
      EXPECT_FALSE(pipe.write(std::string_view("x")));
    }
  }
}

TEST(BytePipe, BlockedReaderIsReleasedByStopAndByTheEnd) {
  BytePipe pipe(8);
  std::array<std::uint8_t, 8> buf{};
  std::stop_source stop;
  auto reader = std::async(std::launch::async, [&] { return pipe.read(buf, stop.get_token()); });
  EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);

  // The same pipe is read again: a stopped read returns 0 like the end does, but does not close
  // the pipe. The close may come before or after this read starts waiting, and either order must
  // give 0.
  auto second = std::async(std::launch::async, [&] { return pipe.read(buf); });
  pipe.close_write();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(second.get(), 0u);
}

}  // namespace
}  // namespace velk
