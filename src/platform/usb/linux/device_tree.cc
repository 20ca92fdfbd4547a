/*
 * Builds a device tree from udev's view of sysfs and answers LinuxHost's tree queries from it.
 * Each USB device, composite function and HID collection gets a Windows-style instance id, a name
 * and interface paths. ScanTree walks the sorted syspaths three times: USB devices first, then
 * their interfaces, then the video4linux and hidraw nodes that hang below a function or device.
 * Refresh runs a scan outside the lock, drops what NoteEvent recorded as removed, and keeps each
 * node's handle across scans by key and instance id. The query methods read tree_ as the last
 * Refresh left it, under mutex_, and the Open methods turn an interface path back into its node
 * for the hidraw, bulk or video opener.
 */
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "common/text.h"
#include "platform/usb/linux/hid_report_descriptor.h"
#include "platform/usb/linux/host_log.h"
#include "platform/usb/linux/linux_host.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

// Compared with sysfs bDeviceClass and bInterfaceClass values, which HexAttr parses as hex.
constexpr std::uint8_t kHubClass = 0x09;
constexpr std::uint8_t kHidInterfaceClass = 0x03;
constexpr std::uint8_t kAudioClass = 0x01;
constexpr std::uint8_t kVideoClass = 0x0E;

// Strips trailing newlines and spaces and leading spaces. An absent attribute gives an empty
// string, the same result as an empty one.
std::string Attr(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return {};
  std::string text(value);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  return text;
}

// -1 when the attribute is absent or TryParseHex refuses it; callers test for a negative value to
// skip the entry.
int HexAttr(udev_device* device, const char* name) {
  int value = -1;
  return common::TryParseHex(Attr(device, name), &value) ? value : -1;
}

// Low 16 bits as four upper-case, zero-padded digits; 0x46D gives "046D". The buffer holds the
// four digits and the terminator.
std::string Hex4(int value) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value) & 0xFFFF);
  return text;
}

// Low byte as two digits, so interface 3 gives "03" for the MI_ part of an id.
std::string Hex2(int value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value) & 0xFF);
  return text;
}

// A serial Windows would take as the device's id: printable, no separator, not too long.
bool UsableSerial(const std::string& serial) {
  // At most 126 characters, and every one printable ASCII other than space, backslash, '#' and
  // ','. Any other serial is replaced by the sysfs name.
  return !serial.empty() && serial.size() <= 126 &&
         std::all_of(serial.begin(), serial.end(), [](char c) {
           return c > ' ' && c < 0x7F && c != '\\' && c != '#' && c != ',';
         });
}

// What the later passes need about one usb_device, kept by syspath so they can build ids without
// reopening it.
struct UsbDeviceInfo {
  std::string key;
  int vid = 0, pid = 0;
  std::string instanceId;
  std::string product;
  // True only when bNumInterfaces parses to more than 1; it decides whether the interfaces get
  // nodes of their own.
  bool composite = false;
};

using Owned = std::unique_ptr<udev_device, decltype(&udev_device_unref)>;

// The udev device is unreferenced when the holder goes out of scope. A failed lookup gives a null
// holder, which callers test.
Owned Device(udev* context, const char* syspath) {
  return Owned(udev_device_new_from_syspath(context, syspath), &udev_device_unref);
}

// A null device, such as a missing parent, gives an empty string.
std::string SyspathOf(udev_device* device) {
  return device != nullptr ? std::string(udev_device_get_syspath(device)) : std::string();
}

}  // namespace

// Reads the whole file in 4096-byte chunks. It returns false when the file cannot be opened or
// grows past limit, and out then keeps what was read. An empty file gives true with out empty. The
// loop also takes the last short chunk, where read() reports failure but gcount() is positive.
bool ReadSysfsFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* out) {
  out->clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out->insert(out->end(), buffer, buffer + in.gcount());
    if (out->size() > limit) return false;
  }
  return true;
}

// Returns the nodes sorted by key and adds to refused the hidraw devnodes whose descriptor could
// not be read or parsed. A null context or a failed enumeration gives an empty tree.
std::vector<TreeNode> ScanTree(udev* context, std::set<std::string>* refused) {
  if (context == nullptr) return {};
  std::unique_ptr<udev_enumerate, decltype(&udev_enumerate_unref)> scan(
      udev_enumerate_new(context), &udev_enumerate_unref);
  if (!scan) return {};
  // Three subsystem matches, so entries of any of these subsystems are listed.
  udev_enumerate_add_match_subsystem(scan.get(), "usb");
  udev_enumerate_add_match_subsystem(scan.get(), "hidraw");
  udev_enumerate_add_match_subsystem(scan.get(), "video4linux");
  if (udev_enumerate_scan_devices(scan.get()) < 0) return {};
  std::vector<std::string> paths;
  for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e != nullptr;
       e = udev_list_entry_get_next(e)) {
    paths.emplace_back(udev_list_entry_get_name(e));
  }
  // Sorting makes the passes independent of udev's listing order.
  std::sort(paths.begin(), paths.end());

  std::map<std::string, UsbDeviceInfo> devices;
  std::vector<TreeNode> found;
  auto add = [&](TreeNode node) { found.push_back(std::move(node)); };

  // USB devices first: their ids name everything below them.
  for (const std::string& path : paths) {
    Owned device = Device(context, path.c_str());
    if (!device) continue;
    const char* type = udev_device_get_devtype(device.get());
    const char* subsystem = udev_device_get_subsystem(device.get());
    // Only whole USB devices here; interfaces and driver nodes wait for the later passes.
    if (subsystem == nullptr || std::strcmp(subsystem, "usb") != 0 || type == nullptr ||
        std::strcmp(type, "usb_device") != 0) {
      continue;
    }
    UsbDeviceInfo info;
    info.key = path;
    info.vid = HexAttr(device.get(), "idVendor");
    info.pid = HexAttr(device.get(), "idProduct");
    // A device without parseable ids is skipped. Its interfaces and driver nodes then find no
    // entry in devices and are dropped too.
    if (info.vid < 0 || info.pid < 0) continue;
    const std::string serial = Attr(device.get(), "serial");
    const char* sysname = udev_device_get_sysname(device.get());
    // vid 0x046D, pid 0x0825 and serial "ABC123" give USB\VID_046D&PID_0825\ABC123. Without a
    // usable serial, the sysname, such as "1-1.2", ends the id.
    info.instanceId = "USB\\VID_" + Hex4(info.vid) + "&PID_" + Hex4(info.pid) + "\\" +
                      (UsableSerial(serial) ? serial : std::string(sysname ? sysname : ""));
    info.product = Attr(device.get(), "product");
    int interfaces = 0;
    info.composite = common::TryParseInt(Attr(device.get(), "bNumInterfaces"), &interfaces) &&
                     interfaces > 1;
    TreeNode node;
    node.key = path;
    // The nearest usb_device above this one. It is empty when there is none, which makes the node
    // a root of the tree.
    node.parentKey = SyspathOf(
        udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device"));
    node.instanceId = info.instanceId;
    // "USB Composite Device" stands in only when the device has no product string.
    node.friendlyName = info.product.empty() ? "USB Composite Device" : info.product;
    node.usbDevice = path;
    // A hub gets the hub interface class as well; every device gets the device interface class.
    if (HexAttr(device.get(), "bDeviceClass") == kHubClass) {
      node.interfaces.emplace_back(kUsbHubClass, WindowsInterfacePath(info.instanceId, kUsbHubClass));
    }
    node.interfaces.emplace_back(kUsbDeviceClass, WindowsInterfacePath(info.instanceId, kUsbDeviceClass));
    // Keyed by syspath, the same key the interface pass finds through each interface's parent.
    devices.emplace(path, info);
    add(std::move(node));
  }

  // Functions of composite devices, then what the drivers made of them.
  std::map<std::string, std::pair<std::string, int>> functionOf;  // interface -> (node key, MI)
  for (const std::string& path : paths) {
    Owned iface = Device(context, path.c_str());
    if (!iface) continue;
    const char* type = udev_device_get_devtype(iface.get());
    // Only usb_interface entries here.
    if (type == nullptr || std::strcmp(type, "usb_interface") != 0) continue;
    const std::string parent = SyspathOf(
        udev_device_get_parent_with_subsystem_devtype(iface.get(), "usb", "usb_device"));
    const auto device = devices.find(parent);
    // Interfaces of devices skipped in the first pass are dropped.
    if (device == devices.end()) continue;
    const int number = HexAttr(iface.get(), "bInterfaceNumber");
    const int cls = HexAttr(iface.get(), "bInterfaceClass");
    const int sub = HexAttr(iface.get(), "bInterfaceSubClass");
    if (number < 0) continue;
    // A device with a single interface gets no function node: the interface maps to the device's
    // own node, so its hidraw and video nodes attach to the device.
    if (!device->second.composite) {
      functionOf[path] = {parent, number};
      continue;
    }
    // Streaming interfaces belong to the function of their control interface.
    if ((cls == kVideoClass || cls == kAudioClass) && sub != 1) continue;
    TreeNode node;
    node.key = path;
    node.parentKey = parent;
    const UsbDeviceInfo& d = device->second;
    node.instanceId = "USB\\VID_" + Hex4(d.vid) + "&PID_" + Hex4(d.pid) + "&MI_" + Hex2(number) +
                      "\\" + WindowsChildId(8, d.instanceId, number);
    // A function is named by its interface string, else by the device's product.
    const std::string label = Attr(iface.get(), "interface");
    // A HID-class interface always gets the generic name. Other interfaces take their interface
    // string, then the product, then "USB Device".
    node.friendlyName = cls == kHidInterfaceClass ? "USB Input Device"
                        : !label.empty()          ? label
                        : d.product.empty()       ? "USB Device"
                                                  : d.product;
    node.usbDevice = parent;
    node.interfaceNumber = number;
    // A composite function maps to its own node and its interface number.
    functionOf[path] = {path, number};
    add(std::move(node));
  }

  // Finds the usb_interface above a driver node and reports the node key and MI recorded for it.
  // It returns false when there is no such interface or the interface was skipped.
  auto nodeFor = [&](udev_device* device, std::string* functionKey, int* mi) -> bool {
    udev_device* iface = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");
    const auto f = functionOf.find(SyspathOf(iface));
    if (f == functionOf.end()) return false;
    *functionKey = f->second.first;
    *mi = f->second.second;
    return true;
  };

  for (const std::string& path : paths) {
    Owned device = Device(context, path.c_str());
    if (!device) continue;
    const char* subsystem = udev_device_get_subsystem(device.get());
    const char* devnode = udev_device_get_devnode(device.get());
    // Only entries with a subsystem and a device file can become video or hidraw nodes.
    if (subsystem == nullptr || devnode == nullptr) continue;
    std::string functionKey;
    int mi = -1;
    if (!nodeFor(device.get(), &functionKey, &mi)) continue;
    // Searched anew for each entry, because hidraw entries handled before this one may have grown
    // found and moved its elements.
    const auto fn = std::find_if(found.begin(), found.end(),
                                 [&](const TreeNode& n) { return n.key == functionKey; });
    if (fn == found.end()) continue;
    // fn->usbDevice is always a key stored in the first pass, so operator[] finds the existing
    // entry.
    const UsbDeviceInfo& d = devices[fn->usbDevice];

    if (std::strcmp(subsystem, "video4linux") == 0) {
      const std::string index = Attr(device.get(), "index");
      if (!index.empty() && index != "0") continue;  // metadata nodes of the same function
      // Only the first qualifying video node of a function is kept.
      if (!fn->video.empty()) continue;
      fn->video = devnode;
      // A device node has no interface number yet (a negative one), so it takes the interface of
      // its video node.
      if (fn->interfaceNumber < 0) fn->interfaceNumber = mi;
      fn->interfaces.emplace_back(kCaptureClass, WindowsInterfacePath(fn->instanceId, kCaptureClass));
      continue;
    }
    if (std::strcmp(subsystem, "hidraw") != 0) continue;
    // The hid parent holds the report_descriptor file read below.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device.get(), "hid", nullptr);
    std::vector<std::uint8_t> descriptor;
    std::vector<HidCollection> collections;
    if (hid == nullptr ||
        !ReadSysfsFile(SyspathOf(hid) + "/report_descriptor", kMaxReportDescriptorSize,
                       &descriptor) ||
        !ParseHidReportDescriptor(descriptor.data(), descriptor.size(), &collections)) {
      // Refresh logs a refused devnode only the first time it is refused.
      refused->insert(devnode);
      continue;
    }
    // Adding nodes moves the vector's elements: what the collections need is copied first.
    const std::string parentId = fn->instanceId;
    const std::string usbDevice = fn->usbDevice;
    // MI_ appears only when the function is a composite function node rather than the device
    // itself. Interface 1 of a composite device gives HID\VID_046D&PID_0825&MI_01.
    const std::string base = "HID\\VID_" + Hex4(d.vid) + "&PID_" + Hex4(d.pid) +
                             (fn->key != fn->usbDevice ? "&MI_" + Hex2(mi) : std::string());
    for (std::size_t c = 0; c < collections.size(); ++c) {
      TreeNode node;
      char suffix[32];
      // The suffix is "/col01", "/col02" and so on, so collections sharing one hidraw get distinct
      // keys. NodeStatus and OpenHidraw cut it off at the last '/'.
      std::snprintf(suffix, sizeof suffix, "/col%02u", static_cast<unsigned>(c + 1));
      node.key = path + suffix;
      node.parentKey = functionKey;
      std::string col;
      // suffix + 4 skips "/col", leaving "01". &COL01 is added only when the descriptor has more
      // than one collection; the second of two gives ...&MI_01&COL02\...
      if (collections.size() > 1) col = "&COL" + std::string(suffix + 4);
      node.instanceId = base + col + "\\" + WindowsChildId(9, parentId, static_cast<int>(c));
      // Usage pages from 0xFF00 up form the HID vendor-defined range.
      node.friendlyName = collections[c].usagePage >= 0xFF00 ? "HID-compliant vendor-defined device"
                                                             : "HID-compliant device";
      node.interfaces.emplace_back(kHidClass, WindowsInterfacePath(node.instanceId, kHidClass));
      node.usbDevice = usbDevice;
      node.interfaceNumber = mi;
      node.hidraw = devnode;
      // A non-negative collection index marks the node as a HID collection for NodeStatus and
      // OpenHidraw.
      node.collection = static_cast<int>(c);
      add(std::move(node));
    }
  }
  // Key order is the order FirstChild and NextSibling walk in tree_.
  std::sort(found.begin(), found.end(),
            [](const TreeNode& a, const TreeNode& b) { return a.key < b.key; });
  return found;
}

