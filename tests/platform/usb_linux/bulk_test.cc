/*
 * Tests the Linux USB host against a simulated table hub. SetUp plugs a room system model into a
 * SimBus and opens the hub's bulk function. It then publishes the function as a umockdev device
 * node whose transfers a UsbResponder forwards to that function. LinuxHost is installed as the
 * global host, so direct BulkHandle calls and TableHubDevice both reach the model through libusb.
 * TearDown clears the host and the sleeper again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/table_hub_device.h"
#include "devices/utilities.h"
#include "platform/usb/host.h"
#include "platform/usb/linux/linux_host.h"
#include "sim/room_system_model.h"
#include "testing/umockdev_bed.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

using testing::UmockdevBed;

// A room system's table hub model on the simulated bus, reached by the Linux host through libusb
// on a USB device node whose transfers go to the model's bulk function.
class LinuxBulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sleeps requested through the test sleeper return at once.
    SetSleeperForTesting([](std::chrono::milliseconds) {});
    sim::RoomSystemOptions options;
    options.tableHub.version = "1.2.345";
    model_ = std::make_unique<sim::RoomSystemModel>(*bus_, "RS01", options);
    ASSERT_TRUE(model_->Plug());
    const sim::NodeSpec hub = model_->PartSpec(sim::RoomPartId::TableHub, nullptr);
    responder_ = std::make_shared<testing::UsbResponder>();
    // Interface 1 of the hub spec is its bulk function, and the responder relays the node's
    // transfers there.
    ASSERT_EQ(bus_->OpenBulk(hub.interfaces.at(1).path, &responder_->bulk), kErrorSuccess);
    UmockdevBed::Usb usb;
    usb.pid = kTableHubProductId;
    usb.serial = "RS01-TH";
    usb.product = "Marlo Table Hub";
    usb.hub = true;
    // The emulated node advertises the pipes the model reports, and pipes_ keeps them for
    // comparison.
    ASSERT_EQ(responder_->bulk->QueryPipes(&usb.pipes), kErrorSuccess);
    pipes_ = usb.pipes;
    device_ = bed_.AddUsb("", "1-2", usb);
    bed_.AttachUsb(bed_.UsbNode(device_), responder_);
    SetHost(host_);
    info_.vid = kCorvalenVendorId;
    info_.pid = kTableHubProductId;
    // The path is lowercased and doubles as the id.
    info_.path = common::ToLower(hub.interfaces.at(1).path);
    info_.id = info_.path;
  }
  void TearDown() override {
    SetHost(nullptr);
    SetSleeperForTesting(nullptr);
  }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  std::unique_ptr<sim::RoomSystemModel> model_;
  UmockdevBed bed_;
  std::shared_ptr<testing::UsbResponder> responder_;
  std::vector<PipeInfo> pipes_;
  std::string device_;
  std::shared_ptr<LinuxHost> host_ = std::make_shared<LinuxHost>();
  device::DeviceInfo info_;
};

TEST_F(LinuxBulkTest, PipesAndDescriptorComeFromTheDevice) {
  std::unique_ptr<BulkHandle> handle;
  ASSERT_EQ(host_->OpenBulk(info_.path, &handle), kErrorSuccess);
  Bytes descriptor;
  ASSERT_EQ(handle->GetDeviceDescriptor(&descriptor), kErrorSuccess);
  ASSERT_EQ(descriptor.size(), 18u);
  // Bytes 8 to 11 of a standard device descriptor hold idVendor and idProduct, little-endian.
  EXPECT_EQ(descriptor[8] | descriptor[9] << 8, kCorvalenVendorId);
  EXPECT_EQ(descriptor[10] | descriptor[11] << 8, kTableHubProductId);
  std::vector<PipeInfo> pipes;
  ASSERT_EQ(handle->QueryPipes(&pipes), kErrorSuccess);
  ASSERT_EQ(pipes.size(), pipes_.size());
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    EXPECT_EQ(pipes[i].id, pipes_[i].id);
    EXPECT_EQ(pipes[i].type, pipes_[i].type);
    EXPECT_EQ(pipes[i].maxPacketSize, pipes_[i].maxPacketSize);
  }
}

// The device layer's table hub over libusb: the handshake and a version exchange.
TEST_F(LinuxBulkTest, TableHubHandshakeAndVersionReachTheModel) {
  TableHubDevice device(info_);
  ASSERT_EQ(device.Open(), result::kOk);
  std::string version;
  ASSERT_EQ(device.GetVersion(&version), result::kOk);
  EXPECT_EQ(version, "1.2.345");
}

TEST_F(LinuxBulkTest, ReadWithNothingToReadTimesOutAndRemovalFailsAsNotConnected) {
  std::unique_ptr<BulkHandle> handle;
  ASSERT_EQ(host_->OpenBulk(info_.path, &handle), kErrorSuccess);
  std::uint8_t in = 0;
  for (const PipeInfo& p : pipes_) {
    // Bit 0x80 of an endpoint address marks an IN endpoint, and the last one found is used.
    if ((p.id & 0x80) != 0) in = p.id;
  }
  Bytes data(64, 0);
  std::uint32_t transferred = 0;
  // With nothing queued, the read waits out its 50 ms and reports a timeout with zero bytes moved.
  EXPECT_EQ(handle->ReadPipe(in, &data, &transferred, std::chrono::milliseconds(50)),
            kErrorSemTimeout);
  EXPECT_EQ(transferred, 0u);
  // Marks the responder gone and removes the node, so later calls report the device as not
  // connected rather than timing out.
  responder_->gone = true;
  bed_.Remove({device_});
  EXPECT_EQ(handle->ReadPipe(in, &data, &transferred, std::chrono::milliseconds(50)),
            kErrorDeviceNotConnected);
  Bytes descriptor;
  EXPECT_EQ(handle->GetDeviceDescriptor(&descriptor), kErrorDeviceNotConnected);
}

}  // namespace
}  // namespace corvkest::platform::usb::linuxhost
