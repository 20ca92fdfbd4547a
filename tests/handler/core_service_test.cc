/*
 * Drives KestHandlerCoreService end to end. FakeTimerProvider lets tests arm and fire timers by
 * id, FakeWatchdog records process checks and restarts, and MachineRoot holds the settings values
 * the service reads. A WsTestServer plays the proxy, and the update requests live in a SQLite file
 * under the root's path. Frames the service sends are parsed back into CorvKestMessage. The
 * builders below make the responses and events a device manager would send, with the request id in
 * user_context. ReadRow opens the database read-only, so tests check what the service recorded
 * without going through its store.
 */
#include "handler/core_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "handler/fake_timer_provider.h"
#include "handler/host_checks.h"
#include "handler/log_capture.h"
#include "handler/machine_root.h"
#include "handler/wait.h"
#include "handler/ws_test_server.h"

namespace corvkest::handler {
namespace {

using corv::proto::CorvKestMessage;
using testing::FakeTimerProvider;
using testing::MachineRoot;
using testing::WaitUntil;
using testing::WsTestServer;

// Answers IsProcessRunning from a fixed map; operator[] gives false for any name not in it.
// RestartService always reports 0. Both record names in call order under the mutex, so the test
// can read them while the service calls in.
class FakeWatchdog : public Watchdog {
 public:
  explicit FakeWatchdog(std::map<std::string, bool> running) : running_(std::move(running)) {}
  bool IsProcessRunning(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    checked_.push_back(name);
    return running_[name];
  }
  int RestartService(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    restarted_.push_back(name);
    return 0;
  }
  std::vector<std::string> checked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return checked_;
  }
  std::vector<std::string> restarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarted_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, bool> running_;
  std::vector<std::string> checked_;
  std::vector<std::string> restarted_;
};

// A row the query did not find keeps found false, and completed and result stay at -1.
struct Row {
  bool found = false;
  int model = 0;
  std::string date_sent;
  std::string product_uuid;
  int completed = -1;
  int result = -1;
};

// Envelopes the device manager would send through the proxy.
CorvKestMessage WithHeader(const std::string& guid, const std::string& context) {
  CorvKestMessage m;
  m.mutable_header()->set_guid(guid);
  m.mutable_header()->set_user_context(context);
  return m;
}
CorvKestMessage ProgressResponse(const std::string& guid, const std::string& context,
                                 bool running) {
  CorvKestMessage m = WithHeader(guid, context);
  auto* progress = m.mutable_response()
                       ->mutable_firmware_response()
                       ->mutable_get_firmware_update_progress_response();
  // A reply with any update entry counts as an update in progress. running false leaves the list
  // empty.
  if (running) progress->add_updates()->set_product_uuid("busy");
  return m;
}
CorvKestMessage ProductsResponse(const std::string& guid, const std::string& context,
                                 const std::vector<std::pair<int, std::string>>& products) {
  CorvKestMessage m = WithHeader(guid, context);
  auto* all = m.mutable_response()->mutable_product_response()->mutable_get_all_products_response();
  for (const auto& [model, uuid] : products) {
    auto* p = all->add_products();
    p->set_model(static_cast<corv::proto::Product::Model>(model));
    p->set_uuid(uuid);
    p->set_name("product " + uuid);
  }
  return m;
}
CorvKestMessage UpdateByIdResponse(const std::string& guid, const std::string& context,
                                   const std::vector<int>& codes) {
  CorvKestMessage m = WithHeader(guid, context);
  auto* r =
      m.mutable_response()->mutable_firmware_response()->mutable_update_firmware_by_id_response();
  // Each code becomes one error entry, in order. The flow test expects the row's result to take
  // the last one.
  for (int code : codes) {
    auto* e = r->add_errors();
    e->set_error_code(code);
    e->set_error_message("failure " + std::to_string(code));
  }
  return m;
}

class CoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // While test_mode exists, the service uses test-mode schedules (60000 ms) and skips watchdog
    // work. WatchdogTicksOutsideTestModeOnly deletes the value to leave that mode.
    MachineRoot::SetDword("test_mode", 0);
    auto timers = std::make_unique<FakeTimerProvider>();
    // Raw pointers are kept before ownership moves into options. They stay valid as long as core_
    // lives, and TearDown destroys core_ first.
    timers_ = timers.get();
    auto watchdog = std::make_unique<FakeWatchdog>(
        std::map<std::string, bool>{{"CorvKestMiddleware", true}, {"CorvKestProxy", false}});
    watchdog_ = watchdog.get();
    CoreServiceOptions options;
    options.port = server_.port();
    options.timers = std::move(timers);
    options.watchdog = std::move(watchdog);
    db_path_ = root_.path() + "/kest.db";
    options.database_path = db_path_;
    core_ = std::make_unique<KestHandlerCoreService>(std::move(options));
  }
  void TearDown() override { core_.reset(); }

  // Starts the core and lets the connect timer open the connection.
  void StartAndConnect() {
    core_->Start();
    ASSERT_TRUE(timers_->Fire(ConnectTimer));
    // CheckFirmwareUpdateTimer being armed is the sign that the service has handled the opened
    // connection.
    ASSERT_TRUE(WaitUntil([&] { return timers_->Armed(CheckFirmwareUpdateTimer).has_value(); }));
  }

  void Send(const CorvKestMessage& m) {
    server_.SendToClient(m.SerializeAsString(), websocketpp::frame::opcode::binary);
  }
  std::vector<CorvKestMessage> Frames() {
    std::vector<CorvKestMessage> out;
    for (const auto& f : server_.frames()) {
      CorvKestMessage m;
      m.ParseFromString(f.payload);
      out.push_back(m);
    }
    return out;
  }
  bool WaitFrames(size_t n) {
    // Uses at least n, so extra frames do not stall the wait. Tests check exact counts separately.
    return WaitUntil([&] { return server_.frames().size() >= n; });
  }

  // Stores a pending request for `model` through the registry instruction; its request id.
  std::string InstructAndCheck(int model) {
    // Sets the instruction values, then arms and fires the check timer so the service stores a
    // pending row. If no row is found, the EXPECT fails and the id returned is empty.
    MachineRoot::SetDword("update_firmware_flag", 1);
    MachineRoot::SetDword("product_model", static_cast<std::uint32_t>(model));
    timers_->SetTimer(CheckFirmwareUpdateTimer, 6000);
    timers_->Fire(CheckFirmwareUpdateTimer);
    UpdateRequest row;
    EXPECT_TRUE(core_->store()->GetFirstIncompleteRequest(&row));
    return row.request_id;
  }

  Row ReadRow(const std::string& request_id) {
    Row row;
    sqlite3* db = nullptr;
    // If the file cannot be opened, the Row comes back with found false.
    if (sqlite3_open_v2(db_path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return row;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT product_model, date_sent, product_uuid, completed, result FROM "
                       "UpdateRequests WHERE request_id = ?",
                       -1, &st, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the bound text before the call returns.
    sqlite3_bind_text(st, 1, request_id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      row.found = true;
      row.model = sqlite3_column_int(st, 0);
      row.date_sent = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      row.product_uuid = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      row.completed = sqlite3_column_int(st, 3);
      row.result = sqlite3_column_int(st, 4);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return row;
  }

  MachineRoot root_;
  testing::LogCapture log_;
  WsTestServer server_;
  FakeTimerProvider* timers_ = nullptr;
  FakeWatchdog* watchdog_ = nullptr;
  std::string db_path_;
  std::unique_ptr<KestHandlerCoreService> core_;
};

TEST_F(CoreServiceTest, StartArmsConnectAndWatchdogOnceAndStopIsIdempotent) {
  // Stop before any Start stops no timer. A second Start starts nothing more, and a second Stop
  // stops nothing more.
  core_->Stop();  // before start: nothing
  EXPECT_EQ(timers_->stops(), 0);
  core_->Start();
  core_->Start();
  EXPECT_EQ(timers_->starts(), 1);
  // Start arms exactly two timers: id 1000 at 3000 ms and id 1005 at 10000 ms.
  EXPECT_EQ(timers_->AllArmed(), (std::map<long, unsigned int>{{1000, 3000}, {1005, 10000}}));
  EXPECT_EQ(
      log_.Count(spdlog::level::info, "------- Corvalen Kest Handler Version 0.0.77.0 -------"), 1);
  core_->Stop();
  core_->Stop();
  EXPECT_EQ(timers_->stops(), 1);
  EXPECT_FALSE(core_->started());
}

TEST_F(CoreServiceTest, TimerStartFailureLeavesTheCoreStopped) {
  // When the timer provider's start fails, the core stops its timers once and stays not started.
  timers_->SetStartResult(1);
  core_->Start();
  EXPECT_FALSE(core_->started());
  EXPECT_EQ(timers_->stops(), 1);
}

TEST_F(CoreServiceTest, ConnectionCycleAndPowerEvents) {
  StartAndConnect();
  EXPECT_EQ(timers_->Armed(CheckFirmwareUpdateTimer), 6000u);
  EXPECT_FALSE(timers_->Armed(ConnectTimer));  // one-shot

  // Suspend kills the update timers only; resume checks again 6 s later.
  timers_->Fire(CheckFirmwareUpdateTimer);  // no instruction: nothing scheduled
  EXPECT_EQ(
      log_.Count(spdlog::level::info,
                 "[KestHandlerCoreService::OnCheckIfFirmwareUpdate] - No FWU request detected."),
      1);
  // Both update timers are armed directly so Suspend has something to kill, while the watchdog
  // timer must survive it.
  ASSERT_TRUE(timers_->SetTimer(ScheduledFirmwareUpdateTimer, 1234));
  ASSERT_TRUE(timers_->SetTimer(SoftwareUpdateCheckTimer, 1234));
  timers_->Power(PowerEvent::Suspend);
  EXPECT_FALSE(timers_->Armed(ScheduledFirmwareUpdateTimer));
  EXPECT_FALSE(timers_->Armed(SoftwareUpdateCheckTimer));
  EXPECT_TRUE(timers_->Armed(WatchdogTimer));
  timers_->Power(PowerEvent::Resume);
  EXPECT_EQ(timers_->Armed(CheckFirmwareUpdateTimer), 6000u);

  // A lost connection reconnects 5 s later.
  server_.CloseClient(1001, "going away");
  ASSERT_TRUE(WaitUntil([&] { return timers_->Armed(ReconnectTimer).has_value(); }));
  EXPECT_EQ(timers_->Armed(ReconnectTimer), 5000u);
  timers_->Fire(ReconnectTimer);
  ASSERT_TRUE(WaitUntil([&] { return server_.opened() == 2; }));

  // An unknown timer id is killed and does nothing else.
  ASSERT_TRUE(timers_->SetTimer(4242, 10));
  timers_->Fire(4242);
  EXPECT_FALSE(timers_->Armed(4242));
}

// Only two frames may come back. The headerless response gets an ack with an empty guid. The
// event, the pong and the header-only refusal get nothing. The progress reply with an unknown
// context is still acknowledged with its guid, and then logged as not ours.
TEST_F(CoreServiceTest, AcknowledgesEveryResponseFirstAndNothingElse) {
  StartAndConnect();
  CorvKestMessage headerless;
  headerless.mutable_response()->mutable_configuration_response();
  Send(headerless);  // unused response
  CorvKestMessage event = WithHeader("e1", "");
  event.mutable_event()->mutable_firmware_event()->mutable_firmware_update_started_event();
  Send(event);  // event
  CorvKestMessage pong = WithHeader("p1", "");
  pong.mutable_pong();
  Send(pong);                                              // heartbeat
  Send(WithHeader("refused", ""));                         // proxy's header-only refusal
  Send(ProgressResponse("r1", "unknown-request", false));  // ours, but names nothing stored
  ASSERT_TRUE(WaitFrames(2));
  ASSERT_TRUE(WaitUntil([&] {
    return log_.CountPrefix("[KestHandlerCoreService::ProcessGetFWUProgressResponse] - Not our") ==
           1;
  }));
  const auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].has_ack());
  EXPECT_EQ(frames[0].ack().response_guid(), "");
  EXPECT_TRUE(frames[1].has_ack());
  EXPECT_EQ(frames[1].ack().response_guid(), "r1");
  EXPECT_EQ(frames[1].header().user_context(), "KestHandler: Ack");
}

