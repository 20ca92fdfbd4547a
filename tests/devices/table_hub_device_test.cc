/*
 * Drives TableHubDevice against a simulated room system's table hub, once for each host type in
 * testing::SuiteHosts. The fixture installs the USB host, a sleeper that records device-layer
 * waits instead of sleeping, and a log sink that collects lines. Plug builds a fresh room model
 * with chosen table hub options. NewDevice builds a device for that hub's interface path and
 * records its progress reports. Package writes an image file and a version file into a temp
 * folder, for UpdateFirmware to read. The tests cover the open handshake and its failures, version
 * and start replies, the block transfer with its progress and waits, refusals before anything is
 * sent, and a hub that stays away after its reboot.
 */
#include "devices/table_hub_device.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/fw_image_header.h"
#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "sim/fixtures.h"
#include "sim/room_system_model.h"
#include "sim/table_hub_model.h"
#include "support/temp_dir.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using sim::TableHubModel;
using std::chrono::milliseconds;

// kTableHubId is the node id the table hub appears under on the simulated bus, and the base of the
// device's interface path.
const char kSerial[] = "RS01";
const std::string kTableHubId = "USB\\VID_FC6B&PID_0E31\\RS01-TH";

// The table hub device against the table hub model, in-process and through the usbsim daemon.
// Device-layer waits go to the fake sleeper; the model keeps its own (short) pace.
template <typename T>
class TableHubDeviceTest : public ::testing::Test {
 protected:
  // The sleeper and log sink are installed before any device exists, so every device-layer wait
  // and log line in a test is captured. Both append under mutex_, since they may be called from
  // threads other than the test's.
  void SetUp() override {
    usb::SetHost(fixture_.host);
    SetSleeperForTesting([this](milliseconds ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      sleeps_.push_back(static_cast<int>(ms.count()));
    });
    SetLogSink([this](const std::string& text, int level) {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.push_back(std::to_string(level) + " " + text);
    });
  }
  // Devices are released before the room model they talk to, and the hooks are removed only after
  // both are gone.
  void TearDown() override {
    devices_.clear();
    room_.reset();
    ReleaseLogSink();
    SetSleeperForTesting(nullptr);
    usb::SetHost(nullptr);
  }

  // Shortens the model's flash step and reboot delay so a whole update runs in test time.
  // HubThatNeverComesBack's 100 ms sleep is five of these 20 ms reboot delays.
  static TableHubModel::Options Fast() {
    TableHubModel::Options options;
    options.flashStep = milliseconds(1);
    options.rebootDelay = milliseconds(20);
    return options;
  }

  // A room system whose table hub is a fresh model with these options; the camera part may be
  // replaced.
  TableHubModel& Plug(TableHubModel::Options options = Fast(),
                      std::shared_ptr<sim::RoomPart> camera = nullptr) {
    // Clears devices before the room they were made for, the same order TearDown uses.
    devices_.clear();
    room_.reset();
    sim::RoomSystemOptions roomOptions;
    roomOptions.tableHub = std::move(options);
    roomOptions.handoverStep = milliseconds(20);
    room_ = std::make_unique<sim::RoomSystemModel>(*fixture_.bus, kSerial, roomOptions);
    if (camera) {
      // The part is replaced before Plug, so the recorder is in place for every command sent while
      // the room runs.
      EXPECT_TRUE(room_->ReplacePart(sim::RoomPartId::Camera, camera));
    }
    EXPECT_TRUE(room_->Plug());
    return room_->tableHub();
  }

