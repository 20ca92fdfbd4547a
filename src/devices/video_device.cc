/*
 * Implements identity and firmware operations for three camera parts that share the extension-unit
 * path: VideoDevice, VideoBleDevice and EepromDevice. Versions come from selectors of the
 * information unit. EEPROM bytes are read by switching TDE mode on, then writing a two-byte
 * address and reading one data byte per address. A video or BLE update validates the image, sends
 * a start command and checks status, streams 32-byte chunks, then sends a finish command and polls
 * status until ready. An EEPROM update parses S-records and writes each byte with retries.
 */
#include "devices/video_device.h"

#include <algorithm>

#include "devices/hardware_ids.h"
#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {

namespace {

// Information unit.
constexpr std::uint32_t kVideoVersionSelector = 1;
constexpr std::uint32_t kEepromVersionSelector = 3;
constexpr std::uint32_t kBleVersionSelector = 12;
// EEPROM unit.
constexpr std::uint32_t kEepromAddressSelector = 3;
constexpr std::uint32_t kEepromDataSelector = 4;
constexpr std::uint32_t kTdeModeSelector = 10;
// Firmware unit.
constexpr std::uint32_t kImageDataSelector = 3;
constexpr std::uint32_t kCommandSelector = 4;
constexpr std::uint32_t kStatusSelector = 5;

// Values written to or compared with the TDE mode control; any other value read back counts as
// off.
constexpr std::uint8_t kTdeOn = 8;
constexpr std::uint8_t kTdeOff = 0;

// Inclusive EEPROM ranges: four serial bytes and six BLE address bytes.
constexpr std::uint16_t kSerialFirst = 0x000B;
constexpr std::uint16_t kSerialLast = 0x000E;
constexpr std::uint16_t kBrandFlagAddress = 0x0121;
constexpr std::uint16_t kBleAddressFirst = 0x01A0;
constexpr std::uint16_t kBleAddressLast = 0x01A5;
// The two accepted values of the brand flag byte; any other value makes detection fail.
constexpr std::uint8_t kBrandPartner = 0xAA;
constexpr std::uint8_t kBrandOwn = 0xBB;

const std::vector<std::uint8_t> kVideoStart = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kVideoFinish = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kBleStart = {0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kBleFinish = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Firmware data always goes out in 32-byte writes, and progress is reported at most once every
// 10000 chunks.
constexpr std::size_t kChunkSize = 32;
constexpr std::uint64_t kChunksPerReport = 10000;
constexpr std::uint64_t kBleFirstOffset = 16;
constexpr std::uint8_t kStatusReady = 0x00;
constexpr std::uint8_t kStatusFailed = 0x82;
constexpr int kFinishPollMs = 1000;
constexpr int kFinishLimitMs = 120000;
constexpr int kFirstPollSettleMs = 8000;
constexpr int kEepromPauseMs = 20;
constexpr int kEepromWriteTries = 3;

const char kVideoImageTag[] = "AIT842";

std::vector<std::uint8_t> Address16(std::uint16_t address) {
  // Low byte first: 0x01A0 gives {0xA0, 0x01}.
  return {static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8)};
}

bool GetImage(const std::shared_ptr<ImageProvider>& images, DeviceType type,
              std::vector<std::uint8_t>* image) {
  // A null provider counts the same as a missing image.
  return images != nullptr && images->GetImage(type, image);
}

}  // namespace

// ---- VideoDevice ----

VideoDevice::VideoDevice(const device::DeviceInfo& info) : VideoDevice(info, DeviceType::Video) {}

VideoDevice::VideoDevice(const device::DeviceInfo& info, DeviceType type) : UvcDevice(info) {
  deviceType_ = type;
}

std::int32_t VideoDevice::GetProductName(std::string* name) {
  return GetFriendlyName(name);
}

