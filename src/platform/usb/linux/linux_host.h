#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb/host.h"

struct udev;
struct udev_monitor;

// The USB host over the devices of this Linux machine: the tree and identities from udev
// (USB devices and interfaces, hidraw and video4linux nodes), notifications from a udev
// monitor, HID collections over /dev/hidrawN, bulk functions through libusb and extension units
// through the video driver's control queries. Every node appears in its Windows text form:
//   USB\VID_FC6B&PID_0A41\<serial, else the port path>       a USB device
//   USB\VID_FC6B&PID_0C11&MI_04\8&<hash>&0&0004              a function of a composite device
//   HID\VID_FC6B&PID_0C11&MI_04&COL01\9&<hash>&0&0000        a top-level HID collection
// where the hash is taken from the parent's instance id, so ids stay the same across replugs of
// one device on one port. Device nodes are refused with a log line naming the node and the errno
// when this process may not open them.
namespace corvkest::platform::usb::linuxhost {

// One node of the tree as the device layer sees it, with what the opens need.
struct TreeNode {
  std::string key;  // the sysfs path; a HID collection adds "/colNN"
  std::string parentKey;
  std::string instanceId;
  std::string friendlyName;
  std::vector<std::pair<Guid, std::string>> interfaces;  // class and path
  std::string usbDevice;     // sysfs path of the USB device the node belongs to
  int interfaceNumber = -1;  // the USB interface of a function node, else -1
  std::string hidraw;        // HID collection: /dev/hidrawN
  int collection = -1;       // HID collection: index among the top-level collections
  std::string video;         // capture function: /dev/videoN
};

// The present tree, parents before children, read through the udev context (which a mock sysfs
// can stand in for).
// *refused receives the hidraw nodes whose report descriptor was refused.
std::vector<TreeNode> ScanTree(struct udev* context, std::set<std::string>* refused);

class LinuxHost : public Host {
 public:
  LinuxHost();
  ~LinuxHost() override;
  LinuxHost(const LinuxHost&) = delete;
  LinuxHost& operator=(const LinuxHost&) = delete;

  bool ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>* out) override;
  bool NodeStatus(DevNode node) override;
  bool InstanceId(DevNode node, std::string* out) override;
  bool Parent(DevNode node, DevNode* parent) override;
  bool FirstChild(DevNode node, DevNode* child) override;
  bool NextSibling(DevNode node, DevNode* sibling) override;
  bool FriendlyName(DevNode node, std::string* out) override;
  bool Subscribe(NotificationSink sink, std::uint64_t* token) override;
  void Unsubscribe(std::uint64_t token) override;
  std::uint32_t OpenHid(const std::string& path, std::unique_ptr<HidHandle>* out) override;
  std::uint32_t OpenBulk(const std::string& path, std::unique_ptr<BulkHandle>* out) override;
  std::uint32_t OpenKs(const std::string& path, std::unique_ptr<KsHandle>* out) override;

 private:
  struct Known {
    TreeNode node;
    DevNode handle = 0;
  };
  // Rescans the tree; nodes that left lose their handle for good, new ones get a fresh one.
  // *paths (when given) receives every present interface path, parents first.
  void Refresh(std::vector<std::string>* paths);
  const Known* Find(DevNode node) const;  // under mutex_, present nodes only
  bool FindInterface(const std::string& path, TreeNode* node);
  void MonitorLoop(int monitorFd);
  void NoteEvent(const std::string& action, const std::string& syspath);
  void StopMonitor(bool always);  // always: even with subscribers left (the destructor)

  std::mutex mutex_;               // guards the tree
  std::vector<Known> tree_;        // stable order: parents before children
  std::map<std::string, DevNode> handles_;
  // Devices udev announced as removed while sysfs may still show them: left out of the tree
  // until sysfs agrees or they are added again.
  std::set<std::string> departed_;
  std::set<std::string> refused_;  // hidraw nodes already logged as refused
  DevNode nextHandle_ = 1;

  std::mutex deliveryMutex_;       // one delivery at a time; guards the sinks
  std::map<std::uint64_t, NotificationSink> sinks_;
  std::uint64_t nextToken_ = 1;
  std::mutex monitorMutex_;        // starting and stopping the monitor thread
  std::thread monitor_;
  int wakePipe_[2] = {-1, -1};
  std::vector<std::string> notified_;  // the paths the sinks know of; the monitor thread's
  struct udev_monitor* monitorHandle_ = nullptr;
};

// Reads a whole sysfs attribute file (binary safe); false when it cannot be read or exceeds
// limit bytes.
bool ReadSysfsFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* out);

// Opens a device node, logging the path and errno on failure; the Windows-style error.
std::uint32_t OpenDeviceNode(const std::string& devnode, int flags, int* fd);

// The Windows-style error of an errno from a device call.
std::uint32_t ErrorFromErrno(int error);

std::uint32_t OpenHidraw(const TreeNode& node, std::unique_ptr<HidHandle>* out);
std::uint32_t OpenUsbBulk(const TreeNode& node, std::unique_ptr<BulkHandle>* out);
std::uint32_t OpenVideoControls(const TreeNode& node, std::unique_ptr<KsHandle>* out);

}  // namespace corvkest::platform::usb::linuxhost
