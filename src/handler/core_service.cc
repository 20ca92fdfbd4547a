/*
 * Runs the updater's core: it builds its components, drives its work from one-shot timers and from
 * messages received over the proxy connection, and keeps firmware update requests as rows in the
 * request store. The connect timer starts the connection, and a successful connection arms the
 * firmware check. That check turns a registry instruction or a stored incomplete row into a
 * scheduled update, which asks the proxy for update progress under the row's request id. The
 * progress and product responses are handled in turn on the message queue's worker and lead to the
 * update-by-id request. Results that arrive later are written back to the row by request id, and
 * incoming_mutex_ with accepting_ keeps received messages from reaching components being torn
 * down.
 */
#include "handler/core_service.h"

#include <ctime>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "handler/host_checks.h"
#include "handler/logger.h"
#include "handler/utils.h"

namespace corvkest::handler {

using corv::proto::CorvKestMessage;

namespace {

// Delays in milliseconds for ScheduleTimer; every timer here is one-shot, so repetition comes only
// from re-arming, as CheckServices does with the watchdog delay.
constexpr unsigned int kConnectDelayMs = 3000;
constexpr unsigned int kReconnectDelayMs = 5000;
constexpr unsigned int kCheckDelayMs = 6000;
constexpr unsigned int kWatchdogDelayMs = 10000;
// Retry delays used when a progress response shows an update already running: the firmware one
// re-arms the firmware check and the software one re-arms the self-update check.
constexpr unsigned int kFirmwareBusyRetryMs = 900000;                  // 15 min
constexpr unsigned int kSoftwareBusyRetryMs = 14400000;                // 4 h
// Product models compared in ProcessGetAllProductsResponse, where a camera-model request may gain
// a companion base-model row or be switched to the base model.
constexpr int kModelMarlo = corv::proto::Product::MARLO;               // 20
constexpr int kModelMarloCamera = corv::proto::Product::MARLO_CAMERA;  // 21

// Service names CheckServices hands to the watchdog on each watchdog tick.
constexpr const char* kMiddlewareService = "CorvKestMiddleware";
constexpr const char* kProxyService = "CorvKestProxy";

// Current time from common::Now in 100-nanosecond units: the nanosecond count since the clock's
// epoch divided by 100, so one second later the value is larger by 10,000,000.
std::int64_t NowTicks() {
  const auto since_epoch = common::Now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

// A message without a header yields an empty context, which callers treat as naming no request.
std::string ContextOf(const CorvKestMessage& message) {
  return message.has_header() ? message.header().user_context() : std::string();
}

// The request id a response names (its user context), logged; empty, with a warning, when
// it names none.
std::string RequestIdOf(const CorvKestMessage& message, const char* origin) {
  const std::string context = ContextOf(message);
  if (context.empty()) {
    Log()->warn("{0}Empty request id.  Ignoring and moving on.", origin);
  } else {
    Log()->debug("{0}Context: {1}", origin, context);
  }
  return context;
}

// Descends response, product_response, get_all_products_response and returns null as soon as any
// level is absent; the pointer refers into message and is valid only while message lives.
const corv::proto::GetAllProductsResponse* ProductsOf(const CorvKestMessage& message) {
  if (!message.has_response() || !message.response().has_product_response() ||
      !message.response().product_response().has_get_all_products_response()) {
    return nullptr;
  }
  return &message.response().product_response().get_all_products_response();
}

}  // namespace

// Delegates with default options, so every component is the platform one and the database path
// comes from GetDatabasePath.
KestHandlerCoreService::KestHandlerCoreService() : KestHandlerCoreService(CoreServiceOptions{}) {}

KestHandlerCoreService::KestHandlerCoreService(CoreServiceOptions options) {
  // The connection manager is built first, so a missing endpoint throws before the other
  // components exist; RunService catches that exception.
  connectionManager_ = std::make_unique<ConnectionManager>(options.host, options.port);
  if (!connectionManager_->HasEndpoint()) throw std::runtime_error("Unable to create endpoint");
  protoManager_ = std::make_unique<ProtoManager>();
  timerProvider_ =
      options.timers ? std::move(options.timers) : std::make_unique<PlatformTimerProvider>();
  updateManager_ = std::make_unique<UpdateManager>();
  // An empty database_path selects GetDatabasePath(); a non-empty one is used as given.
  const std::string db_path =
      options.database_path.empty() ? GetDatabasePath() : options.database_path;
  store_ = std::make_unique<UpdateRequestRepository>(std::make_unique<SqliteHelper>(db_path));
  serialQueue_ = std::make_unique<DispatchSerialQueue>();
  kestMessageQueue_ = std::make_unique<DispatchKestMessageQueue>();
  watchdog_ = options.watchdog ? std::move(options.watchdog) : std::make_unique<PlatformWatchdog>();
  // An empty draw_ is replaced by SystemUniformDraw(); draw_ is later handed to the firmware
  // window calculation.
  draw_ = options.draw ? std::move(options.draw) : SystemUniformDraw();
}

KestHandlerCoreService::~KestHandlerCoreService() {
  // Stop runs first so that, when the service was started, its timers and connection are halted
  // before accepting_ is cleared.
  Stop();
  {
    // From here on nothing received is handled; a handler under way finishes first.
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    accepting_ = false;
  }
  // The workers may still send on the connection and arm timers: they go first, then the
  // connection with its I/O thread, then what they all used.
  kestMessageQueue_.reset();
  serialQueue_.reset();
  connectionManager_.reset();
  watchdog_.reset();
  store_.reset();
  updateManager_.reset();
  timerProvider_.reset();
  protoManager_.reset();
}

void KestHandlerCoreService::Start() {
  // started_ becomes true only when StartTimers succeeds, so after a failed start a later Start
  // call tries again.
  if (started_) return;
  Log()->info("------- Corvalen Kest Handler Version {0} -------", kVersion);
  std::string version;
  if (GetAgentVersion(&version)) {
    Log()->info("----- Corvalen Kest Agent Version {0} -----", version);
  }
  // Reset so the app version is read into an empty string.
  version.clear();
  if (GetAppVersion(&version)) {
    Log()->info("----- Corvalen Kest App Version {0} -----", version);
  }
  // Callbacks are registered before any timer starts, because the connect timer's expiry starts
  // the connection whose events call them.
  RegisterConnectionCallbacks();
  RegisterUpdateCallbacks();
  if (StartTimers() == 0) started_ = true;
}

void KestHandlerCoreService::Stop() {
  if (!started_) return;
  // started_ is cleared only after both stops, so a later Start registers the callbacks and starts
  // the timers again.
  timerProvider_->Stop();
  connectionManager_->Stop();
  started_ = false;
}

void KestHandlerCoreService::RegisterConnectionCallbacks() {
  // The lambdas capture this; the destructor resets connectionManager_ while the components its
  // callbacks touch still exist.
  connectionManager_->SetMessageCallback(
      [this](const std::string& bytes) { OnHandleKestMessage(bytes); });
  connectionManager_->SetDisconnectedCallback([this] { OnDisconnected(); });
  connectionManager_->SetConnectedCallback([this] { OnConnected(); });
}

void KestHandlerCoreService::RegisterUpdateCallbacks() {
  // Whenever updateManager_ invokes rescheduleCallback_, the delay is recomputed and
  // SoftwareUpdateCheckTimer is re-armed.
  updateManager_->rescheduleCallback_ = [this] { CalcSecToStartSoftwareUpdate(); };
}

int KestHandlerCoreService::StartTimers() {
  // When the provider fails to start it is stopped and 1 is returned, so Start leaves started_
  // false.
  if (timerProvider_->Start() != 0) {
    timerProvider_->Stop();
    return 1;
  }
  timerProvider_->SetTimerCallback([this](long id) { OnTimer(id); });
  timerProvider_->SetPowerCallback([this](PowerEvent event) { OnPowerEvent(event); });
  // Only the connect and watchdog timers are armed here; the firmware check waits for OnConnected
  // or a resume, and the self-update check for CalcSecToStartSoftwareUpdate or a busy retry.
  ScheduleTimer(ConnectTimer, kConnectDelayMs);
  ScheduleTimer(WatchdogTimer, kWatchdogDelayMs);
  return 0;
}

void KestHandlerCoreService::ScheduleTimer(long id, unsigned int delay_ms) {
  // A failed SetTimer is only logged; that timer then never fires, so a loop it carries, such as
  // the watchdog's, stops until another path arms it again.
  if (!timerProvider_->SetTimer(id, delay_ms)) {
    Log()->error(
        "[KestHandlerCoreService::ScheduleTimer] - failed to schedule timer for Timer id:{0} "
        "Delay:{1}",
        id, delay_ms);
  }
}

void KestHandlerCoreService::KillTimer(long id) {
  timerProvider_->KillTimer(id);
}

void KestHandlerCoreService::OnTimer(long id) {
  // The kill comes before the handler because handlers such as CheckServices re-arm the same id,
  // and a kill afterwards would cancel that new round.
  KillTimer(id);
  switch (id) {
    // The first connect and every reconnect both just start the connection manager; OnConnected or
    // OnDisconnected decides what follows.
    case ConnectTimer:
    case ReconnectTimer:
      connectionManager_->Start();
      break;
    case CheckFirmwareUpdateTimer:
      OnCheckIfFirmwareUpdate();
      break;
    case SoftwareUpdateCheckTimer:
      OnScheduledSoftwareUpdateCheck();
      break;
    case ScheduledFirmwareUpdateTimer:
      OnScheduledFirmwareUpdate();
      break;
    case WatchdogTimer:
      // In test mode CheckServices is skipped, and since it is what re-arms the watchdog timer,
      // the watchdog loop ends after this tick.
      if (!IsInTestMode(kHandlerKeyPath)) CheckServices();
      break;
    default:
      break;
  }
}

void KestHandlerCoreService::CheckServices() {
  // Each service is checked on its own, and a service the watchdog reports as not running is
  // restarted.
  for (const char* service : {kMiddlewareService, kProxyService}) {
    if (!watchdog_->IsProcessRunning(service)) watchdog_->RestartService(service);
  }
  ScheduleTimer(WatchdogTimer, kWatchdogDelayMs);
}

// Resume re-arms the firmware check after kCheckDelayMs; Suspend kills the three update timers but
// leaves the connect, reconnect and watchdog timers as they are.
void KestHandlerCoreService::OnPowerEvent(PowerEvent event) {
  switch (event) {
    case PowerEvent::Resume:
      Log()->info("[KestHandlerCoreService::OnPowerEvent] - Resuming.");
      ScheduleTimer(CheckFirmwareUpdateTimer, kCheckDelayMs);
      break;
    case PowerEvent::Suspend:
      Log()->info("[KestHandlerCoreService::OnPowerEvent] - Will suspend.");
      KillTimer(CheckFirmwareUpdateTimer);
      KillTimer(ScheduledFirmwareUpdateTimer);
      KillTimer(SoftwareUpdateCheckTimer);
      break;
  }
}

void KestHandlerCoreService::OnConnected() {
  // Takes incoming_mutex_ like the message handler, so once the destructor has cleared accepting_
  // a late connection event arms no timer.
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  if (accepting_) ScheduleTimer(CheckFirmwareUpdateTimer, kCheckDelayMs);
}

void KestHandlerCoreService::OnDisconnected() {
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  // Each disconnect arms one reconnect after kReconnectDelayMs, and OnTimer then restarts the
  // connection.
  if (accepting_) ScheduleTimer(ReconnectTimer, kReconnectDelayMs);
}

// ---- Received messages -----------------------------------------------------------------

void KestHandlerCoreService::AcknowledgeResponse(const std::string& bytes) {
  // The raw bytes are parsed again; if they do not parse nothing is sent, a message without a
  // header is acknowledged with an empty guid, and the ack goes out only when GenerateAck
  // succeeds.
  CorvKestMessage fresh;
  if (!fresh.ParseFromString(bytes)) return;
  const std::string guid = fresh.has_header() ? fresh.header().guid() : std::string();
  std::string ack;
  if (ProtoManager::GenerateAck(guid, &ack) == kUpdaterSuccess) connectionManager_->Send(ack);
}

void KestHandlerCoreService::OnHandleKestMessage(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(incoming_mutex_);
  if (!accepting_) return;
  static const char* const kOrigin = "[KestHandlerCoreService::OnHandleKestMessage] - ";
  CorvKestMessage message;
  // Every message carrying a response is acknowledged, whatever its decoded kind, including kinds
  // the switch below ignores.
  const ProtoMessageKind kind = ProtoManager::DecodeMessage(bytes, &message);
  if (message.has_response()) AcknowledgeResponse(bytes);

  // The two query responses are posted with a copy of the message and handled later on the queue's
  // worker; the started event is only logged, and the three result kinds are recorded at once
  // while the lock is held.
  switch (kind) {
    case kProtoResponseGetFirmwareUpdateProgress:
      Log()->debug("{0}kProtoResponseGetFirmwareUpdateProgress", kOrigin);
      kestMessageQueue_->Post(
          [this](const CorvKestMessage& m) { ProcessGetFWUProgressResponse(m); }, message);
      break;
    case kProtoResponseGetAllProducts:
      Log()->info("{0}kProtoResponseGetAllProducts", kOrigin);
      kestMessageQueue_->Post(
          [this](const CorvKestMessage& m) { ProcessGetAllProductsResponse(m); }, message);
      break;
    case kProtoEventFirmwareUpdateStarted:
      Log()->info("{0}firmware update started event", kOrigin);
      // The kind alone is not relied on for the submessage, so its presence is checked before its
      // fields are read.
      if (message.event().firmware_event().has_firmware_update_started_event()) {
        const auto& started = message.event().firmware_event().firmware_update_started_event();
        Log()->info("Firmware update started\nProduct Uuid: {0}\nNew firmware version:{1}\n",
                    started.product_uuid(), started.new_firmware_package_version());
      }
      break;
    case kProtoResponseUpdateFirmwareById:
    case kProtoEventFirmwareUpdateCompleted:
    case kProtoEventFirmwareUpdateError:
      RecordUpdateResult(kind, message);
      break;
    default:
      break;
  }
}

// Writes a firmware result into the store row named by the message context, then re-arms the
// firmware check if any incomplete row remains. Each error of an update-by-id response is written
// in turn, so the last error code stays; a completed event writes 1; an error event writes the
// last listed error code, or 0 when the list is empty. With an empty context nothing is written,
// but the rescheduling check still runs.
void KestHandlerCoreService::RecordUpdateResult(ProtoMessageKind kind,
                                                const CorvKestMessage& message) {
  static const char* const kOrigin = "[KestHandlerCoreService::OnHandleKestMessage] - ";
  const std::string context = ContextOf(message);
  SqliteHelper& helper = store_->helper();
  const char* kind_name = "";
  if (kind == kProtoResponseUpdateFirmwareById) {
    kind_name = "kProtoResponseUpdateFirmwareById";
    if (message.has_header()) {
      Log()->debug("{0}update firmware by id response: \nContext: {1}", kOrigin, context);
    }
    // Read without a presence check; protobuf returns default instances for absent submessages, so
    // a missing body gives an empty error list and nothing is written.
    const auto& response = message.response().firmware_response().update_firmware_by_id_response();
    for (const auto& error : response.errors()) {
      Log()->info("Update firmware by id error\nCode: {0}\nMessage:{1}\n", error.error_code(),
                  error.error_message());
      if (!context.empty()) {
        helper.UpdateRequestItemResult(context, static_cast<int>(error.error_code()));
      }
    }
  } else if (kind == kProtoEventFirmwareUpdateCompleted) {
    kind_name = "kProtoEventFirmwareUpdateCompleted";
    Log()->info("{0}firmware update completed event.", kOrigin);
    if (message.has_header()) {
      Log()->info("{0}firmware update completed event.\nContext:{1}", kOrigin, context);
    }
    const auto& event = message.event().firmware_event();
    if (event.has_firmware_update_completed_event()) {
      const auto& completed = event.firmware_update_completed_event();
      Log()->info("Firmware update completed\nProduct Uuid: {0}\nNew firmware version:{1}\n",
                  completed.product_uuid(), completed.new_firmware_package_version());
      if (!context.empty()) helper.UpdateRequestItemResult(context, 1);
    }
  } else {
    kind_name = "kProtoEventFirmwareUpdateError";
    Log()->info("{0}firmware update error event", kOrigin);
    if (message.has_header()) {
      Log()->debug("{0}firmware update error event.\nContext:{1}", kOrigin, context);
    }
    const auto& event = message.event().firmware_event();
    if (event.has_firmware_update_error_event()) {
      int last = 0;
      for (const auto& error : event.firmware_update_error_event().errors()) {
        Log()->warn("Firmware update error\nCode: {0}\nMessage:{1}\n", error.error_code(),
                    error.error_message());
        last = static_cast<int>(error.error_code());
      }
      if (!context.empty()) helper.UpdateRequestItemResult(context, last);
    }
  }
  // This runs for all three kinds, so a finished request that leaves other rows pending leads to
  // the next firmware check after kCheckDelayMs.
  if (store_->HasIncompleteRequests()) {
    Log()->debug("{0}{1} - Found more optional items. Will schedule another update.", kOrigin,
                 kind_name);
    ScheduleTimer(CheckFirmwareUpdateTimer, kCheckDelayMs);
  }
}

// ---- The firmware-instruction check and the window ---------------------------------------

int KestHandlerCoreService::CalcSecToStartFirmwareUpdate() {
  // In test mode neither the override range nor the clock is read; the inputs keep their defaults
  // and the window calculation decides from test_mode alone. The result is in seconds, and callers
  // multiply it by 1000.
  WindowInputs inputs;
  inputs.test_mode = IsInTestMode(kHandlerKeyPath);
  if (!inputs.test_mode) {
    inputs.has_override = GetUpdateTimeRange(&inputs.start, &inputs.end);
    inputs.now_ticks = NowTicks();
  }
  return handler::CalcSecToStartFirmwareUpdate(inputs, draw_);
}

// The new row starts pending, with update_firmware 1, completed 0 and result 0; InsertItem's
// success decides whether the caller clears the registry instruction.
bool KestHandlerCoreService::InsertPendingRequest(const std::string& request_id,
                                                  int product_model) {
  UpdateRequest row;
  row.id = -1;
  row.request_id = request_id;
  row.date_entered = FormatTimestamp();
  row.product_model = product_model;
  row.update_firmware = 1;
  row.completed = 0;
  row.result = 0;
  return store_->helper().InsertItem(row);
}

void KestHandlerCoreService::OnCheckIfFirmwareUpdate() {
  static const char* const kOrigin = "[KestHandlerCoreService::OnCheckIfFirmwareUpdate] - ";
  Log()->info("{0}Will check if there is fwu instruction.", kOrigin);
  bool byod = false;
  if (IsBYOD(&byod)) {
    Log()->info("{0}BYOD: {1}", kOrigin, byod ? "true" : "false");
  } else {
    Log()->warn("{0}Unable to determine BYOD.", kOrigin);
    // When IsBYOD fails, the device is treated as not BYOD and the check goes on.
    byod = false;
  }
  std::uint32_t no_wu = 0;
  // The check ends when the no_wu_support value can be read, whatever it holds, or when the device
  // is BYOD.
  if (ReadRegistryDword(kHandlerKeyPath, "no_wu_support", &no_wu) || byod) {
    Log()->warn("{0}Either is byod or no WU support.", kOrigin);
    return;
  }
  int model = 0;
  // A registry instruction counts only when updateManager_ reports an optional driver model with
  // no incomplete row for that model; otherwise the stored incomplete rows decide.
  if (updateManager_->IsOptionalDriver(&model) &&
      !store_->HasIncompleteRequestForProductModel(model)) {
    std::string request_id;
    std::vector<UpdateRequest> rows;
    // The row is inserted only when a uuid is created and GetIncompleteRequestItemsByProductModel
    // returns false; the update timer below is armed in either case.
    if (CreateUuidString(&request_id) &&
        !store_->helper().GetIncompleteRequestItemsByProductModel(model, &rows)) {
      // The instruction is deleted only once it is safely stored.
      if (InsertPendingRequest(request_id, model)) ClearFirmwareUpdateInstruction();
    }
    Log()->info("{0}FWU request from registry detected.  Will schedule", kOrigin);
    // The window result in seconds becomes milliseconds: a result of 120 arms the timer for 120000
    // ms.
    ScheduleTimer(ScheduledFirmwareUpdateTimer,
                  static_cast<unsigned int>(CalcSecToStartFirmwareUpdate()) * 1000u);
    return;
  }
  if (store_->HasIncompleteRequests()) {
    Log()->info("{0}FWU request from db detected.  Will schedule", kOrigin);
    ScheduleTimer(ScheduledFirmwareUpdateTimer,
                  static_cast<unsigned int>(CalcSecToStartFirmwareUpdate()) * 1000u);
    return;
  }
  Log()->info("{0}No FWU request detected.", kOrigin);
}

void KestHandlerCoreService::OnScheduledFirmwareUpdate() {
  Log()->info("[KestHandlerCoreService::OnScheduledFirmwareUpdate] - Scheduled fwu has arrived.");
  // An empty context makes the progress query use the request id of the first incomplete stored
  // row.
  SendFirmwareUpdateProgressProtoBufRequest("");
}

int KestHandlerCoreService::SendFirmwareUpdateProgressProtoBufRequest(const std::string& context) {
  // Returns kMissingArgument when either manager is gone, kNoPendingUpdateRequest when no context
  // is given and no incomplete row supplies one, the generator's code when generation fails, and
  // otherwise Send's result.
  if (!connectionManager_ || !protoManager_) return kMissingArgument;
  Log()->debug(
      "[ KestHandlerCoreService::SendFirmwareUpdateProgressProtoBufRequest] - will send query to "
      "mw if there is active firmware update.");
  std::string ctx = context;
  if (ctx.empty()) {
    UpdateRequest row;
    if (store_->GetFirstIncompleteRequest(&row)) ctx = row.request_id;
    if (ctx.empty()) return kNoPendingUpdateRequest;
  }
  std::string bytes;
  const int rc = ProtoManager::GenerateGetFirmwareUpdateProgressRequest(ctx, &bytes);
  if (rc != kUpdaterSuccess) return rc;
  ProtoManager::PrintDebugMessage(bytes);
  return connectionManager_->Send(bytes);
}

// The context is the row's request id, and the products response carries it back so it can be
// matched to that row.
int KestHandlerCoreService::SendGetAllProductsRequest(const std::string& context) {
  if (!connectionManager_ || !protoManager_) return kMissingArgument;
  std::string bytes;
  const int rc = ProtoManager::GenerateObtainAllProductIdRequest(context, &bytes);
  if (rc != kUpdaterSuccess) return rc;
  ProtoManager::PrintDebugMessage(bytes);
  return connectionManager_->Send(bytes);
}

void KestHandlerCoreService::ProcessGetFWUProgressResponse(const CorvKestMessage& message) {
  static const char* const kOrigin = "[KestHandlerCoreService::ProcessGetFWUProgressResponse] - ";
  // Runs on the queue's worker; only the self-update context or the request id of an incomplete
  // row is acted on.
  const std::string context = RequestIdOf(message, kOrigin);
  if (context.empty()) return;
  // A match with kSelfUpdateContext marks a self-update check, which needs no store row.
  const bool self = CompareNoCase(context, kSelfUpdateContext, false);
  UpdateRequest row;
  if (!self && !store_->GetIncompleteRequestByRequestId(context, &row)) {
    Log()->warn("{0}Not our request id.  Ignoring and moving on.", kOrigin);
    return;
  }
  if (!message.has_response() || !message.response().has_firmware_response() ||
      !message.response().firmware_response().has_get_firmware_update_progress_response()) {
    return;
  }
  // Any listed update means one is running; an empty list means the proxy reports none.
  const bool running = message.response()
                           .firmware_response()
                           .get_firmware_update_progress_response()
                           .updates_size() > 0;
  if (!running) {
    if (self) {
      Log()->info("{0}No fwu in progress. Processing self-update", kOrigin);
      updateManager_->ProcessSelfUpdate();
    } else {
      Log()->info("{0}No fwu in progress. Getting all products to check if we can start fwu.",
                  kOrigin);
      SendGetAllProductsRequest(context);
    }
    return;
  }
  Log()->info("{0}Fwu is in progress.  Will schedule", kOrigin);
  // While an update is busy, a self-update check retries after kSoftwareBusyRetryMs and a firmware
  // request after kFirmwareBusyRetryMs.
  if (self) {
    ScheduleTimer(SoftwareUpdateCheckTimer, kSoftwareBusyRetryMs);
  } else {
    ScheduleTimer(CheckFirmwareUpdateTimer, kFirmwareBusyRetryMs);
  }
}

// False when the all-products response is missing, otherwise true as soon as one listed product
// has the model.
bool KestHandlerCoreService::HasProductModel(const CorvKestMessage& message, int model) {
  const auto* products = ProductsOf(message);
  if (!products) return false;
  for (const auto& product : products->products()) {
    if (product.model() == model) return true;
  }
  return false;
}

void KestHandlerCoreService::ProcessGetAllProductsResponse(const CorvKestMessage& message) {
  static const char* const kOrigin = "[KestHandlerCoreService::ProcessGetAllProductsResponse] - ";
  const std::string context = RequestIdOf(message, kOrigin);
  if (context.empty()) return;
  UpdateRequest row;
  if (!store_->GetIncompleteRequestByRequestId(context, &row)) {
    Log()->warn("{0}Not our request id.  Ignoring and moving on.", kOrigin);
    return;
  }
  const auto* products = ProductsOf(message);
  if (!products) {
    Log()->error("{0}message does not have a response.", kOrigin);
    return;
  }
  if (products->products_size() == 0) {
    Log()->warn("{0}0 products returned.", kOrigin);
    return;
  }

  // For a kModelMarloCamera row when kModelMarlo is listed: if the camera is listed too and no
  // Marlo row is pending, a new Marlo row is added and this row still targets the camera; if the
  // camera is absent and no Marlo row is pending, this row switches to Marlo; if a Marlo row is
  // pending, nothing changes.
  int model = row.product_model;
  if (model == kModelMarloCamera && HasProductModel(message, kModelMarlo)) {
    const bool has_camera = HasProductModel(message, kModelMarloCamera);
    const bool marlo_pending = store_->HasIncompleteRequestForProductModel(kModelMarlo);
    if (has_camera && !marlo_pending) {
      Log()->info("{0}Found Marlo and Marlo Camera. Will add Marlo", kOrigin);
      std::string request_id;
      CreateUuidString(&request_id);
      InsertPendingRequest(request_id, kModelMarlo);
    } else if (!has_camera && !marlo_pending) {
      Log()->info("{0}Found Marlo. Will update product model", kOrigin);
      store_->helper().SetUpdateRequestItemModelByRequestId(context, kModelMarlo);
      model = kModelMarlo;
    }
  }

  // The first product with the row's model, switched or not, becomes the target, and its uuid
  // names the device in the update request.
  const corv::proto::Product* target = nullptr;
  for (const auto& product : products->products()) {
    if (product.model() == model) {
      target = &product;
      break;
    }
  }
  if (!target) {
    Log()->info("{0}No matching product uuid for Device:{1}", kOrigin, model);
    return;
  }
  Log()->info("{0}will send firmware update request for \nDevice:{1}\nuuid:{2}", kOrigin,
              target->name(), target->uuid());

  // Marked as sent before the request leaves, so that the result recorded when its
  // response arrives is never overwritten by this marking.
  SqliteHelper& helper = store_->helper();
  helper.SetUpdateRequestItem(context, FormatTimestamp(), target->uuid(), 1, 0);
  // rc stays kMissingArgument when a manager is gone, so that case also reverts the row below.
  int rc = kMissingArgument;
  if (connectionManager_ && protoManager_) {
    std::string bytes;
    rc = ProtoManager::GenerateUpdateFirmwareByProductIdRequest(context, target->uuid(), &bytes);
    if (rc == kUpdaterSuccess) {
      ProtoManager::PrintDebugMessage(bytes);
      rc = connectionManager_->Send(bytes);
    }
  }
  if (rc != 0) {
    // The request never left: the row is pending again for the next check.
    Log()->warn("{0}firmware update request not sent - Error Code: {1}. Request stays pending.",
                kOrigin, rc);
    helper.SetUpdateRequestItem(context, "", "", 0, 0);
  }
}

// ---- The self-update check -------------------------------------------------------------

void KestHandlerCoreService::OnScheduledSoftwareUpdateCheck() {
  Log()->info(
      "[KestHandlerCoreService::OnScheduledSoftwareUpdateCheck] - Will start software self-update "
      "check");
  // A self-update check waits while any firmware request is incomplete and moves to the next
  // computed slot instead of querying progress.
  if (store_->HasIncompleteRequests()) {
    Log()->warn(
        "[KestHandlerCoreService::OnScheduledSoftwareUpdateCheck] - Firmware update is "
        "scheduled.  Rescheduling softwre update check.");
    CalcSecToStartSoftwareUpdate();
    return;
  }
  // The self context sends the progress response either to ProcessSelfUpdate or to the software
  // busy retry.
  SendFirmwareUpdateProgressProtoBufRequest(kSelfUpdateContext);
}

void KestHandlerCoreService::CalcSecToStartSoftwareUpdate() {
  const bool test_mode = IsInTestMode(kHandlerKeyPath);
  // In test mode local stays zeroed and the clock is not read; SecondsToSoftwareUpdateCheck
  // receives both the flag and the local time.
  std::tm local{};
  if (!test_mode) {
    const std::time_t now = std::chrono::system_clock::to_time_t(common::Now());
    // The slot for the self-update check is computed from this local calendar time.
    localtime_r(&now, &local);
  }
  const int seconds = SecondsToSoftwareUpdateCheck(test_mode, local);
  ScheduleTimer(SoftwareUpdateCheckTimer, static_cast<unsigned int>(seconds) * 1000u);
}

}  // namespace corvkest::handler
