#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/image_provider.h"
#include "devices/records.h"

// The base of every USB function the device layer talks to. Transport classes (HID, bulk,
// extension units) derive from it and leaf classes implement the product protocols. Its product
// serialises the calls and opens it for each use; only its record is read from other threads
// (a product's lookups by id while the device is in use), so the record alone has a lock.
namespace corvkest {

class UsbDevice {
 public:
  using ProgressCallback =
      std::function<void(DeviceType type, const device::DeviceInfo& info, int percent)>;

  explicit UsbDevice(const device::DeviceInfo& info) : deviceInfo_(info) {}
  virtual ~UsbDevice() = default;
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Transport: locate and open the interface; 0 at once when already open.
  virtual std::int32_t Open() = 0;
  virtual void Close() = 0;
  virtual std::int32_t ResetDevice();
  virtual std::int32_t GetProductName(std::string* name);
  virtual std::int32_t GetVersion(std::string* version) = 0;
  virtual std::int32_t DetectPelmarinInfo(bool* isPelmarin);
  virtual std::int32_t UpdateFirmware(const std::shared_ptr<ImageProvider>& images);
  virtual std::int32_t ReadConfigurationData(device::Configuration* configuration);
  virtual std::int32_t WriteConfigurationData(const device::Configuration& configuration);
  virtual std::int32_t GetBleAddress(std::string* address);
  virtual std::int32_t GetSerialNumber(DeviceType type, std::string* serial);
  virtual bool IsTdeModeEnabled();
  virtual std::int32_t ValidateImage(const std::shared_ptr<ImageProvider>& images);

  // A copy of the device's record, from any thread.
  device::DeviceInfo GetDeviceInfo() const {
    std::lock_guard<std::mutex> lock(infoMutex_);
    return deviceInfo_;
  }
  // Whether the device's version is older than target; an empty target is never newer.
  std::int32_t IsVersionOutdated(const std::string& target, bool* outdated);

  DeviceType deviceType() const { return deviceType_; }
  bool isOpen() const { return isOpen_; }
  int progress() const { return progress_; }
  void SetProgressCallback(ProgressCallback callback) { progressCallback_ = std::move(callback); }

 protected:
  // Sets progress_ and reports it through the callback when one is set.
  void ReportProgress(int percent);
  // Where an open found the device (its id is its path), and the end of a probe: the record's
  // only changes, made by the thread that uses the device.
  void SetLocation(const std::string& path, const std::string& instanceId);
  void ClearProbeMarker();

  // Written only through the two setters above; the thread using the device reads it directly.
  device::DeviceInfo deviceInfo_;
  mutable std::mutex infoMutex_;
  bool isOpen_ = false;
  DeviceType deviceType_ = DeviceType::None;
  ProgressCallback progressCallback_;
  int progress_ = 0;
};

}  // namespace corvkest
