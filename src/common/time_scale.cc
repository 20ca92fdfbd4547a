/*
 * Scales delays by the factor in CORVKEST_TIME_SCALE: TimeScale reads it once, and ScaledDelay
 * divides delays by it.
 */
#include "common/time_scale.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace corvkest::common {

bool TimeScaleFromEnvironment(double* scale) {
  *scale = 1.0;
  const char* text = std::getenv("CORVKEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // A text that is not wholly a number, or that is zero, negative, NaN or infinite, leaves the
  // scale at 1.0.
  if (end == text || *end != '\0' || !(value > 0) || !std::isfinite(value)) return false;
  *scale = value;
  return true;
}

double TimeScale() {
  // Read once on the first call; later changes to the variable are ignored, and an invalid value
  // means 1.0.
  static const double scale = [] {
    double value = 1.0;
    TimeScaleFromEnvironment(&value);
    return value;
  }();
  return scale;
}

std::chrono::milliseconds ScaledDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return std::chrono::milliseconds(0);
  const auto scaled = static_cast<std::int64_t>(static_cast<double>(delay.count()) / TimeScale());
  // Example: 1,000 ms at scale 4 gives 250 ms. A positive delay never drops below 1 ms.
  return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

}  // namespace corvkest::common
