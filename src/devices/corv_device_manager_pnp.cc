// The device manager's plug-and-play half: arrivals and removals are queued and handled in one
// batch 2,500 ms after the latest event; key devices create products, other devices join them.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "devices/audio_device.h"
#include "devices/composite_device.h"
#include "devices/corv_device_manager.h"
#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/marlo_system.h"
#include "devices/result_codes.h"
#include "devices/table_hub_device.h"
#include "devices/tamrock_system.h"
#include "devices/utilities.h"
#include "devices/video_device.h"

namespace corvkest {

namespace {

// Each queued event re-arms the timer with this delay, so a batch runs only after events have
// stopped arriving for this long.
constexpr int kBatchDelayMs = 2500;
// A path containing this prefix is a camera's HID interface; IsZandorCamera and AddTamrockSystem
// both turn such paths away before looking at ancestors.
constexpr const char kHidPathPrefix[] = "\\\\?\\hid#";

// OnPnpTimer uses this to order each batch, with key devices first. The keys are the four Tamrock
// ids and both Marlo system ids; the Marlo companion id is not a key.
bool IsKeyDeviceId(std::uint16_t pid) {
  switch (pid) {
    case kTamrockSystemProductId1:
    case kTamrockSystemProductId2:
    case kTamrockSystemProductId3:
    case kTamrockSystemProductId4:
    case kMarloSystemProductId:
    case kMarloSystemAltProductId:
      return true;
    default:
      return false;
  }
}

// The record of the first interface, in enumeration order, of the device node behind info
// among the present interfaces: a node that presents a hub and a USB-device interface is one
// device, known by the first.
device::DeviceInfo FirstInterfaceOfNode(const device::DeviceInfo& info,
                                        const std::vector<device::DeviceInfo>& present) {
  // An event built by MakeEvent carries only vid, pid, path and id. When no devInst is set, the
  // node is found by matching the path against the present listing.
  std::uint64_t node = info.devInst;
  if (node == 0) {
    for (const auto& entry : present) {
      if (StringEquals(entry.path, info.path, true)) {
        node = entry.devInst;
        break;
      }
    }
  }
  // A device missing from the listing, for example one that has left already, keeps its own record
  // with devInst still zero. AddSystem treats that as no key.
  if (node == 0) return info;
  // A node that lists its hub interface before its USB-device interface maps both interfaces to
  // the hub record. OnPnpTimer's handled set then adds that node once.
  for (const auto& entry : present) {
    if (entry.devInst == node) return entry;
  }
  return info;
}

}  // namespace

// The real record is never opened. A marked copy is opened and closed, and only the video case
// writes back into info. Audio succeeds when Open succeeded, and Close is called either way. A
// table hub is accepted without opening, and any other type fails.
bool ProbeDevice(DeviceType type, device::DeviceInfo* info) {
  device::DeviceInfo copy = *info;
  // Only the copy gets the marker, so the record that AddUsbDevice later hands to the product does
  // not carry it.
  copy.probeMarker = device::kProbeMarker;
  switch (type) {
    case DeviceType::Video: {
      auto video = std::make_unique<VideoDevice>(copy);
      if (video->Open() != result::kOk) return false;
      video->Close();
      // Parent fields that are already set are kept as they are.
      if (info->parentInstanceId.empty()) {
        std::vector<device::DeviceInfo> ancestors;
        GetAncestorDevices(*info, &ancestors);
        for (const auto& ancestor : ancestors) {
          // Ancestors with pid 0, or with the device's own pid, are skipped. The first remaining
          // ancestor becomes the parent.
          if (ancestor.pid != 0 && ancestor.pid != info->pid) {
            info->parentPath = ancestor.path;
            info->parentInstanceId = ancestor.instanceId;
            info->parentPid = static_cast<std::int16_t>(ancestor.pid);
            info->parentVid = static_cast<std::int16_t>(ancestor.vid);
            break;
          }
        }
      }
      return true;
    }
    case DeviceType::Audio: {
      auto audio = std::make_unique<AudioDevice>(copy);
      const bool opened = audio->Open() == result::kOk;
      audio->Close();
      return opened;
    }
    case DeviceType::TableHub:
      return true;
    default:
      return false;
  }
}

// A camera is a room system's part when it has a Corvalen ancestor with a Marlo system, companion
// or alt id. AddSupportDevice then adds it as a video part instead of building a Tamrock product
// around it. The result is false when the ancestors cannot be fetched.
bool IsZandorCamera(const device::DeviceInfo& info) {
  if (StringContains(info.path, kHidPathPrefix, false)) {
    WriteLogSink("IsZandorCamera - camera hid device. Skipping " + info.path, 1);
    return false;
  }
  std::vector<device::DeviceInfo> ancestors;
  if (!GetAncestorsWithRetry(info, &ancestors)) return false;
  for (const auto& ancestor : ancestors) {
    if (ancestor.vid != kCorvalenVendorId) continue;
    if (ancestor.pid == kMarloSystemProductId || ancestor.pid == kMarloCompanionProductId ||
        ancestor.pid == kMarloSystemAltProductId) {
      return true;
    }
  }
  return false;
}

void CorvDeviceManager::OnDeviceArrival(const device::DeviceInfo& info) {
  QueueEvent(true, info);
}

void CorvDeviceManager::OnDeviceRemoval(const device::DeviceInfo& info) {
  QueueEvent(false, info);
}

// An event that MakeEvent drops is not queued and does not re-arm the timer. An accepted event is
// queued, and the timer re-armed, under pnpMutex_.
void CorvDeviceManager::QueueEvent(bool arrival, const device::DeviceInfo& info) {
  auto event = MakeEvent(arrival, info);
  if (event == nullptr) return;
  std::lock_guard<std::mutex> lock(pnpMutex_);
  pnpEvents_.push_back(std::move(event));
  pnpProvider_->ArmTimer(kBatchDelayMs);
}

// Returns null for another vendor or for a device under firmware update. Otherwise only vid, pid,
// path and id are copied into the event, and its other fields are left unset from info.
std::shared_ptr<device::PnpEventInfo> CorvDeviceManager::MakeEvent(
    bool arrival, const device::DeviceInfo& info) {
  if (info.vid != kCorvalenVendorId) return nullptr;
  // The path and the decimal pid are joined with no separator, only for the log.
  const std::string text = info.path + std::to_string(info.pid);
  WriteLogSink((arrival ? ">Arrival " : ">Removal ") + text, 1);
  if (IsUpdating(info.id, info.pid)) {
    WriteLogSink(" >Ingored this device because it runnning fwu: " + text, 1);
    return nullptr;
  }
  auto event = std::make_shared<device::PnpEventInfo>();
  event->arrival = arrival;
  event->info.vid = info.vid;
  event->info.pid = info.pid;
  event->info.path = info.path;
  event->info.id = info.id;
  return event;
}

// busy_ stays raised while the batch runs, and activity_ is bumped afterwards; the periodic check
// restarts its wait on either. The batch runs entirely under pnpMutex_, so events queued meanwhile
// wait for the next timer.
void CorvDeviceManager::OnPnpTimer() {
  ++busy_;
  {
    std::lock_guard<std::mutex> lock(pnpMutex_);
    // The batch's net effect, per device: its removal when it left at any point, its arrival
    // when it is there at the end. A device that came and went is only removed (a removal of a
    // device never listed changes nothing); one that went and came back is removed, then added
    // anew, as its handles are gone.
    struct NetEvent {
      std::shared_ptr<device::PnpEventInfo> removal;
      std::shared_ptr<device::PnpEventInfo> arrival;
    };
    std::vector<NetEvent> net;
    // Ids are lowercased, so events whose ids differ only in case share one entry.
    std::map<std::string, std::size_t> slotOf;  // device id -> its entry in net
    while (!pnpEvents_.empty()) {
      auto event = std::move(pnpEvents_.front());
      pnpEvents_.pop_front();
      // Events from another vendor are dropped here without taking a slot.
      if (event->info.vid != kCorvalenVendorId) continue;
      // A repeated id keeps its first slot, and a new id appends an empty entry. For example,
      // arrival A, removal A, arrival A leaves a removal and an arrival: A is removed and then
      // added anew.
      const auto slot = slotOf.emplace(ToLower(event->info.id), net.size());
      if (slot.second) net.emplace_back();
      NetEvent& entry = net[slot.first->second];
      if (event->arrival) {
        entry.arrival = std::move(event);
      } else {
        entry.removal = std::move(event);
        // Clearing the arrival lets a later removal cancel an earlier arrival in the same batch.
        entry.arrival = nullptr;
      }
    }
    // Every removal comes before every arrival, so that no removal takes away a product or a
    // part that came back; key devices go first in each, so that parts find their product.
    std::vector<std::shared_ptr<device::PnpEventInfo>> removals;
    std::vector<std::shared_ptr<device::PnpEventInfo>> arrivals;
    // Two passes over the entries, keys first. Within each pass the order is the order in which
    // ids were first seen. A part P seen before its key K still has K's removal and arrival
    // handled first.
    for (const bool key : {true, false}) {
      for (const auto& entry : net) {
        // Every entry holds at least one event, so any is never null. The pid comes from the
        // removal when there is one.
        const auto& any = entry.removal != nullptr ? entry.removal : entry.arrival;
        if (IsKeyDeviceId(any->info.pid) != key) continue;
        if (entry.removal != nullptr) removals.push_back(entry.removal);
        if (entry.arrival != nullptr) arrivals.push_back(entry.arrival);
      }
    }
    // The set is cleared before and after the batch, so AddTamrockSystem's once-per-key rule
    // covers a single batch only.
    batchProducts_.clear();
    // Removals run before the present listing is read, so the listing reflects what stayed.
    for (const auto& event : removals) RemoveDevice(event->info);
    // A node's further interfaces are the device its first one brought.
    std::vector<device::DeviceInfo> present;
    EnumerateDevices(&present, true);
    std::set<std::string> handled;  // ids of the nodes handled in this batch
    for (const auto& event : arrivals) {
      // Each arrival is mapped to the first interface of its node before it is added.
      const device::DeviceInfo device = FirstInterfaceOfNode(event->info, present);
      // A further interface of a node already handled in this batch is skipped; ids are compared
      // in lowercase.
      if (!handled.insert(ToLower(device.id)).second) continue;
      AddSupportDevice(device);
    }
    batchProducts_.clear();
    // A product dropped by ReEnumerateCompositeDevice and not rebuilt by this batch's arrivals is
    // reported removed here, after the arrivals have run.
    ReportRemovedAfterReEnumeration();
  }
  // The list is printed after pnpMutex_ is released, under mutex_.
  PrintDeviceList();
  activity_.fetch_add(1);
  --busy_;
}

void CorvDeviceManager::PrintDeviceList() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& product : CopyProducts()) {
    WriteLogSink("Composite " + product->GetUuid(), 2);
    for (const auto& id : DeviceIdsOf(product)) WriteLogSink("  Usb " + id, 2);
  }
}

