// Feeds arbitrary bytes to the HID report-descriptor and video descriptor parsers: neither may
// read past the input or fail in any way other than refusing it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usb/linux/hid_report_descriptor.h"
#include "platform/usb/linux/uvc_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvkest::platform::usb::linuxhost;
  std::vector<HidCollection> collections;
  if (ParseHidReportDescriptor(data, size, &collections)) {
    for (const HidCollection& c : collections) (void)c.Length(corvkest::platform::usb::ReportKind::Input);
  }
  std::vector<UvcFunction> functions;
  if (ParseUvcDescriptors(data, size, &functions)) {
    for (const UvcFunction& f : functions) (void)f.Nodes();
  }
  return 0;
}
