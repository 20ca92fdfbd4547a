// The room system's firmware update: only the table hub receives an image; the camera, the
// display hub and the peripherals then take the package's versions on their own and are
// followed until they report them.

#include "devices/marlo_system.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

namespace {

// Per-group time estimates handed to PlanUpdate, in table hub, camera, display hub, peripheral
// order; only the table hub group gets the longer figure.
constexpr double kTableHubSeconds = 660;
constexpr double kDeviceSeconds = 120;
// Poll budget per outdated device: each wait loop sleeps one second per poll, so two outdated
// counts give 240 polls, about four minutes.
constexpr int kPollsPerDevice = 120;
// Progress goes out on every sixth poll, so a 240-poll wait reports at most 40 times.
constexpr int kProgressEveryPolls = 6;
// WaitForDeviceUpdate runs a group's wait at most this many times, stopping at the first kOk.
constexpr int kWaitTries = 2;
constexpr double kFinalSettleSeconds = 10.0;
// Fixed target for the camera EEPROM; unlike the other targets it does not come from the loaded
// image version.
const char kEepromTarget[] = "0.0";

// The progress group a reporting device type belongs to, or -1.
int GroupOf(DeviceType type) {
  // MicPodHub has no case, so its reports land in group -1, while mic pods use the peripheral
  // group.
  switch (type) {
    case DeviceType::TableHub:
      return MarloSystem::kTableHubGroup;
    case DeviceType::Video:
      return MarloSystem::kCameraGroup;
    case DeviceType::Audio:
      return MarloSystem::kDisplayHubGroup;
    case DeviceType::MicPod:
      return MarloSystem::kMicPodGroup;
    default:
      return -1;
  }
}

}  // namespace

// Gives an empty target when no image version is loaded and for types without a case, including
// MicPod and MicPodHub, whose targets their callers read straight from imageVersion_.
std::string MarloSystem::TargetVersion(DeviceType type) const {
  if (imageVersion_ == nullptr) return "";
  switch (type) {
    case DeviceType::Video:
      return imageVersion_->video;
    case DeviceType::Eeprom:
      return kEepromTarget;
    case DeviceType::VideoBle:
      return imageVersion_->video_ble;
    case DeviceType::Audio:
      return imageVersion_->display_hub;
    case DeviceType::AudioBle:
      return imageVersion_->display_hub_ble;
    case DeviceType::TableHub:
      return imageVersion_->table_hub;
    default:
      return "";
  }
}

// Decides from the table hub alone: an update is needed only when its version compares strictly
// older than the image's table hub version, so equal or newer gives false. On any error code
// *needed is left unwritten.
std::int32_t MarloSystem::IsUpdateNeeded(bool* needed) {
  if (needed == nullptr) return result::kInvalidPointer;
  const auto tableHub = FindDevice(DeviceType::TableHub);
  if (tableHub == nullptr) return result::kTableHubNotFound;
  std::int32_t code = LoadImageVersion();
  if (code != result::kOk) return code;
  std::string version;
  code = ReadVersionOf(tableHub, &version);
  if (code != result::kOk) return code;
  *needed = CompareVersions(version, imageVersion_->table_hub) < 0;
  return result::kOk;
}

std::int32_t MarloSystem::FillNeedsUpdate() {
  for (const DeviceType type :
       {DeviceType::Video, DeviceType::Eeprom, DeviceType::VideoBle, DeviceType::Audio,
        DeviceType::AudioBle, DeviceType::MicPod, DeviceType::MicPodHub, DeviceType::TableHub}) {
    // Zeroed first because the peripheral counter below only increments, so counts from an earlier
    // check would otherwise add up.
    needsUpdate_[type] = 0;
  }
  // The peripherals are counted from the display hub's report, after the display hub's own
  // check.
  const auto countPeripherals = [this](const std::shared_ptr<UsbDevice>& child) {
    // Only the display hub child triggers the count; each MicPod entry older than mic_pod and each
    // MicPodHub entry older than splitter adds one, so three pods with two old ones give 2.
    if (child->deviceType() != DeviceType::Audio) return;
    device::SystemInfo scratch;
    // A failed report or a missing image skips the peripherals without failing the whole fill.
    if (GetSystemInfo(&scratch) != result::kOk || imageVersion_ == nullptr) return;
    for (const auto& entry : scratch.devices) {
      if (entry.type == DeviceType::MicPod &&
          CompareVersions(entry.firmwareVersion, imageVersion_->mic_pod) < 0) {
        ++needsUpdate_[DeviceType::MicPod];
      }
      if (entry.type == DeviceType::MicPodHub &&
          CompareVersions(entry.firmwareVersion, imageVersion_->splitter) < 0) {
        ++needsUpdate_[DeviceType::MicPodHub];
      }
    }
  };
  return MarkOutdatedChildren(
      &needsUpdate_, [this](DeviceType type) { return TargetVersion(type); }, countPeripherals);
}

