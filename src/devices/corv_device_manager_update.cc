// The device manager's firmware updates, their notices, re-enumeration and the periodic check.
#include <algorithm>
#include <utility>

#include "devices/composite_device.h"
#include "devices/corv_device_manager.h"
#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/marlo_system.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

namespace {

constexpr int kTickMs = 200;
constexpr int kRefreshAfterMs = 4000;
constexpr int kBatchDelayMs = 2500;

}  // namespace

void CorvDeviceManager::UpdateAllFirmware(std::map<std::string, std::string>* versions,
                                          std::map<std::string, std::int32_t>* errors) {
  // Replaced task futures wait for their task when destroyed: after the lock is released.
  std::vector<std::future<int>> retired;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& product : CopyProducts()) {
    std::string version;
    const std::int32_t code = StartFirmwareUpdate(product, &version, &retired);
    if (code != result::kOk) {
      if (errors != nullptr) (*errors)[product->GetUuid()] = code;
    } else if (versions != nullptr) {
      (*versions)[product->GetUuid()] = version;
    }
  }
}

std::int32_t CorvDeviceManager::UpdateFirmwareByProductId(const std::string& uuid,
                                                          std::string* version) {
  std::vector<std::future<int>> retired;
  std::lock_guard<std::mutex> lock(mutex_);
  const ProductPtr product = FindCompositeDevice(uuid);
  if (product == nullptr) return result::kDeviceNotFound;
  std::string target;
  const std::int32_t code = StartFirmwareUpdate(product, &target, &retired);
  if (version != nullptr) *version = target;
  return code;
}

std::int32_t CorvDeviceManager::StartFirmwareUpdate(const ProductPtr& product,
                                                    std::string* version,
                                                    std::vector<std::future<int>>* retired) {
  if (product == nullptr) return result::kDeviceNotFound;
  const std::string uuid = product->GetUuid();
  const std::string key = ToLower(uuid);
  {
    // An order stands from here until its task has posted its finished notice.
    std::lock_guard<std::mutex> lock(updatingMutex_);
    if (IsUpdatingLocked(uuid, 0) || orderedProducts_.count(key) != 0 || stopping_) {
      return result::kDeviceIsUpdating;
    }
    orderedProducts_.insert(key);
  }
  std::string path;  // the version file, from here on the task's
  auto refuse = [&](std::int32_t code) {
    ReleaseFile(path);
    std::lock_guard<std::mutex> lock(updatingMutex_);
    orderedProducts_.erase(key);
    return code;
  };
  if (!requestVersionFileCallback_) return refuse(result::kVersionFileCallbackNotSet);
  bool needed = false;
  const std::int32_t code = RefreshLatestFirmware(product, &path, &needed);
  if (code != result::kOk) return refuse(code);
  if (!needed) return refuse(result::kSystemUpToDate);
  if (!requestFirmwarePayloadFileCallback_) return refuse(result::kPayloadFileCallbackNotSet);
  product->SetVersionFilePath(path);
  std::string target;
  product->GetPackageVersion(&target);
  if (version != nullptr) *version = target;
  std::lock_guard<std::mutex> lock(updatingMutex_);
  std::future<int>& slot = updateTasks_[key];
  if (slot.valid()) retired->push_back(std::move(slot));
  // The task finds the product itself: a finished task's future must not keep a product that
  // re-enumeration has dropped (and its monitor) alive.
  slot = std::async(std::launch::async,
                    [this, uuid, target, path] { return UpdateDevice(uuid, target, path); });
  return result::kOk;
}

