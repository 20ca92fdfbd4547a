/*
 * Builds the children of one modular system from the enumerated USB devices and gathers its system
 * information. That information comes from the display hub's information report, the camera parts
 * and, when needed, the table hub read directly. Between refreshes it compares the peripherals so
 * it can report what was removed and added. The configuration, including the last update time, is
 * kept on the display hub. A monitor thread, started by the constructor, reads unsolicited state
 * reports from the display hub and keeps timestamped hub states under stateMutex_. The device
 * manager later prunes and settles those states.
 */
#include "devices/marlo_system.h"

#include <algorithm>
#include <utility>

#include "devices/audio_device.h"
#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/hid_device.h"
#include "devices/result_codes.h"
#include "devices/table_hub_device.h"
#include "devices/utilities.h"
#include "devices/video_device.h"

namespace corvkest {

namespace {

// The fifteen 12-byte records start at byte 4 and end at 4 + 15 * 12 = 184, where the three
// package version bytes begin.
constexpr std::size_t kRecordsOffset = 4;
constexpr std::size_t kRecordSize = 12;
constexpr int kRecordCount = 15;
constexpr std::size_t kPackageVersionOffset = 184;
// The two hub versions are 32-bit little-endian numbers, occupying bytes 191..194 and 199..202.
constexpr std::size_t kHubVersionOffset = 191;
constexpr std::size_t kHubBleVersionOffset = 199;
constexpr std::size_t kLeftSpeakerOffset = 227;
constexpr std::size_t kRightSpeakerOffset = 228;
// The host connection byte at 229 is the last byte read, which is why the report must be at least
// 230 bytes.
constexpr std::size_t kHostConnectionOffset = 229;
constexpr std::uint32_t kLeftSpeakerId = 43707;
constexpr std::uint32_t kRightSpeakerId = 43724;
// Hub state records that are 10 s old or older are dropped by the pruning steps.
constexpr std::int64_t kStateLifetimeSeconds = 10;
constexpr int kMonitorIdleMs = 1000;
// Initialize resets to 0 any configuration unit count above these limits: 1 for table hubs,
// display hubs and cameras, and 100 for mic pods, splitters and speakers.
constexpr std::uint8_t kMaxSingleUnits = 1;
constexpr std::uint8_t kMaxMultiUnits = 100;

const char kTableHubName[] = "Marlo Table Hub";

// Little-endian: the bytes 0x01 0x02 0x00 0x00 give 513. Bytes offset..offset+3 are read
// unchecked, so the caller must keep that range inside the buffer.
std::int32_t ReadLe32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  const std::uint32_t value = static_cast<std::uint32_t>(bytes[offset]) |
                              static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
                              static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
                              static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
  return static_cast<std::int32_t>(value);
}

// These are the types seen only through the display hub's report; RefreshSystemInfo compares just
// these between reads.
bool IsPeripheral(DeviceType type) {
  return type == DeviceType::MicPod || type == DeviceType::MicPodHub ||
         type == DeviceType::LeftSpeaker || type == DeviceType::RightSpeaker;
}

}  // namespace

// The monitor starts here, before Initialize has added any child; until a display hub child
// exists, the loop only sleeps 1 s per turn.
MarloSystem::MarloSystem() : CompositeDevice(ConferenceDeviceType::Marlo) { StartMonitor(); }

// Joins the monitor thread before the members it uses are destroyed.
MarloSystem::~MarloSystem() { StopMonitor(); }

