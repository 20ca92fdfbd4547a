/*
 * Opens the bulk function of a Linux USB device through libusb. OpenUsbBulk finds the libusb
 * device whose bus and port chain match the node's sysfs name, picks the first interface with a
 * bulk endpoint, opens the device and claims that interface. LibusbHandle then owns the context,
 * the device handle and the claim, and frees them in reverse order when destroyed. Transfers go
 * through the endpoint list recorded at open time. Failures become Windows-style codes, and
 * kErrorDeviceNotConnected is returned once the device's sysfs folder has gone.
 */
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "platform/usb/linux/host_log.h"
#include "platform/usb/linux/linux_host.h"

namespace corvkest::platform::usb::linuxhost {
namespace {

constexpr unsigned kWriteTimeoutMs = 5000;  // a write the device does not take fails then
constexpr std::size_t kDeviceDescriptorSize = 18;

// The device's place on the bus from its sysfs name: "1-2.1.3" is bus 1, ports 2, 1, 3.
bool PortPath(const std::string& syspath, int* bus, std::vector<std::uint8_t>* ports) {
  // Only the last path component is parsed: ".../1-2/1-2.1" gives bus 1 and ports 2, 1. A name
  // without a dash, such as "usb1", fails.
  const std::string name = syspath.substr(syspath.rfind('/') + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || !common::TryParseInt(name.substr(0, dash), bus)) return false;
  ports->clear();
  for (const std::string& part : common::SplitString(name.substr(dash + 1), ".")) {
    int port = 0;
    if (!common::TryParseInt(part, &port) || port <= 0 || port > 255) return false;
    ports->push_back(static_cast<std::uint8_t>(port));
  }
  // An empty port chain, or one longer than 7, is refused.
  return !ports->empty() && ports->size() <= 7;
}

class LibusbHandle : public BulkHandle {
 public:
  LibusbHandle(libusb_context* context, libusb_device_handle* handle, int interfaceNumber,
               std::vector<PipeInfo> pipes, std::string syspath)
      : context_(context),
        handle_(handle),
        interface_(interfaceNumber),
        pipes_(std::move(pipes)),
        syspath_(std::move(syspath)) {}
  // The interface is released before the handle is closed, and the context is exited last because
  // the handle was made within it.
  ~LibusbHandle() override {
    libusb_release_interface(handle_, interface_);  // the kernel driver comes back with it
    libusb_close(handle_);
    libusb_exit(context_);
  }

  std::uint32_t GetDeviceDescriptor(Bytes* descriptor) override {
    std::vector<std::uint8_t> bytes;
    // The sysfs descriptors file starts with the device descriptor. It is read anew on each call,
    // so an unplugged device shows up as a failed read.
    if (!ReadSysfsFile(syspath_ + "/descriptors", 64 * 1024, &bytes)) {
      return Gone() ? kErrorDeviceNotConnected : kErrorGenFailure;
    }
    // The first 18 bytes are accepted only when bLength is 18 and bDescriptorType is 1 (device).
    if (bytes.size() < kDeviceDescriptorSize || bytes[0] != kDeviceDescriptorSize || bytes[1] != 1) {
      return kErrorGenFailure;  // not a device descriptor: refused
    }
    descriptor->assign(bytes.begin(), bytes.begin() + kDeviceDescriptorSize);
    return kErrorSuccess;
  }

  std::uint32_t QueryPipes(std::vector<PipeInfo>* pipes) override {
    if (Gone()) return kErrorDeviceNotConnected;
    *pipes = pipes_;
    return kErrorSuccess;
  }

  std::uint32_t WritePipe(std::uint8_t pipe, const Bytes& data,
                          std::uint32_t* transferred) override {
    // libusb's transfer calls take a non-const buffer even for OUT transfers, so the caller's
    // bytes are copied.
    Bytes copy = data;
    int done = 0;
    const int rc = Transfer(pipe, copy.data(), static_cast<int>(copy.size()), &done,
                            kWriteTimeoutMs);
    *transferred = static_cast<std::uint32_t>(std::max(done, 0));
    return Result(rc);
  }

  std::uint32_t ReadPipe(std::uint8_t pipe, Bytes* data, std::uint32_t* transferred,
                         std::chrono::milliseconds timeout) override {
    int done = 0;
    // libusb waits for ever on 0: the smallest real bound instead.
    const unsigned ms = static_cast<unsigned>(std::max<long long>(1, timeout.count()));
    // A negative timeout is also raised to 1 ms; the read fills `data` in place up to its current
    // size.
    const int rc = Transfer(pipe, data->data(), static_cast<int>(data->size()), &done, ms);
    *transferred = static_cast<std::uint32_t>(std::max(done, 0));
    if (rc == LIBUSB_ERROR_TIMEOUT && done > 0) return kErrorSuccess;  // part came in time
    return Result(rc);
  }

