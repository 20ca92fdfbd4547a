// The device manager with the room system: discovery in any notification order, its parts and
// peripherals plugged and unplugged, configuration writes and the whole system's update through
// the orchestration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/manager/manager_test.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "sim/camera_model.h"
#include "sim/room_system_model.h"

namespace corvkest {
namespace {

using sim::RoomPartId;

// The provider of the process's bus, handing on each burst of arrivals last first: the order in
// which the system notifies the interfaces of one plug is not ours to choose.
class ReversingProvider : public PnpProvider {
 public:
  explicit ReversingProvider(std::size_t burst) : burst_(burst) {}
  void Start() override { inner_.Start(); }
  void Stop() override { inner_.Stop(); }
  void SetCallbacks(DeviceCallback arrival, DeviceCallback removal) override {
    arrival_ = std::move(arrival);
    inner_.SetCallbacks(
        [this](const device::DeviceInfo& info) {
          held_.push_back(info);  // the notification thread only
          if (held_.size() < burst_) return;
          std::vector<device::DeviceInfo> burst;
          burst.swap(held_);
          for (auto it = burst.rbegin(); it != burst.rend(); ++it) arrival_(*it);
        },
        std::move(removal));
  }
  void SetTimerCallback(std::function<void()> callback) override {
    inner_.SetTimerCallback(std::move(callback));
  }
  bool ArmTimer(int milliseconds) override { return inner_.ArmTimer(milliseconds); }

 private:
  PlatformPnpProvider inner_;
  const std::size_t burst_;
  DeviceCallback arrival_;
  std::vector<device::DeviceInfo> held_;
};

class CorvDeviceManagerRoomTest : public testing::ManagerTest {
 protected:
  void TearDown() override {
    ManagerTest::TearDown();
    second_.reset();
    camera_.reset();
    room_.reset();
  }

  void PlugRoom(sim::RoomSystemOptions options = {}) {
    options.tableHub.flashStep = std::chrono::milliseconds(200);
    room_ = std::make_unique<sim::RoomSystemModel>(*bus_, "RS01", options);
    ASSERT_TRUE(room_->Plug());
    uuid_ = IdOfPid(kMarloSystemProductId);
    ASSERT_FALSE(uuid_.empty());
  }
  // Starts the manager with the room system present; waits for its product.
  void StartWithRoom(sim::RoomSystemOptions options = {}) {
    PlugRoom(std::move(options));
    StartManager();
    ASSERT_TRUE(WaitForEvent("list " + uuid_));
    ClearEvents();
  }
  // Waits for the batch that follows a change (its product list is written at its end).
  bool WaitForBatch() { return WaitForEvent("list ", EventsStartingWith("list ").size() + 1); }
  std::string IdOfPart(std::uint16_t pid) { return IdOfPid(pid); }
  sim::CameraPart& RoomCamera() {
    return std::dynamic_pointer_cast<sim::CameraNodePart>(room_->part(RoomPartId::Camera))
        ->camera();
  }

  std::unique_ptr<sim::RoomSystemModel> room_;
  std::unique_ptr<sim::RoomSystemModel> second_;
  std::unique_ptr<sim::CameraModel> camera_;
  std::string uuid_;
};

TEST_F(CorvDeviceManagerRoomTest, RoomSystemAndCameraPresentGiveOneProductEach) {
  PlugRoom();
  camera_ = std::make_unique<sim::CameraModel>(*bus_, "CAM1", 1);
  ASSERT_TRUE(camera_->Plug());
  const std::string cameraUuid = IdOfPid(kTamrockSystemProductId1);
  StartManager();
  ASSERT_TRUE(WaitForEvent("list ", 2));
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0], "added 0 " + uuid_ + " 1.5.2");
  EXPECT_EQ(notices[1].rfind("added 0 " + cameraUuid, 0), 0u);

