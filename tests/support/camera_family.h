#pragma once

// The camera family the device-manager, core and system tests publish: video 2.1.7, BLE 3.0.12,
// EEPROM 1.8, package 2.1.7.

#include <string>
#include <vector>

#include "pkgtool/package.h"

namespace corvkest::testing {

inline pkgtool::FirmwareFamily CameraTestFamily() {
  // EEPROM image: signature AA 55, image version 1.8, brand byte BB.
  static const std::string kEeprom =
      "S00600004844521B\nS1070000AA550801F0\nS1040121BB1E\nS9030000FC\n";
  return pkgtool::FirmwareFamily{
      "tamrock",
      {{"video", "2.1.7"},
       {"videoble", "3.0.12"},
       {"eeprom", "1.8"},
       {"system_version", "2.1.7"},
       {"release_date", "2026"}},
      {{"VIDEO.bin", pkgtool::MakeFirmwareImage(1, "2.1.7", "AIT842", 4000)},
       {"VIDEOBLE.bin", pkgtool::MakeFirmwareImage(3, "3.0.12", std::string(16, '\xEE'), 500)},
       {"EEPROM.bin", std::vector<std::uint8_t>(kEeprom.begin(), kEeprom.end())}}};
}

}  // namespace corvkest::testing
