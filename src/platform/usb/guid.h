#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace corvkest::platform::usb {

// The Windows GUID layout: 32-bit d1, 16-bit d2 and d3, eight bytes d4.
struct Guid {
  std::uint32_t d1 = 0;
  std::uint16_t d2 = 0;
  std::uint16_t d3 = 0;
  std::uint8_t d4[8] = {};

  bool operator==(const Guid& o) const { return Key() == o.Key(); }
  bool operator!=(const Guid& o) const { return !(*this == o); }
  bool operator<(const Guid& o) const { return Key() < o.Key(); }

 private:
  std::tuple<std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t> Key() const {
    std::uint64_t tail = 0;
    for (std::uint8_t b : d4)
      tail = (tail << 8) | b;
    return {d1, d2, d3, tail};
  }
};

// Lower-case text without braces: 8-4-4-4-12 hexadecimal digits.
std::string FormatGuid(const Guid& guid);

// The device interface classes the device layer enumerates (published Windows class GUIDs).
inline constexpr Guid kUsbHubClass = {
    0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
inline constexpr Guid kUsbDeviceClass = {
    0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};
inline constexpr Guid kCaptureClass = {
    0x65e8773d, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr Guid kHidClass = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

}  // namespace corvkest::platform::usb
