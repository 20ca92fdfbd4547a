#pragma once

#include <cstdint>
#include <string>

#include "devices/hid_device.h"

// The display hub's two HID functions: its audio part (versions, brand flag, Bluetooth address,
// serial numbers and the stored configuration record) and its Bluetooth part (version).
namespace corvkest {

// The display hub's audio function.
class AudioDevice : public HidDevice {
 public:
  explicit AudioDevice(const device::DeviceInfo& info);

  std::int32_t GetVersion(std::string* version) override;
  std::int32_t DetectPelmarinInfo(bool* isPelmarin) override;
  std::int32_t ReadConfigurationData(device::Configuration* configuration) override;
  std::int32_t WriteConfigurationData(const device::Configuration& configuration) override;
  std::int32_t GetBleAddress(std::string* address) override;
  // DeviceType 5: the display hub's own serial; 8: the table hub's serial as the display hub
  // keeps it; any other type 30003.
  std::int32_t GetSerialNumber(DeviceType type, std::string* serial) override;

 private:
  std::int32_t ReadBleAddressOnce(std::string* address);
  std::int32_t ReadDisplayHubSerialOnce(std::string* serial);
  std::int32_t ReadTableHubSerialOnce(std::string* serial);
  std::int32_t ReadConfigurationOnce(device::Configuration* configuration);
};

// The display hub's Bluetooth function.
class AudioBleDevice : public HidDevice {
 public:
  explicit AudioBleDevice(const device::DeviceInfo& info);

  std::int32_t GetVersion(std::string* version) override;
  std::int32_t DetectPelmarinInfo(bool* isPelmarin) override;
};

}  // namespace corvkest