// --- LinuxHost: the tree ----------------------------------------------------------------------

void LinuxHost::Refresh(std::vector<std::string>* paths) {
  // A device announced as leaving stays hidden until its folder is gone. Only what was gone
  // before the scan began is forgotten: a folder removed while the scan ran may have been seen.
  std::set<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& d : departed_) {
      // A folder that is already gone can be forgotten once the scan below is published.
      if (::access(d.c_str(), F_OK) != 0) gone.insert(d);
    }
  }
  // A new udev context for each refresh. If it cannot be made, the scan is empty and the published
  // tree is empty.
  std::unique_ptr<udev, decltype(&udev_unref)> context(udev_new(), &udev_unref);
  std::set<std::string> refused;
  // The scan runs without mutex_; the lock is taken again only to publish the result.
  std::vector<TreeNode> scanned = ScanTree(context.get(), &refused);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& devnode : refused) {
    // insert() reports true only for a devnode not yet in refused_, so each one is logged once.
    if (refused_.insert(devnode).second) HostLog("Refused the report descriptor of " + devnode);
  }
  for (const std::string& d : gone) departed_.erase(d);
  scanned.erase(std::remove_if(scanned.begin(), scanned.end(),
                               [this](const TreeNode& node) {
                                 return std::any_of(
                                     departed_.begin(), departed_.end(), [&](const std::string& d) {
                                       // Drops a departed syspath and everything under it. The
                                       // added "/" keeps "1-1" from matching "1-10".
                                       return node.key == d || node.key.rfind(d + "/", 0) == 0;
                                     });
                               }),
                scanned.end());
  std::map<std::string, DevNode> handles;
  std::vector<Known> tree;
  tree.reserve(scanned.size());
  for (TreeNode& node : scanned) {
    // Handles are keyed by syspath and instance id. A different device in the same port, with
    // another serial, gets a new handle.
    const auto known = handles_.find(node.key + "|" + node.instanceId);
    const DevNode handle = known != handles_.end() ? known->second : nextHandle_++;
    handles.emplace(node.key + "|" + node.instanceId, handle);
    if (paths != nullptr) {
      // Collects every interface path of the new tree.
      for (const auto& i : node.interfaces) paths->push_back(i.second);
    }
    tree.push_back({std::move(node), handle});
  }
  // Handles of nodes missing from this scan are dropped, so a node that comes back later gets a
  // new handle.
  handles_ = std::move(handles);
  tree_ = std::move(tree);
}

