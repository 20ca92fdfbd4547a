#pragma once

// Test and demo firmware images carry the versions they install in a small header of our own,
// so that the simulated devices can report, after their reboot, the version of the image they
// received. The header is one ASCII line:
//
//   "CKFWIMG1 " <device type, decimal> " " <version, e.g. 1.2.30> { " " <type> "=" <version> } "\n"
//
// The pairs after the image's own version are versions the image carries for other devices
// (a device that hands firmware on to the devices behind it after its reboot); type 0 stands for
// the firmware package as a whole.
//
// It normally opens the image, but may follow a lead-in that a device expects at the start of
// its image (a fixed tag, or bytes the host strips): readers look for it within the first
// kFwImageHeaderSearchBytes bytes. A version is 1 to kFwImageVersionMaxLength characters of
// digits, letters, '.', '_' and '-'; types are 0 to 255.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvkest::common {

constexpr char kFwImageMagic[] = "CKFWIMG1 ";
constexpr std::size_t kFwImageHeaderSearchBytes = 4096;
constexpr std::size_t kFwImageVersionMaxLength = 32;
constexpr std::size_t kFwImageMaxCarried = 32;
constexpr int kFwImagePackageType = 0;

struct FwImageVersion {
  int deviceType = 0;
  std::string version;
  bool operator==(const FwImageVersion& o) const {
    return deviceType == o.deviceType && version == o.version;
  }
};

struct FwImageHeader {
  int deviceType = 0;
  std::string version;
  std::vector<FwImageVersion> carried;  // in the order of the line
};

// Whether a text may stand as a version in the header.
bool IsValidFwImageVersion(const std::string& version);

// The header line for `header`; empty when a type or version is not a valid one or more than
// kFwImageMaxCarried versions are carried.
std::string FormatFwImageHeader(const FwImageHeader& header);

// Finds and reads the header in an image. False when there is none or it is malformed.
bool ParseFwImageHeader(const std::uint8_t* data, std::size_t size, FwImageHeader* out);

}  // namespace corvkest::common
