// The device manager with standalone cameras: discovery, queries and the camera's update
// through the orchestration, its refusals and its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/manager/manager_test.h"
#include "devices/pnp_provider.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "sim/camera_model.h"

namespace corvkest {
namespace {

using sim::CameraPart;
using std::chrono::steady_clock;

// The download code of a file the update server does not have.
constexpr std::int32_t kFileNotFound = 70007;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The provider of the process's bus that can hold its notification thread once it has handed on
// an arrival: the timer that arrival armed cannot run while held, however long the test's own
// thread waits for the processor.
class HoldingProvider : public PnpProvider {
 public:
  void Start() override { inner_.Start(); }
  void Stop() override {
    Release();
    inner_.Stop();
  }
  void SetCallbacks(DeviceCallback arrival, DeviceCallback removal) override {
    arrival_ = std::move(arrival);
    inner_.SetCallbacks(
        [this](const device::DeviceInfo& info) {
          arrival_(info);
          std::unique_lock<std::mutex> lock(mutex_);
          if (!holdNext_) return;
          holdNext_ = false;
          held_ = true;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !held_; });
          held_ = false;
        },
        std::move(removal));
  }
  void SetTimerCallback(std::function<void()> callback) override {
    inner_.SetTimerCallback(std::move(callback));
  }
  bool ArmTimer(int milliseconds) override { return inner_.ArmTimer(milliseconds); }

  void HoldAfterNextArrival() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdNext_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdNext_ = false;
    held_ = false;
    changed_.notify_all();
  }

 private:
  PlatformPnpProvider inner_;
  DeviceCallback arrival_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false;
  bool held_ = false;
};

class CorvDeviceManagerCameraTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    camera_ = PlugCamera("CAM1", 1);
    uuid_ = IdOfPid(kTamrockSystemProductId1);
    ASSERT_FALSE(uuid_.empty());
  }
  void TearDown() override {
    ManagerTest::TearDown();
    second_.reset();
    camera_.reset();
  }

  std::unique_ptr<sim::CameraModel> PlugCamera(const std::string& serial, int model) {
    auto camera = std::make_unique<sim::CameraModel>(*bus_, serial, model);
    EXPECT_TRUE(camera->Plug());
    EXPECT_TRUE(camera->camera().SetVersion(CameraPart::Part::Video, "1.0.0"));
    EXPECT_TRUE(camera->camera().SetVersion(CameraPart::Part::Ble, "3.4"));
    EXPECT_TRUE(camera->camera().SetVersion(CameraPart::Part::Eeprom, "1.7"));
    return camera;
  }

  // Starts the manager on a scripted provider that delivers none of the bus's own notifications,
  // with the camera plugged again after start: its arrivals come only as the test scripts them.
  // interfaces gets the camera's interfaces in enumeration order.
  testing::ScriptedProvider& StartScriptedWithCameraPlugged(
      std::vector<device::DeviceInfo>* interfaces) {
    auto provider = std::make_unique<testing::ScriptedProvider>();
    testing::ScriptedProvider& script = *provider;
    MakeManager(std::move(provider));
    EnumerateDevices(interfaces, true);
    camera_->Unplug();
    StartManager();
    script.Mute(true);
    EXPECT_TRUE(camera_->Plug());
    return script;
  }

  // Starts the manager and waits for the camera's product.
  void StartWithCamera() {
    StartManager();
    ASSERT_TRUE(WaitForEvent("list " + uuid_));
    ClearEvents();
  }

  // Orders the camera's update, holding its task at its first wait inside the update proper.
  void StartHeldUpdate() {
    PublishCameraFamily();
    HoldTask();
    std::string version;
    ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
    EXPECT_EQ(version, "2.1.7");
    ASSERT_TRUE(WaitUntilTaskHeld());
    ASSERT_TRUE(manager_->IsUpdating(uuid_));
  }

  std::unique_ptr<sim::CameraModel> camera_;
  std::unique_ptr<sim::CameraModel> second_;
  std::string uuid_;
};

TEST_F(CorvDeviceManagerCameraTest, PresentCameraGivesOneProductAfterTheBatchDelay) {
  const auto started = steady_clock::now();
  StartManager();
  ASSERT_TRUE(WaitForEvent("list "));
  EXPECT_GE(steady_clock::now() - started, ScaledDelay(std::chrono::milliseconds(2500)));
  // One product, announced once, and no error for the camera's other interfaces.
  EXPECT_EQ(Events(), (std::vector<std::string>{"added 0 " + uuid_ + " 1.0.0", "list " + uuid_}));

  std::vector<device::SystemInfo> products;
  std::map<std::string, std::int32_t> errors;
  EXPECT_EQ(manager_->GetAllSystemInfo(&products, &errors), result::kOk);
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].uuid, uuid_);
  EXPECT_EQ(testing::TypesOf(products[0]), "1,2,3");
  EXPECT_TRUE(errors.empty());
}

