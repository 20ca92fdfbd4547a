/*
 * Exercises the device tree lookups against a simulated USB bus. It covers reading vendor and
 * product ids out of paths, listing the maker's interfaces by class, walking children and
 * ancestors, presence and grouping checks, and searching package folders for files. The fixture
 * installs a shared SimBus as the platform host and a sleeper that records waits, then plugs a
 * room system and a standalone camera under the root hub. TearDown clears both hooks so no later
 * test inherits them. Retry timing is checked through the recorded milliseconds, so no test really
 * sleeps.
 */
#include "devices/device_tree.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/text.h"
#include "devices/hardware_ids.h"
#include "devices/utilities.h"
#include "sim/fixtures.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using device::DeviceInfo;

// ParseVidPid accepts interface paths with # separators and instance ids with backslashes, in
// either case. It returns true only for the maker's vendor id, yet a foreign vendor still has both
// ids written out. KS and ROOT prefixes leave both outputs untouched. A text ending after the
// vendor id keeps the vendor id and leaves the product id at 0.
TEST(ParseVidPidTest, Table) {
  struct Case {
    const char* text;
    bool result;
    std::uint16_t vid;
    std::uint16_t pid;
  };
  const Case cases[] = {
      {"\\\\?\\USB#VID_FC6B&PID_0A41#RS01#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", true, 0xFC6B,
       0x0A41},
      {"USB\\VID_FC6B&PID_0E31\\RS01-TH", true, 0xFC6B, 0x0E31},
      {"\\\\?\\hid#vid_fc6b&pid_0d21&mi_03&col01#9&1&0&0000#{4d1e55b2}", true, 0xFC6B, 0x0D21},
      {"HID\\VID_FC6B&PID_0C11&MI_04\\9&2&0&0000", true, 0xFC6B, 0x0C11},
      {"\\\\?\\usb#vid_1234&pid_5678#x#{a5dcbf10}", false, 0x1234, 0x5678},  // foreign: read
      {"USB\\ROOT_HUB30\\4&1C9E3D2A&0&0", false, 0, 0},
      {"\\\\?\\usb#root_hub30#4&1c9e3d2a&0&0#{f18a0e88}", false, 0, 0},
      {"KS\\VID_FC6B&PID_0C11\\1", false, 0, 0},    // two-letter bus name
      {"ROOT\\VID_FC6B&PID_0C11\\1", false, 0, 0},  // four-letter bus name
      {"USB\\VID_FC6B", false, 0xFC6B, 0},          // no product id
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at 0, so each row also shows which ids the parser wrote before returning
    // false.
    std::uint16_t vid = 0, pid = 0;
    EXPECT_EQ(ParseVidPid(c.text, &vid, &pid), c.result) << c.text;
    EXPECT_EQ(vid, c.vid) << c.text;
    EXPECT_EQ(pid, c.pid) << c.text;
  }
}

class DeviceTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usb::SetHost(bus_);
    // Waits are recorded in milliseconds instead of paused, so retry tests finish at once and can
    // compare the exact sequence.
    SetSleeperForTesting([this](std::chrono::milliseconds ms) { waits_.push_back(ms.count()); });
    // Plug returns the node handle that later tests pass to Unplug to remove the whole room
    // system.
    room_ = bus_->Plug(bus_->RootHub(), sim::RoomSystemSpec("RS01"));
    camera_ = bus_->Plug(bus_->RootHub(), sim::StandaloneCameraSpec("CAM1"));
  }
  void TearDown() override {
    SetSleeperForTesting(nullptr);
    usb::SetHost(nullptr);
  }
  // The maker's listed interface whose path contains needle.
  DeviceInfo Listed(const std::string& needle) {
    // The maker-only listing is searched and the first path containing the fragment wins, so
    // callers pass fragments with separators such as "#rs01#" to pick a single interface.
    std::vector<DeviceInfo> all;
    EnumerateDevices(&all, true);
    for (const DeviceInfo& d : all) {
      if (d.path.find(needle) != std::string::npos) return d;
    }
    // On no match the test is marked failed but carries on with an empty record.
    ADD_FAILURE() << needle;
    return {};
  }
  // Reduces records to instance ids so two lookups can be compared in order without comparing node
  // handles.
  static std::vector<std::string> Ids(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> ids;
    for (const DeviceInfo& d : devices)
      ids.push_back(d.instanceId);
    return ids;
  }

  std::shared_ptr<sim::SimBus> bus_ = std::make_shared<sim::SimBus>();
  usb::DevNode room_ = 0;
  usb::DevNode camera_ = 0;
  std::vector<long> waits_;
};

