#pragma once

#include <functional>
#include <memory>

#include "devices/records.h"

namespace corvkest {

namespace platform::usb {
class Host;
}

using DeviceCallback = std::function<void(const device::DeviceInfo&)>;

// A source of device arrival and removal notifications with a one-shot timer, all delivered on
// the source's own notification thread.
class PnpProvider {
 public:
  virtual ~PnpProvider() = default;
  // Starts delivering notifications; returns when delivery is set up.
  virtual void Start() = 0;
  // Stops delivery and joins the notification thread.
  virtual void Stop() = 0;
  // Each non-empty function replaces the stored one; an empty one leaves it.
  virtual void SetCallbacks(DeviceCallback arrival, DeviceCallback removal) = 0;
  // Replaces the stored timer callback (also by an empty one).
  virtual void SetTimerCallback(std::function<void()> callback) = 0;
  // (Re)arms the one-shot timer: the delay restarts. When it expires the timer callback runs on
  // the notification thread. False while the provider is not running. Any thread may call it.
  virtual bool ArmTimer(int milliseconds) = 0;
};

// The provider over the USB host's interface notifications. Its notification thread runs every
// callback, one at a time, in the order the host reported the changes; an expired timer runs
// after the notifications already queued. Start throws std::runtime_error("Failed to create
// notification window!") when the host refuses the subscription.
class PlatformPnpProvider : public PnpProvider {
 public:
  PlatformPnpProvider();  // the process's host, taken at Start
  explicit PlatformPnpProvider(std::shared_ptr<platform::usb::Host> host);
  ~PlatformPnpProvider() override;
  PlatformPnpProvider(const PlatformPnpProvider&) = delete;
  PlatformPnpProvider& operator=(const PlatformPnpProvider&) = delete;

  void Start() override;
  void Stop() override;
  void SetCallbacks(DeviceCallback arrival, DeviceCallback removal) override;
  void SetTimerCallback(std::function<void()> callback) override;
  bool ArmTimer(int milliseconds) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvkest
