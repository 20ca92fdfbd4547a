#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/dispatch_serial_queue.h"
#include "devices/pnp_provider.h"
#include "devices/records.h"

// The device layer's single entry point: finds the maker's products on the USB host, answers the
// service core's questions about them, runs their firmware updates and keeps watching them. It
// reports to the core only through the callback members below.
namespace corvkest {

class CompositeDevice;

// Whether a camera's video interface belongs to a room system (a room-system device above it).
bool IsZandorCamera(const device::DeviceInfo& info);
// Whether a device of that type can be used; a camera's record receives its companion fields.
bool ProbeDevice(DeviceType type, device::DeviceInfo* info);

class CorvDeviceManager {
 public:
  using ProductCallback = std::function<void(int error, const device::SystemInfo& info)>;
  using ProductRemovedCallback = std::function<void(const std::string& productUuid)>;
  using DevicesRemovedCallback = std::function<void(const device::SystemInfo& info)>;
  using ChildDevicesCallback =
      std::function<void(const std::string& productUuid, const std::string& hubId,
                          const device::SystemInfo& info)>;
  using UpdateStartedCallback =
      std::function<void(const std::string& productUuid, const std::string& currentVersion,
                         const std::string& targetVersion)>;
  using UpdateFinishedCallback = std::function<void(const std::string& productUuid,
                                                    const std::string& version, int error)>;
  using FileRequestCallback = std::function<int(ConferenceDeviceType kind, std::string* path)>;
  using FileReleaseCallback = std::function<void(const std::string& path)>;
  using UpdateProgressCallback = std::function<void(const device::CompFirmwareUpdateState&)>;
  using ConfigChangedCallback =
      std::function<void(const std::string& productUuid, const device::Configuration& expected,
                         const device::Configuration& actual)>;
  using StateChangedCallback =
      std::function<void(const std::string& productUuid, device::DeviceState state)>;
  using UpdateStates = std::map<std::string, device::CompFirmwareUpdateState>;

  // Every callback is empty; the provider listens to the process's USB host once started.
  CorvDeviceManager();
  // The same with a provider of the caller's choice.
  explicit CorvDeviceManager(std::unique_ptr<PnpProvider> provider);
  virtual ~CorvDeviceManager();
  CorvDeviceManager(const CorvDeviceManager&) = delete;
  CorvDeviceManager& operator=(const CorvDeviceManager&) = delete;

  // Assigned by the service core before Start; each fires only when set. Callbacks of the
  // plug-and-play thread may fire while the manager's product lock is held: they must not call
  // back into the manager. The update notices run on the dispatch queue's worker, in order.
  ProductCallback compositeDeviceAddedCallback_;
  ProductRemovedCallback compositeDeviceRemovedCallback_;
  ProductCallback usbDeviceAddedCallback_;
  DevicesRemovedCallback usbDeviceRemovedCallback_;
  ChildDevicesCallback childDevicesAddedCallback_;
  ChildDevicesCallback childDevicesRemovedCallback_;
  UpdateStartedCallback firmwareUpdateStartedCallback_;
  UpdateFinishedCallback firmwareUpdateFinishedCallback_;
  FileRequestCallback requestVersionFileCallback_;
  FileRequestCallback requestFirmwarePayloadFileCallback_;
  // Told when a path that a file request gave is needed no more: a version file once it has been
  // read, and a package's folder and version file when the update that used them has ended.
  FileReleaseCallback releaseFileCallback_;
  UpdateProgressCallback firmwareUpdateProgressCallback_;

  // An empty function keeps the current one.
  void SetProductConfigChangedCallback(ConfigChangedCallback callback);
  void SetUsbDeviceStateChangedCallback(StateChangedCallback callback);

  // Starts the provider, feeds the present devices to arrival handling (the first batch follows
  // 2,500 ms later) and starts the periodic check. Throws std::runtime_error when the provider
  // cannot start.
  void Start();
  // Waits for running updates, stops the periodic check and the provider, closes and forgets
  // every product and releases the log sink. Safe to call twice and without Start.
  void Stop();

  // Product queries; codes of the device error table, 0 on success.
  std::int32_t GetAllSystemInfo(std::vector<device::SystemInfo>* products,
                                std::map<std::string, std::int32_t>* errors);
  std::int32_t GetProductById(const std::string& uuid, device::SystemInfo* out);
  std::int32_t GetLatestFirmwareByProductId(const std::string& uuid, LatestFirmwareInfo* out);
  std::int32_t ReadProductConfiguration(const std::string& uuid, device::Configuration* out);
  std::int32_t GetProductConfiguration(const std::string& uuid, device::Configuration* expected,
                                       device::Configuration* actual, bool* changed);
  std::int32_t SetProductConfiguration(const std::string& uuid,
                                       const device::Configuration& configuration);

  // Whether the id (or, while a room system is being updated, a room-system product id) belongs
  // to a product under firmware update.
  bool IsUpdating(const std::string& id, std::uint16_t pid = 0);

  // Firmware updates. Each started update reports started, progress and finished notices.
  void UpdateAllFirmware(std::map<std::string, std::string>* versions,
                         std::map<std::string, std::int32_t>* errors);
  std::int32_t UpdateFirmwareByProductId(const std::string& uuid, std::string* version);
  // Forgets the product (no removal callback) and feeds the present devices to arrival
  // handling, so that the next batch builds it anew.
  void ReEnumerateCompositeDevice(const std::string& uuid);

