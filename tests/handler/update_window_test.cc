/*
 * Tests the update timing functions: the firmware update delay over a nightly window, the bounded
 * random draw, and the software check delay. ScopedTimeZone sets TZ so local times are computed in
 * a chosen zone, ScriptedDraw stands in for the random source and records every bound asked for,
 * and LocalTicks turns a local date and time into the "now" input in that zone.
 */
#include "handler/update_window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "handler/log_capture.h"

namespace corvkest::handler {
namespace {

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it mktime could keep using the previous zone.
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Hands out scripted values and records the bounds of every draw.
struct ScriptedDraw {
  std::deque<int> values;
  std::vector<std::pair<int, int>> bounds;
  UniformDraw Fn() {
    return [this](int low, int high) {
      bounds.emplace_back(low, high);
      // Once the script runs out it returns the lower bound.
      if (values.empty()) return low;
      const int v = values.front();
      values.pop_front();
      return v;
    };
  }
};

std::int64_t LocalTicks(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // tm_isdst -1 lets mktime decide whether summer time applies; seconds since the epoch times
  // 10,000,000 give 100 ns ticks, so one second is 10,000,000 ticks.
  return static_cast<std::int64_t>(std::mktime(&tm)) * 10000000;
}

TEST(UpdateWindowTest, NightlyWindowTable) {
  using Bounds = std::vector<std::pair<int, int>>;
  struct Case {
    const char* name;
    const char* tz;
    int y, mo, d, h, mi, s;
    bool test_mode;
    bool has_override;
    unsigned start, end;
    std::deque<int> draws;  // hour (when drawn), minute, second
    Bounds expected_bounds;
    int expected_seconds;
    const char* run_line;  // the "Will run at" line, or "" for none
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"default window, at 01:20, later hour", "UTC0", 2026, 6, 10, 1, 20, 0, false, false, 0, 3,
       {2, 10, 5}, Bounds{{1, 2}, {0, 58}, {0, 58}}, 50 * 60 + 5,
       "[GetDuration] - Will run at 02:10:05"},
      {"default window, at 01:20, moment already past", "UTC0", 2026, 6, 10, 1, 20, 0, false,
       false, 0, 3, {1, 5, 0}, Bounds{{1, 2}, {0, 58}, {0, 58}}, 60, ""},
      {"default window, at 05:00, tomorrow", "UTC0", 2026, 6, 10, 5, 0, 0, false, false, 0, 3,
       {1, 30, 0}, Bounds{{0, 2}, {0, 58}, {0, 58}}, 20 * 3600 + 30 * 60,
       "[GetDuration] - Will run at 01:30:00"},
      {"override 22-23 at 10:00, today", "UTC0", 2026, 6, 10, 10, 0, 0, false, true, 22, 23,
       {22, 0, 0}, Bounds{{22, 22}, {0, 58}, {0, 58}}, 12 * 3600,
       "[GetDuration] - Will run at 22:00:00"},
      {"override start after end runs at once", "UTC0", 2026, 6, 10, 10, 0, 0, false, true, 22, 3,
       {}, Bounds{}, 0, ""},
      {"override 1-2 draws hour 0", "UTC0", 2026, 6, 10, 0, 30, 0, false, true, 1, 2, {45, 0},
       Bounds{{0, 58}, {0, 58}}, 15 * 60, "[GetDuration] - Will run at 00:45:00"},
      {"test mode", "UTC0", 2026, 6, 10, 10, 0, 0, true, false, 0, 3, {}, Bounds{}, 60, ""},
      {"31 December 23:00 rolls into the next year", "UTC0", 2026, 12, 31, 23, 0, 0, false, false,
       0, 3, {0, 0, 0}, Bounds{{0, 2}, {0, 58}, {0, 58}}, 3600,
       "[GetDuration] - Will run at 00:00:00"},
      {"New York evening, tomorrow", "EST5EDT,M3.2.0,M11.1.0", 2026, 6, 10, 20, 0, 0, false, false,
       0, 3, {2, 0, 0}, Bounds{{0, 2}, {0, 58}, {0, 58}}, 6 * 3600,
       "[GetDuration] - Will run at 02:00:00"},
      // 02:00-03:00 does not exist on that night: 02:30 is read as 03:30 summer time, one hour
      // after 01:30 winter time.
      {"daylight saving gap", "CET-1CEST,M3.5.0,M10.5.0/3", 2026, 3, 29, 1, 30, 0, false, false,
       0, 3, {2, 30, 0}, Bounds{{1, 2}, {0, 58}, {0, 58}}, 3600,
       "[GetDuration] - Will run at 02:30:00"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone tz(c.tz);
    testing::LogCapture log;
    ScriptedDraw draw{c.draws, {}};
    WindowInputs in;
    in.test_mode = c.test_mode;
    in.has_override = c.has_override;
    in.start = c.start;
    in.end = c.end;
    in.now_ticks = LocalTicks(c.y, c.mo, c.d, c.h, c.mi, c.s);
    // For the first case, 01:20 with draws 2, 10 and 5 gives 02:10:05, which is 50*60+5 = 3005
    // seconds later; when the drawn moment is already past, as 01:05, the result is 60 with no
    // "Will run at" line.
    EXPECT_EQ(CalcSecToStartFirmwareUpdate(in, draw.Fn()), c.expected_seconds);
    // The expected bounds show the hour's upper bound is exclusive: a 0-3 window draws from 0..2,
    // from 1..2 once 01:20 is inside it, and a 1-2 override draws no hour at all, matching
    // RandomInRange returning 0 when high is at most 2.
    EXPECT_EQ(draw.bounds, c.expected_bounds);
    if (*c.run_line) {
      EXPECT_EQ(log.Count(spdlog::level::debug, c.run_line), 1);
    } else {
      EXPECT_EQ(log.CountPrefix("[GetDuration]"), 0);
    }
    // The override message is logged once exactly when an override is given, even when the update
    // runs at once.
    EXPECT_EQ(log.CountPrefix("[CalcSecToStartUpdate] - override update time range detected."),
              c.has_override ? 1 : 0);
  }
}

TEST(UpdateWindowTest, RandomInRangeGuardsAndSystemDraws) {
  ScriptedDraw draw{{7}, {}};
  EXPECT_EQ(RandomInRange(5, 3, draw.Fn()), 0);  // low above high
  EXPECT_EQ(RandomInRange(1, 2, draw.Fn()), 0);  // high at most 2
  EXPECT_TRUE(draw.bounds.empty());
  // The draw was asked for 3..8 by RandomInRange(3, 9), so the upper bound passed in is excluded.
  EXPECT_EQ(RandomInRange(3, 9, draw.Fn()), 7);
  EXPECT_EQ(draw.bounds, (std::vector<std::pair<int, int>>{{3, 8}}));
  for (int i = 0; i < 200; ++i) {
    // Without a draw function the system source is used; all 200 values stay in 0..58.
    const int v = RandomInRange(0, 59);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 58);
  }
}

TEST(UpdateWindowTest, SoftwareCheckDelay) {
  testing::LogCapture log;
  std::tm at{};
  at.tm_hour = 3;
  at.tm_min = 10;
  // At 03:10 outside test mode the delay is one day and ten minutes; at 14:10 it is eleven
  // minutes, and test mode gives 60 seconds.
  EXPECT_EQ(SecondsToSoftwareUpdateCheck(false, at), 86400 + 600);
  at.tm_hour = 14;
  EXPECT_EQ(SecondsToSoftwareUpdateCheck(false, at), 660);
  EXPECT_EQ(SecondsToSoftwareUpdateCheck(true, at), 60);
}

}  // namespace
}  // namespace corvkest::handler