TEST_F(CorvDeviceManagerCameraTest, ArrivalsTwoSecondsApartMakeOneBatchAfterTheSecond) {
  camera_->Unplug();
  auto provider = std::make_unique<HoldingProvider>();
  HoldingProvider& notifications = *provider;
  MakeManager(std::move(provider));
  StartManager();
  // The first camera's first arrival arms the batch; its notification thread is held until the
  // second camera's arrivals are queued behind it, so the two are less than the batch delay
  // apart for the manager even on a loaded machine.
  notifications.HoldAfterNextArrival();
  camera_->Plug();
  ASSERT_TRUE(notifications.WaitUntilHeld());
  std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(2000)));
  const auto second = steady_clock::now();
  second_ = PlugCamera("CAM2", 2);
  notifications.Release();
  const std::string secondUuid = IdOfPid(kTamrockSystemProductId2);
  ASSERT_TRUE(WaitForEvent("list ", 2));
  EXPECT_GE(steady_clock::now() - second, ScaledDelay(std::chrono::milliseconds(2500)));
  const auto events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].rfind("added 0 ", 0), 0u);
  EXPECT_EQ(events[1].rfind("added 0 ", 0), 0u);
  EXPECT_EQ(events[2], "list " + uuid_);
  EXPECT_EQ(events[3], "list " + secondUuid);
}

TEST_F(CorvDeviceManagerCameraTest, PluggedCameraIsOneProductAndAnnouncedAgainIsReportedOnce) {
  std::vector<device::DeviceInfo> interfaces;
  testing::ScriptedProvider& script = StartScriptedWithCameraPlugged(&interfaces);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "last interface first" : "in enumeration order");
    std::vector<device::DeviceInfo> order = interfaces;
    if (reversed) std::reverse(order.begin(), order.end());
    // All its interfaces in one batch: one product, no error.
    script.Script([&] {
      for (const auto& info : order) script.Arrive(info);
    });
    ASSERT_TRUE(WaitForEvent("list "));
    EXPECT_EQ(Events(), (std::vector<std::string>{"added 0 " + uuid_ + " 1.0.0", "list " + uuid_}));
    ClearEvents();
    // Announced again while it is a product: 20004 once, named by the first of its interfaces
    // that leads to it.
    std::string first;
    for (const auto& info : order) {
      if (info.pid == kCameraProductId && info.path.find("\\\\?\\hid#") != 0) {
        first = info.id;
        break;
      }
    }
    script.Script([&] {
      for (const auto& info : order) script.Arrive(info);
    });
    ASSERT_TRUE(WaitForEvent("list "));
    EXPECT_EQ(Events(), (std::vector<std::string>{"added 20004 " + first + " ", "list " + uuid_}));
    ClearEvents();
    script.Script([&] {
      for (const auto& info : order) script.Remove(info);
    });
    ASSERT_TRUE(WaitForEvent("removed "));
    ClearEvents();
  }
}

TEST_F(CorvDeviceManagerCameraTest, UnpluggedCameraIsReportedRemovedOnce) {
  StartWithCamera();
  camera_->Unplug();
  ASSERT_TRUE(WaitForEvent("removed "));
  std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(3000)));
  EXPECT_EQ(EventsStartingWith("removed"), std::vector<std::string>{"removed " + uuid_});
  EXPECT_EQ(EventsStartingWith("added"), std::vector<std::string>{});
  device::SystemInfo info;
  EXPECT_EQ(manager_->GetProductById(uuid_, &info), result::kDeviceNotFound);
}