  TableHubDevice& NewDevice() {
    device::DeviceInfo info;
    info.vid = kCorvalenVendorId;
    info.pid = kTableHubProductId;
    // The lower-cased interface path for the USB device class also serves as the device id.
    info.path = ToLower(sim::InterfacePath(kTableHubId, usb::kUsbDeviceClass));
    info.id = info.path;
    devices_.push_back(std::make_unique<TableHubDevice>(info));
    TableHubDevice& device = *devices_.back();
    // A 10 ms pipe timeout keeps reads that get no reply, such as under the noreply fault, from
    // slowing the test.
    device.SetPipeTimeoutForTesting(milliseconds(10));
    // Each percent the device reports is appended in order; the progress tests compare this list
    // exactly.
    device.SetProgressCallback([this](DeviceType type, const device::DeviceInfo&, int percent) {
      EXPECT_EQ(type, DeviceType::TableHub);
      reports_.push_back(percent);
    });
    return device;
  }

  // A package folder with TABLEHUB.bin of `size` bytes carrying `carried`, and a version file
  // naming `version` for the table hub.
  std::shared_ptr<ImageProvider> Package(std::size_t size, const std::string& version,
                                         const std::vector<common::FwImageVersion>& carried = {}) {
    // The header names image version 1.2.30 plus the carried versions. The image is the header
    // padded with 'x' up to size, or cut down to size when the header is longer, so size 0 gives
    // an empty file.
    const std::string header = common::FormatFwImageHeader({8, "1.2.30", carried});
    std::string image = header + std::string(size > header.size() ? size - header.size() : 0, 'x');
    image.resize(size);
    std::ofstream(folder_.Sub("TABLEHUB.bin"), std::ios::binary) << image;
    // This line gives the table hub's target version; an empty version leaves it with no value,
    // which the refusal test relies on.
    std::ofstream(folder_.Sub("versions.txt")) << "Zandor_TableHub: " << version << "\n";
    auto images = std::make_shared<ImageProvider>();
    images->SetPackageFolder(folder_.path().string());
    images->SetVersionFilePath(folder_.Sub("versions.txt"));
    return images;
  }