void MarloSystem::Initialize(const std::string& uuid,
                             const std::vector<device::DeviceInfo>& devices) {
  // The uuid is in place before the first child is published to the monitor thread.
  uuid_ = uuid;
  // Only the vendor's devices count. A camera info yields three children and a display hub info
  // two, all sharing that one info. A type already present is skipped, so a second camera or hub
  // in the list adds nothing.
  for (const auto& info : devices) {
    if (info.vid != kCorvalenVendorId) continue;
    if (info.pid == kCameraProductId) {
      if (!HasDevice(DeviceType::Video)) AddDevice(std::make_shared<VideoDevice>(info));
      if (!HasDevice(DeviceType::Eeprom)) AddDevice(std::make_shared<EepromDevice>(info));
      if (!HasDevice(DeviceType::VideoBle)) AddDevice(std::make_shared<VideoBleDevice>(info));
    } else if (info.pid == kDisplayHubProductId) {
      if (!HasDevice(DeviceType::Audio)) AddDevice(std::make_shared<AudioDevice>(info));
      if (!HasDevice(DeviceType::AudioBle)) AddDevice(std::make_shared<AudioBleDevice>(info));
    } else if (info.pid == kTableHubProductId) {
      if (!HasDevice(DeviceType::TableHub)) AddDevice(std::make_shared<TableHubDevice>(info));
    }
  }

  // The configuration lives on the display hub; when it cannot be read, initialization ends here
  // with the children already added.
  device::Configuration configuration;
  if (ReadConfigurationData(&configuration) != result::kOk) return;
  bool reset = false;
  // Clamps one count: a value above its limit becomes 0 and marks the record for writing back,
  // e.g. cameras 3 with limit 1 becomes 0.
  const auto clean = [&reset](std::uint8_t* count, std::uint8_t limit) {
    if (*count > limit) {
      *count = 0;
      reset = true;
    }
  };
  clean(&configuration.tableHubs, kMaxSingleUnits);
  clean(&configuration.displayHubs, kMaxSingleUnits);
  clean(&configuration.cameras, kMaxSingleUnits);
  clean(&configuration.micPods, kMaxMultiUnits);
  clean(&configuration.splitters, kMaxMultiUnits);
  clean(&configuration.speakers, kMaxMultiUnits);
  // The record is written back only when some count was reset; the write's result is not checked.
  if (reset) WriteConfigurationData(&configuration);
}

// The information report supplies the display hub entries and, when a table hub is present, the
// peripherals; when it fails, the table hub is read directly instead. The returned code is the
// report's, replaced by the camera code when that one failed. A failed audio read is only logged,
// and `out` is filled in every case.
std::int32_t MarloSystem::GetSystemInfo(device::SystemInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  device::SystemInfo info;
  std::int32_t code = ReadDisplayHubReport(&info);
  if (code != result::kOk) {
    device::SystemInfo::Device tableHub;
    if (GetTableHubEntry(&tableHub) == result::kOk) info.devices.push_back(std::move(tableHub));
  }
  std::vector<device::SystemInfo::Device> cameras;
  const std::int32_t cameraCode = GetCameraEntries(&cameras);
  for (auto& entry : cameras) info.devices.push_back(std::move(entry));
  if (cameraCode != result::kOk) code = cameraCode;

  std::string bleAddress;
  std::string serial;
  const std::int32_t audioCode = GetInfoFromAudio(&bleAddress, &serial);
  if (audioCode != result::kOk) {
    WriteLogSink("Failed to read tvhub ble address or serial number " + std::to_string(audioCode),
                 4);
  }
  if (!serial.empty()) info.serialNumber = serial;
  // The BLE address goes to the first Audio entry only, and such an entry exists only when the
  // report was read.
  if (!bleAddress.empty()) {
    for (auto& entry : info.devices) {
      if (entry.type == DeviceType::Audio) {
        entry.bleAddress = bleAddress;
        break;
      }
    }
  }
  info.kind = ConferenceDeviceType::Marlo;
  info.uuid = uuid_;
  info.connectionState = device::kOnline;
  *out = std::move(info);
  return code;
}

