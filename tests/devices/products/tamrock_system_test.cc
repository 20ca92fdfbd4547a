/*
 * Exercises the camera product TamrockSystem against a simulated camera model. SetUp plugs the
 * model, sets its three part versions and finds its children under the system product id. It then
 * writes the video, BLE and EEPROM images and a version file into the package folder. MakeProduct
 * wires a fresh product to these, with callbacks that collect finish codes and progress reports.
 * The tests check system info, update shares and timing, the video, BLE, EEPROM update order, the
 * failure and timeout paths, and the device bookkeeping of the shared composite base.
 */
#include "devices/tamrock_system.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/hardware_ids.h"
#include "devices/products/product_test.h"
#include "devices/result_codes.h"
#include "devices/video_device.h"
#include "pkgtool/package.h"
#include "sim/camera_model.h"

namespace corvkest {
namespace {

using sim::CameraPart;

// An S-record EEPROM image: signature AA 55 at 0, image version 1.8 at 2-3, and BB over the
// brand flag at 0x121.
constexpr char kEepromImage[] = "S00600004844521B\nS1070000AA550801F0\nS1040121BB1E\nS9030000FC\n";

class TamrockSystemTest : public testing::ProductTest {
 protected:
  void SetUp() override {
    // The base SetUp must run first: it installs the bus as the USB host that the model plugs into
    // and that ChildrenOf enumerates.
    ProductTest::SetUp();
    camera_ = std::make_unique<sim::CameraModel>(*bus_, "CAM1");
    ASSERT_TRUE(camera_->Plug());
    SetVersions("1.0.0", "3.4", "1.7");
    // The system device's id becomes uuid_, which MakeProduct passes to Initialize and which the
    // finish callback checks each report against.
    devices_ = ChildrenOf(kTamrockSystemProductId1, &uuid_);
    record_ = ChildWithPid(kTamrockSystemProductId1, kCameraProductId);

    // Dropping the last byte leaves out the string literal's terminating NUL, so the image holds
    // only the record text.
    const std::vector<std::uint8_t> eeprom(kEepromImage, kEepromImage + sizeof(kEepromImage) - 1);
    WriteImage("VIDEO.bin", pkgtool::MakeFirmwareImage(1, "2.1.7", "AIT842", 4000));
    WriteImage("VIDEOBLE.bin", pkgtool::MakeFirmwareImage(3, "3.0.12", std::string(16, '\xEE'), 500));
    WriteImage("EEPROM.bin", eeprom);
    // The videoble entry 3.0.12 is read back by the product as 3.12, as the first test expects.
    versionFile_ = WriteVersionFile({{"video", "2.1.7"},
                                     {"videoble", "3.0.12"},
                                     {"eeprom", "1.8"},
                                     {"system_version", "2.1.7"},
                                     {"release_date", "2026"}});
  }
  void TearDown() override {
    // The product is released before the model, and both go before the base TearDown clears the
    // bus host.
    product_.reset();
    camera_.reset();
    ProductTest::TearDown();
  }

  void SetVersions(const std::string& video, const std::string& ble, const std::string& eeprom) {
    // An ASSERT in this void helper returns only from the helper, so the calling test keeps
    // running after a failure here.
    ASSERT_TRUE(model().SetVersion(CameraPart::Part::Video, video));
    ASSERT_TRUE(model().SetVersion(CameraPart::Part::Ble, ble));
    ASSERT_TRUE(model().SetVersion(CameraPart::Part::Eeprom, eeprom));
  }
  // A product of the camera with its package set, as the update orchestration leaves it.
  std::shared_ptr<TamrockSystem> MakeProduct() {
    auto product = std::make_shared<TamrockSystem>();
    // Each call builds a new product, so the cases of one test share no update state.
    product->Initialize(uuid_, devices_);
    product->SetVersionFilePath(versionFile_);
    product->imageProvider()->SetPackageFolder(PackageFolder());
    product->SetUpdateFinishedCallback([this](const std::string& uuid, std::int32_t error) {
      EXPECT_EQ(uuid, uuid_);
      finished_.push_back(error);
    });
    product->SetUpdateProgressCallback([this](const device::CompFirmwareUpdateState& state) {
      progress_.push_back(state);
    });
    return product;
  }
  CameraPart& model() { return camera_->camera(); }
  // The target versions of the progress reports, each once, in the order they first came.
  std::vector<std::string> TargetsInOrder() const {
    std::vector<std::string> targets;
    for (const auto& state : progress_) {
      for (const auto& [id, version] : state.targetVersions) {
        // Only adjacent repeats are dropped: reports with targets 2.1.7, 2.1.7 and 3.12 give 2.1.7
        // and 3.12, but a version that came back after another would be listed again.
        if (targets.empty() || targets.back() != version) targets.push_back(version);
      }
    }
    return targets;
  }