// A removal hides the syspath and all below it until Refresh sees its folder gone. An add clears
// every departed entry that is the same path, below it or above it, so a re-plugged device shows
// at the next refresh.
void LinuxHost::NoteEvent(const std::string& action, const std::string& syspath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (action == "remove") {
    departed_.insert(syspath);
  } else if (action == "add") {
    for (auto it = departed_.begin(); it != departed_.end();) {
      const bool related = *it == syspath || it->rfind(syspath + "/", 0) == 0 ||
                           syspath.rfind(*it + "/", 0) == 0;
      it = related ? departed_.erase(it) : std::next(it);
    }
  }
}

// Linear search; the caller holds mutex_. The pointer stays valid only until the next Refresh
// replaces tree_.
const LinuxHost::Known* LinuxHost::Find(DevNode node) const {
  for (const Known& k : tree_) {
    if (k.handle == node) return &k;
  }
  return nullptr;
}

// Refreshes first, so the list reflects sysfs at this call. It appends to out without clearing it
// and always returns true.
bool LinuxHost::ListInterfaces(const Guid& interfaceClass, std::vector<InterfaceEntry>* out) {
  Refresh(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Known& k : tree_) {
    for (const auto& i : k.node.interfaces) {
      if (i.first == interfaceClass) out->push_back({i.second, k.handle, true});
    }
  }
  return true;
}

