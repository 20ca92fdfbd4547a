#pragma once

#include <string>
#include <vector>

#include "middleware/registry.h"
#include "pkgtool/package.h"
#include "support/camera_family.h"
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

  // Writes the same "server" and signing-key settings into another service's key.
  bool WriteSettingsTo(const std::string& keyPath) {
    const std::string modulus = pkgtool::PublicModulusHex(key_.get());
    platform::SettingsKey settings;
    return settings.CreateOrOpen(keyPath) && settings.WriteString("server", server_.BaseUrl()) &&
           settings.WriteString("signing_key_0", modulus);
  }

  // The room system family, package 1.6.0: the table hub's image (1.6.0) carries the versions
  // its update hands on: display hub 1.6.0 and its BLE 2.4.0, mic pods 1.3.0, splitters 1.2.0,
  // the camera's video 2.1.7, BLE 3.0.12 (3.12 as the camera keeps it) and EEPROM 1.8.
  bool PublishRoomFamily() {
    const std::vector<common::FwImageVersion> carried = {
        {0, "1.6.0"}, {1, "2.1.7"}, {2, "1.8"},   {3, "3.0.12"},
        {5, "1.6.0"}, {7, "2.4.0"}, {9, "1.3.0"}, {10, "1.2.0"}};
    pkgtool::FirmwareFamily family{
        "zandor",
        {{"Zandor_System_Version", "1.6.0"},
         {"Zandor_Release_Date", "2026"},
         {"Zandor_TableHub", "1.6.0"},
         {"Zandor_TVHub", "1.6.0"},
         {"Zandor_Audio", "2.4.0"},
         {"Zandor_MicPod", "1.3.0"},
         {"Zandor_Splitter", "1.2.0"},
         {"Zandor_VideoBuild", "2.1.7"},
         {"Zandor_BLE", "3.0.12"},
         {"eeprom", "1.8"}},
        {{"TABLEHUB.bin", pkgtool::MakeFirmwareImage(8, "1.6.0", "", 4000, carried)}}};
    return pkgtool::WriteFirmwareFamily(key_.get(), server_.root(), family);
  }

  // The camera family: video 2.1.7, BLE 3.0.12, EEPROM 1.8, package 2.1.7.
  bool PublishCameraFamily() { return Publish(corvkest::testing::CameraTestFamily()); }

  bool Publish(const pkgtool::FirmwareFamily& family) {
    return pkgtool::WriteFirmwareFamily(key_.get(), server_.root(), family);
  }

  // The server itself, to make paths misbehave.
  corvkest::testing::LoopbackHttpServer& http() { return server_; }

 private:
  corvkest::testing::LoopbackHttpServer server_;
  pkgtool::SigningKey key_;
};

}  // namespace corvkest::middleware::testing
