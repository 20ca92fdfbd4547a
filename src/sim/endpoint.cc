/*
 * Gives Endpoint its defaults: every open is let through with 0, every close is ignored, and each
 * HID, bulk and capture operation refuses with kErrorNotSupported without touching its
 * out-parameters. A device model therefore overrides only the operations of the functions it
 * offers.
 */
#include "sim/endpoint.h"

namespace corvkest::sim {

using usb::kErrorNotSupported;

// Returning 0 lets the handle out. Nothing is counted here, so a model that tracks open handles
// must override both this and HandleClosed.
std::uint32_t Endpoint::HandleOpened(Function) {
  return 0;
}
void Endpoint::HandleClosed(Function) {}

std::uint32_t Endpoint::HidProductString(std::string*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::HidCaps(std::vector<usb::ReportCap>*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::HidSetOutputReport(const usb::Bytes&) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::HidGetInputReport(usb::Bytes*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::HidReadInputReport(usb::Bytes*, std::chrono::milliseconds) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::BulkDeviceDescriptor(usb::Bytes*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::BulkPipes(std::vector<usb::PipeInfo>*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::BulkWrite(std::uint8_t, const usb::Bytes&, std::uint32_t*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::BulkRead(std::uint8_t, usb::Bytes*, std::uint32_t*,
                                 std::chrono::milliseconds) {
  return kErrorNotSupported;
}
// The capture-interface defaults refuse too, so a model offering only HID or bulk needs no Ks
// overrides.
std::uint32_t Endpoint::KsNodeCount(std::uint32_t*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::KsNodeSets(std::uint32_t, std::vector<usb::Guid>*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::KsControlSize(const usb::Guid&, std::uint32_t, std::uint32_t,
                                      std::uint32_t*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::KsGetControl(const usb::Guid&, std::uint32_t, std::uint32_t, usb::Bytes*) {
  return kErrorNotSupported;
}
std::uint32_t Endpoint::KsSetControl(const usb::Guid&, std::uint32_t, std::uint32_t,
                                     const usb::Bytes&) {
  return kErrorNotSupported;
}

}  // namespace corvkest::sim
