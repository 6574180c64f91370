/*
 * Claims one identifier several times within a single process. While the first claim's object
 * lives, a later claim still succeeds as a result but holds null, and the owner's callback has run
 * by the time it returns.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "velk/shell/single_instance.h"
#include "velk/test/wait.h"

using namespace velk;
using namespace velk::shell;

TEST(SingleInstance, LaterClaimsTellTheOwnerUntilItIsGone) {
  const std::string id = "test.velk.instance." + std::to_string(getpid());
  auto first = SingleInstance::claim(id);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  std::atomic<int> launches{0};
  (*first)->on_second_launch([&] { ++launches; });

  for (int i = 0; i < 2; ++i) {
    auto later = SingleInstance::claim(id);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(*later);  // another copy holds it
  }
  EXPECT_EQ(launches.load(), 2);  // told before claim() returned

  auto other = SingleInstance::claim(id + ".other");  // identifiers are separate
  ASSERT_TRUE(other && *other);

  // Destroying the owner gives the identifier up, so the next claim gets an object again.
  first->reset();
  auto again = SingleInstance::claim(id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
}