std::int32_t MarloSystem::ReadDisplayHubReport(device::SystemInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  // reportMutex_ keeps two report reads from interleaving on the hub's open and close. The hub is
  // closed before parsing, so a failed or short report leaves it closed.
  std::lock_guard<std::mutex> lock(reportMutex_);
  const auto hub = FindDeviceAs<HidDevice>(DeviceType::Audio);
  if (hub == nullptr) return result::kAudioDeviceNotFound;
  std::int32_t code = hub->Open();
  if (code != result::kOk) return code;
  // The buffer is 513 bytes. Its first byte, the report id 0x3E, routes the read to the collection
  // carrying this report. The parse below needs at least 230 bytes, through the host connection
  // byte at 229.
  std::vector<std::uint8_t> report(kInfoReportSize, 0);
  report[0] = kInfoReportId;
  code = hub->GetInputReport(&report);
  hub->Close();
  if (code != result::kOk) return code;
  if (report.size() < kInfoReportMinSize) return result::kInvalidIoResultData;

  device::SystemInfo info;
  const auto tableHub = FindDevice(DeviceType::TableHub);
  // Peripheral records are parsed only when a table hub child exists and is present; otherwise the
  // entries start with the display hub.
  if (tableHub != nullptr && IsDevicePresent(DeviceType::TableHub, tableHub->GetDeviceInfo())) {
    code = ParseHubDeviceRecords(tableHub, report, &info);
    if (code != result::kOk) return code;
  }
  info.firmwareVersion = FormatVersion3(report[kPackageVersionOffset],
                                        report[kPackageVersionOffset + 1],
                                        report[kPackageVersionOffset + 2]);
  std::string hubVersion;
  std::string hubBleVersion;
  // If either version fails to convert, the whole report is rejected.
  if (!NumberToVersion(ReadLe32(report, kHubVersionOffset), &hubVersion) ||
      !NumberToVersion(ReadLe32(report, kHubBleVersionOffset), &hubBleVersion)) {
    return result::kInvalidIoResultData;
  }
  const device::DeviceInfo hubInfo = hub->GetDeviceInfo();
  info.devices.push_back(MakeSystemInfoEntry(DeviceType::Audio, hubInfo.pid, hubInfo.id,
                                             "Marlo Display Hub", hubVersion));
  info.devices.push_back(MakeSystemInfoEntry(DeviceType::AudioBle, hubInfo.pid, hubInfo.id,
                                             "Marlo Display Hub BLE", hubBleVersion));
  // Only a speaker flag of exactly 1 adds that speaker, with a fixed id; any other byte value adds
  // nothing.
  if (report[kLeftSpeakerOffset] == 1) {
    info.devices.push_back(MakeSystemInfoEntry(DeviceType::LeftSpeaker, 0,
                                               ToHexText(kLeftSpeakerId), "Marlo Left Speaker", ""));
  }
  if (report[kRightSpeakerOffset] == 1) {
    info.devices.push_back(MakeSystemInfoEntry(
        DeviceType::RightSpeaker, 0, ToHexText(kRightSpeakerId), "Marlo Right Speaker", ""));
  }
  info.hostConnection = report[kHostConnectionOffset];
  info.kind = ConferenceDeviceType::Marlo;
  info.uuid = uuid_;
  *out = std::move(info);
  return result::kOk;
}

// Layout of each 12-byte record: byte 0 is a device code, the low seven bits of byte 3 are the
// update progress, bytes 4 and 5 are major and minor, and bytes 6..7 are a little-endian build.
// Record 2 starts at 4 + 2 * 12 = 28; build bytes 0x34 0x12 there give 4660.
std::int32_t MarloSystem::ParseHubDeviceRecords(const std::shared_ptr<UsbDevice>& tableHub,
                                                const std::vector<std::uint8_t>& report,
                                                device::SystemInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  for (int i = 0; i < kRecordCount; ++i) {
    const std::size_t at = kRecordsOffset + kRecordSize * static_cast<std::size_t>(i);
    // Guards callers that pass a shorter report; coming from ReadDisplayHubReport, the 230-byte
    // minimum already covers the records, which end at byte 184.
    if (at + kRecordSize > report.size()) return result::kInvalidIoResultData;
    const std::uint8_t code = report[at];
    const std::string version =
        FormatVersion3(report[at + 4], report[at + 5], report[at + 6] | report[at + 7] << 8);
    const std::uint8_t progress = report[at + 3] & 0x7F;
    device::SystemInfo::Device entry;
    // Only codes 0x10, 0x21..0x27 and 0x31..0x37 make entries; every other code is skipped.
    // Peripheral entries use the code itself, as hex text, for their id.
    if (code == 0x10) {
      entry = MakeSystemInfoEntry(DeviceType::TableHub, kTableHubProductId,
                                  tableHub == nullptr ? "" : tableHub->GetDeviceInfo().id,
                                  kTableHubName, version);
    } else if (code >= 0x21 && code <= 0x27) {
      entry = MakeSystemInfoEntry(DeviceType::MicPod, 0, ToHexText(code), "Marlo Mic Pod", version);
    } else if (code >= 0x31 && code <= 0x37) {
      entry = MakeSystemInfoEntry(DeviceType::MicPodHub, 0, ToHexText(code), "Marlo Mic Pod Hub",
                                  version);
    } else {
      continue;
    }
    entry.updateProgress = progress;
    out->devices.push_back(std::move(entry));
  }
  return result::kOk;
}