TEST_F(CorvDeviceManagerCameraTest, QueriesAnswerWithTheirCodes) {
  StartWithCamera();
  device::Configuration configuration;
  bool changed = false;
  device::SystemInfo info;
  LatestFirmwareInfo latest;
  struct Case {
    const char* what;
    std::function<std::int32_t()> call;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"read configuration into null", [&] { return manager_->ReadProductConfiguration(uuid_, nullptr); },
       result::kInvalidPointer},
      {"configuration into null",
       [&] { return manager_->GetProductConfiguration(uuid_, &configuration, nullptr, &changed); },
       result::kInvalidPointer},
      {"unknown product", [&] { return manager_->GetProductById("\\\\?\\none", &info); },
       result::kDeviceNotFound},
      {"unknown product configuration",
       [&] { return manager_->ReadProductConfiguration("none", &configuration); },
       result::kDeviceNotFound},
      {"unknown product firmware",
       [&] { return manager_->GetLatestFirmwareByProductId("none", &latest); },
       result::kDeviceNotFound},
      {"camera has no configuration (product code)",
       [&] {
         return manager_->GetProductConfiguration(uuid_, &configuration, &configuration, &changed);
       },
       result::kUnsupportedConferenceDevice},
      {"uuid in another case", [&] { return manager_->GetProductById(Upper(uuid_), &info); },
       result::kOk},
      {"version file missing on the server (download code)",
       [&] { return manager_->GetLatestFirmwareByProductId(uuid_, &latest); }, kFileNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;

  PublishCameraFamily();
  ASSERT_EQ(manager_->GetLatestFirmwareByProductId(uuid_, &latest), result::kOk);
  EXPECT_EQ(latest.packageVersion, "2.1.7");
  manager_->requestVersionFileCallback_ = nullptr;
  EXPECT_EQ(manager_->GetLatestFirmwareByProductId(uuid_, &latest),
            result::kVersionFileCallbackNotSet);
}

TEST_F(CorvDeviceManagerCameraTest, UpdateRunsThroughTheOrchestrationAndTheCameraComesBack) {
  StartWithCamera();
  PublishCameraFamily();
  std::string version;
  ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
  EXPECT_EQ(version, "2.1.7");
  ASSERT_TRUE(WaitForEvent("added "));
  // The camera product reports no current package version to the manager's notice.
  ExpectUpdateNotices(uuid_, {" 2.1.7", "1.0.0 2.1.7"}, "2.1.7 0");
  EXPECT_TRUE(manager_->CopyUpdateStates().empty());
  EXPECT_FALSE(manager_->IsUpdating(uuid_));
  // The update ends only after the camera is back from its reset, so it comes back once, with
  // the new versions.
  device::SystemInfo info;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return manager_->GetProductById(uuid_, &info) == result::kOk; }));
  EXPECT_EQ(info.firmwareVersion, "2.1.7");
  for (const auto& added : EventsStartingWith("added")) {
    EXPECT_EQ(added, "added 0 " + uuid_ + " 2.1.7");
  }
}

// Re-enumeration drops the product and queues the present devices under one hold of the batch
// lock: a batch never runs in between.
TEST_F(CorvDeviceManagerCameraTest, ReEnumerationBringsTheProductBackWithoutRemovingIt) {
  StartWithCamera();
  auto armed = std::make_shared<std::atomic<bool>>(true);  // outlives a hook still running
  OnLog([this, armed](const std::string& line) {
    // The first present device is about to be queued: give a batch that is due its chance.
    if (line.rfind(">Arrival ", 0) != 0 || !armed->exchange(false)) return;
    WaitForEvent("removed ", 1, std::chrono::milliseconds(500));
  });
  manager_->ReEnumerateCompositeDevice(uuid_);
  ASSERT_TRUE(WaitForEvent("list " + uuid_));
  OnLog(nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"added 0 " + uuid_ + " 1.0.0", "list " + uuid_}));
}

// A re-enumeration ordered while a batch is adding the product waits for that batch, then builds
// the product anew: it is announced after the order, and never reported as a product already.
TEST_F(CorvDeviceManagerCameraTest, ReEnumerationOrderedWhileABatchAddsTheProductBuildsItAgain) {
  std::vector<device::DeviceInfo> interfaces;
  testing::ScriptedProvider& script = StartScriptedWithCameraPlugged(&interfaces);
  std::thread reEnumeration;
  auto armed = std::make_shared<std::atomic<bool>>(true);  // outlives a hook still running
  OnLog([this, armed, &reEnumeration](const std::string& line) {
    if (line.rfind("AddSystem - Adding system ", 0) != 0 || !armed->exchange(false)) return;
    reEnumeration = std::thread([this] { manager_->ReEnumerateCompositeDevice(uuid_); });
    // Until it has looked for the product, or it waits for this batch.
    WaitForLog("ReEnumerateCompositeDevice: Re-enumerating", std::chrono::milliseconds(500));
  });
  script.Script([&] {
    for (const auto& info : interfaces) script.Arrive(info);
  });
  const bool both = WaitForEvent("added ", 2);
  OnLog(nullptr);
  if (reEnumeration.joinable()) reEnumeration.join();
  ASSERT_TRUE(both) << ::testing::PrintToString(Events());
  // Until the re-enumeration's batch has ended (the first batch's list may be empty: its
  // product may be dropped before the list is written).
  ASSERT_TRUE(testing::WaitUntil([&] {
    const auto events = Events();
    return !events.empty() && events.back().rfind("list ", 0) == 0 &&
           EventsStartingWith("added").size() == 2;
  }));
  EXPECT_EQ(Notices(), (std::vector<std::string>{"added 0 " + uuid_ + " 1.0.0",
                                                  "added 0 " + uuid_ + " 1.0.0"}));
}