std::int32_t VideoDevice::GetVersion(std::string* version) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (version == nullptr) return result::kInvalidPointer;
  std::vector<std::uint8_t> reply;
  const std::int32_t code = GetXuControl(kCameraInfoXuGuid, kVideoVersionSelector, &reply);
  if (code != result::kOk) return code;
  if (reply.size() < 4) return result::kIoControlFailed;
  *version = FormatVersion3(reply[1], reply[0], reply[2] | reply[3] << 8);
  return result::kOk;
}

std::int32_t VideoDevice::DetectPelmarinInfo(bool* isPelmarin) {
  if (isPelmarin == nullptr) return result::kInvalidPointer;
  if (!isOpen_) return result::kDeviceNotOpen;
  std::string name;
  const std::int32_t code = GetProductName(&name);
  if (code != result::kOk) return code;
  // "pelmarin" is checked first, so a name holding both words counts as Pelmarin. A name with
  // neither leaves the output untouched.
  if (StringContains(name, "pelmarin", false)) {
    *isPelmarin = true;
  } else if (StringContains(name, "corvalen", false)) {
    *isPelmarin = false;
  } else {
    return result::kCouldNotDetectPelmarinInfo;
  }
  return result::kOk;
}

std::int32_t VideoDevice::GetBleAddress(std::string* address) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (address == nullptr) return result::kInvalidPointer;
  return DoGetBleAddress(address);
}

// The device type argument is ignored; the serial always comes from the EEPROM range.
std::int32_t VideoDevice::GetSerialNumber(DeviceType, std::string* serial) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (serial == nullptr) return result::kInvalidPointer;
  return DoGetSerialNumber(serial);
}

bool VideoDevice::IsTdeModeEnabled() {
  std::vector<std::uint8_t> mode(1, 0);
  const std::int32_t code = GetXuControl(kCameraEepromXuGuid, kTdeModeSelector, &mode);
  if (code != result::kOk) {
    WriteLogSink("VideoDevice::IsTdeModeEnabled - Unable to query tde mode " + std::to_string(code),
                 1);
    return false;
  }
  // Only exactly 8 in the first byte counts as enabled. A failed query is logged at debug level
  // and reads as off.
  return !mode.empty() && mode[0] == kTdeOn;
}

std::int32_t VideoDevice::SetTdeMode(std::uint8_t mode) {
  const std::int32_t code = SetXuControl(kCameraEepromXuGuid, kTdeModeSelector, {mode});
  if (code != result::kOk) {
    WriteLogSink("VideoDevice::DoGetSerialNumber - Unable to set tde mode to " +
                     std::to_string(mode) + ": " + std::to_string(code),
                 1);
  }
  return code;
}

std::int32_t VideoDevice::ReadEepromRange(const char* caller, std::uint16_t first,
                                          std::uint16_t last, std::vector<std::uint8_t>* bytes) {
  // If switching TDE on fails, nothing is read and bytes is left as it was.
  std::int32_t code = SetTdeMode(kTdeOn);
  if (code != result::kOk) return code;
  bytes->clear();
  // The counter is 32-bit, so a range ending at 0xFFFF still stops. Each address costs two 20 ms
  // pauses: one after setting the address and one after the read.
  for (std::uint32_t address = first; address <= last; ++address) {
    code = SetXuControl(kCameraEepromXuGuid, kEepromAddressSelector,
                        Address16(static_cast<std::uint16_t>(address)));
    if (code != result::kOk) {
      WriteLogSink(std::string(caller) + " - Unable to set address data: " + std::to_string(code),
                   1);
      break;
    }
    SleepMs(kEepromPauseMs);
    std::vector<std::uint8_t> data(1, 0);
    code = GetXuControl(kCameraEepromXuGuid, kEepromDataSelector, &data);
    SleepMs(kEepromPauseMs);
    // A reply without a byte is a failed read, not a byte.
    if (code == result::kOk && data.empty()) code = result::kIoControlFailed;
    if (code != result::kOk) {
      WriteLogSink(
          std::string(caller) + " - Unable to read eeprom address data: " + std::to_string(code),
          1);
      break;
    }
    bytes->push_back(data[0]);
  }
  // Runs on every path once TDE was turned on, including a broken loop. Its own result is dropped,
  // so the loop's code is returned, and bytes may hold a partial range on failure.
  SetTdeMode(kTdeOff);
  return code;
}