std::int32_t MarloSystem::GetTableHubEntry(device::SystemInfo::Device* out) {
  if (out == nullptr) return result::kInvalidPointer;
  const auto tableHub = FindDevice(DeviceType::TableHub);
  if (tableHub == nullptr || !IsDevicePresent(DeviceType::TableHub, tableHub->GetDeviceInfo())) {
    return result::kDeviceNotFound;
  }
  std::int32_t code = tableHub->Open();
  if (code != result::kOk) return code;
  std::string version;
  code = tableHub->GetVersion(&version);
  // The hub is closed before the entry is built. The entry is written even when GetVersion failed,
  // carrying whatever version it left, and that failure code is returned.
  tableHub->Close();
  const device::DeviceInfo info = tableHub->GetDeviceInfo();
  *out = MakeSystemInfoEntry(DeviceType::TableHub, info.pid, info.id, kTableHubName, version);
  return code;
}

std::int32_t MarloSystem::GetCameraEntries(std::vector<device::SystemInfo::Device>* out) {
  if (out == nullptr) return result::kInvalidPointer;
  struct Part {
    DeviceType type;
    const char* name;
    const char* warning;
  };
  static const Part kParts[] = {
      {DeviceType::Video, "Marlo Camera", "Unable to retrieve video version."},
      {DeviceType::Eeprom, "Marlo Camera EEPROM", "Unable to retrieve video eeprom version."},
      {DeviceType::VideoBle, "Marlo Camera BLE", "Unable to retrieve video ble version."},
  };
  std::vector<device::SystemInfo::Device> entries;
  std::int32_t status = result::kOk;
  // Parts without a child are skipped. An Open failure ends the call with that code and leaves
  // `out` untouched. A version failure is logged and gives an entry with an empty version. Because
  // each part's Open overwrites status, the result is the version code of the last part found.
  for (const Part& part : kParts) {
    const auto child = FindDevice(part.type);
    if (child == nullptr) continue;
    status = child->Open();
    if (status != result::kOk) return status;
    std::string version;
    status = child->GetVersion(&version);
    if (status != result::kOk) {
      WriteLogSink(part.warning, 3);
      version.clear();
    }
    child->Close();
    const device::DeviceInfo info = child->GetDeviceInfo();
    // Only the video entry carries the camera's product id and id; the EEPROM and BLE entries get
    // 0 and an empty id.
    if (part.type == DeviceType::Video) {
      entries.push_back(MakeSystemInfoEntry(part.type, info.pid, info.id, part.name, version));
    } else {
      entries.push_back(MakeSystemInfoEntry(part.type, 0, "", part.name, version));
    }
  }
  *out = std::move(entries);
  return status;
}

// A missing display hub is not an error: both strings stay empty. The returned code is the
// serial-number read's; a failed BLE-address read is only logged.
std::int32_t MarloSystem::GetInfoFromAudio(std::string* bleAddress, std::string* serial) {
  if (bleAddress == nullptr || serial == nullptr) return result::kInvalidPointer;
  bleAddress->clear();
  serial->clear();
  const auto hub = FindDevice(DeviceType::Audio);
  if (hub == nullptr) return result::kOk;
  std::int32_t code = hub->Open();
  if (code != result::kOk) return code;
  std::string address;
  code = hub->GetBleAddress(&address);
  if (code != result::kOk) {
    WriteLogSink("MarloSystem::GetInfoFromAudio - Unable to get audio ble address: " +
                     std::to_string(code),
                 3);
  } else {
    *bleAddress = address;
  }
  std::string number;
  // Asks the display hub for the serial number it keeps for the table hub.
  code = hub->GetSerialNumber(DeviceType::TableHub, &number);
  if (code != result::kOk) {
    WriteLogSink("MarloSystem::GetInfoFromAudio - Unable to get tableHub serial number: " +
                     std::to_string(code),
                 3);
  } else {
    *serial = number;
  }
  hub->Close();
  return code;
}

