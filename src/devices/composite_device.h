#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/image_provider.h"
#include "devices/records.h"
#include "devices/usb_device.h"

// A product as clients see it: one physical system built from several USB functions (the room
// system or the standalone camera). The base owns the product's device objects, its package
// records, the progress of a running update and the callbacks through which it reports to the
// device manager.
namespace corvkest {

// "0x" followed by the number in lower-case hexadecimal, at least four digits (0x0021).
std::string ToHexText(std::uint32_t number);

// One entry of a product's system information: the given fields, empty BLE address and serial
// number, progress 0 and online.
device::SystemInfo::Device MakeSystemInfoEntry(DeviceType type, std::int32_t pid,
                                               const std::string& uuid, const std::string& name,
                                               const std::string& firmwareVersion);

class CompositeDevice {
 public:
  using StateChangedCallback =
      std::function<void(const std::string& uuid, device::DeviceState state)>;
  using UpdateProgressCallback = std::function<void(const device::CompFirmwareUpdateState& state)>;
  using UpdateStartedCallback = std::function<void(
      const std::string& uuid, const std::string& currentVersion, const std::string& targetVersion)>;
  using UpdateFinishedCallback = std::function<void(const std::string& uuid, std::int32_t error)>;

  explicit CompositeDevice(ConferenceDeviceType kind);
  virtual ~CompositeDevice();
  CompositeDevice(const CompositeDevice&) = delete;
  CompositeDevice& operator=(const CompositeDevice&) = delete;

  virtual void Initialize(const std::string& uuid,
                          const std::vector<device::DeviceInfo>& devices) = 0;
  virtual std::int32_t GetSystemInfo(device::SystemInfo* out) = 0;
  virtual std::int32_t GetLatestFirmware(const std::string& versionFilePath,
                                         LatestFirmwareInfo* out) = 0;
  virtual std::int32_t RefreshSystemInfo(device::SystemInfo* out, device::SystemInfo* removed,
                                         device::SystemInfo* added) = 0;
  virtual void StartMonitor() = 0;
  virtual void StopMonitor() = 0;
  // Adds the camera's video, EEPROM and BLE parts made from one record; false when a child with
  // that id exists or a part was refused.
  virtual bool AddCameraDevice(const device::DeviceInfo& info);
  virtual bool AddDisplayHubDevice(const device::DeviceInfo& info) = 0;
  virtual std::int32_t SetLastUpdateTime(const std::int64_t& time, const bool& succeeded) = 0;
  virtual std::int32_t GetLastUpdateTime(std::int64_t* time, bool* succeeded) = 0;
  virtual std::int32_t CheckForUpdate() = 0;
  // Ends an update: clears the updating flag, then reports the result.
  virtual void NotifyFinished(std::int32_t error);
  virtual std::int32_t IsUpdateNeeded(bool* needed) = 0;
  virtual void ReportProgress(DeviceType type, const device::DeviceInfo& info, int percent) = 0;
  virtual std::int32_t ReadConfigurationData(device::Configuration* out) = 0;
  virtual std::int32_t WriteConfigurationData(const device::Configuration* configuration) = 0;
  virtual std::int32_t GetBleAddress(DeviceType type, std::string* out) = 0;
  virtual std::int32_t GetSerialNumber(DeviceType type, std::string* out) = 0;
  virtual std::int32_t GetCurrentPackageVersion(std::string* out) = 0;
  // Asks the camera video, display hub and camera EEPROM children for the brand flag; the OR of
  // the answers, 10035 when none answered.
  virtual std::int32_t DetectPelmarinInfo(bool* isPelmarin);
  virtual std::int32_t SetPelmarinInfo(bool isPelmarin) = 0;
  virtual std::int32_t UpdateFirmware() = 0;

  // The first child of that type, or null.
  std::shared_ptr<UsbDevice> FindDevice(DeviceType type) const;
  // The first child whose id equals id ignoring case; null for an empty id or no match.
  std::shared_ptr<UsbDevice> FindDeviceById(const std::string& id) const;
  // Appends the device unless a child of the same type has the same non-empty id; binds its
  // progress reports to this product.
  bool AddDevice(const std::shared_ptr<UsbDevice>& device);
  // Closes and drops every child with that id; true when one was dropped.
  bool RemoveDevice(const std::string& id, bool* displayHubRemoved);
  // The entries of one child (with group: of the function it belongs to); 10006 when none.
  std::int32_t GetDeviceEntries(const std::string& id, bool group, device::SystemInfo* out);
  // Moves the cached entries of one type into out; false when none moved.
  bool TakeEntriesOfType(DeviceType type, device::SystemInfo* out);

  std::string GetUuid() const;
  std::vector<std::shared_ptr<UsbDevice>> GetDevices() const;
  std::string GetDisplayHubId() const;
  ConferenceDeviceType kind() const { return kind_; }