  std::unique_ptr<sim::CameraModel> camera_;
  std::vector<device::DeviceInfo> devices_;
  device::DeviceInfo record_;
  std::string uuid_;
  std::string versionFile_;
  std::shared_ptr<TamrockSystem> product_;
  std::vector<std::int32_t> finished_;
  std::vector<device::CompFirmwareUpdateState> progress_;
};

TEST_F(TamrockSystemTest, ReportsItsThreePartsAndTheLatestFirmware) {
  product_ = MakeProduct();
  device::SystemInfo info;
  ASSERT_EQ(product_->GetSystemInfo(&info), result::kOk);
  EXPECT_EQ(info.kind, ConferenceDeviceType::MarloCamera);
  EXPECT_EQ(info.uuid, uuid_);
  EXPECT_EQ(info.firmwareVersion, "1.0.0");
  ASSERT_EQ(info.devices.size(), 3u);
  // Entries come in the order video, EEPROM, BLE, and their versions follow SetVersions("1.0.0",
  // "3.4", "1.7") part by part.
  const DeviceType types[] = {DeviceType::Video, DeviceType::Eeprom, DeviceType::VideoBle};
  const char* versions[] = {"1.0.0", "1.7", "3.4"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(info.devices[i].type, types[i]);
    EXPECT_EQ(info.devices[i].firmwareVersion, versions[i]);
    EXPECT_EQ(info.devices[i].pid, kCameraProductId);
    EXPECT_EQ(info.devices[i].connectionState, device::kOnline);
  }

  LatestFirmwareInfo latest;
  // An empty path fails, whereas a path to a missing file reads as an empty version (see
  // PackageVersionsAndConfiguration).
  EXPECT_EQ(product_->GetLatestFirmware("", &latest), result::kFailedToReadVersionFile);
  ASSERT_EQ(product_->GetLatestFirmware(versionFile_, &latest), result::kOk);
  EXPECT_EQ(latest.packageVersion, "2.1.7");
  EXPECT_EQ(latest.releaseDate, "2026");
  EXPECT_EQ(latest.deviceVersions, (std::map<DeviceType, std::string>{
                                       {DeviceType::Video, "2.1.7"},
                                       {DeviceType::Eeprom, "1.8"},
                                       {DeviceType::VideoBle, "3.12"}}));

  // Without its EEPROM part the product reports nothing and leaves the record alone.
  auto partial = std::make_shared<TamrockSystem>();
  // This product has video and BLE parts but no EEPROM part.
  ASSERT_TRUE(partial->AddDevice(std::make_shared<VideoDevice>(record_)));
  ASSERT_TRUE(partial->AddDevice(std::make_shared<VideoBleDevice>(record_)));
  device::SystemInfo untouched;
  untouched.uuid = "before";
  EXPECT_EQ(partial->GetSystemInfo(&untouched), result::kDeviceNotFound);
  EXPECT_EQ(untouched.uuid, "before");
  EXPECT_TRUE(untouched.devices.empty());
  bool brand = false;
  EXPECT_EQ(partial->DetectPelmarinInfo(&brand), result::kCouldNotDetectPelmarinInfo);
}

TEST_F(TamrockSystemTest, SharesFollowThePartsThatNeedTheUpdate) {
  struct Case {
    const char* name;
    const char* video;
    const char* ble;
    const char* eeprom;
    double shares[3];  // video, BLE, EEPROM
    std::int32_t seconds;
  };
  // Only parts whose version differs from the package share the progress. For "ble only" the BLE
  // version is 3.4 against 3.12, so BLE takes all 100 and 60 s. For "all three" each part takes
  // 100/3, and the time is 180 s.
  const Case cases[] = {
      {"ble only", "2.1.7", "3.4", "1.8", {0, 100, 0}, 60},
      {"all three", "1.0.0", "3.4", "1.7", {100.0 / 3, 100.0 / 3, 100.0 / 3}, 180},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetVersions(c.video, c.ble, c.eeprom);
    auto product = MakeProduct();
    ASSERT_EQ(product->CheckForUpdate(), result::kOk);
    EXPECT_EQ(product->remainingTime(), c.seconds);
    for (int part = 0; part < TamrockSystem::kParts; ++part) {
      EXPECT_DOUBLE_EQ(product->updatePart(part).share, c.shares[part]);
    }
    product->ReportProgress(DeviceType::VideoBle, record_, 50);
    // Half of the BLE part adds half its share: about 16.67 for "all three" and 50 for "ble only".
    EXPECT_DOUBLE_EQ(product->overallProgress(), c.shares[TamrockSystem::kVideoBlePart] / 2);
    product->ReportProgress(DeviceType::VideoBle, record_, 100);
    EXPECT_DOUBLE_EQ(product->overallProgress(), c.shares[TamrockSystem::kVideoBlePart]);
    // A finished BLE part takes its 60 s off the time: 180 becomes 120, and 60 becomes 0.
    EXPECT_EQ(product->remainingTime(), c.seconds - 60);
  }

  SetVersions("2.1.7", "3.12", "1.8");
  auto upToDate = MakeProduct();
  // When every part matches the package, the update is refused, but the finish callback still
  // fires once with the same code.
  EXPECT_EQ(upToDate->UpdateFirmware(), result::kSystemUpToDate);
  EXPECT_EQ(finished_, std::vector<std::int32_t>{result::kSystemUpToDate});
  EXPECT_FALSE(upToDate->updating());
}

TEST_F(TamrockSystemTest, UpdatesVideoThenBleThenEepromAndKeepsTheBrandFlag) {
  // The camera's own flag is set before the EEPROM image writes a different byte there.
  model().WriteEeprom(CameraPart::kBrandFlagAddress, {0xAA});
  product_ = MakeProduct();
  std::vector<std::string> started;
  product_->SetUpdateStartedCallback(
      [&](const std::string&, const std::string& current, const std::string& target) {
        started = {current, target};
      });
  // A second update asked while this one runs is refused at once.
  std::vector<std::int32_t> second;
  // This replaces MakeProduct's progress callback. The first report calls UpdateFirmware again
  // from inside the running update, and only once.
  product_->SetUpdateProgressCallback([&](const device::CompFirmwareUpdateState& state) {
    progress_.push_back(state);
    if (second.empty()) second.push_back(product_->UpdateFirmware());
  });
  camera_->SetRebootDelay(std::chrono::milliseconds(20));

  // UpdateFirmware returns only after the whole update, since the finish and version checks follow
  // straight after it.
  ASSERT_EQ(product_->UpdateFirmware(), result::kOk);
  EXPECT_EQ(second, std::vector<std::int32_t>{result::kDeviceIsUpdating});
  EXPECT_EQ(finished_, std::vector<std::int32_t>{result::kOk});
  EXPECT_FALSE(product_->updating());
  // The current version is the camera's video version, and the target is the package's video
  // version.
  EXPECT_EQ(started, (std::vector<std::string>{"1.0.0", "2.1.7"}));
  EXPECT_EQ(TargetsInOrder(), (std::vector<std::string>{"2.1.7", "3.12", "1.8"}));
  EXPECT_DOUBLE_EQ(progress_.back().overallProgress, 100);
  EXPECT_EQ(progress_.back().remainingSeconds, 0);
  EXPECT_EQ(model().Version(CameraPart::Part::Video), "2.1.7");
  EXPECT_EQ(model().Version(CameraPart::Part::Ble), "3.12");
  EXPECT_EQ(model().Version(CameraPart::Part::Eeprom), "1.8");
  // The image wrote BB over the flag; the update put the camera's own flag back.
  EXPECT_EQ(model().ReadEeprom(CameraPart::kBrandFlagAddress, 1),
            (std::vector<std::uint8_t>{0xAA}));
}

TEST_F(TamrockSystemTest, AFailedPartEndsTheUpdate) {
  model().WriteEeprom(CameraPart::kBrandFlagAddress, {0xAA});
  // Video is the first part, so its failing finish step should stop the update before BLE and
  // EEPROM.
  model().SetFinishFails(true);
  product_ = MakeProduct();
  // The node is taken before the update, so seeing the same node afterwards shows the camera was
  // not re-enumerated.
  const auto node = bus_->FindNode(camera_->cameraInstanceId());
  const std::int32_t code = product_->UpdateFirmware();
  // Any error code is accepted, but the finish callback must get exactly that code, and only once.
  EXPECT_NE(code, result::kOk);
  EXPECT_EQ(finished_, std::vector<std::int32_t>{code});
  EXPECT_FALSE(product_->updating());
  // Only the video part was started; nothing was reset.
  EXPECT_EQ(TargetsInOrder(), std::vector<std::string>{"2.1.7"});
  EXPECT_EQ(bus_->FindNode(camera_->cameraInstanceId()), node);
  EXPECT_EQ(model().Version(CameraPart::Part::Eeprom), "1.7");
}

TEST_F(TamrockSystemTest, WithoutItsEepromPartTheUpdateGoesOnWithoutTheFlag) {
  SetVersions("1.0.0", "3.12", "1.8");
  // A product without an EEPROM part and without Initialize, so no uuid is checked and finish
  // codes go to this test's own list.
  auto product = std::make_shared<TamrockSystem>();
  ASSERT_TRUE(product->AddDevice(std::make_shared<VideoDevice>(record_)));
  ASSERT_TRUE(product->AddDevice(std::make_shared<VideoBleDevice>(record_)));
  product->SetVersionFilePath(versionFile_);
  product->imageProvider()->SetPackageFolder(PackageFolder());
  std::vector<std::int32_t> finished;
  product->SetUpdateFinishedCallback(
      [&](const std::string&, std::int32_t error) { finished.push_back(error); });
  camera_->SetRebootDelay(std::chrono::milliseconds(20));
  EXPECT_EQ(product->UpdateFirmware(), result::kOk);
  EXPECT_EQ(finished, std::vector<std::int32_t>{result::kOk});
  EXPECT_EQ(model().Version(CameraPart::Part::Video), "2.1.7");
}

TEST_F(TamrockSystemTest, ACameraThatNeverComesBackEndsTheUpdateAfterTenMinutes) {
  SetVersions("1.0.0", "3.12", "1.8");
  // The image is one build short of the package's video version, so no check before the camera
  // leaves can pass either.
  WriteImage("VIDEO.bin", pkgtool::MakeFirmwareImage(1, "2.1.6", "AIT842", 4000));
  model().SetStaysAway(true);
  camera_->SetRebootDelay(std::chrono::milliseconds(1));
  product_ = MakeProduct();
  // Drops the waits made during SetUp, so only the update's waits are counted.
  ClearWaits();
  EXPECT_EQ(product_->UpdateFirmware(), result::kNotUpToDateAfterUpdate);
  EXPECT_EQ(finished_, std::vector<std::int32_t>{result::kNotUpToDateAfterUpdate});
  EXPECT_FALSE(product_->updating());
  int pauses = 0;
  // Waits are listed as asked before scaling, so 5000 is one five-second verify pause; a
  // ten-minute limit gives 600 / 5 = 120 pauses.
  for (long ms : Waits()) pauses += ms == 5000 ? 1 : 0;
  EXPECT_EQ(pauses, TamrockSystem::kVerifyLimitSeconds / 5);
}

// The shared product base, on the camera product.
class CompositeDeviceTest : public TamrockSystemTest {};

TEST_F(CompositeDeviceTest, AddsEachDeviceOncePerTypeAndId) {
  auto product = std::make_shared<TamrockSystem>();
  EXPECT_TRUE(product->AddDevice(std::make_shared<VideoDevice>(record_)));
  // A second device of the same type and id is refused.
  EXPECT_FALSE(product->AddDevice(std::make_shared<VideoDevice>(record_)));
  EXPECT_TRUE(product->AddDevice(std::make_shared<EepromDevice>(record_)));
  // This fails and adds none of the camera's parts, not even the BLE part still missing, as the
  // count of 2 shows.
  EXPECT_FALSE(product->AddCameraDevice(record_));
  EXPECT_EQ(product->GetDevices().size(), 2u);

  auto fresh = std::make_shared<TamrockSystem>();
  EXPECT_TRUE(fresh->AddCameraDevice(record_));
  std::vector<DeviceType> types;
  for (const auto& child : fresh->GetDevices()) types.push_back(child->deviceType());
  EXPECT_EQ(types, (std::vector<DeviceType>{DeviceType::Video, DeviceType::Eeprom,
                                            DeviceType::VideoBle}));
  const std::string id = fresh->GetDevices().front()->GetDeviceInfo().id;
  std::string upper = id;
  // An id with its letters in upper case still finds the same device, so the lookup ignores case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fresh->FindDeviceById(upper), fresh->GetDevices().front());
  EXPECT_EQ(fresh->FindDeviceById(""), nullptr);

  // Entries of one part, or of the camera's parts together; a peripheral id is no child.
  device::SystemInfo entries;
  // With false only the part with that id is listed; with true, all three parts of its camera are
  // listed.
  ASSERT_EQ(fresh->GetDeviceEntries(id, false, &entries), result::kOk);
  ASSERT_EQ(entries.devices.size(), 1u);
  EXPECT_EQ(entries.devices[0].firmwareVersion, "1.0.0");
  ASSERT_EQ(fresh->GetDeviceEntries(id, true, &entries), result::kOk);
  ASSERT_EQ(entries.devices.size(), 3u);
  EXPECT_EQ(entries.devices[1].type, DeviceType::Eeprom);
  EXPECT_EQ(entries.devices[1].firmwareVersion, "1.7");
  EXPECT_EQ(fresh->GetDeviceEntries("0x0021", true, &entries), result::kDeviceNotFound);

  bool displayHub = true;
  // A failed removal still writes false to the flag.
  EXPECT_FALSE(fresh->RemoveDevice("no-such-id", &displayHub));
  EXPECT_FALSE(displayHub);
  EXPECT_TRUE(fresh->RemoveDevice(id, &displayHub));
  EXPECT_FALSE(displayHub);
  EXPECT_TRUE(fresh->GetDevices().empty());
}

TEST_F(CompositeDeviceTest, PackageVersionsAndConfiguration) {
  auto product = std::make_shared<TamrockSystem>();
  std::string version = "before";
  // With no path set the call fails and the version is left as it was; a missing file reads as
  // success with an empty version.
  EXPECT_EQ(product->GetPackageVersion(&version), result::kFailedToReadVersionFile);
  EXPECT_EQ(version, "before");
  product->SetVersionFilePath(folder_.Sub("missing.txt"));
  EXPECT_EQ(product->GetPackageVersion(&version), result::kOk);
  EXPECT_EQ(version, "");
  product->SetVersionFilePath(versionFile_);
  EXPECT_EQ(product->GetPackageVersion(&version), result::kOk);
  EXPECT_EQ(version, "2.1.7");

  // Only the room system keeps a configuration: the camera answers at once.
  ClearWaits();
  device::Configuration expected, actual;
  bool changed = true;
  EXPECT_EQ(product->GetConfiguration(true, &expected, &actual, &changed),
            result::kUnsupportedConferenceDevice);
  EXPECT_TRUE(Waits().empty());
}

}  // namespace
}  // namespace corvkest