// While a product is updating, returns the ids recorded when its update began, looked up by
// lowercase uuid. Otherwise returns the ids of its current devices.
std::vector<std::string> CorvDeviceManager::DeviceIdsOf(const ProductPtr& product) const {
  {
    std::lock_guard<std::mutex> lock(updatingMutex_);
    const auto ids = updatingDeviceIds_.find(ToLower(product->GetUuid()));
    if (ids != updatingDeviceIds_.end()) return ids->second;
  }
  std::vector<std::string> ids;
  for (const auto& device : product->GetDevices()) ids.push_back(device->GetDeviceInfo().id);
  return ids;
}

// The swap empties reEnumerated_ in one step. Uuids whose product came back stay silent, and each
// other uuid gets the removal callback.
void CorvDeviceManager::ReportRemovedAfterReEnumeration() {
  std::set<std::string> uuids;
  uuids.swap(reEnumerated_);
  for (const auto& uuid : uuids) {
    if (FindListedProduct(uuid) != nullptr) continue;
    WriteLogSink("CorvDeviceManager::RemoveDevice - Removing composite device " + uuid, 2);
    if (compositeDeviceRemovedCallback_) compositeDeviceRemovedCallback_(uuid);
  }
}

// The failure is reported through the added callback, with only the uuid set, taken from the
// device id.
void CorvDeviceManager::ReportAddFailure(std::int32_t code, const device::DeviceInfo& info) {
  if (!compositeDeviceAddedCallback_) return;
  device::SystemInfo report;
  report.uuid = info.id;
  compositeDeviceAddedCallback_(code, report);
}