TEST_F(CorvDeviceManagerCameraTest, RefusedOrdersSendNoNotice) {
  StartWithCamera();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string uuid;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"unknown product", [] {}, "none", result::kDeviceNotFound},
      {"version file missing (download code)", [] {}, uuid_, kFileNotFound},
      {"up to date",
       [&] {
         Publish("tamrock",
                 {{"video", "1.0.0"}, {"videoble", "3.0.4"}, {"eeprom", "1.7"},
                  {"system_version", "1.0.0"}});
       },
       uuid_, result::kSystemUpToDate},
      {"no package request",
       [&] {
         PublishCameraFamily();
         manager_->requestFirmwarePayloadFileCallback_ = nullptr;
       },
       uuid_, result::kPayloadFileCallbackNotSet},
      {"no version-file request", [&] { manager_->requestVersionFileCallback_ = nullptr; }, uuid_,
       result::kVersionFileCallbackNotSet},
  };
  for (const auto& c : cases) {
    c.arrange();
    std::string version = "untouched";
    EXPECT_EQ(manager_->UpdateFirmwareByProductId(c.uuid, &version), c.code) << c.what;
  }
  std::map<std::string, std::string> versions;
  std::map<std::string, std::int32_t> errors;
  manager_->UpdateAllFirmware(&versions, &errors);
  EXPECT_TRUE(versions.empty());
  EXPECT_EQ(errors, (std::map<std::string, std::int32_t>{
                        {uuid_, result::kVersionFileCallbackNotSet}}));
  std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(3000)));
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(CorvDeviceManagerCameraTest, PackageDownloadFailureEndsWithItsCode) {
  StartWithCamera();
  Publish("tamrock", {{"video", "2.1.7"}, {"system_version", "2.1.7"}});  // no package
  std::string version;
  ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
  ASSERT_TRUE(WaitForEvent("finished "));
  const auto events = Notices();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "started " + uuid_ + "  2.1.7");
  EXPECT_EQ(events[1], "finished " + uuid_ + "  " + std::to_string(kFileNotFound));
  EXPECT_TRUE(manager_->CopyUpdateStates().empty());
  // The camera comes back through re-enumeration untouched.
  ASSERT_TRUE(WaitForEvent("added 0 " + uuid_ + " 1.0.0"));
}

TEST_F(CorvDeviceManagerCameraTest, ProductUnderUpdateIsLeftAloneByQueriesAndEvents) {
  second_ = PlugCamera("CAM2", 2);
  const std::string failing = IdOfPid(kTamrockSystemProductId2);
  StartManager();
  ASSERT_TRUE(WaitForEvent("list ", 2));
  ClearEvents();
  StartHeldUpdate();

  second_->camera().SetControlFault(kCameraInfoXuGuid, 1, CameraPart::ControlFault::Fail);
  std::vector<device::SystemInfo> products;
  std::map<std::string, std::int32_t> errors;
  const std::int32_t code = manager_->GetAllSystemInfo(&products, &errors);
  EXPECT_NE(code, result::kOk);
  // Only the failing camera's (partly filled) record, and its code.
  EXPECT_EQ(products.size(), 1u);
  EXPECT_EQ(errors, (std::map<std::string, std::int32_t>{{failing, code}}));
  second_->camera().ClearFaults();

  device::SystemInfo info;
  device::Configuration configuration;
  bool changed = false;
  std::string version;
  EXPECT_EQ(manager_->GetProductById(uuid_, &info), result::kDeviceIsUpdating);
  EXPECT_EQ(manager_->ReadProductConfiguration(uuid_, &configuration), result::kDeviceIsUpdating);
  EXPECT_EQ(manager_->GetProductConfiguration(uuid_, &configuration, &configuration, &changed),
            result::kDeviceIsUpdating);
  EXPECT_EQ(manager_->SetProductConfiguration(uuid_, configuration), result::kDeviceIsUpdating);
  EXPECT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kDeviceIsUpdating);

  // The camera's replug while it is updated is not queued.
  camera_->Unplug();
  camera_->Plug();
  EXPECT_TRUE(WaitForLog(" >Ingored this device because it runnning fwu: ",
                         std::chrono::seconds(20)));
  std::this_thread::sleep_for(ScaledDelay(std::chrono::milliseconds(3000)));
  EXPECT_EQ(EventsStartingWith("removed"), std::vector<std::string>{});
  EXPECT_EQ(EventsStartingWith("added"), std::vector<std::string>{});
  ReleaseTask();
  ASSERT_TRUE(WaitForEvent("finished " + uuid_));
}

