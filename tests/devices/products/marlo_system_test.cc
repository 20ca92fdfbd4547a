/*
 * Tests MarloSystem against a simulated room system on the in-process bus. The fixture plugs a
 * RoomSystemModel, takes the key device's children as the device manager would list them, and
 * builds a product with Initialize. The product's state, update-finished and progress callbacks
 * are recorded under mutex_ because the product calls them from its own threads. Tests then change
 * the simulated parts (the display hub's configuration record, its peripherals and its state
 * messages) and check the system information, configuration handling, refresh diffs and the state
 * monitor. The update fixture adds a table hub image and a version file, then checks update
 * planning, progress and refusals.
 */
#include "devices/marlo_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fw_image_header.h"
#include "devices/hardware_ids.h"
#include "devices/products/product_test.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "pkgtool/package.h"
#include "sim/camera_model.h"
#include "sim/room_system_model.h"

namespace corvkest {
namespace {

using sim::RoomPartId;
using Types = std::vector<DeviceType>;

// The room system on the in-process bus: the product built from the key device's children as
// the device manager finds them, with its callbacks recorded.
class MarloSystemTest : public testing::ProductTest {
 protected:
  // The product goes first, then the room model whose devices it reads, then the base fixture.
  void TearDown() override {
    product_.reset();
    room_.reset();
    ProductTest::TearDown();
  }

  // Must run before MakeProduct: it fills devices_ and uuid_ from the children of the key device,
  // which carries the room system's product id.
  void Start(sim::RoomSystemOptions options = {}) {
    room_ = std::make_unique<sim::RoomSystemModel>(*bus_, "RS01", std::move(options));
    ASSERT_TRUE(room_->Plug());
    devices_ = ChildrenOf(kMarloSystemProductId, &uuid_);
  }
  // Every product gets its callbacks wired to this fixture, so several products made in one test
  // share states_, finished_ and progress_.
  std::shared_ptr<MarloSystem> MakeProduct(const std::vector<device::DeviceInfo>& devices) {
    auto product = std::make_shared<MarloSystem>();
    product->Initialize(uuid_, devices);
    // Every state change must name the uuid the product was initialized with.
    product->SetStateChangedCallback([this](const std::string& uuid, device::DeviceState state) {
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_EQ(uuid, uuid_);
      states_.push_back(state);
    });
    product->SetUpdateFinishedCallback([this](const std::string&, std::int32_t error) {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(error);
    });
    product->SetUpdateProgressCallback([this](const device::CompFirmwareUpdateState& state) {
      std::lock_guard<std::mutex> lock(mutex_);
      progress_.push_back(state);
    });
    return product;
  }
  std::shared_ptr<MarloSystem> MakeProduct() { return MakeProduct(devices_); }
  std::vector<device::DeviceState> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  // Builds a device list with one part missing, for products that must work without it.
  std::vector<device::DeviceInfo> Without(std::uint16_t pid) const {
    std::vector<device::DeviceInfo> kept;
    for (const auto& info : devices_) {
      if (info.pid != pid) kept.push_back(info);
    }
    return kept;
  }
  static Types TypesOf(const device::SystemInfo& info) {
    Types types;
    for (const auto& entry : info.devices) types.push_back(entry.type);
    return types;
  }
  static bool HasEntry(const device::SystemInfo& info, const std::string& uuid) {
    for (const auto& entry : info.devices) {
      if (entry.uuid == uuid) return true;
    }
    return false;
  }
  // Writes the counts to the front of the 24-byte record kept by the display hub and zeroes the
  // remaining bytes.
  void SetConfiguration(const std::vector<std::uint8_t>& counts) {
    std::array<std::uint8_t, 24> record{};
    std::copy(counts.begin(), counts.end(), record.begin());
    room_->displayHub().SetConfiguration(record);
  }
  // Reads back only the first six bytes, the counts that SetConfiguration writes.
  std::vector<std::uint8_t> Counts() {
    const auto record = room_->displayHub().Configuration();
    return std::vector<std::uint8_t>(record.begin(), record.begin() + 6);
  }

