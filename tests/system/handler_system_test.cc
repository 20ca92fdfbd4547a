// CorvKestProxy and CorvKestHandler run as built, with a stand-in for the device manager
// service on the proxy's ZeroMQ link. An instructed firmware update travels the whole road in
// test mode: stored, scheduled a minute after the check, ordered through the proxy, and its
// result recorded in kest.db. This is the one slow test (about 70 s of real time).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "handler/host_checks.h"
#include "handler/machine_root.h"
#include "proxy/child_process.h"
#include "proxy/net_helpers.h"
#include "proxy/service_peer.h"
#include "transport.pb.h"

namespace corvkest::handler {
namespace {

using namespace std::chrono_literals;
using corv::proto::CorvKestMessage;
using proxy::testing::ChildProcess;
using proxy::testing::ServicePeer;
using testing::MachineRoot;
using corvkest::testing::ReadFile;

// One row of UpdateRequests as the test reads it: the completed flag, the result code and the
// product the request names.
struct Row {
  int completed = -1;
  int result = -1;
  std::string product_uuid;
};

// Returns the first row of UpdateRequests, or nullopt when the file cannot be opened, the table
// does not exist yet or it holds no row. The polling loop below treats each of these as "not yet".
std::optional<Row> ReadOnlyRow(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::optional<Row> row;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT completed, result, product_uuid FROM UpdateRequests", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      row = Row{sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                reinterpret_cast<const char*>(sqlite3_column_text(st, 2))};
    }
    sqlite3_finalize(st);
  }
  // Close runs even when the open failed, because SQLite may hand back a connection handle on
  // error too. Closing a null handle does nothing.
  sqlite3_close(db);
  return row;
}

// The device manager's answer to a request: same GUID and user context.
CorvKestMessage AnswerTo(const CorvKestMessage& request) {
  CorvKestMessage response;
  response.mutable_header()->set_guid(request.header().guid());
  response.mutable_header()->set_user_context(request.header().user_context());
  const auto& r = request.request();
  // A progress query gets an empty progress response. Any request not matched below gets only the
  // copied header.
  if (r.firmware_request().has_get_firmware_update_progress_request()) {
    response.mutable_response()
        ->mutable_firmware_response()
        ->mutable_get_firmware_update_progress_response();
  } else if (r.product_request().has_get_all_products_request()) {
    auto* product = response.mutable_response()
                        ->mutable_product_response()
                        ->mutable_get_all_products_response()
                        ->add_products();
    product->set_model(corv::proto::Product::MARLO);
    product->set_uuid("room-system-1");
    product->set_name("Room system");
  } else if (r.firmware_request().has_update_firmware_by_id_request()) {
    // The update order is refused with error 40000. That code is what the test later expects to
    // find as the recorded result in kest.db.
    auto* error = response.mutable_response()
                      ->mutable_firmware_response()
                      ->mutable_update_firmware_by_id_response()
                      ->add_errors();
    error->set_error_code(40000);
    error->set_error_message("Exception");
  }
  return response;
}

TEST(HandlerSystemTest, InstructedUpdateTravelsThroughTheProxyAndIsRecorded) {
  MachineRoot root;
  const int port = proxy::testing::FreePort();
  const int bind_port = proxy::testing::FreePort();
  const int glue_port = proxy::testing::FreePort();
  const std::string config = root.path() + "/var/lib/corvkest/local/Corvalen/CorvKest";
  std::filesystem::create_directories(config);
  {
    std::ofstream(config + "/CorvKestServer.config")
        << "{\"port\": " << port << ", \"bindPort\": " << bind_port
        << ", \"gluePort\": " << glue_port << "}";
  }
  ASSERT_TRUE(MachineRoot::SetDword("test_mode", 1));
  ASSERT_TRUE(MachineRoot::SetDword("update_firmware_flag", 1));
  ASSERT_TRUE(MachineRoot::SetDword("product_model", corv::proto::Product::MARLO));

  ServicePeer device_manager(glue_port, bind_port);
  ChildProcess proxy(CORVKEST_PROXY_PROGRAM, {}, root.path(), root.path() + "/proxy.out",
                     root.path() + "/proxy.err");
  // Set only around the handler's start, so the proxy, already started, never gets it and the
  // test's own environment is left as it was.
  setenv("CORVKEST_PROXY_PORT", std::to_string(port).c_str(), 1);
  ChildProcess handler(CORVKEST_HANDLER_PROGRAM, {}, root.path(), root.path() + "/handler.out",
                       root.path() + "/handler.err");
  unsetenv("CORVKEST_PROXY_PORT");
  const auto started = std::chrono::steady_clock::now();

  // Answer every request until the update order has been answered.
  bool ordered = false;
  std::chrono::steady_clock::duration order_after{};
  // Bounded at 150 s, and each Receive waits at most 500 ms, so the deadline is checked about
  // twice a second.
  while (!ordered && std::chrono::steady_clock::now() - started < 150s) {
    const std::optional<std::string> bytes = device_manager.Receive(500ms);
    if (!bytes) continue;
    CorvKestMessage request;
    ASSERT_TRUE(request.ParseFromString(*bytes));
    // Parsed messages without a request part get no answer.
    if (!request.has_request()) continue;
    if (request.request().firmware_request().has_update_firmware_by_id_request()) {
      EXPECT_EQ(request.request().firmware_request().update_firmware_by_id_request().product_uuid(),
                "room-system-1");
      ordered = true;
      order_after = std::chrono::steady_clock::now() - started;
    }
    // The order is answered too, so the handler receives the 40000 error it must record.
    device_manager.Publish(AnswerTo(request).SerializeAsString());
  }
  ASSERT_TRUE(ordered) << ReadFile(root.path() +
                                   "/var/lib/corvkest/tmp/CorvKest/CorvKestHandler.log");
  // The order waits for the test-mode window of a minute after the check.
  EXPECT_GE(order_after, 60s);

  const std::string db = root.path() + "/var/lib/corvkest/common/Corvalen/CorvKest/kest.db";
  std::optional<Row> row;
  // Polls for up to 500 × 20 ms = 10 s, because the row can exist before the handler has stored
  // the result.
  for (int i = 0; i < 500 && !(row && row->result == 40000); ++i) {
    std::this_thread::sleep_for(20ms);
    row = ReadOnlyRow(db);
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->completed, 1);
  EXPECT_EQ(row->result, 40000);
  EXPECT_EQ(row->product_uuid, "room-system-1");
  // After recording the result, the handler has cleared the flag that asked for the update.
  EXPECT_FALSE(MachineRoot::HasValue("update_firmware_flag"));

  // Both processes must end with status 0 on SIGTERM, each within 20 s.
  handler.Signal(SIGTERM);
  proxy.Signal(SIGTERM);
  EXPECT_EQ(handler.Wait(20s), 0);
  EXPECT_EQ(proxy.Wait(20s), 0);
}

}  // namespace
}  // namespace corvkest::handler
