// The device manager with the room system: discovery in any notification order, its parts and
// peripherals plugged and unplugged, configuration writes and the whole system's update through
// the orchestration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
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
  // Starts the manager with the room system and a standalone camera present; waits for both
  // products.
  void StartWithRoomAndCamera() {
    PlugRoom();
    camera_ = std::make_unique<sim::CameraModel>(*bus_, "CAM1", 1);
    ASSERT_TRUE(camera_->Plug());
    cameraUuid_ = IdOfPid(kTamrockSystemProductId1);
    StartManager();
    ASSERT_TRUE(WaitForEvent("list ", 2));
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
  std::string cameraUuid_;
};

TEST_F(CorvDeviceManagerRoomTest, RoomSystemAndCameraPresentGiveOneProductEach) {
  ASSERT_NO_FATAL_FAILURE(StartWithRoomAndCamera());
  const std::string cameraUuid = cameraUuid_;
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
  // A batch's removals come before its arrivals.
  EXPECT_EQ(Notices(), (std::vector<std::string>{"removed " + cameraUuid,
                                                  "added 0 " + uuid_ + " 1.5.2"}));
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

// Within one batch, whatever the order of its events: the products afterwards are what is
// plugged, each whole, and no device is refused.
enum class Target { Room, RoomCamera, Camera };
enum class Order { AsNotified, EachStepReversed, StepsInterleaved };
struct Step {
  bool plug;
  Target target;
};
struct BatchCase {
  const char* name;
  bool roomBefore;
  bool cameraBefore;
  std::vector<Step> steps;
  Order order;
  bool roomAfter;
  bool cameraAfter;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
constexpr bool kIn = true;
constexpr bool kOut = false;

// Each case leaves a product, so that its batch ends with a product list.
const BatchCase kBatchCases[] = {
    {"RoomOutAndIn", true, true, {{kOut, Target::Room}, {kIn, Target::Room}}, Order::AsNotified,
     true, true},
    {"RoomOutAndInLastFirst", true, false, {{kOut, Target::Room}, {kIn, Target::Room}},
     Order::EachStepReversed, true, false},
    {"RoomOutAndInInterleaved", true, false, {{kOut, Target::Room}, {kIn, Target::Room}},
     Order::StepsInterleaved, true, false},
    {"RoomOutInAndOut", true, true,
     {{kOut, Target::Room}, {kIn, Target::Room}, {kOut, Target::Room}}, Order::AsNotified, false,
     true},
    {"RoomInAndOut", false, true, {{kIn, Target::Room}, {kOut, Target::Room}},
     Order::StepsInterleaved, false, true},
    {"RoomCameraOutAndIn", true, false, {{kOut, Target::RoomCamera}, {kIn, Target::RoomCamera}},
     Order::AsNotified, true, false},
    {"RoomCameraOutAndInInterleaved", true, false,
     {{kOut, Target::RoomCamera}, {kIn, Target::RoomCamera}}, Order::StepsInterleaved, true,
     false},
    {"CameraOutAndIn", false, true, {{kOut, Target::Camera}, {kIn, Target::Camera}},
     Order::EachStepReversed, false, true},
    {"CameraInAndOut", true, false, {{kIn, Target::Camera}, {kOut, Target::Camera}},
     Order::AsNotified, true, false},
    {"CameraOutAndInBesideTheRoomIn", false, true,
     {{kOut, Target::Camera}, {kIn, Target::Room}, {kIn, Target::Camera}},
     Order::StepsInterleaved, true, true},
};

class CorvDeviceManagerBatchTest : public CorvDeviceManagerRoomTest,
                                   public ::testing::WithParamInterface<BatchCase> {
 protected:
  struct Event {
    bool arrival;
    device::DeviceInfo info;
  };

  static std::map<std::string, device::DeviceInfo> Present() {
    std::vector<device::DeviceInfo> present;
    EnumerateDevices(&present, true);
    std::map<std::string, device::DeviceInfo> byId;
    for (const auto& info : present) byId.emplace(info.id, info);
    return byId;
  }
  // The products by uuid with the types of their USB devices (the peripherals behind the hubs
  // come with the periodic check).
  std::map<std::string, std::string> Products() {
    std::vector<device::SystemInfo> products;
    std::map<std::string, std::int32_t> errors;
    EXPECT_EQ(manager_->GetAllSystemInfo(&products, &errors), result::kOk);
    std::map<std::string, std::string> types;
    for (auto& product : products) {
      auto& devices = product.devices;
      devices.erase(std::remove_if(devices.begin(), devices.end(),
                                   [](const auto& entry) {
                                     return entry.type > DeviceType::TableHub;
                                   }),
                    devices.end());
      types[product.uuid] = testing::TypesOf(product);
    }
    return types;
  }
  // The events of one step on the bus: the interfaces that left or came, in enumeration order.
  std::vector<Event> Apply(const Step& step) {
    const auto before = Present();
    bool done = false;
    switch (step.target) {
      case Target::Room:
        done = step.plug ? room_->Plug() : room_->Unplug();
        break;
      case Target::RoomCamera:
        done = step.plug ? room_->PlugPart(RoomPartId::Camera)
                         : room_->UnplugPart(RoomPartId::Camera);
        break;
      case Target::Camera:
        done = step.plug ? camera_->Plug() : camera_->Unplug();
        break;
    }
    EXPECT_TRUE(done);
    const auto after = Present();
    const auto& from = step.plug ? after : before;
    const auto& other = step.plug ? before : after;
    std::vector<Event> events;
    for (const auto& [id, info] : from) {
      if (other.count(id) == 0) events.push_back({step.plug, info});
    }
    EXPECT_FALSE(events.empty());
    return events;
  }
  static std::vector<Event> Ordered(std::vector<std::vector<Event>> steps, Order order) {
    std::vector<Event> events;
    if (order == Order::StepsInterleaved) {
      for (std::size_t i = 0;; ++i) {
        bool any = false;
        for (const auto& step : steps) {
          if (i >= step.size()) continue;
          events.push_back(step[i]);
          any = true;
        }
        if (!any) return events;
      }
    }
    for (auto& step : steps) {
      if (order == Order::EachStepReversed) std::reverse(step.begin(), step.end());
      events.insert(events.end(), step.begin(), step.end());
    }
    return events;
  }
  // Hands the steps' notifications to the manager in one batch and waits for its product list.
  void RunBatch(testing::ScriptedProvider& script, const std::vector<Step>& steps, Order order,
                std::size_t products) {
    ClearEvents();
    std::vector<std::vector<Event>> events;
    for (const Step& step : steps) events.push_back(Apply(step));
    const auto ordered = Ordered(events, order);
    script.Script([&] {
      for (const auto& event : ordered) {
        event.arrival ? script.Arrive(event.info) : script.Remove(event.info);
      }
    });
    ASSERT_TRUE(WaitForEvent("list ", products));
  }
};

TEST_P(CorvDeviceManagerBatchTest, EndsWithWhatIsPlugged) {
  const BatchCase& c = GetParam();
  // The products, whole, as the manager finds them plugged at its start.
  auto provider = std::make_unique<testing::ScriptedProvider>();
  testing::ScriptedProvider& script = *provider;
  MakeManager(std::move(provider));
  ASSERT_NO_FATAL_FAILURE(StartWithRoomAndCamera());
  const std::string cameraUuid = cameraUuid_;
  const auto whole = Products();
  ASSERT_EQ(whole.size(), 2u) << ::testing::PrintToString(whole);

  // From here the test hands on the bus's notifications.
  script.Mute(true);
  std::vector<Step> leave;
  if (!c.roomBefore) leave.push_back({kOut, Target::Room});
  if (!c.cameraBefore) leave.push_back({kOut, Target::Camera});
  if (!leave.empty()) {
    ASSERT_NO_FATAL_FAILURE(RunBatch(script, leave, Order::AsNotified, 2 - leave.size()));
  }

  std::map<std::string, std::string> expected;
  if (c.roomAfter) expected[uuid_] = whole.at(uuid_);
  if (c.cameraAfter) expected[cameraUuid] = whole.at(cameraUuid);
  ASSERT_NO_FATAL_FAILURE(RunBatch(script, c.steps, c.order, expected.size()));
  EXPECT_EQ(Products(), expected);
  for (const auto& notice : Notices()) {
    EXPECT_EQ(notice.rfind("added 2", 0), std::string::npos) << notice;
    EXPECT_EQ(notice.rfind("usb-added 2", 0), std::string::npos) << notice;
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, CorvDeviceManagerBatchTest, ::testing::ValuesIn(kBatchCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvkest
