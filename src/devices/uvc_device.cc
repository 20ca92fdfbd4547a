/*
 * Gives a camera access to its extension units: UvcDevice forwards each unit request to
 * UvcDeviceImpl, which owns the kernel-streaming handle and a map from unit GUID to topology node.
 * Open lists capture interfaces and keeps the first one matching the record's product id and
 * parent, provided the information unit answers once its nodes are mapped; it then rewrites the
 * record's location. Probe-marked records skip that search, and only their stored path is checked.
 */
#include "devices/uvc_device.h"

#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

namespace usb = platform::usb;

namespace {

constexpr std::uint32_t kPresenceSelector = 1;
constexpr std::uint32_t kResetSelector = 17;
constexpr int kSizeQueries = 5;
constexpr int kSizeQueryPauseMs = 500;

}  // namespace

std::uint32_t UvcDevice::UvcDeviceImpl::OpenPath(const std::string& path) {
  handle_.reset();
  return usb::GetHost()->OpenKs(path, &handle_);
}

void UvcDevice::UvcDeviceImpl::MapTopologyNodes() {
  // Cleared first so units of an earlier interface never stay mapped to this one.
  nodes_.clear();
  std::uint32_t count = 0;
  // A filter that does not list its nodes offers no unit; the open goes on without them.
  if (handle_->GetTopologyNodeCount(&count) != usb::kErrorSuccess) return;
  for (std::uint32_t node = 0; node < count; ++node) {
    std::vector<usb::Guid> sets;
    // A node whose property sets cannot be read offers none.
    if (handle_->GetNodePropertySets(node, &sets) != usb::kErrorSuccess) continue;
    for (const usb::Guid& set : sets)
      nodes_.emplace(set, node);  // the lowest node offering a set keeps it
  }
}

bool UvcDevice::UvcDeviceImpl::PresenceCheck() {
  std::vector<std::uint8_t> reply;
  // Succeeds only when the information unit is mapped and answers a read of its presence selector
  // with a non-zero size.
  return GetXuControl(ParseGuid(kCameraInfoXuGuid), kPresenceSelector, &reply) == result::kOk;
}

std::int32_t UvcDevice::UvcDeviceImpl::Open() {
  const device::DeviceInfo& record = owner_->deviceInfo_;
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  std::vector<usb::InterfaceEntry> entries;
  if (!host->ListInterfaces(usb::kCaptureClass, &entries)) return 1;
  handle_.reset();
  for (const usb::InterfaceEntry& entry : entries) {
    if (!entry.detailReadable) continue;
    const std::string path = ToLower(entry.path);
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    // Entries are matched on the product id in the lower-cased path and on lying below the
    // record's parent. An empty parent id skips every entry, so Open returns kDeviceNotFound.
    if (!ParseVidPid(path, &vid, &pid) || pid != record.pid || record.parentInstanceId.empty() ||
        !IsDescendantOf(record.parentInstanceId, entry.node)) {
      continue;
    }
    // The original path is opened, not the lower-cased copy. A failed open clears the handle so
    // the final check sees no device.
    if (OpenPath(entry.path) != usb::kErrorSuccess || handle_ == nullptr) {
      handle_.reset();
      continue;
    }
    MapTopologyNodes();
    if (!PresenceCheck()) {
      handle_.reset();
      continue;
    }
    std::string instanceId;
    // The instance id stays empty when the node status cannot be read, and a failed name lookup
    // keeps the previous friendly name.
    if (host->NodeStatus(entry.node)) host->InstanceId(entry.node, &instanceId);
    owner_->SetLocation(path, ToLower(instanceId));
    std::string name;
    if (host->FriendlyName(entry.node, &name)) friendlyName_ = name;
    break;
  }
  return handle_ != nullptr ? result::kOk : result::kDeviceNotFound;
}

std::int32_t UvcDevice::UvcDeviceImpl::ProbeOpen() {
  owner_->ClearProbeMarker();
  if (OpenPath(owner_->deviceInfo_.path) != usb::kErrorSuccess || handle_ == nullptr) {
    handle_.reset();
    return result::kFailedToOpenDevice;
  }
  MapTopologyNodes();
  const bool present = PresenceCheck();
  // Closed on every path, so a probe never leaves the handle open, and UvcDevice::Open does not
  // mark the device open either.
  handle_.reset();
  return present ? result::kOk : result::kFailedToGetProductName;
}

