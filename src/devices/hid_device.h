#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/usb_device.h"

// The HID transport. One display hub exposes several HID top-level collections; the back-end
// finds the collections that carry the reports this layer uses, keeps one handle per collection,
// routes every report to its collection by the report id (the first byte of every buffer), and
// offers a timed read of unsolicited input reports on a handle of its own.
namespace corvkest {

class HidDeviceImpl;

class HidDevice : public UsbDevice {
 public:
  explicit HidDevice(const device::DeviceInfo& info);
  ~HidDevice() override;

  // 0 at once when open. A probe device (probeMarker 10789) runs the probe check instead and
  // stays closed; its next Open opens normally. Otherwise locates and opens the collections.
  std::int32_t Open() override;
  void Close() override;
  // The HID product string.
  std::int32_t GetProductName(std::string* name) override;

  // Transport operations.
  virtual bool IsMarloAuxDevice();
  // Sends the whole buffer to the collection of its report id: 0, the Windows error of a failed
  // transfer, or 0 without a transfer when that collection was not found. A missing buffer
  // gives 0, an empty one 30002.
  virtual std::int32_t SetOutputReport(const std::vector<std::uint8_t>* report);
  // Fills the buffer in place with the input report its first byte names (the caller sizes
  // it). As SetOutputReport, except that the information report (0x3E) and the configuration
  // reply (0x81) give 10011 when their collection was not found.
  virtual std::int32_t GetInputReport(std::vector<std::uint8_t>* report);
  // Timed read of the next unsolicited input report: waits at most 500 ms (a read that times out
  // stays pending for the next call) and pauses 500 ms after a report came. True only when this
  // call received a report whose first byte is 0x71. After a read that found the device gone,
  // the next call opens it again.
  virtual bool ReadInputReport(std::vector<std::uint8_t>* report);
  virtual std::int32_t GetProductString(std::string* out);

  // Ends the timed reads from another thread: the read handle is closed by the reader when its
  // current wait ends (at most 500 ms), or at once when no read is under way. The collection
  // handles and the open state are left alone.
  void StopInputReads();

 protected:
  // A version exchange: the request, then the reply whose bytes give major, minor and the
  // 16-bit little-endian build.
  struct VersionExchange {
    std::vector<std::uint8_t> request;
    std::size_t requestSize;
    std::uint8_t replyId;
    std::size_t replySize;
    std::size_t majorAt, minorAt, buildAt;
  };
  // 10003 when closed; up to three version reads, a try counting when it succeeds with a
  // version other than 0.0.0, and 500 ms after every try that does not. The last try's code.
  std::int32_t ReadVersion(const VersionExchange& exchange, std::string* version);
  // One exchange: the request report (zero-filled after the bytes given, `size` bytes long), the
  // wait, then the reply of `replySize` bytes whose first byte is `replyId`.
  std::int32_t Exchange(std::vector<std::uint8_t> request, std::size_t size, int waitMs,
                        std::uint8_t replyId, std::size_t replySize,
                        std::vector<std::uint8_t>* reply);

 private:
  friend class HidDeviceImpl;
  std::unique_ptr<HidDeviceImpl> impl_;
};

// Up to `tries` attempts of an operation; after every failed one (code not 0) `sleepMs` pass.
// The last attempt's code.
std::int32_t RetryOperation(int tries, int sleepMs, const std::function<std::int32_t()>& attempt);

}  // namespace corvkest