// The first call, with no cached info, does a full read and reports every device as added. Later
// calls read only the information report and compare its peripherals with the cached ones. The
// full read and the cache update happen only when something changed; otherwise `out` is left as it
// was.
std::int32_t MarloSystem::RefreshSystemInfo(device::SystemInfo* out, device::SystemInfo* removed,
                                            device::SystemInfo* added) {
  if (out == nullptr || removed == nullptr || added == nullptr) return result::kInvalidPointer;
  removed->kind = added->kind = kind_;
  removed->uuid = added->uuid = uuid_;
  if (systemInfo_ == nullptr) {
    auto fresh = std::make_shared<device::SystemInfo>();
    const std::int32_t code = GetSystemInfo(fresh.get());
    if (code != result::kOk) return code;
    systemInfo_ = fresh;
    *out = *fresh;
    removed->devices.clear();
    added->devices = fresh->devices;
    return result::kOk;
  }

  device::SystemInfo report;
  std::int32_t code = ReadDisplayHubReport(&report);
  if (code != result::kOk) {
    WriteLogSink("Failed to get system info " + std::to_string(code), 3);
    return code;
  }
  std::vector<device::SystemInfo::Device> gone;
  std::vector<device::SystemInfo::Device> came;
  for (const auto& entry : systemInfo_->devices) {
    if (IsPeripheral(entry.type)) gone.push_back(entry);
  }
  for (const auto& entry : report.devices) {
    if (IsPeripheral(entry.type)) came.push_back(entry);
  }
  // Each cached peripheral that matches by type and uuid removes one equal entry from the new
  // list; what remains on each side was removed or added. Cached mic pods A and B against new B
  // and C give removed A and added C.
  for (auto old = gone.begin(); old != gone.end();) {
    const auto same = std::find_if(came.begin(), came.end(), [&old](const auto& entry) {
      return entry.type == old->type && StringEquals(entry.uuid, old->uuid, true);
    });
    if (same != came.end()) {
      came.erase(same);
      old = gone.erase(old);
    } else {
      ++old;
    }
  }
  removed->devices = gone;
  added->devices = came;
  // removed and added are already filled at this point, even if the full read below fails.
  if (gone.empty() && came.empty()) return result::kOk;

  auto fresh = std::make_shared<device::SystemInfo>();
  code = GetSystemInfo(fresh.get());
  if (code != result::kOk) return code;
  systemInfo_ = fresh;
  *out = *fresh;
  return result::kOk;
}

// Maps the version-file fields onto device types; types with no field here, such as EEPROM and the
// speakers, get no entry from this method.
std::int32_t MarloSystem::GetLatestFirmware(const std::string& versionFilePath,
                                            LatestFirmwareInfo* out) {
  if (out == nullptr) return result::kInvalidPointer;
  image_version versions;
  const std::int32_t code = ReadLatestFirmware(versionFilePath, &versions, out);
  if (code != result::kOk) return code;
  out->packageVersion = versions.system_version;
  out->deviceVersions[DeviceType::AudioBle] = versions.display_hub_ble;
  out->deviceVersions[DeviceType::VideoBle] = versions.video_ble;
  out->deviceVersions[DeviceType::MicPod] = versions.mic_pod;
  out->deviceVersions[DeviceType::MicPodHub] = versions.splitter;
  out->deviceVersions[DeviceType::Audio] = versions.display_hub;
  out->deviceVersions[DeviceType::Video] = versions.video;
  out->deviceVersions[DeviceType::TableHub] = versions.table_hub;
  return result::kOk;
}

// configMutex_ is held across the whole hub access, so configuration reads and writes do not
// interleave.
std::int32_t MarloSystem::ReadConfigurationData(device::Configuration* out) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (out == nullptr) return result::kInvalidPointer;
  const auto hub = FindDevice(DeviceType::Audio);
  if (hub == nullptr) return result::kAudioDeviceNotFound;
  return UseDevice(hub, [out](UsbDevice& d) { return d.ReadConfigurationData(out); });
}