std::int32_t VideoDevice::DoGetBleAddress(std::string* address) {
  std::vector<std::uint8_t> bytes;
  const std::int32_t code =
      ReadEepromRange("VideoDevice::DoGetBleAddress", kBleAddressFirst, kBleAddressLast, &bytes);
  if (code != result::kOk) return code;
  *address = BytesToHex(bytes);
  return result::kOk;
}

std::int32_t VideoDevice::DoGetSerialNumber(std::string* serial) {
  std::vector<std::uint8_t> bytes;
  const std::int32_t code =
      ReadEepromRange("VideoDevice::DoGetSerialNumber", kSerialFirst, kSerialLast, &bytes);
  if (code != result::kOk) return code;
  // Four bytes read backwards as one hex string: {0x12, 0x34, 0x56, 0x78} gives "87654321".
  BytesToReversedHex(bytes, serial);
  return result::kOk;
}

std::int32_t VideoDevice::ValidateImage(const std::shared_ptr<ImageProvider>& images) {
  std::vector<std::uint8_t> image;
  // sizeof counts the terminating NUL, so the tag is six characters, and only those are compared
  // with the image's first bytes.
  const std::size_t tagLength = sizeof kVideoImageTag - 1;
  if (!GetImage(images, DeviceType::Video, &image) || image.size() < tagLength ||
      !std::equal(kVideoImageTag, kVideoImageTag + tagLength, image.begin())) {
    return result::kCouldNotVerifyImage;
  }
  return result::kOk;
}

std::int32_t VideoDevice::StartFirmwareTransfer() {
  return StartTransfer(kVideoStart);
}

std::int32_t VideoDevice::SendFirmwareImage(const std::vector<std::uint8_t>& image) {
  return SendImageFrom(image, 0);
}

std::int32_t VideoDevice::FinishFirmwareTransfer() {
  return FinishTransfer(kVideoFinish);
}

std::int32_t VideoDevice::StartTransfer(const std::vector<std::uint8_t>& command) {
  if (!isOpen_) return result::kDeviceNotOpen;
  std::int32_t code = SetXuControl(kCameraFirmwareXuGuid, kCommandSelector, command);
  if (code != result::kOk) return code;
  std::vector<std::uint8_t> status;
  code = GetXuControl(kCameraFirmwareXuGuid, kStatusSelector, &status);
  if (code != result::kOk) return code;
  // The start command is accepted only when the first status byte reads 0x00; an empty reply fails
  // too.
  if (status.empty() || status[0] != kStatusReady) return result::kAitInitiateGetDataFailed;
  return result::kOk;
}

std::int32_t VideoDevice::SendImageFrom(const std::vector<std::uint8_t>& image,
                                        std::uint64_t firstOffset) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (image.empty()) return result::kFailedToReadImageData;
  const std::uint64_t size = image.size();
  std::uint64_t offset = firstOffset;
  std::uint64_t chunks = 0;
  // A firstOffset at or past the end sends nothing and still returns kOk.
  while (offset < size) {
    const std::uint64_t length = std::min<std::uint64_t>(kChunkSize, size - offset);
    // Every write is a full 32 bytes with the tail zero-padded, so a 70-byte image goes out as 32,
    // 32, then 6 bytes plus 26 zeros.
    std::vector<std::uint8_t> chunk(kChunkSize, 0);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length, chunk.begin());
    const std::int32_t code = SetXuControl(kCameraFirmwareXuGuid, kImageDataSelector, chunk);
    if (code != result::kOk) return code;
    offset += length;
    ++chunks;
    if (progressCallback_) {
      // p runs from 0 toward 60 with the offset and is added to progress_. It is reported only
      // every 10000 chunks and never once it reaches 60. A 1,000,000-byte image reports at offsets
      // 320000, 640000 and 960000, with p = 19, 38 and 57.
      const std::uint64_t p = offset * 60 / size;
      if (p != 60 && chunks % kChunksPerReport == 0) {
        progressCallback_(deviceType_, deviceInfo_, progress_ + static_cast<int>(p));
      }
    }
  }
  return result::kOk;
}

