#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usb/host.h"

// The HID report descriptor as the kernel hands it over (HIDIOCGRDESC): split into its
// top-level collections, each with its usage and the reports it carries. A descriptor that is
// cut short, nests collections wrongly or claims reports too large for a hidraw buffer is
// refused as a whole.
namespace corvkest::platform::usb::linuxhost {

inline constexpr std::size_t kMaxReportDescriptorSize = 4096;  // the kernel's limit
inline constexpr std::size_t kMaxReportBytes = 4096;           // one hidraw transfer

struct HidReport {
  ReportKind kind = ReportKind::Input;
  std::uint8_t id = 0;
  std::size_t bytes = 0;  // the report's length with its id byte (1 + data), as Windows counts
};

struct HidCollection {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::vector<HidReport> reports;  // in order of first appearance
  // The longest report of a kind in this collection (0 when it has none).
  std::size_t Length(ReportKind kind) const;
  bool Carries(ReportKind kind, std::uint8_t id) const;
};

// False (and *out left empty) when the descriptor is malformed.
bool ParseHidReportDescriptor(const std::uint8_t* data, std::size_t size,
                              std::vector<HidCollection>* out);

}  // namespace corvkest::platform::usb::linuxhost
