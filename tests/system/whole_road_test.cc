// The whole road with every program as built: corvkest-usbsim serving a room system and a
// camera, a loopback update server with both families signed, and CorvKestProxy,
// CorvKestMiddleware and CorvKestHandler as processes. The updater, instructed in test mode to
// update the camera, orders the camera's update and then, having added the room system itself,
// the room system's; the events reach corvkest-cli watch and the versions change on the
// simulated devices. Then an unplug, a kill order and the end of everything else.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/proxy_client.h"
#include "handler/host_checks.h"
#include "handler/machine_root.h"
#include "middleware/update_server.h"
#include "proxy/child_process.h"
#include "proxy/net_helpers.h"
#include "support/processes.h"
#include "support/run_program.h"

namespace corvkest {
namespace {

using namespace std::chrono_literals;
using cli::EventName;
using cli::EventProduct;
using cli::ProxyClient;
using proxy::testing::ChildProcess;
namespace pb = corv::proto;

// At this pace the camera's update takes a few seconds and the room system's well under a
// minute; the updater's own waits (a minute in test mode) are not scaled.
constexpr char kTimeScale[] = "40";

struct Row {
  int model = 0;
  int completed = -1;
  int result = -1;
  std::string productUuid;
};

std::vector<Row> ReadRows(const std::string& path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT product_model, completed, result, product_uuid FROM "
                           "UpdateRequests ORDER BY id",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* uuid = reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        rows.push_back({sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                        sqlite3_column_int(st, 2), uuid ? uuid : ""});
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

// Events as they come, kept by name and product.
class EventLog {
 public:
  explicit EventLog(ProxyClient& client) : client_(client) {}
  // Reads events until one of `name` (of `product` when given) came; false after limit.
  bool WaitFor(const std::string& name, const std::string& product,
               std::chrono::steady_clock::duration limit, pb::CorvKestMessage* got = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pb::CorvKestMessage event;
      if (!client_.NextEvent(200ms, &event)) {
        if (!client_.Connected()) return false;
        continue;
      }
      const std::string n = EventName(event);
      ++counts_[n + "/" + EventProduct(event)];
      if (n == name && (product.empty() || EventProduct(event) == product)) {
        if (got) *got = event;
        return true;
      }
    }
    return false;
  }
  int Count(const std::string& name, const std::string& product) {
    return counts_[name + "/" + product];
  }

 private:
  ProxyClient& client_;
  std::map<std::string, int> counts_;
};

// The versions `corvkest-usbsim versions` lists, as "SERIAL NAME" -> version.
std::map<std::string, std::string> SimVersions() {
  std::map<std::string, std::string> versions;
  const testing::ProgramResult r = testing::RunProgram({CORVKEST_USBSIM_PROGRAM, "versions"});
  std::istringstream lines(r.out);
  std::string serial, name, version;
  while (lines >> serial >> name >> version)
    versions[serial + " " + name] = version;
  return versions;
}

// The "form-factor/type" versions of a product as get-all-products lists it, once they hold every
// version wanted (a product re-enumerated after its update is missing from the list meanwhile,
// and listed again once its devices are back); the last seen when the bound passes.
std::map<std::string, std::string> ProductVersions(ProxyClient& client, const std::string& uuid,
                                                   const std::map<std::string, std::string>& wanted) {
  std::map<std::string, std::string> versions;
  for (int attempt = 0; attempt < 60; ++attempt) {
    pb::CorvKestMessage request = cli::NewRequest();
    request.mutable_request()->mutable_product_request()->mutable_get_all_products_request();
    pb::CorvKestMessage answer;
    std::string reason;
    if (!client.Call(request, 20s, &answer, &reason)) return {{"(no answer)", reason}};
    for (const pb::Product& p :
         answer.response().product_response().get_all_products_response().products()) {
      if (p.uuid() != uuid) continue;
      versions.clear();
      for (const pb::Device& d : p.devices()) {
        for (const pb::DeviceInfo& info : d.information()) {
          versions[std::to_string(d.form_factor()) + "/" + std::to_string(info.type())] =
              info.firmware_version();
        }
      }
    }
    const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& part) {
      const auto it = versions.find(part.first);
      return it != versions.end() && it->second == part.second;
    });
    if (all) return versions;
    if (versions.empty()) versions = {{"(not listed)", cli::ToJson(answer)}};
    std::this_thread::sleep_for(500ms);
  }
  return versions;
}