int CorvDeviceManager::UpdateDevice(const std::string& uuid, const std::string& target,
                                    const std::string& versionFilePath) {
  ProductPtr product;
  std::int32_t refused = result::kOk;
  std::string current;
  {
    // Queries of the product end before the task uses it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsUpdating(uuid)) {
      refused = result::kDeviceIsUpdating;
    } else if ((product = FindCompositeDevice(uuid)) == nullptr) {
      refused = result::kDeviceNotFound;
    } else {
      product->GetCurrentPackageVersion(&current);
    }
  }
  NotifyUpdateStarted(uuid, current, target);
  std::string folder;
  // The update's end: its finished notice, then, once that has read the version file, the
  // release of the files the update used.
  const auto finish = [&](std::int32_t code) {
    FinishUpdate(uuid, code);
    dispatchQueue_.Dispatch([this, versionFilePath, folder] {
      ReleaseFile(folder);
      ReleaseFile(versionFilePath);
    });
  };
  if (refused != result::kOk) {
    finish(refused);
    return refused;
  }
  const int fetched = requestFirmwarePayloadFileCallback_
                          ? requestFirmwarePayloadFileCallback_(product->kind(), &folder)
                          : result::kPayloadFileCallbackNotSet;
  if (fetched != result::kOk) {
    finish(fetched);
    return fetched;
  }
  const bool roomSystem = product->kind() == ConferenceDeviceType::Marlo;
  if (roomSystem) StopPeriodicCheck();
  product->StopMonitor();
  // Every interface below the product's key device is the product's while it is updated, also
  // one the product does not hold (a camera's composite device): what its resets announce is
  // not queued.
  std::vector<std::string> below;
  {
    device::DeviceInfo key;
    key.vid = kCorvalenVendorId;
    key.path = uuid;
    key.id = ToLower(uuid);
    std::vector<device::DeviceInfo> children;
    GetChildren(key, &children);
    for (const auto& child : children) below.push_back(child.id);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (product->imageProvider() != nullptr) {
      product->imageProvider()->SetPackageFolder(folder);
      product->imageProvider()->SetVersionFilePath(versionFilePath);
    }
    std::vector<std::string> ids;
    for (const auto& device : product->GetDevices()) ids.push_back(device->GetDeviceInfo().id);
    std::lock_guard<std::mutex> updatingLock(updatingMutex_);
    updatingProducts_.push_back(uuid);
    updatingDeviceIds_[ToLower(uuid)] = std::move(ids);
    updatingInterfaceIds_[ToLower(uuid)] = std::move(below);
    inUpdateFirmware_.insert(ToLower(uuid));
  }
  WriteLogSink("Updating device " + uuid, 1);
  product->DisableTdeMode();
  const std::int32_t code = product->UpdateFirmware();
  // The product's finished notice waits until the outcome is recorded on the product and its
  // watchers run again, so that the core's re-enumeration finds it at rest.
  product->SetLastUpdateTime(NowSeconds(), code == result::kOk);
  if (roomSystem) StartPeriodicCheck();
  if (FindListedProduct(uuid) != nullptr) product->StartMonitor();
  std::int32_t finished = code;
  {
    std::lock_guard<std::mutex> lock(updatingMutex_);
    inUpdateFirmware_.erase(ToLower(uuid));
    auto it = deferredFinish_.find(ToLower(uuid));
    if (it != deferredFinish_.end()) {
      finished = it->second;
      deferredFinish_.erase(it);
    }
  }
  finish(finished);
  return code;
}

void CorvDeviceManager::NotifyUpdateStarted(const std::string& uuid, const std::string& current,
                                            const std::string& target) {
  if (!firmwareUpdateStartedCallback_) return;
  dispatchQueue_.Dispatch([this, uuid, current, target] {
    firmwareUpdateStartedCallback_(uuid, current, target);
  });
}

void CorvDeviceManager::NotifyUpdateFinished(const std::string& uuid, std::int32_t error) {
  {
    std::lock_guard<std::mutex> lock(updatingMutex_);
    const std::string key = ToLower(uuid);
    if (inUpdateFirmware_.count(key) != 0) {
      // Posted by the update task once the product is at rest again.
      deferredFinish_.emplace(key, error);
      return;
    }
  }
  FinishUpdate(uuid, error);
}