TEST_F(CoreServiceTest, InstructedUpdateRoadToTheRecordedResult) {
  StartAndConnect();
  const std::string id = InstructAndCheck(20);
  ASSERT_FALSE(id.empty());
  // Once a request is stored, both instruction values are removed, so the instruction is acted on
  // only once.
  EXPECT_FALSE(MachineRoot::HasValue("update_firmware_flag"));
  EXPECT_FALSE(MachineRoot::HasValue("product_model"));
  EXPECT_EQ(timers_->Armed(ScheduledFirmwareUpdateTimer), 60000u);  // test mode
  EXPECT_EQ(ReadRow(id).completed, 0);

  // A second check while the row is pending schedules it again from the store.
  timers_->SetTimer(CheckFirmwareUpdateTimer, 6000);
  timers_->Fire(CheckFirmwareUpdateTimer);
  EXPECT_EQ(
      log_.CountPrefix("[KestHandlerCoreService::OnCheckIfFirmwareUpdate] - FWU request from db"),
      1);

  // The scheduled moment: progress query, all products, update by id.
  timers_->Fire(ScheduledFirmwareUpdateTimer);
  ASSERT_TRUE(WaitFrames(1));
  auto frames = Frames();
  ASSERT_TRUE(frames[0].request().firmware_request().has_get_firmware_update_progress_request());
  // Every request carries the stored request id as user_context, so its reply maps back to the
  // row.
  EXPECT_EQ(frames[0].header().user_context(), id);

  Send(ProgressResponse("g1", id, false));
  ASSERT_TRUE(WaitFrames(3));
  frames = Frames();
  EXPECT_EQ(frames[1].ack().response_guid(), "g1");  // the ack goes before the next request
  ASSERT_TRUE(frames[2].request().product_request().has_get_all_products_request());
  EXPECT_EQ(frames[2].header().user_context(), id);

  // The first product of the instructed model 20 is chosen (marlo-1). The model-1 product is
  // ignored.
  Send(ProductsResponse("g2", id, {{1, "dunlet"}, {20, "marlo-1"}, {20, "marlo-2"}}));
  ASSERT_TRUE(WaitFrames(5));
  frames = Frames();
  EXPECT_EQ(frames[3].ack().response_guid(), "g2");
  ASSERT_TRUE(frames[4].request().firmware_request().has_update_firmware_by_id_request());
  EXPECT_EQ(frames[4].request().firmware_request().update_firmware_by_id_request().product_uuid(),
            "marlo-1");
  EXPECT_EQ(frames[4].header().user_context(), id);
  Row row = ReadRow(id);
  // Sending the update marks the row completed, with the chosen uuid, a date and result 0. The
  // final outcome arrives later.
  EXPECT_EQ(row.completed, 1);
  EXPECT_EQ(row.product_uuid, "marlo-1");
  EXPECT_FALSE(row.date_sent.empty());
  EXPECT_EQ(row.result, 0);

  // The check timer is killed first, so the final assertion shows that handling the reply did not
  // re-arm it.
  timers_->KillTimer(CheckFirmwareUpdateTimer);
  Send(UpdateByIdResponse("g3", id, {5, 7}));
  ASSERT_TRUE(WaitUntil([&] { return ReadRow(id).result == 7; }));  // the last error's code
  ASSERT_TRUE(WaitFrames(6));
  EXPECT_EQ(Frames()[5].ack().response_guid(), "g3");
  EXPECT_EQ(log_.CountPrefix("Update firmware by id error"), 2);
  EXPECT_FALSE(timers_->Armed(CheckFirmwareUpdateTimer));  // nothing else pending

  // A completed event naming the request records 1.
  CorvKestMessage done = WithHeader("", id);
  done.mutable_event()
      ->mutable_firmware_event()
      ->mutable_firmware_update_completed_event()
      ->set_product_uuid("marlo-1");
  Send(done);
  ASSERT_TRUE(WaitUntil([&] { return ReadRow(id).result == 1; }));
  EXPECT_EQ(Frames().size(), 6u);  // events are not acknowledged
}