// Resets all progress groups, then stops with kSystemUpToDate when the table hub is not behind;
// otherwise it counts outdated devices and plans the four groups, returning kNoTaskToPerform when
// PlanUpdate plans nothing.
std::int32_t MarloSystem::CheckForUpdate() {
  ResetProgress(groups_.data(), groups_.size());
  bool needed = false;
  std::int32_t code = IsUpdateNeeded(&needed);
  if (code != result::kOk) return code;
  if (!needed) return result::kSystemUpToDate;
  code = FillNeedsUpdate();
  if (code != result::kOk) return code;

  auto& n = needsUpdate_;
  // Entries follow the order table hub, camera, display hub, peripherals, the same order as
  // seconds below; an Eeprom count is filled but added to no group.
  const int counted[kGroups] = {
      n[DeviceType::TableHub],
      n[DeviceType::Video] + n[DeviceType::VideoBle],
      n[DeviceType::Audio] + n[DeviceType::AudioBle],
      n[DeviceType::MicPod] + n[DeviceType::MicPodHub],
  };
  const double seconds[kGroups] = {kTableHubSeconds, kDeviceSeconds, kDeviceSeconds,
                                   kDeviceSeconds};
  if (!PlanUpdate(groups_.data(), groups_.size(), counted, seconds)) {
    return result::kNoTaskToPerform;
  }
  return result::kOk;
}

void MarloSystem::ReportProgress(DeviceType type, const device::DeviceInfo& info, int percent) {
  // Each group reports as one type and has one target; the peripherals report without an id.
  const int g = GroupOf(type);
  // Mic pods take mic_pod directly since TargetVersion has no MicPod case; a type in group -1
  // keeps an empty target.
  std::string target;
  if (type == DeviceType::MicPod) {
    target = imageVersion_ == nullptr ? "" : imageVersion_->mic_pod;
  } else if (g >= 0) {
    target = TargetVersion(type);
  }
  const bool peripheral = type == DeviceType::MicPod || type == DeviceType::MicPodHub;
  AdvanceProgress(groups_.data(), groups_.size(), g, percent, peripheral ? "" : info.id, target);
}

