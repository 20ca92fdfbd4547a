/*
 * ScaledDelay divides a delay by TimeScale(), turns zero or negative delays into 0, and never
 * turns a positive one into 0; with a scale of 1000, 60000 ms becomes 60 ms.
 */
#include <gtest/gtest.h>

#include "common/time_scale.h"

namespace corvkest::common {
namespace {

TEST(TimeScaleTest, DelaysAreDividedByTheScaleAndPositiveOnesNeverVanish) {
  ASSERT_GT(TimeScale(), 0.0);
  EXPECT_EQ(ScaledDelay(std::chrono::milliseconds(-5)).count(), 0);
  EXPECT_EQ(ScaledDelay(std::chrono::milliseconds(0)).count(), 0);
  EXPECT_GE(ScaledDelay(std::chrono::milliseconds(1)).count(), 1);
  EXPECT_EQ(ScaledDelay(std::chrono::milliseconds(60000)).count(),
            std::max<long long>(1, static_cast<long long>(60000 / TimeScale())));
}

}  // namespace
}  // namespace corvkest::common
