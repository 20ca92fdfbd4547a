#pragma once

// Test and demo firmware images carry the versions they install in a small header of our own,
// so that the simulated devices can report, after their reboot, the version of the image they
// received. The header is one ASCII line:
//
//   "CKFWIMG1 " <device type, decimal> " " <version, e.g. 1.2.30> "\n"
//
// It normally opens the image, but may follow a lead-in that a device expects at the start of
// its image (a fixed tag, or bytes the host strips): readers look for it within the first
// kFwImageHeaderSearchBytes bytes. The version is 1 to kFwImageVersionMaxLength characters of
// digits, letters, '.', '_' and '-'.

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvkest::common {

constexpr char kFwImageMagic[] = "CKFWIMG1 ";
constexpr std::size_t kFwImageHeaderSearchBytes = 4096;
constexpr std::size_t kFwImageVersionMaxLength = 32;

struct FwImageHeader {
  int deviceType = 0;
  std::string version;
};

// The header line for `header`; empty when the version is not a valid one.
std::string FormatFwImageHeader(const FwImageHeader& header);

// Finds and reads the header in an image. False when there is none or it is malformed.
bool ParseFwImageHeader(const std::uint8_t* data, std::size_t size, FwImageHeader* out);

}  // namespace corvkest::common
