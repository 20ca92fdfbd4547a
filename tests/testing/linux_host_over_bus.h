#pragma once

// The simulated bus seen through the Linux host: what a test plugs into `bus` appears in a mock
// sysfs and /dev (UmockdevBed) as the kernel shows such devices, with udev events, and leaves
// again when unplugged; the hidraw, USB and video nodes forward each request to the bus's
// interfaces, so the device models answer. Each call of `host` waits until the mock has caught up
// with the bus. The process must run under umockdev's preload, and only one such fixture may
// exist at a time.

#include <memory>

#include "platform/usb/host.h"
#include "sim/sim_bus.h"

namespace corvkest::testing {

class BusMirror;

struct LinuxHostOverBus {
  // A real host: what only the simulated bus shows (its own faults, an interface that cannot be
  // opened, reports no collection declares, its own choice of interface classes) does not reach
  // the device layer, and the cases that rely on it are skipped.
  static constexpr bool kSimulatedHost = false;

  LinuxHostOverBus();
  ~LinuxHostOverBus();
  LinuxHostOverBus(const LinuxHostOverBus&) = delete;
  LinuxHostOverBus& operator=(const LinuxHostOverBus&) = delete;

  std::shared_ptr<sim::SimBus> bus;
  std::shared_ptr<BusMirror> mirror;
  std::shared_ptr<platform::usb::Host> host;  // the Linux host, in step with the mock
};

}  // namespace corvkest::testing