std::int32_t MarloSystem::WriteConfigurationData(const device::Configuration* configuration) {
  std::lock_guard<std::mutex> lock(configMutex_);
  if (configuration == nullptr) return result::kInvalidPointer;
  const auto hub = FindDevice(DeviceType::Audio);
  if (hub == nullptr) return result::kAudioDeviceNotFound;
  return UseDevice(hub,
                   [configuration](UsbDevice& d) { return d.WriteConfigurationData(*configuration); });
}

// A time of 0 is rejected. This is a read-modify-write: the other configuration fields are written
// back as read, and only the update time and its success flag (1 or 0) change.
std::int32_t MarloSystem::SetLastUpdateTime(const std::int64_t& time, const bool& succeeded) {
  if (time == 0) {
    WriteLogSink("GetLastUpdateTime - Invalid data " + std::to_string(time), 1);
    return result::kInvalidInputData;
  }
  device::Configuration configuration;
  const std::int32_t code = ReadConfigurationData(&configuration);
  if (code != result::kOk) {
    WriteLogSink("GetLastUpdateTime - failed to get last update time: " + std::to_string(code), 1);
    return code;
  }
  configuration.lastUpdateTime = time;
  configuration.lastUpdateSucceeded = succeeded ? 1 : 0;
  return WriteConfigurationData(&configuration);
}

std::int32_t MarloSystem::GetLastUpdateTime(std::int64_t* time, bool* succeeded) {
  if (time == nullptr || succeeded == nullptr) return result::kInvalidPointer;
  device::Configuration configuration;
  const std::int32_t code = ReadConfigurationData(&configuration);
  if (code != result::kOk) {
    WriteLogSink("GetLastUpdateTime - failed to get last update time: " + std::to_string(code), 1);
    return code;
  }
  *time = configuration.lastUpdateTime;
  *succeeded = configuration.lastUpdateSucceeded == 1;
  return result::kOk;
}

std::int32_t MarloSystem::GetBleAddress(DeviceType type, std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  // Only the display hub and the camera have BLE addresses; any other type is reported as not
  // found without a lookup.
  if (type != DeviceType::Audio && type != DeviceType::Video) return result::kDeviceNotFound;
  const auto child = FindDevice(type);
  if (child == nullptr) return result::kDeviceNotFound;
  return UseDevice(child, [out](UsbDevice& d) { return d.GetBleAddress(out); });
}

std::int32_t MarloSystem::GetSerialNumber(DeviceType type, std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  // The camera answers for Video; every other type is asked of the display hub, with the requested
  // type passed through, as GetInfoFromAudio does for the table hub.
  const auto child = FindDevice(type == DeviceType::Video ? DeviceType::Video : DeviceType::Audio);
  if (child == nullptr) {
    WriteLogSink("MarloSystem::GetSerialNumber - device not found. ", 3);
    return result::kDeviceNotFound;
  }
  std::int32_t code = child->Open();
  if (code != result::kOk) {
    WriteLogSink("MarloSystem::GetSerialNumber - failed to open device: " + std::to_string(code),
                 3);
    return code;
  }
  code = child->GetSerialNumber(type, out);
  child->Close();
  return code;
}

// The package version is bytes 184..186 of the information report; on failure `out` is untouched.
std::int32_t MarloSystem::GetCurrentPackageVersion(std::string* out) {
  if (out == nullptr) return result::kInvalidPointer;
  device::SystemInfo scratch;
  const std::int32_t code = ReadDisplayHubReport(&scratch);
  if (code == result::kOk) *out = scratch.firmwareVersion;
  return code;
}

// Refused when a child with this id already exists. The BLE child is added only after the audio
// child was; when it is refused, false comes back and the audio child stays.
bool MarloSystem::AddDisplayHubDevice(const device::DeviceInfo& info) {
  if (FindDeviceById(info.id) != nullptr) return false;
  bool added = AddDevice(std::make_shared<AudioDevice>(info));
  if (added) added = AddDevice(std::make_shared<AudioBleDevice>(info));
  return added;
}

std::int32_t MarloSystem::DetectPelmarinInfo(bool*) { return result::kNotImplemented; }

std::int32_t MarloSystem::SetPelmarinInfo(bool) { return result::kNotImplemented; }

// While a monitor runs, this does nothing; once StopMonitor has joined the thread, a new monitor
// can start.
void MarloSystem::StartMonitor() {
  if (monitorThread_.joinable()) return;  // one monitor at a time
  monitorRunning_ = true;
  monitorThread_ = std::thread([this] { MonitorLoop(); });
}

