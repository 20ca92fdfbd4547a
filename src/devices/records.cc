/*
 * Converts Configuration to and from its fixed 24-byte layout: six one-byte counts, the signed
 * time as eight little-endian bytes from offset 8, and the success flag at 16; bytes 6-7 and 17-23
 * are written as zero and ignored when read.
 */
#include "devices/records.h"

namespace corvkest::device {

std::array<std::uint8_t, Configuration::kSize> Configuration::ToBytes() const {
  std::array<std::uint8_t, kSize> bytes{};
  bytes[0] = micPods;
  bytes[1] = splitters;
  bytes[2] = speakers;
  bytes[3] = cameras;
  bytes[4] = tableHubs;
  bytes[5] = displayHubs;
  // Shifting through uint64_t keeps negative times well defined, and FromBytes casts back, so the
  // value round-trips.
  const auto time = static_cast<std::uint64_t>(lastUpdateTime);
  for (int i = 0; i < 8; ++i)
    bytes[8 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  bytes[16] = lastUpdateSucceeded;
  return bytes;
}

Configuration Configuration::FromBytes(const std::uint8_t* bytes) {
  Configuration c;
  c.micPods = bytes[0];
  c.splitters = bytes[1];
  c.speakers = bytes[2];
  c.cameras = bytes[3];
  c.tableHubs = bytes[4];
  c.displayHubs = bytes[5];
  std::uint64_t time = 0;
  for (int i = 0; i < 8; ++i)
    time |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
  c.lastUpdateTime = static_cast<std::int64_t>(time);
  c.lastUpdateSucceeded = bytes[16];
  return c;
}

}  // namespace corvkest::device
