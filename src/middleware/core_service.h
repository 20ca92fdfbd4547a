#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "devices/corv_device_manager.h"
#include "middleware/download_manager.h"
#include "middleware/message_q_manager.h"
#include "middleware/proto_manager.h"
#include "middleware/settings_manager.h"

namespace corvkest::middleware {

// The core of the device manager service: owns its components, answers the requests that
// arrive on the message queue and turns what the device layer reports into events.
class CoreService {
 public:
  using TerminateCallback = std::function<void()>;

  inline static const std::string kSubscriberAddress = "tcp://localhost:6110";
  inline static const std::string kPublisherAddress = "tcp://127.0.0.1:5835";

  // Builds the components; a component that cannot be built throws.
  CoreService();
  // Stops a core that still runs, then releases the components in reverse order.
  virtual ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  // Brings the service up: log sink, banner, message queue, heartbeat, the client-connection
  // event, the callbacks and the devices. A second call does nothing.
  void Start();
  // Takes it down: heartbeat, message queue, devices, downloads. Accepts a core never started.
  void Stop();

  // Called for an accepted kill order; set before Start.
  void SetTerminateCallback(TerminateCallback callback);

  // The message queue's handler: one received message.
  void OnMessage(const std::string& bytes);

  // The request handlers; each answers its request (a kill order gets no answer).
  int ProcessGetAllProductsRequest(const ProtoManager::Message& request);
  int ProcessGetProductByIdRequest(const ProtoManager::Message& request);
  int ProcessGetConfigurationRequest(const ProtoManager::Message& request);
  int ProcessSetConfigurationRequest(const ProtoManager::Message& request);
  int ProcessGetHostInfoRequest(const ProtoManager::Message& request);
  int ProcessGetFirmwareUpdateProgress(const ProtoManager::Message& request);
  int ProcessGetLatestFirmwareByProductId(const ProtoManager::Message& request);
  int ProcessUpdateAllFirmware(const ProtoManager::Message& request);
  int ProcessUpdateFirmwareByProductId(const ProtoManager::Message& request);
  int ProcessGetProductConfigRequest(const ProtoManager::Message& request);
  int ProcessSetProductConfigRequest(const ProtoManager::Message& request);
  int ProcessClearProductConfigRequest(const ProtoManager::Message& request);
  // Refused with 90001 while an update has reported progress; otherwise the terminate callback.
  int ProcessTerminateRequest(const ProtoManager::Message& request);

  // What the device layer reports, as events.
  void OnCompositeDeviceAdded(int error, const device::SystemInfo& product);
  void OnCompositeDeviceRemoved(const std::string& productUuid);
  void OnUsbDeviceAdded(int error, const device::SystemInfo& product);
  void OnUsbDeviceRemoved(const device::SystemInfo& product);
  void OnChildDevicesAdded(const std::string& productUuid, const std::string& hubId,
                           const device::SystemInfo& product);
  void OnChildDevicesRemoved(const std::string& productUuid, const std::string& hubId,
                             const device::SystemInfo& product);
  void OnFirmwareUpdateStarted(const std::string& productUuid, const std::string& currentVersion,
                               const std::string& targetVersion);
  // Re-enumerates the product first, then reports the update's end.
  void OnFirmwareUpdateFinished(const std::string& productUuid, const std::string& version,
                                int error);
  void OnFirmwareUpdateProgress(const device::CompFirmwareUpdateState& state);
  void OnProductConfigChanged(const std::string& productUuid, const device::Configuration& expected,
                              const device::Configuration& actual);
  void OnUsbDeviceStateChanged(const std::string& productUuid, device::DeviceState state);

  // The heartbeat: one Pong.
  void OnHeartBeat();

 private:
  int StartMq();
  void RegisterSettingsCallbacks();
  void RegisterDownloadCallbacks();
  void RegisterDeviceCallbacks();
  // Publishes a built response, or logs the builder's failure with the handler's context.
  int Respond(int built, const std::string& bytes, const char* failureContext,
              const char* successLine);
  // Prints, then publishes a built event; logs the builder's failure with the context.
  void PublishEvent(int built, const std::string& bytes, const char* failureContext);

  std::atomic<bool> running_{false};
  std::unique_ptr<MessageQManager> messageQManager_;
  std::unique_ptr<ProtoManager> protoManager_;
  std::unique_ptr<CorvDeviceManager> deviceManager_;
  std::unique_ptr<SettingsManager> settingsManager_;
  std::unique_ptr<DownloadManager> downloadManager_;
  TerminateCallback terminateCallback_;
};

}  // namespace corvkest::middleware
