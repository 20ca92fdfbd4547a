/*
 * Reaches a table hub through one bulk IN pipe and one bulk OUT pipe. BulkDevice::Open first runs
 * the impl's Open, which finds and opens the interface, then Initialize, which checks the
 * descriptor, picks the pipes and does the handshake. On any failure it closes the impl, and
 * isOpen_ is set only after both steps succeed. ReadPipe and WritePipe then move whole fixed-size
 * buffers.
 */
#include "devices/bulk_device.h"

#include <utility>

#include "devices/device_tree.h"
#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

namespace usb = platform::usb;

namespace {

constexpr std::size_t kDeviceDescriptorSize = 18;
constexpr int kHandshakeTries = 5;
// Sent, and expected back, little-endian in the first two bytes of the handshake.
constexpr std::uint16_t kInitCommand = 0xCC01;

// Little-endian 16-bit value at bytes[at]; e.g. {0x01, 0xCC} gives 0xCC01.
std::uint16_t Le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::int32_t BulkDeviceImpl::Open() {
  const std::shared_ptr<usb::Host> host = usb::GetHost();
  std::vector<usb::InterfaceEntry> entries;
  // A listing failure returns 1, which is distinct from kDeviceNotFound when nothing matches or
  // opens.
  if (!host->ListInterfaces(usb::kUsbDeviceClass, &entries)) {
    WriteLogSink("devInfoList is invalid", 3);
    return 1;
  }
  for (const usb::InterfaceEntry& entry : entries) {
    if (!entry.detailReadable) continue;
    std::uint16_t vid = 0, pid = 0;
    if (!ParseVidPid(entry.path, &vid, &pid) || pid != deviceInfo_.pid) continue;
    std::unique_ptr<usb::BulkHandle> handle;
    // A match that fails to open is passed over, so the first matching interface that opens wins.
    if (host->OpenBulk(entry.path, &handle) != usb::kErrorSuccess) continue;
    std::string name;
    // A missing friendly name leaves it empty instead of failing Open.
    friendlyName_ = host->FriendlyName(entry.node, &name) ? name : std::string();
    handle_ = std::move(handle);
    return result::kOk;
  }
  return result::kDeviceNotFound;
}

std::int32_t BulkDeviceImpl::Initialize() {
  if (!handle_) return result::kUninitializedBulkInterface;
  std::vector<std::uint8_t> descriptor;
  const std::uint32_t error = handle_->GetDeviceDescriptor(&descriptor);
  if (error != usb::kErrorSuccess || descriptor.size() != kDeviceDescriptorSize) {
    WriteLogSink(
        "BulkDeviceImpl::Initialize - Failed to get WinUsb descriptor " + std::to_string(error), 4);
    return result::kFailedToInitializeBulk;
  }
  std::vector<usb::PipeInfo> pipes;
  if (handle_->QueryPipes(&pipes) != usb::kErrorSuccess) return result::kFailedToInitializeBulk;
  for (const usb::PipeInfo& pipe : pipes) {
    if (pipe.type != usb::PipeType::Bulk) continue;
    // Bit 7 of the endpoint address marks IN (USB standard); with several bulk pipes in one
    // direction, the last one listed wins.
    if ((pipe.id & 0x80) != 0) {
      inPipe_ = pipe.id;
    } else {
      outPipe_ = pipe.id;
    }
  }

  std::vector<std::uint8_t> command(8, 0);
  command[0] = kInitCommand & 0xFF;
  command[1] = kInitCommand >> 8;
  command[2] = kTableHubInitTag & 0xFF;
  command[3] = kTableHubInitTag >> 8;
  for (int attempt = 0; attempt < kHandshakeTries; ++attempt) {
    const std::int32_t written = WritePipe(command);
    // A failed write ends the handshake with its code; only a wrong or missing reply uses up a
    // try.
    if (written != result::kOk) {
      WriteLogSink("Initialize - failed writing to Usb device ", 4);
      return written;
    }
    std::vector<std::uint8_t> reply(8, 0);
    if (ReadPipe(&reply) == result::kOk && Le16(reply, 0) == kInitCommand &&
        Le16(reply, 2) == kTableHubInitAnswer) {
      return result::kOk;
    }
  }
  return result::kFailedToInitializeBulk;
}

void BulkDeviceImpl::Close() {
  handle_.reset();
  inPipe_ = 0;
  outPipe_ = 0;
}

std::int32_t BulkDeviceImpl::ReadPipe(std::vector<std::uint8_t>* data) {
  if (!handle_ || data == nullptr) return result::kIoControlFailed;
  std::uint32_t transferred = 0;
  const std::uint32_t error =
      handle_->ReadPipe(inPipe_, data, &transferred, ScaledDelay(pipeTimeout_));
  // A short read fails, because the vector's size is the exact count wanted.
  return error == usb::kErrorSuccess && transferred == data->size() ? result::kOk
                                                                    : result::kIoControlFailed;
}

std::int32_t BulkDeviceImpl::WritePipe(const std::vector<std::uint8_t>& data) {
  if (!handle_) return result::kIoControlFailed;
  std::uint32_t transferred = 0;
  const std::uint32_t error = handle_->WritePipe(outPipe_, data, &transferred);
  return error == usb::kErrorSuccess && transferred == data.size() ? result::kOk
                                                                   : result::kIoControlFailed;
}

BulkDevice::BulkDevice(const device::DeviceInfo& info)
    : UsbDevice(info), impl_(std::make_unique<BulkDeviceImpl>(info)) {}

BulkDevice::~BulkDevice() {
  // Qualified so that the destructor runs this class's Close, not a derived override.
  BulkDevice::Close();
}

std::int32_t BulkDevice::Open() {
  // Opening an already open device succeeds without touching the impl.
  if (isOpen_) return result::kOk;
  std::int32_t code = impl_->Open();
  if (code == result::kOk) code = impl_->Initialize();
  if (code != result::kOk) {
    impl_->Close();
    return code;
  }
  isOpen_ = true;
  return result::kOk;
}

void BulkDevice::Close() {
  impl_->Close();
  isOpen_ = false;
}

std::int32_t BulkDevice::ReadPipe(std::vector<std::uint8_t>* data) {
  return impl_->ReadPipe(data);
}

std::int32_t BulkDevice::WritePipe(const std::vector<std::uint8_t>& data) {
  return impl_->WritePipe(data);
}

std::int32_t BulkDevice::GetFriendlyName(std::string* name) {
  if (name == nullptr) return result::kInvalidPointer;
  *name = impl_->friendlyName();
  return result::kOk;
}

}  // namespace corvkest
