// The device manager's lifecycle, its product list and the product queries.
#include "devices/corv_device_manager.h"

#include <algorithm>
#include <utility>

#include "devices/composite_device.h"
#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

namespace {

// Room-system product ids: while a room system is being updated, any of them belongs to it.
constexpr std::uint16_t kRoomSystemIds[] = {
    kCameraProductId,      kDisplayHubProductId,     kTableHubProductId,     kMarloAuxProductId,
    kMarloSystemProductId, kMarloSystemAltProductId, kMarloCompanionProductId,
};

}  // namespace

// Delegates to the provider constructor, so both constructors leave every callback empty and
// differ only in the provider.
CorvDeviceManager::CorvDeviceManager()
    : CorvDeviceManager(std::make_unique<PlatformPnpProvider>()) {}

CorvDeviceManager::CorvDeviceManager(std::unique_ptr<PnpProvider> provider)
    : pnpProvider_(std::move(provider)) {}

// Stopping here makes destruction wait for update tasks and drain the dispatch queue before the
// members those tasks and notices use are destroyed.
CorvDeviceManager::~CorvDeviceManager() { Stop(); }

void CorvDeviceManager::SetProductConfigChangedCallback(ConfigChangedCallback callback) {
  if (callback) productConfigChangedCallback_ = std::move(callback);
}

void CorvDeviceManager::SetUsbDeviceStateChangedCallback(StateChangedCallback callback) {
  if (callback) deviceStateChangedCallback_ = std::move(callback);
}

void CorvDeviceManager::Start() {
  // Cleared first, so that after a Stop and a new Start, ending updates may restart the periodic
  // check again.
  stopping_ = false;
  // Bound before the provider starts, so no event that arrives at start-up is lost. The lambdas
  // capture this, so the provider must be stopped before the manager goes, which Stop does.
  pnpProvider_->SetCallbacks([this](const device::DeviceInfo& info) { OnDeviceArrival(info); },
                             [this](const device::DeviceInfo& info) { OnDeviceRemoval(info); });
  pnpProvider_->SetTimerCallback([this] { OnPnpTimer(); });
  pnpProvider_->Start();
  std::vector<device::DeviceInfo> present;
  EnumerateDevices(&present, true);
  // Devices already attached take the same arrival path as hot-plugged ones.
  for (const auto& info : present) OnDeviceArrival(info);
  // Started last, after the present devices have been handed to arrival handling.
  StartPeriodicCheck();
}

void CorvDeviceManager::Stop() {
  WriteLogSink("Stopped periodic fwu check", 1);
  // No update restarts the periodic check from here on; running updates end with their
  // finished notices delivered before anything they use goes away.
  stopping_ = true;
  // The order matters. The periodic check ends first, then update tasks are awaited and the queue
  // is drained so their finished notices are delivered. Only then does the provider stop, and
  // after that no arrival or removal reaches the product list.
  StopPeriodicCheck();
  WaitForUpdateTasks();
  DrainDispatchQueue();
  pnpProvider_->Stop();
  ProductList products;
  {
    // Children are closed under mutex_, so no query holding mutex_ runs against a device that is
    // being closed.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& product : compositeDevices_) {
      for (const auto& device : product->GetDevices()) device->Close();
    }
    // listMutex_ is taken inside mutex_, never the other way round. The swap empties the list in
    // one step, so lookups on other threads see either every product or none.
    std::lock_guard<std::mutex> listLock(listMutex_);
    products.swap(compositeDevices_);
  }
  // The products (and their monitor threads) end here, outside the manager's locks.
  products.clear();
  ReleaseLogSink();
}

// Products.

CorvDeviceManager::ProductList CorvDeviceManager::CopyProducts() const {
  // A copy lets callers iterate without listMutex_ while products are added or erased.
  std::lock_guard<std::mutex> lock(listMutex_);
  return compositeDevices_;
}

CorvDeviceManager::ProductPtr CorvDeviceManager::FindListedProduct(
    const std::string& uuid) const {
  std::lock_guard<std::mutex> lock(listMutex_);
  for (const auto& product : compositeDevices_) {
    if (StringEquals(product->GetUuid(), uuid, true)) return product;
  }
  return nullptr;
}

CorvDeviceManager::ProductPtr CorvDeviceManager::FindCompositeDevice(
    const std::string& uuid) const {
  // The same lookup as FindListedProduct; callers of this one hold mutex_.
  return FindListedProduct(uuid);
}

bool CorvDeviceManager::IsKnownProduct(const device::DeviceInfo& info) const {
  return FindListedProduct(info.id) != nullptr;
}