 private:
  // The pipe must be one of the endpoints recorded at open, otherwise the call is refused as an
  // invalid parameter. Interrupt endpoints use libusb's interrupt call; every other type uses the
  // bulk call.
  int Transfer(std::uint8_t pipe, std::uint8_t* data, int length, int* done, unsigned ms) {
    const auto it = std::find_if(pipes_.begin(), pipes_.end(),
                                 [&](const PipeInfo& p) { return p.id == pipe; });
    if (it == pipes_.end()) return LIBUSB_ERROR_INVALID_PARAM;
    return it->type == PipeType::Interrupt
               ? libusb_interrupt_transfer(handle_, pipe, data, length, done, ms)
               : libusb_bulk_transfer(handle_, pipe, data, length, done, ms);
  }
  // The device's sysfs folder disappears on unplug, so its absence is read as a disconnected
  // device.
  bool Gone() const { return ::access(syspath_.c_str(), F_OK) != 0; }
  std::uint32_t Result(int rc) const {
    if (rc == LIBUSB_SUCCESS) return kErrorSuccess;
    // This is checked before the code mapping, so any failure on an unplugged device, timeouts
    // included, reports kErrorDeviceNotConnected.
    if (Gone()) return kErrorDeviceNotConnected;
    return ErrorFromLibusb(rc);
  }

 public:
  static std::uint32_t ErrorFromLibusb(int rc) {
    switch (rc) {
      case LIBUSB_SUCCESS:
        return kErrorSuccess;
      case LIBUSB_ERROR_ACCESS:
      case LIBUSB_ERROR_BUSY:
        return kErrorAccessDenied;
      case LIBUSB_ERROR_NO_DEVICE:
        return kErrorDeviceNotConnected;
      case LIBUSB_ERROR_NOT_FOUND:
        return kErrorFileNotFound;
      case LIBUSB_ERROR_TIMEOUT:
        return kErrorSemTimeout;
      case LIBUSB_ERROR_INVALID_PARAM:
        return kErrorInvalidParameter;
      case LIBUSB_ERROR_OVERFLOW:
        return kErrorMoreData;
      case LIBUSB_ERROR_NOT_SUPPORTED:
        return kErrorNotSupported;
      default:  // I/O, pipe stall, interrupted, no memory, other
        return kErrorGenFailure;
    }
  }

 private:
  libusb_context* context_;
  libusb_device_handle* handle_;
  int interface_;
  std::vector<PipeInfo> pipes_;
  std::string syspath_;
};

// The first interface whose alternate setting 0 has a bulk endpoint, with its pipes.
bool FindBulkInterface(libusb_device* device, int* number, std::vector<PipeInfo>* pipes) {
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS) return false;
  bool found = false;
  // The loop stops at the first match. Because pipes is cleared for each interface, it ends
  // holding every endpoint, bulk or not, of that interface's setting 0.
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& iface = config->interface[i];
    if (iface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    pipes->clear();
    bool bulk = false;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      // The low two attribute bits are the transfer type, 0 to 3, the same values as PipeType.
      const auto type = static_cast<PipeType>(ep.bmAttributes & 3);
      bulk = bulk || type == PipeType::Bulk;
      pipes->push_back({type, ep.bEndpointAddress, ep.wMaxPacketSize});
    }
    if (bulk) {
      *number = alt.bInterfaceNumber;
      found = true;
    }
  }
  libusb_free_config_descriptor(config);
  return found;
}

}  // namespace

std::uint32_t OpenUsbBulk(const TreeNode& node, std::unique_ptr<BulkHandle>* out) {
  int bus = 0;
  std::vector<std::uint8_t> ports;
  if (!PortPath(node.usbDevice, &bus, &ports)) return kErrorFileNotFound;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != LIBUSB_SUCCESS) return kErrorGenFailure;
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  libusb_device* device = nullptr;
  // The bus number and the whole port chain must match. libusb_get_port_numbers returns a negative
  // error or the chain's length, and that length must equal ports.size().
  for (ssize_t i = 0; i < count; ++i) {
    std::uint8_t numbers[8];
    const int n = libusb_get_port_numbers(list[i], numbers, sizeof numbers);
    if (libusb_get_bus_number(list[i]) == bus && n == static_cast<int>(ports.size()) &&
        std::equal(ports.begin(), ports.end(), numbers)) {
      // A reference is taken so the device outlives the list, which is freed below with its own
      // references dropped.
      device = libusb_ref_device(list[i]);
    }
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  int number = -1;
  std::vector<PipeInfo> pipes;
  libusb_device_handle* handle = nullptr;
  // rc carries the first failure through the remaining steps, so one exit path frees whatever was
  // acquired.
  int rc = device == nullptr ? LIBUSB_ERROR_NOT_FOUND : LIBUSB_SUCCESS;
  if (rc == LIBUSB_SUCCESS && !FindBulkInterface(device, &number, &pipes)) rc = LIBUSB_ERROR_NOT_FOUND;
  if (rc == LIBUSB_SUCCESS) rc = libusb_open(device, &handle);
  if (device != nullptr) libusb_unref_device(device);
  if (rc == LIBUSB_SUCCESS) {
    // This lets the claim detach a bound kernel driver, and the release in the destructor give it
    // back.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    rc = libusb_claim_interface(handle, number);
    if (rc != LIBUSB_SUCCESS) libusb_close(handle);
  }
  if (rc != LIBUSB_SUCCESS) {
    // Only a permission failure is logged for the operator; other failures just return their
    // mapped code.
    if (rc == LIBUSB_ERROR_ACCESS) {
      HostLog("Cannot open the USB device " + node.usbDevice + ": " + libusb_error_name(rc) +
              " (errno 13)");
    }
    libusb_exit(context);
    return LibusbHandle::ErrorFromLibusb(rc);
  }
  *out = std::make_unique<LibusbHandle>(context, handle, number, std::move(pipes), node.usbDevice);
  return kErrorSuccess;
}

}  // namespace corvkest::platform::usb::linuxhost
