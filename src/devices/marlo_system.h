#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/composite_device.h"

// The modular conference-room system: a table hub on bulk pipes, a display hub over HID (audio
// and BLE functions), a camera with video, EEPROM and BLE parts, and the mic pods, mic pod hubs
// and speakers that hang off the hubs and are seen only through the display hub's information
// report.
namespace corvkest {

class MarloSystem : public CompositeDevice {
 public:
  // One hub state report as it arrived.
  struct HubStateRecord {
    std::uint8_t state = 0;
    std::int64_t time = 0;
  };

  // Byte layout of the display hub's information report.
  static constexpr std::uint8_t kInfoReportId = 0x3E;
  static constexpr std::size_t kInfoReportSize = 513;
  static constexpr std::size_t kInfoReportMinSize = 230;
  static constexpr std::size_t kStateReportSize = 256;

  MarloSystem();
  ~MarloSystem() override;

  void Initialize(const std::string& uuid,
                  const std::vector<device::DeviceInfo>& devices) override;
  std::int32_t GetSystemInfo(device::SystemInfo* out) override;
  std::int32_t GetLatestFirmware(const std::string& versionFilePath,
                                 LatestFirmwareInfo* out) override;
  std::int32_t RefreshSystemInfo(device::SystemInfo* out, device::SystemInfo* removed,
                                 device::SystemInfo* added) override;
  void StartMonitor() override;
  void StopMonitor() override;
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

  // The display hub's information report: package version, hub entries, speakers, host
  // attachment and, with a present table hub, the peripherals.
  std::int32_t ReadDisplayHubReport(device::SystemInfo* out);
  // The table hub, mic pod and mic pod hub entries of the report's fifteen records.
  std::int32_t ParseHubDeviceRecords(const std::shared_ptr<UsbDevice>& tableHub,
                                     const std::vector<std::uint8_t>& report,
                                     device::SystemInfo* out);
  // The table hub read directly over its own interface.
  std::int32_t GetTableHubEntry(device::SystemInfo::Device* out);
  std::int32_t GetCameraEntries(std::vector<device::SystemInfo::Device>* out);
  // The display hub's BLE address and the table hub serial number it keeps.
  std::int32_t GetInfoFromAudio(std::string* bleAddress, std::string* serial);

  // Hub states: the monitor records and clears them; the device manager prunes them.
  void RecordState(std::uint8_t state);
  void ClearState(std::uint8_t state);
  void PruneStates(std::int64_t now);
  // One step of the manager's state check under a single hold of the state lock: while a state
  // is active, drops records 10 s old or older and, when peripherals were removed, the records
  // of state 2. True when the active state ended: the caller then reports the product online.
  bool SettleStates(std::int64_t now, bool peripheralsRemoved);
  bool stateActive() const { return stateActive_; }
  std::vector<HubStateRecord> stateRecords() const;

  // Update sequence.
  std::int32_t FillNeedsUpdate();
  std::int32_t WaitForDeviceUpdate(int group);
  std::int32_t WaitForCameraUpdate();
  std::int32_t WaitForDisplayHubUpdate();
  std::int32_t WaitForMicPodUpdate();
  std::map<DeviceType, int> needsUpdate() const { return needsUpdate_; }

  // The groups' places in the update's progress table.
  enum GroupIndex { kTableHubGroup = 0, kCameraGroup, kDisplayHubGroup, kMicPodGroup, kGroups };
  UpdateShare updateGroup(int index) const { return groups_[index]; }

 private:
  void MonitorLoop();
  // Waits for two parts of one device to reach their targets (camera or display hub).
  std::int32_t WaitForPairUpdate(DeviceType first, const std::string& firstTarget,
                                 DeviceType second, const std::string& secondTarget, int polls,
                                 bool progressAt100, bool needBoth);
  std::string TargetVersion(DeviceType type) const;
  void ClearStateLocked(std::uint8_t state);
  void PruneStatesLocked(std::int64_t now);

  mutable std::mutex stateMutex_;
  std::mutex reportMutex_;
  std::mutex configMutex_;
  std::array<UpdateShare, kGroups> groups_{};
  std::map<DeviceType, int> needsUpdate_;
  std::atomic<bool> monitorRunning_{false};
  std::thread monitorThread_;
  std::atomic<bool> stateActive_{false};
  std::vector<HubStateRecord> stateRecords_;
};

}  // namespace corvkest
