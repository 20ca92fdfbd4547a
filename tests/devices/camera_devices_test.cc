/*
 * Typed tests run the camera device classes against sim::CameraModel once for each host in
 * testing::SuiteHosts, and skip what only the simulated host supports. SetUp installs the host, a
 * fake sleeper that records each wait with the camera's TDE mode at that moment, and a log sink,
 * then plugs CAM1. Devices are built from a record naming the camera's parent and open the capture
 * interface below it. They talk through extension-unit controls, and the model can inject faults
 * per selector. The tests follow this through reads, retries, bounded polls, a three-part update
 * and the camera's reset.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fw_image_header.h"
#include "common/text.h"
#include "devices/hardware_ids.h"
#include "devices/image_provider.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"
#include "devices/video_device.h"
#include "sim/camera_model.h"
#include "sim/room_system_model.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using sim::CameraModel;
using sim::CameraPart;
using Fault = CameraPart::ControlFault;

// The camera devices against the camera model, in-process and through the usbsim daemon. Waits
// go to a fake sleeper that records them (with the camera's TDE mode at that moment).
template <typename T>
class CameraDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host goes in first, so each device and model made in the test uses this fixture's host.
    usb::SetHost(fixture_.host);
    // Takes mutex_ because Waits and ClearWaits read the same vectors. camera_ is checked because
    // the sleeper exists before CAM1 is plugged and a test may reset camera_.
    SetSleeperForTesting([this](std::chrono::milliseconds ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      waits_.push_back(ms.count());
      if (camera_ != nullptr) tdeDuringWaits_.push_back(camera_->camera().TdeMode());
    });
    SetLogSink([this](const std::string& text, int) {
      std::lock_guard<std::mutex> lock(mutex_);
      logs_.push_back(text);
    });
    camera_ = Plug("CAM1");
  }
  // Both hooks capture this, so they are removed before the fixture goes; the host is cleared
  // last.
  void TearDown() override {
    SetSleeperForTesting(nullptr);
    ReleaseLogSink();
    usb::SetHost(nullptr);
  }

  std::unique_ptr<CameraModel> Plug(const std::string& serial,
                                    sim::CameraLayout layout = sim::DefaultCameraLayout()) {
    auto model = std::make_unique<CameraModel>(*fixture_.bus, serial, 1, std::move(layout));
    EXPECT_TRUE(model->Plug());
    return model;
  }
  // The record the device tree gives a camera of the product with that serial.
  static device::DeviceInfo Record(const std::string& serial) {
    device::DeviceInfo info;
    info.vid = kCorvalenVendorId;
    info.pid = kCameraProductId;
    // Opening matches on this parent id, kept in lower case as the room system test also writes
    // it.
    info.parentInstanceId = ToLower("USB\\VID_FC6B&PID_0B51\\" + serial);
    return info;
  }
  template <typename D>
  std::unique_ptr<D> Opened(const std::string& serial = "CAM1") {
    auto device = std::make_unique<D>(Record(serial));
    // A failed Open is reported, but the device is returned anyway.
    EXPECT_EQ(device->Open(), result::kOk);
    return device;
  }
  CameraPart& model() { return camera_->camera(); }
  // Returns a copy taken under the lock, so the caller reads it without racing the sleeper.
  std::vector<long> Waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  // Open and earlier calls also wait, so tests clear the record just before the call whose waits
  // they check.
  void ClearWaits() {
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.clear();
    tdeDuringWaits_.clear();
  }

  T fixture_;
  std::unique_ptr<CameraModel> camera_;
  std::mutex mutex_;
  std::vector<long> waits_;
  std::vector<std::uint8_t> tdeDuringWaits_;
  std::vector<std::string> logs_;
};

// Images as a camera package carries them: the video image opens with its tag, the BLE image with
// 16 bytes the camera never receives, the EEPROM image is an S-record text (signature AA 55 at 0,
// image version 1.8 at 2-3).
constexpr char kEepromImage[] = "S00600004844521B\nS1070000AA550801F0\nS9030000FC\n";

std::string FirmwareImage(const std::string& leadIn, int type, const std::string& version,
                          std::size_t payload) {
  common::FwImageHeader header;
  header.deviceType = type;
  header.version = version;
  // Lead-in, header line, then filler bytes. With lead-in "AIT842", type 1, version "2.1.7" and
  // 400000 bytes, the image is 6 + 17 + 400000 = 400023 bytes.
  std::string image = leadIn + common::FormatFwImageHeader(header);
  for (std::size_t i = 0; i < payload; ++i)
    image.push_back(static_cast<char>(i * 7 + 3));
  return image;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

using Hosts = testing::SuiteHosts;
// Each test is built once per host type in Hosts.
TYPED_TEST_SUITE(CameraDevicesTest, Hosts);

TYPED_TEST(CameraDevicesTest, FindsItsCaptureInterfaceAndReadsTheVersions) {
  ASSERT_TRUE(this->model().SetVersion(CameraPart::Part::Video, "5.2.10"));
  ASSERT_TRUE(this->model().SetVersion(CameraPart::Part::Ble, "3.4660"));
  ASSERT_TRUE(this->model().SetVersion(CameraPart::Part::Eeprom, "1.7"));

  VideoDevice video(this->Record("CAM1"));
  // Construction already names the capture interface.
  EXPECT_NE(video.GetDeviceInfo().path.find("pid_0c11&mi_00"), std::string::npos);
  EXPECT_EQ(video.GetDeviceInfo().id, video.GetDeviceInfo().path);
  EXPECT_FALSE(video.isOpen());
  std::string text;
  // Reads need an open device and give kDeviceNotOpen before Open.
  EXPECT_EQ(video.GetVersion(&text), result::kDeviceNotOpen);
  ASSERT_EQ(video.Open(), result::kOk);
  EXPECT_EQ(video.GetVersion(&text), result::kOk);
  EXPECT_EQ(text, "5.2.10");
  bool pelmarin = true;
  EXPECT_EQ(video.DetectPelmarinInfo(&pelmarin), result::kOk);
  EXPECT_FALSE(pelmarin);
  // The vector takes the control's length, whatever it held.
  std::vector<std::uint8_t> reply(1);
  EXPECT_EQ(video.GetXuControl(kCameraInfoXuGuid, 1, &reply), result::kOk);
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{2, 5, 10, 0}));
  // A GUID text that does not parse throws instead of giving a result code.
  EXPECT_THROW(video.GetXuControl("not-a-guid", 1, &reply), std::invalid_argument);

  auto ble = this->template Opened<VideoBleDevice>();
  EXPECT_EQ(ble->GetVersion(&text), result::kOk);
  EXPECT_EQ(text, "3.4660");
  // VideoBleDevice has no address read; the address is read through VideoDevice instead.
  EXPECT_EQ(ble->GetBleAddress(&text), result::kNotImplemented);
  auto eeprom = this->template Opened<EepromDevice>();
  EXPECT_EQ(eeprom->GetVersion(&text), result::kOk);
  EXPECT_EQ(text, "1.7");
  EXPECT_EQ(eeprom->DetectPelmarinInfo(&pelmarin), result::kOk);
  EXPECT_FALSE(pelmarin);
  // Writing true stores 0xAA at the brand flag, which then reads back as true. A flag of 0x00 is
  // not read as false but gives kCouldNotDetectPelmarinInfo.
  EXPECT_EQ(eeprom->SetPelmarinInfo(true), result::kOk);
  EXPECT_EQ(eeprom->DetectPelmarinInfo(&pelmarin), result::kOk);
  EXPECT_TRUE(pelmarin);
  EXPECT_EQ(this->model().ReadEeprom(CameraPart::kBrandFlagAddress, 1),
            (std::vector<std::uint8_t>{0xAA}));
  this->model().WriteEeprom(CameraPart::kBrandFlagAddress, {0x00});
  EXPECT_EQ(eeprom->DetectPelmarinInfo(&pelmarin), result::kCouldNotDetectPelmarinInfo);
}

TYPED_TEST(CameraDevicesTest, DuplicateUnitsAreReachedOnTheirLowestNode) {
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "a video extension unit has one property set";
  // Drops the fixture's camera so that CAM2, with its duplicate units, is the one opened.
  this->camera_.reset();
  auto other = this->Plug("CAM2", sim::DuplicateUnitsCameraLayout());
  other->camera().WriteEeprom(CameraPart::kSerialAddress, {0x01, 0x02, 0x03, 0x04});
  auto video = this->template Opened<VideoDevice>("CAM2");
  std::string text;
  EXPECT_EQ(video->GetVersion(&text), result::kOk);
  EXPECT_EQ(video->GetSerialNumber(DeviceType::Video, &text), result::kOk);
  // Serial bytes 01 02 03 04 read as "40302010": the hex text of the bytes, reversed character by
  // character.
  EXPECT_EQ(text, "40302010");
  // The firmware unit is still reached when units repeat.
  EXPECT_EQ(video->StartFirmwareTransfer(), result::kOk);
}

TYPED_TEST(CameraDevicesTest, AMissingUnitGives10010) {
  this->camera_.reset();
  sim::CameraLayout layout = sim::DefaultCameraLayout();
  layout.nodes.pop_back();  // no firmware unit
  auto other = this->Plug("CAM2", layout);
  auto video = this->template Opened<VideoDevice>("CAM2");
  // Open still succeeds without the firmware unit; only starting a transfer needs that unit.
  EXPECT_EQ(video->StartFirmwareTransfer(), result::kUnsupportedExtensionUnit);
}

TYPED_TEST(CameraDevicesTest, AFailedTopologyQueryMapsNoUnitAndLogsNothing) {
  if (!TypeParam::kSimulatedHost) GTEST_SKIP() << "the Linux host's topology comes from descriptors";
  // A failed topology query leaves no unit mapped, so Open fails without logging; once the query
  // works, the same object opens.
  this->model().SetTopologyFails(true);
  VideoDevice video(this->Record("CAM1"));
  EXPECT_EQ(video.Open(), result::kDeviceNotFound);  // no unit answers the presence check
  {
    std::lock_guard<std::mutex> lock(this->mutex_);
    EXPECT_EQ(this->logs_, std::vector<std::string>{});
  }
  this->model().SetTopologyFails(false);
  EXPECT_EQ(video.Open(), result::kOk);
}

TYPED_TEST(CameraDevicesTest, AControlWithoutSizeIsAskedFiveTimesThenGives10009) {
  auto eeprom = this->template Opened<EepromDevice>();
  this->ClearWaits();
  // Selector 3 on the info unit now answers without a size. That gives five 500 ms waits, then
  // kIoControlFailed and two log lines: the control's error, then the version read's.
  this->model().SetControlFault(kCameraInfoXuGuid, 3, Fault::NoSize);
  std::string text;
  EXPECT_EQ(eeprom->GetVersion(&text), result::kIoControlFailed);
  EXPECT_EQ(this->Waits(), (std::vector<long>{500, 500, 500, 500, 500}));
  EXPECT_EQ(this->logs_.at(this->logs_.size() - 2),
            "UvcDevice::UvcDeviceImpl::GetXuControl - error code: 0");
  EXPECT_EQ(this->logs_.back(), "DoGetDeviceVersion - Unable to read XU Control - 10009");
  // A size that comes on a later query is used.
  this->model().SetControlFault(kCameraInfoXuGuid, 3, Fault::NoSize, 2);
  this->ClearWaits();
  EXPECT_EQ(eeprom->GetVersion(&text), result::kOk);
  EXPECT_EQ(this->Waits(), (std::vector<long>{500, 500}));
}

TYPED_TEST(CameraDevicesTest, OpensOnlyTheCameraBelowItsOwnParent) {
  auto second = this->Plug("CAM2");
  second->camera().SetVersion(CameraPart::Part::Video, "9.9.9");
  std::string text;
  auto first = this->template Opened<VideoDevice>("CAM1");
  EXPECT_EQ(first->GetVersion(&text), result::kOk);
  // An untouched model reports video version 1.0.0.
  EXPECT_EQ(text, "1.0.0");
  auto other = this->template Opened<VideoDevice>("CAM2");
  EXPECT_EQ(other->GetVersion(&text), result::kOk);
  EXPECT_EQ(text, "9.9.9");
  EXPECT_NE(first->GetDeviceInfo().path, other->GetDeviceInfo().path);

  // No camera below the record's parent, or no parent at all: nothing is opened.
  VideoDevice absent(this->Record("CAM3"));
  EXPECT_EQ(absent.Open(), result::kDeviceNotFound);
  device::DeviceInfo orphan = this->Record("CAM1");
  orphan.parentInstanceId.clear();
  VideoDevice noParent(orphan);
  EXPECT_EQ(noParent.Open(), result::kDeviceNotFound);
}

TYPED_TEST(CameraDevicesTest, ProbeChecksThePathItIsGiven) {
  // A record with kProbeMarker and a path only checks that path: Open returns kOk, leaves the
  // device closed and clears the marker, and the next Open really opens. A wrong path gives
  // kFailedToOpenDevice. A failing info selector 1 gives kFailedToGetProductName, so the probe
  // reads that control.
  const std::string path = this->template Opened<VideoDevice>()->GetDeviceInfo().path;
  device::DeviceInfo probe = this->Record("CAM1");
  probe.probeMarker = device::kProbeMarker;
  probe.path = path;
  VideoDevice device(probe);
  EXPECT_EQ(device.Open(), result::kOk);
  EXPECT_FALSE(device.isOpen());
  EXPECT_EQ(device.GetDeviceInfo().probeMarker, 0u);
  EXPECT_EQ(device.Open(), result::kOk);
  EXPECT_TRUE(device.isOpen());

  probe.path += "x";
  VideoDevice wrongPath(probe);
  EXPECT_EQ(wrongPath.Open(), result::kFailedToOpenDevice);
  probe.path = path;
  this->model().SetControlFault(kCameraInfoXuGuid, 1, Fault::Fail);
  VideoDevice silent(probe);
  EXPECT_EQ(silent.Open(), result::kFailedToGetProductName);
}

TYPED_TEST(CameraDevicesTest, ReadsSerialAndBleAddressWithTdeOnOnlyAroundTheReads) {
  this->model().WriteEeprom(CameraPart::kSerialAddress, {0xAB, 0xCD, 0xEF, 0x12});
  this->model().WriteEeprom(CameraPart::kBleAddressAddress, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6});
  auto video = this->template Opened<VideoDevice>();
  this->ClearWaits();
  std::string text;
  EXPECT_EQ(video->GetSerialNumber(DeviceType::None, &text), result::kOk);
  // Bytes AB CD EF 12 read as "21fedcba", the same reversed hex text as for CAM2.
  EXPECT_EQ(text, "21fedcba");
  // Eight 20 ms waits, all with TDE mode 8, and mode 0 afterwards: TDE is on only for the reads.
  EXPECT_EQ(this->Waits(), std::vector<long>(8, 20));
  EXPECT_EQ(this->tdeDuringWaits_, std::vector<std::uint8_t>(8, 8));
  EXPECT_EQ(this->model().TdeMode(), 0);
  EXPECT_FALSE(video->IsTdeModeEnabled());
  EXPECT_EQ(video->GetBleAddress(&text), result::kOk);
  EXPECT_EQ(text, "a1:b2:c3:d4:e5:f6");
  EXPECT_EQ(this->model().TdeMode(), 0);

  // Every failure on the way still leaves TDE off; a reply without a byte is a failure.
  struct Case {
    std::uint32_t selector;
    Fault fault;
    const char* log;
  };
  // Each case sets one fault and clears it at the end, so only one is active at a time. The log
  // checked is the address read's, since that is the later call.
  for (const Case& c : {Case{3, Fault::Fail, "Unable to set address data: 10009"},
                        Case{4, Fault::Fail, "Unable to read eeprom address data: 10009"},
                        Case{4, Fault::Empty, "Unable to read eeprom address data: 10009"}}) {
    this->model().SetControlFault(kCameraEepromXuGuid, c.selector, c.fault);
    EXPECT_EQ(video->GetSerialNumber(DeviceType::None, &text), result::kIoControlFailed);
    EXPECT_EQ(video->GetBleAddress(&text), result::kIoControlFailed);
    EXPECT_EQ(this->model().TdeMode(), 0);
    EXPECT_EQ(this->logs_.back(), std::string("VideoDevice::DoGetBleAddress - ") + c.log);
    this->model().SetControlFault(kCameraEepromXuGuid, c.selector, Fault::None);
  }
  // Selector 10 sets the TDE mode; when it fails, the serial read stops there.
  this->model().SetControlFault(kCameraEepromXuGuid, 10, Fault::Fail);
  EXPECT_EQ(video->GetSerialNumber(DeviceType::None, &text), result::kIoControlFailed);
  EXPECT_EQ(this->logs_.back(),
            "VideoDevice::DoGetSerialNumber - Unable to set tde mode to 8: 10009");
}

TYPED_TEST(CameraDevicesTest, FinishPollsAreBounded) {
  struct Case {
    const char* name;
    int busyPolls;
    bool fails;
    bool endless;
    std::int32_t code;
    std::size_t polls;
  };
  const Case cases[] = {
      {"ready at the first poll settles 8 s", 0, false, false, result::kOk, 1},
      {"busy twice", 2, false, false, result::kOk, 3},
      {"failed finish", 1, true, false, result::kAitBurningFinalizeFailed, 2},
      {"busy for ever", 0, false, true, result::kAitBurningFinalizeFailed, 121},
  };
  auto video = this->template Opened<VideoDevice>();
  const std::string text = FirmwareImage("AIT842", 1, "2.0.0", 64);
  const std::vector<std::uint8_t> image(text.begin(), text.end());
  for (const Case& c : cases) {
    this->model().SetBusyPolls(c.busyPolls);
    this->model().SetFinishFails(c.fails);
    this->model().SetEndlessBusy(c.endless);
    ASSERT_EQ(video->StartFirmwareTransfer(), result::kOk) << c.name;
    ASSERT_EQ(video->SendFirmwareImage(image), result::kOk) << c.name;
    this->ClearWaits();
    EXPECT_EQ(video->FinishFirmwareTransfer(), c.code) << c.name;
    // Each run makes polls + 1 one-second waits: four for "busy twice", and 122 for "busy for
    // ever", which then gives up.
    std::vector<long> expected(c.polls + 1, 1000);
    // Only a camera ready at its first poll gets the extra 8000 ms wait.
    if (c.code == result::kOk && c.polls == 1) expected.push_back(8000);
    EXPECT_EQ(this->Waits(), expected) << c.name;
  }
  this->model().SetEndlessBusy(false);
  // A failing status read ends the wait too.
  ASSERT_EQ(video->StartFirmwareTransfer(), result::kOk);
  ASSERT_EQ(video->SendFirmwareImage(image), result::kOk);
  // While selector 5 fails, finishing fails and the next start fails too.
  this->model().SetControlFault(kCameraFirmwareXuGuid, 5, Fault::Fail);
  EXPECT_EQ(video->FinishFirmwareTransfer(), result::kAitBurningFinalizeFailed);
  EXPECT_EQ(video->StartFirmwareTransfer(), result::kIoControlFailed);
}

// Waits (in real time, at most five seconds) until the camera's USB device is back on the bus
// under a node other than `before`.
bool CameraReturned(sim::SimBus& bus, const std::string& instanceId, usb::DevNode before) {
  // Uses std::this_thread::sleep_for, which the fake sleeper does not replace, so the model's
  // reboot delay really passes.
  for (int i = 0; i < 500; ++i) {
    const usb::DevNode now = bus.FindNode(instanceId);
    // A node equal to before means the old device is still listed.
    if (now != 0 && now != before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TYPED_TEST(CameraDevicesTest, UpdatesAllThreePartsAndComesBackWithTheirVersions) {
  // The folder holds the three image files the ImageProvider serves; the BLE image's 16 lead bytes
  // are the ones the camera never receives.
  testing::TempFolder package;
  const std::string video = FirmwareImage("AIT842", 1, "2.1.7", 400000);
  WriteFile(package.path() + "/VIDEO.bin", video);
  WriteFile(package.path() + "/VIDEOBLE.bin",
            FirmwareImage(std::string(16, '\xEE'), 3, "3.0.12", 1000));
  WriteFile(package.path() + "/EEPROM.bin", kEepromImage);
  auto images = std::make_shared<ImageProvider>();
  images->SetPackageFolder(package.path());
  // The brand flag is set first so that the EEPROM update must keep it, and three busy polls make
  // the video finish wait.
  this->model().WriteEeprom(CameraPart::kBrandFlagAddress, {0xAA});
  this->model().SetBusyPolls(3);

  std::vector<std::pair<DeviceType, int>> reports;
  const auto update = [&](UsbDevice& device) {
    device.SetProgressCallback([&](DeviceType type, const device::DeviceInfo&, int percent) {
      reports.emplace_back(type, percent);
    });
    EXPECT_EQ(device.Open(), result::kOk);
    EXPECT_EQ(device.ValidateImage(images), result::kOk);
    EXPECT_EQ(device.UpdateFirmware(images), result::kOk);
    device.Close();
  };
  VideoDevice videoPart(this->Record("CAM1"));
  VideoBleDevice blePart(this->Record("CAM1"));
  EepromDevice eepromPart(this->Record("CAM1"));
  update(videoPart);
  // Progress goes 10, 20, 30, then 30 + 320000 × 60 / image size, then 90 and 100; for the
  // 400023-byte image that is 30 + 47 = 77.
  const int midway = 30 + static_cast<int>(320000ull * 60 / video.size());
  EXPECT_EQ(reports, (std::vector<std::pair<DeviceType, int>>{{DeviceType::Video, 10},
                                                              {DeviceType::Video, 20},
                                                              {DeviceType::Video, 30},
                                                              {DeviceType::Video, midway},
                                                              {DeviceType::Video, 90},
                                                              {DeviceType::Video, 100}}));
  update(blePart);
  // The EEPROM bytes need up to three tries each.
  this->model().SetControlFault(kCameraEepromXuGuid, 4, Fault::Fail, 2);
  reports.clear();
  update(eepromPart);
  EXPECT_EQ(reports.back(), std::make_pair(DeviceType::Eeprom, 100));
  // The image's bytes reach the EEPROM, and the brand flag written before the update is still
  // 0xAA.
  EXPECT_EQ(this->model().ReadEeprom(0, 4), (std::vector<std::uint8_t>{0xAA, 0x55, 0x08, 0x01}));
  EXPECT_EQ(this->model().ReadEeprom(CameraPart::kBrandFlagAddress, 1),
            (std::vector<std::uint8_t>{0xAA}));
  EXPECT_EQ(this->model().Version(CameraPart::Part::Video), "1.0.0");  // until the reset

  // The node from before the reset lets CameraReturned tell the rebooted camera from the old one.
  const usb::DevNode before = this->fixture_.bus->FindNode(this->camera_->cameraInstanceId());
  this->camera_->SetRebootDelay(std::chrono::milliseconds(20));
  ASSERT_EQ(videoPart.Open(), result::kOk);
  ASSERT_EQ(videoPart.ResetDevice(), result::kOk);
  // From its reset until it is back on the bus the camera answers nothing, so no check can see
  // the new versions before the camera has rebooted.
  std::string early;
  EXPECT_NE(videoPart.GetVersion(&early), result::kOk);
  videoPart.Close();
  ASSERT_TRUE(CameraReturned(*this->fixture_.bus, this->camera_->cameraInstanceId(), before));

  std::string text;
  // New versions show only after the reboot. The BLE part reports 3.12 from an image whose header
  // says 3.0.12, and the EEPROM reports 1.8 from its image bytes.
  for (auto [device, version] : {std::make_pair<UsbDevice*, std::string>(&videoPart, "2.1.7"),
                                 std::make_pair<UsbDevice*, std::string>(&blePart, "3.12"),
                                 std::make_pair<UsbDevice*, std::string>(&eepromPart, "1.8")}) {
    ASSERT_EQ(device->Open(), result::kOk);
    EXPECT_EQ(device->GetVersion(&text), result::kOk);
    EXPECT_EQ(text, version);
    device->Close();
  }

  // A byte that fails three times ends the write.
  this->model().SetControlFault(kCameraEepromXuGuid, 4, Fault::Fail, 3);
  ASSERT_EQ(eepromPart.Open(), result::kOk);
  EXPECT_EQ(eepromPart.UpdateFirmware(images), result::kCouldNotSendS19);
  EXPECT_EQ(eepromPart.progress(), 30);
}

TYPED_TEST(CameraDevicesTest, ACameraThatStaysAwayAfterItsResetIsNotFound) {
  this->camera_->SetRebootDelay(std::chrono::milliseconds(1));
  // With StaysAway set, the camera leaves the bus on reset and does not come back.
  this->model().SetStaysAway(true);
  const std::string id = this->camera_->cameraInstanceId();
  auto video = this->template Opened<VideoDevice>();
  ASSERT_EQ(video->ResetDevice(), result::kOk);
  video->Close();
  // Waits up to five seconds for the camera to leave the bus.
  for (int i = 0; i < 500 && this->fixture_.bus->FindNode(id) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well past the reboot delay
  EXPECT_EQ(this->fixture_.bus->FindNode(id), 0u);
  // Open fails with kDeviceNotFound and leaves the device closed, so a reset now gives
  // kDeviceNotOpen.
  EXPECT_EQ(video->Open(), result::kDeviceNotFound);
  EXPECT_EQ(video->ResetDevice(), result::kDeviceNotOpen);
}

TYPED_TEST(CameraDevicesTest, TheRoomSystemsCameraIsTheSameCamera) {
  sim::RoomSystemModel room(*this->fixture_.bus, "RS01");
  ASSERT_TRUE(room.Plug());
  auto part = std::dynamic_pointer_cast<sim::CameraNodePart>(room.part(sim::RoomPartId::Camera));
  ASSERT_NE(part, nullptr);
  part->SetRebootDelay(std::chrono::milliseconds(1));
  std::string reply;
  // The room system takes text commands. Setting the camera-ble version is refused, and "versions"
  // lists all three camera parts.
  ASSERT_TRUE(room.Control("version camera 4.5.6", &reply)) << reply;
  EXPECT_FALSE(room.Control("version camera-ble 4.5.6", &reply));
  ASSERT_TRUE(room.Control("versions", &reply));
  EXPECT_NE(reply.find("camera 4.5.6\ncamera-ble 1.0\ncamera-eeprom 1.0\n"), std::string::npos)
      << reply;

  device::DeviceInfo record = this->Record("RS01");
  // The record's parent is the room system's USB id, and its camera appears below it.
  record.parentInstanceId = "usb\\vid_fc6b&pid_0a41\\rs01";
  VideoDevice video(record);
  ASSERT_EQ(video.Open(), result::kOk);
  std::string text;
  EXPECT_EQ(video.GetVersion(&text), result::kOk);
  EXPECT_EQ(text, "4.5.6");
  bool pelmarin = true;
  EXPECT_EQ(video.DetectPelmarinInfo(&pelmarin), result::kOk);
  EXPECT_FALSE(pelmarin);
  // The injected control fault makes version reads fail until it is cleared.
  ASSERT_TRUE(room.Control("fault camera control info 1 on", &reply)) << reply;
  EXPECT_EQ(video.GetVersion(&text), result::kIoControlFailed);
  ASSERT_TRUE(room.Control("fault camera clear", &reply));

  const std::string id = "USB\\VID_FC6B&PID_0C11\\RS01-CAM";
  const usb::DevNode before = this->fixture_.bus->FindNode(id);
  ASSERT_NE(before, 0u);
  ASSERT_EQ(video.ResetDevice(), result::kOk);
  video.Close();
  // After its reset, the room system's camera returns with the version it had before.
  ASSERT_TRUE(CameraReturned(*this->fixture_.bus, id, before));
  ASSERT_EQ(video.Open(), result::kOk);
  EXPECT_EQ(video.GetVersion(&text), result::kOk);
  EXPECT_EQ(text, "4.5.6");
}

}  // namespace
}  // namespace corvkest