// The atomic swap lets only one update run; a concurrent call returns kDeviceIsUpdating without
// notifying. Every later exit goes through finish or the final NotifyFinished, so listeners hear
// one result per started run.
std::int32_t MarloSystem::UpdateFirmware() {
  bool idle = false;
  if (!updating_.compare_exchange_strong(idle, true)) return result::kDeviceIsUpdating;
  const auto finish = [this](std::int32_t code) {
    NotifyFinished(code);
    return code;
  };
  std::int32_t code = LoadImageVersion();
  if (code != result::kOk) return finish(code);
  code = CheckForUpdate();
  if (code != result::kOk) return finish(code);

  // The callback gets the product uuid, the installed package version read just before and the
  // image's system version; the read's result code is not checked.
  if (updateStartedCallback_) {
    device::SystemInfo scratch;
    GetSystemInfo(&scratch);
    updateStartedCallback_(uuid_, scratch.firmwareVersion, imageVersion_->system_version);
  }
  WriteLogSink("Updating tablehub...", 1);
  const auto tableHub = FindDevice(DeviceType::TableHub);
  if (tableHub == nullptr) return finish(result::kTableHubNotFound);
  // Only the table hub receives the image; it is closed right after the transfer whatever the
  // result, before the code is checked.
  code = tableHub->Open();
  if (code != result::kOk) return finish(code);
  // Zero percent marks the table hub group as started before the long transfer.
  ReportProgress(DeviceType::TableHub, tableHub->GetDeviceInfo(), 0);
  code = tableHub->UpdateFirmware(imageProvider_);
  tableHub->Close();
  if (code != result::kOk) return finish(code);
  WriteLogSink("Completed updating tablehub.", 1);

  // group selects the wait in WaitForDeviceUpdate and must match its case labels; progressGroup
  // indexes groups_ so groups planned with no share can be skipped.
  struct Wait {
    int group;
    int progressGroup;
    const char* start;
    const char* end;
  };
  static const Wait kWaits[] = {
      {1, kCameraGroup, "Checking camera update progress...", "Completed checking camera progress."},
      {5, kDisplayHubGroup, "Checking tvhub progress...", "Completed checking tvhub progress."},
      {9, kMicPodGroup, "Checking micpods and splitters progress...",
       "Completed checking micpods and splitters progress."},
  };
  for (const Wait& wait : kWaits) {
    // A group with zero planned share had nothing outdated, so its wait is skipped.
    if (groups_[wait.progressGroup].share == 0) continue;
    WriteLogSink(wait.start, 1);
    code = WaitForDeviceUpdate(wait.group);
    if (code != result::kOk) return finish(code);
    WriteLogSink(wait.end, 1);
  }
  // Pause before the single success notification; the log line always prints error 0.
  SleepSeconds(kFinalSettleSeconds);
  NotifyFinished(result::kOk);
  WriteLogSink("Completed firmware update with error " + std::to_string(result::kOk), 1);
  return result::kOk;
}

// Each try runs the group's whole wait and the last try's code is returned; an unknown group
// returns kOk at once.
std::int32_t MarloSystem::WaitForDeviceUpdate(int group) {
  std::int32_t code = result::kOk;
  for (int attempt = 0; attempt < kWaitTries; ++attempt) {
    switch (group) {
      case 1:
        code = WaitForCameraUpdate();
        break;
      case 5:
        code = WaitForDisplayHubUpdate();
        break;
      case 9:
        code = WaitForMicPodUpdate();
        break;
      default:
        return result::kOk;
    }
    if (code == result::kOk) break;
  }
  return code;
}

// The budget also counts the display hub's outdated devices: Video 1, VideoBle 1 and Audio 1 give
// 3 × 120 = 360 polls. With needBoth false, success needs only Video at its target.
std::int32_t MarloSystem::WaitForCameraUpdate() {
  auto& n = needsUpdate_;
  const int polls = (n[DeviceType::Video] + n[DeviceType::VideoBle] + n[DeviceType::Audio] +
                     n[DeviceType::AudioBle]) *
                    kPollsPerDevice;
  return WaitForPairUpdate(DeviceType::Video, TargetVersion(DeviceType::Video),
                           DeviceType::VideoBle, TargetVersion(DeviceType::VideoBle), polls, true,
                           false);
}

// The budget covers only the display hub pair; with needBoth true both Audio and AudioBle must
// reach their targets, and progress never reaches 100 inside the loop.
std::int32_t MarloSystem::WaitForDisplayHubUpdate() {
  auto& n = needsUpdate_;
  const int polls = (n[DeviceType::Audio] + n[DeviceType::AudioBle]) * kPollsPerDevice;
  return WaitForPairUpdate(DeviceType::Audio, TargetVersion(DeviceType::Audio),
                           DeviceType::AudioBle, TargetVersion(DeviceType::AudioBle), polls,
                           false, true);
}