std::int32_t VideoDevice::FinishTransfer(const std::vector<std::uint8_t>& command) {
  if (!isOpen_) return result::kDeviceNotOpen;
  SleepMs(kFinishPollMs);
  const std::int32_t code = SetXuControl(kCameraFirmwareXuGuid, kCommandSelector, command);
  if (code != result::kOk) return code;
  // The camera writes the image while it reports busy; it is given two minutes.
  for (int waited = 0;;) {
    SleepMs(kFinishPollMs);
    waited += kFinishPollMs;
    std::vector<std::uint8_t> status;
    if (GetXuControl(kCameraFirmwareXuGuid, kStatusSelector, &status) != result::kOk ||
        status.empty() || status[0] == kStatusFailed) {
      return result::kAitBurningFinalizeFailed;
    }
    if (status[0] == kStatusReady) {
      // Ready on the very first poll gets an extra 8 s pause before success is returned.
      if (waited == kFinishPollMs) SleepMs(kFirstPollSettleMs);
      return result::kOk;
    }
    // Checked after each poll, so the last poll is the 121st, at 121000 ms of nominal waiting.
    if (waited > kFinishLimitMs) return result::kAitBurningFinalizeFailed;
  }
}

std::int32_t VideoDevice::UpdateFirmware(const std::shared_ptr<ImageProvider>& images) {
  if (!isOpen_) return result::kDeviceNotOpen;
  progress_ = 0;
  std::vector<std::uint8_t> image;
  // The image is fetched here for sending and again inside ValidateImage. A failing step returns
  // its code with no further progress report.
  if (!GetImage(images, deviceType_, &image) || image.empty()) {
    return result::kFailedToReadImageData;
  }
  ReportProgress(10);
  std::int32_t code = ValidateImage(images);
  if (code != result::kOk) return code;
  ReportProgress(20);
  code = StartFirmwareTransfer();
  if (code != result::kOk) return code;
  ReportProgress(30);
  code = SendFirmwareImage(image);
  if (code != result::kOk) return code;
  ReportProgress(90);
  code = FinishFirmwareTransfer();
  if (code != result::kOk) return code;
  ReportProgress(100);
  return result::kOk;
}

// ---- VideoBleDevice ----

VideoBleDevice::VideoBleDevice(const device::DeviceInfo& info)
    : VideoDevice(info, DeviceType::VideoBle) {}

std::int32_t VideoBleDevice::GetVersion(std::string* version) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (version == nullptr) return result::kInvalidPointer;
  std::vector<std::uint8_t> reply;
  const std::int32_t code = GetXuControl(kCameraInfoXuGuid, kBleVersionSelector, &reply);
  if (code != result::kOk) return code;
  // Exactly three bytes: the first is the major and the next two a little-endian minor, so {2,
  // 0x10, 0x00} gives "2.16".
  if (reply.size() != 3) return result::kIoControlFailed;
  *version = FormatVersion2(reply[0], reply[1] | reply[2] << 8);
  return result::kOk;
}