TEST_F(CoreServiceTest, ProductsResponseOutcomes) {
  // Each case instructs a model, answers with a product list, and states whether an update request
  // goes out and to which uuid, the row's model afterwards, and whether a new pending row for
  // model 20 appears.
  struct Case {
    const char* name;
    int instructed;
    std::vector<std::pair<int, std::string>> products;
    const char* sent_uuid;  // "" when no update request goes out
    int row_model;          // the row's model afterwards
    bool marlo_row_added;
  };
  const std::vector<Case> cases = {
      {"no matching product stays pending", 21, {{1, "dunlet"}}, "", 21, false},
      {"camera with its room system: camera first, room system later",
       21,
       {{20, "marlo"}, {21, "camera"}},
       "camera",
       21,
       true},
      {"camera instruction, only the room system attached",
       21,
       {{20, "marlo"}},
       "marlo",
       20,
       false},
  };
  StartAndConnect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const std::string id = InstructAndCheck(c.instructed);
    ASSERT_FALSE(id.empty());
    const size_t before = server_.frames().size();
    Send(ProductsResponse("p-" + id, id, c.products));
    // Every case gets one ack. Cases that send an update get one more frame.
    ASSERT_TRUE(WaitFrames(before + (*c.sent_uuid ? 2 : 1)));
    // The worker has finished once its last line is written.
    ASSERT_TRUE(WaitUntil([&] {
      return log_.CountPrefix(
                 "[KestHandlerCoreService::ProcessGetAllProductsResponse] - will send") +
                 log_.CountPrefix(
                     "[KestHandlerCoreService::ProcessGetAllProductsResponse] - No matching") ==
             1;
    }));
    const auto frames = Frames();
    const Row row = ReadRow(id);
    EXPECT_EQ(row.model, c.row_model);
    if (*c.sent_uuid) {
      EXPECT_EQ(
          frames.back().request().firmware_request().update_firmware_by_id_request().product_uuid(),
          c.sent_uuid);
      EXPECT_EQ(row.completed, 1);
    } else {
      EXPECT_EQ(row.completed, 0);
      EXPECT_EQ(log_.Count(spdlog::level::info,
                           "[KestHandlerCoreService::ProcessGetAllProductsResponse] - No matching "
                           "product uuid for Device:21"),
                1);
    }
    EXPECT_EQ(core_->store()->HasIncompleteRequestForProductModel(20), c.marlo_row_added);
    // Clear what is pending for the next case.
    std::vector<UpdateRequest> pending;
    core_->store()->helper().GetIncompleteRequestItems(&pending);
    // Marking every pending row completed lets the next case's InstructAndCheck pick its own new
    // row first.
    for (const auto& p : pending)
      core_->store()->helper().SetUpdateRequestItem(p.request_id, "x", "", 1, 0);
  }
}

