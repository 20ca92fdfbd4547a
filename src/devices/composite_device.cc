/*
 * Holds the USB functions of one conference product under one uuid and runs operations that span
 * them. Children live in children_ under childrenMutex_. Lookups return shared pointers copied out
 * under the lock, so callers open, use and close a child without holding it. Most queries open a
 * child, ask it, and close it again right away. Update progress is kept per device group, weighted
 * by device count and expected duration, and the stored configuration record is reconciled with
 * the devices seen.
 */
#include "devices/composite_device.h"

#include <cstdio>
#include <utility>

#include "devices/device_tree.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "devices/video_device.h"

namespace corvkest {

namespace {

// GetConfiguration makes up to three attempts, pausing 500 ms after a failure and 100 ms after
// every attempt.
constexpr int kConfigurationAttempts = 3;
constexpr int kConfigurationRetryMs = 500;
constexpr int kConfigurationSettleMs = 100;
constexpr std::uint8_t kMaxSingleUnits = 1;
constexpr std::uint8_t kMaxMultiUnits = 100;

// A stored record that claims more than one camera, table hub or display hub, or more than 100
// pods, splitters or speakers, is abnormal.
bool IsSane(const device::Configuration& c) {
  return c.cameras <= kMaxSingleUnits && c.tableHubs <= kMaxSingleUnits &&
         c.displayHubs <= kMaxSingleUnits && c.micPods <= kMaxMultiUnits &&
         c.splitters <= kMaxMultiUnits && c.speakers <= kMaxMultiUnits;
}

// Inclusive on both ends and compared by the enum's numeric values, so the families depend on
// DeviceType's order.
bool InRange(DeviceType type, DeviceType low, DeviceType high) {
  return static_cast<std::uint32_t>(type) >= static_cast<std::uint32_t>(low) &&
         static_cast<std::uint32_t>(type) <= static_cast<std::uint32_t>(high);
}

}  // namespace

std::string ToHexText(std::uint32_t number) {
  char text[16];
  // At least four zero-padded hex digits: 0x85 gives "0x0085", and 0x12345 gives "0x12345".
  std::snprintf(text, sizeof(text), "0x%04x", number);
  return text;
}

device::SystemInfo::Device MakeSystemInfoEntry(DeviceType type, std::int32_t pid,
                                               const std::string& uuid, const std::string& name,
                                               const std::string& firmwareVersion) {
  device::SystemInfo::Device entry;
  entry.type = type;
  entry.pid = pid;
  entry.uuid = uuid;
  entry.name = name;
  entry.firmwareVersion = firmwareVersion;
  entry.flag = 0;
  entry.updateProgress = 0;
  entry.connectionState = device::kOnline;
  return entry;
}

CompositeDevice::CompositeDevice(ConferenceDeviceType kind)
    : kind_(kind), imageProvider_(std::make_shared<ImageProvider>()) {}

CompositeDevice::~CompositeDevice() {
  // Closes every child; the list is copied under the lock first.
  for (const auto& child : GetDevices()) child->Close();
}

bool CompositeDevice::AddCameraDevice(const device::DeviceInfo& info) {
  // Refuses an id that any child already has. Otherwise it adds video, EEPROM and video BLE
  // children sharing the record, stopping at the first refusal but keeping those already added.
  if (FindDeviceById(info.id) != nullptr) return false;
  bool added = AddDevice(std::make_shared<VideoDevice>(info));
  if (added) added = AddDevice(std::make_shared<EepromDevice>(info));
  if (added) added = AddDevice(std::make_shared<VideoBleDevice>(info));
  return added;
}

void CompositeDevice::NotifyFinished(std::int32_t error) {
  // Cleared before the callback runs, so the callback sees no update in progress.
  updating_ = false;
  if (updateFinishedCallback_) updateFinishedCallback_(uuid_, error);
}

std::int32_t CompositeDevice::DetectPelmarinInfo(bool* isPelmarin) {
  if (isPelmarin == nullptr) return result::kInvalidPointer;
  bool any = false;
  bool flag = false;
  // Each child is opened and closed around its query, and one that fails either step is skipped.
  // The flag is true if any answering child says so; e.g. video failing, audio false and EEPROM
  // true gives true.
  for (const DeviceType type : {DeviceType::Video, DeviceType::Audio, DeviceType::Eeprom}) {
    const auto child = FindDevice(type);
    if (child == nullptr) continue;
    bool childFlag = false;
    std::int32_t code = child->Open();
    if (code == result::kOk) code = child->DetectPelmarinInfo(&childFlag);
    child->Close();
    if (code != result::kOk) continue;
    any = true;
    flag = flag || childFlag;
  }
  // An error only when no child answered; *isPelmarin is then left untouched.
  if (!any) {
    WriteLogSink("Failed to check Pelmarin on all devices.", 4);
    return result::kCouldNotDetectPelmarinInfo;
  }
  *isPelmarin = flag;
  return result::kOk;
}

std::shared_ptr<UsbDevice> CompositeDevice::FindDevice(DeviceType type) const {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  for (const auto& child : children_) {
    // The first child of the type, in insertion order, wins.
    if (child->deviceType() == type) return child;
  }
  return nullptr;
}

std::shared_ptr<UsbDevice> CompositeDevice::FindDeviceById(const std::string& id) const {
  // An empty id matches nothing, not even a child with an empty id.
  if (id.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(childrenMutex_);
  for (const auto& child : children_) {
    if (StringEquals(child->GetDeviceInfo().id, id, true)) return child;
  }
  return nullptr;
}

bool CompositeDevice::AddDevice(const std::shared_ptr<UsbDevice>& device) {
  if (device == nullptr) return false;
  const std::string id = device->GetDeviceInfo().id;
  {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    bool exists = false;
    for (const auto& child : children_) {
      // A duplicate needs the same non-empty id and the same type, so the three camera children,
      // which share one id across three types, are all added.
      if (!id.empty() && child->deviceType() == device->deviceType() &&
          StringEquals(child->GetDeviceInfo().id, id, true)) {
        exists = true;
        break;
      }
    }
    if (!exists) {
      device->SetProgressCallback(
          [this](DeviceType type, const device::DeviceInfo& info, int percent) {
            ReportProgress(type, info, percent);
          });
      children_.push_back(device);
    }
    if (exists) {
      WriteLogSink("CompositeDevice::AddDevice - device already exists uuid:" + id, 1);
      return false;
    }
  }
  WriteLogSink("CompositeDevice::AddDevice - added device w uuid: " + id, 1);
  return true;
}

bool CompositeDevice::RemoveDevice(const std::string& id, bool* displayHubRemoved) {
  if (displayHubRemoved != nullptr) *displayHubRemoved = false;
  std::vector<std::shared_ptr<UsbDevice>> removed;
  {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    // Takes every child with the id, so the three camera children go together; they are closed
    // after the lock is released.
    for (auto it = children_.begin(); it != children_.end();) {
      if (StringEquals((*it)->GetDeviceInfo().id, id, true)) {
        removed.push_back(*it);
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& child : removed) {
    if (child->deviceType() == DeviceType::Audio && displayHubRemoved != nullptr) {
      *displayHubRemoved = true;
    }
    child->Close();
    WriteLogSink("CompositeDevice::RemoveDevice - removed usb device " + child->GetDeviceInfo().path,
                 1);
  }
  // False when no child had the id.
  return !removed.empty();
}

std::int32_t CompositeDevice::GetDeviceEntries(const std::string& id, bool group,
                                               device::SystemInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  const auto found = FindDeviceById(id);
  if (found == nullptr) return result::kDeviceNotFound;
  std::vector<std::shared_ptr<UsbDevice>> chosen;
  // Without group, only the found child is listed. With it, Video widens to Video through Mcu and
  // Audio to Audio through AudioBle; the table hub stays alone, and any other type yields nothing.
  if (!group) {
    chosen.push_back(found);
  } else {
    DeviceType low = DeviceType::None;
    DeviceType high = DeviceType::None;
    switch (found->deviceType()) {
      case DeviceType::Video:
        low = DeviceType::Video;
        high = DeviceType::Mcu;
        break;
      case DeviceType::Audio:
        low = DeviceType::Audio;
        high = DeviceType::AudioBle;
        break;
      case DeviceType::TableHub:
        low = high = DeviceType::TableHub;
        break;
      default:
        break;
    }
    if (low == DeviceType::TableHub) {
      chosen.push_back(found);
    } else if (low != DeviceType::None) {
      for (const auto& child : GetDevices()) {
        if (InRange(child->deviceType(), low, high)) chosen.push_back(child);
      }
    }
  }
  // This also covers a found child whose type has no family.
  if (chosen.empty()) return result::kDeviceNotFound;

  device::SystemInfo info;
  info.kind = kind_;
  info.uuid = uuid_;
  for (const auto& child : chosen) {
    const device::DeviceInfo record = child->GetDeviceInfo();
    device::SystemInfo::Device entry;
    entry.type = child->deviceType();
    entry.pid = record.pid;
    entry.uuid = record.id;
    // A child that fails to open is still listed, with an empty name and version; read errors are
    // not reported.
    if (child->Open() == result::kOk) {
      child->GetProductName(&entry.name);
      child->GetVersion(&entry.firmwareVersion);
      child->Close();
    }
    info.devices.push_back(std::move(entry));
  }
  *out = std::move(info);
  return result::kOk;
}

bool CompositeDevice::TakeEntriesOfType(DeviceType type, device::SystemInfo* out) {
  if (systemInfo_ == nullptr || out == nullptr) return false;
  // Splits a copy rather than editing the shared record, so holders of the old systemInfo_ pointer
  // see it unchanged. Entries of the type go to out, and the rest become the new systemInfo_.
  auto kept = std::make_shared<device::SystemInfo>(*systemInfo_);
  *out = *kept;
  out->devices.clear();
  kept->devices.clear();
  for (const auto& entry : systemInfo_->devices) {
    if (entry.type == type) {
      out->devices.push_back(entry);
    } else {
      kept->devices.push_back(entry);
    }
  }
  systemInfo_ = std::move(kept);
  return !out->devices.empty();
}

std::string CompositeDevice::GetUuid() const { return uuid_; }

std::vector<std::shared_ptr<UsbDevice>> CompositeDevice::GetDevices() const {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return children_;
}

std::string CompositeDevice::GetDisplayHubId() const {
  const auto hub = FindDevice(DeviceType::Audio);
  return hub == nullptr ? std::string() : hub->GetDeviceInfo().id;
}

void CompositeDevice::SetVersionFilePath(const std::string& path) {
  if (imageProvider_ != nullptr) imageProvider_->SetVersionFilePath(path);
}

// imageVersion_ changes only after a successful read; a failed read keeps the previous one.
std::int32_t CompositeDevice::LoadImageVersion() {
  if (imageProvider_ == nullptr) return result::kFailedToReadImageData;
  auto version = std::make_shared<image_version>();
  if (!imageProvider_->ReadVersionFile(version.get())) return result::kFailedToReadVersionFile;
  imageVersion_ = std::move(version);
  return result::kOk;
}

std::int32_t CompositeDevice::GetPackageVersion(std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  const std::int32_t code = LoadImageVersion();
  if (code != result::kOk) return code;
  *out = imageVersion_->system_version;
  return result::kOk;
}

std::int32_t CompositeDevice::UseDevice(const std::shared_ptr<UsbDevice>& device,
                                        const std::function<std::int32_t(UsbDevice&)>& use) {
  // When open fails, use is not called and the child is not closed; the open error is returned.
  std::int32_t code = device->Open();
  if (code != result::kOk) return code;
  code = use(*device);
  device->Close();
  return code;
}

std::int32_t CompositeDevice::ReadVersionOf(const std::shared_ptr<UsbDevice>& device,
                                            std::string* version) {
  return UseDevice(device, [version](UsbDevice& d) { return d.GetVersion(version); });
}

std::int32_t CompositeDevice::MarkOutdatedChildren(
    std::map<DeviceType, int>* needs, const std::function<std::string(DeviceType)>& targetOf,
    const std::function<void(const std::shared_ptr<UsbDevice>&)>& afterEach) {
  std::int32_t last = result::kOk;
  for (const auto& child : GetDevices()) {
    const DeviceType type = child->deviceType();
    // A child that fails to open is skipped entirely: needs is unchanged and afterEach is not
    // called for it.
    if (child->Open() != result::kOk) continue;
    bool outdated = false;
    const std::int32_t code = child->IsVersionOutdated(targetOf(type), &outdated);
    child->Close();
    // A failed check forces needs[type] to 0 and becomes the return code, while an up-to-date
    // child leaves needs alone. So a type set to 1 by one child is reset by a later failing child
    // of that type.
    if (code != result::kOk) {
      (*needs)[type] = 0;
      last = code;
    } else if (outdated) {
      (*needs)[type] = 1;
    }
    if (afterEach) afterEach(child);
  }
  return last;
}

std::int32_t CompositeDevice::ReadLatestFirmware(const std::string& versionFilePath,
                                                 image_version* versions,
                                                 LatestFirmwareInfo* out) const {
  // Uses its own ImageProvider, leaving imageProvider_ and imageVersion_ as they are.
  if (versionFilePath.empty()) return result::kFailedToReadVersionFile;
  ImageProvider provider;
  provider.SetVersionFilePath(versionFilePath);
  if (!provider.ReadVersionFile(versions)) return result::kFailedToReadVersionFile;
  out->kind = static_cast<std::uint8_t>(kind_);
  out->productUuid = uuid_;
  out->releaseDate = versions->release_date;
  // An empty link leaves out's field as it was.
  if (!versions->release_note_url.empty()) out->releaseNotesUrl = versions->release_note_url;
  return result::kOk;
}

void CompositeDevice::ResetProgress(UpdateShare* groups, std::size_t count) {
  overallProgress_ = 0;
  remainingTime_ = 0;
  for (std::size_t g = 0; g < count; ++g) {
    groups[g].done = 0;
    groups[g].remaining = 0;
  }
}

// Shares of 100 follow the device counts, and each duration is the count times the per-device
// seconds. E.g. counts {1, 3} and seconds {60, 120} give unit 25, shares 25 and 75, durations 60
// and 360, and 420 s remaining. All-zero counts return false with groups untouched.
bool CompositeDevice::PlanUpdate(UpdateShare* groups, std::size_t count, const int* devices,
                                 const double* seconds) {
  int total = 0;
  for (std::size_t g = 0; g < count; ++g) total += devices[g];
  if (total == 0) return false;
  const double unit = 100.0 / total;
  double duration = 0;
  for (std::size_t g = 0; g < count; ++g) {
    groups[g].share = devices[g] * unit;
    groups[g].duration = devices[g] * seconds[g];
    groups[g].remaining = groups[g].duration;
    duration += groups[g].duration;
  }
  remainingTime_ = static_cast<std::int32_t>(duration);
  return true;
}

void CompositeDevice::AdvanceProgress(UpdateShare* groups, std::size_t count, int g, int percent,
                                      const std::string& deviceUuid, const std::string& target) {
  // Percent 40 on a group with share 75 and duration 360 gives done 30 and remaining 216. The
  // totals are sums over all groups, so the other groups keep their last values.
  const double f = percent / 100.0;
  // A negative g moves no group and only re-sums and reports.
  if (g >= 0) {
    groups[g].done = groups[g].share * f;
    groups[g].remaining = (1 - f) * groups[g].duration;
  }
  double done = 0;
  double remaining = 0;
  for (std::size_t i = 0; i < count; ++i) {
    done += groups[i].done;
    remaining += groups[i].remaining;
  }
  overallProgress_ = done;
  remainingTime_ = static_cast<std::int32_t>(remaining);
  if (!updateProgressCallback_) return;
  device::CompFirmwareUpdateState state;
  state.productUuid = uuid_;
  // Empty until LoadImageVersion has succeeded once.
  state.packageVersion = imageVersion_ == nullptr ? "" : imageVersion_->system_version;
  state.deviceUuid = deviceUuid;
  if (!deviceUuid.empty()) state.targetVersions[deviceUuid] = target;
  state.progress = percent;
  state.overallProgress = overallProgress_;
  state.remainingSeconds = remainingTime_;
  updateProgressCallback_(state);
}

bool CompositeDevice::IsChildPresent(DeviceType type) const {
  const auto child = FindDevice(type);
  // Present means a child of the type exists and IsDevicePresent accepts its record.
  return child != nullptr && IsDevicePresent(type, child->GetDeviceInfo());
}

std::int32_t CompositeDevice::GetConfiguration(bool fresh, device::Configuration* expected,
                                               device::Configuration* actual, bool* changed) {
  // Only the Marlo kind keeps a configuration record here.
  if (kind_ != ConferenceDeviceType::Marlo) return result::kUnsupportedConferenceDevice;
  if (expected == nullptr || actual == nullptr || changed == nullptr) {
    return result::kInvalidPointer;
  }
  const auto attempt = [&]() -> std::int32_t {
    *changed = false;
    device::Configuration want;
    std::int32_t code = ReadConfigurationData(&want);
    if (code != result::kOk) return code;
    if (!IsSane(want)) return result::kConfigurationAbnormal;

    // fresh forces a new GetSystemInfo; otherwise the cached systemInfo_ is reused when set.
    std::shared_ptr<device::SystemInfo> info = fresh ? nullptr : systemInfo_;
    if (info == nullptr) {
      info = std::make_shared<device::SystemInfo>();
      code = GetSystemInfo(info.get());
      if (code != result::kOk) return code;
    }
    device::Configuration have;
    for (const auto& entry : info->devices) {
      // Pods, splitters and speakers are counted from the entries, with left and right speakers
      // counted alike; the three single units come from the children.
      if (entry.type == DeviceType::MicPod) ++have.micPods;
      if (entry.type == DeviceType::MicPodHub) ++have.splitters;
      if (entry.type == DeviceType::LeftSpeaker || entry.type == DeviceType::RightSpeaker) {
        ++have.speakers;
      }
    }
    have.cameras = IsChildPresent(DeviceType::Video) ? 1 : 0;
    have.tableHubs = IsChildPresent(DeviceType::TableHub) ? 1 : 0;
    have.displayHubs = IsChildPresent(DeviceType::Audio) ? 1 : 0;
    // Copied from the stored record so that expected and actual differ only in counts.
    have.lastUpdateTime = want.lastUpdateTime;
    have.lastUpdateSucceeded = want.lastUpdateSucceeded;

    bool raised = false;
    // A count seen above the stored one raises it, while a count below only sets changed. E.g.
    // with 2 pods stored and 3 seen, stored becomes 3 and is written back; with 1 seen, it stays 2
    // and changed is true.
    const auto compare = [&](std::uint8_t* w, std::uint8_t h) {
      if (h > *w) {
        *w = h;
        raised = true;
      } else if (h < *w) {
        *changed = true;
      }
    };
    compare(&want.micPods, have.micPods);
    compare(&want.splitters, have.splitters);
    compare(&want.speakers, have.speakers);
    compare(&want.cameras, have.cameras);
    compare(&want.tableHubs, have.tableHubs);
    compare(&want.displayHubs, have.displayHubs);
    // Written back only when some count rose; expected and actual are filled even if the write
    // fails.
    code = raised ? WriteConfigurationData(&want) : result::kOk;
    *expected = want;
    *actual = have;
    // Pauses after every attempt, whether it succeeded or not.
    SleepMs(kConfigurationSettleMs);
    return code;
  };

  std::int32_t code = result::kOk;
  // Stops at the first success; after three failures the last code is returned, following a final
  // 500 ms pause.
  for (int i = 0; i < kConfigurationAttempts; ++i) {
    code = attempt();
    if (code == result::kOk) break;
    SleepMs(kConfigurationRetryMs);
  }
  return code;
}

void CompositeDevice::DisableTdeMode() {
  const auto video = FindDeviceAs<VideoDevice>(DeviceType::Video);
  // Nothing happens without a video child or when it fails to open.
  if (video == nullptr || video->Open() != result::kOk) return;
  // Switched off only when reported on; the device is closed either way.
  if (video->IsTdeModeEnabled()) video->SetTdeMode(0);
  video->Close();
}

void CompositeDevice::SetStateChangedCallback(StateChangedCallback callback) {
  // Only this callback is guarded by callbackMutex_; the update callbacks below are stored without
  // a lock.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  stateChangedCallback_ = std::move(callback);
}
CompositeDevice::StateChangedCallback CompositeDevice::stateChangedCallback() const {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  return stateChangedCallback_;
}
void CompositeDevice::SetUpdateProgressCallback(UpdateProgressCallback callback) {
  updateProgressCallback_ = std::move(callback);
}
void CompositeDevice::SetUpdateStartedCallback(UpdateStartedCallback callback) {
  updateStartedCallback_ = std::move(callback);
}
void CompositeDevice::SetUpdateFinishedCallback(UpdateFinishedCallback callback) {
  updateFinishedCallback_ = std::move(callback);
}

}  // namespace corvkest