  std::unique_ptr<sim::RoomSystemModel> room_;
  std::vector<device::DeviceInfo> devices_;
  std::string uuid_;
  std::shared_ptr<MarloSystem> product_;
  std::mutex mutex_;
  std::vector<device::DeviceState> states_;
  std::vector<std::int32_t> finished_;
  std::vector<device::CompFirmwareUpdateState> progress_;
};

// The order in which GetSystemInfo lists the parts: the table hub and its peripherals first, then
// the display hub's two parts, the speakers and the camera's three parts.
const Types kAllTypes = {DeviceType::TableHub,    DeviceType::MicPod,      DeviceType::MicPod,
                         DeviceType::MicPodHub,   DeviceType::Audio,       DeviceType::AudioBle,
                         DeviceType::LeftSpeaker, DeviceType::RightSpeaker, DeviceType::Video,
                         DeviceType::Eeprom,      DeviceType::VideoBle};

TEST_F(MarloSystemTest, ReportsEveryPartInOrder) {
  Start();
  product_ = MakeProduct();
  device::SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), result::kOk);
  EXPECT_EQ(info.kind, ConferenceDeviceType::Marlo);
  EXPECT_EQ(info.uuid, uuid_);
  EXPECT_EQ(info.connectionState, device::kOnline);
  EXPECT_EQ(info.firmwareVersion, "1.5.2");
  EXPECT_EQ(info.hostConnection, 1);
  EXPECT_FALSE(info.serialNumber.empty());
  ASSERT_EQ(TypesOf(info), kAllTypes);
  // A null id is not checked; an empty string means the entry must have an empty uuid.
  const char* ids[] = {nullptr, "0x0021", "0x0022", "0x0031", nullptr, nullptr,
                       "0xaabb", "0xaacc",  nullptr,  "",       ""};
  const char* names[] = {"Marlo Table Hub",     "Marlo Mic Pod",         "Marlo Mic Pod",
                         "Marlo Mic Pod Hub",   "Marlo Display Hub",     "Marlo Display Hub BLE",
                         "Marlo Left Speaker",  "Marlo Right Speaker",   "Marlo Camera",
                         "Marlo Camera EEPROM", "Marlo Camera BLE"};
  for (std::size_t i = 0; i < kAllTypes.size(); ++i) {
    if (ids[i] != nullptr) {
      EXPECT_EQ(info.devices[i].uuid, ids[i]) << i;
    }
    EXPECT_EQ(info.devices[i].name, names[i]) << i;
  }
  // The table hub's entry takes its uuid from the device's own id.
  EXPECT_EQ(info.devices[0].uuid, product_->FindDevice(DeviceType::TableHub)->GetDeviceInfo().id);
  EXPECT_EQ(info.devices[0].pid, kTableHubProductId);
  EXPECT_EQ(info.devices[0].firmwareVersion, room_->tableHub().Version());
  EXPECT_EQ(info.devices[1].firmwareVersion, "1.2.8");
  EXPECT_EQ(info.devices[3].firmwareVersion, "1.1.4");
  EXPECT_EQ(info.devices[4].uuid, product_->GetDisplayHubId());
  EXPECT_EQ(info.devices[4].firmwareVersion, "1.5.210");
  EXPECT_EQ(info.devices[5].firmwareVersion, "2.3.7");
  // The left speaker reports no version.
  EXPECT_EQ(info.devices[6].firmwareVersion, "");
  std::string address;
  ASSERT_EQ(product_->GetBleAddress(DeviceType::Audio, &address), result::kOk);
  // The display hub entry carries the same BLE address that GetBleAddress returns for the Audio
  // part.
  EXPECT_EQ(info.devices[4].bleAddress, address);
  EXPECT_EQ(info.devices[8].pid, kCameraProductId);
  std::string package;
  EXPECT_EQ(product_->GetCurrentPackageVersion(&package), result::kOk);
  EXPECT_EQ(package, "1.5.2");

  // Entries of one arriving USB function: the table hub alone, the display hub's two parts.
  device::SystemInfo entries;
  // With true, only the entries of the given uuid's USB function come back, and they replace what
  // entries held before.
  ASSERT_EQ(product_->GetDeviceEntries(info.devices[0].uuid, true, &entries), result::kOk);
  EXPECT_EQ(TypesOf(entries), Types{DeviceType::TableHub});
  ASSERT_EQ(product_->GetDeviceEntries(info.devices[4].uuid, true, &entries), result::kOk);
  EXPECT_EQ(TypesOf(entries), (Types{DeviceType::Audio, DeviceType::AudioBle}));
  EXPECT_EQ(entries.devices[0].firmwareVersion, "1.5.210");