std::int32_t VideoBleDevice::DetectPelmarinInfo(bool* isPelmarin) {
  // These overrides skip VideoDevice's EEPROM-based versions and call UsbDevice's directly.
  return UsbDevice::DetectPelmarinInfo(isPelmarin);
}
std::int32_t VideoBleDevice::GetBleAddress(std::string* address) {
  return UsbDevice::GetBleAddress(address);
}
std::int32_t VideoBleDevice::GetSerialNumber(DeviceType type, std::string* serial) {
  return UsbDevice::GetSerialNumber(type, serial);
}
bool VideoBleDevice::IsTdeModeEnabled() {
  return UsbDevice::IsTdeModeEnabled();
}

std::int32_t VideoBleDevice::ValidateImage(const std::shared_ptr<ImageProvider>& images) {
  std::vector<std::uint8_t> image;
  // The BLE image is only checked for being present and non-empty.
  if (!GetImage(images, DeviceType::VideoBle, &image) || image.empty()) {
    return result::kCouldNotVerifyImage;
  }
  return result::kOk;
}

std::int32_t VideoBleDevice::StartFirmwareTransfer() {
  return StartTransfer(kBleStart);
}

std::int32_t VideoBleDevice::SendFirmwareImage(const std::vector<std::uint8_t>& image) {
  // The first 16 bytes of the BLE image are never sent.
  return SendImageFrom(image, kBleFirstOffset);
}

std::int32_t VideoBleDevice::FinishFirmwareTransfer() {
  return FinishTransfer(kBleFinish);
}

// ---- EepromDevice ----

EepromDevice::EepromDevice(const device::DeviceInfo& info)
    : VideoDevice(info, DeviceType::Eeprom) {}

std::int32_t EepromDevice::GetVersion(std::string* version) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (version == nullptr) return result::kInvalidPointer;
  std::vector<std::uint8_t> reply;
  const std::int32_t code = GetXuControl(kCameraInfoXuGuid, kEepromVersionSelector, &reply);
  if (code != result::kOk) {
    WriteLogSink("DoGetDeviceVersion - Unable to read XU Control - " + std::to_string(code), 4);
    return code;
  }
  // Exactly two bytes, second then first: {3, 1} gives "1.3".
  if (reply.size() != 2) {
    WriteLogSink("DoGetDeviceVersion - Invalid data while reading XU Control - 0", 4);
    return result::kIoControlFailed;
  }
  *version = FormatVersion2(reply[1], reply[0]);
  return result::kOk;
}

std::int32_t EepromDevice::DetectPelmarinInfo(bool* isPelmarin) {
  if (isPelmarin == nullptr) return result::kInvalidPointer;
  if (!isOpen_) return result::kDeviceNotOpen;
  std::int32_t code =
      SetXuControl(kCameraEepromXuGuid, kEepromAddressSelector, Address16(kBrandFlagAddress));
  if (code != result::kOk) return code;
  std::vector<std::uint8_t> data(1, 0);
  code = GetXuControl(kCameraEepromXuGuid, kEepromDataSelector, &data);
  if (code != result::kOk) return code;
  // 0xAA means Pelmarin and 0xBB not. An empty reply or any other value fails and leaves the
  // output untouched.
  if (data.empty() || (data[0] != kBrandPartner && data[0] != kBrandOwn)) {
    return result::kCouldNotDetectPelmarinInfo;
  }
  *isPelmarin = data[0] == kBrandPartner;
  return result::kOk;
}

std::int32_t EepromDevice::SetPelmarinInfo(bool isPelmarin) {
  return WriteEepromByte(kBrandFlagAddress, isPelmarin ? kBrandPartner : kBrandOwn);
}

std::int32_t EepromDevice::WriteEepromByte(std::uint16_t address, std::uint8_t value) {
  if (!isOpen_) return result::kDeviceNotOpen;
  const std::int32_t code =
      SetXuControl(kCameraEepromXuGuid, kEepromAddressSelector, Address16(address));
  if (code != result::kOk) return code;
  // The address write comes first; if it fails, the data byte is not sent.
  return SetXuControl(kCameraEepromXuGuid, kEepromDataSelector, {value});
}

