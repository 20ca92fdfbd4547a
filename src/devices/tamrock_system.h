#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/composite_device.h"

// The standalone conference camera: one USB camera whose video function carries three firmware
// parts (video, BLE, EEPROM), each a device object of its own made from the same record.
namespace corvkest {

class TamrockSystem : public CompositeDevice {
 public:
  // How long the check after the camera's reset may take, in device time, and its pause.
  static constexpr double kVerifyPauseSeconds = 5.0;
  static constexpr int kVerifyLimitSeconds = 600;

  // The parts' places in the update's progress table.
  enum PartIndex { kVideoPart = 0, kVideoBlePart, kEepromPart, kParts };

  TamrockSystem();
  ~TamrockSystem() override = default;

  void Initialize(const std::string& uuid,
                  const std::vector<device::DeviceInfo>& devices) override;
  std::int32_t GetSystemInfo(device::SystemInfo* out) override;
  std::int32_t GetLatestFirmware(const std::string& versionFilePath,
                                 LatestFirmwareInfo* out) override;
  std::int32_t RefreshSystemInfo(device::SystemInfo* out, device::SystemInfo* removed,
                                 device::SystemInfo* added) override;
  void StartMonitor() override {}
  void StopMonitor() override {}
  bool AddDisplayHubDevice(const device::DeviceInfo& info) override;
  std::int32_t SetLastUpdateTime(const std::int64_t& time, const bool& succeeded) override;
  std::int32_t GetLastUpdateTime(std::int64_t* time, bool* succeeded) override;
  std::int32_t CheckForUpdate() override;
  std::int32_t IsUpdateNeeded(bool* needed) override;
  void ReportProgress(DeviceType type, const device::DeviceInfo& info, int percent) override;
  std::int32_t ReadConfigurationData(device::Configuration* out) override;
  std::int32_t WriteConfigurationData(const device::Configuration* configuration) override;
  std::int32_t GetBleAddress(DeviceType type, std::string* out) override;
  std::int32_t GetSerialNumber(DeviceType type, std::string* out) override;
  std::int32_t GetCurrentPackageVersion(std::string* out) override;
  std::int32_t DetectPelmarinInfo(bool* isPelmarin) override;
  std::int32_t SetPelmarinInfo(bool isPelmarin) override;
  std::int32_t UpdateFirmware() override;

  std::int32_t UpdateSubDevice(DeviceType type);
  std::int32_t FillNeedsUpdate();
  std::int32_t CheckUpdatedVersions(bool* done);

  std::map<DeviceType, int> needsUpdate() const { return needsUpdate_; }
  UpdateShare updatePart(int index) const { return parts_[index]; }

 private:
  std::string TargetVersion(DeviceType type) const;

  std::array<UpdateShare, kParts> parts_{};
  std::map<DeviceType, int> needsUpdate_;
};

}  // namespace corvkest