  // A hub number of four digits: major, minor, then the build.
  ASSERT_TRUE(room_->displayHub().SetVersion("2.0.34"));
  // ReadDisplayHubReport refills the entries from the hub's report; the display hub's entry is
  // found by counting from the end.
  ASSERT_EQ(product_->ReadDisplayHubReport(&info), result::kOk);
  EXPECT_EQ(info.devices[info.devices.size() - 4].firmwareVersion, "2.0.34");

  // A negative hub number is no version.
  room_->displayHub().SetHubNumberInvalid(true);
  EXPECT_EQ(product_->ReadDisplayHubReport(&info), result::kInvalidIoResultData);
  room_->displayHub().SetHubNumberInvalid(false);

  // Without a present table hub the report's peripherals are not listed.
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::TableHub));
  ASSERT_EQ(product_->GetSystemInfo(&info), result::kOk);
  // Dropping the table hub removes its own entry and the three peripherals behind it, which leaves
  // the last seven types.
  EXPECT_EQ(TypesOf(info), Types(kAllTypes.begin() + 4, kAllTypes.end()));
}

TEST_F(MarloSystemTest, AnUnreadableReportGives10011AndWhatCouldBeRead) {
  Start();
  product_ = MakeProduct();
  room_->displayHub().SetCollectionMissing(2, true);  // the information report's collection
  device::SystemInfo info;
  info.uuid = "before";
  // A failed read leaves the output untouched, as the uuid set beforehand shows.
  EXPECT_EQ(product_->ReadDisplayHubReport(&info), result::kInvalidIoResultData);
  EXPECT_EQ(info.uuid, "before");
  // The table hub read directly and the camera still appear.
  EXPECT_EQ(product_->GetSystemInfo(&info), result::kInvalidIoResultData);
  EXPECT_EQ(TypesOf(info), (Types{DeviceType::TableHub, DeviceType::Video, DeviceType::Eeprom,
                                  DeviceType::VideoBle}));
  EXPECT_EQ(info.uuid, uuid_);
  device::SystemInfo::Device tableHub;
  // The table hub entry can still be read on its own while the report is unreadable.
  EXPECT_EQ(product_->GetTableHubEntry(&tableHub), result::kOk);
  EXPECT_EQ(tableHub.pid, kTableHubProductId);
}

TEST_F(MarloSystemTest, ConfigurationIsRaisedToWhatIsPresentAndReportsWhatIsMissing) {
  // Traced: with {1, 0, 2, 1, 1, 1} stored, the two pods and one splitter present raise the first
  // two counts to 2 and 1, and changed stays false. With three pods stored, the record keeps 3 and
  // changed turns true because a pod is missing. Two stored cameras give kConfigurationAbnormal
  // and leave the record as it was.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;  // mic pods, splitters, speakers, cameras, hubs
    std::int32_t code;
    bool changed;
    std::vector<std::uint8_t> after;  // the record the display hub keeps afterwards
  };
  // Present: two mic pods, one splitter, two speakers, camera, table hub and display hub.
  const Case cases[] = {
      {"more present", {1, 0, 2, 1, 1, 1}, result::kOk, false, {2, 1, 2, 1, 1, 1}},
      {"fewer present", {3, 1, 2, 1, 1, 1}, result::kOk, true, {3, 1, 2, 1, 1, 1}},
      {"two cameras", {2, 1, 2, 2, 1, 1}, result::kConfigurationAbnormal, false,
       {2, 1, 2, 2, 1, 1}},
  };
  Start();
  product_ = MakeProduct();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfiguration(c.stored);
    // Only the waits recorded during this call are compared below.
    ClearWaits();
    device::Configuration expected, actual;
    // Starts at the opposite of the expected value, so the check proves that the call wrote it.
    bool changed = !c.changed;
    EXPECT_EQ(product_->GetConfiguration(true, &expected, &actual, &changed), c.code);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(Counts(), c.after);
    if (c.code == result::kOk) {
      // expected follows the record after raising; actual counts the parts present.
      EXPECT_EQ(expected.micPods, c.after[0]);
      EXPECT_EQ(actual.micPods, 2);
      EXPECT_EQ(actual.speakers, 2);
      EXPECT_EQ(actual.displayHubs, 1);
    } else {
      // Three attempts, each a read of the record (its reply comes after 500 ms) and a pause.
      EXPECT_EQ(Waits(), (std::vector<long>(6, 500)));
    }
  }
}

