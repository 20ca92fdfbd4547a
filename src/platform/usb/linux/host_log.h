#pragma once

#include <string>

namespace corvkest::platform::usb {

// Writes a line to the sink set with SetHostLogSink (standard error without one).
void HostLog(const std::string& text);

}  // namespace corvkest::platform::usb
