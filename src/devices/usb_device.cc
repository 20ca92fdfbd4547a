/*
 * Supplies the base defaults: optional operations return kNotImplemented, or kInvalidPointer first
 * where a null output pointer is checked, and IsTdeModeEnabled returns false. Its shared logic is
 * the version comparison, progress reporting, and the two setters that change the record under
 * infoMutex_.
 */
#include "devices/usb_device.h"

#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

std::int32_t UsbDevice::ResetDevice() { return result::kNotImplemented; }

std::int32_t UsbDevice::GetProductName(std::string* name) {
  return name == nullptr ? result::kInvalidPointer : result::kNotImplemented;
}

std::int32_t UsbDevice::DetectPelmarinInfo(bool* isPelmarin) {
  return isPelmarin == nullptr ? result::kInvalidPointer : result::kNotImplemented;
}

std::int32_t UsbDevice::UpdateFirmware(const std::shared_ptr<ImageProvider>&) {
  return result::kNotImplemented;
}

std::int32_t UsbDevice::ReadConfigurationData(device::Configuration*) {
  return result::kNotImplemented;
}

std::int32_t UsbDevice::WriteConfigurationData(const device::Configuration&) {
  return result::kNotImplemented;
}

std::int32_t UsbDevice::GetBleAddress(std::string*) { return result::kNotImplemented; }

std::int32_t UsbDevice::GetSerialNumber(DeviceType, std::string*) {
  return result::kNotImplemented;
}

bool UsbDevice::IsTdeModeEnabled() { return false; }

std::int32_t UsbDevice::ValidateImage(const std::shared_ptr<ImageProvider>&) {
  return result::kNotImplemented;
}

// The empty-target answer comes before the open check, so it holds even on a closed device.
// Otherwise the device must be open, and outdated is set only when GetVersion succeeds.
std::int32_t UsbDevice::IsVersionOutdated(const std::string& target, bool* outdated) {
  if (outdated == nullptr) return result::kInvalidPointer;
  if (target.empty()) {
    *outdated = false;
    return result::kOk;
  }
  if (!isOpen_) return result::kDeviceNotOpen;
  std::string current;
  const std::int32_t code = GetVersion(&current);
  if (code != result::kOk) return code;
  *outdated = CompareVersions(current, target) < 0;
  return result::kOk;
}

void UsbDevice::ReportProgress(int percent) {
  progress_ = percent;
  if (progressCallback_) progressCallback_(deviceType_, deviceInfo_, progress_);
}

// The device's id is set to its path, so lookups by id find the device at the path of its latest
// open.
void UsbDevice::SetLocation(const std::string& path, const std::string& instanceId) {
  std::lock_guard<std::mutex> lock(infoMutex_);
  deviceInfo_.path = path;
  deviceInfo_.instanceId = instanceId;
  deviceInfo_.id = path;
}

void UsbDevice::ClearProbeMarker() {
  std::lock_guard<std::mutex> lock(infoMutex_);
  deviceInfo_.probeMarker = 0;
}

}  // namespace corvkest