TEST_F(CoreServiceTest, RunningUpdateReschedulesTheCheckInFifteenMinutes) {
  StartAndConnect();
  const std::string id = InstructAndCheck(20);
  timers_->KillTimer(CheckFirmwareUpdateTimer);
  // Called directly, not through the connection, so no ack is sent. A running update moves the
  // check to 900000 ms (15 minutes).
  core_->ProcessGetFWUProgressResponse(ProgressResponse("g", id, true));
  EXPECT_EQ(timers_->Armed(CheckFirmwareUpdateTimer), 900000u);
  // The same reply to the self-update check retries that in four hours.
  core_->ProcessGetFWUProgressResponse(ProgressResponse("g", kSelfUpdateContext, true));
  // 14400000 ms is four hours.
  EXPECT_EQ(timers_->Armed(SoftwareUpdateCheckTimer), 14400000u);
  EXPECT_EQ(server_.frames().size(), 0u);
}

TEST_F(CoreServiceTest, SelfUpdateChainReschedulesItsCheckWhenNoInstallerStarts) {
  core_->Start();
  // An update server that refuses connections: the manifest download fails at once.
  MachineRoot::SetString(kServerUrlValue, "http://127.0.0.1:1");
  core_->ProcessGetFWUProgressResponse(ProgressResponse("g", kSelfUpdateContext, false));
  EXPECT_EQ(log_.Count(spdlog::level::info,
                       "[KestHandlerCoreService::ProcessGetFWUProgressResponse] - No fwu in "
                       "progress. Processing self-update"),
            1);
  EXPECT_EQ(log_.CountPrefix("[UpdateManager::ProcessSelfUpdate] - failed to download kest agent "
                             "manifest file - Error Code: 70003"),
            1);
  EXPECT_EQ(timers_->Armed(SoftwareUpdateCheckTimer), 60000u);  // test mode
}