  std::vector<device::SystemInfo> products;
  std::map<std::string, std::int32_t> errors;
  EXPECT_EQ(manager_->GetAllSystemInfo(&products, &errors), result::kOk);
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].kind, ConferenceDeviceType::Marlo);
  EXPECT_EQ(products[1].kind, ConferenceDeviceType::MarloCamera);
  // Each device of the room system once.
  const auto& devices = products[0].devices;
  for (const DeviceType type : {DeviceType::TableHub, DeviceType::Audio, DeviceType::Video}) {
    EXPECT_EQ(std::count_if(devices.begin(), devices.end(),
                            [&](const auto& entry) { return entry.type == type; }),
              1)
        << static_cast<int>(type);
  }
}

TEST_F(CorvDeviceManagerRoomTest, KeyDeviceIsHandledFirstWhateverTheNotificationOrder) {
  PlugRoom();
  std::vector<device::DeviceInfo> present;
  EnumerateDevices(&present, true);
  ASSERT_TRUE(room_->Unplug());
  MakeManager(std::make_unique<ReversingProvider>(present.size()));
  manager_->Start();
  ASSERT_TRUE(room_->Plug());
  ASSERT_TRUE(WaitForEvent("list " + uuid_));
  std::string first;
  for (const auto& line : LogLines()) {
    if (line.rfind(">Arrival ", 0) == 0) {
      first = line;
      break;
    }
  }
  EXPECT_EQ(first.find("pid_0a41"), std::string::npos) << first;
  EXPECT_EQ(Notices(), std::vector<std::string>{"added 0 " + uuid_ + " 1.5.2"});
}

TEST_F(CorvDeviceManagerRoomTest, KeyAnnouncedTwiceInOneBatchIsOneDeviceWhateverLeavesBetween) {
  auto provider = std::make_unique<testing::ScriptedProvider>();
  testing::ScriptedProvider& script = *provider;
  MakeManager(std::move(provider));
  camera_ = std::make_unique<sim::CameraModel>(*bus_, "CAM1", 1);
  ASSERT_TRUE(camera_->Plug());
  const std::string cameraUuid = IdOfPid(kTamrockSystemProductId1);
  std::vector<device::DeviceInfo> cameraInterfaces;
  EnumerateDevices(&cameraInterfaces, true);
  StartManager();
  ASSERT_TRUE(WaitForEvent("list " + cameraUuid));
  ClearEvents();

  // The room system is plugged as the camera leaves: between the two announcements of the room
  // system's key device (as of a node's two interfaces) come the camera's removals.
  script.Mute(true);
  PlugRoom();
  ASSERT_TRUE(camera_->Unplug());
  std::vector<device::DeviceInfo> present;
  EnumerateDevices(&present, true);
  script.Script([&] {
    for (const auto& info : present) {
      script.Arrive(info);
      if (info.id != uuid_) continue;
      for (const auto& gone : cameraInterfaces) script.Remove(gone);
      script.Arrive(info);
    }
  });
  ASSERT_TRUE(WaitForEvent("list " + uuid_));
  EXPECT_EQ(Notices(), (std::vector<std::string>{"added 0 " + uuid_ + " 1.5.2",
                                                  "removed " + cameraUuid}));
}

