/*
 * Drives a table hub's version query and firmware transfer over the bulk pipes it inherits.
 * UpdateFirmware reads the image and version file, then runs SendStart, SendImage and WaitForFlash
 * in that order, each only after the one before succeeded, and ends with a fixed wait while the
 * hub reboots. progress_ holds the running percentage, raised in steps to 5, 10, 15, 55 and 100,
 * while Report sends values in between to the callback without storing them. Being open is checked
 * only by GetVersion and on entry to UpdateFirmware.
 */
#include "devices/table_hub_device.h"

#include <algorithm>
#include <limits>

#include "devices/result_codes.h"
#include "devices/utilities.h"

namespace corvkest {
namespace {

// Each data write carries at most this many image bytes; a 1300-byte image goes as 512, 512 and
// 276.
constexpr std::size_t kImageBlockSize = 512;
// The first version read asks for 40 bytes and the retry for 20; any reply is then checked against
// 7 before parsing, which reads bytes 0 and 2 and the text from byte 4 on.
constexpr std::size_t kVersionReplySize = 40;
constexpr std::size_t kShortVersionReplySize = 20;
constexpr std::size_t kMinVersionReplySize = 7;
// WaitForFlash adds this to its waited time after each failed read, so 210000 / 6000 = 35 failed
// reads end the wait.
constexpr int kFailedReadPauseMs = 6000;
// The reboot wait is 420 / 10 = 42 sleeps of 10 seconds.
constexpr int kCompletionSeconds = 420;
constexpr int kCompletionStepSeconds = 10;

const std::vector<std::uint8_t> kVersionCommand = {0x07, 0xCC, 0xFF, 0xFF, 0, 0, 0, 0};

// Little-endian and needs at least four bytes; {0x64, 0, 0, 0} gives 100.
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

}  // namespace

TableHubDevice::TableHubDevice(const device::DeviceInfo& info) : BulkDevice(info) {
  deviceType_ = DeviceType::TableHub;
}

// Parses byte 0 and byte 2 as ASCII digits for the first two numbers ('1' - 0x30 = 1) and a
// zero-terminated decimal build from byte 4; a reply starting "1.2.345" followed by a zero gives
// FormatVersion3(1, 2, 345), and an unparsable build gives 0.
std::int32_t TableHubDevice::GetVersion(std::string* version) {
  if (!isOpen_) return result::kDeviceNotOpen;
  if (version == nullptr) return result::kInvalidPointer;
  std::int32_t code = WritePipe(kVersionCommand);
  if (code != result::kOk) return code;
  std::vector<std::uint8_t> reply(kVersionReplySize, 0);
  // Only a failed first read triggers the resend with a 20-byte buffer; a failure of that second
  // read is returned.
  if (ReadPipe(&reply) != result::kOk) {
    code = WritePipe(kVersionCommand);
    if (code != result::kOk) return code;
    reply.assign(kShortVersionReplySize, 0);
    code = ReadPipe(&reply);
    if (code != result::kOk) return code;
  }
  if (reply.size() < kMinVersionReplySize) return result::kInvalidIoResultData;
  // Without a zero after byte 4 the build text runs to the end of the reply.
  const auto end = std::find(reply.begin() + 4, reply.end(), 0);
  int build = 0;
  if (!TryParseInt(std::string(reply.begin() + 4, end), &build)) build = 0;
  *version = FormatVersion3(reply[0] - 0x30, reply[2] - 0x30, build);
  return result::kOk;
}

std::int32_t TableHubDevice::GetProductName(std::string* name) {
  return GetFriendlyName(name);
}

// Only the version file is checked, for a non-empty table hub entry; the image bytes are not
// looked at. Setting progress_ to 5 is the update's first step.
std::int32_t TableHubDevice::ValidateImage(const std::shared_ptr<ImageProvider>& images) {
  if (!images) return result::kFailedToReadVersionFile;
  image_version versions;
  if (!images->ReadVersionFile(&versions) || versions.table_hub.empty()) {
    return result::kFailedToReadVersionFile;
  }
  progress_ = 5;
  return result::kOk;
}

void TableHubDevice::Report(int percent) {
  if (progressCallback_) progressCallback_(deviceType_, deviceInfo_, percent);
}

std::int32_t TableHubDevice::UpdateFirmware(const std::shared_ptr<ImageProvider>& images) {
  if (!isOpen_) return result::kDeviceNotOpen;
  progress_ = 0;
  std::vector<std::uint8_t> image;
  // The start command carries the size in 32 bits.
  if (!images || !images->GetImage(DeviceType::TableHub, &image) || image.empty() ||
      image.size() > std::numeric_limits<std::uint32_t>::max()) {
    return result::kFailedToReadImageData;
  }
  std::int32_t code = ValidateImage(images);
  if (code != result::kOk) return code;
  Report(progress_);

  image_version versions;
  // ValidateImage has already read this file successfully, so the return value is not checked
  // here.
  images->ReadVersionFile(&versions);
  // The 15-character limit keeps a zero at the end of SendStart's 16-byte field at bytes 8 to 23.
  const std::string version = PadVersionBuild(versions.table_hub);
  if (version.empty() || version.size() > kMaxVersionTextLength) {
    return result::kFailedToReadVersionFile;
  }

  code = SendStart(image.size(), version);
  if (code != result::kOk) return code;
  progress_ += 5;
  Report(progress_);

  code = SendImage(image);
  if (code != result::kOk) return code;
  progress_ += 5;
  Report(progress_);

  code = WaitForFlash();
  if (code != result::kOk) return code;
  progress_ += 40;
  Report(progress_);

  // The hub reboots by itself now; the rest is waiting for it.
  for (int elapsed = kCompletionStepSeconds; elapsed <= kCompletionSeconds;
       elapsed += kCompletionStepSeconds) {
    SleepSeconds(kCompletionStepSeconds);
    // With progress_ at 55 the first step reports 55 + 10 * 45 / 420 = 56, and the last reports 55
    // + 420 * 45 / 420 = 100.
    Report(progress_ + elapsed * 45 / kCompletionSeconds);
  }
  progress_ += 45;
  Report(progress_);
  return result::kOk;
}

// A 24-byte command: 03 CC FF FF, the image size in little-endian bytes 4 to 7 (0x12345 gives 45
// 23 01 00), then the zero-padded version text. The 8-byte reply is accepted when it echoes 03 CC
// or has zero in bytes 2 and 3.
std::int32_t TableHubDevice::SendStart(std::size_t imageSize, const std::string& version) {
  std::vector<std::uint8_t> command(24, 0);
  command[0] = 0x03;
  command[1] = 0xCC;
  command[2] = 0xFF;
  command[3] = 0xFF;
  for (int i = 0; i < 4; ++i)
    command[4 + i] = static_cast<std::uint8_t>(imageSize >> (8 * i));
  std::copy(version.begin(), version.end(), command.begin() + 8);
  std::int32_t code = WritePipe(command);
  if (code != result::kOk) return code;
  std::vector<std::uint8_t> reply(8, 0);
  code = ReadPipe(&reply);
  if (code != result::kOk) return code;
  const bool echoed = reply[0] == 0x03 && reply[1] == 0xCC;
  const bool statusOk = reply[2] == 0 && reply[3] == 0;
  return echoed || statusOk ? result::kOk : result::kInvalidIoResultData;
}

std::int32_t TableHubDevice::SendImage(const std::vector<std::uint8_t>& image) {
  for (std::uint64_t offset = 0; offset < image.size(); offset += kImageBlockSize) {
    const std::uint64_t length = std::min<std::uint64_t>(kImageBlockSize, image.size() - offset);
    const auto first = image.begin() + static_cast<std::ptrdiff_t>(offset);
    const std::int32_t code =
        WritePipe(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(length)));
    if (code != result::kOk) return code;
  }
  return result::kOk;
}

// Reads 4-byte progress values until one equals 100; at progress_ 15 a value of 50 reports 15 + 50
// * 40 / 100 = 35. Failed reads pause and count toward the time limit, not the read limit; running
// out of either returns kIoControlFailed. The 64-bit product keeps large values from overflowing.
std::int32_t TableHubDevice::WaitForFlash() {
  int waited = 0;
  int reads = 0;
  while (waited < kFlashWaitLimitMs && reads < kMaxFlashProgressReads) {
    std::vector<std::uint8_t> message(4, 0);
    if (ReadPipe(&message) != result::kOk) {
      SleepMs(kFailedReadPauseMs);
      waited += kFailedReadPauseMs;
      continue;
    }
    ++reads;
    const std::uint32_t value = Le32(message);
    Report(progress_ + static_cast<int>(static_cast<std::uint64_t>(value) * 40 / 100));
    if (value == 100) return result::kOk;
  }
  return result::kIoControlFailed;
}

}  // namespace corvkest
