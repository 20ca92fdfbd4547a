#pragma once

#include <chrono>

// One pace for every simulated wait: the device layer in the services and the device models in
// the usbsim daemon divide their delays by the same factor, read once from CORVKEST_TIME_SCALE
// (a positive number, default 1; 10 makes every wait ten times shorter). Used by tests and the
// demo. The device manager's download time bounds follow it too, never below 2 s.
namespace corvkest::common {

double TimeScale();

// What CORVKEST_TIME_SCALE holds now: true with *scale set (1 when it is unset or empty); false
// when it holds anything but a positive number, which TimeScale takes as 1. Our tools refuse
// such a value rather than run at another pace than the person meant.
bool TimeScaleFromEnvironment(double* scale);

// A delay as the process waits it: divided by the time scale, at least 1 ms for a positive
// delay.
std::chrono::milliseconds ScaledDelay(std::chrono::milliseconds delay);

}  // namespace corvkest::common