  // Waits (boundedly) until the table hub node is present again, or absent.
  bool WaitForTableHub(bool present) {
    // Polls up to 500 times, 10 ms apart, which is about 5 s. The hub counts as present only once
    // the model is no longer rebooting.
    for (int i = 0; i < 500; ++i) {
      if ((fixture_.bus->FindNode(kTableHubId) != 0) == present && !room_->tableHub().Rebooting()) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  std::vector<int> Sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // Device-layer log lines, each as its level, a space and its text.
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
  }

  // fixture_ supplies the host and bus for the host type under test. folder_ is the temp package
  // folder that every Package call rewrites.
  T fixture_;
  testing::TempDir folder_;
  std::unique_ptr<sim::RoomSystemModel> room_;
  std::vector<std::unique_ptr<TableHubDevice>> devices_;
  std::vector<int> reports_;
  // Guards sleeps_ and logs_ only; reports_ is written by the progress callback without it.
  std::mutex mutex_;
  std::vector<int> sleeps_;
  std::vector<std::string> logs_;
};

using Hosts = testing::SuiteHosts;
TYPED_TEST_SUITE(TableHubDeviceTest, Hosts);

// Four bad handshake replies still let Open succeed and five make it fail, so the device tries
// five times. The next Open succeeding shows a failed Open holds nothing.
TYPED_TEST(TableHubDeviceTest, HandshakeTakesFiveTriesAndAFailedOpenReleasesTheHub) {
  this->Plug();
  TableHubDevice& device = this->NewDevice();
  std::string reply;
  ASSERT_TRUE(this->room_->Control("fault handshake 4", &reply)) << reply;
  EXPECT_EQ(device.Open(), result::kOk);
  EXPECT_TRUE(device.isOpen());
  device.Close();

  ASSERT_TRUE(this->room_->Control("fault handshake 5", &reply)) << reply;
  EXPECT_EQ(device.Open(), result::kFailedToInitializeBulk);
  EXPECT_FALSE(device.isOpen());
  EXPECT_EQ(device.Open(), result::kOk);  // the five bad replies are spent; nothing held it open
  device.Close();

  // With no reply at all the handshake also fails, and clearing the fault makes Open work again.
  ASSERT_TRUE(this->room_->Control("fault noreply on", &reply)) << reply;
  EXPECT_EQ(device.Open(), result::kFailedToInitializeBulk);
  ASSERT_TRUE(this->room_->Control("fault clear", &reply)) << reply;
  EXPECT_EQ(device.Open(), result::kOk);
}

// A second device for the same hub cannot open while the first holds it, and it gets
// kDeviceNotFound rather than a busy code.
TYPED_TEST(TableHubDeviceTest, OneOpenAtATime) {
  this->Plug();
  TableHubDevice& first = this->NewDevice();
  TableHubDevice& second = this->NewDevice();
  ASSERT_EQ(first.Open(), result::kOk);
  EXPECT_EQ(second.Open(), result::kDeviceNotFound);
  first.Close();
  EXPECT_EQ(second.Open(), result::kOk);
  std::string name;
  EXPECT_EQ(second.GetProductName(&name), result::kOk);
  EXPECT_EQ(name, "Marlo Table Hub");
  // The table hub has no BLE address, so this call gives kNotImplemented even on an open device.
  EXPECT_EQ(second.GetBleAddress(&name), result::kNotImplemented);
}

TYPED_TEST(TableHubDeviceTest, DescriptorOfTheWrongSizeFailsTheOpen) {
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "a real host gives only 18-byte descriptors";
  TableHubModel::Options options = TestFixture::Fast();
  // One byte short of the 18-byte descriptor a real host always returns.
  options.descriptorSize = 17;
  this->Plug(options);
  TableHubDevice& device = this->NewDevice();
  EXPECT_EQ(device.Open(), result::kFailedToInitializeBulk);
  EXPECT_FALSE(device.isOpen());
  // The read succeeded with too few bytes: its error number is 0.
  EXPECT_EQ(this->Logs(), std::vector<std::string>{
                              "4 BulkDeviceImpl::Initialize - Failed to get WinUsb descriptor 0"});
}

TYPED_TEST(TableHubDeviceTest, FailedInitWriteEndsTheOpenAtOnceWithItsCode) {
  TableHubModel& model = this->Plug();
  // The StalledOut fault makes the first write of Open's initialization fail.
  model.SetFault(TableHubModel::Fault::StalledOut, true);
  TableHubDevice& device = this->NewDevice();
  EXPECT_EQ(device.Open(), result::kIoControlFailed);
  EXPECT_FALSE(device.isOpen());
  // One write, no retry; the line carries no number.
  EXPECT_EQ(this->Logs(), std::vector<std::string>{"4 Initialize - failed writing to Usb device "});
  model.ClearFaults();
  EXPECT_EQ(device.Open(), result::kOk);
}

TYPED_TEST(TableHubDeviceTest, VersionReplies) {
  struct Case {
    const char* modelVersion;
    bool shortReply;
    const char* expected;
  };
  // The device drops leading zeros from the build part, so 030 becomes 30 and 0000000000000345
  // becomes 345.
  const Case cases[] = {
      {"1.2.345", false, "1.2.345"},
      {"1.2.345", true, "1.2.345"},               // the 40-byte read fails, the 20-byte one works
      {"1.2.0000000000000345", true, "1.2.345"},  // build digits up to the reply's end
      {"4.0.030", false, "4.0.30"},
  };
  for (const Case& c : cases) {
    TableHubModel::Options options = TestFixture::Fast();
    options.version = c.modelVersion;
    options.shortVersionReply = c.shortReply;
    this->Plug(options);
    TableHubDevice& device = this->NewDevice();
    std::string version;
    // Before Open the call is refused with kDeviceNotOpen; after Open, a null output gives
    // kInvalidPointer.
    EXPECT_EQ(device.GetVersion(&version), result::kDeviceNotOpen);
    ASSERT_EQ(device.Open(), result::kOk);
    EXPECT_EQ(device.GetVersion(nullptr), result::kInvalidPointer);
    EXPECT_EQ(device.GetVersion(&version), result::kOk) << c.modelVersion;
    EXPECT_EQ(version, c.expected) << c.modelVersion;
  }
}

TYPED_TEST(TableHubDeviceTest, StartReplies) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::int32_t expected;
  };
  // Only the first two kinds of reply let the update go on; the third ends it with
  // kInvalidIoResultData.
  const Case cases[] = {
      {{0x03, 0xCC, 0x05, 0x00, 0, 0, 0, 0}, result::kOk},  // echo present
      {{0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}, result::kOk},  // status 0
      {{0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}, result::kInvalidIoResultData},
  };
  for (const Case& c : cases) {
    TableHubModel::Options options = TestFixture::Fast();
    options.startReply = c.reply;
    this->Plug(options);
    TableHubDevice& device = this->NewDevice();
    ASSERT_EQ(device.Open(), result::kOk);
    EXPECT_EQ(device.UpdateFirmware(this->Package(600, "1.2.30")), c.expected);
  }
}