TEST_F(CoreServiceTest, UnsentUpdateRequestLeavesTheRowPending) {
  // With no connection, the update request cannot be sent. The row stays incomplete, with no uuid
  // or date recorded.
  core_->Start();  // never connected: no frame can leave
  MachineRoot::SetDword("update_firmware_flag", 1);
  MachineRoot::SetDword("product_model", 20);
  timers_->SetTimer(CheckFirmwareUpdateTimer, 1);
  timers_->Fire(CheckFirmwareUpdateTimer);
  UpdateRequest pending;
  ASSERT_TRUE(core_->store()->GetFirstIncompleteRequest(&pending));
  core_->ProcessGetAllProductsResponse(ProductsResponse("g", pending.request_id, {{20, "marlo"}}));
  const Row row = ReadRow(pending.request_id);
  EXPECT_EQ(row.completed, 0);
  EXPECT_EQ(row.product_uuid, "");
  EXPECT_EQ(row.date_sent, "");
  EXPECT_TRUE(core_->store()->HasIncompleteRequests());
}

TEST_F(CoreServiceTest, GatesStopTheCheckAndKeepTheInstruction) {
  core_->Start();
  MachineRoot::SetDword("update_firmware_flag", 1);
  MachineRoot::SetDword("product_model", 20);
  // While no_wu_support is present, the check logs the gate warning and returns early. It keeps
  // the instruction flag, stores no row and schedules nothing.
  MachineRoot::SetDword("no_wu_support", 0);
  timers_->SetTimer(CheckFirmwareUpdateTimer, 1);
  timers_->Fire(CheckFirmwareUpdateTimer);
  EXPECT_EQ(log_.Count(spdlog::level::warn,
                       "[KestHandlerCoreService::OnCheckIfFirmwareUpdate] - Either is byod or no "
                       "WU support."),
            1);
  EXPECT_TRUE(MachineRoot::HasValue("update_firmware_flag"));
  EXPECT_FALSE(core_->store()->HasIncompleteRequests());
  EXPECT_FALSE(timers_->Armed(ScheduledFirmwareUpdateTimer));
}