TEST_F(MarloSystemTest, InitializeCleansACorruptStoredConfiguration) {
  Start();
  // A display hub count of 4 is reset to 0 when the product initializes, while the other counts
  // stay.
  SetConfiguration({2, 1, 2, 1, 1, 4});
  // MakeProduct runs Initialize, which rewrites the record; the product itself is not kept.
  MakeProduct();
  EXPECT_EQ(Counts(), (std::vector<std::uint8_t>{2, 1, 2, 1, 1, 0}));
  // A mic pod count of 101 is reset to 0 in the same way.
  SetConfiguration({101, 1, 2, 1, 1, 1});
  MakeProduct();
  EXPECT_EQ(Counts(), (std::vector<std::uint8_t>{0, 1, 2, 1, 1, 1}));

  // The last update's time and outcome live in the same record.
  product_ = MakeProduct();
  // A time of zero is refused.
  EXPECT_EQ(product_->SetLastUpdateTime(0, true), result::kInvalidInputData);
  ASSERT_EQ(product_->SetLastUpdateTime(1765000000, true), result::kOk);
  std::int64_t time = 0;
  bool succeeded = false;
  ASSERT_EQ(product_->GetLastUpdateTime(&time, &succeeded), result::kOk);
  EXPECT_EQ(time, 1765000000);
  EXPECT_TRUE(succeeded);
  // Storing the update time leaves the six counts as they were.
  EXPECT_EQ(Counts(), (std::vector<std::uint8_t>{0, 1, 2, 1, 1, 1}));
}

TEST_F(MarloSystemTest, RefreshReportsPeripheralsThatCameAndWent) {
  Start();
  product_ = MakeProduct();
  device::SystemInfo out, removed, added;
  // The first refresh lists every part as added, in the order of kAllTypes, and lists nothing as
  // removed.
  ASSERT_EQ(product_->RefreshSystemInfo(&out, &removed, &added), result::kOk);
  EXPECT_EQ(TypesOf(added), kAllTypes);
  EXPECT_TRUE(removed.devices.empty());

  // Swaps the peripheral with id 0x22 for one with id 0x23, so one entry leaves and one arrives.
  ASSERT_TRUE(room_->displayHub().RemovePeripheral(0x22));
  ASSERT_TRUE(room_->displayHub().AddPeripheral(0x23));
  ASSERT_EQ(product_->RefreshSystemInfo(&out, &removed, &added), result::kOk);
  ASSERT_EQ(removed.devices.size(), 1u);
  EXPECT_EQ(removed.devices[0].uuid, "0x0022");
  ASSERT_EQ(added.devices.size(), 1u);
  EXPECT_EQ(added.devices[0].uuid, "0x0023");
  EXPECT_TRUE(HasEntry(out, "0x0023"));
  EXPECT_FALSE(HasEntry(out, "0x0022"));
  // The refresh also updates the product's cached information, not only out.
  EXPECT_TRUE(HasEntry(*product_->systemInfo(), "0x0023"));

  device::SystemInfo untouched;
  untouched.uuid = "before";
  // With nothing changed, out is left as it was and both diffs come back empty.
  ASSERT_EQ(product_->RefreshSystemInfo(&untouched, &removed, &added), result::kOk);
  EXPECT_EQ(untouched.uuid, "before");
  EXPECT_TRUE(removed.devices.empty());
  EXPECT_TRUE(added.devices.empty());

  // A leaving table hub takes its mic pods out of the cached information.
  device::SystemInfo taken;
  // Takes both mic pod entries out of the cache; a second call finds none and returns false.
  ASSERT_TRUE(product_->TakeEntriesOfType(DeviceType::MicPod, &taken));
  EXPECT_EQ(TypesOf(taken), (Types{DeviceType::MicPod, DeviceType::MicPod}));
  EXPECT_FALSE(product_->TakeEntriesOfType(DeviceType::MicPod, &taken));
}

