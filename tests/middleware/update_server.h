#pragma once

#include <string>
#include <vector>

#include "middleware/registry.h"
#include "pkgtool/package.h"
#include "platform/settings_store.h"
#include "support/http_server.h"

namespace corvkest::middleware::testing {

// A loopback update server with files signed by a fresh key, and the service's settings
// pointing its downloads at it (under the current machine root).
class SignedUpdateServer {
 public:
  // Starts the server and writes the "server" and signing-key settings; false on failure.
  bool Start() {
    if (!server_.Start()) return false;
    key_ = pkgtool::GenerateSigningKey(512);
    if (!key_) return false;
    const std::string modulus = pkgtool::PublicModulusHex(key_.get());
    platform::SettingsKey settings;
    return settings.CreateOrOpen(std::string(kServiceKeyPath)) &&
           settings.WriteString("server", server_.BaseUrl()) &&
           settings.WriteString("signing_key_0", modulus) &&
           settings.WriteString("signing_key_1", modulus);
  }

  // The camera family: video 2.1.7, BLE 3.0.12, EEPROM 1.8, package 2.1.7.
  bool PublishCameraFamily() {
    // EEPROM image: signature AA 55, image version 1.8, brand byte BB.
    static const std::string kEeprom =
        "S00600004844521B\nS1070000AA550801F0\nS1040121BB1E\nS9030000FC\n";
    pkgtool::FirmwareFamily family{
        "tamrock",
        {{"video", "2.1.7"},
         {"videoble", "3.0.12"},
         {"eeprom", "1.8"},
         {"system_version", "2.1.7"},
         {"release_date", "2026"}},
        {{"VIDEO.bin", pkgtool::MakeFirmwareImage(1, "2.1.7", "AIT842", 4000)},
         {"VIDEOBLE.bin", pkgtool::MakeFirmwareImage(3, "3.0.12", std::string(16, '\xEE'), 500)},
         {"EEPROM.bin", std::vector<std::uint8_t>(kEeprom.begin(), kEeprom.end())}}};
    return pkgtool::WriteFirmwareFamily(key_.get(), server_.root(), family);
  }

 private:
  corvkest::testing::LoopbackHttpServer server_;
  pkgtool::SigningKey key_;
};

}  // namespace corvkest::middleware::testing
