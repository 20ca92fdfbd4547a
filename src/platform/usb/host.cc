#include "platform/usb/host.h"

#include <mutex>
#include <utility>

#include "platform/folders.h"
#include "platform/usb/usbsim_client.h"

namespace corvkest::platform::usb {
namespace {

std::mutex& HostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Host>& HostSlot() {
  static std::shared_ptr<Host> host;
  return host;
}

}  // namespace

std::shared_ptr<Host> GetHost() {
  std::lock_guard<std::mutex> lock(HostMutex());
  if (!HostSlot()) HostSlot() = std::make_shared<UsbSimClient>(UsbSimSocketPath());
  return HostSlot();
}

void SetHost(std::shared_ptr<Host> host) {
  std::lock_guard<std::mutex> lock(HostMutex());
  HostSlot() = std::move(host);
}

std::string UsbSimSocketPath() { return PathUnderRoot("run/corvkest/usbsim.sock"); }

}  // namespace corvkest::platform::usb