TEST_F(MarloSystemTest, MonitorTurnsHubStatesIntoEnumeratingAndBack) {
  Start();
  product_ = MakeProduct();
  // State 1 opens a record and state 0 then clears it; the callback saw a single kEnumerating.
  room_->displayHub().SendState(1);
  ASSERT_TRUE(testing::WaitUntil([&] { return product_->stateRecords().size() == 1; }));
  room_->displayHub().SendState(0);
  ASSERT_TRUE(testing::WaitUntil([&] { return product_->stateRecords().empty(); }));
  EXPECT_EQ(States(), std::vector<device::DeviceState>{device::kEnumerating});

  room_->displayHub().SendState(2);
  room_->displayHub().SendState(2);
  // Two state-2 messages make two records, but the callback is not called again while the product
  // is already enumerating.
  ASSERT_TRUE(testing::WaitUntil([&] { return product_->stateRecords().size() == 2; }));
  EXPECT_EQ(States(), std::vector<device::DeviceState>{device::kEnumerating});
  EXPECT_TRUE(product_->stateActive());
  // Records stay for ten seconds; then the product is online again.
  const std::int64_t last = product_->stateRecords().back().time;
  // Timing runs from the last record's time. Nine seconds later nothing settles; at ten seconds
  // the records settle, the state clears and the call returns true. Once settled, later calls
  // return false.
  EXPECT_FALSE(product_->SettleStates(last + 9, false));
  EXPECT_TRUE(product_->SettleStates(last + 10, false));
  EXPECT_FALSE(product_->stateActive());
  EXPECT_FALSE(product_->SettleStates(last + 20, false));

  // Removed peripherals end the state-2 records at once.
  room_->displayHub().SendState(2);
  ASSERT_TRUE(testing::WaitUntil([&] { return product_->stateActive(); }));
  // With true, the state-2 record ends at the current time instead of after ten seconds.
  EXPECT_TRUE(product_->SettleStates(NowSeconds(), true));

  // The display hub leaves and comes back: the monitor follows the new one.
  const std::string hubId = product_->GetDisplayHubId();
  ASSERT_TRUE(room_->UnplugPart(RoomPartId::DisplayHub));
  bool displayHubRemoved = false;
  // RemoveDevice reports through its flag that the removed device was the display hub.
  EXPECT_TRUE(product_->RemoveDevice(hubId, &displayHubRemoved));
  EXPECT_TRUE(displayHubRemoved);
  ASSERT_TRUE(room_->PlugPart(RoomPartId::DisplayHub));
  ASSERT_TRUE(product_->AddDisplayHubDevice(
      ChildWithPid(kMarloSystemProductId, kDisplayHubProductId)));
  // Adding the same display hub a second time is refused.
  EXPECT_FALSE(product_->AddDisplayHubDevice(
      ChildWithPid(kMarloSystemProductId, kDisplayHubProductId)));
  room_->displayHub().SendState(1);
  // The third state is the kEnumerating from the new hub, read by the monitor that now follows it.
  ASSERT_TRUE(testing::WaitUntil([&] { return States().size() == 3; }));
  EXPECT_EQ(States().back(), device::kEnumerating);

  // Stopped, it reads nothing; started again, it reads again.
  product_->StopMonitor();
  // Clears any record left from before, so stateActive can only come from what the monitor reads
  // afterwards.
  product_->SettleStates(NowSeconds() + 10, false);
  room_->displayHub().SendState(2);
  // While the monitor is stopped, the state-2 message is not read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(product_->stateActive());
  product_->StartMonitor();
  // After the restart, the message sent while the monitor was stopped is read.
  ASSERT_TRUE(testing::WaitUntil([&] { return product_->stateActive(); }));
}