TEST_F(CorvDeviceManagerRoomTest, PartsPluggedAndUnpluggedAreReportedInOrder) {
  StartWithRoom();
  std::string displayHub;
  {
    std::vector<device::DeviceInfo> present;
    EnumerateDevices(&present, true);
    for (const auto& info : present) {
      if (info.pid == kDisplayHubProductId && info.path.rfind("\\\\?\\hid#", 0) == 0) {
        displayHub = info.id;  // the display hub's first HID collection
        break;
      }
    }
  }

  // The display hub leaves: its own removal, then its left and right speakers; the
  // configuration is not checked.
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::DisplayHub));
  ASSERT_TRUE(WaitForBatch());
  const std::string hub = " " + displayHub + " ";
  EXPECT_EQ(Notices(), (std::vector<std::string>{"usb-removed " + uuid_ + " [5]",
                                                  "child-removed " + uuid_ + hub + "[11]",
                                                  "child-removed " + uuid_ + hub + "[12]"}));
  // Back, it joins; its speakers are found by the next periodic check.
  ASSERT_TRUE(room_->PlugPart(RoomPartId::DisplayHub));
  ASSERT_TRUE(WaitForEvent("usb-added 0 " + uuid_ + " [5,7]"));
  ASSERT_TRUE(WaitForEvent("child-added " + uuid_ + hub + "[11,12]"));
  ClearEvents();

  // The table hub leaves: the configuration change, its removal, then its mic pods and
  // splitters.
  const std::string tableHub = " " + IdOfPart(kTableHubProductId) + " ";
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::TableHub));
  ASSERT_TRUE(WaitForBatch());
  // Its mic pods and splitter are reported gone once: after the hub by the batch, or first by
  // a periodic check that saw them go while the batch was still waiting.
  const std::string config = "config " + uuid_ + " 2/0";
  const std::vector<std::string> byBatch = {config, "usb-removed " + uuid_ + " [8]",
                                            "child-removed " + uuid_ + tableHub + "[9,9]",
                                            "child-removed " + uuid_ + tableHub + "[10]"};
  const std::vector<std::string> byCheck = {config, "usb-removed " + uuid_ + " [9,9,10]", config,
                                            "usb-removed " + uuid_ + " [8]"};
  const auto removed = Notices();
  EXPECT_TRUE(removed == byBatch || removed == byCheck) << ::testing::PrintToString(removed);
  ClearEvents();

  // The table hub comes back with its peripherals; then the camera leaves and joins again:
  // one notice for its parts, without an error.
  ASSERT_TRUE(room_->PlugPart(RoomPartId::TableHub));
  ASSERT_TRUE(WaitForEvent("usb-added 0 " + uuid_ + " [8]"));
  ASSERT_TRUE(WaitForEvent("usb-added 0 " + uuid_ + " [9,9,10]"));
  ClearEvents();
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::Camera));
  ASSERT_TRUE(WaitForBatch());
  // A camera fewer than expected is a configuration change.
  EXPECT_EQ(Notices(), (std::vector<std::string>{"config " + uuid_ + " 2/2",
                                                  "usb-removed " + uuid_ + " [1]"}));
  ClearEvents();
  ASSERT_TRUE(room_->PlugPart(RoomPartId::Camera));
  ASSERT_TRUE(WaitForBatch());
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0].rfind("usb-added 0 ", 0), 0u);
  EXPECT_NE(notices[0].find("[1,2,3]"), std::string::npos);
  ClearEvents();

  // The key device leaves: the product goes, reported once.
  ASSERT_TRUE(room_->Unplug());
  ASSERT_TRUE(WaitForEvent("removed "));
  std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(3000)));
  EXPECT_EQ(EventsStartingWith("removed"), std::vector<std::string>{"removed " + uuid_});
  EXPECT_EQ(EventsStartingWith("added"), std::vector<std::string>{});
}

TEST_F(CorvDeviceManagerRoomTest, PartPluggedUnpluggedAndPluggedWithinOneBatchEndsPresent) {
  StartWithRoom();
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::Camera));
  ASSERT_TRUE(WaitForBatch());
  ClearEvents();
  ASSERT_TRUE(room_->PlugPart(RoomPartId::Camera));
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::Camera));
  ASSERT_TRUE(room_->PlugPart(RoomPartId::Camera));
  ASSERT_TRUE(WaitForBatch());
  const auto notices = Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), "usb-added 0 " + uuid_ + " [1,2,3]");
  device::SystemInfo info;
  ASSERT_EQ(manager_->GetProductById(uuid_, &info), result::kOk);
  EXPECT_NE(testing::TypesOf(info).find("1,2,3"), std::string::npos) << testing::TypesOf(info);
}

