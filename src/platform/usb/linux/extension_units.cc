#include "platform/usb/linux/linux_host.h"

namespace corvkest::platform::usb::linuxhost {

std::uint32_t OpenVideoControls(const TreeNode&, std::unique_ptr<KsHandle>*) { return kErrorNotSupported; }

}  // namespace corvkest::platform::usb::linuxhost
