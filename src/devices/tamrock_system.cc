/*
 * Combines the three device objects made from one camera record (video, BLE, EEPROM) into one
 * conference camera. UpdateFirmware is the entry point: a compare-exchange on updating_ admits one
 * run, CheckForUpdate loads the package versions, marks outdated parts in needsUpdate_ and plans
 * the progress table parts_, then each marked part is opened, updated and closed in turn. After
 * the parts, the Pelmarin flag read beforehand is written back, the camera is reset, and versions
 * are polled until they reach the targets. ReportProgress feeds each part's percentages into
 * parts_.
 */
#include "devices/tamrock_system.h"

#include <utility>

#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "devices/video_device.h"

namespace corvkest {

namespace {

// All three parts get the same weight when PlanUpdate divides the progress table.
constexpr double kSecondsPerPart = 60;
// Paused after each part is closed, whether its update succeeded or not, before the next part is
// opened.
constexpr double kPartSettleSeconds = 1.0;

// The progress-table index of a part's type, or -1.
int PartOf(DeviceType type) {
  switch (type) {
    case DeviceType::Video:
      return TamrockSystem::kVideoPart;
    case DeviceType::VideoBle:
      return TamrockSystem::kVideoBlePart;
    case DeviceType::Eeprom:
      return TamrockSystem::kEepromPart;
    default:
      return -1;
  }
}

}  // namespace

TamrockSystem::TamrockSystem() : CompositeDevice(ConferenceDeviceType::MarloCamera) {}

// Only records with the camera's vendor and product ids count, and each type is added once, from
// the first matching record; a second matching record adds nothing. uuid_ is set even when no
// record matches.
void TamrockSystem::Initialize(const std::string& uuid,
                               const std::vector<device::DeviceInfo>& devices) {
  for (const auto& info : devices) {
    if (info.vid != kCorvalenVendorId || info.pid != kCameraProductId) continue;
    if (!HasDevice(DeviceType::Video)) AddDevice(std::make_shared<VideoDevice>(info));
    if (!HasDevice(DeviceType::Eeprom)) AddDevice(std::make_shared<EepromDevice>(info));
    if (!HasDevice(DeviceType::VideoBle)) AddDevice(std::make_shared<VideoBleDevice>(info));
  }
  uuid_ = uuid;
}

// Empty when no version file has been loaded into imageVersion_ or when the type is not one of the
// three parts.
std::string TamrockSystem::TargetVersion(DeviceType type) const {
  if (imageVersion_ == nullptr) return "";
  switch (type) {
    case DeviceType::Video:
      return imageVersion_->video;
    case DeviceType::VideoBle:
      return imageVersion_->video_ble;
    case DeviceType::Eeprom:
      return imageVersion_->eeprom;
    default:
      return "";
  }
}

// Reads versions in the order Video, Eeprom, VideoBle; a missing part or a failed read fails the
// whole call and leaves out untouched. The system's firmware version is the video part's, because
// that entry is pushed first.
std::int32_t TamrockSystem::GetSystemInfo(device::SystemInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  device::SystemInfo info;
  for (const DeviceType type : {DeviceType::Video, DeviceType::Eeprom, DeviceType::VideoBle}) {
    const auto part = FindDevice(type);
    if (part == nullptr) return result::kDeviceNotFound;
    std::string version;
    const std::int32_t code = ReadVersionOf(part, &version);
    if (code != result::kOk) return code;
    const device::DeviceInfo record = part->GetDeviceInfo();
    info.devices.push_back(MakeSystemInfoEntry(type, record.pid, record.id, "", version));
  }
  info.kind = ConferenceDeviceType::MarloCamera;
  info.uuid = uuid_;
  info.connectionState = device::kOnline;
  info.firmwareVersion = info.devices.front().firmwareVersion;
  *out = std::move(info);
  return result::kOk;
}

std::int32_t TamrockSystem::GetLatestFirmware(const std::string& versionFilePath,
                                              LatestFirmwareInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  image_version versions;
  const std::int32_t code = ReadLatestFirmware(versionFilePath, &versions, out);
  if (code != result::kOk) return code;
  // The package version is taken to be the video version.
  out->packageVersion = versions.video;
  out->deviceVersions[DeviceType::Video] = versions.video;
  out->deviceVersions[DeviceType::VideoBle] = versions.video_ble;
  out->deviceVersions[DeviceType::Eeprom] = versions.eeprom;
  return result::kOk;
}

std::int32_t TamrockSystem::RefreshSystemInfo(device::SystemInfo*, device::SystemInfo*,
                                              device::SystemInfo*) {
  return result::kNotImplemented;
}

bool TamrockSystem::AddDisplayHubDevice(const device::DeviceInfo&) { return false; }

std::int32_t TamrockSystem::SetLastUpdateTime(const std::int64_t&, const bool&) {
  return result::kNotSupported;
}

std::int32_t TamrockSystem::GetLastUpdateTime(std::int64_t*, bool*) {
  return result::kNotSupported;
}

std::int32_t TamrockSystem::ReadConfigurationData(device::Configuration*) {
  return result::kNotSupported;
}

std::int32_t TamrockSystem::WriteConfigurationData(const device::Configuration*) {
  return result::kNotSupported;
}

std::int32_t TamrockSystem::GetCurrentPackageVersion(std::string*) {
  return result::kNotSupported;
}

// The address always comes from the video part, whatever type is passed.
std::int32_t TamrockSystem::GetBleAddress(DeviceType, std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  const auto video = FindDevice(DeviceType::Video);
  if (video == nullptr) return result::kDeviceNotFound;
  return UseDevice(video, [out](UsbDevice& d) { return d.GetBleAddress(out); });
}

// The type is handed on to the video part, which is opened here and closed again after the read,
// whether the read succeeded or not.
std::int32_t TamrockSystem::GetSerialNumber(DeviceType type, std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  const auto video = FindDevice(DeviceType::Video);
  if (video == nullptr) {
    WriteLogSink("TamrockSystem::GetSerialNumber - device not found. ", 3);
    return result::kDeviceNotFound;
  }
  std::int32_t code = video->Open();
  if (code != result::kOk) {
    WriteLogSink("TamrockSystem::GetSerialNumber - failed to open device: " + std::to_string(code),
                 3);
    return code;
  }
  code = video->GetSerialNumber(type, out);
  video->Close();
  return code;
}

// A missing EEPROM part and a failed open both give kCouldNotDetectPelmarinInfo; after a
// successful open the part is closed whatever the read returns.
std::int32_t TamrockSystem::DetectPelmarinInfo(bool* isPelmarin) {
  if (isPelmarin == nullptr) return result::kInvalidPointer;
  const auto eeprom = FindDevice(DeviceType::Eeprom);
  if (eeprom == nullptr || eeprom->Open() != result::kOk) {
    return result::kCouldNotDetectPelmarinInfo;
  }
  const std::int32_t code = eeprom->DetectPelmarinInfo(isPelmarin);
  eeprom->Close();
  return code;
}

std::int32_t TamrockSystem::SetPelmarinInfo(bool isPelmarin) {
  const auto eeprom = FindDeviceAs<EepromDevice>(DeviceType::Eeprom);
  if (eeprom == nullptr || eeprom->Open() != result::kOk) return result::kCouldNotSetPelmarinInfo;
  const std::int32_t code = eeprom->SetPelmarinInfo(isPelmarin);
  eeprom->Close();
  return code;
}

// Zeroing the three entries first clears marks from an earlier check, so a part marked then but
// current now is not updated again.
std::int32_t TamrockSystem::FillNeedsUpdate() {
  for (const DeviceType type : {DeviceType::Video, DeviceType::Eeprom, DeviceType::VideoBle}) {
    needsUpdate_[type] = 0;
  }
  return MarkOutdatedChildren(&needsUpdate_,
                              [this](DeviceType type) { return TargetVersion(type); });
}

// The marks are summed, so any positive entry means an update is needed.
std::int32_t TamrockSystem::IsUpdateNeeded(bool* needed) {
  if (needed == nullptr) return result::kInvalidPointer;
  std::int32_t code = LoadImageVersion();
  if (code != result::kOk) return code;
  code = FillNeedsUpdate();
  if (code != result::kOk) return code;
  int sum = 0;
  for (const auto& entry : needsUpdate_) sum += entry.second;
  *needed = sum > 0;
  return result::kOk;
}

std::int32_t TamrockSystem::CheckForUpdate() {
  // The table is cleared before the check, so a check that fails or finds the system current
  // leaves no plan from an earlier run.
  ResetProgress(parts_.data(), parts_.size());
  bool needed = false;
  const std::int32_t code = IsUpdateNeeded(&needed);
  if (code != result::kOk) return code;
  if (!needed) return result::kSystemUpToDate;
  // Listed in PartIndex order, which differs from the order used by GetSystemInfo.
  const int devices[kParts] = {needsUpdate_[DeviceType::Video], needsUpdate_[DeviceType::VideoBle],
                               needsUpdate_[DeviceType::Eeprom]};
  const double seconds[kParts] = {kSecondsPerPart, kSecondsPerPart, kSecondsPerPart};
  PlanUpdate(parts_.data(), parts_.size(), devices, seconds);
  return result::kOk;
}

void TamrockSystem::ReportProgress(DeviceType type, const device::DeviceInfo& info, int percent) {
  const int index = PartOf(type);
  AdvanceProgress(parts_.data(), parts_.size(), index, percent, info.id,
                  index >= 0 ? TargetVersion(type) : "");
}

// A missing part of any type returns kVideoNotFoundInComposite. Reporting 0 first opens the part's
// share of the table; the part is closed and the pause taken even when its update fails.
std::int32_t TamrockSystem::UpdateSubDevice(DeviceType type) {
  const auto part = FindDevice(type);
  if (part == nullptr) return result::kVideoNotFoundInComposite;
  std::int32_t code = part->Open();
  if (code != result::kOk) return code;
  ReportProgress(type, part->GetDeviceInfo(), 0);
  code = part->UpdateFirmware(imageProvider_);
  part->Close();
  SleepSeconds(kPartSettleSeconds);
  return code;
}

// Every child must be at least its target; a failed version read (as while the camera is away
// after its reset) returns that code instead. done is set only on success, and UpdateFirmware
// tests only the return code.
std::int32_t TamrockSystem::CheckUpdatedVersions(bool* done) {
  if (done == nullptr) return result::kInvalidPointer;
  for (const auto& child : GetDevices()) {
    const std::string target = TargetVersion(child->deviceType());
    std::string version;
    const std::int32_t code = ReadVersionOf(child, &version);
    if (code != result::kOk) return code;
    if (CompareVersions(version, target) < 0) return result::kNotUpToDateAfterUpdate;
  }
  *done = true;
  return result::kOk;
}

std::int32_t TamrockSystem::UpdateFirmware() {
  bool idle = false;
  // A call made while another is running returns at once and does not go through finish.
  if (!updating_.compare_exchange_strong(idle, true)) return result::kDeviceIsUpdating;
  // Every return after the flag is taken passes through NotifyFinished with its code.
  const auto finish = [this](std::int32_t code) {
    NotifyFinished(code);
    return code;
  };
  std::int32_t code = CheckForUpdate();
  if (code != result::kOk) return finish(code);

  if (updateStartedCallback_) {
    device::SystemInfo scratch;
    // The return value is not checked; on failure the reported firmware version stays empty.
    GetSystemInfo(&scratch);
    updateStartedCallback_(uuid_, scratch.firmwareVersion, imageVersion_->system_version);
  }
  // Read before any part is flashed so the value can be written back afterwards, and only if this
  // read succeeded; the write's result is not checked.
  bool brand = false;
  const bool brandRead = DetectPelmarinInfo(&brand) == result::kOk;

  // Updated in the order video, BLE, EEPROM; the first failure stops the run and the parts after
  // it are left as they were.
  for (const DeviceType type : {DeviceType::Video, DeviceType::VideoBle, DeviceType::Eeprom}) {
    if (needsUpdate_[type] == 0) continue;
    code = UpdateSubDevice(type);
    if (code != result::kOk) return finish(code);
  }
  if (brandRead) SetPelmarinInfo(brand);

  const auto video = FindDevice(DeviceType::Video);
  // The reset is skipped when the video part cannot be opened, and the check below still runs.
  if (video != nullptr && video->Open() == result::kOk) {
    video->ResetDevice();
    video->Close();
  }

  // The camera leaves and comes back after its reset; it is given a bounded time to return
  // with the package's versions.
  for (int waited = 0;; waited += static_cast<int>(kVerifyPauseSeconds)) {
    bool done = false;
    if (CheckUpdatedVersions(&done) == result::kOk) break;
    if (waited >= kVerifyLimitSeconds) return finish(result::kNotUpToDateAfterUpdate);
    SleepSeconds(kVerifyPauseSeconds);
  }
  return finish(result::kOk);
}

}  // namespace corvkest
