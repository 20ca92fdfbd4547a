/*
 * Connects the message queue to the device layer. Requests that arrive on the subscriber are
 * parsed, handled by the device, settings or host-info code, and answered on the publisher.
 * Reports from the device layer are turned into events and published the same way. Start wires the
 * download and device callbacks before the listener runs, starts the queue and heart beat,
 * announces the client connection and then starts the device manager; Stop takes these down again.
 * The callbacks capture `this` or the download manager's raw pointer, so those managers must
 * outlive the threads that call them.
 */
#include "middleware/core_service.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "devices/utilities.h"
#include "middleware/error_table.h"
#include "middleware/host_info.h"
#include "middleware/logger.h"
#include "platform/usb/host.h"

namespace corvkest::middleware {

namespace {

Logger& Log() { return Logger::GetInstance(); }

// The pause between building the client connection event and publishing it during Start.
constexpr std::chrono::milliseconds kClientConnectionDelay{500};

// Shortcuts into the parsed request that return the nested message whatever kind was parsed; an
// unset sub-message reads as the protobuf default.
const corv::proto::ProductRequest& ProductRequestOf(const ProtoManager::Message& request) {
  return request.request().product_request();
}

const corv::proto::FirmwareRequest& FirmwareRequestOf(const ProtoManager::Message& request) {
  return request.request().firmware_request();
}

// The present record's stored fields (update time and flag) with the given counts.
device::Configuration WithStoredFields(const device::Configuration& counts,
                                       const device::Configuration& present) {
  // The counts come from `counts`, and only the update time and success flag come from `present`,
  // so a set or clear request never changes those two. Example: a request for 2 mic pods keeps the
  // record's earlier update time.
  device::Configuration out = counts;
  out.lastUpdateTime = present.lastUpdateTime;
  out.lastUpdateSucceeded = present.lastUpdateSucceeded;
  return out;
}

}  // namespace

// All five managers are built here; nothing runs until Start.
CoreService::CoreService()
    : messageQManager_(std::make_unique<MessageQManager>()),
      protoManager_(std::make_unique<ProtoManager>()),
      deviceManager_(std::make_unique<CorvDeviceManager>()),
      settingsManager_(std::make_unique<SettingsManager>()),
      downloadManager_(std::make_unique<DownloadManager>()) {}

CoreService::~CoreService() {
  // A core still running (the service was shut down without a stop) is stopped first: its
  // listener, the device layer's threads and an update task call into the components below.
  if (running_) Stop();
  // The callback is dropped first. The managers are then released one by one in this fixed order,
  // downloads first and the message queue last, before the members themselves are destroyed.
  terminateCallback_ = nullptr;
  downloadManager_.reset();
  settingsManager_.reset();
  deviceManager_.reset();
  protoManager_.reset();
  messageQManager_.reset();
}

void CoreService::SetTerminateCallback(TerminateCallback callback) {
  terminateCallback_ = std::move(callback);
}

void CoreService::Start() {
  // exchange sets the flag and returns its previous value, so only the first of several calls does
  // the work.
  if (running_.exchange(true)) return;
  SetLogSink(LogToLogger);
  Log().Info("Service started. Version {0}", GetServiceVersion());
  // The USB host layer's own log lines are recorded as warnings; Stop removes this sink.
  platform::usb::SetHostLogSink(
      [](const std::string& line) { Log().Write(kLogWarning, "{0}", line); });
  Log().Info("USB devices through {0}", platform::usb::HostDescription());
  // What an earlier run left (a killed service never cleans up) goes before anything downloads.
  // The program holds the service's instance lock by now, so no other copy is using them.
  downloadManager_->RemoveLeftovers();
  // The listener answers requests as soon as it runs, and they reach the device layer: its
  // callbacks are in place before then, not assigned while the listener may read them.
  RegisterDownloadCallbacks();
  RegisterDeviceCallbacks();
  // When the queue cannot start, the heart beat and the connection event are skipped, but the
  // device manager below still starts.
  if (StartMq() != 0) {
    Log().Write(kLogError, "Failed to start mq client.");
  } else {
    RegisterSettingsCallbacks();
    std::string event;
    // The event is built with an empty first argument; when building fails, nothing is published.
    if (protoManager_->BuildClientConnectionEvent({}, &event) == 0) {
      std::this_thread::sleep_for(kClientConnectionDelay);
      messageQManager_->PublishMessage(event);
    }
  }
  // Started last, so its reports find the callbacks in place and, when it started, the queue.
  deviceManager_->Start();
}

void CoreService::Stop() {
  // Cleared first, so the destructor does not call Stop a second time.
  running_ = false;
  Log().Debug("Stopping service.");
  settingsManager_->StopHeartBeat();
  messageQManager_->CloseConnections();
  deviceManager_->Stop();
  settingsManager_->StopHeartBeat();
  // Downloads are cleaned up only after the device manager is stopped, because it requests and
  // releases files through the download callbacks.
  downloadManager_->Cleanup();
  platform::usb::SetHostLogSink(nullptr);
  Log().Write(kLogInfo, "Service stopped.");
}

int CoreService::StartMq() {
  // The subscriber starts first and the handler is set whatever Start returned. The publisher is
  // bound only when Start returned 0; otherwise Start's code is returned.
  const int started = messageQManager_->Start(kSubscriberAddress);
  messageQManager_->SetMessageHandler([this](const std::string& bytes) { OnMessage(bytes); });
  if (started != 0) return started;
  return messageQManager_->BindPublisher(kPublisherAddress);
}

void CoreService::RegisterSettingsCallbacks() {
  // The callback is set before the heart beat starts, so the first beat already finds it.
  settingsManager_->SetHeartBeatCallback([this] { OnHeartBeat(); });
  settingsManager_->StartHeartBeat();
}

void CoreService::RegisterDownloadCallbacks() {
  // The lambdas capture the download manager's raw pointer, not the service, and pass the device
  // type on as its int value.
  DownloadManager* downloads = downloadManager_.get();
  deviceManager_->requestVersionFileCallback_ = [downloads](ConferenceDeviceType kind,
                                                            std::string* path) {
    return downloads->RequestVersionFile(static_cast<int>(kind), path);
  };
  deviceManager_->requestFirmwarePayloadFileCallback_ = [downloads](ConferenceDeviceType kind,
                                                                    std::string* path) {
    return downloads->RequestFirmwareFile(static_cast<int>(kind), path);
  };
  deviceManager_->releaseFileCallback_ = [downloads](const std::string& path) {
    downloads->Release(path);
  };
}

void CoreService::RegisterDeviceCallbacks() {
  // Each callback forwards to a member of this service through the captured `this`. Device-layer
  // threads call them, so the service must outlive every call.
  CorvDeviceManager& m = *deviceManager_;
  m.compositeDeviceAddedCallback_ = [this](int error, const device::SystemInfo& product) {
    OnCompositeDeviceAdded(error, product);
  };
  m.compositeDeviceRemovedCallback_ = [this](const std::string& uuid) {
    OnCompositeDeviceRemoved(uuid);
  };
  m.usbDeviceAddedCallback_ = [this](int error, const device::SystemInfo& product) {
    OnUsbDeviceAdded(error, product);
  };
  m.usbDeviceRemovedCallback_ = [this](const device::SystemInfo& product) {
    OnUsbDeviceRemoved(product);
  };
  m.childDevicesAddedCallback_ = [this](const std::string& uuid, const std::string& hub,
                                        const device::SystemInfo& product) {
    OnChildDevicesAdded(uuid, hub, product);
  };
  m.childDevicesRemovedCallback_ = [this](const std::string& uuid, const std::string& hub,
                                          const device::SystemInfo& product) {
    OnChildDevicesRemoved(uuid, hub, product);
  };
  m.firmwareUpdateStartedCallback_ = [this](const std::string& uuid, const std::string& current,
                                            const std::string& target) {
    OnFirmwareUpdateStarted(uuid, current, target);
  };
  m.firmwareUpdateFinishedCallback_ = [this](const std::string& uuid, const std::string& version,
                                             int error) {
    OnFirmwareUpdateFinished(uuid, version, error);
  };
  m.firmwareUpdateProgressCallback_ = [this](const device::CompFirmwareUpdateState& state) {
    OnFirmwareUpdateProgress(state);
  };
  m.SetProductConfigChangedCallback([this](const std::string& uuid,
                                           const device::Configuration& expected,
                                           const device::Configuration& actual) {
    OnProductConfigChanged(uuid, expected, actual);
  });
  m.SetUsbDeviceStateChangedCallback([this](const std::string& uuid, device::DeviceState state) {
    OnUsbDeviceStateChanged(uuid, state);
  });
}

// ---- Requests ----

void CoreService::OnMessage(const std::string& bytes) {
  ProtoManager::Message request;
  // ParseRequest yields a request kind. Any value not listed falls to default and is dropped with
  // no answer, and the handlers' return codes are not used here.
  switch (protoManager_->ParseRequest(bytes, &request)) {
    case kRequestGetAllProducts:
      ProcessGetAllProductsRequest(request);
      break;
    case kRequestGetProductById:
      ProcessGetProductByIdRequest(request);
      break;
    case kRequestGetConfiguration:
      ProcessGetConfigurationRequest(request);
      break;
    case kRequestSetConfiguration:
      ProcessSetConfigurationRequest(request);
      break;
    case kRequestGetHostInformation:
      ProcessGetHostInfoRequest(request);
      break;
    case kRequestGetFirmwareUpdateProgress:
      ProcessGetFirmwareUpdateProgress(request);
      break;
    case kRequestGetLatestFirmwareByProductId:
      ProcessGetLatestFirmwareByProductId(request);
      break;
    case kRequestUpdateAllFirmware:
      ProcessUpdateAllFirmware(request);
      break;
    case kRequestUpdateFirmwareByProductId:
      ProcessUpdateFirmwareByProductId(request);
      break;
    case kRequestGetProductConfiguration:
      ProcessGetProductConfigRequest(request);
      break;
    case kRequestSetProductConfiguration:
      ProcessSetProductConfigRequest(request);
      break;
    case kRequestClearProductConfiguration:
      ProcessClearProductConfigRequest(request);
      break;
    case kRequestKill:
      ProcessTerminateRequest(request);
      break;
    default:
      break;
  }
}

int CoreService::Respond(int built, const std::string& bytes, const char* failureContext,
                         const char* successLine) {
  // On a build failure nothing is published and the build code is returned; otherwise the result
  // is that of PublishMessage.
  if (built != 0) {
    Log().LogError(failureContext, built);
    return built;
  }
  Log().Debug(successLine);
  // The message is printed before it is published.
  PrintProtoMessage(bytes);
  return messageQManager_->PublishMessage(bytes);
}

int CoreService::ProcessGetAllProductsRequest(const ProtoManager::Message& request) {
  std::vector<device::SystemInfo> products;
  ProductCodeMap failures;
  // Products that could not be read come back in `failures` and go into the same response.
  deviceManager_->GetAllSystemInfo(&products, &failures);
  std::string out;
  return Respond(protoManager_->BuildGetAllProductsResponse(request, products, &out, failures),
                 out, "Failed to process get all product request",
                 "Processed GetAllProductsRequest");
}

int CoreService::ProcessGetProductByIdRequest(const ProtoManager::Message& request) {
  device::SystemInfo product;
  // The lookup's code goes into the response, so a missing product still gets an answer; only a
  // build failure leaves the request unanswered.
  const std::int32_t code = deviceManager_->GetProductById(
      ProductRequestOf(request).get_product_by_id_request().product_uuid(), &product);
  std::string out;
  return Respond(protoManager_->BuildGetProductByIdResponse(request, product, code, &out), out,
                 "Failed to process get product by id request", "Processed GetProductByIdRequest");
}

int CoreService::ProcessGetConfigurationRequest(const ProtoManager::Message& request) {
  SettingsMap settings;
  const int code = settingsManager_->GetSettings(&settings);
  std::string out;
  return Respond(protoManager_->BuildGetConfigurationResponse(request, settings, code, &out), out,
                 "Failed to process get kest config request", "Processed GetConfigurationRequest");
}

int CoreService::ProcessSetConfigurationRequest(const ProtoManager::Message& request) {
  SettingsMap settings;
  int code = protoManager_->ReadConfiguration(request, &settings);
  // The settings are applied only when the request's configuration reads; the response carries
  // whichever step's code ended it.
  if (code == 0) code = settingsManager_->SetSettings(settings);
  std::string out;
  return Respond(protoManager_->BuildSetConfigurationResponse(request, code, &out), out,
                 "Failed to process set kest config request", "Processed SetConfigurationRequest");
}

int CoreService::ProcessGetHostInfoRequest(const ProtoManager::Message& request) {
  HostInfo host;
  const int code = GetHostInformation(&host);
  std::string out;
  return Respond(protoManager_->BuildGetHostInformationResponse(request, code, host, &out), out,
                 "Failed to process get host info request", "Processed GetHostInfoRequest");
}

int CoreService::ProcessGetFirmwareUpdateProgress(const ProtoManager::Message& request) {
  // The response is built from a copy of the update states taken now.
  const UpdateStateMap updates = deviceManager_->CopyUpdateStates();
  std::string out;
  return Respond(protoManager_->BuildGetFirmwareUpdateProgressResponse(request, updates, &out),
                 out, "Failed to process get firmware update progress",
                 "Processed GetFirmwareUpdateProgress");
}

int CoreService::ProcessGetLatestFirmwareByProductId(const ProtoManager::Message& request) {
  LatestFirmwareInfo latest;
  const std::int32_t code = deviceManager_->GetLatestFirmwareByProductId(
      FirmwareRequestOf(request).get_latest_firmware_by_product_id_request().product_uuid(),
      &latest);
  std::string out;
  return Respond(protoManager_->BuildGetLatestFirmwareResponse(request, code, latest, &out), out,
                 "Failed to process get latest firmware by product id",
                 "Processed GetLatestFirmwareByProductId");
}

int CoreService::ProcessUpdateAllFirmware(const ProtoManager::Message& request) {
  ProductVersionMap started;
  ProductCodeMap failed;
  deviceManager_->UpdateAllFirmware(&started, &failed);
  std::string out;
  return Respond(protoManager_->BuildUpdateAllFirmwareResponse(request, failed, started, &out),
                 out, "Failed to process update all firmware", "Processed UpdateAllFirmware");
}

int CoreService::ProcessUpdateFirmwareByProductId(const ProtoManager::Message& request) {
  // The reference points into `request`, which outlives this call.
  const std::string& uuid = FirmwareRequestOf(request).update_firmware_by_id_request().product_uuid();
  std::string version;
  const std::int32_t code = deviceManager_->UpdateFirmwareByProductId(uuid, &version);
  std::string out;
  return Respond(
      protoManager_->BuildUpdateFirmwareByIdResponse(request, code, uuid, version, &out), out,
      "Failed to process update firmware by product id", "Processed UpdateFirmwareByProductId");
}

int CoreService::ProcessGetProductConfigRequest(const ProtoManager::Message& request) {
  const std::string& uuid =
      ProductRequestOf(request).get_product_configuration_request().product_uuid();
  device::Configuration expected{};
  device::Configuration actual{};
  bool changed = false;
  const std::int32_t code =
      deviceManager_->GetProductConfiguration(uuid, &expected, &actual, &changed);
  std::string out;
  return Respond(protoManager_->BuildGetProductConfigurationResponse(request, uuid, code, expected,
                                                                     actual, &out),
                 out, "Failed to process get product config request",
                 "Processed GetProductConfigRequest");
}

int CoreService::ProcessSetProductConfigRequest(const ProtoManager::Message& request) {
  std::string uuid;
  device::Configuration counts{};
  // The steps run in turn, each only when the previous one returned 0: read the request, read the
  // stored record, write the merged record. The response carries the first failing code.
  std::int32_t code = protoManager_->ReadProductConfiguration(request, &uuid, &counts);
  if (code == 0) {
    device::Configuration present{};
    code = deviceManager_->ReadProductConfiguration(uuid, &present);
    if (code == 0) {
      code = deviceManager_->SetProductConfiguration(uuid, WithStoredFields(counts, present));
    }
  }
  std::string out;
  return Respond(protoManager_->BuildSetProductConfigurationResponse(request, uuid, code, &out),
                 out, "Failed to process set product config request",
                 "Processed SetProductConfigRequest");
}

int CoreService::ProcessClearProductConfigRequest(const ProtoManager::Message& request) {
  const std::string& uuid =
      ProductRequestOf(request).clear_product_configuration_request().product_uuid();
  device::Configuration present{};
  std::int32_t code = deviceManager_->ReadProductConfiguration(uuid, &present);
  if (code == 0) {
    // Clearing writes a default Configuration's counts and keeps the stored update time and flag.
    code = deviceManager_->SetProductConfiguration(uuid,
                                                   WithStoredFields(device::Configuration{}, present));
  }
  std::string out;
  return Respond(protoManager_->BuildClearProductConfigurationResponse(request, uuid, code, &out),
                 out, "Failed to process clear product config request",
                 "Processed ClearProductConfigRequest");
}

int CoreService::ProcessTerminateRequest(const ProtoManager::Message& /*request*/) {
  // Termination is refused while any firmware update has a state entry. Neither path publishes a
  // response.
  if (!deviceManager_->CopyUpdateStates().empty()) {
    Log().LogError("Failed to terminate process", kErrTerminateWhileUpdating);
    return kErrTerminateWhileUpdating;
  }
  // The callback is optional; without one, the request only logs.
  if (terminateCallback_) terminateCallback_();
  Log().Debug("Processed ProcessTerminateRequest");
  return 0;
}

// ---- Device layer reports ----

void CoreService::PublishEvent(int built, const std::string& bytes, const char* failureContext) {
  // Like Respond, but with no success line and no result: a build failure is logged and the event
  // is dropped.
  if (built != 0) {
    Log().LogError(failureContext, built);
    return;
  }
  PrintProtoMessage(bytes);
  messageQManager_->PublishMessage(bytes);
}

void CoreService::OnCompositeDeviceAdded(int error, const device::SystemInfo& product) {
  std::string out;
  // An error report becomes a product error event with an empty device uuid; any other report
  // becomes a product available event. The event is published before it is printed.
  const int built = error != 0
                        ? protoManager_->BuildProductErrorEvent(error, product.uuid, "", &out)
                        : protoManager_->BuildProductAvailableEvent(product, &out);
  if (built != 0) {
    Log().LogError("Failed to generate response on composite device added", built);
    return;
  }
  messageQManager_->PublishMessage(out);
  Log().Debug("Processed OnCompositeDeviceAdded event ");
  PrintProtoMessage(out);
}

void CoreService::OnCompositeDeviceRemoved(const std::string& productUuid) {
  std::string out;
  // A build failure returns here without a log line.
  if (protoManager_->BuildProductUnavailableEvent(productUuid, &out) != 0) return;
  messageQManager_->PublishMessage(out);
  Log().Debug("Processed OnCompositeDeviceRemoved event");
  PrintProtoMessage(out);
}

void CoreService::OnUsbDeviceAdded(int error, const device::SystemInfo& product) {
  std::vector<std::string> messages;
  if (error != 0) {
    // With an error, one error event is built per device entry of the product. Entries whose event
    // fails to build are skipped.
    for (const device::DeviceEntry& entry : product.devices) {
      std::string out;
      if (protoManager_->BuildProductErrorEvent(error, product.uuid, entry.uuid, &out) == 0) {
        messages.push_back(std::move(out));
      }
    }
  } else {
    std::string out;
    if (protoManager_->BuildDeviceConnectedEvent(product, &out) == 0) {
      messages.push_back(std::move(out));
    }
  }
  // Reached when no event could be built, which includes an error report for a product with no
  // device entries.
  if (messages.empty()) {
    Log().Debug("Failed to generate response on usb device added");
    return;
  }
  for (const std::string& message : messages) {
    messageQManager_->PublishMessage(message);
    PrintProtoMessage(message);
  }
  Log().Debug("Processed OnUsbDeviceAdded event");
}

void CoreService::OnUsbDeviceRemoved(const device::SystemInfo& product) {
  std::string out;
  if (protoManager_->BuildDeviceDisconnectedEvent(product, &out) != 0) return;
  messageQManager_->PublishMessage(out);
  Log().Debug("Processed OnUsbDeviceRemoved event");
  PrintProtoMessage(out);
}

void CoreService::OnChildDevicesAdded(const std::string& /*productUuid*/,
                                      const std::string& /*hubId*/,
                                      const device::SystemInfo& product) {
  // Child devices are reported as a USB device addition with no error; the product and hub ids are
  // not used.
  OnUsbDeviceAdded(0, product);
}

void CoreService::OnChildDevicesRemoved(const std::string& /*productUuid*/,
                                        const std::string& /*hubId*/,
                                        const device::SystemInfo& product) {
  // Published the same way as a USB device removal.
  OnUsbDeviceRemoved(product);
}

void CoreService::OnFirmwareUpdateStarted(const std::string& productUuid,
                                          const std::string& currentVersion,
                                          const std::string& targetVersion) {
  Log().Write(kLogDebug, "Firmware update started: {0} current package: {1} target package: {2}",
              productUuid, currentVersion, targetVersion);
  std::string out;
  PublishEvent(
      protoManager_->BuildFirmwareUpdateStartedEvent(productUuid, currentVersion, targetVersion,
                                                      &out),
      out, "Failed to generate firmware update started event");
}

void CoreService::OnFirmwareUpdateFinished(const std::string& productUuid,
                                           const std::string& version, int error) {
  Log().Write(kLogDebug,
              "Firmware update finished: {0} updated package version: {1} error code: {2}",
              productUuid, version, error);
  // The product is re-enumerated before the event is built, whether or not the update failed.
  deviceManager_->ReEnumerateCompositeDevice(productUuid);
  std::string out;
  const int built =
      error == 0 ? protoManager_->BuildFirmwareUpdateCompletedEvent(productUuid, version, &out)
                 : protoManager_->BuildFirmwareUpdateErrorEvent(productUuid, error, &out);
  PublishEvent(built, out, "Failed to generate firmware update finished event");
}

void CoreService::OnFirmwareUpdateProgress(const device::CompFirmwareUpdateState& state) {
  Log().Write(kLogDebug,
              "uuid: {0} package_version: {1} usb_device_uuid: {2} current_progress: {3} "
              "total_progress: {4} remaining_time: {5}",
              state.productUuid, state.packageVersion, state.deviceUuid, state.progress,
              state.overallProgress, state.remainingSeconds);
  std::string out;
  PublishEvent(protoManager_->BuildFirmwareUpdateProgressEvent(state, &out), out,
               "Failed to generate firmware update progress event");
}

void CoreService::OnProductConfigChanged(const std::string& productUuid,
                                         const device::Configuration& expected,
                                         const device::Configuration& actual) {
  // Unary plus promotes each count to at least int, so a count held in a character type is
  // formatted as a number.
  Log().Write(kLogDebug,
              "Product config changed: {0}.\nExpected micpods: {1}. Actual micpods: {2}\n"
              "Expected splitters: {3}. Actual splitters: {4}\n"
              "Expected speakers: {5}. Actual speakers: {6}\n"
              "Expected cameras: {7}. Actual cameras: {8}\n"
              "Expected tablehubs: {9}. Actual tablehubs: {10}\n"
              "Expected tvhubs: {11}. Actual tvhubs: {12}\n",
              productUuid, +expected.micPods, +actual.micPods, +expected.splitters,
              +actual.splitters, +expected.speakers, +actual.speakers, +expected.cameras,
              +actual.cameras, +expected.tableHubs, +actual.tableHubs, +expected.displayHubs,
              +actual.displayHubs);
  std::string out;
  PublishEvent(
      protoManager_->BuildProductConfigurationChangedEvent(productUuid, expected, actual, &out),
      out, "Failed to generate product config changed event");
}

void CoreService::OnUsbDeviceStateChanged(const std::string& productUuid,
                                          device::DeviceState state) {
  // The state is logged as its integer value.
  Log().Write(kLogDebug, "product connection state changed: {0}\nproduct state: {1}\n",
              productUuid, static_cast<int>(state));
  std::string out;
  PublishEvent(protoManager_->BuildProductStateChangedEvent(productUuid, state, &out), out,
               "Failed to generate usb device state changed event");
}

void CoreService::OnHeartBeat() {
  std::string pong;
  // The pong is published only when it builds; a build failure is silent.
  if (protoManager_->BuildPong(&pong) == 0) messageQManager_->PublishMessage(pong);
}

}  // namespace corvkest::middleware