std::int32_t EepromDevice::GetBleAddress(std::string* address) {
  return UsbDevice::GetBleAddress(address);
}
std::int32_t EepromDevice::GetSerialNumber(DeviceType type, std::string* serial) {
  return UsbDevice::GetSerialNumber(type, serial);
}
bool EepromDevice::IsTdeModeEnabled() {
  return UsbDevice::IsTdeModeEnabled();
}

std::int32_t EepromDevice::ValidateImage(const std::shared_ptr<ImageProvider>& images) {
  std::vector<std::uint8_t> text;
  if (!GetImage(images, DeviceType::Eeprom, &text) || text.empty()) {
    return result::kCouldNotVerifyImage;
  }
  SRecordImage image;
  std::int32_t code = ReadSRecords(text, &image);
  if (code != result::kOk) return code;
  static constexpr std::uint8_t kSignature[] = {0xAA, 0x55};
  // The first two bytes of the parsed image must be 0xAA then 0x55. A read error from
  // ReadImageByte is returned as it is.
  for (std::uint32_t address = 0; address < sizeof kSignature; ++address) {
    std::uint8_t value = 0;
    code = ReadImageByte(image, address, &value);
    if (code != result::kOk) return code;
    if (value != kSignature[address]) return result::kCouldNotVerifyImage;
  }
  return result::kOk;
}

std::int32_t EepromDevice::WriteImage(const SRecordImage& image) {
  if (image.blocks.empty()) return result::kCouldNotSendS19;
  // The byte total is summed first so progress can be taken as a share of it.
  std::uint64_t total = 0;
  for (const SRecordBlock& block : image.blocks) {
    for (const SRecordData& record : block.records)
      total += record.data.size();
  }
  std::uint64_t written = 0;
  for (const SRecordBlock& block : image.blocks) {
    for (const SRecordData& record : block.records) {
      for (std::size_t i = 0; i < record.data.size(); ++i) {
        // The address is cut to 16 bits, so 0x10005 becomes 0x0005.
        const auto address = static_cast<std::uint16_t>(record.address + i);
        bool done = false;
        for (int attempt = 0; attempt < kEepromWriteTries && !done; ++attempt)
          done = WriteEepromByte(address, record.data[i]) == result::kOk;
        // Each byte gets up to three writes. A byte that fails all three aborts the update, with
        // the earlier bytes already written.
        if (!done) return result::kCouldNotSendS19;
      }
      written += record.data.size();
      if (progressCallback_) {
        const std::uint64_t p = written * 70 / total;
        // Checked once per record: progress is reported only when the running byte count lands on
        // a multiple of 50 and p is below 70. For example, 25-byte records over a 1000-byte total
        // report p = 3 after the second record.
        if (p != 70 && written % 50 == 0) {
          progressCallback_(deviceType_, deviceInfo_, progress_ + static_cast<int>(p));
        }
      }
    }
  }
  return result::kOk;
}

std::int32_t EepromDevice::UpdateFirmware(const std::shared_ptr<ImageProvider>& images) {
  if (!isOpen_) return result::kDeviceNotOpen;
  progress_ = 0;
  std::vector<std::uint8_t> text;
  if (!GetImage(images, DeviceType::Eeprom, &text) || text.empty()) {
    return result::kFailedToReadImageData;
  }
  ReportProgress(10);
  // ValidateImage fetches and parses the text itself; it is parsed once more below for writing.
  std::int32_t code = ValidateImage(images);
  if (code != result::kOk) return code;
  ReportProgress(20);
  SRecordImage image;
  code = ReadSRecords(text, &image);
  if (code != result::kOk) return code;
  ReportProgress(30);
  code = WriteImage(image);
  if (code != result::kOk) return code;
  ReportProgress(100);
  return result::kOk;
}

}  // namespace corvkest