TYPED_TEST(TableHubDeviceTest, FullTransferThenTheHubRebootsWithTheNewVersion) {
  TableHubModel::Options options = TestFixture::Fast();
  options.flashProgress = {10, 50, 100};
  TableHubModel& model = this->Plug(options);
  std::mutex mutex;
  common::FwImageHeader received;
  model.SetFirmwareSink([&](const common::FwImageHeader& image) {
    std::lock_guard<std::mutex> lock(mutex);
    received = image;
  });
  TableHubDevice& device = this->NewDevice();
  ASSERT_EQ(device.Open(), result::kOk);
  // Sent in 512-byte blocks, 1025 bytes go as 512, 512 and then 1.
  const auto images = this->Package(1025, "1.2.30", {{5, "1.4.2"}, {0, "2.1.0"}});

  ASSERT_EQ(device.UpdateFirmware(images), result::kOk);
  EXPECT_EQ(model.ReceivedBlocks(), (std::vector<std::size_t>{512, 512, 1}));
  // The flash progress 10, 50, 100 reports 19, 35 and 55; the flash's end reports 55 again.
  const std::vector<int> expectedStart = {5, 10, 15, 19, 35, 55, 55};
  // Seven reports before the reboot, 42 during the reboot wait (one per 10 s sleep), and a final
  // 100.
  ASSERT_EQ(this->reports_.size(), expectedStart.size() + 42 + 1);
  EXPECT_EQ(std::vector<int>(this->reports_.begin(), this->reports_.begin() + 7), expectedStart);
  // The reboot's reports climb the 45 points from 55 over 420 s. After the first 10 s sleep that
  // adds 10*45/420 = 1 by integer division, giving 56.
  EXPECT_EQ(this->reports_[7], 55 + 10 * 45 / 420);  // the first of the reboot's reports
  EXPECT_EQ(this->reports_[this->reports_.size() - 2], 100);
  EXPECT_EQ(this->reports_.back(), 100);
  EXPECT_EQ(device.progress(), 100);
  // The reboot is waited out as device-layer sleeps, which the recording sleeper turns into
  // instant entries.
  EXPECT_EQ(this->Sleeps(), std::vector<int>(42, 10000));
  device.Close();

  // The model reboots at its own 20 ms pace, so the test waits for the hub to return before
  // opening again.
  ASSERT_TRUE(this->WaitForTableHub(true));
  std::string version;
  ASSERT_EQ(device.Open(), result::kOk);
  EXPECT_EQ(device.GetVersion(&version), result::kOk);
  EXPECT_EQ(version, "1.2.30");  // the start command's text, 1.2.030
  // The sink writes received from the model's side, so it is read under the same mutex.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(received.version, "1.2.30");
  EXPECT_EQ(received.carried, (std::vector<common::FwImageVersion>{{5, "1.4.2"}, {0, "2.1.0"}}));
}