// Dispatches on pid. A room-system camera becomes a video part, and any other camera becomes a
// Tamrock product keyed by its ancestor. A display hub becomes an audio part, a table hub becomes
// a part, and both Marlo ids build a product. Any other pid is unsupported.
std::int32_t CorvDeviceManager::AddSupportDevice(const device::DeviceInfo& info) {
  if (info.vid != kCorvalenVendorId) return result::kNotCorvDevice;
  if (IsUpdating(info.id, info.pid)) {
    WriteLogSink("AddSupportDevice: running firmware update " + info.id + " Ignored this device",
                 1);
    return result::kDeviceIsUpdating;
  }
  switch (info.pid) {
    case kCameraProductId:
      return IsZandorCamera(info) ? AddUsbDevice(DeviceType::Video, info) : AddTamrockSystem(info);
    case kDisplayHubProductId:
      return AddUsbDevice(DeviceType::Audio, info);
    case kMarloSystemProductId:
    case kMarloSystemAltProductId:
      return AddSystem(info);
    case kTableHubProductId:
      return AddUsbDevice(DeviceType::TableHub, info);
    default:
      return result::kUnsupportedConferenceDevice;
  }
}

// The duplicate check, the key filter and the one-Marlo rule all run under mutex_. The children
// are fetched outside the lock, and the product is then built and registered through
// AddCompositeDevice.
std::int32_t CorvDeviceManager::AddSystem(const device::DeviceInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsKnownProduct(info)) {
      ReportAddFailure(result::kDeviceAlreadyExists, info);
      return result::kDeviceAlreadyExists;
    }
    // The present-interface listing leaves out a key-device id whose partner sits above it (and
    // a device that has left already): such a device is no room system's key.
    if (info.devInst == 0 || HasPartnerAncestor(info)) return result::kOk;
    // Any Marlo product already listed blocks a second one, and the failure is reported.
    for (const auto& product : CopyProducts()) {
      if (product->kind() == ConferenceDeviceType::Marlo) {
        ReportAddFailure(result::kMultipleConferenceDevices, info);
        return result::kMultipleConferenceDevices;
      }
    }
  }
  std::vector<device::DeviceInfo> children;
  if (!GetChildrenWithRetry(info, &children)) {
    ReportAddFailure(result::kFailedToEnumerateChildren, info);
    return result::kFailedToEnumerateChildren;
  }
  AddCompanionChildren(&children);
  auto product = std::make_shared<MarloSystem>();
  product->Initialize(info.id, children);
  WriteLogSink("AddSystem - Adding system " + info.id, 2);
  return AddCompositeDevice(product);
}

