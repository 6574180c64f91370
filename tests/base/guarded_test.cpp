/*
 * Checks that a guarded value is handed to one callback at a time, and that a callback which
 * throws makes later calls return empty without running theirs.
 */
#include "velk/base/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velk {
namespace {

TEST(Guarded, ExceptionPoisonsForGoodAndIsRethrown) {
  Guarded<std::vector<int>> g(std::vector<int>{1});
  EXPECT_EQ(g.with([](auto& v) { return v.size(); }).value(), 1u);
  EXPECT_TRUE(g.with([](auto& v) { v.push_back(2); }).has_value());

  EXPECT_THROW(g.with([](auto& v) {
    v.push_back(3);  // a half-done change is exactly why nobody may see it
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  bool ran = false;
  auto later = g.with([&](auto& v) {
    ran = true;
    return v.size();
  });
  EXPECT_FALSE(later.has_value());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(g.with([](auto&) {}).has_value());
}

TEST(Guarded, SerialisesConcurrentHolders) {
  Guarded<long> counter(0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Eight threads add 10000 each; increments that overlapped could be lost and leave less than
      // 80000.
      for (int i = 0; i < 10000; ++i) (void)counter.with([](long& c) { ++c; });
    });
  // Destroying a jthread joins it, so the count is read after the last increment.
  threads.clear();
  EXPECT_EQ(counter.with([](long& c) { return c; }).value(), 80000);
}

}  // namespace
}  // namespace velk