// The room system's update: the table hub gets an image that carries the package's versions for
// the devices behind it.
class MarloSystemUpdateTest : public MarloSystemTest {
 protected:
  // The image is the header text for version 1.6.0 with the carried versions from kCarried,
  // followed by 3000 filler bytes. The version file names the package's target for each device
  // kind, with 1.6.0 as the system version.
  void SetUp() override {
    MarloSystemTest::SetUp();
    common::FwImageHeader image{8, "1.6.0", {}};
    for (const auto& [type, version] : kCarried) image.carried.push_back({type, version});
    std::vector<std::uint8_t> bytes;
    const std::string header = common::FormatFwImageHeader(image);
    bytes.assign(header.begin(), header.end());
    bytes.resize(bytes.size() + 3000, 0x5A);
    WriteImage("TABLEHUB.bin", bytes);
    versionFile_ = WriteVersionFile({{"Zandor_TableHub", "1.6.0"},
                                     {"Zandor_TVHub", "1.6.220"},
                                     {"Zandor_Audio", "2.4.1"},
                                     {"Zandor_MicPod", "1.3.0"},
                                     {"Zandor_Splitter", "1.2.0"},
                                     {"Zandor_VideoBuild", "2.1.7"},
                                     {"Zandor_BLE", "3.0.12"},
                                     {"Zandor_System_Version", "1.6.0"}});
  }
  // Starts the room system with the given devices already at the package's versions.
  void StartWith(bool displayHubDone, bool cameraVideoDone, bool peripheralsDone) {
    sim::RoomSystemOptions options;
    options.tableHub.flashStep = std::chrono::milliseconds(200);
    // Devices marked done start at the versions the version file names, so the update plan leaves
    // them out.
    if (displayHubDone) {
      options.displayHub.version = "1.6.220";
      options.displayHub.bleVersion = "2.4.1";
    }
    if (peripheralsDone) {
      options.displayHub.micPodVersion = "1.3.0";
      options.displayHub.splitterVersion = "1.2.0";
    }
    Start(options);
    auto camera = std::dynamic_pointer_cast<sim::CameraNodePart>(room_->part(RoomPartId::Camera));
    ASSERT_NE(camera, nullptr);
    // The camera's BLE part is set to 3.12 in every run, and the whole-system test expects it to
    // still report 3.12 at the end.
    ASSERT_TRUE(camera->camera().SetVersion(sim::CameraPart::Part::Ble, "3.12"));
    if (cameraVideoDone) {
      ASSERT_TRUE(camera->camera().SetVersion(sim::CameraPart::Part::Video, "2.1.7"));
    }
    product_ = MakeProduct();
    // Without the version file path an update is refused, as RefusalsEndWithOneNotice shows.
    product_->SetVersionFilePath(versionFile_);
    product_->imageProvider()->SetPackageFolder(PackageFolder());
  }
  std::vector<std::int32_t> Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

  // One carried version per numeric key, written into the image header.
  const std::map<int, std::string> kCarried = {{0, "1.6.0"},  {1, "2.1.7"},   {3, "3.0.12"},
                                               {5, "1.6.220"}, {7, "2.4.1"},  {9, "1.3.0"},
                                               {10, "1.2.0"}};
  std::string versionFile_;
};

