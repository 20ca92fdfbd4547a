/*
 * Runs one typed suite of host behaviours (interface listing, tree walks, notification order,
 * injected faults, handles forwarded to attached endpoints, reboots) against both an in-process
 * host and the usbsim daemon client, then tests the daemon on its own: coming and going, restarts,
 * socket mode, malformed frames, its connection bound, and the client's time bounds against a
 * daemon that stops answering. Each typed test changes the simulated bus directly and observes it
 * only through usb::Host, so the bus is the state both sides share. NotificationRecorder's WaitFor
 * counts everything recorded since the last Take, so tests Take between phases.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "common/text.h"
#include "devices/hardware_ids.h"
#include "sim/fixtures.h"
#include "sim/node_reboot.h"
#include "testing/usb_hosts.h"

namespace corvkest {
namespace {

namespace usb = platform::usb;
using testing::LoopbackEndpoint;
using testing::NotificationRecorder;
using usb::DevNode;

// The same suite runs against the bus in-process and through the usbsim daemon's protocol.
template <typename T>
class HostTest : public ::testing::Test {
 protected:
  // Tests change the bus through bus() and observe it through host(); for RemoteHost the host
  // reaches the same bus over the daemon's socket.
  sim::SimBus& bus() { return *fixture_.bus; }
  usb::Host& host() { return *fixture_.host; }

  // A failed listing is recorded as a non-fatal failure, and the paths of whatever entries came
  // back are still returned.
  std::vector<std::string> Paths(const usb::Guid& cls) {
    std::vector<usb::InterfaceEntry> entries;
    EXPECT_TRUE(host().ListInterfaces(cls, &entries));
    std::vector<std::string> paths;
    for (const auto& e : entries)
      paths.push_back(e.path);
    return paths;
  }
  // Returns the first interface of the class whose path contains needle, or a default-constructed
  // entry when nothing matches or the listing fails, so callers then see an empty path.
  usb::InterfaceEntry Entry(const usb::Guid& cls, const std::string& needle) {
    std::vector<usb::InterfaceEntry> entries;
    host().ListInterfaces(cls, &entries);
    for (const auto& e : entries) {
      if (common::StringContains(e.path, needle, false)) return e;
    }
    return {};
  }

  // As a fixture member it is built anew for each test, so every test starts from a bus with only
  // its root hub.
  T fixture_;
};

using Hosts = ::testing::Types<testing::InProcessHost, testing::RemoteHost>;
// Every TYPED_TEST below runs once per host type in Hosts.
TYPED_TEST_SUITE(HostTest, Hosts);

TYPED_TEST(HostTest, ListsInterfacesAndWalksTheTree) {
  const DevNode room = this->bus().Plug(this->bus().RootHub(), sim::RoomSystemSpec("RS01"));
  ASSERT_NE(room, 0u);
  const std::vector<std::string> hubs = this->Paths(usb::kUsbHubClass);
  ASSERT_EQ(hubs.size(), 4u);  // root hub, key device, its second hub, table hub: plug order
  // The path uses the serial in lower case, while the instance id checked further down keeps it in
  // upper case.
  EXPECT_EQ(hubs[1], "\\\\?\\usb#vid_fc6b&pid_0a41#rs01#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
  EXPECT_NE(hubs[3].find("pid_0e31"), std::string::npos);
  EXPECT_EQ(this->Paths(usb::kHidClass).size(), 4u);  // three display hub collections, camera
  const usb::InterfaceEntry capture = this->Entry(usb::kCaptureClass, "pid_0c11&mi_00");
  // Capture interfaces carry a \global reference string after the closing brace of the class guid.
  EXPECT_NE(capture.path.find("}\\global"), std::string::npos);

  // Table hub: one node listed under two classes.
  const usb::InterfaceEntry tableHub = this->Entry(usb::kUsbHubClass, "pid_0e31");
  // The same DevNode comes back from both listings, so node handles identify devices, not
  // interfaces.
  EXPECT_EQ(this->Entry(usb::kUsbDeviceClass, "pid_0e31").node, tableHub.node);

  std::string id;
  ASSERT_TRUE(this->host().InstanceId(tableHub.node, &id));
  EXPECT_EQ(id, "USB\\VID_FC6B&PID_0E31\\RS01-TH");
  DevNode parent = 0, child = 0, sibling = 0;
  ASSERT_TRUE(this->host().Parent(tableHub.node, &parent));
  // Two steps up from the table hub reach the room node, so the table hub sits one level below a
  // hub that is itself a child of the room.
  ASSERT_TRUE(this->host().Parent(parent, &parent));
  EXPECT_EQ(parent, room);
  ASSERT_TRUE(this->host().FirstChild(room, &child));
  ASSERT_TRUE(this->host().NextSibling(child, &sibling));
  ASSERT_TRUE(this->host().InstanceId(sibling, &id));
  EXPECT_EQ(id, "USB\\VID_FC6B&PID_0C11\\RS01-CAM");
  // The camera is the room's last child: NextSibling returns false at the end of the sibling list.
  EXPECT_FALSE(this->host().NextSibling(sibling, &sibling));
  std::string name;
  ASSERT_TRUE(this->host().FriendlyName(room, &name));
  EXPECT_EQ(name, "Marlo Room System");
  EXPECT_TRUE(this->host().NodeStatus(room));
  // The root hub is the top of the tree and has no parent to report.
  EXPECT_FALSE(this->host().Parent(this->bus().RootHub(), &parent));
}

TYPED_TEST(HostTest, NotifiesParentsFirstAndChildrenFirst) {
  NotificationRecorder recorder;
  std::uint64_t token = 0;
  ASSERT_TRUE(this->host().Subscribe(recorder.Sink(), &token));
  const DevNode camera =
      this->bus().Plug(this->bus().RootHub(), sim::StandaloneCameraSpec("CAM7", 2));
  // WaitFor blocks until five notifications are recorded; a standalone camera brings exactly five
  // interfaces.
  const std::vector<usb::Notification> arrivals = recorder.WaitFor(5);
  ASSERT_EQ(arrivals.size(), 5u);
  // Arrival order: the top node's two interfaces, then the camera node, then its capture interface
  // and last its HID collection, so every parent is announced before its children.
  const std::vector<std::string> expected = {"pid_0b52#cam7#{f18a", "pid_0b52#cam7#{a5dc",
                                             "pid_0c11#cam7-v#", "pid_0c11&mi_00#",
                                             "hid#vid_fc6b&pid_0c11&mi_04#"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(arrivals[i].change, usb::Change::Arrival);
    EXPECT_TRUE(arrivals[i].isInterface);
    EXPECT_NE(arrivals[i].name.find(expected[i]), std::string::npos) << arrivals[i].name;
  }
  // Emptying the recorder makes the next WaitFor count only removals.
  recorder.Take();
  ASSERT_TRUE(this->bus().Unplug(camera));
  const std::vector<usb::Notification> removals = recorder.WaitFor(5);
  ASSERT_EQ(removals.size(), 5u);
  // Each node after everything below it; siblings in plug order.
  EXPECT_NE(removals[0].name.find("mi_00#"), std::string::npos);
  EXPECT_NE(removals[1].name.find("hid#"), std::string::npos);
  EXPECT_NE(removals[2].name.find("pid_0c11#cam7-v#"), std::string::npos);
  // Index 3 is left unchecked; only the last entry is pinned to the top node.
  EXPECT_NE(removals[4].name.find("pid_0b52"), std::string::npos);
  for (const auto& n : removals)
    EXPECT_EQ(n.change, usb::Change::RemoveComplete);

  recorder.Take();
  this->host().Unsubscribe(token);
  this->bus().Plug(this->bus().RootHub(), sim::StandaloneCameraSpec("CAM8"));
  // The pause gives a late delivery time to show up, since an absence cannot be waited for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(recorder.Take().empty());
}

TYPED_TEST(HostTest, RemovedNodesFailAndHandlesAreNeverReused) {
  const DevNode room = this->bus().Plug(this->bus().RootHub(), sim::RoomSystemSpec("RS01"));
  const usb::InterfaceEntry hid = this->Entry(usb::kHidClass, "pid_0d21&mi_03&col01");
  auto endpoint = std::make_shared<LoopbackEndpoint>();
  // An endpoint must be attached before OpenHid can succeed; without one the open fails with
  // kErrorFileNotFound.
  ASSERT_TRUE(this->bus().AttachEndpoint(hid.path, endpoint));
  std::unique_ptr<usb::HidHandle> handle;
  ASSERT_EQ(this->host().OpenHid(hid.path, &handle), 0u);

  // Records every node handle before the unplug, to prove that the replug below hands out none of
  // them again.
  std::set<DevNode> before;
  for (const auto& view : this->bus().ListNodes())
    before.insert(view.node);
  ASSERT_TRUE(this->bus().Unplug(room));
  // A second unplug of the same handle fails because the node is already gone.
  EXPECT_FALSE(this->bus().Unplug(room));
  std::string text;
  DevNode other = 0;
  EXPECT_FALSE(this->host().NodeStatus(hid.node));
  EXPECT_FALSE(this->host().InstanceId(hid.node, &text));
  EXPECT_FALSE(this->host().Parent(hid.node, &other));
  EXPECT_FALSE(this->host().FirstChild(room, &other));
  EXPECT_FALSE(this->host().FriendlyName(room, &text));
  // A handle opened before the unplug stays valid as an object, but its calls fail with
  // kErrorDeviceNotConnected.
  EXPECT_EQ(handle->SetOutputReport({0x1B, 4}), usb::kErrorDeviceNotConnected);
  std::unique_ptr<usb::HidHandle> again;
  // Reopening the path fails as not found, because its interface left the listing with the device.
  EXPECT_EQ(this->host().OpenHid(hid.path, &again), usb::kErrorFileNotFound);
  EXPECT_EQ(this->Paths(usb::kHidClass).size(), 0u);

  this->bus().Plug(this->bus().RootHub(), sim::RoomSystemSpec("RS01"));
  for (const auto& view : this->bus().ListNodes()) {
    // The root hub is skipped because it was never removed, so it keeps its handle; every
    // replugged node must carry a fresh one.
    if (view.node != this->bus().RootHub()) {
      EXPECT_EQ(before.count(view.node), 0u);
    }
  }
}

TYPED_TEST(HostTest, InjectedFaults) {
  NotificationRecorder recorder;
  std::uint64_t token = 0;
  ASSERT_TRUE(this->host().Subscribe(recorder.Sink(), &token));
  auto& bus = this->bus();
  // An Unlisted fault is keyed by instance id; it hides the node from listings while its arrivals
  // are still notified.
  bus.SetFault(sim::Fault::Unlisted, "USB\\VID_FC6B&PID_0C11\\CAM1-V", true);
  bus.Plug(bus.RootHub(), sim::StandaloneCameraSpec("CAM1"));
  EXPECT_EQ(recorder.WaitFor(5).size(), 5u);  // notified, but not listed yet
  // Only the top node is listed under the device class while its camera node is hidden.
  EXPECT_EQ(this->Paths(usb::kUsbDeviceClass).size(), 1u);
  // Cleared with a lower-cased id, so fault keys match instance ids without regard to case.
  bus.SetFault(sim::Fault::Unlisted, "usb\\vid_fc6b&pid_0c11\\cam1-v", false);
  EXPECT_EQ(this->Paths(usb::kUsbDeviceClass).size(), 2u);

  const usb::InterfaceEntry key = this->Entry(usb::kUsbHubClass, "pid_0b51");
  // A List fault is keyed by the class guid's text and makes listing that class fail as a whole.
  bus.SetFault(sim::Fault::List, usb::FormatGuid(usb::kHidClass), true);
  // A Detail fault is keyed by interface path: the entry is still listed, but with detailReadable
  // false.
  bus.SetFault(sim::Fault::Detail, key.path, true);
  // Status and Parent faults are keyed by instance id and make those queries on the node fail.
  bus.SetFault(sim::Fault::Status, "USB\\VID_FC6B&PID_0B51\\CAM1", true);
  bus.SetFault(sim::Fault::Parent, "USB\\VID_FC6B&PID_0B51\\CAM1", true);
  std::vector<usb::InterfaceEntry> entries;
  EXPECT_FALSE(this->host().ListInterfaces(usb::kHidClass, &entries));
  EXPECT_FALSE(this->Entry(usb::kUsbHubClass, "pid_0b51").detailReadable);
  EXPECT_FALSE(this->host().NodeStatus(key.node));
  DevNode parent = 0;
  EXPECT_FALSE(this->host().Parent(key.node, &parent));

  const usb::InterfaceEntry capture = this->Entry(usb::kCaptureClass, "mi_00");
  bus.AttachEndpoint(capture.path, std::make_shared<LoopbackEndpoint>());
  // An Open fault makes the open fail with kErrorGenFailure even with an endpoint attached.
  bus.SetFault(sim::Fault::Open, capture.path, true);
  std::unique_ptr<usb::KsHandle> ks;
  EXPECT_EQ(this->host().OpenKs(capture.path, &ks), usb::kErrorGenFailure);

  // ClearFaults lifts every fault at once, so the failing calls above succeed again.
  bus.ClearFaults();
  EXPECT_TRUE(this->host().NodeStatus(key.node));
  EXPECT_TRUE(this->host().Parent(key.node, &parent));
  EXPECT_EQ(this->host().OpenKs(capture.path, &ks), 0u);
  this->host().Unsubscribe(token);
}

TYPED_TEST(HostTest, HandlesForwardToTheEndpoint) {
  auto& bus = this->bus();
  bus.Plug(bus.RootHub(), sim::RoomSystemSpec("RS01"));
  const std::string hidPath = this->Entry(usb::kHidClass, "pid_0d21&mi_03&col01").path;
  const std::string bulkPath = this->Entry(usb::kUsbDeviceClass, "pid_0e31").path;
  const std::string capturePath = this->Entry(usb::kCaptureClass, "mi_00").path;
  std::unique_ptr<usb::HidHandle> hid;
  EXPECT_EQ(this->host().OpenHid(hidPath, &hid), usb::kErrorFileNotFound);  // no model yet
  auto endpoint = std::make_shared<LoopbackEndpoint>();
  // One loopback endpoint serves all three paths, one for each handle kind opened below.
  for (const std::string& path : {hidPath, bulkPath, capturePath}) {
    ASSERT_TRUE(bus.AttachEndpoint(path, endpoint));
  }

  // Opening by the lower-cased path also succeeds.
  ASSERT_EQ(this->host().OpenHid(common::ToLower(hidPath), &hid), 0u);
  std::uint16_t vid = 0, pid = 0;
  EXPECT_EQ(hid->GetAttributes(&vid, &pid), 0u);
  EXPECT_EQ(vid, kCorvalenVendorId);
  EXPECT_EQ(pid, kDisplayHubProductId);
  std::string product;
  EXPECT_EQ(hid->GetProductString(&product), 0u);
  EXPECT_EQ(product, "Loopback");
  std::vector<usb::ReportCap> caps;
  EXPECT_EQ(hid->GetCaps(&caps), 0u);
  EXPECT_EQ(caps.size(), 2u);
  // The loopback keeps the output report's payload; asked for input report 0x19 into a 4-byte
  // buffer, it returns 0x19, 0x04, 0x07 and pads the last byte with 0.
  EXPECT_EQ(hid->SetOutputReport({0x1B, 0x04, 0x07}), 0u);
  usb::Bytes input{0x19, 0, 0, 0};
  EXPECT_EQ(hid->GetInputReport(&input), 0u);
  EXPECT_EQ(input, (usb::Bytes{0x19, 0x04, 0x07, 0}));
  usb::Bytes unsolicited;
  // With nothing pushed, the read gives up after 20 ms with kErrorSemTimeout rather than blocking.
  EXPECT_EQ(hid->ReadInputReport(&unsolicited, std::chrono::milliseconds(20)),
            usb::kErrorSemTimeout);
  // Push queues an unsolicited report, which the next ReadInputReport delivers unchanged.
  endpoint->Push({0x71, 2});
  EXPECT_EQ(hid->ReadInputReport(&unsolicited, std::chrono::milliseconds(2000)), 0u);
  EXPECT_EQ(unsolicited, (usb::Bytes{0x71, 2}));

  std::unique_ptr<usb::BulkHandle> bulk;
  ASSERT_EQ(this->host().OpenBulk(bulkPath, &bulk), 0u);
  usb::Bytes descriptor;
  EXPECT_EQ(bulk->GetDeviceDescriptor(&descriptor), 0u);
  // 18 bytes is the size of a standard USB device descriptor.
  EXPECT_EQ(descriptor.size(), 18u);
  std::vector<usb::PipeInfo> pipes;
  EXPECT_EQ(bulk->QueryPipes(&pipes), 0u);
  ASSERT_EQ(pipes.size(), 2u);
  // 0x81 has the IN direction bit set, so the first pipe is the one read from below.
  EXPECT_EQ(pipes[0].id, 0x81);
  std::uint32_t transferred = 0;
  // The loopback keeps the five bytes written to pipe 0x01 for reading back from 0x81.
  EXPECT_EQ(bulk->WritePipe(0x01, {1, 2, 3, 4, 5}, &transferred), 0u);
  EXPECT_EQ(transferred, 5u);
  usb::Bytes block(3);
  // The 3-byte buffer bounds the read: it returns 1, 2, 3 of the five written and reports 3
  // transferred.
  EXPECT_EQ(bulk->ReadPipe(0x81, &block, &transferred, std::chrono::milliseconds(100)), 0u);
  EXPECT_EQ(transferred, 3u);
  EXPECT_EQ(block, (usb::Bytes{1, 2, 3}));

  std::unique_ptr<usb::KsHandle> ks;
  ASSERT_EQ(this->host().OpenKs(capturePath, &ks), 0u);
  std::uint32_t count = 0;
  EXPECT_EQ(ks->GetTopologyNodeCount(&count), 0u);
  EXPECT_EQ(count, 3u);
  std::vector<usb::Guid> sets;
  EXPECT_EQ(ks->GetNodePropertySets(2, &sets), 0u);
  EXPECT_EQ(sets, std::vector<usb::Guid>{usb::kCaptureClass});
  // SetControl stores four bytes under this property set, id and node.
  EXPECT_EQ(ks->SetControl(usb::kHidClass, 4, 2, {9, 8, 7, 6}), 0u);
  std::uint32_t size = 0;
  // The size probe fails with kErrorMoreData while reporting the stored size, 4.
  EXPECT_EQ(ks->GetControlSize(usb::kHidClass, 4, 2, &size), usb::kErrorMoreData);
  EXPECT_EQ(size, 4u);
  usb::Bytes control(1);
  // The 1-byte buffer is resized to the four stored bytes.
  EXPECT_EQ(ks->GetControl(usb::kHidClass, 4, 2, &control), 0u);
  EXPECT_EQ(control, (usb::Bytes{9, 8, 7, 6}));
}

TYPED_TEST(HostTest, PlugRefusesDuplicatesAndUnknownParents) {
  auto& bus = this->bus();
  ASSERT_NE(bus.Plug(bus.RootHub(), sim::RoomSystemSpec("RS01")), 0u);
  // The serial is compared without regard to case, so rs01 counts as a duplicate of RS01 and the
  // plug returns 0.
  EXPECT_EQ(bus.Plug(bus.RootHub(), sim::RoomSystemSpec("rs01")), 0u);
  // An unknown parent handle is refused with 0, and the unplug below refuses the root hub.
  EXPECT_EQ(bus.Plug(987654, sim::RoomSystemSpec("RS02")), 0u);
  EXPECT_FALSE(bus.Unplug(bus.RootHub()));
  EXPECT_NE(sim::FindProduct(bus, "RS01"), 0u);
  EXPECT_EQ(sim::FindProduct(bus, "RS02"), 0u);
}

// Counts the handles it let through and the closes it heard of; refuses opens while refusal_ is
// set.
class CountingEndpoint : public LoopbackEndpoint {
 public:
  // A nonzero refusal_ is returned as the open's error code and that open goes uncounted.
  std::uint32_t HandleOpened(Function) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refusal_ == 0) ++opened_;
    return refusal_;
  }
  // Refused opens hear no close: the test below ends at two opens and two closes after one
  // refusal.
  void HandleClosed(Function) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
  }
  // Refuse(0) lets opens through again.
  void Refuse(std::uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusal_ = code;
  }
  // Read under the same lock as the updates, so the pair is consistent.
  std::pair<int, int> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {opened_, closed_};
  }

 private:
  std::mutex mutex_;
  std::uint32_t refusal_ = 0;
  int opened_ = 0;
  int closed_ = 0;
};

TYPED_TEST(HostTest, EndpointSeesOpensAndClosesAndMayRefuse) {
  auto& bus = this->bus();
  bus.Plug(bus.RootHub(), sim::RoomSystemSpec("RS01"));
  const std::string path = this->Entry(usb::kUsbDeviceClass, "pid_0e31").path;
  auto endpoint = std::make_shared<CountingEndpoint>();
  ASSERT_TRUE(bus.AttachEndpoint(path, endpoint));

  std::unique_ptr<usb::BulkHandle> bulk;
  ASSERT_EQ(this->host().OpenBulk(path, &bulk), 0u);
  // The open is counted by the time OpenBulk returns.
  EXPECT_EQ(endpoint->Counts(), std::make_pair(1, 0));
  bulk.reset();  // complete on return, also through the daemon
  EXPECT_EQ(endpoint->Counts(), std::make_pair(1, 1));

  constexpr std::uint32_t kSharingViolation = 32;
  endpoint->Refuse(kSharingViolation);
  // The endpoint's refusal code comes back unchanged as the open's result, and the handle is left
  // null.
  EXPECT_EQ(this->host().OpenBulk(path, &bulk), kSharingViolation);
  EXPECT_EQ(bulk, nullptr);
  endpoint->Refuse(0);
  ASSERT_EQ(this->host().OpenBulk(path, &bulk), 0u);
  bus.Unplug(sim::FindProduct(bus, "RS01"));  // a handle of an unplugged device still closes
  bulk.reset();
  EXPECT_EQ(endpoint->Counts(), std::make_pair(2, 2));
}

TYPED_TEST(HostTest, RebootedNodeComesBackWithItsIdsPathsAndEndpoints) {
  auto& bus = this->bus();
  bus.Plug(bus.RootHub(), sim::RoomSystemSpec("RS01"));
  const std::string id = "USB\\VID_FC6B&PID_0E31\\RS01-TH";
  // FindNode maps an instance id to the node's current handle, or 0 when it is off the bus.
  const DevNode before = bus.FindNode(id);
  const std::string path = this->Entry(usb::kUsbDeviceClass, "pid_0e31").path;
  ASSERT_TRUE(bus.AttachEndpoint(path, std::make_shared<LoopbackEndpoint>()));
  NotificationRecorder recorder;
  std::uint64_t token = 0;
  ASSERT_TRUE(this->host().Subscribe(recorder.Sink(), &token));

  sim::NodeReboot reboot(bus);
  std::mutex mutex;
  std::condition_variable cv;
  bool back = false;
  // Start takes the instance id, the time the node stays off the bus and a callback run on the
  // reboot's thread once the node is back.
  ASSERT_TRUE(reboot.Start(id, std::chrono::milliseconds(20), [&] {
    std::lock_guard<std::mutex> lock(mutex);
    back = true;
    cv.notify_all();
  }));
  EXPECT_FALSE(reboot.Start(id, std::chrono::milliseconds(20)));  // one at a time
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The callback sets back under the mutex, so the wait cannot miss it; five seconds bounds the
    // test if the node never returns.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return back; }));
  }
  const std::vector<usb::Notification> seen = recorder.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);  // hub and device interface leave, then arrive again
  EXPECT_EQ(seen[0].change, usb::Change::RemoveComplete);
  EXPECT_EQ(seen[3].change, usb::Change::Arrival);
  const DevNode after = bus.FindNode(id);
  EXPECT_NE(after, 0u);
  // The node returns with the same instance id but a new handle, since handles are never reused.
  EXPECT_NE(after, before);
  DevNode parent = 0;
  EXPECT_TRUE(this->host().Parent(after, &parent));
  // It comes back under the same parent, found by that parent's instance id.
  EXPECT_EQ(parent, bus.FindNode("USB\\VID_FC6B&PID_0A42\\RS01-B"));
  std::unique_ptr<usb::BulkHandle> bulk;
  EXPECT_EQ(this->host().OpenBulk(path, &bulk), 0u);  // same path, endpoint still attached
  bulk.reset();

  // Held away, it stays off the bus after its delay and returns once released. The last reboot
  // is under way until its callback has returned on the reboot's thread.
  for (int i = 0; i < 500 && reboot.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The polling before this waits out the previous reboot, since Start refuses a second reboot
  // while one is running.
  reboot.HoldAway(true);
  // The 1 ms delay expires long before the checks below, so only the hold keeps the node away.
  ASSERT_TRUE(reboot.Start(id, std::chrono::milliseconds(1)));
  for (int i = 0; i < 500 && bus.FindNode(id) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(bus.FindNode(id), 0u) << "the node never left";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well past its delay
  EXPECT_EQ(bus.FindNode(id), 0u);
  // While held away the reboot counts as running, which is what the release below waits on.
  EXPECT_TRUE(reboot.Running());
  reboot.HoldAway(false);
  for (int i = 0; i < 500 && reboot.Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(bus.FindNode(id), 0u);
  this->host().Unsubscribe(token);
}

// An input report comes as the device gave it, whatever the length of the buffer: the device
// layer judges it.
TYPED_TEST(HostTest, InputReportOfAnotherLengthComesAsTheDeviceGaveIt) {
  this->bus().Plug(this->bus().RootHub(), sim::RoomSystemSpec("RS01"));
  const std::vector<std::string> paths = this->Paths(usb::kHidClass);
  ASSERT_FALSE(paths.empty());
  ASSERT_TRUE(this->bus().AttachEndpoint(paths[0], std::make_shared<testing::ThreeByteReports>()));
  std::unique_ptr<usb::HidHandle> handle;
  ASSERT_EQ(this->host().OpenHid(paths[0], &handle), 0u);
  // Buffers of 5, 3 and 2 bytes all come back as the three bytes the endpoint gave, so the host
  // both shortens and lengthens the caller's buffer.
  for (const std::size_t size : {5u, 3u, 2u}) {
    usb::Bytes report(size, 0xAA);
    report[0] = 0x19;
    EXPECT_EQ(handle->GetInputReport(&report), 0u) << size;
    EXPECT_EQ(report, (usb::Bytes{0x19, 1, 2})) << size;
  }
}

// Only through the daemon: it may come and go while the middleware runs.
class UsbSimDaemonTest : public ::testing::Test {};

TEST_F(UsbSimDaemonTest, DaemonComingAndGoingMakesDevicesArriveAndLeave) {
  testing::TempFolder folder;
  const std::string socket = folder.path() + "/run/corvkest/usbsim.sock";
  sim::SimBus bus;
  bus.Plug(bus.RootHub(), sim::StandaloneCameraSpec("CAM1"));
  // The client is built before any daemon listens on the socket.
  usb::UsbSimClient client(socket);
  NotificationRecorder recorder;
  std::uint64_t token = 0;
  // Subscribing succeeds without a daemon, so arrivals are delivered once one starts.
  ASSERT_TRUE(client.Subscribe(recorder.Sink(), &token));
  std::vector<usb::InterfaceEntry> entries;
  EXPECT_TRUE(client.ListInterfaces(usb::kUsbHubClass, &entries));  // absent daemon: empty bus
  EXPECT_TRUE(entries.empty());
  std::unique_ptr<usb::HidHandle> hid;
  // Opens with no daemon fail as not found, the same as for an absent device.
  EXPECT_EQ(client.OpenHid("\\\\?\\hid#x", &hid), usb::kErrorFileNotFound);

  {
    sim::UsbSimServer server(bus, socket);
    ASSERT_TRUE(server.Start());
    const auto arrived = recorder.WaitFor(6);  // root hub and the camera's five interfaces
    ASSERT_EQ(arrived.size(), 6u);
    for (const auto& n : arrived)
      EXPECT_EQ(n.change, usb::Change::Arrival);
    recorder.Take();
    sim::UsbSimServer second(bus, socket);
    EXPECT_FALSE(second.Start());  // a live daemon is never displaced
  }
  const auto left = recorder.WaitFor(6);
  ASSERT_EQ(left.size(), 6u);
  for (const auto& n : left) {
    EXPECT_EQ(n.change, usb::Change::RemoveComplete);
  }
  EXPECT_NE(left.front().name.find("hid#"), std::string::npos);  // children first
  EXPECT_NE(left.back().name.find("root_hub30"), std::string::npos);
  client.Unsubscribe(token);
}

// A daemon restarted while the client keeps idle connections to the one before: the first list
// and the first open reach the new daemon, whether the notification stream followed the restart
// or not, and whichever comes first.
TEST_F(UsbSimDaemonTest, AfterARestartTheFirstListAndOpenAreAnswered) {
  for (const bool subscribed : {false, true}) {
    for (const bool openFirst : {false, true}) {
      SCOPED_TRACE(std::string(subscribed ? "subscribed" : "not subscribed") +
                   (openFirst ? ", open first" : ", list first"));
      testing::TempFolder folder;
      const std::string socket = folder.path() + "/usbsim.sock";
      sim::SimBus bus;
      bus.Plug(bus.RootHub(), sim::StandaloneCameraSpec("CAM1"));  // six interfaces
      usb::UsbSimClient client(socket);
      NotificationRecorder recorder;
      std::uint64_t token = 0;
      // Held by pointer so the daemon can be destroyed and a new one started on the same socket
      // path.
      auto server = std::make_unique<sim::UsbSimServer>(bus, socket);
      ASSERT_TRUE(server->Start());
      if (subscribed) {
        ASSERT_TRUE(client.Subscribe(recorder.Sink(), &token));
      }
      std::vector<usb::InterfaceEntry> before;
      // The camera has a single HID interface, used as the target of both list and open.
      ASSERT_TRUE(client.ListInterfaces(usb::kHidClass, &before));
      ASSERT_EQ(before.size(), 1u);
      ASSERT_TRUE(bus.AttachEndpoint(before[0].path, std::make_shared<LoopbackEndpoint>()));
      {
        // Four handles at once: their connections stay in the pool after their close.
        std::unique_ptr<usb::HidHandle> handles[4];
        for (auto& handle : handles)
          ASSERT_EQ(client.OpenHid(before[0].path, &handle), 0u);
      }

      // The pooled connections from the four handles now lead to a daemon that is gone.
      server.reset();
      if (subscribed) {
        ASSERT_EQ(recorder.WaitFor(6).size(), 6u);  // the interfaces left
      }
      server = std::make_unique<sim::UsbSimServer>(bus, socket);
      ASSERT_TRUE(server->Start());
      if (subscribed) {
        // WaitFor counts since the last Take, so 12 is the six removals plus the six new arrivals.
        ASSERT_EQ(recorder.WaitFor(12).size(), 12u);  // and came back
      }

      const auto list = [&] {
        std::vector<usb::InterfaceEntry> after;
        EXPECT_TRUE(client.ListInterfaces(usb::kHidClass, &after));
        ASSERT_EQ(after.size(), 1u);
        // The path is the same after the restart, so the path kept from before still opens.
        EXPECT_EQ(after[0].path, before[0].path);
      };
      const auto open = [&] {
        std::unique_ptr<usb::HidHandle> handle;
        EXPECT_EQ(client.OpenHid(before[0].path, &handle), 0u);
      };
      // The list and the open run in both orders, so either may be the first call to reach the new
      // daemon.
      if (openFirst) open();
      list();
      if (!openFirst) open();
      if (subscribed) client.Unsubscribe(token);
    }
  }
}

TEST_F(UsbSimDaemonTest, InterfacesPresentAtSubscriptionGiveNoArrivalAndSocketIsOwnerOnly) {
  testing::TempFolder folder;
  const std::string socket = folder.path() + "/run/corvkest/usbsim.sock";
  sim::SimBus bus;
  sim::UsbSimServer server(bus, socket);
  ASSERT_TRUE(server.Start());
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  // Only the owner may read and write the socket.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  usb::UsbSimClient client(socket);
  EXPECT_NE(client.PlugProduct("room", "RS01", 0), 0u);
  // A second plug of the same serial and a product kind the daemon does not know are both refused
  // with 0.
  EXPECT_EQ(client.PlugProduct("room", "RS01", 0), 0u);
  EXPECT_EQ(client.PlugProduct("toaster", "T1", 0), 0u);
  NotificationRecorder recorder;
  std::uint64_t token = 0;
  ASSERT_TRUE(client.Subscribe(recorder.Sink(), &token));
  EXPECT_NE(client.PlugProduct("camera", "CAM1", 3), 0u);
  // Only the camera's five arrivals come, none for the room system plugged before the
  // subscription.
  ASSERT_EQ(recorder.WaitFor(5).size(), 5u);
  std::vector<platform::usb::wire::UsbSimNode> nodes;
  ASSERT_TRUE(client.ListNodes(&nodes));
  // The root hub, plus the room system's twelve nodes and the camera's five.
  EXPECT_EQ(nodes.size(), 1u + 12u + 5u);
  EXPECT_TRUE(client.UnplugProduct("RS01"));
  EXPECT_FALSE(client.UnplugProduct("RS01"));
  // The fault kind goes over the wire as its byte value.
  ASSERT_TRUE(client.SetFault(static_cast<std::uint8_t>(sim::Fault::List),
                              usb::FormatGuid(usb::kHidClass), true));
  std::vector<usb::InterfaceEntry> entries;
  EXPECT_FALSE(client.ListInterfaces(usb::kHidClass, &entries));
  EXPECT_TRUE(client.ClearFaults());
  EXPECT_TRUE(client.ListInterfaces(usb::kHidClass, &entries));
  client.Unsubscribe(token);
}

TEST_F(UsbSimDaemonTest, MalformedRequestsCloseTheConnection) {
  testing::TempFolder folder;
  const std::string socket = folder.path() + "/usbsim.sock";
  sim::SimBus bus;
  sim::UsbSimServer server(bus, socket);
  ASSERT_TRUE(server.Start());
  const std::vector<usb::Bytes> bad = {
      {0xEE},                  // unknown op
      {3},                     // InstanceId without its node
      {10, 0xFF, 0xFF, 0, 0},  // OpenHid with a text longer than the body
      {23},                    // a handle call on a connection without a handle: no data
  };
  for (const usb::Bytes& body : bad) {
    const int fd = usb::wire::ConnectUnix(socket);
    ASSERT_GE(fd, 0);
    // The receive timeout makes a server that never answers fail the test instead of blocking it.
    usb::wire::SetReceiveTimeout(fd, std::chrono::seconds(5));
    ASSERT_TRUE(usb::wire::SendFrame(fd, body));
    usb::Bytes answer;
    ASSERT_TRUE(usb::wire::ReceiveFrame(fd, &answer));
    // Every malformed request gets the one-byte answer 0, after which the server closes the
    // connection.
    EXPECT_EQ(answer, usb::Bytes{0});
    EXPECT_FALSE(usb::wire::ReceiveFrame(fd, &answer));  // closed
    ::close(fd);
  }
  // A frame announcing more than the limit is refused without being read.
  const int fd = usb::wire::ConnectUnix(socket);
  const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 1};
  ASSERT_EQ(::send(fd, huge, sizeof huge, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof huge));
  usb::wire::SetReceiveTimeout(fd, std::chrono::seconds(5));
  usb::Bytes answer;
  // The connection is closed unanswered, so ReceiveFrame fails.
  EXPECT_FALSE(usb::wire::ReceiveFrame(fd, &answer));
  ::close(fd);
  // The server still serves.
  usb::UsbSimClient client(socket);
  EXPECT_TRUE(client.Reachable());
}

TEST_F(UsbSimDaemonTest, ConnectionsBeyondTheBoundAreClosedWithALogLine) {
  testing::TempFolder folder;
  const std::string socket = folder.path() + "/usbsim.sock";
  sim::SimBus bus;
  // The third argument bounds the daemon at three open connections.
  sim::UsbSimServer server(bus, socket, 3);
  std::mutex mutex;
  std::vector<std::string> lines;
  // The lines are guarded by mutex because the test polls them while the server may still be
  // writing.
  server.SetLogSink([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });
  ASSERT_TRUE(server.Start());
  // Whether a fresh connection is served: a node query is answered on it.
  const auto served = [&socket](int* kept) {
    const int fd = usb::wire::ConnectUnix(socket);
    usb::wire::SetReceiveTimeout(fd, std::chrono::seconds(5));
    usb::wire::Writer request;
    request.U8(static_cast<std::uint8_t>(usb::wire::Op::NodeStatus)).U64(1);
    usb::Bytes answer;
    const bool ok = fd >= 0 && usb::wire::SendFrame(fd, request.Body()) &&
                    usb::wire::ReceiveFrame(fd, &answer) && answer == usb::Bytes{1, 1};
    *kept = fd;
    return ok;
  };
  std::vector<int> open(3, -1);
  for (int& fd : open)
    EXPECT_TRUE(served(&fd));
  int refused = -1;
  // A fourth connection exceeds the bound, so its request is never answered.
  EXPECT_FALSE(served(&refused));
  ::close(refused);
  // The line follows the close that the client saw.
  const auto logged = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  };
  // Polls for up to two seconds, because the line is written after the refused client has already
  // seen its close.
  for (int i = 0; i < 100 && logged().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<std::string> seen = logged();
  ASSERT_EQ(seen.size(), 1u);
  // The line names the number of connections that were open when the fourth was refused.
  EXPECT_NE(seen[0].find("refused a connection: 3 connections are open"), std::string::npos)
      << seen[0];
  ::close(open[0]);  // one ends: a place frees up once the daemon has seen it
  bool again = false;
  // Retried for up to a second, because a connection frees its place only once the daemon has seen
  // it close.
  for (int i = 0; i < 50 && !again; ++i) {
    int fd = -1;
    again = served(&fd);
    ::close(fd);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
  ::close(open[1]);
  ::close(open[2]);
}

// A stand-in for a daemon that has stopped answering. Accepting, it takes every connection and
// answers its first requests with `answers`, in order, and nothing after them; not accepting, it
// never accepts and its backlog is full.
class StuckDaemon {
 public:
  // With accepts false, no thread is started and the listening socket is left unserved.
  StuckDaemon(const std::string& socket, bool accepts, std::vector<usb::Bytes> answers = {})
      : answers_(std::move(answers)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path, so the zeroed address keeps the path terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of one lets the non-accepting mode fill the queue with few connections.
    EXPECT_EQ(::listen(listen_, 1), 0);
    if (!accepts) {
      // Non-blocking connects fill the backlog until one fails; held_ keeps them open, so the
      // client's own connects then find the queue full.
      for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ::close(fd);
          break;
        }
        held_.push_back(fd);
      }
      return;
    }
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set and the thread joined before any descriptor is closed, because Serve still polls
  // held_.
  ~StuckDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : held_)
      ::close(fd);
    ::close(listen_);
  }

 private:
  // Polls with a 20 ms timeout so stop_ is seen promptly, accepts every new connection and reads
  // one frame from each readable one. Answers go out in order across all connections from one
  // shared counter; once they run out, requests are read but never answered and the connection
  // stays open.
  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : held_)
        fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) held_.push_back(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        usb::Bytes request;
        if (!(fds[i].revents & POLLIN) || !usb::wire::ReceiveFrame(fds[i].fd, &request)) continue;
        if (next_ < answers_.size()) usb::wire::SendFrame(fds[i].fd, answers_[next_++]);
      }
    }
  }

  int listen_ = -1;
  // Consumed in order through next_, and only by the Serve thread.
  std::vector<usb::Bytes> answers_;
  std::size_t next_ = 0;
  // Filled by the constructor in the non-accepting mode and by Serve in the accepting mode, never
  // both.
  std::vector<int> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every host call of a client, each giving whether it failed as a call on a device that stopped
// answering does.
std::vector<std::pair<const char*, std::function<bool()>>> HostCalls(usb::Host& host) {
  const std::string path = "\\\\?\\hid#vid_fc6b&pid_0d21#x";
  return {
      {"list", [&host] {
         std::vector<usb::InterfaceEntry> entries;
         return !host.ListInterfaces(usb::kHidClass, &entries);
       }},
      {"status", [&host] { return !host.NodeStatus(1); }},
      {"instance id", [&host] {
         std::string id;
         return !host.InstanceId(1, &id);
       }},
      {"parent", [&host] {
         DevNode node = 0;
         return !host.Parent(2, &node);
       }},
      {"open hid", [&host, path] {
         std::unique_ptr<usb::HidHandle> handle;
         return host.OpenHid(path, &handle) == usb::kErrorDeviceNotConnected;
       }},
      {"open bulk", [&host, path] {
         std::unique_ptr<usb::BulkHandle> handle;
         return host.OpenBulk(path, &handle) == usb::kErrorDeviceNotConnected;
       }},
      {"open ks", [&host, path] {
         std::unique_ptr<usb::KsHandle> handle;
         return host.OpenKs(path, &handle) == usb::kErrorDeviceNotConnected;
       }},
  };
}

// The bound of a call that waits for no device: the connect's and the answer's, with room for a
// loaded machine.
constexpr auto kCallBound = usb::wire::kConnectTimeout + usb::UsbSimClient::kCallTimeout +
                            std::chrono::seconds(2);

TEST_F(UsbSimDaemonTest, CallsToADaemonThatDoesNotAnswerFailWithinTheirBound) {
  // Covers a daemon that accepts but never answers and one whose backlog is full.
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "accepts, never answers" : "never accepts");
    testing::TempFolder folder;
    const std::string socket = folder.path() + "/usbsim.sock";
    StuckDaemon daemon(socket, accepts);
    usb::UsbSimClient client(socket);
    bool first = true;
    for (const auto& [what, failed] : HostCalls(client)) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(failed()) << what;
      const auto took = std::chrono::steady_clock::now() - start;
      // The first call waits out its bound; the daemon is then taken for stalled, and the next
      // calls fail at once.
      EXPECT_LT(took, first ? kCallBound : std::chrono::seconds(1)) << what;
      // Every call after the first must fail within a second.
      first = false;
    }
  }
}

TEST_F(UsbSimDaemonTest, HandleOfADaemonThatStopsAnsweringFailsWithinItsBound) {
  testing::TempFolder folder;
  const std::string socket = folder.path() + "/usbsim.sock";
  // The open is answered (no generation shared: nothing is kept), then nothing.
  usb::wire::Writer opened;
  opened.U8(1).U32(0).U64(0).U32(0).U16(0xFC6B).U16(0x0D21).U32(0).U32(0);
  // The daemon answers the open and nothing after it, so every later request on the handle goes
  // unanswered.
  StuckDaemon daemon(socket, true, {opened.Body()});
  usb::UsbSimClient client(socket);
  std::unique_ptr<usb::HidHandle> handle;
  ASSERT_EQ(client.OpenHid("\\\\?\\hid#x", &handle), 0u);
  usb::Bytes report{0x19, 0, 0, 0, 0};
  const auto start = std::chrono::steady_clock::now();
  // The read fails as if the device were gone, within the same bound as a host call.
  EXPECT_EQ(handle->GetInputReport(&report), usb::kErrorDeviceNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCallBound);
  // The failed read leaves the caller's buffer at its five bytes.
  EXPECT_EQ(report.size(), 5u);
  std::uint16_t vid = 0, pid = 0;
  // Later calls on the same handle fail in the same way.
  EXPECT_EQ(handle->GetAttributes(&vid, &pid), usb::kErrorDeviceNotConnected);
  const auto closing = std::chrono::steady_clock::now();
  handle.reset();  // the close does not wait again
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(1));
}

}  // namespace
}  // namespace corvkest
