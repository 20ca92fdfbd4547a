/*
 * Exposes the extension units of a UVC video node through KsHandle. OpenVideoControls reads the
 * USB device's raw descriptors from sysfs, picks the video function for the node's interface and
 * opens the video device file. It wraps the descriptor together with that function's unit list.
 * Each control call maps a property-set GUID and node index to a unit id and issues
 * UVCIOC_CTRL_QUERY. Calls first check that the USB device's sysfs folder still exists, so a
 * removal is reported as not connected.
 */
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/usb/linux/host_log.h"
#include "platform/usb/linux/linux_host.h"
#include "platform/usb/linux/uvc_descriptors.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

// A video node's extension units: the topology nodes are the units of its video-control
// interface, and an extension unit's node offers the unit's GUID as its property set.
class VideoControls : public KsHandle {
 public:
  VideoControls(int fd, std::string syspath, std::vector<UvcUnit> nodes)
      : fd_(fd), syspath_(std::move(syspath)), nodes_(std::move(nodes)) {}
  ~VideoControls() override { ::close(fd_); }

  // The node count is the number of units of the video-control interface.
  std::uint32_t GetTopologyNodeCount(std::uint32_t* count) override {
    if (Gone()) return kErrorDeviceNotConnected;
    *count = static_cast<std::uint32_t>(nodes_.size());
    return kErrorSuccess;
  }

  std::uint32_t GetNodePropertySets(std::uint32_t node, std::vector<Guid>* sets) override {
    if (Gone()) return kErrorDeviceNotConnected;
    if (node >= nodes_.size()) return kErrorNotFound;
    sets->clear();
    // Only an extension unit offers a set; any other unit gives success with an empty list.
    if (nodes_[node].subtype == kVcExtensionUnit) sets->push_back(nodes_[node].extension);
    return kErrorSuccess;
  }

  std::uint32_t GetControlSize(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                               std::uint32_t* size) override {
    std::uint8_t id = 0;
    const std::uint32_t found = UnitAt(unit, node, &id);
    if (found != kErrorSuccess) return found;
    std::uint16_t length = 0;
    const std::uint32_t rc = Query(id, selector, UVC_GET_LEN, reinterpret_cast<std::uint8_t*>(&length),
                                   sizeof length);
    if (rc != kErrorSuccess) return rc;
    *size = length;  // the control's size comes little-endian, as this machine stores it
    // kErrorMoreData carries the size the caller must supply; a length of 8 gives size 8 and
    // kErrorMoreData.
    return *size == 0 ? kErrorSuccess : kErrorMoreData;
  }

  std::uint32_t GetControl(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                           Bytes* data) override {
    std::uint32_t size = 0;
    const std::uint32_t sized = GetControlSize(unit, selector, node, &size);
    // Both success and kErrorMoreData mean the size is known.
    if (sized != kErrorSuccess && sized != kErrorMoreData) return sized;
    std::uint8_t id = 0;
    UnitAt(unit, node, &id);
    data->resize(size);
    // A control of size 0 gives empty data without a query.
    return size == 0 ? kErrorSuccess : Query(id, selector, UVC_GET_CUR, data->data(), size);
  }

  std::uint32_t SetControl(const Guid& unit, std::uint32_t selector, std::uint32_t node,
                           const Bytes& data) override {
    std::uint8_t id = 0;
    const std::uint32_t found = UnitAt(unit, node, &id);
    if (found != kErrorSuccess) return found;
    // The data must be non-empty and fit the 16-bit size field of the query.
    if (data.empty() || data.size() > 0xFFFF) return kErrorInvalidParameter;
    // Query takes a writable pointer, so it gets a copy of the const data.
    Bytes copy = data;
    return Query(id, selector, UVC_SET_CUR, copy.data(), copy.size());
  }

 private:
  std::uint32_t UnitAt(const Guid& unit, std::uint32_t node, std::uint8_t* id) const {
    if (Gone()) return kErrorDeviceNotConnected;
    // The node must be an extension unit whose GUID equals the requested set.
    if (node >= nodes_.size() || nodes_[node].subtype != kVcExtensionUnit ||
        nodes_[node].extension != unit) {
      return kErrorSetNotFound;
    }
    *id = nodes_[node].id;
    return kErrorSuccess;
  }

  // One control request; the driver bounds its wait on the device.
  std::uint32_t Query(std::uint8_t unit, std::uint32_t selector, std::uint8_t query,
                      std::uint8_t* data, std::size_t size) {
    // The selector must fit the 8-bit field and may not be 0.
    if (selector == 0 || selector > 0xFF) return kErrorInvalidParameter;
    uvc_xu_control_query q{};
    q.unit = unit;
    q.selector = static_cast<std::uint8_t>(selector);
    q.query = query;
    q.size = static_cast<std::uint16_t>(size);
    q.data = data;
    if (::ioctl(fd_, UVCIOC_CTRL_QUERY, &q) == 0) return kErrorSuccess;
    // A failure after the device left is reported as not connected instead of by errno.
    return Gone() ? kErrorDeviceNotConnected : ErrorFromErrno(errno);
  }

  // syspath_ is the USB device's folder, so this tests whether the whole device is still present.
  bool Gone() const { return ::access(syspath_.c_str(), F_OK) != 0; }

  int fd_;
  std::string syspath_;
  std::vector<UvcUnit> nodes_;
};

}  // namespace

std::uint32_t OpenVideoControls(const TreeNode& node, std::unique_ptr<KsHandle>* out) {
  std::vector<std::uint8_t> bytes;
  std::vector<UvcFunction> functions;
  if (!ReadSysfsFile(node.usbDevice + "/descriptors", 64 * 1024, &bytes) ||
      !ParseUvcDescriptors(bytes.data(), bytes.size(), &functions)) {
    HostLog("Refused the descriptors of " + node.usbDevice);
    return kErrorGenFailure;
  }
  const UvcFunction* function = nullptr;
  for (const UvcFunction& f : functions) {
    // The first function is taken at once, and later ones replace it only when their interface
    // number matches. The result is the last match, or the first function when none matches.
    if (f.interfaceNumber == node.interfaceNumber || function == nullptr) function = &f;
  }
  if (function == nullptr) return kErrorFileNotFound;
  int fd = -1;
  // Non-blocking, like the hidraw opener.
  const std::uint32_t opened = OpenDeviceNode(node.video, O_RDWR | O_NONBLOCK, &fd);
  if (opened != kErrorSuccess) return opened;
  *out = std::make_unique<VideoControls>(fd, node.usbDevice, function->Nodes());
  return kErrorSuccess;
}

}  // namespace corvkest::platform::usb::linuxhost
