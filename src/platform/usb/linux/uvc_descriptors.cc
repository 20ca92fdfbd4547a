/*
 * Parses the sysfs descriptor bytes by walking every descriptor through its length byte, starting
 * with the device descriptor. Each video-control interface becomes one UvcFunction. The
 * class-specific entities that follow it become that function's units, and extension units also
 * record their GUID. Any length that is short or overruns the data fails the whole parse and
 * leaves the output empty. Nodes then drops the terminals.
 */
#include "platform/usb/linux/uvc_descriptors.h"

#include <algorithm>
#include <utility>

namespace corvkest::platform::usb::linuxhost {
namespace {

constexpr std::uint8_t kDeviceDescriptor = 0x01;
constexpr std::uint8_t kInterfaceDescriptor = 0x04;
constexpr std::uint8_t kCsInterface = 0x24;
constexpr std::uint8_t kVideoClass = 0x0E;
constexpr std::uint8_t kVideoControlSubclass = 0x01;
constexpr std::uint8_t kVcHeader = 0x01;
constexpr std::size_t kExtensionUnitFixed = 24;  // bytes besides the sources and control bitmap

}  // namespace

std::vector<UvcUnit> UvcFunction::Nodes() const {
  std::vector<UvcUnit> nodes;
  std::copy_if(units.begin(), units.end(), std::back_inserter(nodes), [](const UvcUnit& u) {
    return u.subtype != kVcInputTerminal && u.subtype != kVcOutputTerminal;
  });
  return nodes;
}

// Example: bytes 01 02 03 04 at the start give d1 = 0x04030201.
Guid GuidFromLittleEndian(const std::uint8_t* b) {
  Guid g;
  g.d1 = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  g.d2 = static_cast<std::uint16_t>(b[4] | b[5] << 8);
  g.d3 = static_cast<std::uint16_t>(b[6] | b[7] << 8);
  std::copy(b + 8, b + 16, g.d4);
  return g;
}

bool ParseUvcDescriptors(const std::uint8_t* data, std::size_t size,
                         std::vector<UvcFunction>* out) {
  out->clear();
  if (data == nullptr || size < 18 || data[0] != 18 || data[1] != kDeviceDescriptor) return false;
  std::vector<UvcFunction> functions;
  bool inVideoControl = false;
  std::size_t pos = 0;
  while (pos < size) {
    // Each descriptor needs at least its length and type bytes.
    if (size - pos < 2) return false;
    const std::size_t length = data[pos];
    // A length below 2 is refused, because the walk would not advance past the descriptor.
    if (length < 2 || length > size - pos) return false;
    const std::uint8_t* d = data + pos;
    pos += length;

    if (d[1] == kInterfaceDescriptor) {
      if (length < 9) return false;
      // Every interface descriptor resets this flag, so class-specific descriptors of other
      // interfaces, such as video streaming, are skipped.
      inVideoControl = d[5] == kVideoClass && d[6] == kVideoControlSubclass;
      // Alternate settings of one interface repeat it: keep one function per interface.
      if (inVideoControl && (functions.empty() || functions.back().interfaceNumber != d[2])) {
        UvcFunction f;
        f.interfaceNumber = d[2];
        functions.push_back(std::move(f));
      }
      continue;
    }
    if (!inVideoControl || d[1] != kCsInterface) continue;
    if (length < 3) return false;
    const std::uint8_t subtype = d[2];
    // Only subtypes 2 through 7 become units; the header is skipped.
    if (subtype == kVcHeader || subtype == 0 || subtype > 0x07) continue;
    if (length < 4 || d[3] == 0) return false;
    UvcUnit unit;
    unit.id = d[3];
    unit.subtype = subtype;
    if (subtype == kVcExtensionUnit) {
      // The GUID sits at offset 4, the source count at 21, and the control byte count right after
      // the sources. With 2 sources and 2 control bytes, the descriptor must hold at least 28
      // bytes.
      if (length < kExtensionUnitFixed) return false;
      const std::size_t pins = d[21];
      if (length < kExtensionUnitFixed + pins) return false;
      const std::size_t controlBytes = d[22 + pins];
      if (length < kExtensionUnitFixed + pins + controlBytes) return false;
      unit.extension = GuidFromLittleEndian(d + 4);
    }
    // This is never empty here, because inVideoControl is true only after a function has been
    // pushed.
    std::vector<UvcUnit>& units = functions.back().units;
    // Entity ids must be unique within one function.
    if (std::any_of(units.begin(), units.end(), [&](const UvcUnit& u) { return u.id == unit.id; }))
      return false;  // two entities with one id
    units.push_back(unit);
  }
  *out = std::move(functions);
  return true;
}

}  // namespace corvkest::platform::usb::linuxhost