TEST_F(MarloSystemUpdateTest, SharesAndEstimatesFollowWhatIsOutdated) {
  // Traced: with only the table hub outdated, it takes the whole share and 660 seconds. Adding the
  // camera video and three outdated mic pods adds four items of 120 seconds each (660 + 480 =
  // 1140), with shares of 20, 20, 0 and 60.
  struct Case {
    const char* name;
    bool displayHubDone, cameraVideoDone, peripheralsDone;
    std::uint8_t extraPod;  // a further mic pod at the old version, or 0
    double shares[4];       // table hub, camera, display hub, mic pods and splitters
    std::int32_t seconds;
  };
  const Case cases[] = {
      {"only the table hub", true, true, true, 0, {100, 0, 0, 0}, 660},
      {"table hub, camera video, three mic pods", true, false, false, 0x23, {20, 20, 0, 60}, 1140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWith(c.displayHubDone, c.cameraVideoDone, c.peripheralsDone);
    // The extra pod starts at the old version; the splitter is set to its target so it stays out
    // of the plan.
    if (c.extraPod != 0) {
      ASSERT_TRUE(room_->displayHub().AddPeripheral(c.extraPod));
      // The splitter is at its version already.
      room_->displayHub().SetPeripheral({0x31, "1.2.0", 0});
    }
    ASSERT_EQ(product_->CheckForUpdate(), result::kOk);
    for (int g = 0; g < MarloSystem::kGroups; ++g) {
      EXPECT_DOUBLE_EQ(product_->updateGroup(g).share, c.shares[g]) << g;
    }
    EXPECT_EQ(product_->remainingTime(), c.seconds);
    // Each case gets a fresh room and a fresh product.
    product_.reset();
    room_.reset();
  }
}

TEST_F(MarloSystemUpdateTest, OnlyTheTableHubOutdatedNeedsNoWait) {
  StartWith(true, true, true);
  ClearWaits();
  ASSERT_EQ(product_->UpdateFirmware(), result::kOk);
  EXPECT_EQ(Finished(), std::vector<std::int32_t>{result::kOk});
  EXPECT_EQ(CompareVersions(room_->tableHub().Version(), "1.6.0"), 0);
  // With every other part already current there is no 1000 ms poll, and the run ends with a 10000
  // ms wait.
  for (long ms : Waits()) EXPECT_NE(ms, 1000);  // no poll of a wait
  EXPECT_EQ(Waits().back(), 10000);
  // Progress reaches 100 with no time left.
  EXPECT_DOUBLE_EQ(product_->overallProgress(), 100);
  EXPECT_EQ(product_->remainingTime(), 0);
}

TEST_F(MarloSystemUpdateTest, TheWholeSystemReachesThePackage) {
  StartWith(false, false, false);
  std::vector<std::int32_t> second;
  // The first progress report calls UpdateFirmware again while the update is running; that call
  // must return kDeviceIsUpdating.
  product_->SetUpdateProgressCallback([&](const device::CompFirmwareUpdateState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(state);
    if (second.empty()) second.push_back(product_->UpdateFirmware());
  });
  std::vector<std::string> started;
  product_->SetUpdateStartedCallback(
      [&](const std::string&, const std::string& current, const std::string& target) {
        started = {current, target};
      });

  ASSERT_EQ(product_->UpdateFirmware(), result::kOk);
  EXPECT_EQ(second, std::vector<std::int32_t>{result::kDeviceIsUpdating});
  EXPECT_EQ(Finished(), std::vector<std::int32_t>{result::kOk});
  EXPECT_FALSE(product_->updating());
  // The started callback gets the product's current package version and the version file's target.
  EXPECT_EQ(started, (std::vector<std::string>{"1.5.2", "1.6.0"}));
  EXPECT_TRUE(room_->tableHub().ReceivedBlocks().size() > 0);

  // Everything reports the package now.
  device::SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), result::kOk);
  EXPECT_EQ(info.firmwareVersion, "1.6.0");
  // Expected versions per type; types not listed here, such as the speakers and the EEPROM, are
  // not checked.
  std::map<DeviceType, std::string> want = {
      {DeviceType::TableHub, "1.6.0"}, {DeviceType::MicPod, "1.3.0"},
      {DeviceType::MicPodHub, "1.2.0"}, {DeviceType::Audio, "1.6.220"},
      {DeviceType::AudioBle, "2.4.1"}, {DeviceType::Video, "2.1.7"},
      {DeviceType::VideoBle, "3.12"}};
  for (const auto& entry : info.devices) {
    if (want.count(entry.type) != 0) {
      EXPECT_EQ(entry.firmwareVersion, want[entry.type]) << static_cast<int>(entry.type);
    }
  }

  // Progress: each group ends at its share, the whole at 100 with nothing left; the table hub's
  // reports carry its id and target, the peripherals' none.
  const auto progress = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }();
  ASSERT_FALSE(progress.empty());
  const std::string tableHubId = product_->FindDevice(DeviceType::TableHub)->GetDeviceInfo().id;
  // The first report belongs to the table hub, with its target and 0 overall progress. Its
  // remaining time adds 120 seconds for each of six further items to the table hub's 660, which
  // makes 1380 in all.
  EXPECT_EQ(progress.front().deviceUuid, tableHubId);
  EXPECT_EQ(progress.front().targetVersions.at(tableHubId), "1.6.0");
  EXPECT_EQ(progress.front().packageVersion, "1.6.0");
  EXPECT_DOUBLE_EQ(progress.front().overallProgress, 0);
  // Camera video, display hub and its BLE part, two mic pods and a splitter.
  EXPECT_EQ(progress.front().remainingSeconds, 660 + 6 * 120);
  EXPECT_EQ(progress.back().deviceUuid, "");
  EXPECT_TRUE(progress.back().targetVersions.empty());
  EXPECT_DOUBLE_EQ(progress.back().overallProgress, 100);
  EXPECT_EQ(progress.back().remainingSeconds, 0);
  // Each group's done value ends at its share.
  for (int g = 0; g < MarloSystem::kGroups; ++g) {
    EXPECT_DOUBLE_EQ(product_->updateGroup(g).done, product_->updateGroup(g).share) << g;
  }
}