TEST_F(CorvDeviceManagerRoomTest, PeripheralsAreReportedByThePeriodicCheck) {
  StartWithRoom();
  ASSERT_TRUE(room_->displayHub().AddPeripheral(0x23));
  ASSERT_TRUE(WaitForEvent("usb-added "));
  EXPECT_EQ(Notices(), std::vector<std::string>{"usb-added 0 " + uuid_ + " [9]"});
  ClearEvents();

  ASSERT_TRUE(room_->displayHub().RemovePeripheral(0x23));
  ASSERT_TRUE(room_->displayHub().RemovePeripheral(0x22));
  ASSERT_TRUE(WaitForEvent("usb-removed "));
  // Fewer mic pods than expected is a configuration change, reported before the removal.
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
  EXPECT_EQ(notices[0], "config " + uuid_ + " 3/1");
  EXPECT_EQ(notices[1], "usb-removed " + uuid_ + " [9,9]");
}

TEST_F(CorvDeviceManagerRoomTest, PeriodicCheckWaitsForQuietAndReportsTheHubOnlineAgain) {
  StartWithRoom();
  // A hub state report: the room system is enumerating, and online again once states settle.
  room_->displayHub().SendState(2);
  ASSERT_TRUE(WaitForEvent("state " + uuid_ + " 5"));
  ASSERT_TRUE(room_->displayHub().RemovePeripheral(0x22));
  ASSERT_TRUE(WaitForEvent("state " + uuid_ + " 2"));

  // Batches less than four seconds apart hold the refresh back; it runs once they stop.
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::Camera));
  ASSERT_TRUE(WaitForBatch());
  ClearEvents();
  ASSERT_TRUE(room_->displayHub().AddPeripheral(0x23));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(i % 2 == 0 ? room_->PlugPart(RoomPartId::Camera)
                           : room_->UnplugPart(RoomPartId::Camera));
    ASSERT_TRUE(WaitForBatch());
  }
  EXPECT_EQ(EventsStartingWith("usb-added 0 " + uuid_ + " [9]"), std::vector<std::string>{});
  ASSERT_TRUE(WaitForEvent("usb-added 0 " + uuid_ + " [9]"));
}

TEST_F(CorvDeviceManagerRoomTest, OwnerlessDevicesAndASecondRoomSystemAreRefused) {
  StartWithRoom();
  second_ = std::make_unique<sim::RoomSystemModel>(*bus_, "RS02");
  ASSERT_TRUE(second_->Plug());
  ASSERT_TRUE(WaitForBatch());
  std::string secondKey;
  std::vector<device::DeviceInfo> present;
  EnumerateDevices(&present, true);
  for (const auto& info : present) {
    if (info.pid == kMarloSystemProductId && info.id != uuid_) secondKey = info.id;
  }
  const auto added = EventsStartingWith("added");
  EXPECT_EQ(added, std::vector<std::string>{"added 20005 " + secondKey + " "});
  // Its display hub finds no product: 20001 with the device's product id and id.
  bool displayHubRefused = false;
  for (const auto& line : EventsStartingWith("usb-added")) {
    EXPECT_EQ(line.rfind("usb-added 20001  [0] ", 0), 0u) << line;
    displayHubRefused |= line.find("pid_0d21") != std::string::npos;
  }
  EXPECT_TRUE(displayHubRefused);
  // The first room system is untouched.
  device::SystemInfo info;
  EXPECT_EQ(manager_->GetProductById(uuid_, &info), result::kOk);
  EXPECT_EQ(EventsStartingWith("removed"), std::vector<std::string>{});
}

