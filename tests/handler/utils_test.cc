/*
 * Checks that GetTimestampMs and FormatTimestamp read the wall clock installed through
 * SetWallClockForTesting, with TZ pinned so that the local-time text is predictable.
 */
#include "handler/utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/clock.h"

namespace corvkest::handler {
namespace {

TEST(UtilsTest, TimeStampsFollowTheClock) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  // EST5 is a POSIX zone five hours behind UTC with no daylight rule, and tzset makes the C
  // library reread TZ before anything is formatted.
  setenv("TZ", "EST5", 1);
  tzset();
  // 2026-12-14 06:02:03.456 UTC
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797228123456));
  common::SetWallClockForTesting([at] { return at; });

  EXPECT_EQ(GetTimestampMs(), 1797228123456.0);
  EXPECT_EQ(FormatTimestamp(), "12/14/26 01:02:03");  // local time, five hours behind

  common::SetWallClockForTesting(nullptr);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace corvkest::handler