// Checks the fields every listed record shares, then the order of classes and which nodes are left
// out.
TEST_F(DeviceTreeTest, EnumeratesClassesInOrder) {
  std::vector<DeviceInfo> all;
  ASSERT_TRUE(EnumerateDevices(&all, true));
  std::vector<std::string> summary;
  for (const DeviceInfo& d : all) {
    EXPECT_EQ(d.vid, kCorvalenVendorId);
    EXPECT_EQ(d.id, d.path);
    EXPECT_EQ(d.path, common::ToLower(d.path));
    EXPECT_EQ(d.instanceId, common::ToLower(d.instanceId));
    EXPECT_NE(d.devInst, 0u);
    // Keeps the instance id up to the backslash after its bus prefix, so
    // usb\vid_fc6b&pid_0a41\rs01 becomes usb\vid_fc6b&pid_0a41. Starting the search at 5 skips the
    // backslash right after usb or hid.
    summary.push_back(d.instanceId.substr(0, d.instanceId.find("\\", 5)) +
                      (d.path.find("{f18a") != std::string::npos ? " hub" : ""));
  }
  // Hubs, then USB devices, then capture, then HID; the room system's second hub (its partner id
  // sits above it) is left out under both of its classes.
  const std::vector<std::string> expected = {"usb\\vid_fc6b&pid_0a41 hub",
                                             "usb\\vid_fc6b&pid_0e31 hub",
                                             "usb\\vid_fc6b&pid_0b51 hub",
                                             "usb\\vid_fc6b&pid_0e31",
                                             "usb\\vid_fc6b&pid_0d21",
                                             "usb\\vid_fc6b&pid_0c11",
                                             "usb\\vid_fc6b&pid_0b51",
                                             "usb\\vid_fc6b&pid_0c11",
                                             "usb\\vid_fc6b&pid_0c11&mi_00",
                                             "usb\\vid_fc6b&pid_0c11&mi_00",
                                             "hid\\vid_fc6b&pid_0d21&mi_03&col01",
                                             "hid\\vid_fc6b&pid_0d21&mi_03&col02",
                                             "hid\\vid_fc6b&pid_0d21&mi_03&col03",
                                             "hid\\vid_fc6b&pid_0c11&mi_04",
                                             "hid\\vid_fc6b&pid_0c11&mi_04"};
  EXPECT_EQ(summary, expected);

  std::vector<DeviceInfo> everything;
  ASSERT_TRUE(EnumerateDevices(&everything, false));
  // Without the maker filter only one more record appears, and it comes first with vid 0.
  EXPECT_EQ(everything.size(), all.size() + 1);  // the root hub, its ids left at 0
  EXPECT_EQ(everything.front().vid, 0);
  // A null output vector makes enumeration fail.
  EXPECT_FALSE(EnumerateDevices(nullptr, true));
}

// In both orders of the two partner product ids, only the upper hub is listed. The lower one,
// which also repeats its path, adds nothing.
TEST_F(DeviceTreeTest, SkipsPartnerKeysBothWaysAndDuplicates) {
  for (const auto& [upper, lower] : {std::pair{kMarloSystemProductId, kMarloSystemAltProductId},
                                     std::pair{kMarloSystemAltProductId, kMarloSystemProductId}}) {
    sim::SimBus bus;
    // The stack bus is wrapped with a deleter that does nothing, so the host never deletes it. The
    // host is cleared at the end of each loop, before the bus goes out of scope.
    usb::SetHost(std::shared_ptr<usb::Host>(&bus, [](usb::Host*) {}));
    char upperId[64], lowerId[64];
    // %04X gives the four upper-case hex digits the instance ids use elsewhere.
    std::snprintf(upperId, sizeof upperId, "USB\\VID_FC6B&PID_%04X\\K", upper);
    std::snprintf(lowerId, sizeof lowerId, "USB\\VID_FC6B&PID_%04X\\K-2", lower);
    sim::NodeSpec top{
        upperId,
        "hub",
        {{usb::kUsbHubClass, sim::InterfacePath(upperId, usb::kUsbHubClass), nullptr}},
        {}};
    // The lower hub shows one path twice: it is listed once.
    const std::string lowerPath = sim::InterfacePath(lowerId, usb::kUsbDeviceClass);
    top.children.push_back(
        {lowerId,
         "hub",
         {{usb::kUsbDeviceClass, lowerPath, nullptr}, {usb::kUsbDeviceClass, lowerPath, nullptr}},
         {}});
    ASSERT_NE(bus.Plug(bus.RootHub(), top), 0u);
    std::vector<DeviceInfo> all;
    EnumerateDevices(&all, true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].pid, upper);
    usb::SetHost(nullptr);
  }
}

