/*
 * Works out, as seconds from now, when the updater's next firmware update and next self-update
 * check run. CalcSecToStartFirmwareUpdate picks an hour inside the window, and GetDuration adds a
 * random minute and second and turns that local moment into a delay. Every random value comes from
 * a UniformDraw, so tests can script the draws, which are taken in the order hour, minute, second.
 */
#include "handler/update_window.h"

#include <random>

#include "handler/logger.h"

namespace corvkest::handler {

namespace {
constexpr std::int64_t kTicksPerSecond = 10000000;
}  // namespace

UniformDraw SystemUniformDraw() {
  return [](int low, int high) {
    std::random_device device;
    std::mt19937 engine(device());
    return std::uniform_int_distribution<int>(low, high)(engine);
  };
}

int RandomInRange(int low, int high, const UniformDraw& draw) {
  // The upper bound is exclusive, so RandomInRange(0, 59) draws 0..58: a minute or second is never
  // 59.
  if (low > high || high <= 2) return 0;
  return draw(low, high - 1);
}

int RandomInRange(int low, int high) {
  return RandomInRange(low, high, SystemUniformDraw());
}

int GetDuration(std::int64_t now_ticks, const std::tm& local, int hour, int day,
                const UniformDraw& draw) {
  const int minute = RandomInRange(0, 59, draw);
  const int second = RandomInRange(0, 59, draw);
  std::tm target{};
  target.tm_year = local.tm_year;
  target.tm_mon = local.tm_mon;
  target.tm_wday = local.tm_wday;
  target.tm_yday = local.tm_yday;
  target.tm_mday = day;
  target.tm_hour = hour;
  target.tm_min = minute;
  target.tm_sec = second;
  target.tm_isdst = -1;
  // mktime normalizes out-of-range fields, so day 32 of a 31-day month becomes the 1st of the next
  // month; tm_isdst -1 lets it work out daylight saving itself.
  const std::time_t when = std::mktime(&target);
  // Integer division truncates toward zero, so a target 0.4 s ahead gives 0 and thus 60 below.
  // Example: now 01:20:00 and target 02:13:45 give 3225.
  const std::int64_t d =
      (static_cast<std::int64_t>(when) * kTicksPerSecond - now_ticks) / kTicksPerSecond;
  if (d <= 0) return 60;
  Log()->debug("[GetDuration] - Will run at {0:02}:{1:02}:{2:02}", hour, minute, second);
  return static_cast<int>(d);
}

int CalcSecToStartFirmwareUpdate(const WindowInputs& inputs, const UniformDraw& draw) {
  if (inputs.test_mode) return 60;
  int start = 0;
  int end = 3;
  if (inputs.has_override) {
    start = static_cast<int>(inputs.start);
    end = static_cast<int>(inputs.end);
    Log()->info(
        "[CalcSecToStartUpdate] - override update time range detected. New range Start: {0} "
        "End: {1}",
        start, end);
  }
  const std::time_t seconds = static_cast<std::time_t>(inputs.now_ticks / kTicksPerSecond);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 60;

  int result = 0;
  const int hour = local.tm_hour;
  // With the default window 0..3 at 05:10 the last branch is taken: the hour comes from
  // RandomInRange(0, 3), that is 0..2, on tomorrow's day of month.
  if (start >= end) {
    result = 0;
  } else if (hour < start) {
    result =
        GetDuration(inputs.now_ticks, local, RandomInRange(start, end, draw), local.tm_mday, draw);
  } else if (hour < end) {
    result =
        GetDuration(inputs.now_ticks, local, RandomInRange(hour, end, draw), local.tm_mday, draw);
  } else {
    result = GetDuration(inputs.now_ticks, local, RandomInRange(start, end, draw),
                         local.tm_mday + 1, draw);
  }
  Log()->debug("[CalcSecToStartFirmwareUpdate] - {0:2f} hr", static_cast<float>(result) / 3600.0f);
  return result;
}

int SecondsToSoftwareUpdateCheck(bool test_mode, const std::tm& local) {
  if (test_mode) return 60;
  // At 03:15 this gives 86400 + 900 = 87300; at 10:15 it gives 60 + 900 = 960.
  const int seconds = (local.tm_hour == 3 ? 86400 : 60) + 60 * local.tm_min;
  Log()->debug("[CalcSecToStartSoftwareUpdate] - {0:2f} hr", seconds / 3600.0);
  return seconds;
}

}  // namespace corvkest::handler