// The product is keyed by the Tamrock ancestor's id, not by the camera's, and its children are
// those of that ancestor.
std::int32_t CorvDeviceManager::AddTamrockSystem(const device::DeviceInfo& info) {
  if (StringContains(info.path, kHidPathPrefix, false)) {
    WriteLogSink("AddTamrockSystem - camera hid device. Skipping " + info.path, 1);
    return result::kCameraHidDevice;
  }
  std::vector<device::DeviceInfo> ancestors;
  if (!GetAncestorsWithRetry(info, &ancestors)) {
    ReportAddFailure(result::kFailedToEnumerateParents, info);
    return result::kFailedToEnumerateParents;
  }
  const device::DeviceInfo* key = nullptr;
  // There is no break, so key ends up as the last matching ancestor in the order
  // GetAncestorsWithRetry returns. The pointer stays valid because ancestors lives to the end of
  // the method.
  for (const auto& ancestor : ancestors) {
    if (ancestor.vid != kCorvalenVendorId) continue;
    if (ancestor.pid == kTamrockSystemProductId1 || ancestor.pid == kTamrockSystemProductId2 ||
        ancestor.pid == kTamrockSystemProductId3 || ancestor.pid == kTamrockSystemProductId4) {
      key = &ancestor;
    }
  }
  if (key == nullptr) {
    ReportAddFailure(result::kFailedToEnumerateParents, info);
    return result::kFailedToEnumerateParents;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The camera's composite device and its video function are two nodes below the one key:
    // within a batch, the camera is added, or reported as a product already, once.
    const bool first = batchProducts_.insert(ToLower(key->id)).second;
    if (IsKnownProduct(*key)) {
      if (first) ReportAddFailure(result::kDeviceAlreadyExists, info);
      return result::kDeviceAlreadyExists;
    }
  }
  std::vector<device::DeviceInfo> children;
  if (!GetChildrenWithRetry(*key, &children)) {
    ReportAddFailure(result::kFailedToEnumerateChildren, info);
    return result::kFailedToEnumerateChildren;
  }
  auto product = std::make_shared<TamrockSystem>();
  WriteLogSink("AddSystem - Adding system " + key->id, 2);
  product->Initialize(key->id, children);
  return AddCompositeDevice(product);
}