// Faults of the orchestration, each on its own.

TEST_F(CorvDeviceManagerCameraTest, ProgressOfAFinishedUpdateDoesNotOutliveItOnASlowWorker) {
  StartWithCamera();
  PublishCameraFamily();
  bool first = true;
  CorvDeviceManager& m = *manager_;
  onProgress_ = [&](const device::CompFirmwareUpdateState&) {
    if (!first) return;
    first = false;
    // Recorded when it was posted, before the worker got to it.
    EXPECT_EQ(m.CopyUpdateStates().count(uuid_), 1u);
    // The worker is slow: the update ends before its first progress notice is handled.
    EXPECT_TRUE(testing::WaitUntil([&] { return !m.IsUpdating(uuid_); }));
  };
  std::string version;
  ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
  ASSERT_TRUE(WaitForEvent("finished "));
  EXPECT_TRUE(manager_->CopyUpdateStates().empty());
  ASSERT_TRUE(WaitForEvent("added "));
  EXPECT_TRUE(manager_->CopyUpdateStates().empty());
}

TEST_F(CorvDeviceManagerCameraTest, SecondOrderDuringTheDownloadIsRefused) {
  StartWithCamera();
  PublishCameraFamily();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  onPayloadRequest_ = [&, released] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  std::string version;
  ASSERT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kOk);
  entered.get_future().wait();
  EXPECT_EQ(manager_->UpdateFirmwareByProductId(uuid_, &version), result::kDeviceIsUpdating);
  std::map<std::string, std::string> versions;
  std::map<std::string, std::int32_t> errors;
  manager_->UpdateAllFirmware(&versions, &errors);
  EXPECT_EQ(errors, (std::map<std::string, std::int32_t>{{uuid_, result::kDeviceIsUpdating}}));
  release.set_value();
  ASSERT_TRUE(WaitForEvent("added "));
  EXPECT_EQ(EventsStartingWith("started").size(), 2u);
  EXPECT_EQ(EventsStartingWith("finished"),
            std::vector<std::string>{"finished " + uuid_ + " 2.1.7 0"});
}

TEST_F(CorvDeviceManagerCameraTest, StopDuringAnUpdateWaitsForItsEnd) {
  StartWithCamera();
  StartHeldUpdate();
  auto stopped = std::async(std::launch::async, [this] { manager_->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ReleaseTask();
  stopped.get();
  // The finished notice was delivered before Stop returned; then the products were dropped.
  EXPECT_EQ(EventsStartingWith("finished"),
            std::vector<std::string>{"finished " + uuid_ + " 2.1.7 0"});
  device::SystemInfo info;
  EXPECT_EQ(manager_->GetProductById(uuid_, &info), result::kDeviceNotFound);
  EXPECT_EQ(manager_->UpdateFirmwareByProductId(uuid_, nullptr), result::kDeviceNotFound);
  manager_->Stop();  // a second stop only logs
}

TEST_F(CorvDeviceManagerCameraTest, CameraUnpluggedDuringItsUpdateIsReportedRemoved) {
  StartWithCamera();
  StartHeldUpdate();
  camera_->Unplug();
  ReleaseTask();
  ASSERT_TRUE(WaitForEvent("removed "));
  const auto finished = EventsStartingWith("finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0], "finished " + uuid_ + " 2.1.7 0");
  EXPECT_EQ(EventsStartingWith("removed"), std::vector<std::string>{"removed " + uuid_});
  EXPECT_TRUE(manager_->CopyUpdateStates().empty());
}

}  // namespace
}  // namespace corvkest
