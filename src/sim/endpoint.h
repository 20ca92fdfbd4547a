#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/host.h"

namespace corvkest::sim {

namespace usb = platform::usb;

// The device side of one interface of the simulated bus: the hook the device models (display
// hub, table hub, camera) attach to. The bus opens an interface only for the functions its
// endpoint offers and forwards every call of the open handle here, after checking that the
// device is still plugged in. Calls come from any thread, without any lock of the bus held, so
// a model may block (a timed read) and must guard its own state. Every operation returns a
// Windows-style error code; the defaults refuse with kErrorNotSupported.
//
// The endpoint also sees the handles come and go: HandleOpened is asked before a handle is given
// out (in-process and through the usbsim daemon alike) and may refuse it with a Windows-style
// code, which the opener then gets; every handle it let through ends with one HandleClosed, when
// the handle is destroyed (through the daemon: when the client closes it, or its connection
// ends). Both come without any lock of the bus held.
class Endpoint {
 public:
  enum class Function { Hid, Bulk, Ks };

  virtual ~Endpoint() = default;
  virtual bool Offers(Function function) const = 0;

  // Default: every open is let through, nothing is recorded.
  virtual std::uint32_t HandleOpened(Function function);
  virtual void HandleClosed(Function function);

  // HID collection.
  virtual std::uint32_t HidProductString(std::string* utf8);
  virtual std::uint32_t HidCaps(std::vector<usb::ReportCap>* caps);
  virtual std::uint32_t HidSetOutputReport(const usb::Bytes& report);
  virtual std::uint32_t HidGetInputReport(usb::Bytes* report);
  virtual std::uint32_t HidReadInputReport(usb::Bytes* report, std::chrono::milliseconds timeout);

  // Bulk function.
  virtual std::uint32_t BulkDeviceDescriptor(usb::Bytes* descriptor);
  virtual std::uint32_t BulkPipes(std::vector<usb::PipeInfo>* pipes);
  virtual std::uint32_t BulkWrite(std::uint8_t pipe, const usb::Bytes& data,
                                  std::uint32_t* transferred);
  virtual std::uint32_t BulkRead(std::uint8_t pipe, usb::Bytes* data, std::uint32_t* transferred,
                                 std::chrono::milliseconds timeout);

  // Capture interface: topology nodes and extension-unit controls.
  virtual std::uint32_t KsNodeCount(std::uint32_t* count);
  virtual std::uint32_t KsNodeSets(std::uint32_t node, std::vector<usb::Guid>* sets);
  virtual std::uint32_t KsControlSize(const usb::Guid& unit, std::uint32_t selector,
                                      std::uint32_t node, std::uint32_t* size);
  virtual std::uint32_t KsGetControl(const usb::Guid& unit, std::uint32_t selector,
                                     std::uint32_t node, usb::Bytes* data);
  virtual std::uint32_t KsSetControl(const usb::Guid& unit, std::uint32_t selector,
                                     std::uint32_t node, const usb::Bytes& data);
};

}  // namespace corvkest::sim