// Runs entirely under mutex_. The order is: system info, firmware refresh, configuration check,
// added callback, a Marlo-only RefreshSystemInfo whose results are discarded, then callback
// wiring. The product is appended last.
std::int32_t CorvDeviceManager::AddCompositeDevice(const ProductPtr& product) {
  std::lock_guard<std::mutex> lock(mutex_);
  device::SystemInfo info;
  const std::int32_t code = product->GetSystemInfo(&info);
  std::string path;
  bool needed = false;
  // Only the refresh's effect on the product is kept here; the version file it yields is released
  // at once.
  RefreshLatestFirmware(product, &path, &needed);
  ReleaseFile(path);
  CheckProductConfiguration(product, false, false);
  if (compositeDeviceAddedCallback_) compositeDeviceAddedCallback_(code, info);
  if (product->kind() == ConferenceDeviceType::Marlo) {
    device::SystemInfo current;
    device::SystemInfo removed;
    device::SystemInfo added;
    product->RefreshSystemInfo(&current, &removed, &added);
  }
  product->SetUpdateStartedCallback(
      [this](const std::string& uuid, const std::string& current, const std::string& target) {
        NotifyUpdateStarted(uuid, current, target);
      });
  product->SetUpdateFinishedCallback(
      [this](const std::string& uuid, std::int32_t error) { NotifyUpdateFinished(uuid, error); });
  product->SetUpdateProgressCallback(
      [this](const device::CompFirmwareUpdateState& state) { OnUpdateProgress(state); });
  product->SetStateChangedCallback(
      [this](const std::string& uuid, device::DeviceState state) {
        OnDeviceStateChanged(uuid, state);
      });
  AppendProduct(product);
  return result::kOk;
}

// Returns the listed product whose uuid matches a Corvalen ancestor's id. When none matches, a
// camera falls back to the first product with no video device, so a room system without a camera
// takes it.
CorvDeviceManager::ProductPtr CorvDeviceManager::FindOwner(const device::DeviceInfo& info) {
  if (info.vid != kCorvalenVendorId) return nullptr;
  std::vector<device::DeviceInfo> ancestors;
  if (!GetAncestorsWithRetry(info, &ancestors)) return nullptr;
  for (const auto& ancestor : ancestors) {
    if (ancestor.vid != kCorvalenVendorId) continue;
    if (ProductPtr owner = FindListedProduct(ancestor.id)) return owner;
  }
  if (info.pid != kCameraProductId) return nullptr;
  // mutex_ is taken only for the fallback; the ancestor search runs without it.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& product : CopyProducts()) {
    if (product->FindDevice(DeviceType::Video) == nullptr) return product;
  }
  return nullptr;
}

