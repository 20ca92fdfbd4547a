#include "common/clock.h"

#include <cstdint>
#include <utility>

namespace corvkest::common {
namespace {
WallClock& ClockSlot() {
  static WallClock clock;
  return clock;
}
}  // namespace

std::chrono::system_clock::time_point Now() {
  const WallClock& clock = ClockSlot();
  return clock ? clock() : std::chrono::system_clock::now();
}

void SetWallClockForTesting(WallClock clock) { ClockSlot() = std::move(clock); }

double HeaderTimestamp() { return HeaderTimestamp(Now()); }

double HeaderTimestamp(std::chrono::system_clock::time_point at) {
  // Whole 100-ns ticks first, then integer division: always a whole number of milliseconds.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const std::int64_t ticks = std::chrono::duration_cast<Ticks>(at.time_since_epoch()).count();
  return static_cast<double>(ticks / 10'000);
}

}  // namespace corvkest::common
