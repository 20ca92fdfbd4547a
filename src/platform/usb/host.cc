/*
 * Holds one process-wide Host behind a mutex. GetHost makes it on first use from the environment
 * and the daemon socket, unless SetHost installed one. Also builds the Windows text forms of
 * interface paths and child instance ids.
 */
#include "platform/usb/host.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <filesystem>
#include <utility>

#include "common/text.h"
#include "platform/folders.h"
#include "platform/usb/linux/linux_host.h"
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

// A CORVKEST_USB of "sim" or "linux" decides. Any other value, or none, falls back to whether the
// socket file exists, and an error while checking counts as absent.
bool UseUsbSim() {
  const char* choice = std::getenv("CORVKEST_USB");
  if (choice != nullptr && std::string(choice) == "sim") return true;
  if (choice != nullptr && std::string(choice) == "linux") return false;
  std::error_code error;
  return std::filesystem::exists(UsbSimSocketPath(), error);
}

}  // namespace

std::string WindowsInterfacePath(const std::string& instanceId, const Guid& interfaceClass) {
  std::string body = common::ToLower(instanceId);
  for (char& c : body) {
    if (c == '\\') c = '#';
  }
  std::string path = "\\\\?\\" + body + "#{" + FormatGuid(interfaceClass) + "}";
  // Only capture-class paths get the "\global" ending; the other classes end at the closing brace.
  if (interfaceClass == kCaptureClass) path += "\\global";
  return path;
}

std::string WindowsChildId(int level, const std::string& parentInstanceId, int position) {
  // 32-bit FNV-1a over the lower-cased parent id. The hash is printed as 8 upper-case hex digits
  // and the position as at least 4 decimal digits.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : common::ToLower(parentInstanceId)) h = (h ^ c) * 16777619u;
  char text[32];
  std::snprintf(text, sizeof text, "%d&%08X&0&%04d", level, h, position);
  return text;
}

std::shared_ptr<Host> GetHost() {
  std::lock_guard<std::mutex> lock(HostMutex());
  // Creation happens under the lock, so concurrent first callers share one host; after
  // SetHost(nullptr) the next call makes a new one.
  if (!HostSlot()) {
    if (UseUsbSim()) {
      HostSlot() = std::make_shared<UsbSimClient>(UsbSimSocketPath());
    } else {
      HostSlot() = std::make_shared<linuxhost::LinuxHost>();
    }
  }
  return HostSlot();
}

void SetHost(std::shared_ptr<Host> host) {
  std::lock_guard<std::mutex> lock(HostMutex());
  HostSlot() = std::move(host);
}

std::string HostDescription() {
  const std::shared_ptr<Host> host = GetHost();
  if (dynamic_cast<UsbSimClient*>(host.get()) != nullptr) {
    return "the usbsim daemon at " + UsbSimSocketPath();
  }
  if (dynamic_cast<linuxhost::LinuxHost*>(host.get()) != nullptr) return "the Linux devices";
  return "an installed host";
}

std::string UsbSimSocketPath() { return PathUnderRoot("run/corvkest/usbsim.sock"); }

}  // namespace corvkest::platform::usb
