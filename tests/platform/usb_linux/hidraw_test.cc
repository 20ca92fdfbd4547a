/*
 * Drives the Linux host's hidraw path against a room-system model on a simulated bus. The fixture
 * opens each HID collection of the model's display hub on the simulated bus and records its caps
 * as a shape. It builds a report descriptor from those shapes and registers a umockdev USB device
 * with a hidraw node, whose requests a responder forwards to the model handles. The Linux host
 * then lists the hidraw collections, which are expected in the same order as the model's. Tests
 * cover attributes and caps, device-layer exchanges, timed reads, removal, input-report length and
 * descriptor leaks.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/audio_device.h"
#include "devices/hardware_ids.h"
#include "devices/records.h"
#include "platform/usb/host.h"
#include "platform/usb/linux/linux_host.h"
#include "sim/room_system_model.h"
#include "support/threads.h"
#include "testing/umockdev_bed.h"
#include "testing/usb_hosts.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

using testing::UmockdevBed;

// A room system's display hub model on the simulated bus, seen by the Linux host through a
// hidraw node whose requests go to the model's collections.
class LinuxHidrawTest : public ::testing::Test {
 protected:
  // The model must be plugged before PartSpec and OpenHid can see the hub.
  void SetUp() override {
    ASSERT_TRUE(model_.Plug());
    const sim::NodeSpec hub = model_.PartSpec(sim::RoomPartId::DisplayHub, nullptr);
    responder_ = std::make_shared<testing::HidrawResponder>();
    responder_->pid = kDisplayHubProductId;
    // The collections are the children of the hub's first child. Each is opened through its first
    // interface path, and its handle stays with the responder to answer hidraw requests.
    for (const sim::NodeSpec& collection : hub.children.at(0).children) {
      std::unique_ptr<HidHandle> handle;
      ASSERT_EQ(bus_->OpenHid(collection.interfaces.at(0).path, &handle), kErrorSuccess);
      std::vector<ReportCap> caps;
      ASSERT_EQ(handle->GetCaps(&caps), kErrorSuccess);
      responder_->shapes.push_back(testing::CollectionOf(caps));
      responder_->collections.push_back(std::move(handle));
    }
    // The descriptor is built from all shapes before the hidraw node is added, because the node is
    // created with it.
    responder_->descriptor = testing::ReportDescriptor(responder_->shapes);
    UmockdevBed::Usb usb;
    usb.pid = kDisplayHubProductId;
    usb.serial = "RS01-DH";
    usb.product = "Marlo Display Hub";
    usb.interfaces = 4;
    device_ = bed_.AddUsb("", "1-2", usb);
    // Interface 3 with class 0x03 (HID) carries the hidraw node.
    const std::string iface = bed_.AddInterface(device_, 3, 0x03, 0x00);
    devnode_ = bed_.AddHidraw(iface, responder_->descriptor);
    bed_.AttachHidraw(devnode_, responder_);
    // This makes host_ the process-wide host, which TearDown resets to null.
    SetHost(host_);
    ASSERT_TRUE(host_->ListInterfaces(kHidClass, &collections_));
    // The count matches only if the host parsed the generated descriptor into one entry per model
    // collection.
    ASSERT_EQ(collections_.size(), responder_->shapes.size());
  }
  void TearDown() override { SetHost(nullptr); }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  sim::RoomSystemModel model_{*bus_, "RS01"};
  UmockdevBed bed_;
  std::shared_ptr<testing::HidrawResponder> responder_;
  std::string device_, devnode_;
  std::shared_ptr<LinuxHost> host_ = std::make_shared<LinuxHost>();
  std::vector<InterfaceEntry> collections_;
};

// Index c on the host side is compared with responder collection c, which relies on both listing
// the collections in the same order.
TEST_F(LinuxHidrawTest, CollectionsOpenWithTheirAttributesAndCaps) {
  for (std::size_t c = 0; c < collections_.size(); ++c) {
    std::unique_ptr<HidHandle> handle;
    ASSERT_EQ(host_->OpenHid(collections_[c].path, &handle), kErrorSuccess);
    std::uint16_t vid = 0, pid = 0;
    ASSERT_EQ(handle->GetAttributes(&vid, &pid), kErrorSuccess);
    EXPECT_EQ(vid, kCorvalenVendorId);
    EXPECT_EQ(pid, kDisplayHubProductId);
    std::string product;
    ASSERT_EQ(handle->GetProductString(&product), kErrorSuccess);
    EXPECT_EQ(product, "Marlo Display Hub");
    std::vector<ReportCap> caps, expected;
    ASSERT_EQ(handle->GetCaps(&caps), kErrorSuccess);
    ASSERT_EQ(responder_->collections[c]->GetCaps(&expected), kErrorSuccess);
    // CollectionOf reduces caps to report-id lists, so only input and output ids are compared.
    EXPECT_EQ(testing::CollectionOf(caps).inputs, testing::CollectionOf(expected).inputs);
    EXPECT_EQ(testing::CollectionOf(caps).outputs, testing::CollectionOf(expected).outputs);
  }
}

// The device layer's display hub class over the Linux host: its exchanges reach the model.
TEST_F(LinuxHidrawTest, DisplayHubExchangesReachTheModel) {
  device::DeviceInfo info;
  info.vid = kCorvalenVendorId;
  info.pid = kDisplayHubProductId;
  info.path = collections_.at(1).path;
  info.id = info.path;
  AudioDevice audio(info);
  ASSERT_EQ(audio.Open(), 0);
  std::string version;
  ASSERT_EQ(audio.GetVersion(&version), 0);
  EXPECT_FALSE(version.empty());
  device::Configuration configuration;
  configuration.micPods = 2;
  configuration.displayHubs = 1;
  ASSERT_EQ(audio.WriteConfigurationData(configuration), 0);
  // The written configuration must arrive in the model as exactly the bytes ToBytes produces.
  EXPECT_EQ(model_.displayHub().Configuration(), configuration.ToBytes());
  device::Configuration read;
  ASSERT_EQ(audio.ReadConfigurationData(&read), 0);
  EXPECT_EQ(read, configuration);
}

TEST_F(LinuxHidrawTest, TimedReadTakesTheCollectionsReportsAndTimesOut) {
  std::unique_ptr<HidHandle> handle;
  ASSERT_EQ(host_->OpenHid(collections_.at(0).path, &handle), kErrorSuccess);
  Bytes report;
  // No report has been sent yet, so a 30 ms wait ends in kErrorSemTimeout rather than failing.
  EXPECT_EQ(handle->ReadInputReport(&report, std::chrono::milliseconds(30)), kErrorSemTimeout);
  // SendState makes the model push an input report. Its byte 0 is the report id 0x71 and byte 2
  // the state 2.
  model_.displayHub().SendState(2);
  ASSERT_EQ(handle->ReadInputReport(&report, std::chrono::milliseconds(500)), kErrorSuccess);
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[0], 0x71);
  EXPECT_EQ(report[2], 2);
}

TEST_F(LinuxHidrawTest, DeviceRemovedDuringAReadFailsAsNotConnected) {
  std::unique_ptr<HidHandle> handle;
  ASSERT_EQ(host_->OpenHid(collections_.at(0).path, &handle), kErrorSuccess);
  std::uint32_t result = kErrorSuccess;
  // The promise hands over the reader's thread id, so that AwaitAsleep can confirm the read is
  // blocked before the device goes away.
  std::promise<pid_t> reading;
  std::thread reader([&] {
    reading.set_value(corvkest::testing::ThisThread());
    Bytes report;
    result = handle->ReadInputReport(&report, std::chrono::seconds(30));
  });
  // The removal comes while the read waits for a report.
  EXPECT_TRUE(corvkest::testing::AwaitAsleep({reading.get_future().get()}));
  // The responder is marked gone before the umockdev device is removed.
  responder_->gone = true;
  bed_.Remove({device_});
  // Joining before checking result also orders the reader's write before this thread's read.
  reader.join();
  EXPECT_EQ(result, kErrorDeviceNotConnected);
  // A 64-byte buffer led by report id 0x19. Once the device is gone, both directions fail the same
  // way.
  Bytes input(64, 0);
  input[0] = 0x19;
  EXPECT_EQ(handle->GetInputReport(&input), kErrorDeviceNotConnected);
  EXPECT_EQ(handle->SetOutputReport(input), kErrorDeviceNotConnected);
  std::unique_ptr<HidHandle> again;
  // After removal the path no longer resolves, so a fresh open fails as file-not-found rather than
  // not-connected.
  EXPECT_EQ(host_->OpenHid(collections_.at(0).path, &again), kErrorFileNotFound);
}

// An input report comes as long as the device gave it, as on the other hosts: the device layer
// judges its length.
TEST_F(LinuxHidrawTest, InputReportComesAsLongAsTheDeviceGaveIt) {
  // The first collection gets a ThreeByteReports endpoint, and the responder's handle for it is
  // reopened so that answers come from that endpoint.
  const sim::NodeSpec hub = model_.PartSpec(sim::RoomPartId::DisplayHub, nullptr);
  const std::string first = hub.children.at(0).children.at(0).interfaces.at(0).path;
  ASSERT_TRUE(bus_->AttachEndpoint(first, std::make_shared<testing::ThreeByteReports>()));
  {
    // The lock is taken because umockdev's thread reads responder_->collections while answering.
    std::lock_guard<std::mutex> lock(responder_->mutex);  // its answers run on umockdev's thread
    ASSERT_EQ(bus_->OpenHid(first, &responder_->collections.at(0)), kErrorSuccess);
  }
  const std::uint8_t id = responder_->shapes.at(0).inputs.at(0);
  std::unique_ptr<HidHandle> handle;
  ASSERT_EQ(host_->OpenHid(collections_.at(0).path, &handle), kErrorSuccess);
  // The 8-byte buffer is filled with 0xAA behind the id. The result shrinks to the three bytes the
  // endpoint gave, {id, 1, 2}.
  Bytes report(8, 0xAA);
  report[0] = id;
  ASSERT_EQ(handle->GetInputReport(&report), kErrorSuccess);
  EXPECT_EQ(report, (Bytes{id, 1, 2}));
}

// Opening and closing, and listing the tree, leave no descriptor behind.
TEST_F(LinuxHidrawTest, NoDescriptorLeftAfterManyOpens) {
  // Counts entries in /proc/self/fd. The iterator's own descriptor is open during every count, so
  // the comparison is unaffected.
  const auto openFiles = [] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  const std::size_t before = openFiles();
  // Each round lists and opens once, and the handle is destroyed at the end of the round.
  for (int i = 0; i < 300; ++i) {
    std::vector<InterfaceEntry> entries;
    ASSERT_TRUE(host_->ListInterfaces(kHidClass, &entries));
    std::unique_ptr<HidHandle> handle;
    ASSERT_EQ(host_->OpenHid(entries.at(0).path, &handle), kErrorSuccess);
  }
  // The mock's server end of each node lives in this process too and closes a moment after the
  // client end: give it a bounded while.
  for (int wait = 0; wait < 100 && openFiles() > before; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // LE rather than EQ, so descriptors that another part of the process closes meanwhile do not
  // fail the test.
  EXPECT_LE(openFiles(), before);
}

}  // namespace
}  // namespace corvkest::platform::usb::linuxhost
