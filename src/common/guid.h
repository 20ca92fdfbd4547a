#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvkest::common {

// A random (version 4) GUID: 128 bits from the system's random source.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};
};

Guid NewGuid();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": 38 characters, upper-case hexadecimal digits.
// Names the proxy's messages and WebSocket connections.
std::string BracedGuidText(const Guid& guid);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": 36 characters, lower-case, no braces.
// Names the updater's stored update requests.
std::string PlainGuidText(const Guid& guid);

inline std::string NewBracedGuidText() {
  return BracedGuidText(NewGuid());
}
inline std::string NewPlainGuidText() {
  return PlainGuidText(NewGuid());
}

}  // namespace corvkest::common
