#include "common/clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(Clock, MillisTruncatesTowardsZero) {
  struct Row {
    Duration span;
    int64_t want;
  };
  const std::vector<Row> rows = {
      {0ns, 0}, {999us, 0}, {1ms, 1}, {1999us, 1}, {2s, 2000}, {-1999us, -1}, {90min, 5400000},
  };
  for (const auto& r : rows) EXPECT_EQ(millis(r.span), r.want) << r.span.count() << "ns";
}

TEST(Clock, MillisSinceCountsOnTheSteadyClock) {
  // A moment 3 s back on the steady clock is at least 3000 ms ago whatever the
  // wall clock does; one ahead of now is a negative span.
  EXPECT_GE(millisSince(SteadyClock::now() - 3s), 3000);
  EXPECT_LE(millisSince(SteadyClock::now() + 3s), -2000);
}

TEST(Clock, UnixMillisIsTheWallClockInMilliseconds) {
  const auto before = std::chrono::system_clock::now();
  const int64_t got = unixMillis();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(got, std::chrono::floor<std::chrono::milliseconds>(before.time_since_epoch()).count());
  EXPECT_LE(got, std::chrono::floor<std::chrono::milliseconds>(after.time_since_epoch()).count());
}

}  // namespace
}  // namespace vesk