// Stands in for the room camera: records the version commands it gets.
class CameraPartRecorder : public sim::RoomPart {
 public:
  // Takes only three-word commands that start with version and records the other two words.
  // Anything else is left to other parts.
  Handled Control(const std::vector<std::string>& words, std::string*) override {
    if (words.size() != 3 || words[0] != "version") return Handled::NotMine;
    std::lock_guard<std::mutex> lock(mutex_);
    versions_.push_back(words[1] + " " + words[2]);
    return Handled::Done;
  }
  std::vector<std::string> Versions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return versions_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> versions_;
};

TYPED_TEST(TableHubDeviceTest, DevicesBehindTheTableHubTakeTheVersionsItsImageCarries) {
  auto camera = std::make_shared<CameraPartRecorder>();
  this->Plug(TestFixture::Fast(), camera);
  const std::vector<common::FwImageVersion> carried = {{5, "1.6.212"}, {7, "2.4.1"}, {9, "1.3.0"},
                                                       {10, "1.2.0"},  {1, "3.1.4"}, {3, "2.4.17"},
                                                       {2, "1.8"},     {0, "1.6.0"}};
  TableHubDevice& device = this->NewDevice();
  ASSERT_EQ(device.Open(), result::kOk);
  ASSERT_EQ(device.UpdateFirmware(this->Package(900, "1.2.30", carried)), result::kOk);
  device.Close();
  ASSERT_TRUE(this->WaitForTableHub(true));

  // Until the package version arrives last, watch a mic pod's progress byte rise.
  sim::DisplayHubModel& hub = this->room_->displayHub();
  std::vector<int> progress;
  std::string versions;
  // Polls up to 2500 times, 2 ms apart, until the package version shows, keeping each change of
  // peripheral 0x21's progress byte along the way.
  for (int i = 0; i < 2500 && versions.find("package 1.6.0") == std::string::npos; ++i) {
    for (const sim::HubPeripheral& p : hub.Peripherals()) {
      if (p.code == 0x21 && (progress.empty() || progress.back() != p.progress)) {
        progress.push_back(p.progress);
      }
    }
    ASSERT_TRUE(this->room_->Control("versions", &versions));
    std::this_thread::sleep_for(milliseconds(2));
  }
  // The versions listing shows the table hub padded as 1.2.030, while GetVersion reports 1.2.30.
  for (const char* line :
       {"package 1.6.0\n", "displayhub 1.6.212\n", "displayhub-ble 2.4.1\n",
        "peripheral-0x21 1.3.0\n", "peripheral-0x22 1.3.0\n", "peripheral-0x31 1.2.0\n",
        "tablehub 1.2.030\n", "peripheral-0x10 1.2.030\n"}) {
    EXPECT_NE(versions.find(line), std::string::npos) << line << " in\n" << versions;
  }
  ASSERT_GE(progress.size(), 3u);  // 0, rising steps up to 100, then 0 with the new version
  // Every sample but the last must not fall; the last one is the drop back to 0.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
  EXPECT_GT(progress[progress.size() - 2], 0);
  // The camera gets carried ids 1, 3 and 2, in that order. The id 3 entry 2.4.17 arrives in short
  // form as 2.17.
  EXPECT_EQ(camera->Versions(),
            (std::vector<std::string>{"camera 3.1.4", "camera-ble 2.17", "camera-eeprom 1.8"}));

  std::string version;
  ASSERT_EQ(device.Open(), result::kOk);
  EXPECT_EQ(device.GetVersion(&version), result::kOk);
  EXPECT_EQ(version, "1.2.30");
}