void CorvDeviceManager::AppendProduct(const ProductPtr& product) {
  std::lock_guard<std::mutex> lock(listMutex_);
  compositeDevices_.push_back(product);
}

CorvDeviceManager::ProductPtr CorvDeviceManager::EraseProduct(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(listMutex_);
  for (auto it = compositeDevices_.begin(); it != compositeDevices_.end(); ++it) {
    if (StringEquals((*it)->GetUuid(), uuid, true)) {
      // Only the first match is erased; the returned pointer keeps the product alive for the
      // caller after the list forgets it.
      ProductPtr product = *it;
      compositeDevices_.erase(it);
      return product;
    }
  }
  return nullptr;
}

bool CorvDeviceManager::IsUpdating(const std::string& id, std::uint16_t pid) {
  std::lock_guard<std::mutex> lock(updatingMutex_);
  return IsUpdatingLocked(id, pid);
}

bool CorvDeviceManager::IsUpdatingLocked(const std::string& id, std::uint16_t pid) const {
  bool roomSystem = false;
  // An id belongs to an update when it equals a product's uuid or one of the ids recorded for that
  // product when its update began.
  for (const auto& uuid : updatingProducts_) {
    if (StringEquals(uuid, id, true)) return true;
    const ProductPtr product = FindListedProduct(uuid);
    // A product that is no longer listed still matches by uuid above, but it contributes no
    // recorded ids and no room-system flag.
    if (product == nullptr) continue;
    if (product->kind() == ConferenceDeviceType::Marlo) roomSystem = true;
    // The ids its devices, and the interfaces below its key device, had when the update
    // began: the devices themselves belong to the update task meanwhile.
    for (const auto* idsByUuid : {&updatingDeviceIds_, &updatingInterfaceIds_}) {
      // Both maps are keyed by lower-case uuid, hence the ToLower.
      const auto ids = idsByUuid->find(ToLower(uuid));
      // An empty id never matches a recorded device or interface id.
      if (ids != idsByUuid->end() && !id.empty() &&
          std::any_of(ids->second.begin(), ids->second.end(),
                      [&](const std::string& d) { return StringEquals(d, id, true); })) {
        return true;
      }
    }
  }
  // Checked after every product. For example, while a Marlo product updates, a call with a
  // non-matching id but kDisplayHubProductId as pid returns true, and the same call with pid 0
  // returns false.
  if (roomSystem && pid != 0) {
    return std::find(std::begin(kRoomSystemIds), std::end(kRoomSystemIds), pid) !=
           std::end(kRoomSystemIds);
  }
  return false;
}

CorvDeviceManager::UpdateStates CorvDeviceManager::CopyUpdateStates() {
  std::lock_guard<std::mutex> lock(updatingMutex_);
  return updateProgress_;
}

std::int32_t CorvDeviceManager::RefreshLatestFirmware(const ProductPtr& product,
                                                      std::string* path, bool* needed) {
  // The lock serialises version-file requests. The path stays with the caller, who must later pass
  // it to ReleaseFile.
  std::lock_guard<std::mutex> lock(latestFirmwareMutex_);
  if (!requestVersionFileCallback_) return result::kVersionFileCallbackNotSet;
  const int code = requestVersionFileCallback_(product->kind(), path);
  if (code != result::kOk) return code;
  // The provider is pointed at the new file before IsUpdateNeeded, so the check reads that file.
  if (product->imageProvider() != nullptr) product->imageProvider()->SetVersionFilePath(*path);
  return product->IsUpdateNeeded(needed);
}

void CorvDeviceManager::ReleaseFile(const std::string& path) const {
  if (!path.empty() && releaseFileCallback_) releaseFileCallback_(path);
}

void CorvDeviceManager::CheckProductConfiguration(const ProductPtr& product, bool reread,
                                                  bool notify) {
  if (product == nullptr) return;
  device::Configuration expected;
  device::Configuration actual;
  bool changed = false;
  const std::int32_t code = product->GetConfiguration(reread, &expected, &actual, &changed);
  // Reports only when the comparison succeeded, notify was asked for and a change was found.
  if (code == result::kOk && notify && productConfigChangedCallback_ && changed) {
    productConfigChangedCallback_(product->GetUuid(), expected, actual);
  }
}

// Queries.

