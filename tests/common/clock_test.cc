/*
 * Tests HeaderTimestamp. A wall-clock time must convert to whole milliseconds since the epoch,
 * rounded down. The form with no argument must read a clock that a test can swap in and then
 * restore by passing nullptr.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace corvkest::common {
namespace {

using std::chrono::system_clock;

// Builds a system_clock time from a count since the epoch; duration_cast truncates any part finer
// than the clock's own tick.
system_clock::time_point At(std::chrono::nanoseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

TEST(HeaderTimestamp, WholeMillisecondsRoundedDown) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds at;
    double expected;
  } const cases[] = {
      {0ns, 0.0},
      {999'999ns, 0.0},
      {1ms, 1.0},
      {1'234ms + 999'900ns, 1'234.0},
      {1'765'700'000'123ms + 999'999ns, 1'765'700'000'123.0},
  };
  for (const Case& c : cases) {
    const double stamp = HeaderTimestamp(At(c.at));
    EXPECT_EQ(stamp, c.expected) << c.at.count() << " ns";
    // The stamp may carry no fraction: 1234 ms plus 999900 ns must give exactly 1234.0, not
    // 1234.9999.
    EXPECT_EQ(stamp, std::trunc(stamp));
  }
}

TEST(HeaderTimestamp, UsesTheInstalledClock) {
  SetWallClockForTesting([] { return At(std::chrono::milliseconds(1'700'000'000'042)); });
  EXPECT_EQ(HeaderTimestamp(), 1'700'000'000'042.0);
  SetWallClockForTesting(nullptr);
  // Once reset with nullptr, the real clock is in use again, and the present time is later than
  // the installed one.
  EXPECT_GT(HeaderTimestamp(), 1'700'000'000'042.0);
}

}  // namespace
}  // namespace corvkest::common