TEST_F(CoreServiceTest, SelfUpdateCheckWaitsForPendingFirmwareRequests) {
  StartAndConnect();
  InstructAndCheck(20);
  timers_->SetTimer(SoftwareUpdateCheckTimer, 1);
  // While a firmware request is pending, the self-update check sends nothing and re-arms itself at
  // the test-mode interval.
  timers_->Fire(SoftwareUpdateCheckTimer);
  EXPECT_EQ(timers_->Armed(SoftwareUpdateCheckTimer), 60000u);  // test mode
  EXPECT_EQ(server_.frames().size(), 0u);
  // Nothing pending: the check asks with its own context.
  std::vector<UpdateRequest> pending;
  core_->store()->helper().GetIncompleteRequestItems(&pending);
  core_->store()->helper().SetUpdateRequestItem(pending[0].request_id, "x", "", 1, 0);
  // Once nothing is pending, the check sends a progress query whose context is kSelfUpdateContext.
  timers_->Fire(SoftwareUpdateCheckTimer);
  ASSERT_TRUE(WaitFrames(1));
  EXPECT_EQ(Frames()[0].header().user_context(), kSelfUpdateContext);
}

TEST_F(CoreServiceTest, WatchdogTicksOutsideTestModeOnly) {
  core_->Start();
  // In test mode a tick does nothing and does not re-arm itself.
  timers_->Fire(WatchdogTimer);  // test mode: nothing, and no further tick
  EXPECT_TRUE(watchdog_->checked().empty());
  EXPECT_FALSE(timers_->Armed(WatchdogTimer));

  platform::SettingsKey key;
  ASSERT_TRUE(key.OpenExisting(kHandlerKeyPath));
  ASSERT_TRUE(key.DeleteValue("test_mode"));
  timers_->SetTimer(WatchdogTimer, 10000);
  // Outside test mode each tick checks both processes in order, restarts only the one reported not
  // running, and re-arms at 10000 ms.
  timers_->Fire(WatchdogTimer);
  EXPECT_EQ(watchdog_->checked(),
            (std::vector<std::string>{"CorvKestMiddleware", "CorvKestProxy"}));
  EXPECT_EQ(watchdog_->restarted(), (std::vector<std::string>{"CorvKestProxy"}));
  EXPECT_EQ(timers_->Armed(WatchdogTimer), 10000u);
}

}  // namespace
}  // namespace corvkest::handler