std::int32_t CorvDeviceManager::GetAllSystemInfo(std::vector<device::SystemInfo>* products,
                                                 std::map<std::string, std::int32_t>* errors) {
  // mutex_ is held for the whole loop, so no update starts while the products are read. Products
  // under update are skipped and appear neither in products nor in errors.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<device::SystemInfo> collected;
  std::int32_t last = result::kOk;
  for (const auto& product : CopyProducts()) {
    const std::string uuid = product->GetUuid();
    if (IsUpdating(uuid)) {
      WriteLogSink(
          "[GetAllSystemInfo] - Device is running firmware update: Will skip reading "
          "SystemInfo." +
              uuid,
          1);
      continue;
    }
    device::SystemInfo info;
    const std::int32_t code = product->GetSystemInfo(&info);
    // A failing product still contributes its info. When two fail, the later one's code is
    // returned, and errors keeps each code by uuid.
    if (code != result::kOk) {
      if (errors != nullptr) (*errors)[uuid] = code;
      last = code;
    }
    collected.push_back(std::move(info));
  }
  // Written only at the end; with a null products the queries still run and errors is still
  // filled.
  if (products != nullptr) *products = std::move(collected);
  return last;
}

std::int32_t CorvDeviceManager::GetProductById(const std::string& uuid,
                                               device::SystemInfo* out) {
  // Checked under the lock: an update that starts meanwhile waits for the query to end.
  std::lock_guard<std::mutex> lock(mutex_);
  // The updating check comes before the lookup, so a uuid under update reports kDeviceIsUpdating
  // even when it is not listed.
  if (IsUpdating(uuid)) return result::kDeviceIsUpdating;
  const ProductPtr product = FindCompositeDevice(uuid);
  if (product == nullptr) return result::kDeviceNotFound;
  return product->GetSystemInfo(out);
}

std::int32_t CorvDeviceManager::GetLatestFirmwareByProductId(const std::string& uuid,
                                                             LatestFirmwareInfo* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ProductPtr product = FindCompositeDevice(uuid);
  if (product == nullptr) return result::kDeviceNotFound;
  if (!requestVersionFileCallback_) return result::kVersionFileCallbackNotSet;
  std::string path;
  const int code = requestVersionFileCallback_(product->kind(), &path);
  // A failed request gives no path, so nothing is released.
  if (code != result::kOk) return code;
  const std::int32_t read = product->GetLatestFirmware(path, out);
  // Released whatever the read returned; the read's code is passed on.
  ReleaseFile(path);
  return read;
}

std::int32_t CorvDeviceManager::ReadProductConfiguration(const std::string& uuid,
                                                         device::Configuration* out) {
  // The pointer is checked before the lock is taken, so a null out never waits.
  if (out == nullptr) return result::kInvalidPointer;
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsUpdating(uuid)) return result::kDeviceIsUpdating;
  const ProductPtr product = FindCompositeDevice(uuid);
  if (product == nullptr) return result::kDeviceNotFound;
  return product->ReadConfigurationData(out);
}

std::int32_t CorvDeviceManager::GetProductConfiguration(const std::string& uuid,
                                                        device::Configuration* expected,
                                                        device::Configuration* actual,
                                                        bool* changed) {
  if (expected == nullptr || actual == nullptr || changed == nullptr) {
    return result::kInvalidPointer;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsUpdating(uuid)) return result::kDeviceIsUpdating;
  const ProductPtr product = FindCompositeDevice(uuid);
  if (product == nullptr) return result::kDeviceNotFound;
  return product->GetConfiguration(true, expected, actual, changed);
}

std::int32_t CorvDeviceManager::SetProductConfiguration(
    const std::string& uuid, const device::Configuration& configuration) {
  // Counted for every call, including those that find no product or one under update.
  ++busy_;
  std::int32_t code = result::kDeviceNotFound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const ProductPtr product = FindCompositeDevice(uuid);
    if (IsUpdating(uuid)) {
      code = result::kDeviceIsUpdating;
    } else if (product != nullptr) {
      device::Configuration copy = configuration;
      // A zero lastUpdateTime keeps the stored time and result, so a write that does not set them
      // does not erase them. If the stored data cannot be read, the zero is written.
      if (copy.lastUpdateTime == 0) {
        device::Configuration stored;
        if (product->ReadConfigurationData(&stored) == result::kOk) {
          copy.lastUpdateTime = stored.lastUpdateTime;
          copy.lastUpdateSucceeded = stored.lastUpdateSucceeded;
        }
      }
      code = product->WriteConfigurationData(&copy);
    }
  }
  // Incremented before busy_ drops, so a reader that finds busy_ at zero after this write finds
  // activity_ already advanced.
  activity_.fetch_add(1);
  --busy_;
  return code;
}

}  // namespace corvkest