void MarloSystem::StopMonitor() {
  // The monitor stops the timed reads of the hub it watches itself, on its own thread, within
  // one bounded read.
  monitorRunning_ = false;
  // The join lasts at most one turn of the loop: a read of up to 500 ms plus its 500 ms pause
  // after a report, or a 1 s idle sleep.
  if (monitorThread_.joinable()) monitorThread_.join();
}

void MarloSystem::MonitorLoop() {
  // The shared reference keeps the watched hub alive while reads run on it, until its reads are
  // stopped.
  std::shared_ptr<HidDevice> watched;
  while (monitorRunning_) {
    // Follow the display hub that is present now: a replugged hub is a new child.
    const auto current = FindDeviceAs<HidDevice>(DeviceType::Audio);
    if (current != watched) {
      // The old hub's timed reads are ended before the new hub is watched.
      if (watched != nullptr) watched->StopInputReads();
      watched = current;
    }
    if (watched == nullptr) {
      SleepMs(kMonitorIdleMs);
      continue;
    }
    std::vector<std::uint8_t> report(kStateReportSize, 0);
    // ReadInputReport returns false for a timeout, a gone device or a report other than 0x71; the
    // loop then checks the flag and the hub again.
    if (!watched->ReadInputReport(&report)) continue;
    // Byte 2 is the hub state. A 0 clears only the state-1 records, while 1 and 2 are recorded.
    // State-2 records leave only by age or through SettleStates.
    switch (report[2]) {
      case 0:
        ClearState(1);
        break;
      case 1:
        RecordState(1);
        break;
      case 2:
        RecordState(2);
        break;
      default:
        break;
    }
  }
  // On exit, the last hub's reads are ended so its read handle closes.
  if (watched != nullptr) watched->StopInputReads();
}

// The first record while no state is active switches the state on and reports the product as
// enumerating, once; later records only append. The callback runs with stateMutex_ held.
void MarloSystem::RecordState(std::uint8_t state) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  stateRecords_.push_back(HubStateRecord{state, NowSeconds()});
  if (!stateActive_) {
    stateActive_ = true;
    const auto callback = stateChangedCallback();
    if (callback) callback(uuid_, device::kEnumerating);
  }
}

void MarloSystem::ClearState(std::uint8_t state) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  ClearStateLocked(state);
}

void MarloSystem::PruneStates(std::int64_t now) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  PruneStatesLocked(now);
}

// Example: records (1, t=100) and (2, t=105), now 112, peripherals removed. 12 ≥ 10 drops the
// first record and the removal drops the second, so the list is empty, the state ends and true
// comes back. Without the removal, the second record keeps the state active.
bool MarloSystem::SettleStates(std::int64_t now, bool peripheralsRemoved) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!stateActive_) return false;
  PruneStatesLocked(now);
  if (!stateRecords_.empty() && peripheralsRemoved) ClearStateLocked(2);
  if (!stateRecords_.empty()) return false;
  stateActive_ = false;
  return true;
}

void MarloSystem::ClearStateLocked(std::uint8_t state) {
  stateRecords_.erase(std::remove_if(stateRecords_.begin(), stateRecords_.end(),
                                     [state](const auto& r) { return r.state == state; }),
                      stateRecords_.end());
}

void MarloSystem::PruneStatesLocked(std::int64_t now) {
  // The age as an unsigned number: a record from the future goes too.
  stateRecords_.erase(
      std::remove_if(stateRecords_.begin(), stateRecords_.end(),
                     [now](const auto& r) {
                       // With now 100 and time 105 the difference is -5, which as unsigned is far
                       // above 10, so the record goes; with now 105 and time 100 it is 5 and the
                       // record stays.
                       return static_cast<std::uint64_t>(now - r.time) >=
                              static_cast<std::uint64_t>(kStateLifetimeSeconds);
                     }),
      stateRecords_.end());
}

// Returns a copy taken under the lock, so the caller gets one consistent snapshot.
std::vector<MarloSystem::HubStateRecord> MarloSystem::stateRecords() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return stateRecords_;
}

}  // namespace corvkest