TEST_F(MarloSystemUpdateTest, RefusalsEndWithOneNotice) {
  // Up to date: nothing is sent.
  sim::RoomSystemOptions options;
  // A table hub already at 1.6.0 leaves nothing to update.
  options.tableHub.version = "1.6.0";
  Start(options);
  product_ = MakeProduct();
  product_->SetVersionFilePath(versionFile_);
  product_->imageProvider()->SetPackageFolder(PackageFolder());
  EXPECT_EQ(product_->UpdateFirmware(), result::kSystemUpToDate);
  EXPECT_TRUE(room_->tableHub().ReceivedBlocks().empty());

  // No table hub among the product's devices.
  auto noTableHub = MakeProduct(Without(kTableHubProductId));
  noTableHub->SetVersionFilePath(versionFile_);
  EXPECT_EQ(noTableHub->UpdateFirmware(), result::kTableHubNotFound);
  EXPECT_FALSE(noTableHub->updating());

  // No version file.
  auto noPackage = MakeProduct();
  EXPECT_EQ(noPackage->UpdateFirmware(), result::kFailedToReadVersionFile);
  // One finished notice per refusal, in call order.
  EXPECT_EQ(Finished(), (std::vector<std::int32_t>{result::kSystemUpToDate,
                                                   result::kTableHubNotFound,
                                                   result::kFailedToReadVersionFile}));
}

TEST_F(MarloSystemUpdateTest, MicPodProgressIsTheAverageOfTheOutdatedOnes) {
  StartWith(true, true, false);
  // The two outdated pods report 50 and 30 percent; the splitter is already current.
  room_->displayHub().SetPeripheral({0x21, "1.2.8", 50});
  room_->displayHub().SetPeripheral({0x22, "1.2.8", 30});
  room_->displayHub().SetPeripheral({0x31, "1.2.0", 0});
  ASSERT_EQ(product_->CheckForUpdate(), result::kOk);
  // needsUpdate counts the outdated parts of each type: two pods and no splitter.
  EXPECT_EQ(product_->needsUpdate()[DeviceType::MicPod], 2);
  EXPECT_EQ(product_->needsUpdate()[DeviceType::MicPodHub], 0);
  // The pods never finish: the polls run out and the last read's status (0) is the result.
  EXPECT_EQ(product_->WaitForMicPodUpdate(), result::kOk);
  std::lock_guard<std::mutex> lock(mutex_);
  // 2 * 120 / 6 gives 40 reports, each at the pods' average of (50 + 30) / 2 = 40.
  ASSERT_EQ(progress_.size(), 2u * 120 / 6);
  for (const auto& state : progress_) EXPECT_EQ(state.progress, 40);
}

TEST_F(MarloSystemTest, MonitorFollowsTheDisplayHubWhileRequestsRun) {
  Start();
  product_ = MakeProduct();
  const auto hubRecord = ChildWithPid(kMarloSystemProductId, kDisplayHubProductId);
  // Requests and plug-and-play take turns on the product, as the device manager's lock makes
  // them; the monitor runs beside both.
  std::mutex managerLock;
  std::atomic<bool> stop{false};
  // Stands in for requests: it calls GetSystemInfo over and over under the same lock as the
  // plug-and-play steps below.
  std::thread reader([&] {
    while (!stop) {
      std::lock_guard<std::mutex> lock(managerLock);
      device::SystemInfo info;
      product_->GetSystemInfo(&info);
    }
  });
  // Five rounds send states 1, 2, 1, 2 and 1, each followed by unplugging and re-adding the
  // display hub.
  for (int round = 0; round < 5; ++round) {
    room_->displayHub().SendState(static_cast<std::uint8_t>(1 + round % 2));
    ASSERT_TRUE(room_->UnplugPart(RoomPartId::DisplayHub));
    {
      std::lock_guard<std::mutex> lock(managerLock);
      bool displayHubRemoved = false;
      // Removal and re-adding each take the lock, so they interleave with the reader only between
      // its calls.
      product_->RemoveDevice(product_->GetDisplayHubId(), &displayHubRemoved);
    }
    ASSERT_TRUE(room_->PlugPart(RoomPartId::DisplayHub));
    std::lock_guard<std::mutex> lock(managerLock);
    product_->AddDisplayHubDevice(hubRecord);
  }
  // Whatever was sent is read by now; then a new state reaches the newest hub's reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Settling ten seconds ahead ends any record left from the rounds.
  product_->SettleStates(NowSeconds() + 10, false);
  EXPECT_FALSE(product_->stateActive());
  room_->displayHub().SendState(1);
  // A fresh state is read, so the monitor is following the latest display hub.
  EXPECT_TRUE(testing::WaitUntil([&] { return product_->stateActive(); }));
  // The reader stops only once stop is set, and it is joined before the locals it uses go away.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace corvkest
