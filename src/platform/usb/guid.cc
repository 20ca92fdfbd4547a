/*
 * Formats a Guid as lower-case 8-4-4-4-12 hexadecimal text, d1 through d4 in order.
 */
#include "platform/usb/guid.h"

#include <cstdio>

namespace corvkest::platform::usb {

std::string FormatGuid(const Guid& g) {
  // 36 characters plus the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned>(g.d1), g.d2, g.d3, g.d4[0], g.d4[1], g.d4[2], g.d4[3],
                g.d4[4], g.d4[5], g.d4[6], g.d4[7]);
  return text;
}

}  // namespace corvkest::platform::usb
