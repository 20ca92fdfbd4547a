#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "handler/connection_manager.h"
#include "handler/dispatch_queues.h"
#include "handler/proto_manager.h"
#include "handler/result_codes.h"
#include "handler/sqlite_helper.h"
#include "handler/timer_provider.h"
#include "handler/update_manager.h"
#include "handler/update_window.h"
#include "handler/watchdog.h"
#include "transport.pb.h"

namespace corvkest::handler {

// Context of the progress query that opens a self-update check.
inline constexpr char kSelfUpdateContext[] = "5C0E7A21-9B3D-4F6E-A8D2-1E4B7C9F0A36";

// What the core is built with. The defaults are the service's own parts; tests replace
// the timers, the watchdog, the proxy's address, the database and the random source.
struct CoreServiceOptions {
  std::string host = ConnectionManager::kDefaultHost;
  int port = ConnectionManager::kDefaultPort;
  std::unique_ptr<TimerProvider> timers;  // null: PlatformTimerProvider
  std::unique_ptr<Watchdog> watchdog;     // null: PlatformWatchdog
  std::string database_path;              // empty: GetDatabasePath()
  UniformDraw draw;                       // empty: the system's random device
};

// The heart of the updater: owns its components, keeps the schedule on six one-shot
// timers, acknowledges and dispatches what the proxy sends, and walks the device manager
// through a scheduled firmware update.
class KestHandlerCoreService {
 public:
  KestHandlerCoreService();
  explicit KestHandlerCoreService(CoreServiceOptions options);
  virtual ~KestHandlerCoreService();
  KestHandlerCoreService(const KestHandlerCoreService&) = delete;
  KestHandlerCoreService& operator=(const KestHandlerCoreService&) = delete;

  // Logs the version banners, registers the callbacks and starts the timers; nothing when
  // started already.
  void Start();
  // Stops the timers and closes the connection; nothing when not started.
  void Stop();
  bool started() const { return started_; }

  // Callbacks (public so that the components and tests can reach them).
  void OnHandleKestMessage(const std::string& bytes);
  void OnConnected();
  void OnDisconnected();
  void OnTimer(long id);
  void OnPowerEvent(PowerEvent event);

  // Scheduling.
  void OnCheckIfFirmwareUpdate();
  void OnScheduledFirmwareUpdate();
  void OnScheduledSoftwareUpdateCheck();
  int SendFirmwareUpdateProgressProtoBufRequest(const std::string& context);
  int SendGetAllProductsRequest(const std::string& context);
  void ProcessGetFWUProgressResponse(const corv::proto::CorvKestMessage& message);
  void ProcessGetAllProductsResponse(const corv::proto::CorvKestMessage& message);
  static bool HasProductModel(const corv::proto::CorvKestMessage& message, int model);
  void CalcSecToStartSoftwareUpdate();
  void CheckServices();

  UpdateManager* update_manager() { return updateManager_.get(); }
  UpdateRequestRepository* store() { return store_.get(); }

  static constexpr const char* kVersion = "0.0.77.0";

 private:
  int StartTimers();
  void RegisterConnectionCallbacks();
  void RegisterUpdateCallbacks();
  void ScheduleTimer(long id, unsigned int delay_ms);
  void KillTimer(long id);
  int CalcSecToStartFirmwareUpdate();
  void AcknowledgeResponse(const std::string& bytes);
  void RecordUpdateResult(ProtoMessageKind kind, const corv::proto::CorvKestMessage& message);
  bool InsertPendingRequest(const std::string& request_id, int product_model);

  bool started_ = false;
  std::unique_ptr<ProtoManager> protoManager_;
  std::unique_ptr<ConnectionManager> connectionManager_;
  std::unique_ptr<TimerProvider> timerProvider_;
  std::unique_ptr<UpdateManager> updateManager_;
  std::unique_ptr<DispatchSerialQueue> serialQueue_;
  std::unique_ptr<DispatchKestMessageQueue> kestMessageQueue_;
  std::unique_ptr<UpdateRequestRepository> store_;
  std::unique_ptr<Watchdog> watchdog_;
  UniformDraw draw_;

  // Held while a received message is handled; once accepting_ is false (destruction has
  // begun) nothing received reaches the components any more.
  std::mutex incoming_mutex_;
  bool accepting_ = true;
};

}  // namespace corvkest::handler