  void SetVersionFilePath(const std::string& path);
  std::int32_t LoadImageVersion();
  std::int32_t GetPackageVersion(std::string* out);
  // Compares the expected configuration kept by the product with what is present; raises the
  // expected counts to what is present (writing them back) and reports fewer as a change.
  std::int32_t GetConfiguration(bool fresh, device::Configuration* expected,
                                device::Configuration* actual, bool* changed);
  // Turns the camera's TDE mode off when it is on; errors are ignored.
  void DisableTdeMode();

  std::shared_ptr<ImageProvider> imageProvider() const { return imageProvider_; }
  std::shared_ptr<image_version> imageVersion() const { return imageVersion_; }
  bool updating() const { return updating_; }
  double overallProgress() const { return overallProgress_; }
  std::int32_t remainingTime() const { return remainingTime_; }
  std::shared_ptr<device::SystemInfo> systemInfo() const { return systemInfo_; }

  void SetStateChangedCallback(StateChangedCallback callback);
  void SetUpdateProgressCallback(UpdateProgressCallback callback);
  void SetUpdateStartedCallback(UpdateStartedCallback callback);
  void SetUpdateFinishedCallback(UpdateFinishedCallback callback);

 protected:
  // The type-specific device for a child when it has that class, else null.
  template <typename T>
  std::shared_ptr<T> FindDeviceAs(DeviceType type) const {
    return std::dynamic_pointer_cast<T>(FindDevice(type));
  }
  bool HasDevice(DeviceType type) const { return FindDevice(type) != nullptr; }
  // Opens the device, runs use on it and closes it again: the open's code when it does not open,
  // else use's.
  static std::int32_t UseDevice(const std::shared_ptr<UsbDevice>& device,
                                const std::function<std::int32_t(UsbDevice&)>& use);
  static std::int32_t ReadVersionOf(const std::shared_ptr<UsbDevice>& device, std::string* version);
  // For every child that opens, whether it is older than the target of its type: 1 in needs for
  // an outdated one, 0 for a failed check. afterEach runs after each child that opened. The last
  // failed check's code, or 0.
  std::int32_t MarkOutdatedChildren(
      std::map<DeviceType, int>* needs, const std::function<std::string(DeviceType)>& targetOf,
      const std::function<void(const std::shared_ptr<UsbDevice>&)>& afterEach = {});
  // Reads a version file with a private provider into versions and fills the product's part of
  // out (kind, uuid, release date and notes); 10018 for no path or an unreadable file.
  std::int32_t ReadLatestFirmware(const std::string& versionFilePath, image_version* versions,
                                  LatestFirmwareInfo* out) const;

 public:
  // One group of an update's progress table: the percent of the whole update it has achieved
  // and stands for, and its estimated and remaining seconds.
  struct UpdateShare {
    double done = 0;
    double share = 0;
    double duration = 0;
    double remaining = 0;
  };

 protected:
  // Overall progress, remaining time and every group's progress back to 0.
  void ResetProgress(UpdateShare* groups, std::size_t count);
  // Shares the update among the groups by the number of devices of each that need it; a group
  // takes seconds[g] per device. False, changing nothing, when no device needs it.
  bool PlanUpdate(UpdateShare* groups, std::size_t count, const int* devices,
                  const double* seconds);
  // Puts group g (none for -1) at percent, sums up the whole update, and reports it with the
  // reporting device's id and target version (no target for an empty id).
  void AdvanceProgress(UpdateShare* groups, std::size_t count, int g, int percent,
                       const std::string& deviceUuid, const std::string& target);
  // Whether a child of that type exists and is still enumerated.
  bool IsChildPresent(DeviceType type) const;
  // A copy of the state callback: the room system's monitor thread fires it while the device
  // manager may still be binding it.
  StateChangedCallback stateChangedCallback() const;

  // Guards children_ only; held for copies and edits of the list, never around device calls.
  mutable std::mutex childrenMutex_;
  std::vector<std::shared_ptr<UsbDevice>> children_;
  const ConferenceDeviceType kind_;
  std::string uuid_;
  std::shared_ptr<device::SystemInfo> systemInfo_;
  double overallProgress_ = 0;
  std::int32_t remainingTime_ = 0;
  std::atomic<bool> updating_{false};
  mutable std::mutex callbackMutex_;  // guards stateChangedCallback_
  StateChangedCallback stateChangedCallback_;
  UpdateProgressCallback updateProgressCallback_;
  UpdateStartedCallback updateStartedCallback_;
  UpdateFinishedCallback updateFinishedCallback_;
  std::shared_ptr<ImageProvider> imageProvider_;
  std::shared_ptr<image_version> imageVersion_;
};

}  // namespace corvkest
