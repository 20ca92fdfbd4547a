/*
 * Both HID functions reach the hub through HidDevice's Exchange and ReadVersion. The address,
 * serial and configuration getters check that the device is open and the pointer is set. They then
 * pass a private one-attempt reader to RetryOperation, and each reader picks its fields from fixed
 * offsets of the reply.
 */
#include "devices/audio_device.h"

#include <algorithm>
#include <vector>

#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Report length used for both the request and the expected reply of the address and serial
// commands.
constexpr std::size_t kCommandSize = 128;
// Configuration report length, for request and reply alike; the record itself starts one byte in.
constexpr std::size_t kConfigurationSize = 513;
constexpr int kCommandWaitMs = 100;
constexpr int kRetrySleepMs = 50;

// Serial bytes with eight or more zeros are no serial.
bool TooManyZeros(const Bytes& bytes) {
  // Zeros anywhere count, not only trailing ones; e.g. a 16-byte serial with 8 zero bytes is
  // rejected as kInvalidIoResultData.
  return std::count(bytes.begin(), bytes.end(), 0) >= 8;
}

}  // namespace

AudioDevice::AudioDevice(const device::DeviceInfo& info) : HidDevice(info) {
  deviceType_ = DeviceType::Audio;
}

std::int32_t AudioDevice::GetVersion(std::string* version) {
  return ReadVersion({{0x1B, 0x04}, 5, 0x19, 5, 4, 3, 1}, version);
}

std::int32_t AudioDevice::DetectPelmarinInfo(bool* isPelmarin) {
  if (isPelmarin == nullptr) return result::kInvalidPointer;
  if (!isOpen_) return result::kDeviceNotOpen;
  Bytes reply;
  const std::int32_t code = Exchange({0x1B, 0x16}, 5, 0, 0x19, 5, &reply);
  if (code != result::kOk) return code;
  *isPelmarin = reply[1] == 1;
  return result::kOk;
}

std::int32_t AudioDevice::ReadBleAddressOnce(std::string* address) {
  Bytes reply;
  const std::int32_t code =
      Exchange({0x28, 0x85, 0x08, 0x78}, kCommandSize, kCommandWaitMs, 0x29, kCommandSize, &reply);
  if (code != result::kOk) return code;
  // reply[3] is the length, capped at the bytes after the 4-byte header so that the range below
  // stays inside the reply.
  const std::size_t length = std::min<std::size_t>(reply[3], reply.size() - 4);
  if (length == 0) return result::kFailedToQueryBleAddress;
  // Reverse iterators take reply[4, 4+length) last byte first: with length 6 the hex text starts
  // with reply[9] and ends with reply[4].
  const Bytes bytes(reply.rend() - static_cast<long>(4 + length), reply.rend() - 4);
  *address = BytesToHex(bytes);
  return result::kOk;
}

std::int32_t AudioDevice::GetBleAddress(std::string* address) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (address == nullptr) return result::kInvalidPointer;
  return RetryOperation(3, kRetrySleepMs, [&] { return ReadBleAddressOnce(address); });
}

std::int32_t AudioDevice::ReadDisplayHubSerialOnce(std::string* serial) {
  Bytes reply;
  const std::int32_t code = Exchange({0x28, 0x85, 0x08, 0xAA, 0x10}, kCommandSize, kCommandWaitMs,
                                     0x29, kCommandSize, &reply);
  if (code != result::kOk) return code;
  // The display hub serial is the 16 raw bytes at reply[4, 20), kept as text without hex
  // conversion.
  const Bytes bytes(reply.begin() + 4, reply.begin() + 20);
  if (TooManyZeros(bytes)) return result::kInvalidIoResultData;
  serial->assign(bytes.begin(), bytes.end());
  return result::kOk;
}

std::int32_t AudioDevice::ReadTableHubSerialOnce(std::string* serial) {
  Bytes reply;
  const std::int32_t code =
      Exchange({0x28, 0x85, 0x08, 0xBB, 0x1B, 0x00, 0x01, 0x30, 0x00, 0x00, 0x00, 0x0C}, 49,
               kCommandWaitMs, 0x29, kCommandSize, &reply);
  if (code != result::kOk) return code;
  // The 12 bytes are reassembled with reply[18, 24) first and reply[12, 18) second, then
  // hex-formatted in groups.
  Bytes bytes(12, 0);
  std::copy(reply.begin() + 18, reply.begin() + 24, bytes.begin());
  std::copy(reply.begin() + 12, reply.begin() + 18, bytes.begin() + 6);
  if (TooManyZeros(bytes)) return result::kInvalidIoResultData;
  return BytesToGroupedHex(bytes, serial) ? result::kOk : result::kInvalidInputData;
}

std::int32_t AudioDevice::GetSerialNumber(DeviceType type, std::string* serial) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (serial == nullptr) return result::kInvalidPointer;
  return RetryOperation(4, kRetrySleepMs, [&]() -> std::int32_t {
    // Rechecked on each attempt, so a device closed between retries ends the attempt with
    // kDeviceNotOpen instead of exchanging.
    if (!isOpen_) return result::kDeviceNotOpen;
    if (type == DeviceType::Audio) return ReadDisplayHubSerialOnce(serial);
    if (type == DeviceType::TableHub) return ReadTableHubSerialOnce(serial);
    return result::kNotSupported;
  });
}

std::int32_t AudioDevice::ReadConfigurationOnce(device::Configuration* configuration) {
  Bytes reply;
  const std::int32_t code =
      Exchange({0x80, 0x01}, kConfigurationSize, 500, 0x81, kConfigurationSize, &reply);
  if (code != result::kOk) return code;
  *configuration = device::Configuration::FromBytes(&reply[1]);
  return result::kOk;
}

std::int32_t AudioDevice::ReadConfigurationData(device::Configuration* configuration) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (configuration == nullptr) return result::kInvalidPointer;
  return RetryOperation(3, kRetrySleepMs, [&] { return ReadConfigurationOnce(configuration); });
}

std::int32_t AudioDevice::WriteConfigurationData(const device::Configuration& configuration) {
  if (!isOpen_) return result::kDeviceNotOpen;
  Bytes request = {0x80, 0x00};
  const auto record = configuration.ToBytes();
  request.insert(request.end(), record.begin(), record.end());
  // Write-only: zero reply id, zero reply size and a null reply, so only the outcome of the send
  // comes back, with no retry.
  return Exchange(std::move(request), kConfigurationSize, 0, 0, 0, nullptr);
}

// ---- AudioBleDevice ----

AudioBleDevice::AudioBleDevice(const device::DeviceInfo& info) : HidDevice(info) {
  deviceType_ = DeviceType::AudioBle;
}

std::int32_t AudioBleDevice::GetVersion(std::string* version) {
  return ReadVersion({{0x60, 0x01}, 141, 0x61, 6, 5, 4, 2}, version);
}

std::int32_t AudioBleDevice::DetectPelmarinInfo(bool* isPelmarin) {
  // The flag is cleared when a pointer is given, so a caller that ignores the code still reads
  // false.
  if (isPelmarin != nullptr) *isPelmarin = false;
  return result::kNotImplemented;
}

}  // namespace corvkest