// GetChildren returns one record per node under the key device, in tree order. Each record carries
// the key's path, id and instance id as its parent fields.
TEST_F(DeviceTreeTest, ChildrenAreOnePerNodeBelowTheDevice) {
  const DeviceInfo key = Listed("pid_0a41#rs01#");
  std::vector<DeviceInfo> children;
  ASSERT_TRUE(GetChildren(key, &children));
  const std::vector<std::string> expected = {
      "usb\\vid_fc6b&pid_0e31\\rs01-th",    "usb\\vid_fc6b&pid_0d21\\rs01-dh",
      "hid\\vid_fc6b&pid_0d21&mi_03&col01", "hid\\vid_fc6b&pid_0d21&mi_03&col02",
      "hid\\vid_fc6b&pid_0d21&mi_03&col03", "usb\\vid_fc6b&pid_0c11\\rs01-cam",
      "usb\\vid_fc6b&pid_0c11&mi_00",       "hid\\vid_fc6b&pid_0c11&mi_04"};
  ASSERT_EQ(children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // rfind(prefix, 0) == 0 is a prefix test, since the full instance ids carry more after the
    // part compared.
    EXPECT_EQ(children[i].instanceId.rfind(expected[i], 0), 0u) << children[i].instanceId;
    EXPECT_EQ(children[i].parentPath, key.path);
    EXPECT_EQ(children[i].parentId, key.id);
    EXPECT_EQ(children[i].parentInstanceId, key.instanceId);
  }
  EXPECT_NE(children[0].path.find("{f18a0e88"), std::string::npos);  // the hub interface path

  // A notification's record (no node, no instance id) is looked up by its path.
  DeviceInfo notified;
  notified.path = notified.id = key.path;
  std::vector<DeviceInfo> again;
  ASSERT_TRUE(GetChildren(notified, &again));
  EXPECT_EQ(Ids(again), Ids(children));

  // Once the room system is unplugged the path no longer resolves, so both walks return false
  // rather than empty lists.
  bus_->Unplug(room_);
  std::vector<DeviceInfo> none;
  EXPECT_FALSE(GetChildren(notified, &none));
  EXPECT_FALSE(GetAncestorDevices(notified, &none));
}

TEST_F(DeviceTreeTest, AncestorsNearestFirstAndTreeTests) {
  const DeviceInfo capture = Listed("pid_0c11&mi_00#8&");
  std::vector<DeviceInfo> ancestors;
  // Ancestors come nearest first and end at the root hub.
  ASSERT_TRUE(GetAncestorDevices(Listed("rs01-cam"), &ancestors));
  ASSERT_EQ(ancestors.size(), 2u);  // the key device, then the root hub
  EXPECT_EQ(ancestors[0].instanceId, "usb\\vid_fc6b&pid_0a41\\rs01");
  EXPECT_EQ(ancestors[1].instanceId, "usb\\root_hub30\\4&1c9e3d2a&0&0");

  std::vector<DeviceInfo> captureAncestors;
  DeviceInfo byPath;
  byPath.path = capture.path;
  ASSERT_TRUE(GetAncestorDevices(byPath, &captureAncestors));
  // Looked up by path alone, the capture interface finds its own composite parent before the key
  // device.
  EXPECT_EQ(captureAncestors.size(), 3u);  // camera composite, key device, root hub

  // Both checks walk upward from the capture node: one by product id, the other by instance id in
  // any case. An empty id never matches.
  EXPECT_TRUE(HasAncestorWithPid(kMarloSystemProductId, capture.devInst));
  EXPECT_FALSE(HasAncestorWithPid(kTamrockSystemProductId1, capture.devInst));
  EXPECT_TRUE(IsDescendantOf("USB\\VID_FC6B&PID_0C11\\RS01-CAM", capture.devInst));
  EXPECT_FALSE(IsDescendantOf("usb\\vid_fc6b&pid_0c11\\cam1-v", capture.devInst));
  EXPECT_FALSE(IsDescendantOf("", capture.devInst));

  // A failing status or parent query ends the walk quietly.
  bus_->SetFault(sim::Fault::Parent, "USB\\VID_FC6B&PID_0C11\\RS01-CAM", true);
  std::vector<DeviceInfo> cut;
  ASSERT_TRUE(GetAncestorDevices(capture, &cut));
  EXPECT_EQ(cut.size(), 1u);
  EXPECT_FALSE(HasAncestorWithPid(kMarloSystemProductId, capture.devInst));
}

