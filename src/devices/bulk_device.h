#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb_device.h"
#include "platform/usb/host.h"

// Devices reached over one bulk IN and one bulk OUT pipe of their USB device interface (the
// table hub).
namespace corvkest {

// The bulk back-end: finds the device's USB device interface by product id, opens it, checks
// the device descriptor, picks the pipes and performs the init handshake.
class BulkDeviceImpl {
 public:
  // How long one pipe read waits for the device before it counts as failed (divided by the
  // time scale).
  static constexpr std::chrono::milliseconds kPipeTimeout{5000};

  explicit BulkDeviceImpl(const device::DeviceInfo& info) : deviceInfo_(info) {}

  // Walks the present USB device interfaces for one with the maker's vendor id and the record's
  // product id that opens. 0, 1 when the interfaces cannot be listed, 10006 when none opens.
  std::int32_t Open();
  // Device descriptor, pipes of alternate setting 0, handshake (at most five tries). 0, 10014
  // without an open interface, 10016 when the descriptor, the pipes or the handshake fail, or the
  // code of a failed handshake write.
  std::int32_t Initialize();
  void Close();
  // The whole vector on the IN pipe (its size the wanted length); 0 when exactly that many bytes
  // came within the pipe time-out, else 10009.
  std::int32_t ReadPipe(std::vector<std::uint8_t>* data);
  // The whole vector on the OUT pipe; 0 when all of it was taken, else 10009.
  std::int32_t WritePipe(const std::vector<std::uint8_t>& data);
  const std::string& friendlyName() const { return friendlyName_; }
  void SetPipeTimeout(std::chrono::milliseconds timeout) { pipeTimeout_ = timeout; }

 private:
  device::DeviceInfo deviceInfo_;
  std::unique_ptr<platform::usb::BulkHandle> handle_;
  std::uint8_t inPipe_ = 0;
  std::uint8_t outPipe_ = 0;
  std::string friendlyName_;
  std::chrono::milliseconds pipeTimeout_ = kPipeTimeout;
};

class BulkDevice : public UsbDevice {
 public:
  explicit BulkDevice(const device::DeviceInfo& info);
  ~BulkDevice() override;

  // Open and initialize; a failure releases whatever was opened.
  std::int32_t Open() override;
  void Close() override;

  virtual std::int32_t ReadPipe(std::vector<std::uint8_t>* data);
  virtual std::int32_t WritePipe(const std::vector<std::uint8_t>& data);
  virtual std::int32_t GetFriendlyName(std::string* name);

  // Tests shorten the wait of a read that gets no answer.
  void SetPipeTimeoutForTesting(std::chrono::milliseconds timeout) {
    impl_->SetPipeTimeout(timeout);
  }

 protected:
  std::unique_ptr<BulkDeviceImpl> impl_;
};

}  // namespace corvkest
