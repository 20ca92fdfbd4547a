/*
 * Drives LinuxHost's video handle against a room system's camera model on a simulated bus. The
 * fixture opens the model's capture interface twice: the responder forwards video-node queries
 * through one, and the tests read the model directly through the other. It records each topology
 * node's property sets, builds the USB descriptors from them and registers a umockdev device with
 * control and streaming interfaces and a video node. It then opens the one capture interface
 * LinuxHost lists. Tests compare the topology, read and write controls, and check the results
 * after removal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/hardware_ids.h"
#include "platform/usb/host.h"
#include "platform/usb/linux/linux_host.h"
#include "sim/room_system_model.h"
#include "testing/umockdev_bed.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

using testing::UmockdevBed;

// A room system's camera model on the simulated bus, seen by the Linux host through a video
// node whose control queries go to the model's capture interface.
class LinuxVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model_.Plug());
    const sim::NodeSpec camera = model_.PartSpec(sim::RoomPartId::Camera, nullptr);
    capturePath_ = camera.children.at(0).interfaces.at(0).path;
    responder_ = std::make_shared<testing::VideoResponder>();
    // This handle serves the responder, while model_capture_ gives the tests their own view of the
    // model.
    ASSERT_EQ(bus_->OpenKs(capturePath_, &responder_->capture), kErrorSuccess);
    ASSERT_EQ(bus_->OpenKs(capturePath_, &model_capture_), kErrorSuccess);
    std::uint32_t count = 0;
    ASSERT_EQ(responder_->capture->GetTopologyNodeCount(&count), kErrorSuccess);
    for (std::uint32_t n = 0; n < count; ++n) {
      std::vector<Guid> sets;
      ASSERT_EQ(responder_->capture->GetNodePropertySets(n, &sets), kErrorSuccess);
      responder_->nodes.push_back(sets);
    }
    UmockdevBed::Usb usb;
    usb.pid = kCameraProductId;
    usb.serial = "RS01-CAM";
    usb.product = "Marlo Camera";
    usb.interfaces = 2;
    device_ = bed_.AddUsb("", "1-2", usb);
    // The descriptors are generated from the recorded nodes, so the host's topology derives from
    // the model's.
    bed_.SetBinary(device_, "descriptors", testing::CameraDescriptors(responder_->nodes));
    // Interface 0 (class 0x0E, subclass 0x01) is video control and carries the video node.
    // Interface 1 (subclass 0x02) is streaming.
    const std::string control = bed_.AddInterface(device_, 0, 0x0E, 0x01);
    bed_.AddInterface(device_, 1, 0x0E, 0x02);
    bed_.AttachVideo(bed_.AddVideo(control, 0), responder_);
    std::vector<InterfaceEntry> capture;
    ASSERT_TRUE(host_.ListInterfaces(kCaptureClass, &capture));
    ASSERT_EQ(capture.size(), 1u);
    ASSERT_EQ(host_.OpenKs(capture[0].path, &handle_), kErrorSuccess);
  }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  sim::RoomSystemModel model_{*bus_, "RS01"};
  std::string capturePath_;
  std::unique_ptr<KsHandle> model_capture_;
  UmockdevBed bed_;
  std::shared_ptr<testing::VideoResponder> responder_;
  std::string device_;
  LinuxHost host_;
  std::unique_ptr<KsHandle> handle_;
};

TEST_F(LinuxVideoTest, NodesAndExtensionUnitsMirrorTheCamera) {
  std::uint32_t count = 0;
  ASSERT_EQ(handle_->GetTopologyNodeCount(&count), kErrorSuccess);
  ASSERT_EQ(count, responder_->nodes.size());
  for (std::uint32_t n = 0; n < count; ++n) {
    std::vector<Guid> sets;
    ASSERT_EQ(handle_->GetNodePropertySets(n, &sets), kErrorSuccess);
    const std::vector<Guid>& expected = responder_->nodes[n];
    // Each node exposes no set or exactly one, the model's first.
    ASSERT_EQ(sets.size(), expected.empty() ? 0u : 1u) << n;
    if (!sets.empty()) {
      EXPECT_EQ(sets[0], expected[0]) << n;
    }
  }
}

TEST_F(LinuxVideoTest, ControlsReadAndWriteThroughTheDriverQuery) {
  // Every readable control of every unit reads as the model answers it.
  std::size_t read = 0;
  for (std::uint32_t n = 0; n < responder_->nodes.size(); ++n) {
    if (responder_->nodes[n].empty()) continue;
    const Guid unit = responder_->nodes[n][0];
    // Selectors 1 to 20 are probed. A control counts only if the model reports kErrorMoreData for
    // its size and then reads successfully.
    for (std::uint32_t selector = 1; selector <= 20; ++selector) {
      Bytes expected, got;
      std::uint32_t size = 0;
      if (model_capture_->GetControlSize(unit, selector, n, &size) != kErrorMoreData) continue;
      expected.resize(size);
      if (model_capture_->GetControl(unit, selector, n, &expected) != kErrorSuccess) continue;
      size = 0;
      EXPECT_EQ(handle_->GetControlSize(unit, selector, n, &size), kErrorMoreData);
      EXPECT_EQ(size, expected.size());
      ASSERT_EQ(handle_->GetControl(unit, selector, n, &got), kErrorSuccess);
      EXPECT_EQ(got, expected) << n << "/" << selector;
      ++read;
    }
  }
  // At least one control must have been compared, or the loop proved nothing.
  ASSERT_GT(read, 0u);
  read = 0;
  // A write reaches the camera: the EEPROM unit's one-byte mode control (selector 10).
  for (std::uint32_t n = 0; n < responder_->nodes.size(); ++n) {
    if (responder_->nodes[n].empty() ||
        FormatGuid(responder_->nodes[n][0]) != kCameraEepromXuGuid) {
      continue;
    }
    // Writing 1 and then 0 shows that each write landed, whatever the mode was before.
    for (std::uint8_t mode : {1, 0}) {
      ASSERT_EQ(handle_->SetControl(responder_->nodes[n][0], 10, n, {mode}), kErrorSuccess);
      // The 0xFF prefill keeps an untouched buffer from passing as mode 0 or 1.
      Bytes now(1, 0xFF);
      ASSERT_EQ(model_capture_->GetControl(responder_->nodes[n][0], 10, n, &now), kErrorSuccess);
      EXPECT_EQ(now, Bytes{mode});
    }
    ++read;
  }
  // Exactly one node carries the EEPROM extension unit.
  EXPECT_EQ(read, 1u);
  // A unit the node does not carry is not found; an empty write is refused.
  const Guid other{0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
  Bytes data;
  EXPECT_EQ(handle_->GetControl(other, 1, 0, &data), kErrorSetNotFound);
  // If the last node has no unit, the other GUID is written and must be unknown. Otherwise an
  // empty write to its unit is refused as an invalid parameter.
  EXPECT_EQ(handle_->SetControl(responder_->nodes.back().empty() ? other : responder_->nodes.back()[0],
                                1, static_cast<std::uint32_t>(responder_->nodes.size() - 1), {}),
            responder_->nodes.back().empty() ? kErrorSetNotFound : kErrorInvalidParameter);
}

TEST_F(LinuxVideoTest, RemovedCameraFailsAsNotConnected) {
  responder_->gone = true;
  bed_.Remove({device_});
  std::uint32_t count = 0;
  // After removal, even the topology count fails as not connected.
  EXPECT_EQ(handle_->GetTopologyNodeCount(&count), kErrorDeviceNotConnected);
  Bytes data;
  for (std::uint32_t n = 0; n < responder_->nodes.size(); ++n) {
    if (responder_->nodes[n].empty()) continue;
    EXPECT_EQ(handle_->GetControl(responder_->nodes[n][0], 1, n, &data), kErrorDeviceNotConnected);
  }
}

}  // namespace
}  // namespace corvkest::platform::usb::linuxhost