TEST_F(CorvDeviceManagerRoomTest, ConfigurationWritesKeepTheStoredUpdateTime) {
  StartWithRoom();
  device::Configuration stored;
  stored.micPods = 2;
  stored.splitters = 1;
  stored.speakers = 2;
  stored.cameras = 1;
  stored.tableHubs = 1;
  stored.displayHubs = 1;
  stored.lastUpdateTime = 1767225600;
  stored.lastUpdateSucceeded = 1;
  room_->displayHub().SetConfiguration(stored.ToBytes());

  struct Case {
    const char* what;
    std::int64_t time;
    std::uint8_t succeeded;
    std::int64_t wantTime;
    std::uint8_t wantSucceeded;
  };
  const Case cases[] = {
      {"zero time keeps the stored one", 0, 0, 1767225600, 1},
      {"a time is written as given", 1767312000, 0, 1767312000, 0},
  };
  for (const auto& c : cases) {
    device::Configuration given = stored;
    given.micPods = 3;
    given.lastUpdateTime = c.time;
    given.lastUpdateSucceeded = c.succeeded;
    EXPECT_EQ(manager_->SetProductConfiguration(uuid_, given), result::kOk) << c.what;
    const auto written = device::Configuration::FromBytes(room_->displayHub().Configuration().data());
    EXPECT_EQ(written.micPods, 3) << c.what;
    EXPECT_EQ(written.lastUpdateTime, c.wantTime) << c.what;
    EXPECT_EQ(written.lastUpdateSucceeded, c.wantSucceeded) << c.what;
    device::Configuration read;
    EXPECT_EQ(manager_->ReadProductConfiguration(uuid_, &read), result::kOk);
    EXPECT_EQ(read, written) << c.what;
  }
}

// The room system's package: the table hub image carries the versions of the devices behind it.
class CorvDeviceManagerRoomUpdateTest : public CorvDeviceManagerRoomTest {
 protected:
  void PublishRoomFamily() {
    const std::vector<common::FwImageVersion> carried = {
        {0, "1.6.0"}, {1, "2.1.7"}, {3, "3.0.12"}, {5, "1.6.220"},
        {7, "2.4.1"}, {9, "1.3.0"}, {10, "1.2.0"}};
    Publish("zandor",
            {{"Zandor_TableHub", "1.6.0"},
             {"Zandor_TVHub", "1.6.220"},
             {"Zandor_Audio", "2.4.1"},
             {"Zandor_MicPod", "1.3.0"},
             {"Zandor_Splitter", "1.2.0"},
             {"Zandor_VideoBuild", "2.1.7"},
             {"Zandor_BLE", "3.0.12"},
             {"Zandor_System_Version", "1.6.0"}},
            {{"TABLEHUB.bin", pkgtool::MakeFirmwareImage(8, "1.6.0", "", 3000, carried)}});
  }
  void StartForUpdate() {
    StartWithRoom();
    ASSERT_TRUE(RoomCamera().SetVersion(sim::CameraPart::Part::Ble, "3.12"));
    PublishRoomFamily();
  }
};

TEST_F(CorvDeviceManagerRoomUpdateTest, WholeSystemUpdateEndsWithTheProductBackAtThePackage) {
  StartForUpdate();
  std::int64_t timeAtFinish = -1;
  CorvDeviceManager& m = *manager_;
  m.firmwareUpdateFinishedCallback_ = [&](const std::string& uuid, const std::string& version,
                                          int error) {
    // The outcome is on the display hub before the core hears of it.
    timeAtFinish =
        device::Configuration::FromBytes(room_->displayHub().Configuration().data()).lastUpdateTime;
    Record("finished " + uuid + " " + version + " " + std::to_string(error));
    m.ReEnumerateCompositeDevice(uuid);
  };
  std::map<std::string, std::string> versions;
  std::map<std::string, std::int32_t> errors;
  manager_->UpdateAllFirmware(&versions, &errors);
  EXPECT_EQ(versions, (std::map<std::string, std::string>{{uuid_, "1.6.0"}}));
  EXPECT_TRUE(errors.empty());
  ASSERT_TRUE(WaitForEvent("added "));

  const auto after = ExpectUpdateNotices(uuid_, {"1.5.2 1.6.0", "1.5.2 1.6.0"}, "1.6.0 0");
  EXPECT_EQ(after, std::vector<std::string>{"added 0 " + uuid_ + " 1.6.0"});
  EXPECT_GT(timeAtFinish, 0);
  EXPECT_TRUE(manager_->CopyUpdateStates().empty());

  device::SystemInfo info;
  ASSERT_EQ(manager_->GetProductById(uuid_, &info), result::kOk);
  std::map<DeviceType, std::string> want = {{DeviceType::TableHub, "1.6.0"},
                                             {DeviceType::Video, "2.1.7"}};
  for (const auto& entry : info.devices) {
    if (want.count(entry.type) != 0) {
      EXPECT_EQ(entry.firmwareVersion, want[entry.type]) << static_cast<int>(entry.type);
    }
  }
  // The periodic check runs again after the update.
  ClearEvents();
  ASSERT_TRUE(room_->displayHub().AddPeripheral(0x23));
  ASSERT_TRUE(WaitForEvent("usb-added 0 " + uuid_ + " [9]"));
}