bool LinuxHost::NodeStatus(DevNode node) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* k = Find(node);
  if (k == nullptr) return false;
  // Gone from sysfs since the last scan: removed, whether or not a scan has noticed yet.
  const std::string key = k->node.collection >= 0 ? k->node.key.substr(0, k->node.key.rfind('/'))
                                                  : k->node.key;
  // A collection key ends in the /colNN suffix from ScanTree; cutting it at the last '/' gives the
  // hidraw syspath to test.
  return ::access(key.c_str(), F_OK) == 0;
}

bool LinuxHost::InstanceId(DevNode node, std::string* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* k = Find(node);
  // An id longer than kMaxInstanceIdLength fails instead of being truncated.
  if (k == nullptr || k->node.instanceId.size() > kMaxInstanceIdLength) return false;
  *out = k->node.instanceId;
  return true;
}

// *parent is left at 0 and false is returned when parentKey names no node in tree_, as for a root
// device.
bool LinuxHost::Parent(DevNode node, DevNode* parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* k = Find(node);
  if (k == nullptr) return false;
  *parent = 0;
  for (const Known& p : tree_) {
    if (p.node.key == k->node.parentKey) *parent = p.handle;
  }
  return *parent != 0;
}

// The first child in key order.
bool LinuxHost::FirstChild(DevNode node, DevNode* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* k = Find(node);
  if (k == nullptr) return false;
  for (const Known& c : tree_) {
    if (c.node.parentKey == k->node.key) {
      *child = c.handle;
      return true;
    }
  }
  return false;
}

