#include "platform/usb/linux/linux_host.h"

namespace corvkest::platform::usb::linuxhost {

std::uint32_t OpenUsbBulk(const TreeNode&, std::unique_ptr<BulkHandle>*) { return kErrorNotSupported; }

}  // namespace corvkest::platform::usb::linuxhost