TEST_F(CorvDeviceManagerRoomUpdateTest, ArrivalsOfRoomSystemDevicesWaitForTheUpdate) {
  StartForUpdate();
  HoldTask();
  std::string version;
  ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
  ASSERT_TRUE(WaitUntilTaskHeld());
  // Its camera replugged, a standalone camera and a second room system: none is handled while
  // the room system is updated.
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::Camera));
  ASSERT_TRUE(room_->PlugPart(RoomPartId::Camera));
  camera_ = std::make_unique<sim::CameraModel>(*bus_, "CAM1", 1);
  ASSERT_TRUE(camera_->Plug());
  second_ = std::make_unique<sim::RoomSystemModel>(*bus_, "RS02");
  ASSERT_TRUE(second_->Plug());
  std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(3000)));
  EXPECT_EQ(EventsStartingWith("added"), std::vector<std::string>{});
  EXPECT_EQ(EventsStartingWith("usb-"), std::vector<std::string>{});
  EXPECT_EQ(EventsStartingWith("removed"), std::vector<std::string>{});
  second_.reset();
  ReleaseTask();
  // The re-enumeration after the update brings the room system back and finds the camera.
  ASSERT_TRUE(WaitForEvent("finished "));
  ASSERT_TRUE(WaitForEvent("added 0 ", 2));
  EXPECT_EQ(EventsStartingWith("finished"),
            std::vector<std::string>{"finished " + uuid_ + " 1.6.0 0"});
}

TEST_F(CorvDeviceManagerRoomUpdateTest, QueriesAndPlugsDuringAnUpdateAndAfterIt) {
  StartForUpdate();
  std::atomic<bool> done{false};
  auto queries = std::async(std::launch::async, [&] {
    while (!done) {
      std::vector<device::SystemInfo> products;
      std::map<std::string, std::int32_t> errors;
      manager_->GetAllSystemInfo(&products, &errors);
      device::Configuration a;
      device::Configuration b;
      bool changed = false;
      manager_->GetProductConfiguration(uuid_, &a, &b, &changed);
      manager_->CopyUpdateStates();
      manager_->IsUpdating(uuid_, kDisplayHubProductId);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string version;
  ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
  camera_ = std::make_unique<sim::CameraModel>(*bus_, "CAM1", 1);
  while (EventsStartingWith("finished").empty()) {
    ASSERT_TRUE(camera_->IsPlugged() ? camera_->Unplug() : camera_->Plug());
    std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(1000)));
  }
  ASSERT_TRUE(WaitForEvent("added 0 " + uuid_));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(room_->UnplugPart(RoomPartId::TableHub));
    std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(1000)));
    ASSERT_TRUE(room_->PlugPart(RoomPartId::TableHub));
    ASSERT_TRUE(WaitForBatch());
  }
  done = true;
  queries.get();
  EXPECT_EQ(EventsStartingWith("finished"),
            std::vector<std::string>{"finished " + uuid_ + " 1.6.0 0"});
  device::SystemInfo info;
  EXPECT_EQ(manager_->GetProductById(uuid_, &info), result::kOk);
}

}  // namespace
}  // namespace corvkest
