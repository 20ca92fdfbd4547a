#pragma once

#include <chrono>
#include <functional>

namespace corvkest::common {

// The wall clock, replaceable for tests. Returns the time since 1970-01-01 00:00 UTC.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The clock the process uses; the system clock unless a test installed another.
std::chrono::system_clock::time_point Now();

// Installs a clock for the whole process (nullptr restores the system clock).
// Not meant to be called while other threads read the clock.
void SetWallClockForTesting(WallClock clock);

// Milliseconds since 1970 as whole milliseconds in a double: the time stamp every message
// header carries (100-ns ticks divided by 10,000 with integer division).
double HeaderTimestamp();
double HeaderTimestamp(std::chrono::system_clock::time_point at);

}  // namespace corvkest::common