void ExpectVersions(const std::map<std::string, std::string>& got,
                    const std::map<std::string, std::string>& wanted) {
  std::string listed;
  for (const auto& [part, version] : got)
    listed += part + " " + version + "\n";
  for (const auto& [part, version] : wanted) {
    const auto it = got.find(part);
    EXPECT_EQ(it == got.end() ? "(none)" : it->second, version) << part << " in\n" << listed;
  }
}

TEST(WholeRoadTest, InstructedUpdatesEventsVersionsUnplugAndKill) {
  handler::testing::MachineRoot root;
  const std::string dir = root.path();
  ASSERT_EQ(::setenv("CORVKEST_TIME_SCALE", kTimeScale, 1), 0);
  const int port = proxy::testing::FreePort();
  const std::string config = dir + "/var/lib/corvkest/local/Corvalen/CorvKest";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/CorvKestServer.config") << "{\"port\": " << port << "}";

  middleware::testing::SignedUpdateServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.PublishCameraFamily());
  ASSERT_TRUE(server.PublishRoomFamily());
  ASSERT_TRUE(server.WriteSettingsTo(handler::kHandlerKeyPath));
  ASSERT_TRUE(handler::testing::MachineRoot::SetDword("test_mode", 1));
  ASSERT_TRUE(handler::testing::MachineRoot::SetDword("update_firmware_flag", 1));
  ASSERT_TRUE(handler::testing::MachineRoot::SetDword("product_model", pb::Product::MARLO_CAMERA));

  auto usbsim = std::make_unique<ChildProcess>(
      CORVKEST_USBSIM_PROGRAM,
      std::vector<std::string>{"serve", "--plug", "room:ROOM1", "--plug", "camera:CAM1"}, dir,
      dir + "/usbsim.out", dir + "/usbsim.err");
  for (int i = 0; i < 100 && !std::filesystem::exists(dir + "/run/corvkest/usbsim.sock"); ++i)
    std::this_thread::sleep_for(50ms);
  auto proxyProcess = std::make_unique<ChildProcess>(CORVKEST_PROXY_PROGRAM,
                                                     std::vector<std::string>{}, dir,
                                                     dir + "/proxy.out", dir + "/proxy.err");
  ProxyClient client(port, "whole-road");
  std::string reason;
  bool connected = false;
  for (int i = 0; i < 50 && !connected; ++i) {
    connected = client.Connect(2s, &reason);
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected) << reason;

  auto middlewareProcess = std::make_unique<ChildProcess>(
      CORVKEST_MIDDLEWARE_PROGRAM, std::vector<std::string>{}, dir, dir + "/middleware.out",
      dir + "/middleware.err");
  EventLog events(client);
  std::map<pb::Product::Model, std::string> uuids;
  for (int i = 0; i < 2; ++i) {
    pb::CorvKestMessage added;
    ASSERT_TRUE(events.WaitFor("product-added", "", 60s, &added)) << "product " << i;
    const pb::Product& p = added.event().product_event().product_available_event().product();
    uuids[p.model()] = p.uuid();
  }
  const std::string camera = uuids[pb::Product::MARLO_CAMERA];
  const std::string room = uuids[pb::Product::MARLO];
  ASSERT_FALSE(camera.empty());
  ASSERT_FALSE(room.empty());
  // The watch finds the product it names among those listed when it starts.
  testing::Program watch({CORVKEST_CLI_PROGRAM, "--port", std::to_string(port), "--timeout", "400",
                          "watch", "--until", "update-completed:ROOM1"});
  ASSERT_TRUE(watch.Started());

  ASSERT_EQ(::setenv("CORVKEST_PROXY_PORT", std::to_string(port).c_str(), 1), 0);
  auto handlerProcess = std::make_unique<ChildProcess>(
      CORVKEST_HANDLER_PROGRAM, std::vector<std::string>{}, dir, dir + "/handler.out",
      dir + "/handler.err");
  ::unsetenv("CORVKEST_PROXY_PORT");
  // The camera's update: ordered about a minute after the updater connects.
  const std::string logs = dir + "/var/lib/corvkest/tmp/CorvKest";
  ASSERT_TRUE(events.WaitFor("update-started", camera, 150s))
      << corvkest::testing::ReadFile(logs + "/CorvKestHandler.log");
  ASSERT_TRUE(events.WaitFor("update-completed", camera, 60s))
      << corvkest::testing::ReadFile(logs + "/CorvKest-Core-Service.log");
  EXPECT_GT(events.Count("update-progress", camera), 0);
  ExpectVersions(SimVersions(), {{"CAM1 camera", "2.1.7"},
                                 {"CAM1 camera-ble", "3.12"},
                                 {"CAM1 camera-eeprom", "1.8"}});
  // Form factor / part type: 22 camera; 4 video, 7 video BLE, 3 EEPROM.
  const std::map<std::string, std::string> cameraVersions = {
      {"22/4", "2.1.7"}, {"22/7", "3.12"}, {"22/3", "1.8"}};
  ExpectVersions(ProductVersions(client, camera, cameraVersions), cameraVersions);

  // The room system's update, which the updater added and orders after the camera's.
  ASSERT_TRUE(events.WaitFor("update-started", room, 150s))
      << corvkest::testing::ReadFile(logs + "/CorvKestHandler.log");
  ASSERT_TRUE(events.WaitFor("update-completed", room, 180s))
      << corvkest::testing::ReadFile(logs + "/CorvKest-Core-Service.log");
  EXPECT_GT(events.Count("update-progress", room), 0);
  const testing::ProgramResult watched = watch.Finish(30s);
  EXPECT_EQ(watched.status, 0) << watched.err;
  for (const char* line : {"update-started", "update-progress", "update-completed"})
    EXPECT_NE(watched.out.find(line), std::string::npos) << watched.out;

  // The table hub keeps its build as three digits; usbsim shows it as the device layer reads it.
  ExpectVersions(SimVersions(), {{"ROOM1 tablehub", "1.6.0"},
                                 {"ROOM1 displayhub", "1.6.0"},
                                 {"ROOM1 displayhub-ble", "2.4.0"},
                                 {"ROOM1 peripheral-0x21", "1.3.0"},
                                 {"ROOM1 peripheral-0x22", "1.3.0"},
                                 {"ROOM1 peripheral-0x31", "1.2.0"},
                                 {"ROOM1 camera", "2.1.7"},
                                 {"ROOM1 camera-ble", "3.12"},
                                 {"ROOM1 package", "1.6.0"}});
  // 20 table hub, 21 display hub, 23 mic pod, 24 splitter, 22 camera; 2 self, 5 audio, 4 video.
  const std::map<std::string, std::string> roomVersions = {
      {"20/2", "1.6.0"}, {"21/5", "1.6.0"}, {"23/2", "1.3.0"}, {"24/2", "1.2.0"}, {"22/4", "2.1.7"}};
  ExpectVersions(ProductVersions(client, room, roomVersions), roomVersions);

  // Both requests as sent, without an error code (the completion events name no request).
  const auto rows = ReadRows(dir + "/var/lib/corvkest/common/Corvalen/CorvKest/kest.db");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].model, pb::Product::MARLO_CAMERA);
  EXPECT_EQ(rows[0].productUuid, camera);
  EXPECT_EQ(rows[1].model, pb::Product::MARLO);
  EXPECT_EQ(rows[1].productUuid, room);
  for (const Row& row : rows) {
    EXPECT_EQ(row.completed, 1);
    EXPECT_EQ(row.result, 0);
  }

  // An unplugged camera is announced as removed.
  const testing::ProgramResult unplug =
      testing::RunProgram({CORVKEST_USBSIM_PROGRAM, "unplug", "CAM1"});
  EXPECT_EQ(unplug.status, 0) << unplug.err;
  EXPECT_TRUE(events.WaitFor("product-removed", camera, 30s));

  // A kill order while no update runs stops the device manager and the proxy, and in test
  // mode the updater restarts neither.
  EXPECT_NE(testing::ProcessesUnder(dir, CORVKEST_PROXY_PROGRAM), std::vector<std::string>{});
  pb::CorvKestMessage kill;
  kill.mutable_kill();
  ASSERT_TRUE(client.Send(kill, &reason)) << reason;
  EXPECT_EQ(middlewareProcess->Wait(20s), 0);
  EXPECT_EQ(proxyProcess->Wait(20s), 0);
  std::this_thread::sleep_for(2s);
  // Only this test's services: other tests may run the same programs under roots of their own.
  EXPECT_EQ(testing::ProcessesUnder(dir, CORVKEST_MIDDLEWARE_PROGRAM), std::vector<std::string>{});
  EXPECT_EQ(testing::ProcessesUnder(dir, CORVKEST_PROXY_PROGRAM), std::vector<std::string>{});

  handlerProcess->Signal(SIGTERM);
  EXPECT_EQ(handlerProcess->Wait(20s), 0);
  usbsim->Signal(SIGTERM);
  EXPECT_EQ(usbsim->Wait(10s), 0);
  ::unsetenv("CORVKEST_TIME_SCALE");
}

}  // namespace
}  // namespace corvkest
