#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usb/guid.h"

// The video-control part of a USB device's configuration descriptor (the bytes of the sysfs
// "descriptors" file: the 18-byte device descriptor, then the active configuration). Each
// descriptor is checked against the bytes around it; a descriptor that is cut short or claims
// more than it holds makes the whole parse fail.
namespace corvkest::platform::usb::linuxhost {

inline constexpr std::uint8_t kVcInputTerminal = 0x02;
inline constexpr std::uint8_t kVcOutputTerminal = 0x03;
inline constexpr std::uint8_t kVcExtensionUnit = 0x06;

struct UvcUnit {
  std::uint8_t id = 0;
  std::uint8_t subtype = 0;
  Guid extension;  // extension units only
};

// One video-control interface with its units and terminals in descriptor order.
struct UvcFunction {
  std::uint8_t interfaceNumber = 0;
  std::vector<UvcUnit> units;
  // The topology nodes: every unit that is not a terminal, in descriptor order.
  std::vector<UvcUnit> Nodes() const;
};

// Reads a GUID as a USB descriptor stores it (little-endian fields, as Windows lays it out).
Guid GuidFromLittleEndian(const std::uint8_t* bytes);

bool ParseUvcDescriptors(const std::uint8_t* data, std::size_t size,
                         std::vector<UvcFunction>* out);

}  // namespace corvkest::platform::usb::linuxhost