// Each poll opens, reads and closes every still-pending part, clearing it only on an exact version
// match, then sleeps a second. Progress is i × 100 / polls, so with 240 polls the sixth poll
// reports 2, and the last reports 100 only when progressAt100 is set.
std::int32_t MarloSystem::WaitForPairUpdate(DeviceType first, const std::string& firstTarget,
                                            DeviceType second, const std::string& secondTarget,
                                            int polls, bool progressAt100, bool needBoth) {
  const auto firstPart = FindDevice(first);
  const auto secondPart = FindDevice(second);
  if (firstPart == nullptr || secondPart == nullptr) return result::kDeviceNotFound;
  // A part with a zero count starts cleared and is never opened; with both zero the loop ends at
  // once and 100 is reported.
  bool firstPending = needsUpdate_[first] != 0;
  bool secondPending = needsUpdate_[second] != 0;
  std::int32_t status = result::kOk;
  // Reads the part's version; clears pending once it equals the target.
  const auto check = [&status](const std::shared_ptr<UsbDevice>& part, const std::string& target,
                               bool* pending) {
    status = part->Open();
    if (status == result::kOk) {
      std::string version;
      status = part->GetVersion(&version);
      if (status == result::kOk && CompareVersions(version, target) == 0) *pending = false;
    }
    part->Close();
  };
  for (int i = 1; i <= polls; ++i) {
    if (!firstPending && !secondPending) break;
    if (firstPending) check(firstPart, firstTarget, &firstPending);
    if (secondPending) check(secondPart, secondTarget, &secondPending);
    SleepSeconds(1.0);
    const int p = i * 100 / polls;
    if (i % kProgressEveryPolls == 0 && (progressAt100 || p != 100)) {
      ReportProgress(first, firstPart->GetDeviceInfo(), p);
    }
  }
  // The first part must always finish; the second matters only when needBoth is set.
  if (!firstPending && (!needBoth || !secondPending)) {
    ReportProgress(first, firstPart->GetDeviceInfo(), 100);
    return result::kOk;
  }
  return status;
}

// Polls the display hub's report once a second; a failed read still uses up a poll and skips that
// poll's progress check.
std::int32_t MarloSystem::WaitForMicPodUpdate() {
  auto& n = needsUpdate_;
  const int count = n[DeviceType::MicPod] + n[DeviceType::MicPodHub];
  const int polls = count * kPollsPerDevice;
  bool podsPending = n[DeviceType::MicPod] != 0;
  bool hubsPending = n[DeviceType::MicPodHub] != 0;
  const std::string podTarget = imageVersion_ == nullptr ? "" : imageVersion_->mic_pod;
  const std::string hubTarget = imageVersion_ == nullptr ? "" : imageVersion_->splitter;
  const device::DeviceInfo none;
  std::int32_t status = result::kOk;
  for (int i = 0; i < polls;) {
    if (!podsPending && !hubsPending) break;
    device::SystemInfo scratch;
    status = ReadDisplayHubReport(&scratch);
    if (status != result::kOk) {
      SleepSeconds(1.0);
      ++i;
      continue;
    }
    int pods = 0, hubs = 0, oldPods = 0, oldHubs = 0, podProgress = 0, hubProgress = 0;
    for (const auto& entry : scratch.devices) {
      if (entry.type == DeviceType::MicPod) {
        ++pods;
        // The test is for inequality, so a version newer than the target also counts as old.
        if (CompareVersions(entry.firmwareVersion, podTarget) != 0) {
          ++oldPods;
          podProgress += entry.updateProgress;
        }
      } else if (entry.type == DeviceType::MicPodHub) {
        ++hubs;
        if (CompareVersions(entry.firmwareVersion, hubTarget) != 0) {
          ++oldHubs;
          hubProgress += entry.updateProgress;
        }
      }
    }
    // Pending clears only on a report that lists at least one device of the type with none old; a
    // report without that type leaves it pending.
    if (podsPending && pods > 0) podsPending = oldPods > 0;
    if (hubsPending && hubs > 0) hubsPending = oldHubs > 0;
    SleepSeconds(1.0);
    ++i;
    if (i % kProgressEveryPolls == 0) {
      // Averages the old entries' own progress over the count from the check: with count 3 and old
      // entries at 40 and 20, p is 20; zero is not reported.
      const int p = (podProgress + hubProgress) / count;
      if (p != 0) ReportProgress(DeviceType::MicPod, none, p);
    }
  }
  // With count 0 the loop never runs, both flags start false and 100 is reported.
  if (!podsPending && !hubsPending) {
    ReportProgress(DeviceType::MicPod, none, 100);
    return result::kOk;
  }
  return status;
}

}  // namespace corvkest