TYPED_TEST(TableHubDeviceTest, FlashProgressWaitsAreBounded) {
  // 35 failed reads, each followed by a 6 s pause.
  TableHubModel& model = this->Plug();
  model.SetFault(TableHubModel::Fault::NoFlashProgress, true);
  TableHubDevice& device = this->NewDevice();
  ASSERT_EQ(device.Open(), result::kOk);
  EXPECT_EQ(device.UpdateFirmware(this->Package(700, "1.2.30")), result::kIoControlFailed);
  // Thirty-five waits of 6 s each come before kIoControlFailed. Only the three start reports were
  // made, none from flashing.
  EXPECT_EQ(this->Sleeps(), std::vector<int>(35, 6000));
  EXPECT_EQ(this->reports_, (std::vector<int>{5, 10, 15}));

  // Progress that keeps coming but never reaches 100.
  TableHubModel::Options options = TestFixture::Fast();
  options.flashStep = milliseconds(0);
  // One more read than the device allows, each stuck at 50, with no flash delay, so the bound on
  // reads ends the update.
  options.flashProgress.assign(TableHubDevice::kMaxFlashProgressReads + 1, 50);
  this->Plug(options);
  TableHubDevice& again = this->NewDevice();
  ASSERT_EQ(again.Open(), result::kOk);
  EXPECT_EQ(again.UpdateFirmware(this->Package(700, "1.2.30")), result::kIoControlFailed);
}

TYPED_TEST(TableHubDeviceTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::size_t imageSize;
    const char* version;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"version text too long for the start command", 700, "100000_200000_300",
       result::kFailedToReadVersionFile},
      {"no table hub version", 700, "", result::kFailedToReadVersionFile},
      {"empty image", 0, "1_2_30", result::kFailedToReadImageData},
  };
  for (const Case& c : cases) {
    TableHubModel& model = this->Plug();
    TableHubDevice& device = this->NewDevice();
    // Before Open every package is refused with kDeviceNotOpen, ahead of any check on its
    // contents.
    EXPECT_EQ(device.UpdateFirmware(this->Package(c.imageSize, c.version)), result::kDeviceNotOpen);
    ASSERT_EQ(device.Open(), result::kOk);
    EXPECT_EQ(device.UpdateFirmware(this->Package(c.imageSize, c.version)), c.expected) << c.name;
    // None of the refusals sends a block, and the hub still answers afterwards.
    EXPECT_TRUE(model.ReceivedBlocks().empty()) << c.name;
    std::string version;
    EXPECT_EQ(device.GetVersion(&version), result::kOk) << c.name;  // the hub still answers
  }
  TableHubDevice& device = this->NewDevice();
  // ValidateImage with no provider fails as a version-file error, without the device being open.
  EXPECT_EQ(device.ValidateImage(nullptr), result::kFailedToReadVersionFile);
}

TYPED_TEST(TableHubDeviceTest, HubThatNeverComesBack) {
  TableHubModel& model = this->Plug();
  // The StayAway fault keeps the hub off the bus once it leaves to reboot.
  model.SetFault(TableHubModel::Fault::StayAway, true);
  TableHubDevice& device = this->NewDevice();
  ASSERT_EQ(device.Open(), result::kOk);
  // The update still returns kOk even though the hub will not come back.
  EXPECT_EQ(device.UpdateFirmware(this->Package(700, "1.2.30")), result::kOk);
  device.Close();
  // Waits up to about 5 s for the hub to leave the bus after Close.
  for (int i = 0; i < 500 && this->fixture_.bus->FindNode(kTableHubId) != 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(this->fixture_.bus->FindNode(kTableHubId), 0u) << "the hub never left";
  std::this_thread::sleep_for(milliseconds(100));  // five times its reboot delay
  EXPECT_EQ(this->fixture_.bus->FindNode(kTableHubId), 0u);
  EXPECT_EQ(device.Open(), result::kDeviceNotFound);
  model.SetFault(TableHubModel::Fault::StayAway, false);
  ASSERT_TRUE(this->WaitForTableHub(true));
  EXPECT_EQ(device.Open(), result::kOk);
}

}  // namespace
}  // namespace corvkest
