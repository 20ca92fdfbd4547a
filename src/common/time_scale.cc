#include "common/time_scale.h"

#include <cstdint>
#include <cstdlib>

namespace corvkest::common {
namespace {

double ReadTimeScale() {
  const char* text = std::getenv("CORVKEST_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  return (end != text && *end == '\0' && scale > 0) ? scale : 1.0;
}

}  // namespace

double TimeScale() {
  static const double scale = ReadTimeScale();
  return scale;
}

std::chrono::milliseconds ScaledDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return std::chrono::milliseconds(0);
  const auto scaled = static_cast<std::int64_t>(static_cast<double>(delay.count()) / TimeScale());
  return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

}  // namespace corvkest::common