// An owner must be found first. Without one, the failure is reported with the device's pid and id.
// A failed probe or add returns its code with no callback. On success, the device's entries are
// reported and the configuration is checked again.
std::int32_t CorvDeviceManager::AddUsbDevice(DeviceType type, const device::DeviceInfo& info) {
  const ProductPtr owner = FindOwner(info);
  if (owner == nullptr) {
    if (usbDeviceAddedCallback_) {
      device::SystemInfo report;
      device::SystemInfo::Device entry;
      entry.pid = info.pid;
      entry.uuid = info.id;
      report.devices.push_back(entry);
      usbDeviceAddedCallback_(result::kFailedToFindParent, report);
    }
    return result::kFailedToFindParent;
  }
  // For video, the probed copy may have gained parent fields, and the product receives this copy.
  device::DeviceInfo probed = info;
  if (!ProbeDevice(type, &probed)) return result::kIncorrectDevice;
  bool added = false;
  switch (type) {
    case DeviceType::Video:
      added = owner->AddCameraDevice(probed);
      break;
    case DeviceType::Audio:
      added = owner->AddDisplayHubDevice(probed);
      break;
    case DeviceType::TableHub:
      added = owner->AddDevice(std::make_shared<TableHubDevice>(probed));
      break;
    default:
      break;
  }
  if (!added) return result::kFailedToAddUsbDevice;
  device::SystemInfo entries;
  std::int32_t code = result::kOk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    code = owner->GetDeviceEntries(probed.id, true, &entries);
    CheckProductConfiguration(owner, false, true);
  }
  if (usbDeviceAddedCallback_) usbDeviceAddedCallback_(code, entries);
  return result::kOk;
}

// Removes info.id from every product that holds it and is not updating, reporting each removal. At
// most one product is then dropped. That product is the one whose uuid equals info.id or, when
// anything was removed, the first product left with no devices.
void CorvDeviceManager::RemoveDevice(const device::DeviceInfo& info) {
  if (info.vid != kCorvalenVendorId) return;
  if (IsUpdating(info.id, info.pid)) {
    WriteLogSink("RemoveDevice: running firmware update " + info.id + " Ignored this device", 1);
    return;
  }
  if (info.id.empty()) return;
  ProductPtr gone;  // a dropped product ends after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  bool removedSome = false;
  for (const auto& product : CopyProducts()) {
    // A product under update keeps its devices until it is re-enumerated.
    if (IsUpdating(product->GetUuid())) continue;
    device::SystemInfo report;
    // The entries are read before RemoveDevice, so the report still lists the device.
    product->GetDeviceEntries(info.id, false, &report);
    bool displayHubRemoved = false;
    if (!product->RemoveDevice(info.id, &displayHubRemoved)) continue;
    removedSome = true;
    batchProducts_.erase(ToLower(product->GetUuid()));  // its devices may come back
    // The configuration check is skipped when the display hub went.
    if (!displayHubRemoved) CheckProductConfiguration(product, true, true);
    if (usbDeviceRemovedCallback_) usbDeviceRemovedCallback_(report);
    // Each removed entry takes its children with it: an audio device its speakers, a table hub its
    // mic pods and pod hubs. These are reported against the removed id.
    for (const auto& entry : report.devices) {
      std::vector<DeviceType> types;
      if (entry.type == DeviceType::Audio) {
        types = {DeviceType::LeftSpeaker, DeviceType::RightSpeaker};
      } else if (entry.type == DeviceType::TableHub) {
        types = {DeviceType::MicPod, DeviceType::MicPodHub};
      }
      for (const DeviceType childType : types) {
        device::SystemInfo taken;
        if (product->TakeEntriesOfType(childType, &taken) && childDevicesRemovedCallback_) {
          childDevicesRemovedCallback_(product->GetUuid(), info.id, taken);
        }
      }
    }
  }
  for (const auto& product : CopyProducts()) {
    if (IsUpdating(product->GetUuid())) continue;
    if (StringEquals(product->GetUuid(), info.id, true) ||
        (removedSome && product->GetDevices().empty())) {
      gone = product;
      break;
    }
  }
  if (gone == nullptr) return;
  batchProducts_.erase(ToLower(gone->GetUuid()));
  // The dropped product's devices are closed before it is erased. The removal callback below runs
  // while mutex_ is still held.
  for (const auto& device : gone->GetDevices()) device->Close();
  WriteLogSink("CorvDeviceManager::RemoveDevice - Removing composite device " + info.id, 2);
  EraseProduct(gone->GetUuid());
  if (compositeDeviceRemovedCallback_) compositeDeviceRemovedCallback_(gone->GetUuid());
}

}  // namespace corvkest