  // A copy of the progress of every update in progress, by product uuid.
  UpdateStates CopyUpdateStates();

 private:
  using ProductPtr = std::shared_ptr<CompositeDevice>;
  using ProductList = std::vector<ProductPtr>;

  // Discovery (plug-and-play thread).
  void OnDeviceArrival(const device::DeviceInfo& info);
  void OnDeviceRemoval(const device::DeviceInfo& info);
  void QueueEvent(bool arrival, const device::DeviceInfo& info);
  // The event to queue for the device, or none (another vendor's, or one under update).
  std::shared_ptr<device::PnpEventInfo> MakeEvent(bool arrival, const device::DeviceInfo& info);
  void OnPnpTimer();
  std::int32_t AddSupportDevice(const device::DeviceInfo& info);
  std::int32_t AddSystem(const device::DeviceInfo& info);
  std::int32_t AddTamrockSystem(const device::DeviceInfo& info);
  std::int32_t AddUsbDevice(DeviceType type, const device::DeviceInfo& info);
  std::int32_t AddCompositeDevice(const ProductPtr& product);
  ProductPtr FindOwner(const device::DeviceInfo& info);
  void RemoveDevice(const device::DeviceInfo& info);
  void ReportAddFailure(std::int32_t code, const device::DeviceInfo& info);
  // Writes each product's uuid and its devices' ids to the log.
  void PrintDeviceList();
  void ReportRemovedAfterReEnumeration();

  // Products.
  ProductPtr FindCompositeDevice(const std::string& uuid) const;  // under mutex_
  ProductPtr FindListedProduct(const std::string& uuid) const;    // any thread
  bool IsKnownProduct(const device::DeviceInfo& info) const;      // under mutex_
  ProductList CopyProducts() const;
  // The ids of the product's devices (as they were when its update began, while it runs).
  std::vector<std::string> DeviceIdsOf(const ProductPtr& product) const;
  void AppendProduct(const ProductPtr& product);
  ProductPtr EraseProduct(const std::string& uuid);  // under mutex_
  std::int32_t RefreshLatestFirmware(const ProductPtr& product, std::string* path, bool* needed);
  void ReleaseFile(const std::string& path) const;
  void CheckProductConfiguration(const ProductPtr& product, bool reread, bool notify);
  bool IsUpdatingLocked(const std::string& id, std::uint16_t pid) const;  // under updatingMutex_

  // Updates.
  std::int32_t StartFirmwareUpdate(const ProductPtr& product, std::string* version,
                                   std::vector<std::future<int>>* retired);
  int UpdateDevice(const std::string& uuid, const std::string& target,
                   const std::string& versionFilePath);
  void NotifyUpdateStarted(const std::string& uuid, const std::string& current,
                           const std::string& target);
  void NotifyUpdateFinished(const std::string& uuid, std::int32_t error);
  void FinishUpdate(const std::string& uuid, std::int32_t error);
  void OnUpdateProgress(const device::CompFirmwareUpdateState& state);
  void OnDeviceStateChanged(const std::string& uuid, device::DeviceState state);
  void WaitForUpdateTasks();
  void DrainDispatchQueue();

  // Periodic check.
  void StartPeriodicCheck();
  void StopPeriodicCheck();
  void PeriodicCheck();
  void ReportChildChanges(const ProductPtr& product, const device::SystemInfo& removed,
                          const device::SystemInfo& added);
  void ReportStateChange(const ProductPtr& product, const device::SystemInfo& removed);

  ConfigChangedCallback productConfigChangedCallback_;
  StateChangedCallback deviceStateChangedCallback_;

  std::thread periodicThread_;
  std::mutex periodicMutex_;  // serialises starting and joining periodicThread_
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};  // batches and configuration writes under way
  std::atomic<std::uint64_t> activity_{0};  // batches and configuration writes ended
  std::unique_ptr<PnpProvider> pnpProvider_;

  ProductList compositeDevices_;
  mutable std::mutex listMutex_;  // innermost: copies and edits of compositeDevices_
  std::deque<std::shared_ptr<device::PnpEventInfo>> pnpEvents_;
  std::set<std::string> reEnumerated_;  // under pnpMutex_: uuids awaiting their next batch
  // Under pnpMutex_, during a batch: lower-case uuids of the standalone cameras it has added or
  // reported as products already.
  std::set<std::string> batchProducts_;
  mutable std::mutex mutex_;
  std::mutex pnpMutex_;

  mutable std::mutex updatingMutex_;
  std::vector<std::string> updatingProducts_;
  std::set<std::string> orderedProducts_;  // lower-case uuids with an update task
  std::map<std::string, std::future<int>> updateTasks_;
  UpdateStates updateProgress_;
  std::map<std::string, std::vector<std::string>> updatingDeviceIds_;  // by lower-case uuid
  // By lower-case uuid: the ids of the interfaces below the key device of a product under update.
  std::map<std::string, std::vector<std::string>> updatingInterfaceIds_;
  std::map<std::string, std::int32_t> deferredFinish_;  // finished during UpdateFirmware
  std::set<std::string> inUpdateFirmware_;
  std::mutex latestFirmwareMutex_;

  common::DispatchSerialQueue dispatchQueue_;  // last: its worker runs notices that use the above
};

}  // namespace corvkest