// An unknown path fails each retry call. Children lookups record two 500 ms waits and ancestor
// lookups two 250 ms waits, while lookups that succeed at once record none.
TEST_F(DeviceTreeTest, RetriesWaitAfterEachFailedAttempt) {
  DeviceInfo gone;
  gone.path = "\\\\?\\usb#vid_fc6b&pid_0c11#nothing#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  std::vector<DeviceInfo> out;
  EXPECT_FALSE(GetChildrenWithRetry(gone, &out));
  EXPECT_EQ(waits_, (std::vector<long>{500, 500}));
  waits_.clear();
  EXPECT_FALSE(GetAncestorsWithRetry(gone, &out));
  EXPECT_EQ(waits_, (std::vector<long>{250, 250}));
  waits_.clear();
  EXPECT_TRUE(GetChildrenWithRetry(Listed("pid_0b51#cam1#"), &out));
  EXPECT_TRUE(GetAncestorsWithRetry(Listed("cam1-v"), &out));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(DeviceTreeTest, GroupingRules) {
  std::vector<DeviceInfo> all;
  EnumerateDevices(&all, false);
  DeviceInfo second;
  for (const DeviceInfo& d : all) {
    if (d.pid == kMarloSystemAltProductId) second = d;
  }
  // Even the full listing never yields the alternate product id, so the record is still default
  // and is built by hand below.
  EXPECT_EQ(second.pid, 0);  // not listed: rebuild its record from the tree
  const usb::DevNode node = bus_->FindNode("USB\\VID_FC6B&PID_0A42\\RS01-B");
  // Fills the record from vid, pid, tree node and a hub interface path, leaving the remaining
  // strings empty.
  FillDeviceInfo(&second, kCorvalenVendorId, kMarloSystemAltProductId, node,
                 sim::InterfacePath("USB\\VID_FC6B&PID_0A42\\RS01-B", usb::kUsbHubClass), "", "",
                 "");
  // True for the alternate-id hub that sits under the key device, false for the key device itself.
  EXPECT_TRUE(HasPartnerAncestor(second));
  EXPECT_FALSE(HasPartnerAncestor(Listed("pid_0a41#rs01#")));

  std::vector<DeviceInfo> children;
  // With no companion hub plugged, nothing is added.
  AddCompanionChildren(&children);
  EXPECT_TRUE(children.empty());
  const std::string companion = "USB\\VID_FC6B&PID_0A43\\RS01-C";
  sim::NodeSpec spec{
      companion,
      "hub",
      {{usb::kUsbHubClass, sim::InterfacePath(companion, usb::kUsbHubClass), nullptr}},
      {}};
  // The companion hub gets the standalone camera's first child, whose three nodes are then picked
  // up.
  spec.children.push_back(sim::StandaloneCameraSpec("X9").children.front());
  bus_->Plug(bus_->RootHub(), spec);
  AddCompanionChildren(&children);
  EXPECT_EQ(children.size(), 3u);  // camera composite, capture, camera HID
}

TEST_F(DeviceTreeTest, IsDevicePresent) {
  const DeviceInfo capture = Listed("pid_0c11&mi_00#8&");
  const DeviceInfo tableHub = Listed("pid_0e31#rs01-th#{f18a");
  DeviceInfo displayHub = Listed("pid_0d21#rs01-dh#");  // its USB device interface
  EXPECT_TRUE(IsDevicePresent(DeviceType::Video, capture));
  EXPECT_TRUE(IsDevicePresent(DeviceType::TableHub, tableHub));
  EXPECT_TRUE(IsDevicePresent(DeviceType::Audio, displayHub));  // found in the USB device class
  DeviceInfo foreign = capture;
  // Changing only the vendor id makes the device absent, so presence checks the vendor as well.
  foreign.vid = 0x1234;
  EXPECT_FALSE(IsDevicePresent(DeviceType::Video, foreign));
  // Unplugging the room system removes both the capture and the display hub.
  bus_->Unplug(room_);
  EXPECT_FALSE(IsDevicePresent(DeviceType::Video, capture));
  EXPECT_FALSE(IsDevicePresent(DeviceType::Audio, displayHub));
}

// FindFileInFolder searches subfolders and matches names regardless of case, returning the path as
// spelled on disk. An empty root or name fails. ListFilesRecursive on a missing folder succeeds
// and lists nothing.
TEST(PackageFilesTest, FindFileInFolder) {
  testing::TempFolder folder;
  const std::string root = folder.path();
  // mkdir -p builds the nested folders in one shell call; a nonzero status stops the test.
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/a/b' '" + root + "/c'").c_str()), 0);
  std::ofstream(root + "/a/b/TableHub.BIN") << "x";
  std::ofstream(root + "/c/other.bin") << "y";
  std::string path;
  ASSERT_TRUE(FindFileInFolder(root, "tablehub.bin", &path));
  EXPECT_EQ(path, root + "/a/b/TableHub.BIN");
  EXPECT_FALSE(FindFileInFolder(root, "missing.bin", &path));
  EXPECT_FALSE(FindFileInFolder("", "other.bin", &path));
  EXPECT_FALSE(FindFileInFolder(root, "", &path));
  std::vector<std::pair<std::string, std::string>> files;
  EXPECT_TRUE(ListFilesRecursive(root + "/missing", &files));
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace corvkest
