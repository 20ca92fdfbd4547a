/*
 * Time helpers for the updater: the time stamp of each message, the local time text of the request
 * store, and sleeps that wait until a point of the system clock.
 */
#include "handler/utils.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include "common/clock.h"

namespace corvkest::handler {

double GetTimestampMs() {
  return common::HeaderTimestamp();
}

std::string FormatTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(common::Now());
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream text;
  text << std::put_time(&local, "%D %T");
  return text.str();
}

void SleepSeconds(double seconds) {
  if (!(seconds > 0)) return;
  // Beyond some thirty years the clock arithmetic below would overflow.
  const auto whole = std::chrono::seconds(static_cast<long long>(std::min(seconds, 1e9)));
  // Example: 2.9 s sleeps 2 s, while 0.5 s truncates to 0 and returns without sleeping.
  if (whole.count() == 0) return;
  std::this_thread::sleep_until(std::chrono::system_clock::now() + whole);
}

void SleepRetryDelay() {
  std::this_thread::sleep_until(std::chrono::system_clock::now() + std::chrono::milliseconds(1500));
}

}  // namespace corvkest::handler
