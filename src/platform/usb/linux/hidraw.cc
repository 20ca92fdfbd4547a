#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/usb/linux/hid_report_descriptor.h"
#include "platform/usb/linux/host_log.h"
#include "platform/usb/linux/linux_host.h"

#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#define HIDIOCGINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, len)
#endif

namespace corvkest::platform::usb::linuxhost {
namespace {

// One top-level collection of a hidraw node. The node delivers the input reports of every
// collection of its interface to each open file: the timed read keeps this collection's.
class HidrawHandle : public HidHandle {
 public:
  HidrawHandle(int fd, std::string syspath, std::string usbDevice, HidCollection collection)
      : fd_(fd),
        syspath_(std::move(syspath)),
        usbDevice_(std::move(usbDevice)),
        collection_(std::move(collection)) {}
  ~HidrawHandle() override { ::close(fd_); }

  std::uint32_t GetAttributes(std::uint16_t* vid, std::uint16_t* pid) override {
    hidraw_devinfo info{};
    if (::ioctl(fd_, HIDIOCGRAWINFO, &info) < 0) return Failure(errno);
    *vid = static_cast<std::uint16_t>(info.vendor);
    *pid = static_cast<std::uint16_t>(info.product);
    return kErrorSuccess;
  }

  std::uint32_t GetProductString(std::string* utf8) override {
    std::vector<std::uint8_t> text;
    if (!ReadSysfsFile(usbDevice_ + "/product", 512, &text)) return Failure(ENOENT);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    utf8->assign(text.begin(), text.end());
    return kErrorSuccess;
  }

  std::uint32_t GetCaps(std::vector<ReportCap>* caps) override {
    if (Gone()) return kErrorDeviceNotConnected;
    caps->clear();
    for (const HidReport& r : collection_.reports) caps->push_back({r.kind, r.id});
    return kErrorSuccess;
  }

  std::uint32_t SetOutputReport(const Bytes& report) override {
    if (report.empty() || report.size() > kMaxReportBytes) return kErrorInvalidParameter;
    Bytes buffer = report;
    if (::ioctl(fd_, HIDIOCSOUTPUT(buffer.size()), buffer.data()) >= 0) return kErrorSuccess;
    if (errno != ENOTTY && errno != EINVAL) return Failure(errno);
    // Kernels without the output-report request: the interrupt pipe takes it.
    const ssize_t written = ::write(fd_, buffer.data(), buffer.size());
    if (written < 0) return Failure(errno);
    return static_cast<std::size_t>(written) == buffer.size() ? kErrorSuccess : kErrorGenFailure;
  }

  std::uint32_t GetInputReport(Bytes* report) override {
    if (report->empty() || report->size() > kMaxReportBytes) return kErrorInvalidParameter;
    const int got = ::ioctl(fd_, HIDIOCGINPUT(report->size()), report->data());
    if (got < 0) return Failure(errno);
    // The report as long as the device gave it, as on the other hosts: the caller judges it.
    report->resize(static_cast<std::size_t>(got));
    return kErrorSuccess;
  }

  std::uint32_t ReadInputReport(Bytes* report, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A report already waiting is taken at once; then wait for one within the time left.
      const std::uint32_t taken = TakeReport(report);
      if (taken != kErrorSemTimeout) return taken;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kErrorSemTimeout;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return Failure(errno);
      if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 &&
          (p.revents & POLLIN) == 0) {
        return kErrorDeviceNotConnected;
      }
      if (ready == 0) return TakeReport(report);  // the last look when the time is up
    }
  }

 private:
  // Reads one waiting input report of this collection; kErrorSemTimeout when none waits.
  std::uint32_t TakeReport(Bytes* report) {
    std::uint8_t buffer[kMaxReportBytes];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return kErrorSemTimeout;
      if (n < 0) return Failure(errno);
      if (n == 0) return Gone() ? kErrorDeviceNotConnected : kErrorSemTimeout;
      // A report of another collection of the same interface is not this handle's.
      const std::uint8_t id = collection_.Carries(ReportKind::Input, 0) ? 0 : buffer[0];
      if (!collection_.Carries(ReportKind::Input, id)) continue;
      report->assign(buffer, buffer + n);
      return kErrorSuccess;
    }
  }

  bool Gone() const { return ::access(syspath_.c_str(), F_OK) != 0; }
  // A failed call on a node that left is the device's removal.
  std::uint32_t Failure(int error) const {
    return Gone() ? kErrorDeviceNotConnected : ErrorFromErrno(error);
  }

  int fd_;
  std::string syspath_;
  std::string usbDevice_;
  HidCollection collection_;
};

}  // namespace

std::uint32_t OpenHidraw(const TreeNode& node, std::unique_ptr<HidHandle>* out) {
  int fd = -1;
  const std::uint32_t opened = OpenDeviceNode(node.hidraw, O_RDWR | O_NONBLOCK, &fd);
  if (opened != kErrorSuccess) return opened;
  int size = 0;
  hidraw_report_descriptor descriptor{};
  std::vector<HidCollection> collections;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 ||
      static_cast<std::size_t>(size) > sizeof descriptor.value) {
    ::close(fd);
    HostLog("Cannot read the report descriptor of " + node.hidraw);
    return kErrorGenFailure;
  }
  descriptor.size = static_cast<std::uint32_t>(size);
  if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0 ||
      !ParseHidReportDescriptor(descriptor.value, descriptor.size, &collections) ||
      node.collection < 0 || static_cast<std::size_t>(node.collection) >= collections.size()) {
    ::close(fd);
    HostLog("Refused the report descriptor of " + node.hidraw);
    return kErrorGenFailure;
  }
  const std::string syspath = node.key.substr(0, node.key.rfind('/'));
  *out = std::make_unique<HidrawHandle>(fd, syspath, node.usbDevice,
                                        collections[static_cast<std::size_t>(node.collection)]);
  return kErrorSuccess;
}

}  // namespace corvkest::platform::usb::linuxhost