std::int32_t UvcDevice::UvcDeviceImpl::SetXuControl(const usb::Guid& unit, std::uint32_t selector,
                                                    const std::vector<std::uint8_t>& data) {
  const auto node = nodes_.find(unit);
  // The unit lookup comes before the handle check, and Close keeps the map. So a known unit on a
  // closed device gives kIoControlFailed, while a device never opened gives
  // kUnsupportedExtensionUnit.
  if (node == nodes_.end()) return result::kUnsupportedExtensionUnit;
  if (handle_ == nullptr) return result::kIoControlFailed;
  return handle_->SetControl(unit, selector, node->second, data) == usb::kErrorSuccess
             ? result::kOk
             : result::kIoControlFailed;
}

std::int32_t UvcDevice::UvcDeviceImpl::GetXuControl(const usb::Guid& unit, std::uint32_t selector,
                                                    std::vector<std::uint8_t>* data) {
  if (data == nullptr) return result::kInvalidPointer;
  const auto node = nodes_.find(unit);
  if (node == nodes_.end()) return result::kUnsupportedExtensionUnit;
  if (handle_ == nullptr) return result::kIoControlFailed;
  // A control may not know its size at once: ask up to five times, half a second apart. A size
  // of 0 counts as no answer.
  std::uint32_t size = 0;
  std::uint32_t error = usb::kErrorSuccess;
  for (int query = 0; query < kSizeQueries; ++query) {
    size = 0;
    error = handle_->GetControlSize(unit, selector, node->second, &size);
    // kErrorMoreData with a non-zero size counts as an answer. Every miss, the fifth included, is
    // followed by a 500 ms pause, so a silent control costs 2.5 s of nominal waiting.
    if ((error == usb::kErrorSuccess || error == usb::kErrorMoreData) && size != 0) break;
    size = 0;
    SleepMs(kSizeQueryPauseMs);
  }
  if (size == 0) {
    WriteLogSink("UvcDevice::UvcDeviceImpl::GetXuControl - error code: " + std::to_string(error),
                 3);
    return result::kIoControlFailed;
  }
  // The buffer takes exactly the reported size, zero-filled, before GetControl fills it.
  data->assign(size, 0);
  return handle_->GetControl(unit, selector, node->second, data) == usb::kErrorSuccess
             ? result::kOk
             : result::kIoControlFailed;
}

UvcDevice::UvcDevice(const device::DeviceInfo& info)
    : UsbDevice(info), impl_(std::make_unique<UvcDeviceImpl>(this)) {
  // Locate the capture interface once, so that the record names it from the start.
  if (deviceInfo_.probeMarker != device::kProbeMarker && impl_->Open() == result::kOk) {
    impl_->Close();
  }
}

UvcDevice::~UvcDevice() {
  impl_->Close();
}

std::int32_t UvcDevice::Open() {
  if (isOpen_) return result::kOk;
  // Probe records only get a presence check; isOpen_ stays false, so calls guarded by it still
  // refuse.
  if (deviceInfo_.probeMarker == device::kProbeMarker) return impl_->ProbeOpen();
  const std::int32_t code = impl_->Open();
  isOpen_ = code == result::kOk;
  return code;
}

void UvcDevice::Close() {
  impl_->Close();
  isOpen_ = false;
}

std::int32_t UvcDevice::ResetDevice() {
  if (!isOpen_) return result::kDeviceNotOpen;
  return SetXuControl(kCameraControlXuGuid, kResetSelector, {1});
}

std::int32_t UvcDevice::SetXuControl(const std::string& unit, std::uint32_t selector,
                                     const std::vector<std::uint8_t>& data) {
  return impl_->SetXuControl(ParseGuid(unit), selector, data);
}

std::int32_t UvcDevice::GetXuControl(const std::string& unit, std::uint32_t selector,
                                     std::vector<std::uint8_t>* data) {
  const usb::Guid guid = ParseGuid(unit);
  return impl_->GetXuControl(guid, selector, data);
}

std::int32_t UvcDevice::GetFriendlyName(std::string* name) {
  if (name == nullptr) return result::kInvalidPointer;
  *name = impl_->friendlyName();
  return result::kOk;
}

}  // namespace corvkest