void CorvDeviceManager::FinishUpdate(const std::string& uuid, std::int32_t error) {
  {
    std::lock_guard<std::mutex> lock(updatingMutex_);
    updatingProducts_.erase(
        std::remove_if(updatingProducts_.begin(), updatingProducts_.end(),
                       [&](const std::string& u) { return StringEquals(u, uuid, true); }),
        updatingProducts_.end());
    for (auto it = updateProgress_.begin(); it != updateProgress_.end();) {
      it = StringEquals(it->first, uuid, true) ? updateProgress_.erase(it) : std::next(it);
    }
    orderedProducts_.erase(ToLower(uuid));
    updatingDeviceIds_.erase(ToLower(uuid));
    updatingInterfaceIds_.erase(ToLower(uuid));
  }
  if (!firmwareUpdateFinishedCallback_) return;
  dispatchQueue_.Dispatch([this, uuid, error] {
    if (error != result::kOk) {
      firmwareUpdateFinishedCallback_(uuid, "", error);
      return;
    }
    std::int32_t code = result::kDeviceNotFound;
    std::string version;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const ProductPtr product = FindCompositeDevice(uuid)) {
        code = result::kOk;
        if (product->LoadImageVersion() == result::kOk && product->imageVersion() != nullptr) {
          version = product->imageVersion()->system_version;
        }
      }
    }
    firmwareUpdateFinishedCallback_(uuid, version, code);
  });
}

void CorvDeviceManager::OnUpdateProgress(const device::CompFirmwareUpdateState& state) {
  {
    // Recorded as it is posted: the finished notice, posted later, always erases it.
    std::lock_guard<std::mutex> lock(updatingMutex_);
    updateProgress_[state.productUuid] = state;
  }
  if (!firmwareUpdateProgressCallback_) return;
  dispatchQueue_.Dispatch([this, state] { firmwareUpdateProgressCallback_(state); });
}

void CorvDeviceManager::OnDeviceStateChanged(const std::string& uuid,
                                             device::DeviceState state) {
  if (deviceStateChangedCallback_) deviceStateChangedCallback_(uuid, state);
}

void CorvDeviceManager::WaitForUpdateTasks() {
  std::map<std::string, std::future<int>> tasks;
  {
    std::lock_guard<std::mutex> lock(updatingMutex_);
    tasks.swap(updateTasks_);
  }
  for (auto& task : tasks) {
    if (task.second.valid()) task.second.wait();
  }
}

void CorvDeviceManager::DrainDispatchQueue() {
  std::promise<void> drained;
  std::future<void> done = drained.get_future();
  dispatchQueue_.Dispatch([&drained] { drained.set_value(); });
  done.wait();
}

// Periodic check.

void CorvDeviceManager::StartPeriodicCheck() {
  std::lock_guard<std::mutex> lock(periodicMutex_);
  if (stopping_ || periodicThread_.joinable()) return;
  running_ = true;
  periodicThread_ = std::thread([this] { PeriodicCheck(); });
}

void CorvDeviceManager::StopPeriodicCheck() {
  std::lock_guard<std::mutex> lock(periodicMutex_);
  running_ = false;
  if (periodicThread_.joinable()) periodicThread_.join();
}

void CorvDeviceManager::PeriodicCheck() {
  for (;;) {
    int counter = 0;
    std::uint64_t seen = activity_.load();
    while (running_) {
      if (busy_ > 0 || activity_.load() != seen) {
        // A batch or a configuration write restarts the count.
        seen = activity_.load();
        counter = 0;
        SleepMs(kTickMs);
        continue;
      }
      if (counter >= kRefreshAfterMs) break;
      SleepMs(kTickMs);
      counter += kTickMs;
    }
    if (!running_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& product : CopyProducts()) {
      if (!running_) break;
      if (IsUpdating(product->GetUuid())) continue;
      device::SystemInfo info;
      device::SystemInfo removed;
      device::SystemInfo added;
      if (product->RefreshSystemInfo(&info, &removed, &added) != result::kOk) continue;
      CheckProductConfiguration(product, false, true);
      ReportChildChanges(product, removed, added);
      ReportStateChange(product, removed);
    }
  }
}

