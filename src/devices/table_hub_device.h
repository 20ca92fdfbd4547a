#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/bulk_device.h"

// The room system's table hub: its version and its firmware transfer over the bulk pipes.
namespace corvkest {

class TableHubDevice : public BulkDevice {
 public:
  // Bounds of the flash-progress wait: failed reads (each followed by a 6 s pause) until their
  // pauses add up to the first; progress messages below 100 at most the second.
  static constexpr int kFlashWaitLimitMs = 210000;
  static constexpr int kMaxFlashProgressReads = 10000;
  // The start command's version field holds 15 characters and a terminating zero.
  static constexpr std::size_t kMaxVersionTextLength = 15;

  explicit TableHubDevice(const device::DeviceInfo& info);

  // 40-byte version reply, or a 20-byte one after a failed 40-byte read.
  std::int32_t GetVersion(std::string* version) override;
  std::int32_t GetProductName(std::string* name) override;
  // The version file must give a table hub version.
  std::int32_t ValidateImage(const std::shared_ptr<ImageProvider>& images) override;
  // Start command, image in 512-byte blocks, flash progress, then the wait while the hub
  // reboots, with progress 5, 10, 15, 15 to 55 while it flashes, 55 to 100.
  std::int32_t UpdateFirmware(const std::shared_ptr<ImageProvider>& images) override;

 private:
  // Reports a percentage without making it the update's running progress.
  void Report(int percent);
  std::int32_t SendStart(std::size_t imageSize, const std::string& version);
  std::int32_t SendImage(const std::vector<std::uint8_t>& image);
  std::int32_t WaitForFlash();
};

}  // namespace corvkest
