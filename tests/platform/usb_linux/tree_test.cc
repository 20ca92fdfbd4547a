/*
 * Checks how LinuxHost presents a umockdev-built USB tree in Windows terms. It covers instance
 * ids, friendly names, interface class GUIDs and paths, and parent, child and sibling navigation.
 * It also covers node validity across a replug, refusal of bad report descriptors, and the order
 * of arrival and removal notifications. The last tests check access-denied reporting from
 * OpenDeviceNode and the choice of host from the environment and the daemon socket. Masked and
 * ClassNames turn results into comparable text, and Walk flattens the tree depth first into one
 * indented line per node.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/host.h"
#include "platform/usb/linux/linux_host.h"
#include "platform/usb/usbsim_client.h"
#include "testing/umockdev_bed.h"
#include "testing/usb_hosts.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

using testing::UmockdevBed;

// Masks the parent hash of child ids ("8&1A2B3C4D&0&0003" -> "8&#&0&0003").
std::string Masked(const std::string& text) {
  // Only an ampersand, exactly eight hex digits and another ampersand are replaced, so suffixes
  // such as "&0&0003" stay.
  static const std::regex hash("&[0-9a-fA-F]{8}&");
  return std::regex_replace(text, hash, "&#&");
}

std::string ClassNames(const std::vector<Guid>& classes) {
  std::string names;
  for (const Guid& g : classes) {
    // Names follow the order of the vector, which Walk fills in the fixed order hub, device,
    // capture, hid. Each name keeps a trailing space.
    names += g == kUsbHubClass      ? "hub "
             : g == kUsbDeviceClass ? "device "
             : g == kCaptureClass   ? "capture "
             : g == kHidClass       ? "hid "
                                    : "? ";
  }
  return names;
}

// Every node below the root hub, depth first: "instance id | name | classes".
std::vector<std::string> Walk(LinuxHost& host) {
  std::vector<InterfaceEntry> hubs;
  EXPECT_TRUE(host.ListInterfaces(kUsbHubClass, &hubs));
  std::map<DevNode, std::vector<Guid>> classes;
  // A node collects one GUID for each class list it appears in. A hub listed under both hub and
  // device classes renders as "hub device ".
  for (const Guid& g : {kUsbHubClass, kUsbDeviceClass, kCaptureClass, kHidClass}) {
    std::vector<InterfaceEntry> entries;
    EXPECT_TRUE(host.ListInterfaces(g, &entries));
    for (const InterfaceEntry& e : entries) classes[e.node].push_back(g);
  }
  std::vector<std::string> lines;
  // Held in a std::function so the lambda can call itself for each child.
  std::function<void(DevNode, int)> visit = [&](DevNode node, int depth) {
    std::string id, name;
    EXPECT_TRUE(host.InstanceId(node, &id));
    EXPECT_TRUE(host.FriendlyName(node, &name));
    lines.push_back(std::string(static_cast<std::size_t>(depth) * 2, ' ') + Masked(id) + " | " +
                    name + " | " + ClassNames(classes[node]));
    DevNode child = 0;
    // A node without a first child is a leaf, and its line is already written.
    if (!host.FirstChild(node, &child)) return;
    do {
      DevNode parent = 0;
      // Every child must name the node being visited as its parent, so the Parent and sibling
      // links agree.
      EXPECT_TRUE(host.Parent(child, &parent));
      EXPECT_EQ(parent, node);
      visit(child, depth + 1);
    } while (host.NextSibling(child, &child));
  };
  for (const InterfaceEntry& hub : hubs) {
    DevNode parent = 0;
    // A hub without a parent is a root hub, and only roots start a walk.
    if (!host.Parent(hub.node, &parent)) visit(hub.node, 0);  // the root hubs
  }
  return lines;
}

TEST(LinuxHostTree, PresentsTheProductsInTheirWindowsForms) {
  UmockdevBed bed;
  bed.AddRoomSystem("RS01", 2);
  bed.AddStandaloneCamera("TC07", 3);
  LinuxHost host;
  const std::vector<std::string> expected = {
      "USB\\VID_1D6B&PID_0002\\usb1 | EHCI Host Controller | hub device ",
      "  USB\\VID_FC6B&PID_0A41\\RS01 | Marlo Room System | hub device ",
      "    USB\\VID_FC6B&PID_0A42\\RS01-B | Generic USB Hub | hub device ",
      "      USB\\VID_FC6B&PID_0E31\\RS01-TH | Marlo Table Hub | hub device ",
      "      USB\\VID_FC6B&PID_0D21\\RS01-DH | Marlo Display Hub | device ",
      "        USB\\VID_FC6B&PID_0D21&MI_03\\8&#&0&0003 | USB Input Device | ",
      "          HID\\VID_FC6B&PID_0D21&MI_03&COL01\\9&#&0&0000 | HID-compliant vendor-defined "
      "device | hid ",
      "          HID\\VID_FC6B&PID_0D21&MI_03&COL02\\9&#&0&0001 | HID-compliant vendor-defined "
      "device | hid ",
      "          HID\\VID_FC6B&PID_0D21&MI_03&COL03\\9&#&0&0002 | HID-compliant vendor-defined "
      "device | hid ",
      "    USB\\VID_FC6B&PID_0C11\\RS01-CAM | Marlo Camera | device ",
      "      USB\\VID_FC6B&PID_0C11&MI_00\\8&#&0&0000 | Marlo Camera | capture ",
      "      USB\\VID_FC6B&PID_0C11&MI_04\\8&#&0&0004 | USB Input Device | ",
      "        HID\\VID_FC6B&PID_0C11&MI_04\\9&#&0&0000 | HID-compliant vendor-defined device | "
      "hid ",
      "  USB\\VID_FC6B&PID_0B51\\TC07 | Tamrock Camera Hub | hub device ",
      "    USB\\VID_FC6B&PID_0C11\\TC07-V | Tamrock Camera | device ",
      "      USB\\VID_FC6B&PID_0C11&MI_00\\8&#&0&0000 | Corvalen Tamrock Camera | capture ",
      "      USB\\VID_FC6B&PID_0C11&MI_04\\8&#&0&0004 | USB Input Device | ",
      "        HID\\VID_FC6B&PID_0C11&MI_04\\9&#&0&0000 | HID-compliant vendor-defined device | "
      "hid ",
  };
  // Indentation is two spaces per depth. The display hub shows as "device" only, and its MI_03
  // interface node has no class, with the three HID collections COL01 to COL03 below it.
  EXPECT_EQ(Walk(host), expected);

  // Interface paths are the lower-case instance ids with the class; capture ends in \global.
  std::vector<InterfaceEntry> hid, capture;
  ASSERT_TRUE(host.ListInterfaces(kHidClass, &hid));
  ASSERT_TRUE(host.ListInterfaces(kCaptureClass, &capture));
  // Five HID collections come from the display hub's three plus one per camera's MI_04. The two
  // capture interfaces come from the two cameras' MI_00.
  ASSERT_EQ(hid.size(), 5u);
  ASSERT_EQ(capture.size(), 2u);
  std::string id;
  ASSERT_TRUE(host.InstanceId(hid[0].node, &id));
  // The path equals WindowsInterfacePath applied to the node's instance id and class.
  EXPECT_EQ(hid[0].path, WindowsInterfacePath(id, kHidClass));
  EXPECT_EQ(Masked(hid[0].path),
            "\\\\?\\hid#vid_fc6b&pid_0d21&mi_03&col01#9&#&0&0000#"
            "{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(Masked(capture[1].path),
            "\\\\?\\usb#vid_fc6b&pid_0c11&mi_00#8&#&0&0000#"
            "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
  // The two cameras' functions differ by the hash of their parents.
  EXPECT_NE(capture[0].path, capture[1].path);
}

TEST(LinuxHostTree, ReplugKeepsIdsAndPathsButNotNodes) {
  UmockdevBed bed;
  const std::vector<std::string> camera = bed.AddStandaloneCamera("TC07", 3);
  LinuxHost host;
  std::vector<InterfaceEntry> before, after;
  ASSERT_TRUE(host.ListInterfaces(kHidClass, &before));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_TRUE(host.NodeStatus(before[0].node));

  bed.Remove(camera);
  // The node is invalid straight after removal, without a ListInterfaces rescan in between.
  EXPECT_FALSE(host.NodeStatus(before[0].node));  // gone before any rescan
  ASSERT_TRUE(host.ListInterfaces(kHidClass, &after));
  EXPECT_TRUE(after.empty());
  std::string id;
  EXPECT_FALSE(host.InstanceId(before[0].node, &id));

  bed.AddStandaloneCamera("TC07", 3);
  ASSERT_TRUE(host.ListInterfaces(kHidClass, &after));
  ASSERT_EQ(after.size(), 1u);
  // The same instance id yields the same path after a replug, but a new node value. The old node
  // stays invalid rather than being reused.
  EXPECT_EQ(after[0].path, before[0].path);
  EXPECT_NE(after[0].node, before[0].node);
  EXPECT_FALSE(host.NodeStatus(before[0].node));
  EXPECT_TRUE(host.NodeStatus(after[0].node));
}

TEST(LinuxHostTree, RefusesAShortReportDescriptorAndOpensNothingUnknown) {
  UmockdevBed bed;
  UmockdevBed::Usb usb;
  usb.pid = 0x0D21;
  usb.serial = "DH9";
  usb.interfaces = 2;
  const std::string device = bed.AddUsb("", "1-4", usb);
  std::vector<std::uint8_t> descriptor = testing::ReportDescriptor({{0xFF00, {0x19}, {}, {}}});
  // Dropping the final byte leaves the collection unclosed.
  descriptor.pop_back();  // the collection is never closed
  bed.AddHidraw(bed.AddInterface(device, 3, 0x03, 0x00), descriptor);
  descriptor = testing::ReportDescriptor({{0xFF00, {0x19}, {}, {}}});
  // Cutting four bytes from the end stops the descriptor inside an item.
  descriptor.resize(descriptor.size() - 4);  // cut inside an item
  bed.AddHidraw(bed.AddInterface(device, 2, 0x03, 0x00), descriptor);
  LinuxHost host;
  std::vector<InterfaceEntry> hid;
  ASSERT_TRUE(host.ListInterfaces(kHidClass, &hid));
  // Neither interface's descriptor parses, so no HID collection is listed.
  EXPECT_TRUE(hid.empty());
  std::unique_ptr<HidHandle> handle;
  EXPECT_EQ(host.OpenHid("\\\\?\\hid#vid_fc6b&pid_0d21&mi_03#x#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                         &handle),
            kErrorFileNotFound);
  std::unique_ptr<KsHandle> ks;
  EXPECT_EQ(host.OpenKs("\\\\?\\nothing", &ks), kErrorFileNotFound);
}

TEST(LinuxHostNotifications, ArrivalsParentsFirstAndRemovalsChildrenFirst) {
  UmockdevBed bed;
  LinuxHost host;
  testing::NotificationRecorder recorder;
  std::uint64_t token = 0;
  // The token is needed later to unsubscribe.
  ASSERT_TRUE(host.Subscribe(recorder.Sink(), &token));

  const std::vector<std::string> camera = bed.AddStandaloneCamera("TC07", 3);  // "add" events
  std::vector<Notification> got = recorder.WaitFor(5);
  std::vector<InterfaceEntry> all;
  for (const Guid& g : {kUsbHubClass, kUsbDeviceClass, kCaptureClass, kHidClass}) {
    ASSERT_TRUE(host.ListInterfaces(g, &all));
  }
  // The five arrivals are the camera hub's hub and device interfaces, the camera device, its
  // capture interface and its HID collection, parents first.
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> arrived;
  for (const Notification& n : got) {
    EXPECT_EQ(n.change, Change::Arrival);
    EXPECT_TRUE(n.isInterface);
    arrived.push_back(Masked(n.name));
  }
  const std::vector<std::string> expectedArrivals = {
      "\\\\?\\usb#vid_fc6b&pid_0b51#tc07#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
      "\\\\?\\usb#vid_fc6b&pid_0b51#tc07#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
      "\\\\?\\usb#vid_fc6b&pid_0c11#tc07-v#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
      "\\\\?\\usb#vid_fc6b&pid_0c11&mi_00#8&#&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}"
      "\\global",
      "\\\\?\\hid#vid_fc6b&pid_0c11&mi_04#9&#&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
  };
  EXPECT_EQ(arrived, expectedArrivals);
  recorder.Take();

  bed.Remove(camera);
  got = recorder.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].change, Change::RemoveComplete);
    // Removals arrive in exactly the reverse order of the arrivals.
    EXPECT_EQ(Masked(got[i].name), expectedArrivals[got.size() - 1 - i]);
  }

  // Nothing reaches a sink after its unsubscribe returned.
  host.Unsubscribe(token);
  // Take clears anything received before Unsubscribe returned, so only later deliveries can show
  // up in the final check.
  recorder.Take();
  bed.AddStandaloneCamera("TC08", 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(recorder.Take().empty());
}

// A node this process may not open fails the open with access denied and a log line naming the
// node and the errno. (The node is a plain file: umockdev's emulated nodes answer every opener.)
TEST(LinuxHostAccess, NodeWithoutPermissionIsRefused) {
  testing::TempFolder folder;
  // The folder is made traversable for others, so the refusal comes from the node's own mode.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
  const std::string node = folder.path() + "/hidraw9";
  FILE* file = std::fopen(node.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // Mode 0600 leaves no rights to any user but the file's owner.
  ASSERT_EQ(::chmod(node.c_str(), 0600), 0);
  std::vector<std::string> lines;
  SetHostLogSink([&](const std::string& line) { lines.push_back(line); });
  std::uint32_t result = kErrorSuccess;
  int fd = -1;
  // Root passes every permission check: open with a file-system identity that has no rights.
  std::thread([&] {
    ::setfsgid(65534);
    ::setfsuid(65534);
    result = OpenDeviceNode(node, O_RDWR, &fd);
  }).join();
  SetHostLogSink(nullptr);
  EXPECT_EQ(result, kErrorAccessDenied);
  EXPECT_EQ(fd, -1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(node), std::string::npos) << lines[0];
  // errno 13 is EACCES.
  EXPECT_NE(lines[0].find("errno 13"), std::string::npos) << lines[0];
}

// CORVKEST_USB chooses the host; without it the daemon's socket under the machine root does.
TEST(LinuxHostChoice, EnvironmentThenTheDaemonsSocketChooseTheHost) {
  testing::TempFolder root;
  const char* previous = std::getenv("CORVKEST_ROOT");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("CORVKEST_ROOT", root.path().c_str(), 1);
  std::filesystem::create_directories(root.path() + "/run/corvkest");
  struct Case {
    const char* choice;
    bool socket;
    bool sim;
  };
  // "sim" without a socket picks usbsim, and "linux" with a socket picks Linux. With the variable
  // unset, a socket picks usbsim and no socket picks Linux.
  const Case cases[] = {
      {"sim", false, true}, {"linux", true, false}, {nullptr, true, true}, {nullptr, false, false}};
  for (const Case& c : cases) {
    // The socket path is cleared each round so a previous case cannot leave it behind. An empty
    // file there is enough to count as present.
    std::filesystem::remove(UsbSimSocketPath());
    if (c.socket) std::ofstream(UsbSimSocketPath()).close();
    if (c.choice != nullptr) {
      ::setenv("CORVKEST_USB", c.choice, 1);
    } else {
      ::unsetenv("CORVKEST_USB");
    }
    // Resetting makes GetHost choose again from the current environment.
    SetHost(nullptr);
    const std::shared_ptr<Host> host = GetHost();
    EXPECT_EQ(dynamic_cast<UsbSimClient*>(host.get()) != nullptr, c.sim) << c.socket;
    EXPECT_EQ(dynamic_cast<LinuxHost*>(host.get()) != nullptr, !c.sim) << c.socket;
    EXPECT_NE(HostDescription().find(c.sim ? "usbsim" : "Linux"), std::string::npos);
  }
  // The host and both variables are restored so later tests see the old setup.
  SetHost(nullptr);
  ::unsetenv("CORVKEST_USB");
  if (previous != nullptr) {
    ::setenv("CORVKEST_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("CORVKEST_ROOT");
  }
}

}  // namespace
}  // namespace corvkest::platform::usb::linuxhost