void CorvDeviceManager::ReportChildChanges(const ProductPtr& product,
                                           const device::SystemInfo& removed,
                                           const device::SystemInfo& added) {
  if (removed.kind != ConferenceDeviceType::Marlo) return;
  auto split = [](const device::SystemInfo& from, device::SystemInfo* pods,
                  device::SystemInfo* speakers) {
    *pods = from;
    *speakers = from;
    pods->devices.clear();
    speakers->devices.clear();
    for (const auto& entry : from.devices) {
      if (entry.type == DeviceType::MicPod || entry.type == DeviceType::MicPodHub) {
        pods->devices.push_back(entry);
      } else if (entry.type == DeviceType::LeftSpeaker || entry.type == DeviceType::RightSpeaker) {
        speakers->devices.push_back(entry);
      }
    }
  };
  device::SystemInfo addedPods;
  device::SystemInfo addedSpeakers;
  device::SystemInfo removedPods;
  device::SystemInfo removedSpeakers;
  split(added, &addedPods, &addedSpeakers);
  split(removed, &removedPods, &removedSpeakers);
  if (usbDeviceAddedCallback_ && !addedPods.devices.empty()) {
    usbDeviceAddedCallback_(result::kOk, addedPods);
  }
  if (usbDeviceRemovedCallback_ && !removedPods.devices.empty()) {
    usbDeviceRemovedCallback_(removedPods);
  }
  const std::string hubId = product->GetDisplayHubId();
  if (childDevicesAddedCallback_ && !addedSpeakers.devices.empty()) {
    childDevicesAddedCallback_(product->GetUuid(), hubId, addedSpeakers);
  }
  if (childDevicesRemovedCallback_ && !removedSpeakers.devices.empty()) {
    childDevicesRemovedCallback_(product->GetUuid(), hubId, removedSpeakers);
  }
}

void CorvDeviceManager::ReportStateChange(const ProductPtr& product,
                                          const device::SystemInfo& removed) {
  if (product->kind() != ConferenceDeviceType::Marlo) return;
  const auto room = std::dynamic_pointer_cast<MarloSystem>(product);
  if (room == nullptr || !room->stateActive()) return;
  // Old hub states go, and with peripherals gone those of state 2 too; the product is online
  // again once none is left.
  if (room->SettleStates(NowSeconds(), !removed.devices.empty()) &&
      deviceStateChangedCallback_) {
    deviceStateChangedCallback_(product->GetUuid(), device::kOnline);
  }
}

void CorvDeviceManager::ReEnumerateCompositeDevice(const std::string& uuid) {
  WriteLogSink("ReEnumerateCompositeDevice: Removing composite device.\n", 1);
  // One hold of the batch lock from the drop to the queueing: a batch that is adding the
  // product ends first, so the product dropped here is the one it added; and no batch runs
  // between the drop and the queueing to report the product gone before it is built again.
  std::lock_guard<std::mutex> pnpLock(pnpMutex_);
  ProductPtr product;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    product = FindCompositeDevice(uuid);
    if (product != nullptr) {
      for (const auto& device : product->GetDevices()) device->Close();
      WriteLogSink("CorvDeviceManager::ReEnumerateCompositeDevice - Removing composite device " +
                       uuid,
                   2);
      EraseProduct(uuid);
    }
  }
  const bool known = product != nullptr;
  product.reset();
  WriteLogSink("ReEnumerateCompositeDevice: Re-enumerating composite device.\n", 1);
  std::vector<device::DeviceInfo> present;
  if (!EnumerateDevices(&present, true)) {
    WriteLogSink("ReEnumerateCompositeDevice: error enumerating.", 1);
  }
  // The product is reported gone when the batch that follows does not bring it back.
  if (known) reEnumerated_.insert(ToLower(uuid));
  for (const auto& info : present) {
    if (auto event = MakeEvent(true, info)) pnpEvents_.push_back(std::move(event));
  }
  pnpProvider_->ArmTimer(kBatchDelayMs);
}

}  // namespace corvkest