// The next node after this one in tree_ with the same parent. It is found by address, because k
// points into tree_.
bool LinuxHost::NextSibling(DevNode node, DevNode* sibling) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* k = Find(node);
  if (k == nullptr || k->node.parentKey.empty()) return false;
  bool passed = false;
  for (const Known& s : tree_) {
    // Nodes before k are passed over; only later ones can be the next sibling.
    if (&s == k) {
      passed = true;
    } else if (passed && s.node.parentKey == k->node.parentKey) {
      *sibling = s.handle;
      return true;
    }
  }
  return false;
}

bool LinuxHost::FriendlyName(DevNode node, std::string* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Known* k = Find(node);
  if (k == nullptr) return false;
  *out = k->node.friendlyName;
  return true;
}

// Copies the node out, so the caller can use it after the lock is released.
bool LinuxHost::FindInterface(const std::string& path, TreeNode* node) {
  Refresh(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Known& k : tree_) {
    for (const auto& i : k.node.interfaces) {
      if (common::StringEquals(i.second, path, true)) {
        *node = k.node;
        return true;
      }
    }
  }
  return false;
}

std::uint32_t LinuxHost::OpenHid(const std::string& path, std::unique_ptr<HidHandle>* out) {
  TreeNode node;
  // Only nodes made for a hidraw collection can be opened as HID.
  if (!FindInterface(path, &node) || node.hidraw.empty()) return kErrorFileNotFound;
  return OpenHidraw(node, out);
}

std::uint32_t LinuxHost::OpenBulk(const std::string& path, std::unique_ptr<BulkHandle>* out) {
  TreeNode node;
  // Bulk access goes only to device or function nodes that carry neither a hidraw nor a video
  // node.
  if (!FindInterface(path, &node) || node.usbDevice.empty() || !node.hidraw.empty() ||
      !node.video.empty()) {
    return kErrorFileNotFound;
  }
  return OpenUsbBulk(node, out);
}

std::uint32_t LinuxHost::OpenKs(const std::string& path, std::unique_ptr<KsHandle>* out) {
  TreeNode node;
  // Only nodes with a video device file can be opened for extension-unit controls.
  if (!FindInterface(path, &node) || node.video.empty()) return kErrorFileNotFound;
  return OpenVideoControls(node, out);
}

// 0 maps to success, and any errno not listed maps to the general failure code.
std::uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
      return kErrorDeviceNotConnected;
    case ETIMEDOUT:
    case EAGAIN:
      return kErrorSemTimeout;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOTTY:
    case EOPNOTSUPP:
      return kErrorNotSupported;
    case EOVERFLOW:
      return kErrorMoreData;
    default:
      return kErrorGenFailure;
  }
}

// O_CLOEXEC is added to every open, so the descriptor does not pass into exec'd children.
std::uint32_t OpenDeviceNode(const std::string& devnode, int flags, int* fd) {
  *fd = ::open(devnode.c_str(), flags | O_CLOEXEC);
  if (*fd >= 0) return kErrorSuccess;
  // errno is saved before building the log text, which may change it.
  const int error = errno;
  HostLog("Cannot open " + devnode + ": " + std::strerror(error) + " (errno " +
          std::to_string(error) + ")");
  return ErrorFromErrno(error);
}

}  // namespace corvkest::platform::usb::linuxhost
