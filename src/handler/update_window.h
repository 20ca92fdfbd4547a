#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace corvkest::handler {

// A uniform integer from `low` to `high` inclusive. The real one seeds a fresh mt19937 from
// the system's random device on every call; tests script the draws.
using UniformDraw = std::function<int(int low, int high)>;
UniformDraw SystemUniformDraw();

// An hour (or minute, second) drawn from [low, high): 0 when low > high or high <= 2, so
// a window that ends at hour 2 or earlier always gives hour 0.
int RandomInRange(int low, int high, const UniformDraw& draw);
int RandomInRange(int low, int high);

// Seconds from `now_ticks` (100-ns ticks since 1970) to `hour` on day of month `day`
// (a day past the month's end rolls over) at a drawn minute and second, local time;
// 60 when that moment is not in the future.
int GetDuration(std::int64_t now_ticks, const std::tm& local, int hour, int day,
                const UniformDraw& draw);

// What the nightly window depends on, gathered so that the computation itself is pure.
struct WindowInputs {
  bool test_mode = false;
  bool has_override = false;  // both hours configured, different, each at most 23
  std::uint32_t start = 0;
  std::uint32_t end = 3;
  std::int64_t now_ticks = 0;  // 100-ns ticks since 1970
};

// Seconds until the next firmware update: 60 in test mode; 0 when the window's start is
// not before its end; otherwise a random moment of the window, today when the window is
// still ahead or open, tomorrow once it has closed.
int CalcSecToStartFirmwareUpdate(const WindowInputs& inputs, const UniformDraw& draw);
// The same with the updater's settings, the wall clock and the system's random device.
int CalcSecToStartFirmwareUpdate();

// Seconds until the next self-update check from the local time `local`: 60 in test mode;
// otherwise 60 s plus a minute per minute of the hour, a day later when it is 3 o'clock.
int SecondsToSoftwareUpdateCheck(bool test_mode, const std::tm& local);

}  // namespace corvkest::handler
